// The real application in a Wayland session: a headless weston compositor, no
// X display, and the desktop portal's stand-in on a private session bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "casca/portal_desktop.hpp"
#include "comum/processo.hpp"
#include "e2e/aplicacao.hpp"
#include "menu/menu.hpp"

namespace fs = std::filesystem;
using e2e::Json;
using namespace std::chrono_literals;

namespace {

// weston on the headless backend, in a runtime folder of its own; its socket
// is the session's display. Stopped (with the helpers it starts) at the end.
class Weston {
public:
    explicit Weston(const teste::PastaTemp& pasta) : runtime_((pasta / "runtime").string()) {
        fs::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        const std::string log = (pasta / "weston.log").string();
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        comum::OpcoesProcesso o;
        o.argv = {"env", "XDG_RUNTIME_DIR=" + runtime_, "weston", "--backend=headless-backend.so",
                  "--socket=" + socket_, "--width=1920", "--height=1080", "--idle-time=0"};
        o.saida = comum::Saida::descritor(fd);
        o.erro = comum::Saida::descritor(fd);
        o.novo_grupo = true;
        auto f = comum::iniciar_processo(o);
        if (fd >= 0) ::close(fd);
        if (!f) throw std::runtime_error("weston: " + f.error());
        pid_ = f->pid;
        const fs::path sock = fs::path(runtime_) / socket_;
        if (!e2e::esperar_ate([&] { return fs::exists(sock) || !viva(); }, 60s) || !fs::exists(sock))
            throw std::runtime_error("weston did not open its socket: " + teste::ler(log));
    }
    ~Weston() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        (void)comum::esperar(pid_);
    }
    bool viva() {
        auto r = comum::tentar_esperar(pid_);
        return r && !r->has_value();
    }
    const std::string& runtime() const { return runtime_; }
    const std::string& socket() const { return socket_; }

private:
    std::string runtime_;
    std::string socket_ = "selv-teste-" + std::to_string(::getpid());
    pid_t pid_ = -1;
};

std::string pagina() {
    return "<!doctype html><html><head><meta charset=utf-8><title>Selvarine</title><script>" +
           e2e::script_registro() + R"JS(
window.addEventListener('load', function () {
  registrar('carregada', { visibilidade: document.visibilityState, desktop: !!window.__SELV_DESKTOP__ });
  document.addEventListener('visibilitychange', function () {
    registrar('visibilidade', { estado: document.visibilityState });
  });
});
</script></head><body>Meus projetos</body></html>)JS";
}

struct Sessao {
    teste::PastaTemp pasta;
    std::string dados = (pasta / "dados").string();
    std::optional<e2e::WebApp> web;
    std::unique_ptr<teste::PortalDesktop> portal;
    std::optional<Weston> weston;
    // The test's own X display (if any) is not the application's.
    teste::VariavelAmbiente sem_x{"DISPLAY", nullptr};

    explicit Sessao(teste::PortalDesktop::Opcoes o) {
        fs::create_directories(dados);
        web.emplace(dados);
        web->pagina("/projects", pagina());
        portal = std::make_unique<teste::PortalDesktop>(std::move(o));
        weston.emplace(pasta);
    }
    std::map<std::string, std::string> ambiente() const {
        return {{"XDG_DATA_HOME", dados},
                {"HOME", pasta.caminho().string()},
                {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web->porta())},
                {"LANG", "pt_BR.UTF-8"},
                {"XDG_RUNTIME_DIR", weston->runtime()},
                {"WAYLAND_DISPLAY", weston->socket()},
                {"GDK_BACKEND", "wayland"},
                {"DBUS_SESSION_BUS_ADDRESS", portal->endereco()}};
    }
};

bool saiu_bem(e2e::Aplicacao& app) {
    if (::kill(app.pid(), SIGTERM) != 0) return false;
    if (!e2e::esperar_ate([&] { return !app.viva(); }, 60s)) return false;
    return WIFEXITED(app.status()) && WEXITSTATUS(app.status()) == 0;
}

}  // namespace

TEST(WaylandE2E, AtalhoGlobalPeloPortalIniciaCaptura) {
    Sessao s({.segurar_captura = true});
    e2e::Aplicacao app(s.pasta, s.ambiente());

    // The window is shown: its page loads and is (or becomes, once the
    // compositor maps the window) visible.
    Json carregada = s.web->esperar("carregada", 90s);
    ASSERT_FALSE(carregada.is_null()) << app.saida_erro();
    EXPECT_EQ(carregada["desktop"], true);
    const auto visivel = [&] {
        auto v = s.web->registros("visibilidade");
        return v.empty() ? carregada["visibilidade"] == "visible" : v.back()["estado"] == "visible";
    };
    ASSERT_TRUE(e2e::esperar_ate(visivel, 60s)) << Json(s.web->registros("visibilidade")).dump() << app.saida_erro();

    // The shortcut is asked of the portal: described in the UI language, with
    // the trigger the desktop writes.
    ASSERT_TRUE(s.portal->esperar([&] { return !s.portal->atalhos_pedidos().empty(); }, 90s))
        << testing::PrintToString(s.portal->chamadas()) << "\n" << app.saida_erro();
    const auto pedido = s.portal->atalhos_pedidos().front();
    EXPECT_EQ(pedido.descricao, menu::traduzir(menu::Idioma::Portugues, "capturar"));
    EXPECT_EQ(pedido.gatilho, "CTRL+SHIFT+u");
    EXPECT_EQ(s.portal->apps_registrados(), std::vector<std::string>{"com.selvarine.desktop"});
    EXPECT_EQ(app.saida_erro().find("[atalho]"), std::string::npos) << app.saida_erro();

    // A press through the portal starts an interactive capture: the window
    // hides while the user picks an area; the user cancels and it comes back.
    s.portal->pressionar(pedido.id);
    ASSERT_TRUE(s.portal->esperar([&] { return !s.portal->capturas().empty(); }, 60s))
        << testing::PrintToString(s.portal->chamadas()) << "\n" << app.saida_erro();
    EXPECT_EQ(s.portal->capturas(), std::vector<bool>{true});
    ASSERT_TRUE(e2e::esperar_ate([&] { return !visivel(); }, 60s))
        << Json(s.web->registros("visibilidade")).dump() << app.saida_erro();
    s.portal->terminar_capturas();
    ASSERT_TRUE(e2e::esperar_ate(visivel, 60s)) << Json(s.web->registros("visibilidade")).dump() << app.saida_erro();
    EXPECT_EQ(s.portal->capturas().size(), 1u) << "one press, one capture";

    // A clean exit, which leaves the portal session.
    EXPECT_TRUE(saiu_bem(app)) << app.status() << "\n" << app.saida_erro();
    EXPECT_EQ(s.portal->sessoes_fechadas(), std::vector<std::string>{pedido.sessao});
}

TEST(WaylandE2E, RecusaDoPortalFicaNoLog) {
    // The user declines the shortcut, or there is no portal: one "[atalho] "
    // line with the portal's answer, and the application goes on.
    struct Caso {
        const char* nome;
        teste::PortalDesktop::Opcoes opcoes;
        const char* linha;
    };
    const Caso casos[] = {
        {"declined", {.vinculo = teste::PortalDesktop::Vinculo::Recusar},
         "[atalho] o usuário recusou o atalho global CmdOrCtrl+Shift+U (o portal respondeu 1)"},
        {"no portal", {.nome = false},
         "[atalho] o desktop não oferece o portal de atalhos globais (org.freedesktop.portal.GlobalShortcuts): "
         "org.freedesktop.DBus.Error.ServiceUnknown"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        Sessao s(c.opcoes);
        e2e::Aplicacao app(s.pasta, s.ambiente());
        ASSERT_FALSE(s.web->esperar("carregada", 90s).is_null()) << app.saida_erro();
        ASSERT_TRUE(e2e::esperar_ate([&] { return app.saida_erro().find("[atalho]") != std::string::npos; }, 90s))
            << app.saida_erro();
        const std::string erro = app.saida_erro();
        EXPECT_NE(erro.find(c.linha), std::string::npos) << erro;
        std::size_t linhas = 0;
        for (auto p = erro.find("[atalho]"); p != std::string::npos; p = erro.find("[atalho]", p + 1)) ++linhas;
        EXPECT_EQ(linhas, 1u) << erro;
        EXPECT_EQ(erro.find("exigem uma sessão X11"), std::string::npos) << erro;
        EXPECT_TRUE(saiu_bem(app)) << app.status() << "\n" << erro;
    }
}
