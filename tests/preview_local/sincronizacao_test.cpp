// The sync against a builder-API fixture over HTTPS on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "comum/ajustes.hpp"
#include "comum/digest.hpp"
#include "fixtures/fixtures.hpp"
#include "preview_local/apoio.hpp"
#include "preview_local/estado.hpp"
#include "preview_local/pastas.hpp"
#include "preview_local/resposta_sync.hpp"
#include "preview_local/sincronizacao.hpp"

namespace fs = std::filesystem;
using namespace preview_local;
using teste::Json;

namespace {

class Sincronizacao : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ajustes::build_teste()) GTEST_SKIP() << "needs a test build (SELV_CA_EXTRA)";
        teste::ambiente_preview();
        id = teste::novo_projeto();
        estado.pedir_inicio(id, api.base(), "tok-123");
    }
    RetratoSessao copia() { return estado.retrato(id).value(); }
    fs::path site() const { return resolver_pasta_site(id); }
    fs::path marcadas() const { return resolver_pasta_marcadas(id); }

    teste::ApiFalsa api;
    Estado estado;
    std::string id;
};

TEST_F(Sincronizacao, SiteHtmlEmTresTrocas) {
    const std::string index = "<!doctype html><h1>Olá</h1>";
    const std::string css = "body{color:red}";
    const std::string sobre = "<p>sobre</p>";
    const Json h1 = {{"index.html", "a1"}, {"css/site.css", "b1"}};
    const Json h2 = {{"index.html", "a1"}, {"css/site.css", "b1"}, {"sobre/index.html", "c1"}};
    const Json h3 = {{"index.html", "a1"}, {"sobre/index.html", "c1"}};
    api.roteiro(id, {
                        teste::diferenca({{"modo", "html"},
                                          {"raiz", ""},
                                          {"files", {{"index.html", teste::b64(index)}, {"css/site.css", teste::b64(css)}}},
                                          {"hashes", h1},
                                          {"completo", false}}),
                        // A backslash counts as "/"; a marked file goes to its own root.
                        teste::diferenca({{"modo", "html"},
                                          {"files", {{"sobre\\index.html", teste::b64(sobre)}}},
                                          {"marcadas", {{"index.html", teste::b64("marcado")}}},
                                          {"hashes", h2},
                                          {"completo", false}}),
                        // No "completo": the sync ends here. A missing file still counts.
                        teste::diferenca({{"modo", "html"},
                                          {"raiz", "site"},
                                          {"remove", {"css/site.css", "nao-existe.txt"}},
                                          {"hashes", h3}}),
                    });

    auto r = sincronizar_projeto(estado, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->reiniciar);  // the site folder did not exist yet
    EXPECT_EQ(r->alteracoes, 5u);

    auto pedidos = api.pedidos(id);
    ASSERT_EQ(pedidos.size(), 3u);
    EXPECT_EQ(pedidos[0].caminho, "/projects/" + id + "/local");
    EXPECT_EQ(pedidos[0].corpo, R"({"hashes":{}})");
    EXPECT_EQ(pedidos[1].corpo, Json({{"hashes", h1}}).dump());
    EXPECT_EQ(pedidos[2].corpo, Json({{"hashes", h2}}).dump());
    for (const auto& p : pedidos) {
        EXPECT_EQ(p.token, "tok-123");
        EXPECT_EQ(p.tipo, "application/json");
    }

    EXPECT_EQ(teste::ler(site() / "index.html"), index);
    EXPECT_EQ(teste::ler(site() / "sobre" / "index.html"), sobre);
    EXPECT_FALSE(fs::exists(site() / "css" / "site.css"));
    EXPECT_EQ(teste::ler(marcadas() / "index.html"), "marcado");

    RetratoSessao s = copia();
    EXPECT_EQ(s.modo, "html");
    EXPECT_EQ(s.raiz, "site");
    EXPECT_EQ(Json(s.hashes), h3);
    EXPECT_EQ(s.hashes_locais.at("index.html"), comum::sha1_hex(index));
    EXPECT_EQ(s.hashes_locais.at("sobre\\index.html"), comum::sha1_hex(sobre));
    // A deleted path keeps its local hash; marked files get none.
    EXPECT_EQ(s.hashes_locais.at("css/site.css"), comum::sha1_hex(css));
    EXPECT_EQ(s.hashes_locais.size(), 3u);

    // The next sync starts from the stored hashes; new local hashes replace old ones.
    api.roteiro(id, {teste::diferenca({{"modo", "html"}, {"files", {{"index.html", teste::b64("v2")}}}, {"hashes", h3}})});
    auto r2 = sincronizar_projeto(estado, id);
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_FALSE(r2->reiniciar);  // index.html goes into an existing folder
    EXPECT_EQ(r2->alteracoes, 1u);
    pedidos = api.pedidos(id);
    ASSERT_EQ(pedidos.size(), 4u);
    EXPECT_EQ(pedidos[3].corpo, Json({{"hashes", h3}}).dump());
    EXPECT_EQ(copia().hashes_locais.at("index.html"), comum::sha1_hex("v2"));
}

TEST_F(Sincronizacao, VinteTrocasNoMaximo) {
    // Array form: the fields by position, missing trailing ones defaulted.
    api.roteiro(id, {teste::diferenca(Json::array({"html", "", Json::object(), Json::object(), Json::array(),
                                                   Json::object(), false}))});
    auto r = sincronizar_projeto(estado, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(api.pedidos(id).size(), 20u);
    EXPECT_EQ(copia().modo, "html");
}

TEST_F(Sincronizacao, GatilhosDeReinicio) {
    for (const char* p : {"package.json", "app/app.vue", "app/error.vue", "nuxt.config.ts", "nuxt.config.js",
                          "app/app.config.ts", "app/plugins/a.js", "app/middleware/auth.ts", "modules/x/y.ts",
                          "app/layouts/default.vue"})
        EXPECT_TRUE(caminho_reinicia(p)) << p;
    for (const char* p : {"app/pages/index.vue", "app\\plugins\\a.js", "./package.json", "app/app.vue.bak",
                          "src/modules/x.ts", "app/plugins"})
        EXPECT_FALSE(caminho_reinicia(p)) << p;

    // A page written into folders that already exist does not ask for a restart.
    teste::escrever(site() / "app" / "pages" / "velha.vue", "x");
    api.roteiro(id, {teste::diferenca({{"modo", "nuxt"}, {"files", {{"app/pages/index.vue", teste::b64("<template/>")}}}})});
    auto r = sincronizar_projeto(estado, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->reiniciar);
    api.roteiro(id, {teste::diferenca({{"modo", "nuxt"}, {"files", {{"nuxt.config.ts", teste::b64("export {}")}}}})});
    r = sincronizar_projeto(estado, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->reiniciar);
}

// Paths that would leave the roots are skipped; links planted in the site
// folder are never followed; nothing is written outside the two roots.
TEST_F(Sincronizacao, CaminhosHostisNaoSaemDasRaizes) {
    teste::PastaTemp fora;
    teste::escrever(fora / "alvo.txt", "intocado");
    teste::escrever(site() / "ok.txt", "antes");
    fs::create_directory_symlink(fora.caminho(), site() / "link");
    fs::create_directories(marcadas());
    fs::create_directory_symlink(fora.caminho(), marcadas() / "link");

    const std::string c = teste::b64("MAL");
    api.roteiro(id, {teste::diferenca({{"modo", "html"},
                                       {"files",
                                        {{"../fora.txt", c},
                                         {"/tmp/absoluto.txt", c},
                                         {"C:/x.txt", c},
                                         {"a:b.txt", c},
                                         {"sub/../../fora2.txt", c},
                                         {"..\\fora3.txt", c}}},
                                       {"marcadas", {{"../m.txt", c}, {"link/m.txt", c}, {"ruim.txt", "%%%"}}},
                                       {"remove", {"link/alvo.txt", "../ok.txt", "/x"}},
                                       {"hashes", Json::object()}})});
    auto r = sincronizar_projeto(estado, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->alteracoes, 3u);  // only the three removals count
    EXPECT_TRUE(copia().hashes_locais.empty());
    EXPECT_EQ(teste::ler(fora / "alvo.txt"), "intocado");
    EXPECT_EQ(teste::ler(site() / "ok.txt"), "antes");
    EXPECT_FALSE(fs::exists(fora / "m.txt"));
    EXPECT_FALSE(fs::exists(marcadas() / "ruim.txt"));
    auto pai = resolver_pasta_preview() / "sites";
    for (const char* n : {"fora.txt", "fora2.txt", "fora3.txt"}) EXPECT_FALSE(fs::exists(pai / n)) << n;
    EXPECT_FALSE(fs::exists("/tmp/absoluto.txt"));
    // Nothing but the planted link, the old file and nothing else in the outside folder.
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(fora.caminho())) (void)e, ++n;
    EXPECT_EQ(n, 1u);

    // A site file below the planted link fails the whole sync with the writer's text.
    api.roteiro(id, {teste::diferenca({{"modo", "html"}, {"files", {{"link/novo.txt", c}}}})});
    auto r2 = sincronizar_projeto(estado, id);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), "link simbólico no caminho: link/novo.txt");
    EXPECT_FALSE(fs::exists(fora / "novo.txt"));
}

struct CasoErro {
    const char* nome;
    teste::RespostaRoteiro resposta;
    std::string erro;
};

TEST_F(Sincronizacao, TextosDeErro) {
    const std::vector<CasoErro> casos = {
        {"403 com body texto", {403, R"({"body":"sem acesso ao projeto"})"}, R"("sem acesso ao projeto")"},
        {"403 com body objeto", {403, R"({"body":{"mensagem":"não","codigo":7}})"}, R"({"codigo":7,"mensagem":"não"})"},
        {"500 sem body", {500, R"({"outra":1})"}, "500 Internal Server Error"},
        {"404 sem body", {404, R"([])"}, "404 Not Found"},
        {"código sem frase", {599, R"({})"}, "599 <unknown status code>"},
        {"2xx sem body", {200, R"({"dados":{}})"}, "invalid type: null, expected struct Diferenca"},
        {"sem modo", {200, R"({"body":{"raiz":"","files":{}}})"}, "missing field `modo`"},
        {"lista vazia", {200, R"({"body":[]})"}, "invalid length 0, expected struct Diferenca with 7 elements"},
        {"modo repetido", {200, R"({"body":{"modo":"html","raiz":"","modo":"html"}})"}, "duplicate field `modo`"},
        {"modo numérico", {200, R"({"body":{"modo":1}})"}, "invalid type: integer `1`, expected a string"},
        {"completo texto", {200, R"({"body":{"modo":"html","completo":"sim"}})"},
         R"(invalid type: string "sim", expected a boolean)"},
        {"files nulo", {200, R"({"body":{"modo":"html","files":null}})"}, "invalid type: null, expected a map"},
        {"remove com número", {200, R"({"body":{"modo":"html","remove":["a",2.5]}})"},
         "invalid type: floating point `2.5`, expected a string"},
        {"body texto", {200, R"({"body":"x"})"}, R"(invalid type: string "x", expected struct Diferenca)"},
        {"base64 inválido", teste::diferenca({{"modo", "html"}, {"files", {{"a.html", "!AAA"}}}}),
         "Invalid symbol 33, offset 0."},
        {"base64 sem preenchimento", teste::diferenca({{"modo", "html"}, {"files", {{"a.html", "QQ"}}}}),
         "Invalid padding"},
    };
    // A successful sync first, so that the entry has hashes a failure must keep.
    const Json antes = {{"x.html", "h"}};
    api.roteiro(id, {teste::diferenca({{"modo", "html"}, {"hashes", antes}})});
    ASSERT_TRUE(sincronizar_projeto(estado, id));

    for (const auto& c : casos) {
        api.roteiro(id, {c.resposta});
        auto r = sincronizar_projeto(estado, id);
        ASSERT_FALSE(r) << c.nome;
        EXPECT_EQ(r.error(), c.erro) << c.nome;
        RetratoSessao s = copia();
        EXPECT_EQ(Json(s.hashes), antes) << c.nome;
        EXPECT_EQ(s.modo, "html") << c.nome;
    }

    // A gateway's HTML page is not JSON: the client's decoding text names the status.
    api.roteiro(id, {{502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html"}});
    auto r = sincronizar_projeto(estado, id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("erro ao decodificar a resposta (502 Bad Gateway): ")) << r.error();

    // Files written before a bad base64 in the same answer stay; the entry does not change.
    api.roteiro(id, {teste::diferenca({{"modo", "outro"}, {"files", {{"a.html", teste::b64("A")}, {"b.html", "@@@@"}}}})});
    r = sincronizar_projeto(estado, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid symbol 64, offset 0.");
    EXPECT_EQ(teste::ler(site() / "a.html"), "A");
    EXPECT_EQ(copia().modo, "html");
    EXPECT_FALSE(copia().hashes_locais.contains("a.html"));
}

TEST_F(Sincronizacao, SemEntradaOuSemServidor) {
    auto r = sincronizar_projeto(estado, teste::novo_projeto());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "site não ligado");

    api.parar();
    r = sincronizar_projeto(estado, id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("erro ao enviar a requisição para " + api.base() + "/projects/" + id + "/local: "))
        << r.error();
}

// Many files (written by several threads): every one lands with its content
// and hash; the error is that of the first failing path in path order; two
// names of one file leave the later one's content.
TEST_F(Sincronizacao, MuitosArquivosComoSeFossemEmOrdem) {
    Json files = Json::object();
    for (int i = 0; i < 1200; ++i) {
        char nome[64];
        std::snprintf(nome, sizeof nome, "p%02d/a%04d.txt", i / 100, i);
        files[nome] = teste::b64("conteúdo " + std::to_string(i));
    }
    api.roteiro(id, {teste::diferenca({{"modo", "html"}, {"files", files}})});
    auto r = sincronizar_projeto(estado, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->reiniciar);
    EXPECT_EQ(r->alteracoes, 1200u);
    RetratoSessao s = copia();
    EXPECT_EQ(s.hashes_locais.size(), 1200u);
    for (int i : {0, 299, 300, 599, 877, 1199}) {
        char nome[64];
        std::snprintf(nome, sizeof nome, "p%02d/a%04d.txt", i / 100, i);
        EXPECT_EQ(teste::ler(site() / nome), "conteúdo " + std::to_string(i)) << nome;
        EXPECT_EQ(s.hashes_locais.at(nome), comum::sha1_hex("conteúdo " + std::to_string(i))) << nome;
    }

    // Two failures far apart: a bad content early, a link late. The early one is the sync's.
    teste::PastaTemp fora;
    fs::create_directory_symlink(fora.caminho(), site() / "zz");
    Json ruins = files;
    ruins["p01/a0150.txt"] = "@@@@";
    ruins["zz/x.txt"] = teste::b64("x");
    api.roteiro(id, {teste::diferenca({{"modo", "html"}, {"files", ruins}})});
    r = sincronizar_projeto(estado, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid symbol 64, offset 0.");
    EXPECT_FALSE(fs::exists(fora / "x.txt"));

    // "p00\a0001.txt" names the file of "p00/a0001.txt" and comes after it.
    Json dois = files;
    dois["p00\\a0001.txt"] = teste::b64("o último");
    api.roteiro(id, {teste::diferenca({{"modo", "html"}, {"files", dois}})});
    r = sincronizar_projeto(estado, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(teste::ler(site() / "p00" / "a0001.txt"), "o último");
}

// Large contents are decoded, hashed and written in pieces, and a few large
// files are spread over several writers: the files and hashes are those of
// the whole contents, and a fault found late in a large content fails the
// sync before the file it names is touched.
TEST_F(Sincronizacao, ArquivosGrandesInteirosENadaPerdidoNumaFalha) {
    std::mt19937 g(3);
    auto aleatorio = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(g());
        return s;
    };
    const std::string grande = aleatorio(9 * 1024 * 1024 + 1);  // above what is decoded whole
    std::vector<std::string> medios;
    Json files = {{"midia/grande.bin", teste::b64(grande)}};
    for (int i = 0; i < 6; ++i) {
        medios.push_back(aleatorio(2 * 1024 * 1024 + static_cast<std::size_t>(i)));
        files["m/" + std::to_string(i) + ".bin"] = teste::b64(medios.back());
    }
    // Sent as it is: the fixture would otherwise compress it at its slowest setting.
    auto sem_compressao = [](const Json& body) {
        return teste::RespostaRoteiro{200, Json{{"body", body}}.dump(), "application/json; charset=utf-8"};
    };
    api.roteiro(id, {sem_compressao({{"modo", "html"}, {"files", files}})});
    auto r = sincronizar_projeto(estado, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->reiniciar);
    EXPECT_EQ(r->alteracoes, 7u);
    RetratoSessao s = copia();
    EXPECT_EQ(teste::ler(site() / "midia" / "grande.bin"), grande);
    EXPECT_EQ(s.hashes_locais.at("midia/grande.bin"), comum::sha1_hex(grande));
    for (int i = 0; i < 6; ++i) {
        const std::string nome = "m/" + std::to_string(i) + ".bin";
        EXPECT_EQ(teste::ler(site() / nome), medios[static_cast<std::size_t>(i)]) << nome;
        EXPECT_EQ(s.hashes_locais.at(nome), comum::sha1_hex(medios[static_cast<std::size_t>(i)])) << nome;
    }

    // The large file sent again with a bad symbol near its end: the sync fails
    // with the decoder's offset, and the file on disk keeps its old content.
    std::string ruim = teste::b64(aleatorio(grande.size()));
    const std::size_t pos = ruim.size() - 10;
    ruim[pos] = '*';
    Json ruins = files;
    ruins["midia/grande.bin"] = ruim;
    // A link late in path order, in another writer's run: the early fault is the sync's.
    teste::PastaTemp fora;
    fs::create_directory_symlink(fora.caminho(), site() / "zz");
    ruins["zz/x.bin"] = teste::b64(aleatorio(2 * 1024 * 1024));
    api.roteiro(id, {sem_compressao({{"modo", "html"}, {"files", ruins}})});
    r = sincronizar_projeto(estado, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid symbol 42, offset " + std::to_string(pos) + ".");
    EXPECT_EQ(teste::ler(site() / "midia" / "grande.bin"), grande);
    EXPECT_FALSE(fs::exists(fora / "x.bin"));
    EXPECT_EQ(copia().hashes_locais.at("midia/grande.bin"), comum::sha1_hex(grande));
}

// Hostile nesting: a clear error, no crash, nothing written; the bound itself is accepted.
TEST_F(Sincronizacao, AninhamentoProfundoDaErroClaro) {
    auto aninhado = [](std::size_t n, const std::string& dentro = "") {
        return std::string(n, '[') + dentro + std::string(n, ']');
    };
    const std::string erro = "JSON aninhado demais (mais de 512 níveis)";
    struct Caso {
        const char* nome;
        teste::RespostaRoteiro resposta;
        std::string erro;  // empty: the sync succeeds
    } casos[] = {
        {"um milhão de listas", {200, aninhado(1000000)}, "erro ao decodificar a resposta (200 OK): " + erro},
        {"membro aninhado no body",
         {200, R"({"body":{"modo":"html","extra":)" + aninhado(1000000) + "}}"},
         "erro ao decodificar a resposta (200 OK): " + erro},
        {"body de erro aninhado",
         {500, R"({"body":)" + aninhado(1000000) + "}"},
         "erro ao decodificar a resposta (500 Internal Server Error): " + erro},
        {"aninhado e cortado", {200, aninhado(100000).substr(0, 150000)},
         "erro ao decodificar a resposta (200 OK): " + erro},
        // Document, body and 510 lists: 512 levels in all.
        {"no limite", {200, R"({"body":{"modo":"html","extra":)" + aninhado(510) + "}}"}, ""},
        {"um além do limite",
         {200, R"({"body":{"modo":"html","extra":)" + aninhado(511) + "}}"},
         "erro ao decodificar a resposta (200 OK): " + erro},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        api.roteiro(id, {c.resposta});
        auto r = sincronizar_projeto(estado, id);
        if (c.erro.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(copia().modo, "html");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.erro);
        }
    }
    EXPECT_FALSE(fs::exists(site()));
}

// The answer read in place gives what the document reader gives: escaped
// paths and contents, a path given twice (the last one counts, once), a byte
// order mark, members in any order, and the reader's texts for unusual forms.
TEST_F(Sincronizacao, LeituraNoLugarIgualAoLeitorDeDocumentos) {
    const std::string texto =
        "\xEF\xBB\xBF {\"outro\":[1,{\"body\":2}],\"body\":{\"hashes\":{\"a\\u00e7.txt\":\"h1\"},"
        "\"files\":{\"p\\/a\\u00e7.txt\":\"" + teste::b64("um") + "\",\"dup.txt\":\"" + teste::b64("velho") +
        "\",\"b.txt\":\"" + teste::b64("b") + "\",\"dup.txt\":\"" + teste::b64("novo") + "\",\"esc.txt\":\"" +
        "YWJj\\/Zg=\"},"
        "\"remove\":[\"x\\\\y.txt\"],\"completo\":true,\"modo\":\"h\\u0074ml\",\"extra\":{\"a\":[null,true,-1.5e3]}}}";
    ASSERT_EQ(validar_json(texto), ValidacaoJson::valido);
    auto bruta = ler_diferenca_bruta(texto);
    ASSERT_TRUE(bruta);
    EXPECT_EQ(bruta->modo, "html");
    ASSERT_EQ(bruta->files.size(), 4u);
    EXPECT_EQ(bruta->files[0].chave, "b.txt");
    EXPECT_EQ(bruta->files[1].chave, "dup.txt");
    EXPECT_EQ(desescapar(bruta->files[1].valor), teste::b64("novo"));
    EXPECT_EQ(bruta->files[2].chave, "esc.txt");
    EXPECT_EQ(desescapar(bruta->files[2].valor), "YWJj/Zg=");
    EXPECT_EQ(bruta->files[3].chave, "p/aç.txt");
    EXPECT_EQ(bruta->remove, std::vector<std::string>{"x\\y.txt"});
    EXPECT_EQ(bruta->hashes, (MapaHashes{{"aç.txt", "h1"}}));

    api.roteiro(id, {{200, texto}});
    auto r = sincronizar_projeto(estado, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->alteracoes, 5u);  // four files (dup.txt once) and one removal
    EXPECT_EQ(teste::ler(site() / "dup.txt"), "novo");
    EXPECT_EQ(teste::ler(site() / "p" / "aç.txt"), "um");
    EXPECT_EQ(teste::ler(site() / "esc.txt"), "abc\xfd\x98");
    EXPECT_EQ(copia().hashes_locais.at("dup.txt"), comum::sha1_hex("novo"));

    // Unusual forms are left to the document reader.
    for (const char* t : {R"({"body":[]})", R"({"body":{"modo":1}})", R"({"body":{"modo":"a","modo":"b"}})",
                          R"({"body":{"modo":"a","files":{"x":5}}})", R"({"body":{"raiz":""}})", R"([])",
                          R"({"body":{"modo":"a","completo":null}})"})
        EXPECT_FALSE(ler_diferenca_bruta(t)) << t;
}

// The checker accepts exactly what the JSON library accepts.
TEST(Diferenca, ValidadorAceitaOQueABibliotecaAceita) {
    std::vector<std::string> textos = {
        "", " ", "null", "true", "false", "nul", "truex", "0", "-0", "01", "-", "1.", ".5", "1e", "1e+", "1E-7",
        "-12.5e+10", "123456789012345678901234567890", "\"\"", "\"a\"", "\"\\u0000\"", "\"\\ud83d\\ude00\"",
        "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83dx\"", "\"\\u12\"", "\"\\x\"", "\"\\/\\b\\f\\n\\r\\t\\\\\\\"\"",
        "\"\t\"", "\"\x01\"", "\"\x7f\"", "\"\xc3\xa7\"", "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"", "\"\xf0\x9f\x98\x80\"", "\"\xc3\"", "\"\xff\"", "\"abc", "[]", "[1,]", "[,1]",
        "[1 2]", "{}", "{\"a\":1}", "{\"a\":1,}", "{\"a\"}", "{a:1}", "{\"a\":1 \"b\":2}", "[[[]]]", "[[[]]",
        "[]]", "{}{}", "1 2", " [ 1 , { \"a\" : [ ] } ] ", "\xEF\xBB\xBF[]", "\xEF\xBB[]", "[\"a\"\x00]",
        std::string("[1]\0", 4), "\"a\nb\"", "[true,false,null]", "[tru]", "{\"a\":{\"b\":{}}}",
    };
    // Long strings, with one byte that needs a look on either side of each
    // sixteen- and eight-byte boundary.
    for (std::size_t pos : {0, 7, 8, 15, 16, 17, 31, 32, 40}) {
        for (std::string_view meio : {"\x01", "\x7f", "\xff", "\xc3\xa7", "\xc3", "\\q", "\\n", "\"", "\x1f"}) {
            std::string longo(48, 'A');
            longo.insert(pos, meio);
            textos.push_back("[\"" + longo + "\"]");
        }
    }
    for (const auto& t : textos) {
        const bool biblioteca = nlohmann::json::accept(t);
        EXPECT_EQ(validar_json(t) == ValidacaoJson::valido, biblioteca) << "[" << t << "]";
    }
}

// The one reader of an exchange's answer: every malformed answer gets its
// exact text, whichever of the reader's roads (in place or document) meets it.
TEST(Diferenca, RespostasMalFormadasTextoExato) {
    const std::string decodificar = "erro ao decodificar a resposta (200 OK): ";
    const std::string fundo = "JSON aninhado demais (mais de 512 níveis)";
    struct Caso {
        const char* nome;
        long status;
        std::string texto;
        std::string erro;
    } casos[] = {
        {"vazia", 200, "",
         decodificar + "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
                       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"página HTML de um gateway", 502, "<html>",
         "erro ao decodificar a resposta (502 Bad Gateway): [json.exception.parse_error.101] parse error at line 1, "
         "column 1: syntax error while parsing value - invalid literal; last read: '<'"},
        {"cortada num conteúdo", 200, R"({"body":{"modo":"html","files":{"a":"QQ=)",
         decodificar + "[json.exception.parse_error.101] parse error at line 1, column 41: syntax error while "
                       "parsing value - invalid string: missing closing quote; last read: '\"QQ='"},
        {"lixo depois do documento", 200, R"({"body":{"modo":"html"}} x)",
         decodificar + "[json.exception.parse_error.101] parse error at line 1, column 26: syntax error while "
                       "parsing value - invalid literal; last read: '\"html\"}} x'; expected end of input"},
        {"byte que não é UTF-8", 200, "{\"body\":{\"modo\":\"\xff\"}}",
         decodificar + "[json.exception.parse_error.101] parse error at line 1, column 18: syntax error while "
                       "parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
        {"aninhada demais", 200, std::string(600, '['), decodificar + fundo},
        {"aninhada demais num erro", 500, R"({"body":)" + std::string(600, '['),
         "erro ao decodificar a resposta (500 Internal Server Error): " + fundo},
        {"erro com body texto", 403, R"({"body":"sem acesso"})", R"("sem acesso")"},
        {"erro com body objeto", 409, R"({"body":{"b":1,"a":[true]}})", R"({"a":[true],"b":1})"},
        {"erro com uma Diferenca válida", 422, R"({"body":{"modo":"html","files":{}}})",
         R"({"files":{},"modo":"html"})"},
        {"erro sem body", 500, R"({"mensagem":"x"})", "500 Internal Server Error"},
        {"erro que é uma lista", 404, "[1]", "404 Not Found"},
        {"erro de código sem frase", 299 + 300, "null", "599 <unknown status code>"},
        {"2xx sem body", 200, R"({"dados":{}})", "invalid type: null, expected struct Diferenca"},
        {"2xx que é um número", 201, "5", "invalid type: null, expected struct Diferenca"},
        {"body nulo", 200, R"({"body":null})", "invalid type: null, expected struct Diferenca"},
        {"body número", 200, R"({"body":7})", "invalid type: integer `7`, expected struct Diferenca"},
        {"sem modo", 200, R"({"body":{"files":{}}})", "missing field `modo`"},
        {"modo duas vezes", 200, R"({"body":{"modo":"a","modo":"a"}})", "duplicate field `modo`"},
        {"files duas vezes", 200, R"({"body":{"modo":"a","files":{},"files":{}}})", "duplicate field `files`"},
        {"conteúdo numérico", 200, R"({"body":{"modo":"a","files":{"x":5}}})",
         "invalid type: integer `5`, expected a string"},
        {"hashes em lista", 200, R"({"body":{"modo":"a","hashes":["x"]}})", "invalid type: sequence, expected a map"},
        {"remove em texto", 200, R"({"body":{"modo":"a","remove":"x"}})",
         R"(invalid type: string "x", expected a sequence)"},
        {"completo nulo", 200, R"({"body":{"modo":"a","completo":null}})", "invalid type: null, expected a boolean"},
        {"lista vazia", 200, R"({"body":[]})", "invalid length 0, expected struct Diferenca with 7 elements"},
        {"lista longa demais", 200, R"({"body":["a","",{},{},[],{},true,0]})",
         "invalid length 8, expected fewer elements in array"},
        {"lista com raiz numérica", 200, R"({"body":["a",1]})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : casos) {
        auto r = ler_resposta(c.status, c.texto);
        ASSERT_FALSE(r) << c.nome;
        EXPECT_EQ(r.error(), c.erro) << c.nome;
    }
}

// An answer cut anywhere: the reading in place stays inside the text (each
// prefix lies in a buffer of its own size, so a read past it is a fault the
// address checker names), and the reader gives the parser's text for it.
TEST(Diferenca, RespostaCortadaEmQualquerPonto) {
    const std::string texto =
        "\xEF\xBB\xBF {\"outro\":[1,{\"body\":\"x\\\"}\"}],\"body\":{\"hashes\":{\"a\\u00e7\":\"h\\ud83d\\ude00\"},"
        "\"files\":{\"p\\/a.txt\":\"QQ==\",\"b\\\\\":\"YWJj\\/Zg=\"},\"marcadas\":{},\"remove\":[\"x\\ty\",\"z\"],"
        "\"extra\":{\"a\":[null,true,-1.5e3,\"]}\"]},\"completo\":false,\"modo\":\"h\\u0074ml\",\"raiz\":\"r\"}} ";
    // Whole from its last "}" on (the space after it may go).
    const std::size_t inteira = texto.rfind('}') + 1;
    for (std::size_t n = 0; n <= texto.size(); ++n) {
        auto buffer = std::make_unique<char[]>(n);
        std::memcpy(buffer.get(), texto.data(), n);
        const std::string_view cortado(buffer.get(), n);
        (void)ler_diferenca_bruta(cortado);
        auto r = ler_resposta(200, cortado);
        if (n >= inteira) {
            ASSERT_TRUE(r) << n << ": " << r.error();
            EXPECT_EQ(r->dif.modo, "html");
            EXPECT_EQ(r->dif.remove, (std::vector<std::string>{"x\ty", "z"}));
            EXPECT_EQ(r->dif.hashes, (MapaHashes{{"aç", "h\xf0\x9f\x98\x80"}}));
            continue;
        }
        ASSERT_FALSE(r) << n;
        EXPECT_TRUE(r.error().starts_with("erro ao decodificar a resposta (200 OK): ")) << n << ": " << r.error();
    }
}

// A large answer is checked and read in place side by side: whatever the
// check refuses still fails with its text, however far the fault lies.
TEST(Diferenca, RespostaGrandeChecadaAoLadoDaLeitura) {
    const std::string conteudo(6 << 20, 'A');
    const std::string inicio = R"({"body":{"modo":"html","files":{"a.bin":")";
    const std::string inteira = inicio + conteudo + R"("}}})";
    std::string controle = inteira;
    controle[inicio.size() + conteudo.size() / 2] = '\x01';
    const std::string decodificar = "erro ao decodificar a resposta (200 OK): ";
    struct Caso {
        const char* nome;
        std::string texto;
        std::string erro;  // prefix of the error text; empty: read in place
    } casos[] = {
        {"inteira", inteira, ""},
        {"cortada no último byte", inteira.substr(0, inteira.size() - 1), decodificar + "[json.exception.parse_error"},
        {"lixo no fim", inteira + " x", decodificar + "[json.exception.parse_error"},
        {"controle no meio do conteúdo", controle, decodificar + "[json.exception.parse_error"},
        {"aninhada demais no fim", inicio + conteudo + R"("},"extra":)" + std::string(600, '[') + std::string(600, ']') + "}}",
         decodificar + "JSON aninhado demais (mais de 512 níveis)"},
        {"campo de outro tipo depois do conteúdo", inicio + conteudo + R"(","b":5}}})",
         "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : casos) {
        auto r = ler_resposta(200, c.texto);
        if (c.erro.empty()) {
            ASSERT_TRUE(r) << c.nome << ": " << r.error();
            EXPECT_FALSE(r->copia) << c.nome;
            ASSERT_EQ(r->dif.files.size(), 1u) << c.nome;
            EXPECT_EQ(r->dif.files[0].valor.bruto.size(), conteudo.size()) << c.nome;
            continue;
        }
        ASSERT_FALSE(r) << c.nome;
        EXPECT_TRUE(r.error().starts_with(c.erro)) << c.nome << ": " << r.error().substr(0, 300);
    }
}

// Answers the reader accepts, by either road, give the same Diferenca.
TEST(Diferenca, RespostasAceitasPelosDoisCaminhos) {
    struct Caso {
        const char* nome;
        long status;
        std::string texto;
    } casos[] = {
        {"objeto simples", 200, R"({"body":{"modo":"html","raiz":"r","files":{"a":"QQ=="},"remove":["z"],"completo":false}})"},
        {"lista", 204, R"({"body":["html","r",{"a":"QQ=="},{},["z"],{},false]})"},
        {"body repetido: o último vale", 200,
         R"({"body":{"modo":1},"body":{"modo":"html","raiz":"r","files":{"a":"QQ=="},"remove":["z"],"completo":false}})"},
        {"escapes e marca de ordem", 200,
         "\xEF\xBB\xBF{\"body\":{\"modo\":\"h\\u0074ml\",\"raiz\":\"r\",\"files\":{\"a\":\"QQ\\u003d=\"},"
         "\"remove\":[\"z\"],\"completo\":false,\"extra\":[{}]}}"},
    };
    for (const auto& c : casos) {
        auto r = ler_resposta(c.status, c.texto);
        ASSERT_TRUE(r) << c.nome << ": " << r.error();
        EXPECT_EQ(r->dif.modo, "html") << c.nome;
        EXPECT_EQ(r->dif.raiz, "r") << c.nome;
        ASSERT_EQ(r->dif.files.size(), 1u) << c.nome;
        EXPECT_EQ(r->dif.files[0].chave, "a") << c.nome;
        EXPECT_EQ(desescapar(r->dif.files[0].valor), "QQ==") << c.nome;
        EXPECT_EQ(r->dif.remove, std::vector<std::string>{"z"}) << c.nome;
        EXPECT_FALSE(r->dif.completo) << c.nome;
    }
}

// The reader alone: members of other names are ignored, defaults apply.
TEST(Diferenca, LeituraEPadroes) {
    auto d = ler_diferenca(Json{{"modo", "html"}, {"extra", {1, 2}}});
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->modo, "html");
    EXPECT_TRUE(d->completo);
    EXPECT_TRUE(d->files.empty() && d->remove.empty() && d->hashes.empty() && d->raiz.empty());

    auto lida = ler_resposta_sync(R"({"body":{"modo":"a","files":{"x":"eA=="},"modo":"b"},"outro":1})");
    ASSERT_TRUE(lida);
    ASSERT_TRUE(lida->membros_body);
    auto r = ler_diferenca(lida->documento["body"], &*lida->membros_body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "duplicate field `modo`");

    auto longa = ler_diferenca(Json::array({"html", "", Json::object(), Json::object(), Json::array(), Json::object(), true, 1}));
    ASSERT_FALSE(longa);
    EXPECT_EQ(longa.error(), "invalid length 8, expected fewer elements in array");
    EXPECT_EQ(corpo_pedido({{"b", "2"}, {"a", "1"}}), R"({"hashes":{"a":"1","b":"2"}})");
}

}  // namespace
