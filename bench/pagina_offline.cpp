// CPU used by the application while it shows the offline page: the web
// application's host is a closed loopback port, so the main window opens on
// the offline page and stays there. Prints the CPU time of the application's
// process tree (web and network processes included) over the measuring time,
// as a share of one core.
//   bench_pagina_offline [segundos]      (needs a display: run under xvfb-run)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// User plus system time (clock ticks) of a process and all its descendants.
long long ticks_arvore(pid_t raiz) {
    std::vector<pid_t> fila{raiz};
    long long total = 0;
    for (std::size_t i = 0; i < fila.size(); ++i) {
        const std::string base = "/proc/" + std::to_string(fila[i]);
        std::ifstream st(base + "/stat");
        std::string linha;
        if (std::getline(st, linha)) {
            // Fields after the command name, which may hold spaces: state is
            // field 3, utime 14 and stime 15.
            std::istringstream resto(linha.substr(linha.rfind(')') + 2));
            std::string campo;
            for (int n = 3; n <= 15 && resto >> campo; ++n)
                if (n == 14 || n == 15) total += std::stoll(campo);
        }
        for (const auto& t : fs::directory_iterator(base + "/task", fs::directory_options::skip_permission_denied)) {
            std::ifstream filhos(t.path() / "children");
            pid_t f;
            while (filhos >> f) fila.push_back(f);
        }
    }
    return total;
}

bool janela_visivel(pid_t pid) {
    const std::string cmd = "xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[64];
    bool achou = std::fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    return achou;
}

}  // namespace

int main(int argc, char** argv) {
    const int segundos = argc > 1 ? std::atoi(argv[1]) : 20;
    const fs::path pasta = fs::temp_directory_path() / ("selv-bench-offline-" + std::to_string(getpid()));
    fs::create_directories(pasta / "dados");
    const std::string bin = std::string(SELV_PASTA_BINARIOS) + "/selvarine";

    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        setenv("XDG_DATA_HOME", (pasta / "dados").c_str(), 1);
        setenv("HOME", pasta.c_str(), 1);
        setenv("SELV_SOCKET_INSTANCIA", (pasta / "instancia.sock").c_str(), 1);
        // Nothing listens on port 9 of the loopback: the offline page.
        setenv("SELV_HOST_WEBAPP", "127.0.0.1:9", 1);
        setenv("SELV_URL_ATUALIZACAO", "https://127.0.0.1:9/desktop/latest.json", 1);
        setenv("SELV_API_BUILDER", "https://127.0.0.1:9", 1);
        int nulo = open("/dev/null", O_WRONLY);
        dup2(nulo, 1);
        dup2(nulo, 2);
        execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!janela_visivel(pid) && std::chrono::steady_clock::now() < fim)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The page loads and its first paints settle before the measurement.
    std::this_thread::sleep_for(std::chrono::seconds(10));

    const long long antes = ticks_arvore(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(segundos));
    const long long depois = ticks_arvore(pid);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double nucleo = double(depois - antes) / double(sysconf(_SC_CLK_TCK)) / s * 100.0;
    std::printf("página offline: %.1f%% de um núcleo (árvore de processos da aplicação, %.0f s; meta 5%%)\n", nucleo, s);

    kill(-pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    kill(-pid, SIGKILL);
    fs::remove_all(pasta);
}
