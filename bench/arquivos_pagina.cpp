// Files handed to the page while the application is in use: a second launch
// hands five files of 10 MiB to the main window, whose page fetches them with
// pegar_arquivos; meanwhile the page of an extra window calls a cheap command
// (info_plataforma) every 10 ms. Prints the worst, 99th-percentile and median
// round-trip of the cheap command while the files are read, encoded and carried
// to the page, and how long pegar_arquivos took to answer.
//   bench_arquivos_pagina      (needs a display and a D-Bus session: run under
//                               dbus-run-session -- xvfb-run -a)
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// PAGINA is served for every GET path and plays two roles, chosen by the query. With
// source=desktop it is the main window: it opens an extra window at /medidor and, on a native
// event of type 'arquivos', times pegar_arquivos and posts the time, file count and summed base64
// length to /arquivos. Otherwise it posts /pronta and calls info_plataforma in a loop 10 ms apart.
// It polls /estado every 50 ms, starts collecting on 'medir' and posts the collected times to
// /tempos on 'parar'.
const char* PAGINA = R"HTML(<!doctype html><html><head><meta charset=utf-8><script>
var C = function () { return window.__CASCA__; };
var principal = location.search.indexOf('source=desktop') >= 0;
function enviar(caminho, dados) { return fetch(caminho, { method: 'POST', body: JSON.stringify(dados || {}) }); }
async function medir() {
  var tempos = [], medindo = false;
  setInterval(function () {
    fetch('/estado', { cache: 'no-store' }).then(function (r) { return r.text(); }).then(function (t) {
      if (t === 'medir' && !medindo) { medindo = true; tempos = []; }
      if (t === 'parar' && medindo) { medindo = false; enviar('/tempos', { tempos: tempos }); }
    });
  }, 50);
  for (;;) {
    var t = performance.now();
    await C().invoke('info_plataforma');
    if (medindo) tempos.push(performance.now() - t);
    await new Promise(function (f) { setTimeout(f, 10); });
  }
}
window.addEventListener('load', function () {
  if (!principal) { enviar('/pronta'); medir(); return; }
  C().invoke('nova_janela', { caminho: '/medidor' });
});
window.addEventListener('selv:nativo', async function (e) {
  if (!principal || !e.detail || e.detail.tipo !== 'arquivos') return;
  var t = performance.now();
  var r = await C().invoke('pegar_arquivos');
  var d = performance.now() - t;
  enviar('/arquivos', { ms: d, n: r.length, bytes: r.reduce(function (s, a) { return s + a.base64.length; }, 0) });
});
</script></head><body style="background:#14161e"></body></html>)HTML";

// State shared between the server's handler threads and main. Every field is read and written
// under m. The POST handler notifies cv so that main's waits re-check their predicates.
struct Estado {
    std::mutex m;
    std::condition_variable cv;
    // What /estado tells the measuring page: "esperar" until the run begins, then "medir", then
    // "parar".
    std::string fase = "esperar";
    bool pronta = false;
    // Both stay null until their POST arrives, and main's waits test exactly that.
    Json arquivos, tempos;
};

}  // namespace

int main() {
    // The folder is named after this process's pid, so two runs at once use different folders. It
    // is removed at the end together with everything written into it.
    const fs::path pasta = fs::temp_directory_path() / ("selv-bench-arquivos-" + std::to_string(getpid()));
    const fs::path dados = pasta / "dados";
    fs::create_directories(dados);
    // The certificate is stored inside the data folder, which the child later receives as
    // XDG_DATA_HOME, so it is removed together with pasta.
    auto cert = tls_local::carregar_ou_gerar((dados / "com.selvarine.desktop/interno/tls").string());
    if (!cert) {
        std::fprintf(stderr, "certificado: %s\n", cert.error().c_str());
        return 1;
    }
    Estado e;
    httplib::SSLServer srv(cert->caminho_cert.c_str(), cert->caminho_chave.c_str());
    srv.Get("/estado", [&](const httplib::Request&, httplib::Response& r) {
        std::lock_guard l(e.m);
        r.set_content(e.fase, "text/plain");
    });
    // cpp-httplib tries handlers in the order they were registered. /estado must therefore come
    // before this catch-all, or the page would get HTML back instead of the phase.
    srv.Get(".*", [](const httplib::Request&, httplib::Response& r) { r.set_content(PAGINA, "text/html"); });
    srv.Post("/(pronta|arquivos|tempos)", [&](const httplib::Request& q, httplib::Response& r) {
        {
            std::lock_guard l(e.m);
            // Each field is set under the lock, and notify_all runs after the lock is released.
            if (q.path == "/pronta") e.pronta = true;
            if (q.path == "/arquivos") e.arquivos = Json::parse(q.body, nullptr, false);
            if (q.path == "/tempos") e.tempos = Json::parse(q.body, nullptr, false);
        }
        e.cv.notify_all();
        r.set_content("ok", "text/plain");
    });
    // The server binds an ephemeral loopback port and listens on its own thread, so main is free
    // to fork and wait. The port reaches the application through SELV_HOST_WEBAPP.
    const int porta = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });

    const std::string bin = std::string(SELV_PASTA_BINARIOS) + "/selvarine";
    const std::string socket = (pasta / "instancia.sock").string();
    // The variables are set before either fork, so both launches inherit them. The update and
    // builder addresses point at loopback port 9.
    setenv("XDG_DATA_HOME", dados.c_str(), 1);
    setenv("HOME", pasta.c_str(), 1);
    setenv("SELV_SOCKET_INSTANCIA", socket.c_str(), 1);
    setenv("SELV_HOST_WEBAPP", ("127.0.0.1:" + std::to_string(porta)).c_str(), 1);
    setenv("SELV_URL_ATUALIZACAO", "https://127.0.0.1:9/desktop/latest.json", 1);
    setenv("SELV_API_BUILDER", "https://127.0.0.1:9", 1);
    pid_t app = fork();
    if (app == 0) {
        // The child gets its own process group, so the kill(-app) at the end reaches the
        // application and every process it started.
        setpgid(0, 0);
        execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits up to segundos for pred under e.m and returns pred's last value, which is false on a
    // timeout.
    auto esperar = [&](auto pred, int segundos) {
        std::unique_lock l(e.m);
        return e.cv.wait_for(l, std::chrono::seconds(segundos), pred);
    };
    // Waits up to 90 s for the extra window's page to post /pronta. If it never does, ok is false
    // and no files are written or launched.
    bool ok = esperar([&] { return e.pronta; }, 90);
    // Five files of 10 MiB of varied bytes.
    std::vector<std::string> args = {bin};
    for (int i = 0; ok && i < 5; ++i) {
        const fs::path p = pasta / ("arquivo-" + std::to_string(i) + ".bin");
        std::ofstream f(p, std::ios::binary);
        std::string bloco(1 << 20, '\0');
        // Byte k of file i is (k*131 + i*7) & 0xff. For file 1, byte 2 gives 269 & 0xff = 13. The
        // 1 MiB block is written ten times, giving 10 MiB per file.
        for (std::size_t k = 0; k < bloco.size(); ++k) bloco[k] = static_cast<char>((k * 131 + i * 7) & 0xff);
        for (int m = 0; m < 10; ++m) f.write(bloco.data(), static_cast<std::streamsize>(bloco.size()));
        args.push_back(p.string());
    }
    if (ok) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the windows settle
        {
            std::lock_guard l(e.m);
            e.fase = "medir";
        }
        // Pausing 300 ms gives the page, which polls every 50 ms, time to see "medir" and start
        // collecting before the launch.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = std::chrono::steady_clock::now();
        pid_t segunda = fork();
        if (segunda == 0) {
            std::vector<char*> v;
            for (auto& a : args) v.push_back(a.data());
            v.push_back(nullptr);
            execv(bin.c_str(), v.data());
            _exit(127);
        }
        int st = 0;
        // Reaps the second launch first. The 120 s wait for /arquivos starts only after that,
        // while total counts from just before the fork.
        waitpid(segunda, &st, 0);
        ok = esperar([&] { return !e.arquivos.is_null(); }, 120);
        const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // The cheap command is sampled for a further 300 ms after the files arrive before
        // collection stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard l(e.m);
            e.fase = "parar";
        }
        // The short-circuit skips the wait when the files never arrived.
        ok = ok && esperar([&] { return !e.tempos.is_null(); }, 30);
        if (ok) {
            std::vector<double> v = e.tempos.value("tempos", std::vector<double>{});
            std::sort(v.begin(), v.end());
            // The median uses index size/2, which is the upper one of two middles: 7 values give
            // index 3 and 8 values give index 4.
            const double pior = v.empty() ? 0 : v.back(), mediana = v.empty() ? 0 : v[v.size() / 2];
            // The index is min(n-1, n*99/100). With 300 calls it is 297. With 50 calls it is 49,
            // so below 100 calls the p99 equals the worst.
            const double p99 = v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
            std::printf("5 × 10 MiB entregues à página: pegar_arquivos respondeu em %.0f ms (%d arquivos, %.0f MB em base64); "
                        "do lançamento à resposta %.0f ms\n",
                        e.arquivos.value("ms", 0.0), e.arquivos.value("n", 0), e.arquivos.value("bytes", 0.0) / 1e6,
                        total);
            std::printf("comando barato (info_plataforma) de outra janela enquanto isso: pior %.1f ms, p99 %.1f ms, "
                        "mediana %.1f ms, %zu chamadas\n",
                        pior, p99, mediana, v.size());
        }
    }
    if (!ok) std::fprintf(stderr, "a medição não se completou\n");
    // SIGTERM goes to the whole group and the application is then reaped. srv.stop makes
    // listen_after_bind return so that join can finish.
    kill(-app, SIGTERM);
    int st = 0;
    waitpid(app, &st, 0);
    srv.stop();
    t.join();
    fs::remove_all(pasta);
    return ok ? 0 : 1;
}
