// The native bridge: MIME types, reading handed-over files, the queue of files
// for the page and the JSON the page gets.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "casca/memoria.hpp"
#include "fixtures/fixtures.hpp"
#include "lib/comandos.hpp"
#include "nativo/nativo.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Base64 by GLib, independent of the application's encoder.
std::string b64(const std::string& dados) {
    gchar* s = g_base64_encode(reinterpret_cast<const guchar*>(dados.data()), dados.size());
    std::string r = s;
    g_free(s);
    return r;
}

// A file of n bytes (sparse: only the size matters for the limits).
void arquivo_de_tamanho(const fs::path& p, std::uintmax_t n) {
    { std::ofstream f(p, std::ios::binary); }
    fs::resize_file(p, n);
}

std::vector<std::string> nomes(const std::vector<nativo::Arquivo>& v) {
    std::vector<std::string> r;
    for (auto& a : v) r.push_back(a.nome);
    return r;
}

}  // namespace

TEST(TipoMime, PelaExtensaoAposOUltimoPonto) {
    struct Caso {
        const char* nome;
        const char* tipo;
    };
    const Caso casos[] = {
        {"notas.md", "text/markdown"},
        {"foto.png", "image/png"},
        {"FOTO.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.JpEg", "image/jpeg"},
        {"anim.gif", "image/gif"},
        {"x.webp", "image/webp"},
        {"logo.svg", "image/svg+xml"},
        {"doc.pdf", "application/pdf"},
        {"leia.txt", "text/plain"},
        {"dados.csv", "text/csv"},
        {"velho.doc", "application/msword"},
        {"velho.xls", "application/vnd.ms-excel"},
        {"novo.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"novo.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        // Only the last extension counts.
        {"pacote.tar.gz", "application/octet-stream"},
        {"imagem.png.exe", "application/octet-stream"},
        {"texto.exe.txt", "text/plain"},
        // No extension, an empty one, a hidden file whose name is the extension.
        {"Makefile", "application/octet-stream"},
        {"arquivo.", "application/octet-stream"},
        {".md", "text/markdown"},
        {"", "application/octet-stream"},
        // Compared exactly: no trimming, no partial matches.
        {"a.png ", "application/octet-stream"},
        {"a.pn", "application/octet-stream"},
        {"a.pngx", "application/octet-stream"},
        {"a.p\xffg", "application/octet-stream"},
    };
    for (const auto& c : casos) EXPECT_EQ(nativo::tipo_mime(c.nome), c.tipo) << "nome: " << c.nome;
}

TEST(LerArquivos, ConteudoTipoEOrigem) {
    teste::PastaTemp pasta;
    const std::string binario("\x89PNG\r\n\x1a\n\0\x01\xff", 11);
    teste::escrever(pasta / "img.png", binario);
    teste::escrever(pasta / "vazio.txt", "");
    teste::escrever(pasta / "sem_extensao", "abc");
    fs::create_directories(pasta / "pasta.md");

    auto r = nativo::ler_arquivos({(pasta / "img.png").string(), (pasta / "pasta.md").string(),
                                   (pasta / "nao-existe.txt").string(), "", (pasta / "vazio.txt").string(),
                                   (pasta / "sem_extensao").string()});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].nome, "img.png");
    EXPECT_EQ(r[0].tipo, "image/png");
    EXPECT_EQ(r[0].base64, b64(binario));
    EXPECT_EQ(r[0].origem, "arquivo");
    EXPECT_EQ(r[1].nome, "vazio.txt");
    EXPECT_EQ(r[1].tipo, "text/plain");
    EXPECT_EQ(r[1].base64, "");
    EXPECT_EQ(r[2].nome, "sem_extensao");
    EXPECT_EQ(r[2].tipo, "application/octet-stream");
    EXPECT_EQ(r[2].base64, "YWJj");
}

TEST(LerArquivos, LimiteDeTamanhoEOrcamentoDeCinco) {
    teste::PastaTemp pasta;
    arquivo_de_tamanho(pasta / "exato.bin", nativo::LIMITE_ARQUIVO);
    arquivo_de_tamanho(pasta / "grande.bin", nativo::LIMITE_ARQUIVO + 1);
    fs::create_directories(pasta / "pasta");
    for (int i = 1; i <= 6; ++i) teste::escrever(pasta / ("p" + std::to_string(i) + ".txt"), std::to_string(i));
    // A symbolic link to a regular file is followed.
    fs::create_symlink(pasta / "p1.txt", pasta / "ligacao.md");

    {
        // Exactly 10 MiB is taken, one byte more is skipped.
        auto r = nativo::ler_arquivos({(pasta / "exato.bin").string(), (pasta / "grande.bin").string()});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].nome, "exato.bin");
        EXPECT_EQ(r[0].base64, b64(std::string(nativo::LIMITE_ARQUIVO, '\0')));
    }
    {
        // Skipped paths (too large, a folder, missing) use none of the budget:
        // five readable files after them are all taken, the sixth is not.
        std::vector<std::string> caminhos = {(pasta / "grande.bin").string(), (pasta / "pasta").string(),
                                             (pasta / "falta").string()};
        for (int i = 1; i <= 6; ++i) caminhos.push_back((pasta / ("p" + std::to_string(i) + ".txt")).string());
        auto r = nativo::ler_arquivos(caminhos);
        EXPECT_EQ(nomes(r), (std::vector<std::string>{"p1.txt", "p2.txt", "p3.txt", "p4.txt", "p5.txt"}));
        EXPECT_EQ(r[4].base64, b64("5"));
    }
    {
        // Seven launch files, one a folder and one too large: the first five readable ones.
        auto r = nativo::ler_arquivos({(pasta / "ligacao.md").string(), (pasta / "pasta").string(),
                                       (pasta / "p2.txt").string(), (pasta / "grande.bin").string(),
                                       (pasta / "p3.txt").string(), (pasta / "p4.txt").string(),
                                       (pasta / "p5.txt").string(), (pasta / "p6.txt").string()});
        EXPECT_EQ(nomes(r), (std::vector<std::string>{"ligacao.md", "p2.txt", "p3.txt", "p4.txt", "p5.txt"}));
        EXPECT_EQ(r[0].tipo, "text/markdown");
        EXPECT_EQ(r[0].base64, b64("1"));
    }
}

TEST(LerArquivos, NomeEmUtf8InvalidoSubstituido) {
    teste::PastaTemp pasta;
    const std::string nome = "foto\xff.png";
    teste::escrever(pasta / nome, "x");
    auto r = nativo::ler_arquivos({(pasta / nome).string()});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].nome, "foto\xEF\xBF\xBD.png");
    EXPECT_EQ(r[0].tipo, "image/png");
    EXPECT_EQ(r[0].base64, "eA==");
}

TEST(EscreverArquivos, OrdemDosCamposEEscapes) {
    EXPECT_EQ(nativo::escrever_arquivos({}), "[]");
    EXPECT_EQ(nativo::escrever_arquivos({{"a.png", "image/png", "AAEC", "arquivo"}}),
              R"([{"nome":"a.png","tipo":"image/png","base64":"AAEC","origem":"arquivo"}])");

    const std::string estranho = std::string("aspas\" barra\\ nl\n tab\t ctl\x01 / ç ") + "\xff.md";
    std::string s = nativo::escrever_arquivos(
        {{estranho, "text/markdown", "", "arquivo"}, {"captura-1.png", "image/png", "iVBO+/==", "captura"}});
    // Compact, control characters escaped, "/" and non-ASCII written as they are.
    EXPECT_EQ(s.find('\n'), std::string::npos);
    EXPECT_NE(s.find(R"("nome":"aspas\" barra\\ nl\n tab\t ctl\u0001 / ç )"), std::string::npos) << s;
    Json j = Json::parse(s);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["nome"], "aspas\" barra\\ nl\n tab\t ctl\x01 / ç \xEF\xBF\xBD.md");
    EXPECT_EQ(j[0]["base64"], "");
    EXPECT_EQ(j[1], Json({{"nome", "captura-1.png"}, {"tipo", "image/png"}, {"base64", "iVBO+/=="}, {"origem", "captura"}}));

    // Contents that are not base64 text are still written as valid JSON.
    Json k = Json::parse(nativo::escrever_arquivos({{"x", "t", "ab\"c\\\n\x01", "arquivo"}}));
    EXPECT_EQ(k[0]["base64"], "ab\"c\\\n\x01");
}

TEST(ScriptEvento, DetalheCompactoEmOrdemDeChave) {
    EXPECT_EQ(nativo::script_evento(Json{{"tipo", "menu"}, {"acao", "publicar"}}),
              R"(window.dispatchEvent(new CustomEvent('selv:nativo', { detail: {"acao":"publicar","tipo":"menu"} })))");
}

namespace {

struct AppComFila {
    teste::AppMemoria m;
    AppComFila() {
        casca::Construtor c;
        c.gerenciar<nativo::Fila>();
        m = teste::construir(c);
    }
    std::vector<std::string> itens() {
        auto* f = m.app->estado<nativo::Fila>();
        std::lock_guard t(f->m);
        std::vector<std::string> r;
        for (auto& a : f->itens) r.push_back(a.nome);
        return r;
    }
};

nativo::Arquivo arq(const std::string& nome) { return {nome, nativo::tipo_mime(nome), b64(nome), "arquivo"}; }

// Runs the main thread's queue until pred holds (work off the main thread
// posts its end there); false when it did not come in time.
bool bombear_ate(teste::BackendMemoria& b, const std::function<bool()>& pred) {
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < fim) {
        b.bombear();
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int vezes(teste::Resposta& r) {
    std::lock_guard lk(r.m);
    return r.vezes;
}

}  // namespace

TEST(FilaDeArquivos, GuardaOsUltimosCincoEAvisaAJanelaPrincipal) {
    AppComFila a;
    auto& app = *a.m.app;
    // The main window exists (hidden), so showing it does not build a new one.
    casca::OpcoesJanela o;
    o.rotulo = "principal";
    ASSERT_TRUE(app.criar_janela(o));
    auto principal = a.m.backend->janela_memoria("principal");
    principal->esconder();

    // An empty hand-over does nothing at all.
    nativo::enfileirar_arquivos(app, {});
    EXPECT_TRUE(principal->scripts_avaliados().empty());
    EXPECT_FALSE(principal->visivel());

    nativo::enfileirar_arquivos(app, {arq("1.txt"), arq("2.txt"), arq("3.txt")});
    EXPECT_EQ(a.itens(), (std::vector<std::string>{"1.txt", "2.txt", "3.txt"}));
    EXPECT_TRUE(principal->visivel());
    EXPECT_EQ(principal->scripts_avaliados(),
              std::vector<std::string>{
                  R"(window.dispatchEvent(new CustomEvent('selv:nativo', { detail: {"tipo":"arquivos"} })))"});

    nativo::enfileirar_arquivos(app, {arq("4.txt"), arq("5.txt"), arq("6.txt"), arq("7.txt")});
    EXPECT_EQ(a.itens(), (std::vector<std::string>{"3.txt", "4.txt", "5.txt", "6.txt", "7.txt"}));
    EXPECT_EQ(principal->scripts_avaliados().size(), 2u);

    // pegar_arquivos takes the whole queue out; the next call gets nothing.
    auto r1 = std::make_shared<teste::Resposta>();
    EXPECT_TRUE(lib::despachar_comando(app, teste::chamada("pegar_arquivos", Json::object(), r1)));
    // The queue is emptied at once; the answer is written off the main thread.
    EXPECT_TRUE(a.itens().empty());
    ASSERT_TRUE(bombear_ate(*a.m.backend, [&] { return vezes(*r1) == 1; }));
    EXPECT_TRUE(r1->ok);
    Json j = Json::parse(r1->json);
    ASSERT_EQ(j.size(), 5u);
    EXPECT_EQ(j[0], Json({{"nome", "3.txt"}, {"tipo", "text/plain"}, {"base64", b64("3.txt")}, {"origem", "arquivo"}}));
    EXPECT_EQ(j[4]["nome"], "7.txt");
    EXPECT_TRUE(a.itens().empty());

    auto r2 = std::make_shared<teste::Resposta>();
    EXPECT_TRUE(lib::despachar_comando(app, teste::chamada("pegar_arquivos", Json::object(), r2)));
    a.m.backend->bombear();
    EXPECT_EQ(r2->json, "[]");
}

TEST(FilaDeArquivos, ReceberCaminhosLeForaDaThreadPrincipalNaOrdemDasEntregas) {
    AppComFila a;
    auto& app = *a.m.app;
    casca::OpcoesJanela o;
    o.rotulo = "principal";
    ASSERT_TRUE(app.criar_janela(o));
    auto principal = a.m.backend->janela_memoria("principal");
    teste::PastaTemp pasta;
    teste::escrever(pasta / "a.md", "# a");
    teste::escrever(pasta / "b.txt", "b");
    // Five large files come first: the small ones handed over after them still
    // reach the queue after them.
    std::vector<std::string> grandes;
    for (int i = 0; i < 5; ++i) {
        auto p = pasta / ("g" + std::to_string(i) + ".bin");
        arquivo_de_tamanho(p, nativo::LIMITE_ARQUIVO);
        grandes.push_back(p.string());
    }
    nativo::receber_caminhos(app, grandes);
    nativo::receber_caminhos(app, {(pasta / "a.md").string(), (pasta / "nada").string()});
    nativo::receber_caminhos(app, {(pasta / "nada").string()});  // nothing readable: no event
    nativo::receber_caminhos(app, {(pasta / "b.txt").string()});
    // Nothing was read on the calling (main) thread.
    EXPECT_TRUE(a.itens().empty());
    ASSERT_TRUE(bombear_ate(*a.m.backend, [&] { return a.itens().size() == 5 && a.itens().back() == "b.txt"; }))
        << testing::PrintToString(a.itens());
    EXPECT_EQ(a.itens(), (std::vector<std::string>{"g2.bin", "g3.bin", "g4.bin", "a.md", "b.txt"}));
    EXPECT_EQ(teste::eventos_pagina(*principal, "arquivos").size(), 3u);
}

// The page that a navigation brings is told about files the page before it
// did not fetch, once it has loaded; a page that fetched them is not told again.
TEST(FilaDeArquivos, NovaPaginaDaJanelaAvisadaRecebeOAviso) {
    AppComFila a;
    auto& app = *a.m.app;
    casca::OpcoesJanela o;
    o.rotulo = "principal";
    ASSERT_TRUE(app.criar_janela(o));
    o.rotulo = "janela-2";
    ASSERT_TRUE(app.criar_janela(o));
    auto principal = a.m.backend->janela_memoria("principal");
    auto outra = a.m.backend->janela_memoria("janela-2");
    casca::EventoJanela novo;
    novo.tipo = casca::TipoEventoJanela::NovoDocumento;

    nativo::enfileirar_arquivos(app, {arq("1.txt")});
    ASSERT_EQ(principal->scripts_avaliados().size(), 1u);
    // Another window's new page knows nothing of them.
    nativo::tratar_evento_janela(app, *outra, novo);
    EXPECT_TRUE(outra->scripts_avaliados().empty());
    // The told window's new page is told, after its load.
    nativo::tratar_evento_janela(app, *principal, novo);
    ASSERT_EQ(principal->scripts_avaliados().size(), 2u);
    EXPECT_EQ(principal->scripts_avaliados()[1],
              nativo::script_evento_apos_carga(Json{{"tipo", "arquivos"}}));
    EXPECT_EQ(teste::eventos_pagina(*principal, "arquivos").size(), 2u);

    auto r = std::make_shared<teste::Resposta>();
    EXPECT_TRUE(lib::despachar_comando(app, teste::chamada("pegar_arquivos", Json::object(), r)));
    ASSERT_TRUE(bombear_ate(*a.m.backend, [&] { return vezes(*r) == 1; }));
    nativo::tratar_evento_janela(app, *principal, novo);
    EXPECT_EQ(principal->scripts_avaliados().size(), 2u);
}

// Files handed over with a link: the page being left is not told; the page the
// link brings is, whether the files were read before or after it came.
TEST(FilaDeArquivos, ArquivosComLinkEsperamAPaginaDoLink) {
    for (bool lidos_antes : {true, false}) {
        SCOPED_TRACE(lidos_antes ? "read before the new page" : "read after the new page");
        AppComFila a;
        auto& app = *a.m.app;
        casca::OpcoesJanela o;
        o.rotulo = "principal";
        ASSERT_TRUE(app.criar_janela(o));
        auto principal = a.m.backend->janela_memoria("principal");
        casca::EventoJanela novo;
        novo.tipo = casca::TipoEventoJanela::NovoDocumento;

        nativo::esperar_proxima_pagina(app);
        if (lidos_antes) {
            nativo::enfileirar_arquivos(app, {arq("1.txt")});
            EXPECT_TRUE(principal->scripts_avaliados().empty());
            EXPECT_TRUE(principal->visivel());
            nativo::tratar_evento_janela(app, *principal, novo);
        } else {
            nativo::tratar_evento_janela(app, *principal, novo);
            EXPECT_TRUE(principal->scripts_avaliados().empty());
            nativo::enfileirar_arquivos(app, {arq("1.txt")});
        }
        EXPECT_EQ(principal->scripts_avaliados(),
                  std::vector<std::string>{nativo::script_evento_apos_carga(Json{{"tipo", "arquivos"}})});
        // Later hand-overs are told at once again.
        nativo::enfileirar_arquivos(app, {arq("2.txt")});
        ASSERT_EQ(principal->scripts_avaliados().size(), 2u);
        EXPECT_EQ(principal->scripts_avaliados()[1], nativo::script_evento(Json{{"tipo", "arquivos"}}));
    }
}
