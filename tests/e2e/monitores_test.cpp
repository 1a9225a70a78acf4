// A window restored on the monitors there are now, on the real application.
// Each case runs an X server of its own (the suite's display is left alone):
// a wide one where the saved place is on screen, and one whose second monitor
// is gone, so that the saved place is off every monitor. (GTK takes its
// monitors from RandR outputs: the output-less monitors that
// "xrandr --setmonitor NAME GEOMETRY none" adds under Xvfb are not among them,
// so the monitor that goes away is the screen's right half.)
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "comum/processo.hpp"
#include "e2e/aplicacao.hpp"

namespace fs = std::filesystem;
using e2e::Json;
using namespace std::chrono_literals;

namespace {

// An X server of the test's own; DISPLAY points at it while it lives.
class TelaPropria {
public:
    explicit TelaPropria(const std::string& tamanho) {
        comum::OpcoesProcesso o;
        o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", tamanho + "x24", "-nolisten", "tcp"};
        o.saida = comum::Saida::pipe();
        o.erro = comum::Saida::nulo();
        auto f = comum::iniciar_processo(o);
        if (!f) throw std::runtime_error("Xvfb: " + f.error());
        pid_ = f->pid;
        std::string numero;
        char c;
        while (::read(f->saida, &c, 1) == 1 && c != '\n') numero += c;
        ::close(f->saida);
        if (numero.empty()) throw std::runtime_error("Xvfb não deu o número da tela");
        tela_ = ":" + numero;
        if (const char* d = std::getenv("DISPLAY")) anterior_ = d;
        ::setenv("DISPLAY", tela_.c_str(), 1);
    }
    ~TelaPropria() {
        if (anterior_.empty())
            ::unsetenv("DISPLAY");
        else
            ::setenv("DISPLAY", anterior_.c_str(), 1);
        ::kill(pid_, SIGTERM);
        (void)comum::esperar(pid_);
    }
    const std::string& tela() const { return tela_; }

private:
    pid_t pid_ = -1;
    std::string tela_, anterior_;
};

// Position and size of an X window as xdotool reports them.
struct Caixa {
    int x = 0, y = 0, l = 0, a = 0;
};
Caixa caixa(const std::string& id) {
    const std::string s = e2e::executar("xdotool getwindowgeometry " + id + " 2>/dev/null");
    std::smatch m;
    Caixa c;
    if (std::regex_search(s, m, std::regex(R"(Position: (-?\d+),(-?\d+))"))) c.x = std::stoi(m[1]), c.y = std::stoi(m[2]);
    if (std::regex_search(s, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) c.l = std::stoi(m[1]), c.a = std::stoi(m[2]);
    return c;
}

std::string pagina() {
    return "<!doctype html><html><head><meta charset=utf-8><script>" + e2e::script_registro() +
           "window.addEventListener('load', function () { registrar('carregada', {}); });"
           "</script></head><body style=\"background:#14161e\"></body></html>";
}

}  // namespace

TEST(MonitoresE2E, JanelaRestauradaNaAreaDeUmMonitorQueExiste) {
    struct Caso {
        const char* nome;
        const char* tela;  // the X screen: one monitor of this size
        Caixa salva;       // saved on the right half of a 3840-wide desktop
        Caixa esperada;    // where the window comes back
    };
    const Caso casos[] = {
        {"the monitor is there: where it was", "3840x1080", {2100, 80, 1440, 900}, {2100, 80, 1440, 900}},
        {"the monitor is gone: onto the one left, same size", "1920x1080", {2100, 80, 1440, 900}, {480, 80, 1440, 900}},
        {"142 px were showing: wholly on screen", "1920x1080", {1778, 80, 1440, 900}, {480, 80, 1440, 900}},
        {"larger than the monitor left: its size", "1920x1080", {2000, 0, 2400, 1200}, {0, 0, 1920, 1080}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        TelaPropria tela(c.tela);
        teste::PastaTemp pasta;
        const std::string dados = (pasta / "dados").string();
        fs::create_directories(fs::path(dados) / "com.selvarine.desktop");
        teste::escrever(fs::path(dados) / "com.selvarine.desktop" / ".window-state.json",
                        Json{{"principal",
                              {{"x", c.salva.x}, {"y", c.salva.y}, {"width", c.salva.l}, {"height", c.salva.a},
                               {"maximized", false}, {"visible", true}, {"decorated", true}, {"fullscreen", false}}}}
                            .dump());
        e2e::WebApp web(dados);
        web.pagina("/projects", pagina());
        e2e::Aplicacao app(pasta, {{"HOME", pasta.caminho().string()},
                                   {"XDG_DATA_HOME", dados},
                                   {"DISPLAY", tela.tela()},
                                   {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())}});
        ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();
        std::string id;
        ASSERT_TRUE(e2e::esperar_ate([&] {
            auto ids = e2e::janelas_visiveis(app.pid());
            if (ids.size() != 1) return false;
            id = ids[0];
            const Caixa k = caixa(id);
            return k.x == c.esperada.x && k.y == c.esperada.y && k.l == c.esperada.l && k.a == c.esperada.a;
        }, 30s)) << "window at " << caixa(id).x << "," << caixa(id).y << " " << caixa(id).l << "x" << caixa(id).a
                 << "\n" << app.saida_erro();
        app.encerrar();
    }
}
