// The update flow on an in-memory application: what a periodic and a manual
// check do with no update, a verified update and a failure, the page event,
// the notifications (through a notification server on a private session bus)
// and the log line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "atualizacao/apoio.hpp"
#include "atualizacao/atualizacao.hpp"
#include "atualizacao/notificacoes.hpp"
#include "atualizacao/pronta.hpp"
#include "casca/memoria.hpp"

namespace at = casca::atualizador;
using teste::Json;

namespace {

// Started by the first test that needs it, before anything talks to the session bus.
teste::ServidorNotificacoes* servidor_notificacoes = nullptr;

teste::ServidorNotificacoes& notificacoes() {
    if (!servidor_notificacoes) {
        ::setenv("LANGUAGE", "pt_BR", 1);  // the texts below are the Portuguese ones
        servidor_notificacoes = new teste::ServidorNotificacoes;
    }
    return *servidor_notificacoes;
}

// Stops the bus at the end of the program.
struct Encerrar : ::testing::Environment {
    void TearDown() override {
        delete servidor_notificacoes;
        servidor_notificacoes = nullptr;
    }
};
[[maybe_unused]] auto* const encerrar = ::testing::AddGlobalTestEnvironment(new Encerrar);

std::vector<Json> eventos(teste::JanelaMemoria& j) { return teste::eventos_pagina(j, "atualizacao"); }

const std::string VELHO = "#!/bin/sh\necho 1.0.0\n";
const std::string NOVO = "#!/bin/sh\necho 1.1.0\n";

struct Fluxo : ::testing::Test {
    static void SetUpTestSuite() { chaves = new teste::Chaves; }
    static void TearDownTestSuite() { delete chaves; }
    static inline teste::Chaves* chaves = nullptr;

    void SetUp() override {
        notificacoes().limpar();
        programa = pasta / "selvarine";
        teste::escrever(programa, VELHO);
        casca::Construtor c;
        c.componente(std::make_unique<at::Componente>(teste::ajustes(srv, *chaves, programa)));
        c.gerenciar<atualizacao::Pronta>();
        m = teste::construir(c);
    }
    void abrir(const std::string& rotulo) {
        casca::OpcoesJanela o;
        o.rotulo = rotulo;
        if (!m.app->criar_janela(o)) throw std::runtime_error("janela");
    }
    std::shared_ptr<teste::JanelaMemoria> janela(const std::string& r) { return m.backend->janela_memoria(r); }
    // A release of this version whose archive is signed as versao_assinada (by default the same).
    void publicar(const std::string& versao, const std::optional<std::string>& assinatura = std::nullopt,
                  const std::optional<std::string>& versao_assinada = std::nullopt) {
        const auto arquivo = teste::pacote_com_programa(NOVO);
        srv.arquivo("selvarine.tar.gz", arquivo);
        srv.descricao(200, teste::ServidorAtualizacao::release(
                               versao, srv.base() + "/arquivos/selvarine.tar.gz",
                               assinatura ? *assinatura : chaves->assinar(arquivo, versao_assinada.value_or(versao)))
                               .dump());
    }
    std::optional<std::string> pronta() {
        auto* p = m.app->estado<atualizacao::Pronta>();
        std::lock_guard lk(p->m);
        return p->versao;
    }
    // Runs posted work until cond() holds or a generous deadline passes.
    bool esperar(const std::function<bool()>& cond) {
        auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            m.backend->bombear();
            if (cond()) return true;
            if (std::chrono::steady_clock::now() > fim) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    teste::PastaTemp pasta;
    std::filesystem::path programa;
    teste::ServidorAtualizacao srv;
    teste::AppMemoria m;
};

const Json EVENTO_110 = {{"tipo", "atualizacao"}, {"versao", "1.1.0"}};

}  // namespace

TEST_F(Fluxo, AtualizacaoInstaladaFicaProntaAvisaEDepoisSoEReanunciada) {
    abrir("principal");
    publicar("1.1.0");
    auto r = atualizacao::verificar(*m.app, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(pronta(), "1.1.0");
    EXPECT_EQ(teste::ler(programa), NOVO);
    auto n = notificacoes().recebidas();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].titulo, "Atualização pronta");
    EXPECT_EQ(n[0].corpo, "A versão 1.1.0 da Selvarine entra quando você reabrir o app.");
    EXPECT_EQ(eventos(*janela("principal")), std::vector<Json>{EVENTO_110});
    const int pedidos = srv.pedidos_descricao();

    // Later checks, manual or periodic, neither ask the server nor notify:
    // they announce the waiting version again, to the window with focus.
    publicar("1.2.0");
    abrir("janela-2");
    janela("janela-2")->focar();
    for (bool manual : {true, false}) ASSERT_TRUE(atualizacao::verificar(*m.app, manual));
    EXPECT_EQ(srv.pedidos_descricao(), pedidos);
    EXPECT_EQ(notificacoes().recebidas().size(), 1u);
    EXPECT_EQ(eventos(*janela("janela-2")), (std::vector<Json>{EVENTO_110, EVENTO_110}));
    EXPECT_EQ(pronta(), "1.1.0");
}

TEST_F(Fluxo, SemAtualizacaoSoAVerificacaoManualAvisa) {
    abrir("principal");
    publicar("1.0.0");
    ASSERT_TRUE(atualizacao::verificar(*m.app, false));
    EXPECT_TRUE(notificacoes().recebidas().empty());
    ASSERT_TRUE(atualizacao::verificar(*m.app, true));
    auto n = notificacoes().recebidas();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].titulo, "Você está na versão mais nova");
    EXPECT_EQ(n[0].corpo, "Selvarine 1.0.0");
    EXPECT_TRUE(eventos(*janela("principal")).empty());
    EXPECT_FALSE(pronta());
    EXPECT_EQ(teste::ler(programa), VELHO);
}

TEST_F(Fluxo, FalhaNaoInstalaNemAvisaEAProximaTentaDeNovo) {
    abrir("principal");
    publicar("1.1.0", chaves->assinar("outra coisa", "1.1.0"));
    for (bool manual : {false, true}) {
        auto r = atualizacao::verificar(*m.app, manual);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("does not match"), std::string::npos) << r.error();
    }
    EXPECT_FALSE(pronta());
    EXPECT_EQ(teste::ler(programa), VELHO);
    EXPECT_TRUE(notificacoes().recebidas().empty());
    EXPECT_TRUE(eventos(*janela("principal")).empty());

    publicar("1.1.0");
    ASSERT_TRUE(atualizacao::verificar(*m.app, false));
    EXPECT_EQ(pronta(), "1.1.0");
    EXPECT_EQ(teste::ler(programa), NOVO);
}

// An older build signed with the release key, offered as 9.9.9: refused by
// every check, nothing installed, nothing announced; a real update still goes in.
TEST_F(Fluxo, VersaoAntigaOferecidaComoNovaNaoEInstalada) {
    abrir("principal");
    publicar("9.9.9", std::nullopt, "0.9.0");
    for (bool manual : {false, true}) {
        auto r = atualizacao::verificar(*m.app, manual);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("signed as version 0.9.0, not as the version 9.9.9"), std::string::npos)
            << r.error();
    }
    EXPECT_FALSE(pronta());
    EXPECT_EQ(teste::ler(programa), VELHO);
    EXPECT_TRUE(notificacoes().recebidas().empty());
    EXPECT_TRUE(eventos(*janela("principal")).empty());

    publicar("1.1.0");
    ASSERT_TRUE(atualizacao::verificar(*m.app, false));
    EXPECT_EQ(pronta(), "1.1.0");
    EXPECT_EQ(teste::ler(programa), NOVO);
}

// An update that the page installed through the updater's own commands waits
// for the restart as well: a check only announces it and asks nothing.
TEST_F(Fluxo, AtualizacaoInstaladaPelaPaginaTambemEspera) {
    abrir("principal");
    publicar("1.2.0");
    auto at = m.app->componente<at::Componente>()->criar_atualizador();
    ASSERT_TRUE(at) << at.error();
    auto l = at->verificar();
    ASSERT_TRUE(l && *l);
    ASSERT_TRUE(at->baixar_e_instalar(**l));
    publicar("1.1.0");
    const int pedidos = srv.pedidos_descricao();
    ASSERT_TRUE(atualizacao::verificar(*m.app, true));
    EXPECT_EQ(srv.pedidos_descricao(), pedidos);
    EXPECT_EQ(pronta(), "1.2.0");
    EXPECT_EQ(eventos(*janela("principal")), (std::vector<Json>{{{"tipo", "atualizacao"}, {"versao", "1.2.0"}}}));
    EXPECT_EQ(teste::ler(programa), NOVO);
}

TEST_F(Fluxo, SemJanelaAvisaMasNaoHaEventoAteAProximaVerificacao) {
    publicar("1.1.0");
    ASSERT_TRUE(atualizacao::verificar(*m.app, false));
    EXPECT_EQ(pronta(), "1.1.0");
    EXPECT_EQ(notificacoes().recebidas().size(), 1u);
    abrir("principal");
    EXPECT_TRUE(eventos(*janela("principal")).empty());
    ASSERT_TRUE(atualizacao::verificar(*m.app, true));
    EXPECT_EQ(eventos(*janela("principal")), std::vector<Json>{EVENTO_110});
}

TEST_F(Fluxo, VerificacaoManualQueFalhaEscreveALinhaDeLog) {
    abrir("principal");
    srv.descricao(500, "quebrou");
    ::testing::internal::CaptureStderr();
    atualizacao::procurar_atualizacao(*m.app);  // returns at once
    ASSERT_TRUE(esperar([&] { return srv.pedidos_descricao() == 1; }));
    m.app.reset();  // the runtime finishes the check before the application goes
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[atualizacao] " + srv.url_descricao() + " answered 500 Internal Server Error\n");
}

TEST_F(Fluxo, VerificacaoManualBemSucedidaNaoEscreveNada) {
    abrir("principal");
    publicar("1.1.0");
    ::testing::internal::CaptureStderr();
    atualizacao::procurar_atualizacao(*m.app);
    ASSERT_TRUE(esperar([&] { return !eventos(*janela("principal")).empty(); }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pronta(), "1.1.0");
}

TEST_F(Fluxo, VerificacoesSimultaneasInstalamUmaVez) {
    abrir("principal");
    publicar("1.1.0");
    std::vector<std::future<std::expected<void, std::string>>> fs;
    for (int i = 0; i < 4; ++i)
        fs.push_back(std::async(std::launch::async, [&, i] { return atualizacao::verificar(*m.app, i % 2 == 0); }));
    for (auto& f : fs) {
        auto r = f.get();
        EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(srv.pedidos_arquivo(), 1);
    EXPECT_EQ(srv.pedidos_descricao(), 1);
    EXPECT_EQ(pronta(), "1.1.0");
    EXPECT_EQ(notificacoes().recebidas().size(), 1u);
    ASSERT_TRUE(esperar([&] { return eventos(*janela("principal")).size() == 4; }));
}

TEST_F(Fluxo, VerificacaoPeriodicaRepeteSemAvisarEParaComORuntime) {
    abrir("principal");
    srv.descricao(503, "fora do ar");
    ::testing::internal::CaptureStderr();
    auto tarefa = m.app->runtime().bloqueante([app = m.app.get()] {
        atualizacao::verificar_periodicamente(*app, std::chrono::milliseconds(1), std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(esperar([&] { return srv.pedidos_descricao() >= 3; }));
    publicar("1.0.0");
    const int antes = srv.pedidos_descricao();
    ASSERT_TRUE(esperar([&] { return srv.pedidos_descricao() >= antes + 2; }));
    m.app->runtime().encerrar();  // the task's wait ends with the runtime
    ASSERT_EQ(tarefa.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // failures of periodic checks are silent
    EXPECT_TRUE(notificacoes().recebidas().empty());
    EXPECT_TRUE(eventos(*janela("principal")).empty());
    EXPECT_FALSE(pronta());
}

TEST_F(Fluxo, SemComponenteOuEstadoAVerificacaoFalha) {
    casca::Construtor c;
    auto outro = teste::construir(c);
    EXPECT_FALSE(atualizacao::verificar(*outro.app, true));
}

// A hostile update server: release descriptions nested far deeper than any real
// one are refused with a clear error; nothing is installed and the next check works.
TEST_F(Fluxo, DescricaoAninhadaDemaisERecusada) {
    abrir("principal");
    // Each stays well under any size limit on the answer: only the depth is hostile.
    std::string objetos;
    for (int i = 0; i < 100'000; ++i) objetos += "{\"a\":";
    objetos += "1" + std::string(100'000, '}');
    const std::vector<std::string> hostis = {
        "{\"version\":\"1.1.0\",\"platforms\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}",
        objetos,
        std::string(500'000, '['),
    };
    for (const auto& corpo : hostis) {
        srv.descricao(200, corpo);
        auto r = atualizacao::verificar(*m.app, true);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("JSON aninhado demais"), std::string::npos) << r.error().substr(0, 200);
    }
    EXPECT_FALSE(pronta());
    EXPECT_EQ(teste::ler(programa), VELHO);
    EXPECT_TRUE(eventos(*janela("principal")).empty());

    publicar("1.1.0");
    ASSERT_TRUE(atualizacao::verificar(*m.app, false));
    EXPECT_EQ(pronta(), "1.1.0");
}
