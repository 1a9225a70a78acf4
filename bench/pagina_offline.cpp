// CPU used by the application while it shows the offline page, beside the
// same application showing a static page of the web application. Each run
// starts the application on a virtual display of a real screen's size (its
// own Xvfb, 1920x1080x24 unless told otherwise) and prints the CPU time of the
// application's process tree (web and network processes included) over the
// measuring time, as a share of one core. Afterwards it takes screenshots of
// the offline page to show whether its dot still pulses.
//   bench_pagina_offline [segundos] [LARGURAxALTURAxPROFUNDIDADE]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// User plus system time (clock ticks) of a process and all its descendants,
// by program: the application, its web page process, its network process.
std::map<std::string, long long> ticks_arvore(pid_t raiz) {
    std::vector<pid_t> fila{raiz};
    std::map<std::string, long long> total;
    for (std::size_t i = 0; i < fila.size(); ++i) {
        const std::string base = "/proc/" + std::to_string(fila[i]);
        std::ifstream st(base + "/stat");
        std::string linha;
        if (std::getline(st, linha)) {
            // The command name is in parentheses and may hold spaces; after
            // it, state is field 3, utime 14 and stime 15.
            const auto abre = linha.find('('), fecha = linha.rfind(')');
            const std::string nome = fila[i] == raiz ? "aplicação" : linha.substr(abre + 1, fecha - abre - 1);
            std::istringstream resto(linha.substr(fecha + 2));
            std::string campo;
            for (int n = 3; n <= 15 && resto >> campo; ++n)
                if (n == 14 || n == 15) total[nome] += std::stoll(campo);
        }
        std::error_code ec;
        for (const auto& t : fs::directory_iterator(base + "/task", fs::directory_options::skip_permission_denied, ec)) {
            std::ifstream filhos(t.path() / "children");
            pid_t f;
            while (filhos >> f) fila.push_back(f);
        }
    }
    return total;
}

std::string executar(const std::string& cmd) {
    std::string saida;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return saida;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) saida.append(buf, n);
    pclose(p);
    return saida;
}

std::string janela_visivel(pid_t pid) {
    std::string s = executar("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    return s.substr(0, s.find('\n'));
}

// An Xvfb server of its own; DISPLAY points at it while it runs.
class Tela {
public:
    explicit Tela(const std::string& tela) {
        int p[2];
        if (pipe(p) != 0) std::exit(2);
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            setpgid(0, 0);
            int nulo = open("/dev/null", O_WRONLY);
            dup2(nulo, 2);
            const std::string fd = std::to_string(p[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", tela.c_str(), "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(p[1]);
        std::string numero;
        char c;
        while (read(p[0], &c, 1) == 1 && c != '\n') numero += c;
        close(p[0]);
        if (numero.empty()) {
            std::fprintf(stderr, "Xvfb não iniciou\n");
            std::exit(2);
        }
        setenv("DISPLAY", (":" + numero).c_str(), 1);
    }
    ~Tela() {
        kill(-pid_, SIGTERM);
        int st;
        waitpid(pid_, &st, 0);
    }

private:
    pid_t pid_ = -1;
};

// A static page of the web application, as dark as the offline page and
// with text, without anything that moves.
constexpr const char* PAGINA_ESTATICA =
    "<!doctype html><html><head><meta charset=utf-8><title>Selvarine</title></head>"
    "<body style=\"margin:0;min-height:100vh;background:#0b0c12;color:#fff;font:14px/1.5 system-ui,sans-serif;"
    "display:flex;flex-direction:column;align-items:center;justify-content:center\">"
    "<h1 style=\"font-size:28px\">Meus projetos</h1><p style=\"color:#9a9cad\">Uma página que não muda.</p>"
    "</body></html>";

struct Medida {
    double nucleo = 0;
    std::string por_processo;  // the share of each program of the tree
    double segundos = 0;
    std::string geometria;
    std::vector<long> mudancas;  // pixels that changed between successive screenshots
};

// Runs the application against a web application host, waits for its window,
// lets the page settle and measures.
Medida medir(const fs::path& pasta, const std::string& host, int segundos, bool capturar) {
    Medida m;
    const std::string bin = std::string(SELV_PASTA_BINARIOS) + "/selvarine";
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        setenv("XDG_DATA_HOME", (pasta / "dados").c_str(), 1);
        setenv("HOME", pasta.c_str(), 1);
        setenv("SELV_SOCKET_INSTANCIA", (pasta / "instancia.sock").c_str(), 1);
        setenv("SELV_HOST_WEBAPP", host.c_str(), 1);
        setenv("SELV_URL_ATUALIZACAO", "https://127.0.0.1:9/desktop/latest.json", 1);
        setenv("SELV_API_BUILDER", "https://127.0.0.1:9", 1);
        int nulo = open("/dev/null", O_WRONLY);
        dup2(nulo, 1);
        dup2(nulo, 2);
        execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string janela;
    const auto fim = std::chrono::steady_clock::now() + 90s;
    while ((janela = janela_visivel(pid)).empty() && std::chrono::steady_clock::now() < fim)
        std::this_thread::sleep_for(200ms);
    if (!janela.empty()) {
        std::string g = executar("xdotool getwindowgeometry " + janela + " 2>/dev/null");
        auto p = g.find("Geometry: ");
        if (p != std::string::npos) m.geometria = g.substr(p + 10, g.find('\n', p) - p - 10);
    }
    // The page loads and its first paints settle before the measurement.
    std::this_thread::sleep_for(10s);

    const auto antes = ticks_arvore(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(segundos));
    const auto depois = ticks_arvore(pid);
    m.segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto parte = [&](long long ticks) {
        return double(ticks) / double(sysconf(_SC_CLK_TCK)) / m.segundos * 100.0;
    };
    long long soma = 0;
    for (const auto& [nome, ticks] : depois) {
        const auto a = antes.find(nome);
        const long long d = ticks - (a == antes.end() ? 0 : a->second);
        soma += d;
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s%s %.1f%%", m.por_processo.empty() ? "" : ", ", nome.c_str(), parte(d));
        m.por_processo += buf;
    }
    m.nucleo = parte(soma);

    if (capturar && !janela.empty()) {
        // Screenshots a fifth of a second apart, after the measurement (they
        // cost the X server, not the application, but stay out of the figure).
        std::string anterior;
        for (int i = 0; i < 8; ++i) {
            const std::string arq = (pasta / ("captura" + std::to_string(i) + ".png")).string();
            executar("import -window " + janela + " '" + arq + "' 2>/dev/null");
            if (!anterior.empty()) {
                // compare prints the count on standard error.
                std::string n = executar("compare -metric AE '" + anterior + "' '" + arq + "' null: 2>&1");
                m.mudancas.push_back(std::atol(n.c_str()));
            }
            anterior = arq;
            std::this_thread::sleep_for(200ms);
        }
    }

    kill(-pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    kill(-pid, SIGKILL);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const int segundos = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::string tamanho = argc > 2 ? argv[2] : "1920x1080x24";
    const fs::path pasta = fs::temp_directory_path() / ("selv-bench-offline-" + std::to_string(getpid()));
    fs::create_directories(pasta / "dados");
    Tela tela(tamanho);

    // The static page: a web application on the loopback with the
    // application's own certificate, which its windows trust.
    auto cert = tls_local::carregar_ou_gerar((pasta / "dados" / "com.selvarine.desktop" / "interno" / "tls").string());
    if (!cert) {
        std::fprintf(stderr, "certificado: %s\n", cert.error().c_str());
        return 2;
    }
    httplib::SSLServer srv(cert->caminho_cert.c_str(), cert->caminho_chave.c_str());
    srv.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(PAGINA_ESTATICA, "text/html; charset=utf-8");
    });
    const int porta = srv.bind_to_any_port("127.0.0.1");
    std::thread servidor([&] { srv.listen_after_bind(); });

    // Nothing listens on port 9 of the loopback: the offline page.
    const Medida offline = medir(pasta, "127.0.0.1:9", segundos, true);
    const Medida estatica = medir(pasta, "127.0.0.1:" + std::to_string(porta), segundos, false);
    srv.stop();
    servidor.join();

    std::printf("tela %s, janela %s\n", tamanho.c_str(), offline.geometria.c_str());
    std::printf("página offline:  %5.1f%% de um núcleo (árvore de processos da aplicação, %.0f s; meta 3%%)\n",
                offline.nucleo, offline.segundos);
    std::printf("                 (%s)\n", offline.por_processo.c_str());
    std::printf("página estática: %5.1f%% de um núcleo (árvore de processos da aplicação, %.0f s)\n", estatica.nucleo,
                estatica.segundos);
    std::printf("                 (%s)\n", estatica.por_processo.c_str());
    // The dot is 7 x 7 pixels: a pulsing dot changes a few dozen pixels
    // between two screenshots; the button greyed by a retry changes thousands.
    bool pulsa = false;
    std::string lista;
    for (long n : offline.mudancas) {
        lista += (lista.empty() ? "" : " ") + std::to_string(n);
        if (n > 0 && n <= 200) pulsa = true;
    }
    std::printf("ponto da página offline: %s (pixels mudados entre capturas: %s)\n", pulsa ? "pulsa" : "parado",
                lista.c_str());
    fs::remove_all(pasta);
}
