// The updater component: release descriptions, minisign signatures, archive
// extraction and the whole check, download, verification and install against
// a release server over HTTPS.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "atualizacao/apoio.hpp"
#include "casca/componentes/atualizador/atualizador.hpp"
#include "comum/base64.hpp"

namespace at = casca::atualizador;
using teste::Json;

namespace {

// Builds a release description as JSON text: the given version, notes "n", a publish date and a
// platforms object. Leaving plataformas at its null default gives one linux-x86_64 entry with a
// fixed url and signature, which the first test expects to read back unchanged.
std::string release(const std::string& versao, const Json& plataformas = nullptr) {
    Json j = {{"version", versao}, {"notes", "n"}, {"pub_date", "2025-01-01T00:00:00Z"}};
    // A non-null plataformas replaces the whole platforms object rather than merging into it, so a
    // case can offer a description whose only entry is for another platform.
    j["platforms"] = plataformas.is_null()
                         ? Json{{"linux-x86_64", {{"url", "https://h/a.tar.gz"}, {"signature", "c2ln"}}}}
                         : plataformas;
    return j.dump();
}

}  // namespace

// ler_descricao answers in two layers: the outer expected fails only for a broken description, and
// the inner optional is empty when the offered version is not newer than the running one. The
// cases show a leading "v" is stripped (v1.2.3 gives 1.2.3), while pre-release and build parts
// stay in versao. "1.0.0+outro" still counts as not newer than 1.0.0.
TEST(DescricaoDeLancamento, VersaoDecideSeHaAtualizacao) {
    struct Caso {
        std::string texto;
        // nullopt marks a description that parses but offers nothing to install.
        std::optional<std::string> versao;  // the release, or none
    };
    // Platforms with no linux-x86_64 entry: fatal for a newer release, ignored for one that is not
    // newer.
    const Json sem_linux = {{"darwin-aarch64", {{"url", "https://h/a"}, {"signature", "x"}}}};
    const std::vector<Caso> casos = {
        {release("1.1.0"), "1.1.0"},
        {release("v1.2.3"), "1.2.3"},
        {release("1.0.1-beta.1"), "1.0.1-beta.1"},
        {release("2.0.0+build.7"), "2.0.0+build.7"},
        {release("1.0.0"), std::nullopt},
        {release("0.9.9"), std::nullopt},
        {release("1.0.0-rc.1"), std::nullopt},  // a pre-release ranks below its release
        {release("1.0.0+outro"), std::nullopt},
        // Not newer: the platform entry is not needed.
        {release("1.0.0", sem_linux), std::nullopt},
    };
    for (const auto& c : casos) {
        // The arguments are the description text, the platform key to look up and the running
        // version that the offered one is compared with.
        auto r = at::ler_descricao(c.texto, "linux-x86_64", "1.0.0");
        ASSERT_TRUE(r) << c.texto << ": " << r.error();
        // A release that is not newer must come back as an empty optional, not as an error. The
        // sem_linux case only passes if the version comparison happens before the platform entry
        // is looked up.
        if (!c.versao) {
            EXPECT_FALSE(*r) << c.texto;
            continue;
        }
        // Every newer case shares the default platform entry, so url, signature and notes are the
        // same for all of them.
        ASSERT_TRUE(*r) << c.texto;
        EXPECT_EQ((*r)->versao, *c.versao);
        EXPECT_EQ((*r)->versao_atual, "1.0.0");
        EXPECT_EQ((*r)->url, "https://h/a.tar.gz");
        EXPECT_EQ((*r)->assinatura, "c2ln");
        EXPECT_EQ((*r)->notas, "n");
    }
}

// Each error text must contain the expected phrase. "{" is not JSON and "[1,2]" is JSON but not an
// object; both give "not a JSON object". A version with no platforms key at all is reported
// differently from a platforms object that lacks the linux entry.
TEST(DescricaoDeLancamento, ErrosNomeiamOProblema) {
    const Json sem_linux = {{"darwin-aarch64", {{"url", "https://h/a"}, {"signature", "x"}}}};
    const std::vector<std::pair<std::string, std::string>> casos = {
        {"{", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {R"({"notes":"x"})", "no version"},
        {R"({"version":110})", "\"version\" is not a string"},
        {R"({"version":"um.dois"})", "version is invalid"},
        {release("1.1.0", sem_linux), "no entry for the platform linux-x86_64"},
        {R"({"version":"1.1.0"})", "no platforms"},
        {release("1.1.0", Json{{"linux-x86_64", {{"url", "https://h/a"}}}}), "lacks its url or signature"},
    };
    for (const auto& [texto, trecho] : casos) {
        auto r = at::ler_descricao(texto, "linux-x86_64", "1.0.0");
        ASSERT_FALSE(r) << texto;
        // Only a substring is matched, so the error may carry more detail around the phrase.
        EXPECT_NE(r.error().find(trecho), std::string::npos) << texto << " -> " << r.error();
    }
}

// ---------------------------------------------------------------- signatures

// Two key pairs for the suites below: ours and another signer's.
struct ComChaves : ::testing::Test {
    // gtest calls this before the first test of each suite built on the fixture, here Assinaturas
    // and Instalacao. Both key pairs are therefore made once per suite instead of once per test.
    static void SetUpTestSuite() {
        chaves = new teste::Chaves;
        outras = new teste::Chaves;
    }
    // Runs after the last test of the suite; the next suite's SetUpTestSuite sets the pointers
    // again.
    static void TearDownTestSuite() {
        delete chaves;
        delete outras;
    }
    // Raw pointers in static inline members, because the key pairs exist only between suite setup
    // and teardown; they are null outside a suite.
    static inline teste::Chaves* chaves = nullptr;
    static inline teste::Chaves* outras = nullptr;
};

struct Assinaturas : ComChaves {
    // Dereferences the parsed key without checking it. AssinaturaDoMinisignVerifica asserts first
    // that the key file parses.
    at::ChavePublica chave() { return *at::ler_chave_publica(chaves->publica_base64()); }
};

TEST_F(Assinaturas, AssinaturaDoMinisignVerifica) {
    const std::string dados = teste::pacote_com_programa("#!/bin/sh\necho 1.1.0\n");
    ASSERT_TRUE(at::ler_chave_publica(chaves->publica_base64()));
    // Both signature forms must verify. The flag picks what the failure messages label legacy or
    // pre-hashed ("pré-resumo").
    for (bool legado : {false, true}) {
        auto r = at::verificar_assinatura(dados, chaves->assinar(dados, "1.1.0", legado), chave());
        EXPECT_TRUE(r) << (legado ? "legado: " : "pré-resumo: ") << r.error();
    }
}

TEST_F(Assinaturas, RecusaOQueNaoFoiAssinadoPelaChave) {
    const std::string dados = "conteúdo do pacote";
    const std::string boa = chaves->assinar(dados, "1.1.0");
    std::string adulterado = dados;
    // Flipping the low bit of the first byte changes the data by one bit, which is enough to break
    // the signature.
    adulterado[0] ^= 1;
    // The trusted comment changed after signing: the version it carries raised.
    std::string arquivo = *comum::base64_decodificar(boa);
    auto p = arquivo.find("version:1.1.0");
    ASSERT_NE(p, std::string::npos);
    // 13 is the length of "version:1.1.0", and "version:9.9.9" has the same length, so only the
    // version changes. The global signature over the comment then no longer matches, which the
    // error must name as "trusted comment".
    arquivo.replace(p, 13, "version:9.9.9");
    const std::string comentario_trocado = comum::base64_codificar(arquivo);

    struct Caso {
        std::string nome, dados, assinatura, trecho;
    };
    // The cases cover a data mismatch, another signer's key, an edited trusted comment, text that
    // is not base64, a base64 file of one line, and an empty string. The last two both count as
    // "not a minisign" file.
    const std::vector<Caso> casos = {
        {"dados adulterados", adulterado, boa, "does not match"},
        {"outra chave", dados, outras->assinar(dados, "1.1.0"), "different key"},
        {"comentário confiável trocado", dados, comentario_trocado, "trusted comment"},
        {"não é base64", dados, "###", "not valid base64"},
        {"não é arquivo de assinatura", dados, comum::base64_codificar("só uma linha\n"), "not a minisign"},
        {"vazia", dados, "", "not a minisign"},
    };
    for (const auto& c : casos) {
        auto r = at::verificar_assinatura(c.dados, c.assinatura, chave());
        ASSERT_FALSE(r) << c.nome;
        EXPECT_NE(r.error().find(c.trecho), std::string::npos) << c.nome << " -> " << r.error();
        // verificar must refuse every case that verificar_assinatura refuses.
        EXPECT_FALSE(at::verificar(c.dados, c.assinatura, chave())) << c.nome;
    }
}

// Each candidate must be refused. One is not a key file at all; one has a comment line but a key
// line too short to hold a key; one is a single line.
TEST_F(Assinaturas, ChavePublicaInvalida) {
    for (const std::string& k : {std::string("x"), comum::base64_codificar("untrusted comment: a\nAAAA\n"),
                                 comum::base64_codificar("sem comentário\n")})
        EXPECT_FALSE(at::ler_chave_publica(k)) << k;
}

// ---------------------------------------------------------------- extraction

TEST(Extracao, PacoteBomDaOPrograma) {
    // The temporary folder is removed when p goes out of scope.
    teste::PastaTemp p;
    using T = teste::Entrada::Tipo;
    // Entries in "./" form, with folders listed before the files in them. Extraction accepts this
    // layout and creates lib before writing into it.
    auto arquivo = teste::tar_gz({{"./", "", T::Pasta},
                                  {"./lib/", "", T::Pasta},
                                  {"./lib/dados.txt", "d", T::Arquivo},
                                  {"./selvarine", "PROGRAMA", T::Arquivo}});
    // On success extrair returns the path of the unpacked program.
    auto r = at::extrair(arquivo, p.caminho());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, p / "selvarine");
    EXPECT_EQ(teste::ler(*r), "PROGRAMA");
    EXPECT_EQ(teste::ler(p / "lib" / "dados.txt"), "d");
}

// Each case extracts into "extrair" inside a fresh root. After the failure the root must list only
// that folder, so nothing was written beside it.
TEST(Extracao, RecusaNomesQueSaemDaPastaLinksEPacotesRuins) {
    using T = teste::Entrada::Tipo;
    struct Caso {
        std::string nome;
        std::string arquivo;
        std::string trecho;
    };
    // The first three cases reject ".." at the start or middle of a name and absolute names. The
    // link cases reject a symlink as the program, a write through a symlink entry, and a hard
    // link. The rest reject an archive with no program, a program that is a folder, non-gzip
    // bytes, and the first 40 bytes of a real archive.
    const std::vector<Caso> casos = {
        {"..", teste::tar_gz({{"../fora", "x"}, {"selvarine", "p"}}), "\"..\""},
        {".. no meio", teste::tar_gz({{"a/../../fora", "x"}, {"selvarine", "p"}}), "\"..\""},
        {"caminho absoluto", teste::tar_gz({{"/tmp/selv-fora-absoluto", "x"}, {"selvarine", "p"}}), "absolute"},
        {"link simbólico", teste::tar_gz({{"selvarine", "/bin/sh", T::Link}}), "link"},
        {"link para fora", teste::tar_gz({{"l", "/tmp", T::Link}, {"l/selv-fora", "x"}}), "link"},
        {"link físico", teste::tar_gz({{"a", "p"}, {"selvarine", "a", T::LinkFisico}}), "link"},
        {"sem programa", teste::tar_gz({{"outro", "p"}}), "no program"},
        {"programa é pasta", teste::tar_gz({{"selvarine/", "", T::Pasta}}), "no program"},
        {"não é tar.gz", std::string("isto não é um pacote"), "update archive"},
        {"gzip truncado", teste::pacote_com_programa(std::string(4096, 'p')).substr(0, 40), "update archive"},
    };
    for (const auto& c : casos) {
        teste::PastaTemp raiz;
        const auto pasta = raiz / "extrair";
        std::filesystem::create_directory(pasta);
        auto r = at::extrair(c.arquivo, pasta);
        ASSERT_FALSE(r) << c.nome;
        EXPECT_NE(r.error().find(c.trecho), std::string::npos) << c.nome << " -> " << r.error();
        // Nothing was written beside the extraction folder.
        EXPECT_EQ(teste::listar(raiz.caminho()), std::vector<std::string>{"extrair"}) << c.nome;
    }
    // The absolute-name and link cases aim at /tmp, outside the root, so the root listing cannot
    // see them and they are checked here.
    EXPECT_FALSE(std::filesystem::exists("/tmp/selv-fora-absoluto"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/selv-fora"));
}

// Names that someone put in the folder before or during extraction are never
// followed or written through: the extraction fails and nothing outside changes.
TEST(Extracao, NomesPlantadosNaPastaNaoSaoSeguidos) {
    using T = teste::Entrada::Tipo;
    // plantar puts a name into the extraction folder before extrair runs, pointing at or replacing
    // what the archive would write.
    struct Caso {
        std::string nome;
        std::function<void(const std::filesystem::path& pasta, const std::filesystem::path& fora)> plantar;
        std::string arquivo;
    };
    const std::vector<Caso> casos = {
        {"link no lugar do programa",
         [](auto& pasta, auto& fora) { std::filesystem::create_symlink(fora / "alvo", pasta / "selvarine"); },
         teste::pacote_com_programa("PROGRAMA")},
        {"link no lugar de uma pasta do pacote",
         [](auto& pasta, auto& fora) { std::filesystem::create_directory_symlink(fora, pasta / "lib"); },
         teste::tar_gz({{"lib/", "", T::Pasta}, {"lib/novo", "d"}, {"selvarine", "PROGRAMA"}})},
        {"link numa pasta que só o arquivo nomeia",
         [](auto& pasta, auto& fora) { std::filesystem::create_directory_symlink(fora, pasta / "lib"); },
         teste::tar_gz({{"lib/novo", "d"}, {"selvarine", "PROGRAMA"}})},
        {"arquivo já presente com o nome do programa",
         [](auto& pasta, auto&) { teste::escrever(pasta / "selvarine", "de outro"); },
         teste::pacote_com_programa("PROGRAMA")},
    };
    // For every case, fora holds one file "alvo" with the text "original". After the attempt it
    // must hold exactly that again.
    for (const auto& c : casos) {
        teste::PastaTemp raiz;
        const auto pasta = raiz / "extrair", fora = raiz / "fora";
        std::filesystem::create_directory(pasta);
        std::filesystem::create_directory(fora);
        teste::escrever(fora / "alvo", "original");
        c.plantar(pasta, fora);
        auto r = at::extrair(c.arquivo, pasta);
        // This is EXPECT rather than ASSERT, so the checks of fora still run if extraction wrongly
        // succeeds.
        EXPECT_FALSE(r) << c.nome;
        EXPECT_EQ(teste::listar(fora), std::vector<std::string>{"alvo"}) << c.nome;
        EXPECT_EQ(teste::ler(fora / "alvo"), "original") << c.nome;
    }
}

// Where an install unpacks when the settings name no folder: the user's
// runtime folder only when nobody else may enter it, else a folder of its own
// in the data folder; never the temporary folder.
TEST(PastaDeExtracao, SoUmaPastaQueSoOUsuarioPodeAbrir) {
    teste::PastaTemp p;
    const auto tmp = p / "tmp", dados = p / "dados", casa = p / "casa";
    for (const auto& d : {tmp, dados, casa}) std::filesystem::create_directories(d);
    teste::VariavelAmbiente tmpdir("TMPDIR", tmp.string());
    using P = std::filesystem::perms;
    using Valor = std::optional<std::string>;
    // Makes the runtime folder of a case at r; returns the variable's value.
    using Preparar = std::function<Valor(const std::filesystem::path& r)>;
    // Returns a Preparar that creates the folder with the given mode and uses its path as the
    // value of XDG_RUNTIME_DIR.
    auto pasta_com_modo = [](P modo) -> Preparar {
        return [modo](const std::filesystem::path& r) -> Valor {
            std::filesystem::create_directory(r);
            std::filesystem::permissions(r, modo);
            return r.string();
        };
    };
    const Preparar privada = pasta_com_modo(P::owner_all);
    // Runtime: the result is the runtime folder itself. Dados: it is
    // com.selvarine.desktop/atualizacao in the data folder. Nenhuma: it is an error.
    enum class Onde { Runtime, Dados, Nenhuma };
    struct Caso {
        std::string nome;
        Preparar runtime;
        bool com_dados;
        Onde onde;
    };
    // Only a private runtime folder, with or without a trailing slash, is used as it is. A folder
    // others can read, a world-writable sticky one, a symlink, a relative path, a missing folder
    // or no variable all fall back to the data folder.
    std::vector<Caso> casos = {
        {"runtime privado", privada, true, Onde::Runtime},
        {"runtime privado com barra no fim", [&](auto& r) { return *privada(r) + "/"; }, true, Onde::Runtime},
        {"runtime que os outros leem", pasta_com_modo(P::owner_all | P::group_read | P::group_exec | P::others_read |
                                                      P::others_exec),
         true, Onde::Dados},
        {"runtime que todos escrevem, como /tmp", pasta_com_modo(P::all | P::sticky_bit), true, Onde::Dados},
        {"runtime que é um link para uma pasta privada",
         [&](auto& r) -> Valor {
             // Makes a private target beside r and puts a symlink at r. The link is refused even
             // though its target is private.
             privada(r.string() + "-alvo");
             std::filesystem::create_directory_symlink(r.string() + "-alvo", r);
             return r.string();
         },
         true, Onde::Dados},
        {"runtime relativo", [](auto&) { return Valor("run/user"); }, true, Onde::Dados},
        {"runtime inexistente", [](auto& r) { return Valor(r.string()); }, true, Onde::Dados},
        {"sem runtime", [](auto&) { return Valor(); }, true, Onde::Dados},
        {"sem runtime nem pasta de dados", [](auto&) { return Valor(); }, false, Onde::Nenhuma},
    };
    // Only root can chown, so the case of a private runtime folder owned by another user id is
    // added only then.
    if (::geteuid() == 0)
        casos.push_back({"runtime privado de outro usuário",
                         [&](auto& r) {
                             auto v = privada(r);
                             if (::chown(r.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
                             return v;
                         },
                         true, Onde::Dados});
    int n = 0;
    for (const auto& c : casos) {
        // Each case gets its own runtime path, runtime-1, runtime-2 and so on, because ++n is
        // incremented before use.
        const auto runtime = p / ("runtime-" + std::to_string(++n));
        const auto valor = c.runtime(runtime);
        // Cases with no value pass nullptr. XDG_DATA_HOME and HOME get nullptr too when com_dados
        // is false, leaving the Nenhuma case with no fallback folder.
        teste::VariavelAmbiente xdg_runtime("XDG_RUNTIME_DIR", valor ? valor->c_str() : nullptr);
        teste::VariavelAmbiente xdg_dados("XDG_DATA_HOME", c.com_dados ? dados.c_str() : nullptr);
        teste::VariavelAmbiente home("HOME", c.com_dados ? casa.c_str() : nullptr);
        // Removes the data folder made by the previous case, so each Dados case shows that
        // pasta_extracao_padrao creates it with the right mode.
        std::filesystem::remove_all(dados / "com.selvarine.desktop");
        auto r = at::pasta_extracao_padrao();
        EXPECT_TRUE(teste::listar(tmp).empty()) << c.nome;
        if (c.onde == Onde::Nenhuma) {
            ASSERT_FALSE(r) << c.nome << ": " << *r;
            EXPECT_NE(r.error().find("no private folder"), std::string::npos) << c.nome << ": " << r.error();
            continue;
        }
        ASSERT_TRUE(r) << c.nome << ": " << r.error();
        if (c.onde == Onde::Runtime) {
            EXPECT_EQ(*r, runtime) << c.nome;
            continue;
        }
        EXPECT_EQ(*r, dados / "com.selvarine.desktop" / "atualizacao") << c.nome;
        struct stat st {};
        // lstat rather than stat, so a symlink at the result would fail the directory check
        // instead of being followed.
        ASSERT_EQ(::lstat(r->c_str(), &st), 0) << c.nome;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.nome;
        // The 07777 mask keeps the permission bits plus setuid, setgid and sticky, so the folder
        // must be exactly 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.nome;
    }
}

// ---------------------------------------------------------------- check, download, install

struct Instalacao : ComChaves {

    void SetUp() override {
        programa = pasta / "selvarine";
        teste::escrever(programa, "#!/bin/sh\necho 1.0.0\n");
        ::chmod(programa.c_str(), 0750);
    }
    at::Atualizador atualizador() {
        // The settings install into programa and trust the server's certificate. A failed creation
        // throws, so the test stops with its error text.
        auto a = at::Atualizador::criar(teste::ajustes(srv, *chaves, programa));
        if (!a) throw std::runtime_error(a.error());
        return *a;
    }
    // A release of this version whose archive holds the program text, signed by these keys.
    void publicar(const std::string& versao, const std::string& arquivo, const std::string& assinatura) {
        // The signature is used exactly as given. Cases can pair an archive with a signature of
        // other data, of another key or of another version.
        srv.arquivo("selvarine.tar.gz", arquivo);
        srv.descricao(200, teste::ServidorAtualizacao::release(versao, srv.base() + "/arquivos/selvarine.tar.gz",
                                                               assinatura)
                               .dump());
    }
    std::string ler_programa() { return teste::ler(programa); }

    teste::PastaTemp pasta;
    std::filesystem::path programa;
    teste::ServidorAtualizacao srv;
};

// Runs the full path: check, then download, verify and install of a signed 1.1.0 release.
TEST_F(Instalacao, VersaoNovaSubstituiOPrograma) {
    const std::string novo = "#!/bin/sh\necho 1.1.0\n";
    const auto arquivo = teste::pacote_com_programa(novo);
    publicar("1.1.0", arquivo, chaves->assinar(arquivo, "1.1.0"));

    auto at = atualizador();
    auto l = at.verificar();
    ASSERT_TRUE(l) << l.error();
    ASSERT_TRUE(*l);
    EXPECT_EQ((*l)->versao, "1.1.0");
    // bruto keeps the description JSON as served, including fields the updater does not use
    // itself.
    EXPECT_EQ((*l)->bruto["notes"], "correções");
    EXPECT_EQ(ler_programa(), "#!/bin/sh\necho 1.0.0\n");  // a check installs nothing

    // The release returned by verificar is handed on as it is; the download, verification and
    // replacement all happen here.
    auto ok = at.baixar_e_instalar(**l);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ler_programa(), novo);
    struct stat st {};
    ASSERT_EQ(::stat(programa.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);  // the mode of the program it replaced
    // Nothing but the program is left in its folder, nothing in the unpack folder.
    EXPECT_EQ(teste::listar(pasta.caminho()), std::vector<std::string>{"selvarine"});
    EXPECT_TRUE(teste::listar(teste::pasta_extracao()).empty());
    // Exactly one archive request shows the install downloaded once.
    EXPECT_EQ(srv.pedidos_arquivo(), 1);
}

// A folder to unpack in that another user or program could change is refused
// before anything is written there or installed.
TEST_F(Instalacao, PastaDeExtracaoQueOutrosAlcancamERecusada) {
    // The release is valid and correctly signed, so any refusal comes from the unpack folder
    // alone.
    const auto arquivo = teste::pacote_com_programa("novo");
    publicar("1.1.0", arquivo, chaves->assinar(arquivo, "1.1.0"));
    using P = std::filesystem::perms;
    struct Caso {
        std::string nome;
        std::function<std::filesystem::path(const std::filesystem::path& raiz)> preparar;  // the folder named
        std::string trecho;
    };
    // Creates raiz/extracao with the given mode and, when asked, gives it to another user id.
    auto pasta_com_modo = [](P modo, bool de_outro = false) {
        return [=](const std::filesystem::path& raiz) {
            auto d = raiz / "extracao";
            std::filesystem::create_directory(d);
            std::filesystem::permissions(d, modo);
            if (de_outro && ::chown(d.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
            return d;
        };
    };
    // Folders others can read or write are refused with "only this user". A symlink, even to a
    // private folder, and a missing folder are refused as "cannot open".
    std::vector<Caso> casos = {
        {"aberta aos outros", pasta_com_modo(P::owner_all | P::group_read | P::group_exec | P::others_read |
                                             P::others_exec),
         "only this user"},
        {"que todos escrevem", pasta_com_modo(P::all | P::sticky_bit), "only this user"},
        {"link para uma pasta privada",
         [&](const std::filesystem::path& raiz) {
             pasta_com_modo(P::owner_all)(raiz);
             std::filesystem::create_directory_symlink(raiz / "extracao", raiz / "link");
             return raiz / "link";
         },
         "cannot open"},
        {"inexistente", [](const std::filesystem::path& raiz) { return raiz / "nada"; }, "cannot open"},
    };
    if (::geteuid() == 0) casos.push_back({"de outro usuário", pasta_com_modo(P::owner_all, true), "only this user"});
    for (const auto& c : casos) {
        teste::PastaTemp raiz;
        auto a = teste::ajustes(srv, *chaves, programa);
        // Overrides the unpack folder that ajustes chose, for this case only.
        a.pasta_extracao = c.preparar(raiz.caminho());
        auto at = at::Atualizador::criar(a);
        ASSERT_TRUE(at) << at.error();
        auto l = at->verificar();
        // The check itself succeeds; the folder is only refused at install time.
        ASSERT_TRUE(l && *l) << c.nome;
        auto r = at->baixar_e_instalar(**l);
        ASSERT_FALSE(r) << c.nome;
        EXPECT_NE(r.error().find(c.trecho), std::string::npos) << c.nome << " -> " << r.error();
        EXPECT_EQ(ler_programa(), "#!/bin/sh\necho 1.0.0\n") << c.nome;
        // When raiz/extracao exists (the link case points at it too), it must still be empty, so
        // nothing was unpacked before the refusal.
        if (std::filesystem::is_directory(raiz / "extracao")) {
            EXPECT_TRUE(teste::listar(raiz / "extracao").empty()) << c.nome;
        }
    }
}

TEST_F(Instalacao, MesmaVersaoOuAnteriorNaoFazNada) {
    const auto arquivo = teste::pacote_com_programa("novo");
    // Equal, older and pre-release-of-the-same versions are all not newer than 1.0.0, so each
    // check returns an empty optional.
    for (const char* v : {"1.0.0", "0.9.0", "1.0.0-rc.2"}) {
        publicar(v, arquivo, chaves->assinar(arquivo, v));
        auto l = atualizador().verificar();
        ASSERT_TRUE(l) << v << ": " << l.error();
        EXPECT_FALSE(*l) << v;
    }
    // 204: the server says there is nothing.
    srv.descricao(204, "");
    auto l = atualizador().verificar();
    ASSERT_TRUE(l) << l.error();
    EXPECT_FALSE(*l);
    // No case ever requested the archive, so a check that finds nothing downloads nothing.
    EXPECT_EQ(srv.pedidos_arquivo(), 0);
    EXPECT_EQ(ler_programa(), "#!/bin/sh\necho 1.0.0\n");
}

TEST_F(Instalacao, FalhasNaoSubstituemNada) {
    const auto bom = teste::pacote_com_programa("novo");
    auto adulterado = teste::pacote_com_programa("maligno");
    // This archive is validly signed in its case, so only extraction can refuse the "../selvarine"
    // entry.
    const auto hostil = teste::tar_gz({{"../selvarine", "fora"}, {"selvarine", "novo"}});
    struct Caso {
        std::string nome;
        std::function<void()> preparar;
        std::string trecho;  // of the error text
    };
    const std::string url = srv.base() + "/arquivos/selvarine.tar.gz";
    // The failures come from signature checks, an archive swapped after signing, a hostile but
    // signed archive, description errors, HTTP errors on the description or the archive, and an
    // archive url that is not https.
    const std::vector<Caso> casos = {
        {"assinatura de outro arquivo", [&] { publicar("1.1.0", bom, chaves->assinar(adulterado, "1.1.0")); },
         "does not match"},
        {"assinatura de outra chave", [&] { publicar("1.1.0", bom, outras->assinar(bom, "1.1.0")); }, "different key"},
        {"pacote trocado no servidor",
         [&] {
             // Publishes a correctly signed archive, then replaces the served bytes. The
             // description's signature no longer matches what is downloaded.
             publicar("1.1.0", bom, chaves->assinar(bom, "1.1.0"));
             srv.arquivo("selvarine.tar.gz", adulterado);
         },
         "does not match"},
        {"pacote com \"..\" assinado", [&] { publicar("1.1.0", hostil, chaves->assinar(hostil, "1.1.0")); }, "\"..\""},
        {"sem a plataforma",
         [&] {
             Json j = teste::ServidorAtualizacao::release("1.1.0", url, chaves->assinar(bom, "1.1.0"));
             j["platforms"].erase("linux-x86_64");
             srv.descricao(200, j.dump());
         },
         "no entry for the platform linux-x86_64"},
        {"JSON malformado", [&] { srv.descricao(200, R"({"version": "1.1.0", )"); }, "not a JSON object"},
        {"erro HTTP na descrição", [&] { srv.descricao(500, "falhou"); }, "500 Internal Server Error"},
        {"descrição inexistente", [&] { srv.descricao(404, ""); }, "404 Not Found"},
        {"pacote inexistente",
         [&] {
             publicar("1.1.0", bom, chaves->assinar(bom, "1.1.0"));
             // The description points at an archive name the server does not have, so the download
             // gets 404 after a successful check.
             Json j = teste::ServidorAtualizacao::release("1.1.0", srv.base() + "/arquivos/nada.tar.gz",
                                                          chaves->assinar(bom, "1.1.0"));
             srv.descricao(200, j.dump());
         },
         "404 Not Found"},
        {"pacote por http",
         [&] {
             Json j = teste::ServidorAtualizacao::release("1.1.0", "http://127.0.0.1:1/a.tar.gz",
                                                          chaves->assinar(bom, "1.1.0"));
             srv.descricao(200, j.dump());
         },
         "non-https"},
    };
    for (const auto& c : casos) {
        c.preparar();
        auto at = atualizador();
        // r collects the first failure, from either the check or the install, so one substring
        // test covers both stages. A check that finds no update becomes an error text that matches
        // no case, making the substring check fail.
        std::expected<void, std::string> r;
        auto l = at.verificar();
        if (!l)
            r = std::unexpected(l.error());
        else if (!*l)
            r = std::unexpected(std::string("sem atualização"));
        else
            r = at.baixar_e_instalar(**l);
        ASSERT_FALSE(r) << c.nome;
        EXPECT_NE(r.error().find(c.trecho), std::string::npos) << c.nome << " -> " << r.error();
        EXPECT_EQ(ler_programa(), "#!/bin/sh\necho 1.0.0\n") << c.nome;
        // After any failure, the program folder holds only the program and the unpack folder is
        // empty, so no partial or temporary files are left.
        EXPECT_EQ(teste::listar(pasta.caminho()), std::vector<std::string>{"selvarine"}) << c.nome;
        EXPECT_TRUE(teste::listar(teste::pasta_extracao()).empty()) << c.nome;
    }
}

// Updates only go forward. The release description is not signed, so whoever
// serves it (a taken update server, a broken TLS) may offer any archive that
// the release key ever signed: the version signed with the archive (its trusted
// comment) is the one that counts, and it must be the version offered.
TEST_F(Instalacao, SoInstalaAVersaoAssinadaQueADescricaoOferece) {
    // The trusted comment must contain exactly one "version:" field equal to the offered version,
    // after the description's "v" is stripped. Other tab-separated minisign fields may surround
    // it; a version only in a file name does not count.
    const std::string velho = "#!/bin/sh\necho 1.0.0\n", novo = "#!/bin/sh\necho nova\n";
    const auto arquivo = teste::pacote_com_programa(novo);
    struct Caso {
        std::string nome, versao_descricao, comentario;
        std::string trecho;  // of the error; empty: it installs
    };
    const std::vector<Caso> casos = {
        {"build antiga oferecida como 9.9.9", "9.9.9", "version:0.9.0",
         "signed as version 0.9.0, not as the version 9.9.9"},
        {"assinada como a versão em execução", "1.1.0", "version:1.0.0", "signed as version 1.0.0"},
        {"assinada como outra versão nova", "1.1.0", "version:1.2.0", "signed as version 1.2.0"},
        {"outros metadados de build", "1.1.0", "version:1.1.0+outro", "signed as version 1.1.0+outro"},
        {"comentário sem versão", "1.1.0", "selvarine de teste", "names no version"},
        {"comentário padrão do minisign", "1.1.0", "timestamp:1700000000\tfile:selvarine.tar.gz\thashed",
         "names no version"},
        {"versão só no nome do arquivo", "1.1.0", "file:selvarine-1.1.0.tar.gz", "names no version"},
        {"duas versões", "1.1.0", "version:1.1.0 version:0.9.0", "more than one version"},
        {"versão inválida", "1.1.0", "version:um.dois", "invalid version"},
        {"versão vazia", "1.1.0", "version:", "invalid version"},
        {"campos do minisign e a versão", "1.1.0",
         "timestamp:1700000000\tfile:selvarine-1.1.0.tar.gz\tversion:1.1.0", ""},
        {"prefixo v na descrição", "v1.1.0", "version:1.1.0", ""},
        {"pré-lançamento", "1.1.0-beta.2", "version:1.1.0-beta.2", ""},
    };
    for (const auto& c : casos) {
        // Resets the program each time, because the successful cases replace it.
        teste::escrever(programa, velho);
        // assinar_com_comentario lets each case set the whole trusted comment, while the
        // description offers versao_descricao.
        publicar(c.versao_descricao, arquivo, chaves->assinar_com_comentario(arquivo, c.comentario));
        auto at = atualizador();
        auto l = at.verificar();
        // Every offered version is newer than 1.0.0, so the check always succeeds. The mismatch is
        // caught only after download and verification.
        ASSERT_TRUE(l && *l) << c.nome;
        auto r = at.baixar_e_instalar(**l);
        if (c.trecho.empty()) {
            EXPECT_TRUE(r) << c.nome << ": " << r.error();
            EXPECT_EQ(ler_programa(), novo) << c.nome;
            continue;
        }
        ASSERT_FALSE(r) << c.nome;
        EXPECT_NE(r.error().find(c.trecho), std::string::npos) << c.nome << " -> " << r.error();
        EXPECT_EQ(ler_programa(), velho) << c.nome;
        EXPECT_EQ(teste::listar(pasta.caminho()), std::vector<std::string>{"selvarine"}) << c.nome;
    }
}

// The install itself holds the line, whatever release it is handed: an archive
// signed as a version not newer than the running one is never installed.
TEST_F(Instalacao, ArquivoAssinadoComoVersaoAntigaNaoEInstalado) {
    // Builds the Lancamento by hand, bypassing verificar's version comparison, to show that
    // instalar refuses old versions on its own.
    const auto arquivo = teste::pacote_com_programa("antigo");
    srv.arquivo("selvarine.tar.gz", arquivo);
    auto at = atualizador();
    for (const char* v : {"0.9.0", "1.0.0", "1.0.0-rc.1"}) {
        at::Lancamento l;
        l.versao = v;
        l.url = srv.base() + "/arquivos/selvarine.tar.gz";
        l.assinatura = chaves->assinar(arquivo, v);
        // baixar returns the downloaded archive with the version taken from its signature. The
        // signature here carries v, so versao() equals v.
        auto baixado = at.baixar(l);
        ASSERT_TRUE(baixado) << v << ": " << baixado.error();
        EXPECT_EQ(baixado->versao(), v);
        // Each of these versions is not newer than the running 1.0.0, so instalar fails and the
        // program stays as it was.
        auto r = at.instalar(*baixado);
        ASSERT_FALSE(r) << v;
        EXPECT_NE(r.error().find("not newer than the running version 1.0.0"), std::string::npos)
            << v << " -> " << r.error();
        EXPECT_EQ(ler_programa(), "#!/bin/sh\necho 1.0.0\n") << v;
    }
}

// An update installed and waiting for a restart is never replaced by an older
// or equal one, by any updater that shares its record (each check makes its own).
TEST_F(Instalacao, NuncaVoltaAtrasDaVersaoQueEsperaOReinicio) {
    auto a = teste::ajustes(srv, *chaves, programa);
    // One VersaoEmEspera shared by every Atualizador made from a. It records the version installed
    // and waiting for a restart.
    a.em_espera = std::make_shared<at::VersaoEmEspera>();
    // Each call publishes a signed release of that version and runs a fresh updater through check
    // and install. Only the shared record links the calls.
    auto instalar = [&](const std::string& versao) -> std::expected<void, std::string> {
        const auto arquivo = teste::pacote_com_programa("programa " + versao);
        publicar(versao, arquivo, chaves->assinar(arquivo, versao));
        auto at = at::Atualizador::criar(a);
        if (!at) return std::unexpected(at.error());
        auto l = at->verificar();
        if (!l) return std::unexpected(l.error());
        if (!*l) return std::unexpected(std::string("sem atualização"));
        return at->baixar_e_instalar(**l);
    };
    auto r = instalar("1.2.0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ler_programa(), "programa 1.2.0");
    EXPECT_EQ(a.em_espera->versao, "1.2.0");
    // All three versions are newer than the running 1.0.0, so the check offers them. The install
    // refuses them because none is newer than the waiting 1.2.0.
    for (const char* v : {"1.1.0", "1.2.0", "1.2.0-rc.1"}) {
        r = instalar(v);
        ASSERT_FALSE(r) << v;
        EXPECT_NE(r.error().find("1.2.0 is already installed and waits for a restart"), std::string::npos)
            << v << " -> " << r.error();
        EXPECT_EQ(ler_programa(), "programa 1.2.0") << v;
        EXPECT_EQ(a.em_espera->versao, "1.2.0");
    }
    // A version newer than the waiting one installs and replaces the record.
    r = instalar("1.3.0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ler_programa(), "programa 1.3.0");
    EXPECT_EQ(a.em_espera->versao, "1.3.0");
}

TEST_F(Instalacao, EndpointInalcancavelEOutroQueResponde) {
    const auto arquivo = teste::pacote_com_programa("novo");
    publicar("1.1.0", arquivo, chaves->assinar(arquivo, "1.1.0"));
    auto a = teste::ajustes(srv, *chaves, programa);
    // A port with nothing listening first: the next endpoint answers.
    a.endpoints.insert(a.endpoints.begin(), "https://127.0.0.1:1/desktop/latest.json");
    // Endpoints are tried in order. With the dead one first, the check still succeeds through the
    // next one.
    auto l = at::Atualizador::criar(a)->verificar();
    ASSERT_TRUE(l) << l.error();
    ASSERT_TRUE(*l);
    // With only the unreachable endpoint left, the check fails and its error names the host and
    // port.
    a.endpoints = {"https://127.0.0.1:1/desktop/latest.json"};
    auto falha = at::Atualizador::criar(a)->verificar();
    ASSERT_FALSE(falha);
    EXPECT_NE(falha.error().find("127.0.0.1:1"), std::string::npos) << falha.error();
}

TEST_F(Instalacao, CertificadoNaoConfiavelERecusado) {
    srv.descricao(200, release("1.1.0"));
    auto a = teste::ajustes(srv, *chaves, programa);
    // Drops the extra root that trusts the test certificate. The TLS handshake then fails before
    // any request reaches the handler, so the description counter stays at zero.
    a.raizes_extra_pem.reset();
    auto l = at::Atualizador::criar(a)->verificar();
    ASSERT_FALSE(l);
    EXPECT_EQ(srv.pedidos_descricao(), 0);
}
