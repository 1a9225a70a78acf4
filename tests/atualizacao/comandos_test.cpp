// The updater's page commands: check, download, install and
// download_and_install, answered from the runtime.
#include <gtest/gtest.h>

#include "atualizacao/apoio.hpp"
#include "casca/memoria.hpp"
#include "casca/pagina_js.hpp"

namespace at = casca::atualizador;
using teste::Json;

namespace {

// Fixture: each test gets a fresh temporary folder, a program file holding "velho", an update
// server and an in-memory app whose updater component points at that program. The signing keys are
// built once per suite and shared by every test.
struct Comandos : ::testing::Test {
    static void SetUpTestSuite() { chaves = new teste::Chaves; }
    static void TearDownTestSuite() { delete chaves; }
    static inline teste::Chaves* chaves = nullptr;

    void SetUp() override {
        programa = pasta / "selvarine";
        teste::escrever(programa, "velho");
        casca::Construtor c;
        c.componente(std::make_unique<at::Componente>(teste::ajustes(srv, *chaves, programa)));
        // The access check accepts every call, so only the updater's own argument and state checks
        // decide the results below.
        c.acesso([](const casca::ChamadaPagina&) { return true; });
        m = teste::construir(c);
    }
    // Serves an archive holding programa_novo and a release description for versao, signed over
    // that archive as the same versao. Calling it again replaces what the server offers, so the
    // next check sees the new release.
    void publicar(const std::string& versao, const std::string& programa_novo) {
        const auto arquivo = teste::pacote_com_programa(programa_novo);
        srv.arquivo("selvarine.tar.gz", arquivo);
        srv.descricao(200, teste::ServidorAtualizacao::release(versao, srv.base() + "/arquivos/selvarine.tar.gz",
                                                               chaves->assinar(arquivo, versao))
                               .dump());
    }
    // Calls the command and waits for its answer.
    std::shared_ptr<teste::Resposta> chamar(const std::string& cmd, Json args = Json::object()) {
        // The response object is shared with the call so the runtime can fill it from another
        // thread; vezes counts the answers it got.
        auto r = std::make_shared<teste::Resposta>();
        m.app->receber_chamada(teste::chamada("plugin:updater|" + cmd, std::move(args), r));
        // Polls every 5 ms, under the response's mutex, until at least one answer arrives. It
        // throws after 60 seconds, so a command that never answers fails the test instead of
        // hanging it.
        auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            {
                std::lock_guard lk(r->m);
                if (r->vezes > 0) return r;
            }
            if (std::chrono::steady_clock::now() > fim) throw std::runtime_error("sem resposta a " + cmd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    teste::PastaTemp pasta;
    std::filesystem::path programa;
    teste::ServidorAtualizacao srv;
    teste::AppMemoria m;
};

}  // namespace

TEST_F(Comandos, CheckDownloadInstall) {
    publicar("1.1.0", "novo");
    auto c = chamar("check");
    ASSERT_TRUE(c->ok) << c->json;
    Json meta = Json::parse(c->json);
    EXPECT_EQ(meta["version"], "1.1.0");
    EXPECT_EQ(meta["currentVersion"], "1.0.0");
    EXPECT_EQ(meta["body"], "correções");
    EXPECT_EQ(meta["date"], "2025-01-02T03:04:05Z");
    EXPECT_EQ(meta["rawJson"]["version"], "1.1.0");
    // The rid from check is what every later command uses to name this update.
    const Json rid = {{"rid", meta["rid"]}};

    // install before download: refused, nothing replaced.
    auto antes = chamar("install", rid);
    EXPECT_FALSE(antes->ok);
    EXPECT_EQ(teste::ler(programa), "velho");

    auto d = chamar("download", rid);
    ASSERT_TRUE(d->ok) << d->json;
    // A successful download answers with JSON null, not with the archive.
    EXPECT_EQ(d->json, "null");
    EXPECT_EQ(teste::ler(programa), "velho");  // downloading installs nothing
    auto i = chamar("install", rid);
    ASSERT_TRUE(i->ok) << i->json;
    EXPECT_EQ(teste::ler(programa), "novo");
    // One archive request in total: install used what download fetched instead of fetching again.
    EXPECT_EQ(srv.pedidos_arquivo(), 1);
    // The installed update is gone.
    EXPECT_FALSE(chamar("install", rid)->ok);
}

TEST_F(Comandos, DownloadAndInstallESemAtualizacao) {
    publicar("1.0.0", "igual");
    auto nada = chamar("check");
    ASSERT_TRUE(nada->ok) << nada->json;
    // Publishing the running version 1.0.0 makes check succeed with null rather than fail.
    EXPECT_EQ(nada->json, "null");

    publicar("2.0.0", "novo");
    auto c = chamar("check");
    ASSERT_TRUE(c->ok) << c->json;
    auto r = chamar("download_and_install", {{"rid", Json::parse(c->json)["rid"]}});
    ASSERT_TRUE(r->ok) << r->json;
    EXPECT_EQ(teste::ler(programa), "novo");
}

// An update server that offers an older build, signed with the release key,
// as a newer release: the page's download and install are refused with the
// reason and nothing is replaced. Once an update waits for a restart, an older
// one is refused as well.
TEST_F(Comandos, VersaoAntigaOferecidaComoNovaERecusada) {
    // The archive is signed as 0.9.0 while the description says 9.9.9. Check still succeeds and
    // reports 9.9.9, so the mismatch shows up only when the archive is fetched.
    const auto antigo = teste::pacote_com_programa("antigo");
    srv.arquivo("antigo.tar.gz", antigo);
    srv.descricao(200, teste::ServidorAtualizacao::release("9.9.9", srv.base() + "/arquivos/antigo.tar.gz",
                                                           chaves->assinar(antigo, "0.9.0"))
                           .dump());
    auto c = chamar("check");
    ASSERT_TRUE(c->ok) << c->json;
    const Json rid = {{"rid", Json::parse(c->json)["rid"]}};
    EXPECT_EQ(Json::parse(c->json)["version"], "9.9.9");
    for (const char* cmd : {"download", "download_and_install", "install"}) {
        auto r = chamar(cmd, rid);
        ASSERT_FALSE(r->ok) << cmd;
        // Install has no downloaded archive to work on, so its error is not the signature text and
        // is only required to fail.
        if (std::string(cmd) != "install") {
            EXPECT_EQ(Json::parse(r->json),
                      "the update archive is signed as version 0.9.0, not as the version 9.9.9 that the release "
                      "description offers; nothing was installed")
                << cmd;
        }
        EXPECT_EQ(teste::ler(programa), "velho") << cmd;
    }

    publicar("2.0.0", "novo");
    auto novo = chamar("check");
    ASSERT_TRUE(novo->ok) << novo->json;
    auto i = chamar("download_and_install", {{"rid", Json::parse(novo->json)["rid"]}});
    ASSERT_TRUE(i->ok) << i->json;
    EXPECT_EQ(teste::ler(programa), "novo");
    // With 2.0.0 installed and waiting for a restart, the lower 1.5.0 is refused even though check
    // offered it.
    publicar("1.5.0", "menos novo");
    auto menos = chamar("check");
    ASSERT_TRUE(menos->ok) << menos->json;
    auto r = chamar("download_and_install", {{"rid", Json::parse(menos->json)["rid"]}});
    ASSERT_FALSE(r->ok);
    EXPECT_NE(r->json.find("2.0.0 is already installed and waits for a restart"), std::string::npos) << r->json;
    EXPECT_EQ(teste::ler(programa), "novo");
}

TEST_F(Comandos, ArgumentosEErros) {
    struct Caso {
        std::string cmd;
        Json args;
        std::string trecho;
    };
    // Each case pairs a command with a text expected in its error: a missing rid, a rid of the
    // wrong type, and an integer rid that no check handed out.
    const std::vector<Caso> casos = {
        {"download", Json::object(), "missing required key rid"},
        {"install", {{"rid", "um"}}, "expected an integer"},
        {"download_and_install", {{"rid", 999}}, "no update with this rid"},
    };
    for (const auto& c : casos) {
        auto r = chamar(c.cmd, c.args);
        EXPECT_FALSE(r->ok) << c.cmd;
        EXPECT_NE(r->json.find(c.trecho), std::string::npos) << c.cmd << " -> " << r->json;
    }
    // An empty 502 answer makes check fail with the HTTP status and reason in the error.
    srv.descricao(502, "");
    auto r = chamar("check");
    EXPECT_FALSE(r->ok);
    EXPECT_NE(r->json.find("502 Bad Gateway"), std::string::npos) << r->json;
    EXPECT_FALSE(chamar("inexistente")->ok);
    // None of the failures above touched the installed program.
    EXPECT_EQ(teste::ler(programa), "velho");
}

TEST_F(Comandos, ScriptDaPaginaChamaOsComandos) {
    teste::PaginaJs p(*m.app, "principal");
    EXPECT_EQ(p.avaliar("typeof __CASCA__.updater.check"), R"("function")");
    // In strict mode, assigning to a read-only property throws, so "recusou" shows the page cannot
    // replace __CASCA__.updater.
    EXPECT_EQ(p.avaliar("(function () { 'use strict'; try { __CASCA__.updater = 1; return 'mudou'; }"
                        " catch (e) { return 'recusou'; } })()"),
              R"("recusou")");
    p.avaliar("__CASCA__.updater.check()");
    // Calling check from the script sends exactly one command, prefixed with the plugin's name.
    EXPECT_EQ(p.comandos, std::vector<std::string>{"plugin:updater|check"});
}
