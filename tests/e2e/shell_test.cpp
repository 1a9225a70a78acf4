// The shell around the page, end to end: launch files, screen capture, menu
// accelerators, the offline page and the saved sites, with the real
// application under Xvfb against a web-application fixture on 127.0.0.1.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/aplicacao.hpp"
#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using e2e::Json;
using namespace std::chrono_literals;

namespace {

std::string b64(const std::string& dados) {
    gchar* s = g_base64_encode(reinterpret_cast<const guchar*>(dados.data()), dados.size());
    std::string r = s;
    g_free(s);
    return r;
}

// The page of the web application used here. It records its load, its size,
// every native event, and every answer of pegar_arquivos (on load and on each
// "arquivos" event; after a non-empty answer it asks once more). It polls
// /ordem for orders of the test and carries each one out once.
std::string pagina_shell(const std::string& extra = {}) {
    return "<!doctype html><html><head><meta charset=utf-8><title>Selvarine</title><script>" +
           e2e::script_registro() + e2e::script_medidas() + R"JS(
async function pegar(origem) {
  var r = await chamar('pegar_arquivos');
  await registrar('pegar', { origem: origem, resposta: r });
  if (r.ok && Array.isArray(r.valor) && r.valor.length > 0)
    await registrar('depois', { resposta: await chamar('pegar_arquivos') });
}
window.addEventListener('selv:nativo', function (e) {
  registrar('evento', { detalhe: JSON.stringify(e.detail) });
  if (e.detail && e.detail.tipo === 'arquivos') pegar('evento');
});
var ordens = {};
async function executarOrdem(o) {
  if (o.indexOf('capturar') === 0) {
    await registrar('ordem', { ordem: o, resposta: await chamar('capturar_tela') });
  } else if (o === 'sites') {
    var sites = [];
    for (var i = 0; i < 250; i++)
      sites.push({ nome: i === 0 ? 'Meu "site" \\ / ção' : 'Site ' + i, url: 'https://s' + i + '.exemplo.com/',
                   editado: 'há ' + i + ' min', extra: i });
    await registrar('ordem', { ordem: o, resposta: await chamar('guardar_sites', { sites: sites }) });
  }
}
setInterval(function () {
  fetch('/ordem', { cache: 'no-store' }).then(function (r) { return r.ok ? r.text() : ''; }).then(function (o) {
    if (o && !ordens[o]) { ordens[o] = true; executarOrdem(o); }
  }).catch(function () {});
}, 150);
window.addEventListener('load', function () {
  pegar('carga');
)JS" + extra + R"JS(
});
</script></head><body style="background:#14161e;color:#eee;font:24px sans-serif">
<h1>Meus projetos</h1><p>página de teste do shell</p></body></html>)JS";
}

// The items of every pegar_arquivos answer, in order.
std::vector<Json> itens_pegos(e2e::WebApp& web) {
    std::vector<Json> itens;
    for (auto& r : web.registros("pegar")) {
        EXPECT_EQ(r["resposta"]["ok"], true) << r.dump();
        for (auto& a : r["resposta"]["valor"]) itens.push_back(a);
    }
    return itens;
}

std::size_t eventos_arquivos(e2e::WebApp& web) {
    std::size_t n = 0;
    for (auto& r : web.registros("evento"))
        if (r["detalhe"] == R"({"tipo":"arquivos"})") ++n;
    return n;
}

// One test's folders and environment: data folder, home, temporary folder, and
// an environment that leaves the UI language to LANG.
struct Cenario {
    teste::PastaTemp pasta;
    std::string dados = (pasta / "dados").string();
    std::string tmp = (pasta / "tmp").string();
    Cenario() {
        fs::create_directories(dados);
        fs::create_directories(tmp);
    }
    std::map<std::string, std::string> ambiente(int porta, const std::string& lang = "pt_BR.UTF-8") const {
        return {{"XDG_DATA_HOME", dados},
                {"HOME", pasta.caminho().string()},
                {"TMPDIR", tmp},
                {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(porta)},
                {"LANGUAGE", ""},
                {"LC_ALL", ""},
                {"LC_MESSAGES", ""},
                {"LANG", lang}};
    }
};

}  // namespace

TEST(ShellE2E, ArquivosDaLinhaDeComando) {
    Cenario c;
    e2e::WebApp web(c.dados);
    web.pagina("/projects", pagina_shell());

    const fs::path f = c.pasta / "entrada";
    fs::create_directories(f / "uma-pasta.png");
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::string jpg("\xff\xd8\xff\xe0\0\x10JFIF", 10);
    teste::escrever(f / "imagem.png", png);
    teste::escrever(f / "FOTO.JPG", jpg);
    teste::escrever(f / "notas.md", "# Notas\n\nção");
    teste::escrever(f / "leia.txt", "texto simples");
    teste::escrever(f / "LEIAME", "sem extensão");
    {
        std::ofstream g(f / "grande.png", std::ios::binary);
    }
    fs::resize_file(f / "grande.png", 10485761);

    // Seven paths: a folder, a file one byte over the limit, five small files.
    std::vector<std::string> args = {(f / "imagem.png").string(), (f / "uma-pasta.png").string(),
                                     (f / "grande.png").string(),  (f / "FOTO.JPG").string(),
                                     (f / "notas.md").string(),    (f / "leia.txt").string(),
                                     (f / "LEIAME").string()};
    e2e::Aplicacao app(c.pasta, c.ambiente(web.porta()), args);

    ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();
    // The files were handed over at start, possibly before the page loaded:
    // the page gets them on load or on the "arquivos" event.
    ASSERT_FALSE(web.esperar("depois", 30s).is_null()) << app.saida_erro();

    std::vector<Json> itens = itens_pegos(web);
    const std::vector<Json> esperado = {
        {{"nome", "imagem.png"}, {"tipo", "image/png"}, {"base64", b64(png)}, {"origem", "arquivo"}},
        {{"nome", "FOTO.JPG"}, {"tipo", "image/jpeg"}, {"base64", b64(jpg)}, {"origem", "arquivo"}},
        {{"nome", "notas.md"}, {"tipo", "text/markdown"}, {"base64", b64("# Notas\n\nção")}, {"origem", "arquivo"}},
        {{"nome", "leia.txt"}, {"tipo", "text/plain"}, {"base64", b64("texto simples")}, {"origem", "arquivo"}},
        {{"nome", "LEIAME"}, {"tipo", "application/octet-stream"}, {"base64", b64("sem extensão")}, {"origem", "arquivo"}},
    };
    EXPECT_EQ(itens, esperado);
    // Once taken, the queue is empty.
    EXPECT_EQ(web.esperar("depois")["resposta"], Json({{"ok", true}, {"valor", Json::array()}}));
    // Whether the "arquivos" event reached the page depends on whether the
    // page had loaded when the files were handed over; it is never sent twice.
    EXPECT_LE(eventos_arquivos(web), 1u);
    std::cerr << "[e2e] \"arquivos\" events seen by the page: " << eventos_arquivos(web) << "\n";
}

TEST(ShellE2E, CapturaDeTelaPelaFerramentaNoPath) {
    Cenario c;
    e2e::WebApp web(c.dados);
    web.pagina("/projects", pagina_shell());

    // A capture tool ahead of everything on PATH: it writes a PNG to its last
    // argument, or, while "cancelar" exists, waits for "liberar" and exits 1.
    const fs::path bin = c.pasta / "bin";
    fs::create_directories(bin);
    const std::string png = teste::ler(fs::path(SELV_PASTA_FONTES) / "icons" / "32x32.png");
    const std::string imagem = png.empty() ? std::string("\x89PNG\r\n\x1a\n\0\0\0\0IEND\xae\x42\x60\x82", 20) : png;
    teste::escrever(c.pasta / "imagem.png", imagem);
    const std::string p = c.pasta.caminho().string();
    teste::escrever(bin / "maim", "#!/bin/sh\n"
                                  "echo \"$*\" >> '" + p + "/execucoes'\n"
                                  "for a; do ultimo=$a; done\n"
                                  "if [ -e '" + p + "/cancelar' ]; then\n"
                                  "  i=0; while [ ! -e '" + p + "/liberar' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                                  "  exit 1\n"
                                  "fi\n"
                                  "cp '" + p + "/imagem.png' \"$ultimo\"\n");
    fs::permissions(bin / "maim", fs::perms::owner_all);
    teste::escrever(c.pasta / "cancelar", "");

    auto amb = c.ambiente(web.porta());
    amb["PATH"] = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    e2e::Aplicacao app(c.pasta, amb);
    ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();
    ASSERT_FALSE(web.esperar("pegar", 30s).is_null());
    auto linhas = [&] {
        std::string t = teste::ler(c.pasta / "execucoes");
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
    };

    // A cancelled capture: the application hides while the tool runs, shows
    // its main window again afterwards, and gives the page nothing.
    web.pagina("/ordem", "capturar-1");
    Json ordem = web.esperar("ordem", 30s);
    ASSERT_FALSE(ordem.is_null());
    EXPECT_EQ(ordem["resposta"], Json({{"ok", true}, {"valor", nullptr}}));
    ASSERT_TRUE(e2e::esperar_ate([&] { return linhas() == 1; }, 60s)) << app.saida_erro();
    EXPECT_TRUE(e2e::janelas_visiveis(app.pid()).empty()) << "the windows stay hidden while the tool runs";
    teste::escrever(c.pasta / "liberar", "");
    EXPECT_TRUE(e2e::esperar_ate([&] { return !e2e::janelas_visiveis(app.pid()).empty(); }, 30s))
        << "the main window shows again after a cancelled capture";

    // A capture that succeeds.
    fs::remove(c.pasta / "cancelar");
    const auto antes = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    web.pagina("/ordem", "capturar-2");
    ASSERT_EQ(web.esperar_n("ordem", 2, 30s).size(), 2u);
    ASSERT_FALSE(web.esperar("depois", 60s).is_null()) << app.saida_erro();
    const auto depois = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();

    // The tool was asked for an area selection into the temporary folder.
    std::string execucoes = teste::ler(c.pasta / "execucoes");
    auto segunda = execucoes.substr(execucoes.find('\n') + 1);
    EXPECT_TRUE(segunda.starts_with("-s " + c.tmp + "/selvarine-captura-")) << execucoes;

    // Exactly one event and one record: the cancelled capture sent nothing.
    EXPECT_EQ(eventos_arquivos(web), 1u);
    auto itens = itens_pegos(web);
    ASSERT_EQ(itens.size(), 1u);
    const Json& a = itens[0];
    EXPECT_EQ(a["origem"], "captura");
    EXPECT_EQ(a["tipo"], "image/png");
    EXPECT_EQ(a["base64"], b64(imagem));
    const std::string nome = a["nome"];
    ASSERT_TRUE(nome.starts_with("captura-") && nome.ends_with(".png")) << nome;
    const long long segundos = std::stoll(nome.substr(8, nome.size() - 12));
    EXPECT_GE(segundos, antes);
    EXPECT_LE(segundos, depois);
    // The picture's file was removed after reading; the window is back.
    auto restos = [&] {
        std::vector<std::string> r;
        for (auto& e : fs::directory_iterator(c.tmp))
            if (e.path().filename().string().starts_with("selvarine-captura-")) r.push_back(e.path().string());
        return r;
    };
    EXPECT_TRUE(e2e::esperar_ate([&] { return restos().empty(); }, 10s)) << "left over: " << restos().front();
    EXPECT_FALSE(e2e::janelas_visiveis(app.pid()).empty());
    EXPECT_EQ(web.esperar("depois")["resposta"], Json({{"ok", true}, {"valor", Json::array()}}));
}

TEST(ShellE2E, AtalhosDoMenu) {
    Cenario c;
    e2e::WebApp web(c.dados);
    web.pagina("/projects", pagina_shell());
    e2e::Aplicacao app(c.pasta, c.ambiente(web.porta(), "pt_BR.UTF-8"));

    Json carga = web.esperar("carregada", 90s);
    ASSERT_FALSE(carga.is_null()) << app.saida_erro();
    auto ids = e2e::janelas_visiveis(app.pid());
    ASSERT_EQ(ids.size(), 1u) << app.saida_erro();
    const std::string principal = ids[0];
    // The menu bar in Portuguese.
    EXPECT_TRUE(fs::exists(e2e::capturar_tela("shell-menu-pt")));

    // Ctrl+= zooms in: the page's CSS viewport gets narrower (or its pixel ratio larger).
    e2e::teclar(principal, "ctrl+equal");
    Json tamanho = web.esperar("tamanho", 30s);
    ASSERT_FALSE(tamanho.is_null()) << "no resize after Ctrl+=\n" << app.saida_erro();
    EXPECT_TRUE(tamanho["largura"].get<double>() < carga["largura"].get<double>() ||
                tamanho["dpr"].get<double>() > carga["dpr"].get<double>())
        << tamanho.dump() << " after " << carga.dump();

    // Ctrl+Shift+P ("publicar") is performed by the page: it gets the menu event.
    e2e::teclar(principal, "ctrl+shift+p");
    ASSERT_TRUE(e2e::esperar_ate([&] {
        for (auto& r : web.registros("evento"))
            if (r["detalhe"] == R"({"acao":"publicar","tipo":"menu"})") return true;
        return false;
    })) << "no menu event for publicar\n" << app.saida_erro();

    // Ctrl+Shift+N opens a second window at the web application's projects page.
    e2e::teclar(principal, "ctrl+shift+n");
    auto cargas = web.esperar_n("carregada", 2, 60s);
    ASSERT_EQ(cargas.size(), 2u) << app.saida_erro();
    EXPECT_EQ(cargas[1]["href"], "https://127.0.0.1:" + std::to_string(web.porta()) + "/projects");
    EXPECT_TRUE(e2e::esperar_ate([&] { return e2e::janelas_visiveis(app.pid()).size() == 2; }));
    EXPECT_TRUE(fs::exists(e2e::capturar_tela("shell-duas-janelas")));
}

class ShellE2EIdioma : public testing::TestWithParam<const char*> {};

TEST_P(ShellE2EIdioma, MenuNoIdiomaDoAmbiente) {
    Cenario c;
    e2e::WebApp web(c.dados);
    web.pagina("/projects", pagina_shell());
    const std::string lang = GetParam();
    e2e::Aplicacao app(c.pasta, c.ambiente(web.porta(), lang));
    ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();
    ASSERT_TRUE(e2e::esperar_ate([&] { return !e2e::janelas_visiveis(app.pid()).empty(); }));
    EXPECT_TRUE(fs::exists(e2e::capturar_tela("shell-menu-" + lang.substr(0, 2))));
}

INSTANTIATE_TEST_SUITE_P(ShellIdiomas, ShellE2EIdioma, testing::Values("es_ES.UTF-8", "en_US.UTF-8"),
                         [](const auto& i) { return std::string(i.param).substr(0, 2); });

namespace {

// Eight saved sites in the file the page keeps ("sites-offline.json").
void salvar_oito_sites(const Cenario& c) {
    std::string sites = "[";
    for (int i = 1; i <= 8; ++i) {
        if (i > 1) sites += ",";
        sites += R"({"nome":"Site salvo )" + std::to_string(i) + R"(","url":"https://site)" + std::to_string(i) +
                 R"(.exemplo.com/","editado":"há )" + std::to_string(i) + R"( dias"})";
    }
    sites += "]";
    teste::escrever(fs::path(c.dados) / "com.selvarine.desktop" / "sites-offline.json", sites);
}

}  // namespace

// Started while the web application cannot be reached: the offline page, then
// the web application once it answers.
TEST(ShellE2E, PaginaOfflineAteOServidorResponder) {
    Cenario c;
    // The certificate exists before the application starts, as after any
    // earlier run; the server started later serves the same one.
    ASSERT_TRUE(tls_local::carregar_ou_gerar(c.dados + "/com.selvarine.desktop/interno/tls"));
    salvar_oito_sites(c);

    const int porta = e2e::porta_livre();
    e2e::Aplicacao app(c.pasta, c.ambiente(porta));
    ASSERT_TRUE(e2e::esperar_ate([&] { return !e2e::janelas_visiveis(app.pid()).empty(); }, 90s))
        << app.saida_erro();
    // No event tells when the offline page has been painted: give it a moment
    // for the screenshot.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(fs::exists(e2e::capturar_tela("shell-offline")));
    EXPECT_TRUE(app.viva());

    // The web application comes up on that port: the offline page retries
    // every five seconds and moves to it.
    e2e::WebApp web(c.dados, porta);
    web.pagina("/projects", pagina_shell());
    Json carga = web.esperar("carregada", 20s);
    // The retry is a fetch from the offline page: it must accept the server's
    // certificate (the application's own) before any page of that host loaded.
    ASSERT_FALSE(carga.is_null()) << "still offline after the server came up\n" << app.saida_erro();
    EXPECT_EQ(carga["href"], "https://127.0.0.1:" + std::to_string(porta) + "/projects?source=desktop");
    EXPECT_TRUE(fs::exists(e2e::capturar_tela("shell-online")));
}

TEST(ShellE2E, GuardarSitesMantemOsPrimeiros200) {
    Cenario c;
    e2e::WebApp web(c.dados);
    web.pagina("/projects", pagina_shell());
    web.pagina("/ordem", "sites");
    e2e::Aplicacao app(c.pasta, c.ambiente(web.porta()));
    Json r = web.esperar("ordem", 90s);
    ASSERT_FALSE(r.is_null()) << app.saida_erro();
    EXPECT_EQ(r["resposta"], Json({{"ok", true}, {"valor", nullptr}}));

    auto str = [](const std::string& s) { return Json(s).dump(); };
    std::string esperado = "[";
    for (int i = 0; i < 200; ++i) {
        if (i) esperado += ",";
        const std::string nome = i == 0 ? "Meu \"site\" \\ / ção" : "Site " + std::to_string(i);
        esperado += "{\"nome\":" + str(nome) + ",\"url\":" + str("https://s" + std::to_string(i) + ".exemplo.com/") +
                    ",\"editado\":" + str("há " + std::to_string(i) + " min") + "}";
    }
    esperado += "]";
    const std::string arquivo = teste::ler(fs::path(c.dados) / "com.selvarine.desktop" / "sites-offline.json");
    EXPECT_EQ(arquivo, esperado);
}

// The web application goes away while the application runs and comes back: a
// window opened meanwhile shows the offline page and then moves to the web
// application by itself.
TEST(ShellE2E, ConexaoVoltaNumaJanelaAbertaOffline) {
    Cenario c;
    salvar_oito_sites(c);
    auto web = std::make_unique<e2e::WebApp>(c.dados);
    const int porta = web->porta();
    web->pagina("/projects", pagina_shell());
    e2e::Aplicacao app(c.pasta, c.ambiente(porta, "en_US.UTF-8"));
    ASSERT_FALSE(web->esperar("carregada", 90s).is_null()) << app.saida_erro();
    auto ids = e2e::janelas_visiveis(app.pid());
    ASSERT_EQ(ids.size(), 1u);

    // The server stops; a new window cannot reach it.
    web.reset();
    e2e::teclar(ids[0], "ctrl+shift+n");
    ASSERT_TRUE(e2e::esperar_ate([&] { return e2e::janelas_visiveis(app.pid()).size() == 2; }, 30s))
        << app.saida_erro();
    // No event tells when the offline page has been painted: give it a moment
    // for the screenshot.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(fs::exists(e2e::capturar_tela("shell-offline-en")));

    // Back on the same port: the new window loads the web application.
    e2e::WebApp de_volta(c.dados, porta);
    de_volta.pagina("/projects", pagina_shell());
    Json carga = de_volta.esperar("carregada", 20s);
    ASSERT_FALSE(carga.is_null()) << app.saida_erro();
    EXPECT_EQ(carga["href"], "https://127.0.0.1:" + std::to_string(porta) + "/projects");
}
