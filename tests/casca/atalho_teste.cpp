// Accelerator texts: the one reading that the menu bar, the tray and the
// global shortcut share; the global shortcut through the desktop portal,
// against a stand-in portal on a private session bus.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "casca/atalho.hpp"
#include "casca/componentes/atalho_global/atalho_global.hpp"
#include "casca/componentes/atalho_global/portal.hpp"
#include "casca/memoria.hpp"
#include "casca/portal_desktop.hpp"
#include "fixtures/fixtures.hpp"

namespace {

using casca::Atalho;
using casca::analisar_atalho;

TEST(Atalho, TextosAceitos) {
    struct Caso {
        const char* texto;
        std::uint8_t mods;
        const char* tecla;
    };
    const Caso casos[] = {
        // The menus' own texts.
        {"CmdOrCtrl+Shift+N", Atalho::Shift | Atalho::Controle, "KeyN"},
        {"CmdOrCtrl+=", Atalho::Controle, "Equal"},
        {"CmdOrCtrl+-", Atalho::Controle, "Minus"},
        {"CmdOrCtrl+0", Atalho::Controle, "Digit0"},
        {"CmdOrCtrl+[", Atalho::Controle, "BracketLeft"},
        {"CmdOrCtrl+]", Atalho::Controle, "BracketRight"},
        {"CmdOrCtrl+,", Atalho::Controle, "Comma"},
        {"CmdOrCtrl+Backslash", Atalho::Controle, "Backslash"},
        {"CmdOrCtrl+Alt+P", Atalho::Controle | Atalho::Alt, "KeyP"},
        {"Alt+Cmd+I", Atalho::Controle | Atalho::Alt, "KeyI"},
        // Any order and case of the modifiers; every synonym of Control.
        {"shift+cmdorctrl+u", Atalho::Shift | Atalho::Controle, "KeyU"},
        {"CmdOrControl+K", Atalho::Controle, "KeyK"},
        {"CommandOrCtrl+K", Atalho::Controle, "KeyK"},
        {"CommandOrControl+K", Atalho::Controle, "KeyK"},
        {"Command+=", Atalho::Controle, "Equal"},
        {"Option+F24", Atalho::Alt, "F24"},
        {"Meta+Shift+Digit1", Atalho::Super | Atalho::Shift, "Digit1"},
        {"Super+Space", Atalho::Super, "Space"},
        // White space around a token, and the DOM's own key names.
        {" Control + Shift + KeyU ", Atalho::Shift | Atalho::Controle, "KeyU"},
        {"Ctrl+keyu", Atalho::Controle, "KeyU"},
        // "Plus" is the key that carries "+": the "=" key.
        {"CommandOrControl+Plus", Atalho::Controle, "Equal"},
        {"Alt+F4", Atalho::Alt, "F4"},
        {"Ctrl+1", Atalho::Controle, "Digit1"},
        {"Ctrl+ArrowUp", Atalho::Controle, "ArrowUp"},
        {"Ctrl+Up", Atalho::Controle, "ArrowUp"},
        {"Shift+Esc", Atalho::Shift, "Escape"},
        {"Escape", 0, "Escape"},
        {"F11", 0, "F11"},
    };
    for (const auto& c : casos) {
        auto a = analisar_atalho(c.texto);
        ASSERT_TRUE(a) << c.texto << ": " << a.error();
        EXPECT_EQ(a->modificadores, c.mods) << c.texto;
        EXPECT_EQ(a->tecla, c.tecla) << c.texto;
    }
    // Equal combinations, written differently, are the same accelerator.
    EXPECT_EQ(analisar_atalho("CmdOrCtrl+Shift+U")->texto(), analisar_atalho("Shift+Ctrl+keyu")->texto());
    EXPECT_EQ(analisar_atalho("CmdOrCtrl+Shift+U")->texto(), "shift+control+KeyU");
}

TEST(Atalho, TextosRecusadosDizemOQueFalta) {
    struct Caso {
        const char* texto;
        const char* no_erro;  // a piece of the error text
    };
    const Caso casos[] = {
        {"", "parte vazia"},
        {"+", "parte vazia"},
        {"Shift+", "parte vazia"},
        {"CmdOrCtrl+Shift+", "parte vazia"},
        // The key "+" is written "Plus"; "Ctrl++" has an empty token.
        {"Ctrl++", "parte vazia"},
        {"Shift", "sem tecla"},
        {"Ctrl+Shift", "sem tecla"},
        {"Ctrl+U+I", "mais de uma tecla"},
        {"Hyper+U", "Hyper"},
        {"Shift+Shift+U", "repetido"},
        {"Ctrl+Control+U", "repetido"},
        // Symbols that need Shift are no key of their own.
        {"CmdOrCtrl+!", "tecla desconhecida"},
        {"CmdOrCtrl+@", "tecla desconhecida"},
        {"Ctrl+F25", "F25"},
        {"Ctrl+F0", "F0"},
        {"CmdOrCtrl+F99", "F99"},
        {"Ctrl+é", "tecla desconhecida"},
        {"Ctrl+Key1", "Key1"},
        {"CmdOrCtrl+Nada", "Nada"},
    };
    for (const auto& c : casos) {
        auto a = analisar_atalho(c.texto);
        ASSERT_FALSE(a) << "\"" << c.texto << "\" was read as " << a->texto();
        EXPECT_NE(a.error().find(c.no_erro), std::string::npos) << "\"" << c.texto << "\": " << a.error();
    }
}

// ---------------------------------------------------------------- the desktop portal

namespace ag = casca::atalho_global;

TEST(Atalho, GatilhoNaEscritaDoDesktop) {
    struct Caso {
        const char* acelerador;
        const char* gatilho;
    };
    const Caso casos[] = {
        {"CmdOrCtrl+Shift+U", "CTRL+SHIFT+u"},
        {"Alt+F4", "ALT+F4"},
        {"Super+Space", "LOGO+space"},
        {"CmdOrCtrl+=", "CTRL+equal"},
        {"CommandOrControl+Plus", "CTRL+equal"},
        {"Meta+Alt+Shift+Ctrl+1", "CTRL+ALT+SHIFT+LOGO+1"},
        {"Shift+PageDown", "SHIFT+Page_Down"},
        {"Ctrl+[", "CTRL+bracketleft"},
        {"Ctrl+Enter", "CTRL+Return"},
        {"Ctrl+Backquote", "CTRL+grave"},
        {"Ctrl+'", "CTRL+apostrophe"},
        {"Ctrl+Backspace", "CTRL+BackSpace"},
        {"Escape", "Escape"},
        {"Ctrl+ArrowLeft", "CTRL+Left"},
    };
    for (const auto& c : casos) {
        auto a = casca::analisar_atalho(c.acelerador);
        ASSERT_TRUE(a) << c.acelerador;
        EXPECT_EQ(ag::gatilho_portal(*a), c.gatilho) << c.acelerador;
    }
}

// A session without key grabs: the shell must ask the portal, never grab.
class BackendSemCaptura : public teste::BackendMemoria {
public:
    bool atalhos_pelo_portal() const override { return true; }
    std::expected<void, std::string> registrar_atalho_global(const std::string& atalho,
                                                             std::function<void(bool)>) override {
        capturas.push_back(atalho);
        return {};
    }
    std::vector<std::string> capturas;
};

class AtalhoPortal : public ::testing::Test {
protected:
    // The application with the shortcut component over that backend; the
    // portal's answers arrive through this thread's main context.
    void montar() {
        auto b = std::make_unique<BackendSemCaptura>();
        backend = b.get();
        casca::Construtor c;
        c.componente(std::make_unique<ag::Componente>([this](casca::App&, const casca::Atalho& a, ag::EstadoAtalho e) {
            pressoes.emplace_back(a.texto(), e);
        }));
        auto r = c.construir(nullptr, std::move(b));
        ASSERT_TRUE(r) << r.error();
        app = std::move(*r);
        comp = app->componente<ag::Componente>();
    }
    // Runs this thread's main context and the posted work until pred holds.
    bool rodar_ate(const std::function<bool()>& pred) {
        const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pred() && std::chrono::steady_clock::now() < fim) {
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
            backend->bombear();
        }
        return pred();
    }
    std::expected<void, std::string> registrar(const std::string& texto = "CmdOrCtrl+Shift+U") {
        return comp->registrar(*app, texto, "Capturar da tela para o chat",
                               [this](const std::string& e) { recusas.push_back(e); });
    }

    teste::VariavelAmbiente sem_tela{"DISPLAY", nullptr};
    std::unique_ptr<casca::App> app;
    BackendSemCaptura* backend = nullptr;
    ag::Componente* comp = nullptr;
    std::vector<std::pair<std::string, ag::EstadoAtalho>> pressoes;
    std::vector<std::string> recusas;
};

TEST_F(AtalhoPortal, PortalQueNaoDaOAtalhoDizPorQue) {
    // Every way the desktop can leave the shortcut unbound: one refusal, with
    // the portal's answer in it, after registrar has already returned.
    struct Caso {
        const char* nome;
        teste::PortalDesktop::Opcoes opcoes;
        std::vector<const char*> no_erro;
    };
    using V = teste::PortalDesktop::Vinculo;
    const std::vector<Caso> casos = {
        {"the user cancels the dialog", {.vinculo = V::Recusar}, {"recusou", "CmdOrCtrl+Shift+U", "1"}},
        {"the user switches the shortcut off", {.vinculo = V::AceitarSem}, {"não ativou", "CmdOrCtrl+Shift+U"}},
        {"the portal fails", {.vinculo = V::Falhar}, {"não registrou", "resposta 2"}},
        {"a portal without global shortcuts",
         {.atalhos = false},
         {"org.freedesktop.portal.GlobalShortcuts", "org.freedesktop.DBus.Error.UnknownMethod"}},
        {"no portal at all", {.nome = false}, {"org.freedesktop.portal.GlobalShortcuts", "ServiceUnknown"}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        teste::PortalDesktop portal(c.opcoes);
        pressoes.clear();
        recusas.clear();
        montar();
        auto r = registrar();
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(rodar_ate([&] { return !recusas.empty(); })) << "no answer";
        ASSERT_EQ(recusas.size(), 1u);
        for (const char* trecho : c.no_erro) EXPECT_NE(recusas[0].find(trecho), std::string::npos) << recusas[0];
        EXPECT_FALSE(comp->registrado("CmdOrCtrl+Shift+U"));
        EXPECT_TRUE(backend->capturas.empty()) << "a session without key grabs is never grabbed";
        // The refused request is dropped: asking again is asked of the portal again.
        backend->bombear();
        auto de_novo = registrar();
        EXPECT_TRUE(de_novo) << de_novo.error();
        ASSERT_TRUE(rodar_ate([&] { return recusas.size() == 2; }));
        app.reset();
    }
}

TEST_F(AtalhoPortal, AtalhoVinculadoEPressionado) {
    teste::PortalDesktop portal;
    montar();
    auto r = registrar();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(rodar_ate([&] { return comp->registrado("CmdOrCtrl+Shift+U"); }))
        << testing::PrintToString(recusas) << testing::PrintToString(portal.chamadas());
    EXPECT_TRUE(recusas.empty());
    EXPECT_TRUE(backend->capturas.empty());
    // The application's id first, then one session and one shortcut with its
    // description and the trigger the desktop writes.
    EXPECT_EQ(portal.chamadas(), (std::vector<std::string>{"Register", "CreateSession", "BindShortcuts"}));
    EXPECT_EQ(portal.apps_registrados(), std::vector<std::string>{"com.selvarine.desktop"});
    const auto pedidos = portal.atalhos_pedidos();
    ASSERT_EQ(pedidos.size(), 1u);
    EXPECT_EQ(pedidos[0].descricao, "Capturar da tela para o chat");
    EXPECT_EQ(pedidos[0].gatilho, "CTRL+SHIFT+u");
    EXPECT_EQ(pedidos[0].janela, "");
    EXPECT_NE(pedidos[0].sessao.find("/org/freedesktop/portal/desktop/session/"), std::string::npos);
    // The same combination, written otherwise, is refused without asking.
    EXPECT_FALSE(comp->registrar(*app, "Shift+Control+KeyU"));
    EXPECT_EQ(portal.atalhos_pedidos().size(), 1u);

    // A press of another session, or of another id, is not this shortcut's.
    portal.pressionar(pedidos[0].id, "/org/freedesktop/portal/desktop/session/1_99/outra");
    portal.pressionar("outro-atalho", pedidos[0].sessao);
    // Ours: a press and a release, in that order.
    portal.pressionar(pedidos[0].id);
    ASSERT_TRUE(rodar_ate([&] { return pressoes.size() >= 2; }));
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    ASSERT_EQ(pressoes.size(), 2u);
    EXPECT_EQ(pressoes[0], std::make_pair(std::string("shift+control+KeyU"), ag::EstadoAtalho::Pressionado));
    EXPECT_EQ(pressoes[1].second, ag::EstadoAtalho::Solto);

    // The application's exit leaves the session.
    casca::EventoApp saida;
    saida.tipo = casca::TipoEventoApp::Saida;
    app->receber_evento_app(saida);
    EXPECT_FALSE(comp->registrado("CmdOrCtrl+Shift+U"));
    EXPECT_TRUE(portal.esperar([&] { return portal.sessoes_fechadas().size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(portal.sessoes_fechadas(), std::vector<std::string>{pedidos[0].sessao});
}

TEST_F(AtalhoPortal, PortalSemRegistroDeAplicacoes) {
    // Portals before the host registry (1.18) still bind the shortcut.
    teste::PortalDesktop portal({.registro = false});
    montar();
    ASSERT_TRUE(registrar());
    ASSERT_TRUE(rodar_ate([&] { return comp->registrado("CmdOrCtrl+Shift+U") || !recusas.empty(); }));
    EXPECT_TRUE(recusas.empty()) << recusas[0];
    EXPECT_EQ(portal.chamadas(), (std::vector<std::string>{"CreateSession", "BindShortcuts"}));
}

TEST_F(AtalhoPortal, SemBarramentoDeSessaoRecusaNaHora) {
    teste::PastaTemp pasta;
    teste::VariavelAmbiente bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (pasta / "sem-bus").string());
    montar();
    auto r = registrar();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("D-Bus"), std::string::npos) << r.error();
    EXPECT_FALSE(comp->registrado("CmdOrCtrl+Shift+U"));
    EXPECT_TRUE(backend->capturas.empty());
    // An unparsable text never reaches the bus either.
    auto invalido = comp->registrar(*app, "CmdOrCtrl+Shift+");
    ASSERT_FALSE(invalido);
    EXPECT_NE(invalido.error().find("parte vazia"), std::string::npos);
}

}  // namespace
