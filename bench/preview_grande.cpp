// A big HTML site previewed through the real application: the page calls
// preview_local_ligar and waits for the "previewLocal" event "pronto", the wait
// a user sees. The builder API answers one exchange with 20 files of 5 MB (in
// base64, as the web application sends them). Beside it, in the same rounds,
// the road by hand: the same answer fetched by a plain HTTPS client in this
// process, then the same files written straight to disk. Rounds alternate
// (application, by hand, application, …); medians and ranges are printed with
// the load average. Prints figures only.
//
//   bench_preview_grande [rounds, default 5] [files, default 20] [MB a file, default 5]
//
// Needs a display and a D-Bus session (dbus-run-session -- xvfb-run -a).
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "comum/base64.hpp"
#include "comum/http.hpp"
#include "e2e/aplicacao.hpp"
#include "fixtures/fixtures.hpp"
#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using e2e::Json;
using Relogio = std::chrono::steady_clock;

namespace {

// Each round: the test hands the page a project id through /sinal/rodadaN; the
// page starts the preview, records how long "pronto" took, then stops it.
const std::string PAGINA = "<!doctype html><html><head><meta charset=utf-8><title>Selvarine</title><script>" +
                           e2e::script_registro() + e2e::script_passos() + R"JS(
var esperando = null;
window.addEventListener('selv:nativo', function (e) {
  var d = e.detail;
  if (!esperando || !d || d.tipo !== 'previewLocal' || d.projeto !== esperando.id) return;
  if (d.status === 'pronto' || d.status === 'erro') { var f = esperando.fim; esperando = null; f(d); }
});
async function rodadas() {
  for (var i = 1;; ++i) {
    var s = await sinal('rodada' + i);
    var fim;
    var chegou = new Promise(function (f) { fim = f; });
    esperando = { id: s.id, fim: fim };
    var t0 = performance.now();
    await window.__CASCA__.invoke('preview_local_ligar', { projeto: s.id, api: 'x', token: 't' });
    var d = await chegou;
    var ms = performance.now() - t0;
    await window.__CASCA__.invoke('preview_local_desligar', { projeto: s.id });
    await registrar('fim' + i, { ms: ms, status: d.status, erro: d.erro });
  }
}
window.addEventListener('load', function () {
  registrar('pronta', {});
  rodadas().catch(function (e) { registrar('falha', { erro: String(e && e.message || JSON.stringify(e)) }); });
});
</script></head><body><h1>Meus projetos</h1></body></html>)JS";

double mediana(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string carga() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::string projeto(int n) {
    char b[32];
    std::snprintf(b, sizeof b, "%024x", 0xab0000 + n);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const int rodadas = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int n_arquivos = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    const std::size_t tamanho = (argc > 3 ? std::max(1, std::atoi(argv[3])) : 5) * std::size_t{1'000'000};

    // Data folder and home outside /tmp, as a user has them; a user who
    // cannot write the build tree works in its home folder.
    const char* home_usuario = std::getenv("HOME");
    const fs::path raiz = ::access(SELV_PASTA_BINARIOS, W_OK) == 0 || !home_usuario
                              ? fs::path(SELV_PASTA_BINARIOS) / "bench-preview-grande"
                              : fs::path(home_usuario) / "bench-preview-grande";
    fs::remove_all(raiz);
    const fs::path dados = raiz / "dados", home = raiz / "home", direto = raiz / "direto";
    fs::create_directories(home);
    fs::create_directories(dados);

    // The answer: random bytes, base64 in the "files" member.
    std::vector<std::pair<std::string, std::string>> conteudo;
    std::string resposta;
    {
        std::mt19937_64 g(42);
        Json files = Json::object(), hashes = Json::object();
        files["index.html"] = comum::base64_codificar("<!doctype html><title>grande</title><h1>grande</h1>");
        for (int i = 0; i < n_arquivos; ++i) {
            std::string nome = "midia/arquivo" + std::to_string(i) + ".bin";
            std::string bytes(tamanho, '\0');
            for (auto& c : bytes) c = static_cast<char>(g());
            files[nome] = comum::base64_codificar(bytes);
            hashes[nome] = "h" + std::to_string(i);
            conteudo.emplace_back(nome, std::move(bytes));
        }
        resposta = Json{{"body", {{"modo", "html"}, {"raiz", ""}, {"files", files}, {"hashes", hashes}, {"completo", true}}}}
                       .dump();
    }

    e2e::WebApp web(dados.string());
    web.pagina("/projects", PAGINA);
    auto proprio = tls_local::carregar_ou_gerar((dados / "com.selvarine.desktop/interno/tls").string());
    if (!proprio) {
        std::fprintf(stderr, "certificate: %s\n", proprio.error().c_str());
        return 1;
    }
    // The builder API: the prepared answer, sent as it is (the charset
    // parameter keeps cpp-httplib from compressing it).
    e2e::ServidorHttps api(*proprio);
    api.srv().Post(R"(/projects/([^/]+)/local)", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(resposta.size(), "application/json; charset=utf-8",
                                 [&](std::size_t desde, std::size_t n, httplib::DataSink& sink) {
                                     return sink.write(resposta.data() + desde, std::min<std::size_t>(n, 1 << 20));
                                 });
    });
    api.iniciar();

    teste::PastaTemp pasta;
    e2e::Aplicacao app(pasta, {{"XDG_DATA_HOME", dados.string()},
                               {"HOME", home.string()},
                               {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())},
                               {"SELV_API_BUILDER", api.base()},
                               {"SELV_CA_EXTRA", proprio->caminho_cert},
                               {"LANG", "pt_BR.UTF-8"}});
    if (web.esperar("pronta", std::chrono::seconds(90)).is_null()) {
        std::fprintf(stderr, "the page did not load: %s\n", app.saida_erro().c_str());
        return 1;
    }
    ::setenv("SELV_CA_EXTRA", proprio->caminho_cert.c_str(), 1);

    std::printf("a %d x %zu MB HTML site (answer %.1f MB): from preview_local_ligar to \"pronto\" in the page,\n"
                "against the same answer fetched and the files written by hand; %d interleaved rounds\n",
                n_arquivos, tamanho / 1'000'000, resposta.size() / 1e6, rodadas);
    std::printf("load average at the start: %s\n", carga().c_str());
    std::vector<double> t_app, t_troca, t_escrita, razoes;
    for (int r = 1; r <= rodadas; ++r) {
        web.pagina("/sinal/rodada" + std::to_string(r), Json{{"id", projeto(r)}}.dump());
        Json fim = web.esperar("fim" + std::to_string(r), std::chrono::seconds(120));
        if (fim.is_null() || fim.value("status", "") != "pronto") {
            std::fprintf(stderr, "round %d: %s\n%s\n", r, fim.dump().c_str(), app.saida_erro().c_str());
            for (const auto& j : web.registros()) std::fprintf(stderr, "  %s\n", j.dump().substr(0, 300).c_str());
            return 1;
        }
        const double app_ms = fim.value("ms", 0.0);
        fs::remove_all(dados / "com.selvarine.desktop/preview/sites" / projeto(r));

        // By hand: the exchange, then the files written straight to disk.
        auto cliente = comum::criar_cliente_http();
        comum::PedidoHttp p;
        p.metodo = "POST";
        p.url = api.base() + "/projects/" + projeto(r) + "/local";
        p.corpo = R"({"hashes":{}})";
        p.limite_resposta = comum::LIMITE_RESPOSTA_SYNC;
        auto t0 = Relogio::now();
        auto resp = cliente ? cliente->enviar(p) : std::unexpected(cliente.error());
        const double troca = std::chrono::duration<double, std::milli>(Relogio::now() - t0).count();
        if (!resp || resp->corpo.size() != resposta.size()) {
            std::fprintf(stderr, "exchange by hand failed: %s\n", resp ? "short answer" : resp.error().c_str());
            return 1;
        }
        t0 = Relogio::now();
        const fs::path destino = direto / std::to_string(r);
        for (const auto& [nome, bytes] : conteudo) {
            fs::path f = destino / nome;
            fs::create_directories(f.parent_path());
            std::ofstream(f, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        const double escrita = std::chrono::duration<double, std::milli>(Relogio::now() - t0).count();
        fs::remove_all(destino);

        t_app.push_back(app_ms);
        t_troca.push_back(troca);
        t_escrita.push_back(escrita);
        razoes.push_back(app_ms / (troca + escrita));
    }
    std::printf("  application, ligar to pronto: %8.1f ms (runs %.1f to %.1f)\n", mediana(t_app),
                *std::min_element(t_app.begin(), t_app.end()), *std::max_element(t_app.begin(), t_app.end()));
    std::printf("  by hand, exchange:            %8.1f ms\n", mediana(t_troca));
    std::printf("  by hand, writes:              %8.1f ms\n", mediana(t_escrita));
    std::printf("  application / by hand:        %8.2f x   (runs %.2f to %.2f)\n", mediana(razoes),
                *std::min_element(razoes.begin(), razoes.end()), *std::max_element(razoes.begin(), razoes.end()));
    std::printf("load average at the end: %s\n", carga().c_str());
    app.encerrar();
    fs::remove_all(raiz);
    return 0;
}
