// The page's commands while a fork bomb runs in a sandbox: the real
// application under the display, a web-application page that calls a command
// every 50 ms and reports the worst round trip of each second, and a bomb of
// Node.js processes under the sandbox launcher, as a project's server code
// would start it (each process starts two more every 200 ms until the sandbox
// refuses). Prints the worst round trip before, during and after the bomb.
// Prints figures only.
//
//   bench_bomba [seconds of bomb, default 20]
//
// Needs a display (xvfb-run) and /usr/bin/node.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "comum/processo.hpp"
#include "e2e/aplicacao.hpp"
#include "fixtures/fixtures.hpp"
#include "preview_local/sandbox.hpp"

namespace fs = std::filesystem;
using e2e::Json;

namespace {

const char* const BOMBA = R"JS(
const { spawn } = require('node:child_process');
let disse = false;
const dizer = (e) => { if (!disse) { disse = true; console.error('BOMBA ' + e.code); } };
const mais = () => {
  try {
    spawn(process.execPath, [__filename, 'selv-bomba'], { stdio: ['ignore', 'ignore', 'inherit'] }).on('error', dizer);
  } catch (e) { dizer(e); }
};
setInterval(() => { mais(); mais(); }, 200);
)JS";

const std::string PAGINA = "<!doctype html><html><head><meta charset=utf-8><title>Selvarine</title><script>" +
                           e2e::script_registro() + e2e::script_medidor() + R"JS(
window.addEventListener('load', async function () { await registrar('pronta', {}); medir(); });
</script></head><body><h1>Meus projetos</h1></body></html>)JS";

long agora_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int processos_da_bomba() { return teste::processos_com("selv-bomba"); }

// The worst round trip and the calls answered in the reports of (de, ate].
std::pair<double, long> pior(e2e::WebApp& web, long de, long ate) {
    double p = 0;
    long n = 0;
    for (const auto& m : web.registros("rtt")) {
        const long t = m.value("ate", 0L);
        if (t <= de || t > ate) continue;
        p = std::max(p, m.value("pior", 0.0));
        n += m.value("n", 0L);
    }
    return {p, n};
}

}  // namespace

int main(int argc, char** argv) {
    const int segundos = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
    if (!fs::exists("/usr/bin/node")) {
        std::fprintf(stderr, "no /usr/bin/node\n");
        return 1;
    }
    // Data folder and home outside /tmp, as a user has them.
    const fs::path raiz = fs::path(SELV_PASTA_BINARIOS) / "bench-bomba";
    fs::remove_all(raiz);
    const fs::path dados = raiz / "dados", home = raiz / "home";
    const fs::path preview = dados / "com.selvarine.desktop/preview", site = preview / "sites/bomba",
                   casa = preview / "casas/bomba";
    fs::create_directories(home);
    fs::create_directories(site);
    fs::create_directories(casa / ".config");
    std::ofstream(site / "bomba.js") << BOMBA;

    teste::PastaTemp pasta;
    e2e::WebApp web(dados.string());
    web.pagina("/projects", PAGINA);
    auto app = std::make_unique<e2e::Aplicacao>(
        pasta, std::map<std::string, std::string>{{"XDG_DATA_HOME", dados.string()},
                                                  {"HOME", home.string()},
                                                  {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())},
                                                  {"LANG", "pt_BR.UTF-8"}});
    if (web.esperar("pronta", std::chrono::seconds(90)).is_null()) {
        std::fprintf(stderr, "the page did not load: %s\n", app->saida_erro().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long t_bomba = agora_ms();

    // The bomb, under the launcher as the application runs a project's code.
    ::setenv("HOME", home.c_str(), 1);
    auto cmd = preview_local::montar_comando_sandbox("/usr/bin/node", preview, {site}, {}, casa);
    cmd.argv[0] = (fs::path(SELV_PASTA_BINARIOS) / "selv-sandbox").string();
    cmd.argv.push_back((site / "bomba.js").string());
    cmd.argv.push_back("selv-bomba");
    cmd.pasta = site.string();
    preview_local::definir_path(cmd, "/usr/bin/node");
    cmd.novo_grupo = true;
    cmd.saida = comum::Saida::nulo();
    const fs::path log = raiz / "bomba.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    cmd.erro = comum::Saida::descritor(fd);
    auto bomba = comum::iniciar_processo(cmd);
    ::close(fd);
    if (!bomba) {
        std::fprintf(stderr, "bomb: %s\n", bomba.error().c_str());
        return 1;
    }
    int maximo = 0;
    long t_teto = 0;
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(segundos);
    while (std::chrono::steady_clock::now() < fim) {
        maximo = std::max(maximo, processos_da_bomba());
        if (!t_teto) {
            std::ifstream f(log);
            std::string s((std::istreambuf_iterator<char>(f)), {});
            if (s.find("BOMBA ") != std::string::npos) t_teto = agora_ms();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const long t_fim = agora_ms();
    ::kill(-bomba->pid, SIGKILL);
    (void)comum::esperar(bomba->pid);
    while (processos_da_bomba() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long t_limpo = agora_ms();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long t_depois = agora_ms();

    std::string razao;
    {
        std::ifstream f(log);
        std::string s((std::istreambuf_iterator<char>(f)), {});
        auto i = s.find("BOMBA ");
        razao = i == std::string::npos ? "none" : s.substr(i + 6, s.find('\n', i) - i - 6);
    }
    auto [antes, n_antes] = pior(web, t_bomba - 5000, t_bomba);
    auto [durante, n_durante] = pior(web, t_bomba, t_fim);
    auto [no_teto, n_teto] = pior(web, t_teto ? t_teto : t_fim, t_fim);
    auto [depois, n_depois] = pior(web, t_limpo, t_depois);
    std::printf("fork bomb under the sandbox for %d s: at most %d processes, refused with %s %s\n", segundos, maximo,
                razao.c_str(), t_teto ? ("after " + std::to_string((t_teto - t_bomba) / 1000.0).substr(0, 4) + " s").c_str() : "");
    std::printf("worst page-command round trip: before %6.1f ms (%ld calls)   during %6.1f ms (%ld calls)   "
                "at the limit %6.1f ms (%ld calls)   after %6.1f ms (%ld calls)\n",
                antes, n_antes, durante, n_durante, no_teto, n_teto, depois, n_depois);
    app->encerrar();
    fs::remove_all(raiz);
    return 0;
}
