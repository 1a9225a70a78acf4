// The real application under Xvfb against a web-application fixture on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/aplicacao.hpp"

namespace fs = std::filesystem;
using e2e::Json;

namespace {

// Builds the main fixture page. On load it records, under the key "principal", the desktop marker,
// the root element's classes both now and as first read, the user agent, and one answer per call.
// Each call probes a single rule: an unknown command, a missing required key, a badge of -1, a
// bytes payload where an object is expected, and the empty file queue.
std::string pagina_principal() {
    return "<!doctype html><html><head><meta charset=utf-8><title>Selvarine</title><script>" +
           e2e::script_registro() + R"JS(
var classesNoInicio = document.documentElement ? document.documentElement.className : '';
window.addEventListener('load', async function () {
  var r = {};
  r.desktop = window.__SELV_DESKTOP__ || null;
  r.classes = document.documentElement.className;
  r.classesNoInicio = classesNoInicio;
  r.userAgent = navigator.userAgent;
  r.info = await chamar('info_plataforma');
  r.desconhecido = await chamar('comando_que_nao_existe');
  r.semTitulo = await chamar('notificar', {});
  r.badge = await chamar('definir_badge', { quantidade: -1 });
  r.projeto = await chamar('gravar_saida_teste');
  r.bytes = await chamar('notificar', new Uint8Array([1, 2, 3]));
  r.arquivos = await chamar('pegar_arquivos');
  r.pronta = await chamar('atualizacao_pronta');
  await registrar('principal', r);
  document.addEventListener('visibilitychange', function () {
    registrar('visibilidade', { estado: document.visibilityState });
  });
});
</script></head><body style="background:#14161e;color:#eee;font:24px sans-serif">
<h1>Meus projetos</h1><p>página de teste da aplicação web</p></body></html>)JS";
}

// A page for a second origin. It records whether window.__CASCA__ exists there and what
// info_plataforma answers, so a refusal can be told apart from a missing API.
std::string pagina_outra_origem() {
    return "<!doctype html><html><head><meta charset=utf-8><script>" + e2e::script_registro() + R"JS(
window.addEventListener('load', async function () {
  await registrar('outra-origem', { info: await chamar('info_plataforma'), temApi: !!window.__CASCA__ });
});
</script></head><body>outra origem</body></html>)JS";
}

}  // namespace

TEST(AplicacaoE2E, PaginaPrincipalComandosEAcesso) {
    teste::PastaTemp pasta;
    // The same folder goes to the fixture and, as XDG_DATA_HOME, to the application.
    const std::string dados = (pasta / "dados").string();
    fs::create_directories(dados);
    e2e::WebApp web(dados);
    web.pagina("/projects", pagina_principal());
    web.pagina("/outra", pagina_outra_origem());
    // Host and port without a scheme; the application takes it from SELV_HOST_WEBAPP and loads
    // /projects from it.
    const std::string host = "127.0.0.1:" + std::to_string(web.porta());

    // HOME and XDG_DATA_HOME both point inside the temporary folder, so the application's files
    // land there and go away with it.
    e2e::Aplicacao app(pasta, {{"XDG_DATA_HOME", dados},
                               {"HOME", pasta.caminho().string()},
                               {"SELV_HOST_WEBAPP", host},
                               {"LANG", "pt_BR.UTF-8"}});

    // Waits up to 90 seconds for the page's record; a null result means none arrived, and the
    // assertion then prints the application's standard error.
    Json r = web.esperar("principal", std::chrono::seconds(90));
    ASSERT_FALSE(r.is_null()) << app.saida_erro();

    // The injected marker reports macos with the project version, even though the run is under
    // Xvfb.
    EXPECT_EQ(r["desktop"], Json({{"plataforma", "macos"}, {"versao", SELV_VERSAO_PROJETO}}));
    EXPECT_NE(r["classes"].get<std::string>().find("desktop"), std::string::npos);
    EXPECT_NE(r["classes"].get<std::string>().find("macapp"), std::string::npos);
    // classesNoInicio was read while the head script first ran, before the load event. Finding
    // macapp there shows the class was already set before any of the page's own code.
    EXPECT_NE(r["classesNoInicio"].get<std::string>().find("macapp"), std::string::npos)
        << "the start script runs before the page's own scripts";
    EXPECT_TRUE(r["userAgent"].get<std::string>().ends_with(std::string("SelvarineDesktop/") + SELV_VERSAO_PROJETO));

    EXPECT_EQ(r["info"], Json({{"ok", true}, {"valor", {{"desktop", true}, {"plataforma", "macos"}, {"versao", SELV_VERSAO_PROJETO}}}}));
    // Both refusals are matched on their exact error text, so a changed message fails these
    // checks.
    EXPECT_EQ(r["desconhecido"], Json({{"ok", false}, {"erro", "Command comando_que_nao_existe not allowed by ACL"}}));
    EXPECT_EQ(r["semTitulo"],
              Json({{"ok", false},
                    {"erro", "invalid args `titulo` for command `notificar`: command notificar missing required key titulo"}}));
    // Only ok is checked: a badge of -1 must fail, whatever the message says.
    EXPECT_EQ(r["badge"]["ok"], false);
    EXPECT_EQ(r["projeto"], Json({{"ok", true}, {"valor", nullptr}}));
    // A Uint8Array argument travels as a bytes payload, and notificar rejects it for lacking the
    // key titulo.
    EXPECT_EQ(r["bytes"],
              Json({{"ok", false},
                    {"erro", "invalid args `titulo` for command `notificar`: command notificar expected a value for key "
                             "titulo but the IPC call used a bytes payload"}}));
    // No files were given on the command line, so the queue answers an empty list.
    EXPECT_EQ(r["arquivos"], Json({{"ok", true}, {"valor", Json::array()}}));
    EXPECT_EQ(r["pronta"], Json({{"ok", true}, {"valor", nullptr}}));

    // A screenshot of the main window.
    auto captura = e2e::capturar_tela("principal");
    EXPECT_TRUE(fs::exists(captura));

    // Closing the only window hides it; the application keeps running.
    std::string ids = e2e::executar("xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " 2>/dev/null");
    // xdotool prints one window id per line; empty output means the process has no visible window.
    ASSERT_FALSE(ids.empty()) << "no visible window of the application";
    // Keeps the first id; a single trailing newline is cut off by find.
    std::string id = ids.substr(0, ids.find('\n'));
    // No window manager runs under Xvfb: focus the window directly, then press the key.
    e2e::executar("xdotool windowfocus --sync " + id + " 2>/dev/null; xdotool key ctrl+w");
    // Polls until the search finds no visible window, using esperar_ate's default timeout.
    EXPECT_TRUE(e2e::esperar_ate([&] {
        return e2e::executar("xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " 2>/dev/null").empty();
    })) << "the window should be hidden";
    // Hidden but alive: the process did not exit when its only window closed.
    EXPECT_TRUE(app.viva());
}

TEST(AplicacaoE2E, OutraOrigemNaoChamaNada) {
    teste::PastaTemp pasta;
    const std::string dados = (pasta / "dados").string();
    fs::create_directories(dados);
    e2e::WebApp web(dados);
    // The main window loads the web application, whose page sends it to another
    // origin (localhost instead of 127.0.0.1) of the same server.
    const std::string outra = "https://localhost:" + std::to_string(web.porta()) + "/outra";
    // The redirect uses location.href, so the main window itself navigates to the other origin.
    web.pagina("/projects", "<!doctype html><script>location.href = '" + outra + "';</script>");
    web.pagina("/outra", pagina_outra_origem());
    e2e::Aplicacao app(pasta, {{"XDG_DATA_HOME", dados},
                               {"HOME", pasta.caminho().string()},
                               {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())}});
    Json r = web.esperar("outra-origem", std::chrono::seconds(90));
    ASSERT_FALSE(r.is_null()) << app.saida_erro();
    EXPECT_EQ(r["info"], Json({{"ok", false}, {"erro", "Command info_plataforma not allowed by ACL"}}));
}

TEST(AplicacaoE2E, JanelaDePreviewNaoChamaNada) {
    teste::PastaTemp pasta;
    const std::string dados = (pasta / "dados").string();
    fs::create_directories(dados);
    e2e::WebApp web(dados);
    // The web application opens a page of its own server in the preview window
    // (localhost is one of the preview's hosts); that page tries a command.
    const std::string alvo = "https://localhost:" + std::to_string(web.porta()) + "/no-preview";
    // The target address is written into the page script as a string literal, quoted with single
    // quotes.
    web.pagina("/projects", "<!doctype html><meta charset=utf-8><script>" + e2e::script_registro() +
                                "window.addEventListener('load', async function () {"
                                "  registrar('abriu', await chamar('abrir_preview_janela', {url: '" + alvo + "'}));"
                                "});</script>");
    // The preview page calls info_plataforma only when window.__CASCA__ exists; otherwise info is
    // recorded as null.
    web.pagina("/no-preview", "<!doctype html><meta charset=utf-8><script>" + e2e::script_registro() +
                                  "window.addEventListener('load', async function () {"
                                  "  var api = !!window.__CASCA__;"
                                  "  registrar('preview', {api: api, info: api ? await chamar('info_plataforma') : null,"
                                  "    desktop: window.__SELV_DESKTOP__ || null});"
                                  "});</script>");
    e2e::Aplicacao app(pasta, {{"XDG_DATA_HOME", dados},
                               {"HOME", pasta.caminho().string()},
                               {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())}});
    Json abriu = web.esperar("abriu", std::chrono::seconds(90));
    ASSERT_FALSE(abriu.is_null()) << app.saida_erro();
    // On failure, dump shows the error text returned by abrir_preview_janela.
    EXPECT_EQ(abriu["ok"], true) << abriu.dump();
    // Shorter wait, because the application is already up once "abriu" has arrived.
    Json r = web.esperar("preview", std::chrono::seconds(60));
    ASSERT_FALSE(r.is_null()) << app.saida_erro();
    // The preview window gets no start script, and its calls are refused.
    EXPECT_TRUE(r["desktop"].is_null());
    ASSERT_EQ(r["api"], true) << "the shell's page API is in every window";
    EXPECT_EQ(r["info"], Json({{"ok", false}, {"erro", "Command info_plataforma not allowed by ACL"}}));
}

