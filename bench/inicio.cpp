// Start-up and idle memory of the application beside a bare WebKitGTK window
// loading the same loopback page. Prints the figures and their ratios.
//   bench_inicio [rodadas]      (needs a display: run under xvfb-run)
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using relogio = std::chrono::steady_clock;

namespace {

// Shared between the server's POST handler and medir: carregamentos counts the /carregou posts,
// guarded by m and signalled through cv.
std::mutex m;
std::condition_variable cv;
int carregamentos = 0;

// Resident memory (PSS, kB) of a process and its descendants (the web view's
// web and network processes among them).
long memoria_arvore(pid_t raiz) {
    // Breadth-first over the process tree. fila grows while it is walked, so the loop indexes
    // rather than iterates. A process that has already exited gives empty streams and adds
    // nothing.
    std::vector<pid_t> fila{raiz};
    long total = 0;
    for (std::size_t i = 0; i < fila.size(); ++i) {
        pid_t p = fila[i];
        std::ifstream s("/proc/" + std::to_string(p) + "/smaps_rollup");
        std::string linha;
        while (std::getline(s, linha))
            if (linha.rfind("Pss:", 0) == 0) total += std::stol(linha.substr(4));
        // This file lists only the children of the main thread.
        std::ifstream filhos("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
        pid_t f;
        while (filhos >> f) fila.push_back(f);
    }
    return total;
}

struct Medida {
    double inicio_ms;
    long memoria_kb;
};

Medida medir(const std::vector<std::string>& argv, const std::vector<std::string>& ambiente) {
    // The count is taken before the fork, so the wait below ends only on a page load after this
    // launch.
    int antes;
    {
        std::lock_guard t(m);
        antes = carregamentos;
    }
    auto t0 = relogio::now();
    pid_t pid = fork();
    if (pid == 0) {
        // The child gets its own group, so kill(-pid) reaches the web view's helper processes too.
        setpgid(0, 0);
        for (auto& a : ambiente) putenv(const_cast<char*>(a.c_str()));
        std::vector<char*> v;
        for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        int nulo = open("/dev/null", O_WRONLY);
        dup2(nulo, 1);
        dup2(nulo, 2);
        execv(v[0], v.data());
        _exit(127);
    }
    {
        std::unique_lock t(m);
        // On a 60 s timeout the wait returns anyway, and the elapsed time is reported as it
        // stands.
        cv.wait_for(t, std::chrono::seconds(60), [&] { return carregamentos > antes; });
    }
    double ms = std::chrono::duration<double, std::milli>(relogio::now() - t0).count();
    // The memory is read only after three idle seconds following the load.
    std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
    long kb = memoria_arvore(pid);
    // SIGTERM goes to the group and the leader is reaped. SIGKILL then goes to the group for
    // anything still alive.
    kill(-pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    kill(-pid, SIGKILL);
    return {ms, kb};
}

}  // namespace

int main(int argc, char** argv) {
    int rodadas = argc > 1 ? std::atoi(argv[1]) : 5;
    // XDG_DATA_HOME points at this per-pid folder before the certificate is fetched. The same
    // folder is handed to every child as its data folder and home.
    std::string pasta = fs::temp_directory_path() / ("selv-bench-" + std::to_string(getpid()));
    fs::create_directories(pasta);
    setenv("XDG_DATA_HOME", pasta.c_str(), 1);
    auto cert = tls_local::obter_certificado();
    if (!cert) {
        std::fprintf(stderr, "certificado: %s\n", cert.error().c_str());
        return 1;
    }
    httplib::SSLServer srv(cert->get().caminho_cert.c_str(), cert->get().caminho_chave.c_str());
    const std::string pagina =
        "<!doctype html><html><body><h1>Selvarine</h1><script>window.addEventListener('load',function(){"
        "fetch('/carregou',{method:'POST'});});</script></body></html>";
    // Every GET gets the same page, which posts /carregou once its load event fires.
    srv.Get(".*", [&](const httplib::Request&, httplib::Response& r) { r.set_content(pagina, "text/html"); });
    srv.Post("/carregou", [](const httplib::Request&, httplib::Response& r) {
        {
            std::lock_guard t(m);
            ++carregamentos;
        }
        cv.notify_all();
        r.set_content("ok", "text/plain");
    });
    int porta = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });

    const std::string bin = SELV_PASTA_BINARIOS;
    const std::string host = "127.0.0.1:" + std::to_string(porta);
    std::vector<std::string> amb_app = {"XDG_DATA_HOME=" + pasta, "HOME=" + pasta, "SELV_HOST_WEBAPP=" + host};
    double soma_app = 0, soma_pura = 0;
    long mem_app = 0, mem_pura = 0;
    for (int i = 0; i < rodadas; ++i) {
        auto a = medir({bin + "/selvarine"}, amb_app);
        // The bare window gets the same environment and loads the same page from the same server,
        // so the two runs differ only in the program.
        auto p = medir({bin + "/bench/bench_janela_pura", "https://" + host + "/projects?source=desktop"}, amb_app);
        std::printf("rodada %d: aplicação %.0f ms %ld kB | janela pura %.0f ms %ld kB\n", i + 1, a.inicio_ms,
                    a.memoria_kb, p.inicio_ms, p.memoria_kb);
        soma_app += a.inicio_ms;
        soma_pura += p.inicio_ms;
        mem_app += a.memoria_kb;
        mem_pura += p.memoria_kb;
    }
    // The ratio of the sums equals the ratio of the means over the same rounds: 6000 ms against
    // 5000 ms gives 1.20.
    std::printf("início até o load da página: aplicação %.0f ms, janela pura %.0f ms, razão %.2f (meta 1.2)\n",
                soma_app / rodadas, soma_pura / rodadas, soma_app / soma_pura);
    std::printf("memória ociosa (PSS da árvore): aplicação %ld kB, janela pura %ld kB, razão %.2f (meta 1.1)\n",
                mem_app / rodadas, mem_pura / rodadas, double(mem_app) / double(mem_pura));
    srv.stop();
    t.join();
    fs::remove_all(pasta);
}
