// Routing of page calls, menu and window events, the setup hook and the
// one-shot answer of a call, on the in-memory backend.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "casca/app.hpp"
#include "casca/componente.hpp"
#include "casca/eventos.hpp"
#include "casca/janela.hpp"
#include "casca/menu.hpp"
#include "casca/ponte.hpp"
#include "memoria.hpp"

using casca::Json;
using teste::chamada;
using teste::Resposta;

namespace {

// A component that records what reaches it.
class Gravador : public casca::Componente {
public:
    // The log is a shared_ptr so the test can still read it after construir takes ownership of the
    // component.
    Gravador(std::string nome, std::shared_ptr<std::vector<std::string>> log) : nome_(std::move(nome)), log_(log) {}
    std::string nome() const override { return nome_; }
    void iniciar(casca::App&) override { log_->push_back("iniciar:" + nome_); }
    // Handles only eco and quebra. Returning false for other commands lets the router answer not
    // found.
    bool comando(casca::App&, const std::string& cmd, casca::ChamadaPagina& c) override {
        if (cmd == "eco") {
            // std::get<Json> expects the payload to hold Json, as every call built by chamar does.
            c.responder.resolver(Json{{"componente", nome_}, {"args", std::get<Json>(c.payload)}});
            return true;
        }
        // The exception's message becomes the rejection text the routing test expects.
        if (cmd == "quebra") throw std::runtime_error("componente quebrou");
        return false;
    }
    void evento_janela(casca::App&, casca::Janela& j, const casca::EventoJanela&) override {
        log_->push_back("janela:" + nome_ + ":" + j.rotulo());
    }
    void evento_app(casca::App&, const casca::EventoApp& e) override {
        log_->push_back("app:" + nome_ + ":" + std::to_string(static_cast<int>(e.tipo)));
    }

private:
    std::string nome_;
    std::shared_ptr<std::vector<std::string>> log_;
};

struct Roteamento : ::testing::Test {
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    std::vector<std::string> despachados;
    teste::AppMemoria m;

    void SetUp() override {
        casca::Construtor c;
        c.componente(std::make_unique<Gravador>("notification", log));
        // The checker allows only the principal window, and refuses proibido both as a plain
        // command and in its plugin form.
        c.acesso([](const casca::ChamadaPagina& ch) {
            if (ch.rotulo_janela != "principal") return false;
            return ch.comando != "proibido" && ch.comando != "plugin:notification|proibido";
        });
        // Every command that passes the checker is logged. Returning false makes the router answer
        // not found, and a throw becomes a rejection.
        c.comandos([this](casca::App&, casca::ChamadaPagina ch) {
            despachados.push_back(ch.comando);
            if (ch.comando == "info") {
                ch.responder.resolver(Json{{"ok", true}});
                return true;
            }
            if (ch.comando == "lanca") throw std::runtime_error("o comando falhou");
            if (ch.comando == "lanca_outro") throw 42;
            return false;
        });
        m = teste::construir(c);
    }

    // Each call gets a fresh Resposta, so vezes counts the answers to that one call.
    std::shared_ptr<Resposta> chamar(const std::string& nome, Json args = Json::object(),
                                     const std::string& rotulo = "principal") {
        auto r = std::make_shared<Resposta>();
        m.app->receber_chamada(chamada(nome, std::move(args), r, rotulo));
        return r;
    }
};

// The plugin form plugin:name|cmd goes to the component whose nome() matches. An unknown plugin,
// an unknown command, or a missing |cmd part all answer not found. The keys in eco's answer appear
// sorted, args before componente.
TEST_F(Roteamento, RespostasDeCadaCaminho) {
    struct Caso {
        std::string nome, rotulo;
        bool ok;
        std::string json;
    };
    const std::vector<Caso> casos = {
        {"info", "principal", true, R"({"ok":true})"},
        {"proibido", "principal", false, R"("Command proibido not allowed by ACL")"},
        {"info", "preview", false, R"("Command info not allowed by ACL")"},
        {"desconhecido", "principal", false, R"("Command desconhecido not found")"},
        {"plugin:notification|eco", "principal", true, R"({"args":{"a":1},"componente":"notification"})"},
        {"plugin:notification|nada", "principal", false, R"("Command plugin:notification|nada not found")"},
        {"plugin:fantasma|eco", "principal", false, R"("Command plugin:fantasma|eco not found")"},
        {"plugin:notification", "principal", false, R"("Command plugin:notification not found")"},
        {"plugin:notification|proibido", "principal", false,
         R"("Command plugin:notification|proibido not allowed by ACL")"},
        {"lanca", "principal", false, R"("o comando falhou")"},
        {"plugin:notification|quebra", "principal", false, R"("componente quebrou")"},
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.nome + " em " + c.rotulo);
        auto r = chamar(c.nome, Json{{"a", 1}}, c.rotulo);
        // Each call is answered exactly once, whether it is resolved, refused, not found, or
        // thrown.
        EXPECT_EQ(r->vezes, 1);
        EXPECT_EQ(r->ok, c.ok);
        EXPECT_EQ(r->json, c.json);
    }
    // An int thrown in place of an exception still gives exactly one rejection; its text is not
    // checked.
    auto r = chamar("lanca_outro");
    EXPECT_EQ(r->vezes, 1);
    EXPECT_FALSE(r->ok);
}

// Refusals happen before the application's dispatcher runs. An allowed but unknown command does
// reach the dispatcher, then comes back as not found.
TEST_F(Roteamento, RecusaDoAcessoNaoChegaAoDespachante) {
    chamar("proibido");
    chamar("info", Json::object(), "janela-sem-permissao");
    EXPECT_TRUE(despachados.empty());
    chamar("desconhecido");
    EXPECT_EQ(despachados, std::vector<std::string>{"desconhecido"});
}

// With no acesso checker, every command is refused, including the built-in event and window
// plugins, and the dispatcher is never called.
TEST(RoteamentoSemAcesso, SemVerificadorTudoERecusado) {
    bool chamado = false;
    casca::Construtor c;
    c.comandos([&](casca::App&, casca::ChamadaPagina ch) {
        chamado = true;
        ch.responder.resolver(nullptr);
        return true;
    });
    auto m = teste::construir(c);
    for (std::string nome : {"info", "plugin:event|emit", "plugin:window|set_focus"}) {
        auto r = std::make_shared<Resposta>();
        m.app->receber_chamada(chamada(nome, Json::object(), r));
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->json, Json("Command " + nome + " not allowed by ACL").dump());
    }
    EXPECT_FALSE(chamado);
}

// A pool job that waits for the main thread when no loop runs any more does
// not hold the application's destruction: the wait gives up with an error.
TEST(Encerramento, EsperaPelaThreadPrincipalNaoPrendeODestruir) {
    casca::Construtor c;
    auto m = teste::construir(c);
    std::latch pediu(1);
    std::atomic<bool> recusada{false};
    std::atomic<bool> rodou{false};
    (void)m.app->runtime().bloqueante([&, app = m.app.get()] {
        pediu.count_down();
        auto r = app->executar_na_principal([&] { rodou = true; });
        recusada = !r && r.error() == "aplicação encerrando";
    });
    pediu.wait();
    // Destruction runs on another thread so a hang can be detected. After 30 seconds the process
    // aborts instead of stalling the test run.
    auto fim = std::async(std::launch::async, [&] { m.app.reset(); });
    if (fim.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fputs("o destruir da aplicação ficou esperando o trabalho do pool\n", stderr);
        std::abort();
    }
    EXPECT_TRUE(recusada.load());
    EXPECT_FALSE(rodou.load());
}

// A handler that throws does not stop the later ones. Handlers added with ouvir_menu after
// construction run after those given to the Construtor.
TEST(Menu, CadaManipuladorRecebeNaOrdemDeRegistro) {
    std::vector<std::string> ordem;
    casca::Construtor c;
    c.eventos_menu([&](casca::App&, const std::string& id) { ordem.push_back("a:" + id); });
    c.eventos_menu([&](casca::App&, const std::string&) { throw std::runtime_error("falha de um"); });
    c.eventos_menu([&](casca::App&, const std::string& id) { ordem.push_back("b:" + id); });
    auto m = teste::construir(c);
    m.app->ouvir_menu([&](casca::App&, const std::string& id) { ordem.push_back("c:" + id); });
    m.app->receber_menu("nova-janela");
    m.app->receber_menu("sair");
    EXPECT_EQ(ordem, (std::vector<std::string>{"a:nova-janela", "b:nova-janela", "c:nova-janela", "a:sair", "b:sair",
                                               "c:sair"}));
}

// For each event, components run in registration order and then the application's handler.
// preparar sends Movida to the new window and calls sair(3), so executar returns 3 after the exit
// event.
TEST(Eventos, ComponentesAntesDosManipuladoresDaAplicacao) {
    auto log = std::make_shared<std::vector<std::string>>();
    casca::Construtor c;
    c.componente(std::make_unique<Gravador>("um", log));
    c.componente(std::make_unique<Gravador>("dois", log));
    c.eventos_janela([&](casca::App&, casca::Janela& j, const casca::EventoJanela&) {
        log->push_back("aplicacao:" + j.rotulo());
    });
    c.preparar([](casca::App& app) -> std::expected<void, std::string> {
        casca::OpcoesJanela o;
        o.rotulo = "principal";
        auto j = app.criar_janela(o);
        if (!j) return std::unexpected(j.error());
        casca::EventoJanela e;
        e.tipo = casca::TipoEventoJanela::Movida;
        app.receber_evento_janela(**j, e);
        app.sair(3);
        return {};
    });
    auto m = teste::construir(c);
    const int codigo = casca::executar(*m.app, [&](casca::App&, const casca::EventoApp& e) {
        log->push_back("aplicacao:" + std::to_string(static_cast<int>(e.tipo)));
    });
    EXPECT_EQ(codigo, 3);
    const std::string saida = std::to_string(static_cast<int>(casca::TipoEventoApp::Saida));
    EXPECT_EQ(*log, (std::vector<std::string>{"iniciar:um", "iniciar:dois", "janela:um:principal",
                                              "janela:dois:principal", "aplicacao:principal", "app:um:" + saida,
                                              "app:dois:" + saida, "aplicacao:" + saida}));
    // The exit event reaches the handlers once, also when the backend sent it already.
    casca::EventoApp e;
    e.tipo = casca::TipoEventoApp::Saida;
    m.app->receber_evento_app(e);
    EXPECT_EQ(log->size(), 8u);
}

TEST(Preparacao, ComponentesIniciamAntesDoGancho) {
    auto log = std::make_shared<std::vector<std::string>>();
    casca::Construtor c;
    c.componente(std::make_unique<Gravador>("um", log));
    c.componente(std::make_unique<Gravador>("dois", log));
    c.preparar([log](casca::App& app) -> std::expected<void, std::string> {
        // The entry records which thread runs the hook; the expected entry is principal.
        log->push_back(std::string("preparar:") + (app.na_thread_principal() ? "principal" : "outra"));
        app.sair(0);
        return {};
    });
    auto m = teste::construir(c);
    EXPECT_EQ(casca::executar(*m.app, nullptr), 0);
    // Only the first three entries are compared; the exit events that follow are covered by the
    // previous test.
    ASSERT_GE(log->size(), 3u);
    EXPECT_EQ((std::vector<std::string>(log->begin(), log->begin() + 3)),
              (std::vector<std::string>{"iniciar:um", "iniciar:dois", "preparar:principal"}));
}

TEST(PreparacaoDeathTest, FalhaDoGanchoEncerraComAMensagem) {
    // The threadsafe style re-runs the test binary for the child process instead of forking one
    // that has threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto roda = [] {
        casca::Construtor c;
        bool depois = false;
        c.preparar([](casca::App&) -> std::expected<void, std::string> {
            return std::unexpected(std::string("o menu não pôde ser instalado"));
        });
        auto m = teste::construir(c);
        casca::executar(*m.app, [&](casca::App&, const casca::EventoApp&) { depois = true; });
        std::_Exit(depois ? 7 : 0);  // not reached: the failed hook ends the process
    };
    // The child must exit with status 1 and print setup followed by the hook's message; the
    // application's event handler is never reached.
    EXPECT_EXIT(roda(), ::testing::ExitedWithCode(1), "setup.*o menu não pôde ser instalado");
}

TEST(Responder, UmaSoRespostaEntreThreads) {
    // In each of 20 rounds the barrier releases eight threads at once, half resolving and half
    // rejecting through copies of one Responder, and the callback must still run exactly once.
    for (int rodada = 0; rodada < 20; ++rodada) {
        std::atomic<int> chamadas{0};
        casca::Responder r([&](bool, std::string) { ++chamadas; });
        constexpr int N = 8;
        std::barrier largada(N);
        std::vector<std::thread> ts;
        for (int i = 0; i < N; ++i)
            ts.emplace_back([&, i] {
                casca::Responder copia = r;  // copies share the one answer
                largada.arrive_and_wait();
                if (i % 2)
                    copia.resolver(Json(i));
                else
                    copia.rejeitar(Json("erro"));
            });
        for (auto& t : ts) t.join();
        EXPECT_EQ(chamadas.load(), 1);
        EXPECT_TRUE(r.respondido());
    }
}

TEST(Responder, ValorQueNaoSeEscreveViraRejeicao) {
    bool ok = true;
    std::string texto;
    casca::Responder r([&](bool o, std::string j) {
        ok = o;
        texto = std::move(j);
    });
    // A string that is not valid UTF-8 cannot be serialized, and the responder turns that into a
    // rejection whose text mentions UTF-8.
    r.resolver(Json(std::string("\xff\xfe inválido")));
    EXPECT_FALSE(ok);
    auto lido = Json::parse(texto);
    ASSERT_TRUE(lido.is_string());
    EXPECT_NE(lido.get<std::string>().find("UTF-8"), std::string::npos);
    r.resolver(Json(1));  // already answered
    EXPECT_FALSE(ok);
    casca::Responder vazio;
    vazio.resolver(nullptr);  // a responder without a function ignores answers
    EXPECT_FALSE(vazio.respondido());
}

// The thread started inside preparar blocks on each executar_na_principal until the main loop runs
// it. valor codes: 1 is success, 2 means it ran off the main thread, 4 means the call failed, and
// 3 or 5 mean a wrong error text.
TEST(Principal, ExecutarNaPrincipalDeOutraThread) {
    casca::Construtor c;
    std::thread::id da_principal;
    std::thread outra;
    std::atomic<int> valor{0};
    c.preparar([&](casca::App& app) -> std::expected<void, std::string> {
        da_principal = std::this_thread::get_id();
        // The thread captures app and valor by reference and ends the loop itself with sair(0), so
        // executar returns only after its calls finish. It is joined right after.
        outra = std::thread([&app, &valor] {
            std::thread::id onde;
            auto ok = app.executar_na_principal([&] {
                onde = std::this_thread::get_id();
                valor = app.na_thread_principal() ? 1 : 2;
            });
            if (!ok) valor = 4;
            // What the main thread throws comes back as text; the exception
            // itself stays on the main thread.
            auto falha = app.executar_na_principal([] { throw std::runtime_error("falhou na principal"); });
            // A later failure overwrites an earlier code, so the single check for 1 at the end
            // covers every step.
            if (falha || falha.error() != "falhou na principal") valor = 3;
            auto estranha = app.executar_na_principal([] { throw 7; });
            if (estranha || estranha.error() != "erro desconhecido") valor = 5;
            app.sair(0);
        });
        // Already on the main thread: runs at once.
        bool direto = false;
        if (!app.executar_na_principal([&] { direto = true; }) || !direto)
            return std::unexpected(std::string("não rodou direto"));
        auto falha = app.executar_na_principal([] { throw std::runtime_error("direto"); });
        if (falha || falha.error() != "direto") return std::unexpected(std::string("exceção direta não virou erro"));
        return {};
    });
    auto m = teste::construir(c);
    casca::executar(*m.app, nullptr);
    outra.join();
    EXPECT_EQ(valor.load(), 1);
    EXPECT_EQ(da_principal, std::this_thread::get_id());
}

// gerenciar creates one default instance per type, so the second call adds nothing. estado returns
// nullptr for a type that is not managed.
TEST(Construtor, EstadosGerenciadosEComponentesEmbutidos) {
    struct Contador {
        int n = 0;
    };
    casca::Construtor c;
    c.gerenciar<Contador>();
    c.gerenciar<Contador>();  // once per type
    auto m = teste::construir(c);
    ASSERT_NE(m.app->estado<Contador>(), nullptr);
    m.app->estado<Contador>()->n = 5;
    EXPECT_EQ(m.app->estado<Contador>()->n, 5);
    EXPECT_EQ(m.app->estado<std::string>(), nullptr);
    // The window and event components come with every application, and their
    // page scripts with it.
    const std::string s = m.app->scripts_pagina();
    // The quoted names show that the built-in event and window components added their scripts.
    EXPECT_NE(s.find("'event'"), std::string::npos);
    EXPECT_NE(s.find("'window'"), std::string::npos);
}

}  // namespace

#include "pagina_js.hpp"

namespace {

class ScriptQuebrado : public casca::Componente {
public:
    std::string nome() const override { return "quebrado"; }
    // The script throws as soon as it is evaluated.
    std::string script_pagina() const override { return "(function () { throw new Error('quebrou'); })();"; }
};

TEST(ScriptsDaPagina, UmScriptQueFalhaNaoTiraOsOutros) {
    casca::Construtor c;
    c.componente(std::make_unique<ScriptQuebrado>());
    auto m = teste::construir(c);
    // The built-in event and window functions are still defined, so the throwing component script
    // did not stop them from being evaluated.
    teste::PaginaJs p(*m.app, "principal");  // evaluates every component script
    EXPECT_EQ(p.avaliar("typeof __CASCA__.event.listen"), R"("function")");
    EXPECT_EQ(p.avaliar("typeof __CASCA__.window.setFocus"), R"("function")");
}

}  // namespace
