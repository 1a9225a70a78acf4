// Hostile pages in the real application ask for new windows at every address
// they can think of: only web addresses reach the default web browser (the
// desktop's application for https), mail links their own application, and
// nothing else is opened by anyone. The default applications are stand-ins in
// the test's own XDG folders that write down what they were given.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/aplicacao.hpp"

namespace fs = std::filesystem;
using e2e::Json;

namespace {

// Desktop applications of the test user: one per role, each logging "role address".
struct Aplicativos {
    fs::path registro;
    Aplicativos(const fs::path& dados, const fs::path& config, const fs::path& pasta) {
        registro = pasta / "abertos.log";
        fs::create_directories(dados / "applications");
        fs::create_directories(config);
        const std::vector<std::pair<std::string, std::string>> papeis = {
            {"navegador", "x-scheme-handler/https;"},
            // Would take http addresses by their own scheme: never used.
            {"http", "x-scheme-handler/http;"},
            {"correio", "x-scheme-handler/mailto;"},
            // Every other scheme and file type a page could name.
            {"outro", "x-scheme-handler/selvarine;x-scheme-handler/esquema-proprio;x-scheme-handler/file;"
                      "x-scheme-handler/data;x-scheme-handler/ftp;text/plain;application/x-shellscript;"
                      "text/html;application/x-desktop;"},
        };
        std::string padroes = "[Default Applications]\n";
        for (auto& [papel, tipos] : papeis) {
            const fs::path script = pasta / ("abrir-" + papel + ".sh");
            teste::escrever(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s %s\\n' " + papel + " \"$a\" >> '" +
                                        registro.string() + "'; done\n");
            fs::permissions(script, fs::perms::owner_all);
            teste::escrever(dados / "applications" / ("selv-" + papel + ".desktop"),
                            "[Desktop Entry]\nType=Application\nName=" + papel + "\nExec=" + script.string() +
                                " %u\nNoDisplay=true\nMimeType=" + tipos + "\n");
            std::size_t ini = 0;
            while (ini < tipos.size()) {
                auto fim = tipos.find(';', ini);
                padroes += tipos.substr(ini, fim - ini) + "=selv-" + papel + ".desktop\n";
                ini = fim + 1;
            }
        }
        teste::escrever(config / "mimeapps.list", padroes);
    }
    std::vector<std::string> abertos() {
        std::vector<std::string> linhas;
        std::ifstream f(registro);
        for (std::string l; std::getline(f, l);) linhas.push_back(l);
        std::sort(linhas.begin(), linhas.end());
        return linhas;
    }
};

// Each hostile address is asked for by window.open, by a target=_blank link and
// by a target=_blank form; each web or mail address by window.open and a link.
std::string pedir_janelas(const std::vector<std::string>& hostis, const std::vector<std::string>& outros,
                          const std::string& tipo_registro) {
    std::string js = "var hostis = " + Json(hostis).dump() + ", outros = " + Json(outros).dump() + ";\n" + R"JS(
function abrir(u) { window.open(u); }
function link(u) {
  var a = document.createElement('a'); a.href = u; a.target = '_blank'; a.textContent = u;
  document.body.appendChild(a); a.click();
}
function formulario(u) {
  var f = document.createElement('form'); f.action = u; f.target = '_blank'; f.method = 'get';
  document.body.appendChild(f); f.submit();
}
window.addEventListener('load', function () {
  hostis.forEach(function (u) { abrir(u); link(u); formulario(u); });
  outros.forEach(function (u) { abrir(u); link(u); });
  // Last: once the browser has this one, every request above was decided.
  abrir('https://exemplo.test/fim-)JS" + tipo_registro + R"JS(');
  registrar(')JS" + tipo_registro + R"JS(', {});
});
)JS";
    return "<!doctype html><html><head><meta charset=utf-8><script>" + e2e::script_registro() + js +
           "</script></head><body>";
}

}  // namespace

TEST(NovasJanelasE2E, SoEnderecosWebVaoAoNavegador) {
    teste::PastaTemp pasta;
    const fs::path dados = pasta / "dados";
    const fs::path config = pasta / "config";
    fs::create_directories(dados);
    fs::create_directories(pasta / "Downloads");
    Aplicativos apps(dados, config, pasta.caminho());
    const std::string baixado = (pasta / "Downloads" / "instalar.sh").string();
    teste::escrever(baixado, "#!/bin/sh\ntouch " + (pasta / "executou").string() + "\n");
    fs::permissions(baixado, fs::perms::owner_all);

    e2e::WebApp web(dados.string());
    const std::string porta = std::to_string(web.porta());
    const std::string outra_origem = "https://localhost:" + porta;
    // Addresses no window may hand to the desktop.
    const std::vector<std::string> hostis = {
        "file://" + baixado, "file:///etc/passwd", "selvarine://projects/x", "esquema-proprio:abrir?x=1",
        "ftp://127.0.0.1/arquivo", "file://" + (pasta / "Downloads").string() + "/",
    };
    // The main window's page, a cross-origin frame in it, and a page in the preview window.
    web.pagina("/projects",
               pedir_janelas(hostis,
                             {"https://exemplo.test/principal", "http://exemplo.test/principal-http",
                              "mailto:alguem@exemplo.test"},
                             "principal") +
                   "<iframe src='" + outra_origem + "/quadro'></iframe><script>"
                   "window.addEventListener('load', async function () {"
                   "  registrar('preview', await chamar('abrir_preview_janela', {url: '" +
                   outra_origem + "/no-preview'}));"
                   "});</script></body></html>");
    web.pagina("/quadro", pedir_janelas(hostis, {"https://exemplo.test/quadro"}, "quadro") + "</body></html>");
    web.pagina("/no-preview",
               pedir_janelas(hostis, {"https://exemplo.test/preview"}, "no-preview") + "</body></html>");

    e2e::Aplicacao app(pasta, {{"XDG_DATA_HOME", dados.string()},
                               {"XDG_CONFIG_HOME", config.string()},
                               {"HOME", pasta.caminho().string()},
                               {"SELV_HOST_WEBAPP", "127.0.0.1:" + porta}});
    for (const char* tipo : {"principal", "quadro", "no-preview"})
        ASSERT_FALSE(web.esperar(tipo, std::chrono::seconds(90)).is_null()) << tipo << "\n" << app.saida_erro();
    Json preview = web.esperar("preview");
    EXPECT_EQ(preview["ok"], true) << preview.dump();

    // The web addresses arrive at the browser, whatever their scheme; mail at
    // its application. Each was asked for twice.
    std::vector<std::string> esperados = {"navegador https://exemplo.test/fim-no-preview",
                                          "navegador https://exemplo.test/fim-principal",
                                          "navegador https://exemplo.test/fim-quadro"};
    for (const char* e : {"correio mailto:alguem@exemplo.test", "navegador http://exemplo.test/principal-http",
                          "navegador https://exemplo.test/preview", "navegador https://exemplo.test/principal",
                          "navegador https://exemplo.test/quadro"})
        esperados.insert(esperados.end(), 2, e);
    std::sort(esperados.begin(), esperados.end());
    EXPECT_TRUE(e2e::esperar_ate([&] { return apps.abertos().size() >= esperados.size(); }, std::chrono::seconds(60)))
        << app.saida_erro();
    // Anything wrongly launched was launched before the last address.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(apps.abertos(), esperados);
    // The hostile requests were refused with a log line.
    const std::string erro = app.saida_erro();
    for (const auto& h : hostis)
        EXPECT_NE(erro.find("[janela] pedido de nova janela recusado: " + h), std::string::npos) << h << "\n" << erro;
    EXPECT_FALSE(fs::exists(pasta / "executou"));
    // No window was created for any request: the main window and the preview window.
    EXPECT_EQ(e2e::janelas_visiveis(app.pid()).size(), 2u);
    EXPECT_TRUE(app.viva());
}
