// Five files of 10 MiB handed to the page by a second launch: the page gets
// exactly their bytes, under a strict Content-Security-Policy, and the page of
// another window keeps getting answers to a cheap command while they are
// carried to the page that asked for them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "comum/digest.hpp"
#include "e2e/aplicacao.hpp"

namespace fs = std::filesystem;
using e2e::Json;

namespace {

// Only the page's own origin may be reached; no eval, no other scripts.
const char* POLITICA =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'";

// The main window's page: opens the measuring window, then fetches the files
// it is told about, decodes them and records their digests with the moments
// it asked and got the answer. It also tries the bridge's answer scheme from
// its own script, which its policy blocks.
std::string pagina_principal() {
    return "<!doctype html><html><head><meta charset=utf-8><script>" + e2e::script_registro() + R"JS(
var violacoes = [];
document.addEventListener('securitypolicyviolation', function (e) {
  violacoes.push({ uri: e.blockedURI, diretiva: e.violatedDirective });
});
function hex(buf) {
  return Array.prototype.map.call(new Uint8Array(buf), function (b) { return (b + 256).toString(16).slice(1); }).join('');
}
var tentativa = fetch('casca-resposta://corpo/00000000000000000000000000000000').then(
  function () { return 'aberto'; }, function () { return 'recusado'; });
window.addEventListener('load', async function () {
  var r = await chamar('nova_janela', { caminho: '/medidor' });
  registrar('principal', { janela: r });
});
window.addEventListener('selv:nativo', async function (e) {
  if (!e.detail || e.detail.tipo !== 'arquivos') return;
  var pedido = Date.now();
  var r = await chamar('pegar_arquivos');
  var recebido = Date.now();
  if (!r.ok) { registrar('arquivos', { erro: r.erro }); return; }
  var lista = [];
  for (var i = 0; i < r.valor.length; i++) {
    var a = r.valor[i], bin = atob(a.base64), u = new Uint8Array(bin.length);
    for (var k = 0; k < bin.length; k++) u[k] = bin.charCodeAt(k);
    lista.push({ nome: a.nome, tipo: a.tipo, origem: a.origem, tamanho: u.length,
                 sha256: hex(await crypto.subtle.digest('SHA-256', u)) });
  }
  registrar('arquivos', { pedido: pedido, recebido: recebido, lista: lista,
                          tentativa: await tentativa, violacoes: violacoes });
});
</script></head><body style="background:#14161e"></body></html>)JS";
}

// The extra window's page: calls info_plataforma every 10 ms and keeps the
// moment of each answer; reports them when the test asks.
std::string pagina_medidor() {
    return "<!doctype html><html><head><meta charset=utf-8><script>" + e2e::script_registro() + R"JS(
var respostas = [], falhas = [], avisada = false, relatado = false;
async function medir() {
  for (;;) {
    var r = await chamar('info_plataforma');
    if (r.ok) respostas.push(Date.now()); else falhas.push(r.erro);
    if (!avisada) { avisada = true; registrar('medidor-pronto', { valor: r }); }
    await new Promise(function (f) { setTimeout(f, 10); });
  }
}
setInterval(function () {
  if (relatado) return;
  fetch('/sinal/relatorio', { cache: 'no-store' }).then(function (r) {
    if (!r.ok || relatado) return;
    relatado = true;
    registrar('medidor', { respostas: respostas, falhas: falhas });
  }, function () {});
}, 200);
window.addEventListener('load', medir);
</script></head><body style="background:#1e1614"></body></html>)JS";
}

std::string aspas(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// Five files of 10 MiB of varied bytes, each different; their names.
std::vector<std::string> escrever_cinco(const teste::PastaTemp& pasta, std::vector<std::string>* digests = nullptr) {
    std::vector<std::string> nomes;
    for (int i = 0; i < 5; ++i) {
        std::string conteudo(10u << 20, '\0');
        std::uint32_t x = 0x9e3779b9u * static_cast<std::uint32_t>(i + 1);
        for (auto& c : conteudo) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x >> 24);
        }
        nomes.push_back("arquivo-" + std::to_string(i) + ".bin");
        std::ofstream(pasta / nomes.back(), std::ios::binary).write(conteudo.data(),
                                                                  static_cast<std::streamsize>(conteudo.size()));
        if (digests) digests->push_back(comum::sha256_hex(conteudo));
    }
    return nomes;
}

// A second launch that names the files: it hands them to the running instance
// and ends; its exit status and standard error.
std::string segunda_execucao(const teste::PastaTemp& pasta, const std::map<std::string, std::string>& ambiente,
                             const std::vector<std::string>& nomes) {
    std::string comando = "cd " + aspas(pasta.caminho().string()) + " && env";
    for (auto& [k, v] : ambiente) comando += " " + k + "=" + aspas(v);
    comando += " SELV_SOCKET_INSTANCIA=" + aspas((pasta / "instancia.sock").string());
    comando += " timeout 60 " + aspas(std::string(SELV_PASTA_BINARIOS) + "/selvarine");
    for (auto& n : nomes) comando += " " + n;
    comando += " 2>" + aspas((pasta / "segunda.txt").string()) + "; echo $?";
    return e2e::executar(comando);
}

// The private memory of a process that it has written to (kB), from
// /proc/PID/smaps_rollup; -1 when it cannot be read.
long memoria_privada(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string linha;
    while (std::getline(f, linha))
        if (linha.rfind("Private_Dirty:", 0) == 0) return std::strtol(linha.c_str() + 14, nullptr, 10);
    return -1;
}

}  // namespace

TEST(ArquivosE2E, CincoArquivosGrandesChegamInteirosSemPararAsOutrasJanelas) {
    teste::PastaTemp pasta;
    const std::string dados = (pasta / "dados").string();
    fs::create_directories(dados);
    e2e::WebApp web(dados);
    web.pagina("/projects", pagina_principal());
    web.politica("/projects", POLITICA);
    web.pagina("/medidor", pagina_medidor());
    web.politica("/medidor", POLITICA);
    const std::string host = "127.0.0.1:" + std::to_string(web.porta());
    const std::map<std::string, std::string> ambiente = {
        {"XDG_DATA_HOME", dados}, {"HOME", pasta.caminho().string()}, {"SELV_HOST_WEBAPP", host}};

    e2e::Aplicacao app(pasta, ambiente);
    Json pronto = web.esperar("medidor-pronto", std::chrono::seconds(120));
    ASSERT_FALSE(pronto.is_null()) << Json(web.registros()).dump() << app.saida_erro();
    EXPECT_EQ(pronto["valor"]["ok"], true) << pronto.dump();

    // Five files of 10 MiB; a second launch names them.
    std::vector<std::string> digests;
    const std::vector<std::string> nomes = escrever_cinco(pasta, &digests);
    EXPECT_EQ(segunda_execucao(pasta, ambiente, nomes), "0\n") << teste::ler(pasta / "segunda.txt");

    Json arquivos = web.esperar("arquivos", std::chrono::seconds(300));
    ASSERT_FALSE(arquivos.is_null()) << Json(web.registros()).dump() << app.saida_erro();
    ASSERT_TRUE(arquivos.contains("lista")) << arquivos.dump();

    // Exactly the bytes of each file, in order.
    const Json& lista = arquivos["lista"];
    ASSERT_EQ(lista.size(), 5u) << lista.dump();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(lista[i]["nome"], nomes[i]);
        EXPECT_EQ(lista[i]["origem"], "arquivo");
        EXPECT_EQ(lista[i]["tamanho"], 10u << 20);
        EXPECT_EQ(lista[i]["sha256"], digests[i]) << nomes[i];
    }

    // The page's policy holds for its own scripts: its fetch of the answer
    // scheme was blocked, while the bridge's fetch of the answer went through.
    EXPECT_EQ(arquivos["tentativa"], "recusado");
    bool bloqueada = false;
    for (auto& v : arquivos["violacoes"])
        bloqueada = bloqueada || v.value("uri", "").starts_with("casca-resposta");
    EXPECT_TRUE(bloqueada) << arquivos["violacoes"].dump();

    // The other window was answered all along: while the page waited for the
    // files, no pause between two answers of its cheap command took as much as
    // half of that wait (the whole answer carried in one main-thread step did).
    web.pagina("/sinal/relatorio", "{}");
    Json medidor = web.esperar("medidor", std::chrono::seconds(60));
    ASSERT_FALSE(medidor.is_null()) << app.saida_erro();
    EXPECT_EQ(medidor["falhas"], Json::array());
    const double pedido = arquivos["pedido"].get<double>(), recebido = arquivos["recebido"].get<double>();
    std::vector<double> marcas = {pedido};
    for (auto& t : medidor["respostas"])
        if (t.get<double>() > pedido && t.get<double>() < recebido) marcas.push_back(t.get<double>());
    marcas.push_back(recebido);
    double maior = 0;
    for (std::size_t i = 1; i < marcas.size(); ++i) maior = std::max(maior, marcas[i] - marcas[i - 1]);
    EXPECT_GT(marcas.size(), 2u) << "no answer while the page waited";
    EXPECT_LT(maior, (recebido - pedido) / 4) << "answers of the other window: " << marcas.size() - 2
                                              << ", wait " << recebido - pedido << " ms";

    EXPECT_TRUE(app.viva());
    app.encerrar();
}

// The page asks for its files and reloads at once, twenty times: every answer
// is left unfetched, some of them finished only after the new document came.
// None is kept, and the application's private memory comes back to about what
// it was before the first hand-over.
TEST(ArquivosE2E, RespostasNuncaBuscadasDevolvemAMemoria) {
    teste::PastaTemp pasta;
    const std::string dados = (pasta / "dados").string();
    fs::create_directories(dados);
    e2e::WebApp web(dados);
    web.pagina("/projects", "<!doctype html><html><head><meta charset=utf-8><script>" + e2e::script_registro() + R"JS(
window.addEventListener('load', function () { registrar('carregada', {}); });
window.addEventListener('selv:nativo', function (e) {
  if (!e.detail || e.detail.tipo !== 'arquivos') return;
  window.__CASCA__.invoke('pegar_arquivos');
  location.reload();
});
</script></head><body></body></html>)JS");
    const std::map<std::string, std::string> ambiente = {{"XDG_DATA_HOME", dados},
                                                         {"HOME", pasta.caminho().string()},
                                                         {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())}};
    e2e::Aplicacao app(pasta, ambiente);
    ASSERT_FALSE(web.esperar("carregada", std::chrono::seconds(120)).is_null()) << app.saida_erro();
    const std::vector<std::string> nomes = escrever_cinco(pasta);

    // Before any hand-over, once the figure holds still for a second.
    long base = memoria_privada(app.pid());
    e2e::esperar_ate(
        [&] {
            usleep(1000000);
            const long agora = memoria_privada(app.pid());
            const bool parada = std::labs(agora - base) < 1024;
            base = agora;
            return parada;
        },
        std::chrono::seconds(60));
    ASSERT_GT(base, 0);

    constexpr int VEZES = 20;
    for (int i = 1; i <= VEZES; ++i) {
        ASSERT_EQ(segunda_execucao(pasta, ambiente, nomes), "0\n") << teste::ler(pasta / "segunda.txt");
        // The page reloads once it is told about the files.
        ASSERT_GE(web.esperar_n("carregada", static_cast<std::size_t>(i) + 1, std::chrono::seconds(120)).size(),
                  static_cast<std::size_t>(i) + 1)
            << i << "\n" << app.saida_erro();
    }

    // A single answer kept would be some 70 MB.
    constexpr long FOLGA = 32 * 1024;
    long visto = 0;
    const bool voltou = e2e::esperar_ate(
        [&] {
            visto = memoria_privada(app.pid());
            return visto >= 0 && visto <= base + FOLGA;
        },
        std::chrono::seconds(60));
    std::printf("private memory: %ld kB before the hand-overs, %ld kB after\n", base, visto);
    EXPECT_TRUE(voltou) << "private memory " << visto / 1024 << " MB, " << base / 1024 << " MB before the hand-overs";
    EXPECT_TRUE(app.viva());
    app.encerrar();
}
