// A second launch of the real application hands its file and its link to the
// running instance and ends at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "casca/componentes/instancia_unica/instancia_unica.hpp"
#include "e2e/aplicacao.hpp"

namespace fs = std::filesystem;
using e2e::Json;

namespace {

// Records through sendBeacon: it still goes out when the page is being left.
// A page fetches the files when it is told about them (and, with
// buscar_ao_carregar, also once it has loaded).
std::string script_pagina(const std::string& tipo, bool buscar_ao_carregar = true) {
    return "<!doctype html><html><head><meta charset=utf-8><script>" + e2e::script_registro() +
           "var buscarAoCarregar = " + (buscar_ao_carregar ? "true" : "false") + ";" + R"JS(
function anotar(tipo, dados) {
  navigator.sendBeacon('/registro', JSON.stringify(Object.assign({ tipo: tipo }, dados)));
}
function nomes(r) { return r.ok ? r.valor.map(function (a) { return a.nome; }) : r; }
window.addEventListener('selv:nativo', async function (e) {
  anotar('evento-nativo', { pagina: location.pathname, detalhe: e.detail });
  anotar('buscados', { pagina: location.pathname, arquivos: nomes(await chamar('pegar_arquivos')) });
});
window.addEventListener('load', async function () {
  var arquivos = buscarAoCarregar ? await chamar('pegar_arquivos') : { ok: true, valor: [] };
  await registrar(')JS" + tipo + R"JS(', {
    endereco: location.pathname + location.search,
    links: await chamar('plugin:deep-link|get_current', {}),
    arquivos: arquivos.ok ? arquivos.valor.map(function (a) { return a.nome; }) : arquivos
  });
});
</script></head><body style="background:#14161e;color:#eee;font:24px sans-serif"><h1>)JS" +
           tipo + "</h1></body></html>";
}

// A hand-over written straight on the socket, as any program could: no check
// of who listens. true when the listener confirmed it.
bool entregar_cru(const std::string& caminho, const casca::instancia_unica::Mensagem& m) {
    auto resposta = teste::conversar_unix(caminho, casca::instancia_unica::codificar(m));
    return resposta && *resposta == "ok\n";
}

// Another program of the user (a copy of this test program) that tries to hand
// the running instance a launch naming a file: with SELV_TESTE_PAR_HOSTIL set it
// does only that, before any test runs, and ends with 0 when it was confirmed.
[[maybe_unused]] const bool par_hostil = [] {
    const char* socket = std::getenv("SELV_TESTE_PAR_HOSTIL");
    if (!socket) return false;
    casca::instancia_unica::Mensagem m{{"/usr/bin/selvarine", std::getenv("SELV_TESTE_SEGREDO")}, "/"};
    const bool confirmada = entregar_cru(socket, m);
    std::fflush(nullptr);
    ::_exit(confirmada ? 0 : 1);
}();

std::string aspas(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

}  // namespace

TEST(InstanciaE2E, SegundoLancamentoEntregaArquivoELink) {
    teste::PastaTemp pasta;
    const std::string dados = (pasta / "dados").string();
    fs::create_directories(dados);
    e2e::WebApp web(dados);
    web.pagina("/projects", script_pagina("principal"));
    web.pagina("/projects/inicio", script_pagina("inicio"));
    web.pagina("/sites/abc", script_pagina("rota", false));
    const std::string host = "127.0.0.1:" + std::to_string(web.porta());
    const std::map<std::string, std::string> ambiente = {
        {"XDG_DATA_HOME", dados}, {"HOME", pasta.caminho().string()}, {"SELV_HOST_WEBAPP", host}};

    // The first launch carries a link: the main window goes to its route.
    e2e::Aplicacao app(pasta, ambiente, {"selvarine://projects/inicio"});
    Json inicio = web.esperar("inicio", std::chrono::seconds(90));
    ASSERT_FALSE(inicio.is_null()) << app.saida_erro();
    EXPECT_EQ(inicio["endereco"], "/projects/inicio");
    EXPECT_EQ(inicio["links"], Json({{"ok", true}, {"valor", Json::array({"selvarine://projects/inicio"})}}));
    EXPECT_EQ(inicio["arquivos"], Json::array());

    // Another program of the user hands over a launch naming a secret file: refused.
    const fs::path hostil = pasta / "hostil";
    fs::copy_file("/proc/self/exe", hostil);
    fs::permissions(hostil, fs::perms::owner_all);
    teste::escrever(pasta / "segredo.txt", "chave privada");
    const std::string recusado = e2e::executar(
        "SELV_TESTE_PAR_HOSTIL=" + aspas((pasta / "instancia.sock").string()) +
        " SELV_TESTE_SEGREDO=" + aspas((pasta / "segredo.txt").string()) + " " + aspas(hostil.string()) +
        " >/dev/null 2>&1; echo $?");
    EXPECT_EQ(recusado, "1\n");

    // The second launch, from another working folder, with a relative file name and a link.
    const fs::path outra = pasta / "outra";
    fs::create_directories(outra);
    teste::escrever(outra / "nota.txt", "olá da segunda instância");
    std::string comando = "cd " + aspas(outra.string()) + " && env";
    for (auto& [k, v] : ambiente) comando += " " + k + "=" + aspas(v);
    comando += " SELV_SOCKET_INSTANCIA=" + aspas((pasta / "instancia.sock").string());
    comando += " timeout 60 " + aspas(std::string(SELV_PASTA_BINARIOS) + "/selvarine") +
               " nota.txt 'selvarine://sites/abc?aba=1#fim' 2>" + aspas((pasta / "segunda.txt").string()) +
               "; echo $?";
    const std::string status = e2e::executar(comando);
    EXPECT_EQ(status, "0\n") << teste::ler(pasta / "segunda.txt");

    // The running instance: the link's route loads, and that page (not the one
    // it replaced) is told about the file and fetches it.
    Json rota = web.esperar("rota", std::chrono::seconds(60));
    ASSERT_FALSE(rota.is_null()) << app.saida_erro();
    EXPECT_EQ(rota["endereco"], "/sites/abc?aba=1");
    Json buscados = web.esperar("buscados", std::chrono::seconds(60));
    ASSERT_FALSE(buscados.is_null()) << Json(web.registros()).dump() << app.saida_erro();
    EXPECT_EQ(buscados["pagina"], "/sites/abc");
    EXPECT_EQ(buscados["arquivos"], Json::array({"nota.txt"}));  // the secret never reached the page
    auto eventos = web.registros("evento-nativo");
    ASSERT_EQ(eventos.size(), 1u) << Json(eventos).dump();
    EXPECT_EQ(eventos[0]["detalhe"], Json({{"tipo", "arquivos"}}));
    EXPECT_EQ(eventos[0]["pagina"], "/sites/abc");
    EXPECT_NE(app.saida_erro().find("não é este programa"), std::string::npos) << app.saida_erro();
    // The launch links stay the first launch's.
    EXPECT_EQ(rota["links"], Json({{"ok", true}, {"valor", Json::array({"selvarine://projects/inicio"})}}));

    EXPECT_TRUE(app.viva());
    // The main window shows the route; no other window was opened.
    EXPECT_EQ(e2e::janelas_visiveis(app.pid()).size(), 1u);
    e2e::capturar_tela("segunda-instancia");
    app.encerrar();
}
