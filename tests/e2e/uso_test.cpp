// The shell as a person uses it, end to end under Xvfb: every menu accelerator
// pressed with real keys, the global shortcut, the windows after a screen
// capture (with their titles and icons), a clean exit on SIGTERM, and a restart
// that runs the update just installed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "atualizacao/apoio.hpp"
#include "comum/base64.hpp"
#include "e2e/aplicacao.hpp"
#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using e2e::Json;
using namespace std::chrono_literals;

namespace {

// The web application's page: records its loads, its size, every native
// event and what the menu's scripts do (the clipboard is replaced by a
// recorder), and carries out the orders of the test (/ordem) once each.
std::string pagina_uso() {
    return "<!doctype html><html><head><meta charset=utf-8><title>Selvarine</title><script>" +
           e2e::script_registro() + e2e::script_medidas() + R"JS(
if (navigator.clipboard)
  navigator.clipboard.writeText = function (t) { registrar('clipboard', { texto: t }); return Promise.resolve(); };
window.addEventListener('selv:nativo', function (e) {
  registrar('evento', { href: location.href, detalhe: e.detail });
});
var feitas = {};
setInterval(function () {
  fetch('/ordem', { cache: 'no-store' }).then(function (r) { return r.ok ? r.json() : null; }).then(function (o) {
    if (!o || feitas[o.id] || location.search.indexOf('source=desktop') < 0) return;
    feitas[o.id] = true;
    chamar(o.cmd, o.args).then(function (r) { registrar('ordem', { id: o.id, resposta: r }); });
  }).catch(function () {});
}, 200);
</script></head><body style="background:#14161e;color:#eee;font:24px sans-serif">
<h1>Selvarine</h1><p>página de teste</p></body></html>)JS";
}

// A test's folders, environment, stand-in default browser and capture tool.
struct Cenario {
    teste::PastaTemp pasta;
    std::string dados = (pasta / "dados").string();
    fs::path bin = pasta / "bin";
    fs::path navegador = pasta / "navegador.txt";
    fs::path capturas = pasta / "capturas.txt";

    Cenario() {
        fs::create_directories(dados);
        fs::create_directories(pasta / "tmp");
        fs::create_directories(bin);
        const std::string p = pasta.caminho().string();
        teste::navegador_de_teste(pasta.caminho(), dados, pasta / "config", navegador);
        // Capture tool ahead of everything on PATH: writes down its call and,
        // while "segurar" exists, waits for it to go; then the user "cancels".
        teste::escrever(bin / "maim", "#!/bin/sh\necho \"$*\" >> '" + capturas.string() +
                                          "'\ni=0; while [ -e '" + p + "/segurar' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                                          "exit 1\n");
        fs::permissions(bin / "maim", fs::perms::owner_all);
    }
    std::map<std::string, std::string> ambiente(int porta) const {
        const char* path = std::getenv("PATH");
        return {{"XDG_DATA_HOME", dados},
                {"XDG_CONFIG_HOME", (pasta / "config").string()},
                {"HOME", pasta.caminho().string()},
                {"TMPDIR", (pasta / "tmp").string()},
                {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(porta)},
                {"LANGUAGE", ""},
                {"LC_ALL", ""},
                {"LC_MESSAGES", ""},
                {"LANG", "pt_BR.UTF-8"}};
    }
};

// The page of a user who restarts as soon as an update waits: it learns of it
// from the native event or, when the update was installed before the page
// could hear the event, from atualizacao_pronta once it has loaded. It writes
// down what it learned before it restarts, since the restart takes it down.
std::string pagina_que_reinicia() {
    std::string p = pagina_uso();
    p.insert(p.find("</script>"), R"JS(
var reiniciando = false, pronta = 'sem-resposta';
function reiniciar(via, dados) {
  if (reiniciando) return;
  reiniciando = true;
  var depois = function () { chamar('reiniciar_app'); };
  registrar('atualizacao', Object.assign({ via: via, pronta: pronta }, dados)).then(depois, depois);
}
window.addEventListener('selv:nativo', function (e) {
  if (e.detail && e.detail.tipo === 'atualizacao') reiniciar('evento', { detalhe: e.detail });
});
window.addEventListener('load', function () {
  chamar('atualizacao_pronta').then(function (r) {
    pronta = r.ok ? r.valor : 'erro';
    if (r.ok && r.valor) reiniciar('pronta', { versao: r.valor });
  });
});
)JS");
    return p;
}

std::string base(const e2e::WebApp& web) { return "https://127.0.0.1:" + std::to_string(web.porta()); }

// An X property of a window as xprop prints it.
std::string propriedade(const std::string& janela, const std::string& nome) {
    return e2e::executar("xprop -id " + janela + " " + nome + " 2>&1");
}

// The page's order: one command with its arguments, carried out once.
void ordenar(e2e::WebApp& web, int id, const std::string& cmd, const Json& args) {
    web.pagina("/ordem", Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
}

Json resposta_da_ordem(e2e::WebApp& web, int id, std::chrono::seconds prazo = 60s) {
    const auto fim = std::chrono::steady_clock::now() + prazo;
    while (std::chrono::steady_clock::now() < fim) {
        for (auto& r : web.registros("ordem"))
            if (r["id"] == id) return r["resposta"];
        std::this_thread::sleep_for(100ms);
    }
    return nullptr;
}

}  // namespace

// Every accelerator of the menu bar, pressed on the main window as a person
// presses it, with what each one must bring about.
TEST(UsoE2E, CadaAceleradorDoMenu) {
    Cenario c;
    e2e::WebApp web(c.dados);
    for (const char* rota : {"/projects", "/new", "/profile/edit", "/templates", "/library", "/partners"})
        web.pagina(rota, pagina_uso());
    e2e::Aplicacao app(c.pasta, c.ambiente(web.porta()));
    Json carga = web.esperar("carregada", 90s);
    ASSERT_FALSE(carga.is_null()) << app.saida_erro();
    auto ids = e2e::janelas_visiveis(app.pid());
    ASSERT_EQ(ids.size(), 1u) << app.saida_erro();
    const std::string principal = ids[0];
    const double largura0 = carga["largura"].get<double>(), dpr0 = carga["dpr"].get<double>();
    auto fator = [&](const Json& t) {  // zoom seen by the page, from its CSS width and pixel ratio
        return (largura0 / t["largura"].get<double>()) * (t["dpr"].get<double>() / dpr0);
    };

    enum class Efeito { EventoMenu, Carga, Zoom, NovaJanela, Navegador, Area, Captura };
    struct Caso {
        const char* teclas;  // xdotool's names
        const char* id;      // the menu item
        Efeito efeito;
        std::string valor;   // the route loaded, or the zoom direction ("+", "-", "1")
    };
    const std::vector<Caso> casos = {
        {"ctrl+comma", "preferencias", Efeito::Carga, "/profile/edit"},
        {"ctrl+n", "novo-site", Efeito::Carga, "/new"},
        {"ctrl+1", "ir-sites", Efeito::Carga, "/projects"},
        {"ctrl+2", "ir-templates", Efeito::Carga, "/templates"},
        {"ctrl+3", "ir-biblioteca", Efeito::Carga, "/library"},
        {"ctrl+4", "ir-parceiros", Efeito::Carga, "/partners"},
        {"ctrl+bracketleft", "voltar", Efeito::Carga, "/library"},
        {"ctrl+bracketright", "avancar", Efeito::Carga, "/partners"},
        {"ctrl+r", "recarregar", Efeito::Carga, "/partners"},
        {"ctrl+shift+c", "copiar-link", Efeito::Area, "/partners"},
        {"ctrl+shift+o", "abrir-navegador", Efeito::Navegador, "/partners"},
        {"ctrl+equal", "zoom-mais", Efeito::Zoom, "+"},
        {"ctrl+minus", "zoom-menos", Efeito::Zoom, "-"},
        {"ctrl+equal", "zoom-mais", Efeito::Zoom, "+"},
        {"ctrl+0", "zoom-real", Efeito::Zoom, "1"},
        {"ctrl+k", "buscar-sites", Efeito::EventoMenu, ""},
        {"ctrl+alt+1", "aba-preview", Efeito::EventoMenu, ""},
        {"ctrl+alt+2", "aba-codigo", Efeito::EventoMenu, ""},
        {"ctrl+alt+3", "aba-ajustes", Efeito::EventoMenu, ""},
        {"ctrl+backslash", "alternar-chat", Efeito::EventoMenu, ""},
        {"ctrl+alt+p", "preview-janela", Efeito::EventoMenu, ""},
        {"ctrl+shift+e", "abrir-editor", Efeito::EventoMenu, ""},
        {"ctrl+shift+l", "abrir-claude", Efeito::EventoMenu, ""},
        {"ctrl+shift+t", "abrir-terminal", Efeito::EventoMenu, ""},
        {"ctrl+shift+p", "publicar", Efeito::EventoMenu, ""},
        {"ctrl+shift+2", "capturar", Efeito::Captura, ""},
        {"ctrl+shift+n", "nova-janela", Efeito::NovaJanela, "/projects"},
    };

    double zoom_esperado = 1.0;
    for (const auto& k : casos) {
        SCOPED_TRACE(std::string(k.teclas) + " → " + k.id);
        const auto cargas = web.registros("carregada").size();
        const auto eventos = web.registros("evento").size();
        const auto tamanhos = web.registros("tamanho").size();
        const auto areas = web.registros("clipboard").size();
        const auto abertos = teste::linhas(c.navegador).size();
        const auto capturas = teste::linhas(c.capturas).size();
        e2e::teclar(principal, k.teclas);
        switch (k.efeito) {
            case Efeito::EventoMenu: {
                ASSERT_TRUE(e2e::esperar_ate([&] { return web.registros("evento").size() > eventos; }))
                    << app.saida_erro();
                EXPECT_EQ(web.registros("evento")[eventos]["detalhe"], Json({{"acao", k.id}, {"tipo", "menu"}}));
                break;
            }
            case Efeito::Carga: {
                ASSERT_TRUE(e2e::esperar_ate([&] { return web.registros("carregada").size() > cargas; }))
                    << app.saida_erro();
                EXPECT_EQ(web.registros("carregada")[cargas]["href"], base(web) + k.valor);
                break;
            }
            case Efeito::Zoom: {
                zoom_esperado = k.valor == "1" ? 1.0 : zoom_esperado + (k.valor == "+" ? 0.1 : -0.1);
                ASSERT_TRUE(e2e::esperar_ate([&] {
                    auto t = web.registros("tamanho");
                    return t.size() > tamanhos && std::abs(fator(t.back()) - zoom_esperado) < 0.02;
                })) << "zoom " << zoom_esperado << "; sizes: " << Json(web.registros("tamanho")).dump();
                break;
            }
            case Efeito::Area: {
                ASSERT_TRUE(e2e::esperar_ate([&] { return web.registros("clipboard").size() > areas; }));
                EXPECT_EQ(web.registros("clipboard")[areas]["texto"], base(web) + k.valor);
                break;
            }
            case Efeito::Navegador: {
                ASSERT_TRUE(e2e::esperar_ate([&] { return teste::linhas(c.navegador).size() > abertos; }));
                EXPECT_EQ(teste::linhas(c.navegador)[abertos], base(web) + k.valor);
                break;
            }
            case Efeito::Captura: {
                ASSERT_TRUE(e2e::esperar_ate([&] { return teste::linhas(c.capturas).size() > capturas; }, 60s))
                    << app.saida_erro();
                // The tool is cancelled at once: the window comes back.
                ASSERT_TRUE(e2e::esperar_ate([&] { return e2e::janelas_visiveis(app.pid()).size() == 1; }));
                break;
            }
            case Efeito::NovaJanela: {
                ASSERT_TRUE(e2e::esperar_ate([&] { return web.registros("carregada").size() > cargas; }, 60s))
                    << app.saida_erro();
                EXPECT_EQ(web.registros("carregada")[cargas]["href"], base(web) + k.valor);
                EXPECT_TRUE(e2e::esperar_ate([&] { return e2e::janelas_visiveis(app.pid()).size() == 2; }));
                break;
            }
        }
    }
    // Menu events reached the page for the page's own items only, once each.
    std::size_t eventos_menu = 0;
    for (auto& r : web.registros("evento"))
        if (r["detalhe"]["tipo"] == "menu") ++eventos_menu;
    EXPECT_EQ(eventos_menu, 10u);
}

// Ctrl+Shift+U starts a capture from anywhere, with the key pressed as a
// person presses it; a second program that finds the combination taken says so.
TEST(UsoE2E, AtalhoGlobalCapturaEGrabRecusadoELogado) {
    Cenario c;
    e2e::WebApp web(c.dados);
    web.pagina("/projects", pagina_uso());
    e2e::Aplicacao app(c.pasta, c.ambiente(web.porta()));
    ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();
    ASSERT_TRUE(e2e::esperar_ate([&] { return e2e::janelas_visiveis(app.pid()).size() == 1; }));
    EXPECT_EQ(app.saida_erro().find("[atalho] "), std::string::npos) << app.saida_erro();

    // No window of the application has the focus: the press goes to the root.
    e2e::executar("xdotool key --clearmodifiers ctrl+shift+u 2>/dev/null");
    ASSERT_TRUE(e2e::esperar_ate([&] { return teste::linhas(c.capturas).size() == 1; }, 60s))
        << "the global shortcut started no capture\n" << app.saida_erro();
    ASSERT_TRUE(e2e::esperar_ate([&] { return e2e::janelas_visiveis(app.pid()).size() == 1; }));
    // One press, one capture.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(teste::linhas(c.capturas).size(), 1u);

    // Another program (a second, independent copy of the application) cannot
    // take the same combination: it says so on standard error and runs on.
    Cenario c2;
    e2e::WebApp web2(c2.dados);
    web2.pagina("/projects", pagina_uso());
    e2e::Aplicacao outro(c2.pasta, c2.ambiente(web2.porta()));
    ASSERT_FALSE(web2.esperar("carregada", 90s).is_null()) << outro.saida_erro();
    EXPECT_TRUE(e2e::esperar_ate([&] { return outro.saida_erro().find("[atalho] ") != std::string::npos; }, 30s))
        << outro.saida_erro();
    EXPECT_NE(outro.saida_erro().find("Shift+U"), std::string::npos) << outro.saida_erro();
    EXPECT_TRUE(outro.viva());
}

// After a capture every window that was on screen is back: the main window,
// an extra window and the preview window. Each has its title and 32 × 32 icon.
TEST(UsoE2E, CapturaDevolveTodasAsJanelasComTituloEIcone) {
    Cenario c;
    e2e::WebApp web(c.dados);
    web.pagina("/projects", pagina_uso());
    web.pagina("/site-local", "<!doctype html><title>Site</title><h1>preview</h1>");
    e2e::Aplicacao app(c.pasta, c.ambiente(web.porta()));
    ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();

    ordenar(web, 1, "nova_janela", {{"caminho", "/projects"}});
    ASSERT_EQ(resposta_da_ordem(web, 1), Json({{"ok", true}, {"valor", nullptr}})) << app.saida_erro();
    ordenar(web, 2, "abrir_preview_janela", {{"url", base(web) + "/site-local"}, {"titulo", "Meu site"}});
    ASSERT_EQ(resposta_da_ordem(web, 2), Json({{"ok", true}, {"valor", nullptr}})) << app.saida_erro();
    ASSERT_TRUE(e2e::esperar_ate([&] { return e2e::janelas_visiveis(app.pid()).size() == 3; }, 60s))
        << app.saida_erro();
    auto antes = e2e::janelas_visiveis(app.pid());
    std::sort(antes.begin(), antes.end());

    // Task switchers and window lists name every window and show its icon.
    std::vector<std::string> titulos;
    for (const auto& j : antes) {
        titulos.push_back(e2e::executar("xdotool getwindowname " + j + " 2>/dev/null"));
        const std::string icone = propriedade(j, "_NET_WM_ICON");
        // xprop writes the icon's size first ("32, 32, …", or "Icon (32 x 32):" where it draws it).
        EXPECT_TRUE(icone.find("= 32, 32,") != std::string::npos || icone.find("(32 x 32)") != std::string::npos)
            << j << ": " << icone.substr(0, 200);
    }
    std::sort(titulos.begin(), titulos.end());
    EXPECT_EQ(titulos, (std::vector<std::string>{"Meu site\n", "Selvarine\n", "Selvarine\n"}));

    // The capture hides them all while the tool runs…
    teste::escrever(c.pasta / "segurar", "");
    ordenar(web, 3, "capturar_tela", Json::object());
    ASSERT_TRUE(e2e::esperar_ate([&] { return teste::linhas(c.capturas).size() == 1; }, 60s)) << app.saida_erro();
    EXPECT_TRUE(e2e::janelas_visiveis(app.pid()).empty());
    // …and brings every one of them back when it ends.
    fs::remove(c.pasta / "segurar");
    ASSERT_TRUE(e2e::esperar_ate([&] { return e2e::janelas_visiveis(app.pid()).size() == 3; }, 30s))
        << "visible after the capture: " << e2e::janelas_visiveis(app.pid()).size();
    auto depois = e2e::janelas_visiveis(app.pid());
    std::sort(depois.begin(), depois.end());
    EXPECT_EQ(depois, antes);
}

// SIGTERM takes the road of Quit: the running preview is stopped and the
// window state is saved before the process ends with status 0.
TEST(UsoE2E, SigtermEncerraPeloCaminhoNormal) {
    Cenario c;
    e2e::WebApp web(c.dados);
    web.pagina("/projects", pagina_uso());
    auto cert = tls_local::carregar_ou_gerar(c.dados + "/com.selvarine.desktop/interno/tls");
    ASSERT_TRUE(cert) << cert.error();

    // The builder API: one exchange carries the whole HTML site.
    httplib::SSLServer api(cert->caminho_cert.c_str(), cert->caminho_chave.c_str());
    api.Post(R"(/projects/([^/]+)/local)", [](const httplib::Request&, httplib::Response& res) {
        Json d = {{"modo", "html"},
                  {"raiz", ""},
                  {"files", {{"index.html", comum::base64_codificar("<!doctype html><h1>site</h1>")}}},
                  {"hashes", {{"index.html", "h1"}}},
                  {"completo", true}};
        res.set_content(Json{{"body", d}}.dump(), "application/json");
    });
    const int porta_api = api.bind_to_any_port("127.0.0.1");
    std::thread t([&] { api.listen_after_bind(); });
    struct Parar {
        httplib::SSLServer& s;
        std::thread& t;
        ~Parar() {
            s.stop();
            if (t.joinable()) t.join();
        }
    } parar{api, t};

    auto amb = c.ambiente(web.porta());
    amb["SELV_API_BUILDER"] = "https://127.0.0.1:" + std::to_string(porta_api);
    amb["SELV_CA_EXTRA"] = cert->caminho_cert;
    e2e::Aplicacao app(c.pasta, amb);
    ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();

    const std::string projeto = "0123456789abcdef01234567";
    ordenar(web, 1, "preview_local_ligar", {{"projeto", projeto}, {"api", "x"}, {"token", "t"}});
    ASSERT_FALSE(resposta_da_ordem(web, 1).is_null()) << app.saida_erro();
    std::string url;
    ASSERT_TRUE(e2e::esperar_ate(
        [&] {
            for (auto& r : web.registros("evento"))
                if (r["detalhe"]["tipo"] == "previewLocal" && r["detalhe"]["status"] == "pronto")
                    url = r["detalhe"]["url"];
            return !url.empty();
        },
        90s))
        << Json(web.registros("evento")).dump() << "\n" << app.saida_erro();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(https://127\.0\.0\.1:([0-9]+)/)"))) << url;
    httplib::SSLClient cliente("127.0.0.1", std::stoi(m[1]));
    cliente.enable_server_certificate_verification(false);
    cliente.set_connection_timeout(5);
    ASSERT_TRUE(cliente.Get("/")) << "the preview answers before the signal";

    const fs::path estado = fs::path(c.dados) / "com.selvarine.desktop" / ".window-state.json";
    std::error_code ec;
    fs::remove(estado, ec);
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(e2e::esperar_ate([&] { return !app.viva(); }, 60s)) << app.saida_erro();
    EXPECT_TRUE(WIFEXITED(app.status())) << "ended by the signal itself: " << app.status();
    EXPECT_EQ(WEXITSTATUS(app.status()), 0);
    // The window state was written on the way out, with the main window in it.
    const Json salvo = Json::parse(teste::ler(estado), nullptr, false);
    ASSERT_TRUE(salvo.is_object()) << teste::ler(estado);
    EXPECT_TRUE(salvo.contains("principal")) << salvo.dump();
    EXPECT_FALSE(cliente.Get("/")) << "the preview server still answers";
}

// An installed update runs after the restart: the program file is replaced by
// a signed newer one, and reiniciar_app starts that file, not the old image.
TEST(UsoE2E, ReinicioRodaAAtualizacaoInstalada) {
    Cenario c;
    e2e::WebApp web(c.dados);
    web.pagina("/projects", pagina_que_reinicia());

    // A copy of this build's program, which the update will replace.
    const fs::path programa = c.pasta / "instalado" / "selvarine";
    fs::create_directories(programa.parent_path());
    fs::copy_file(fs::path(SELV_PASTA_BINARIOS) / "selvarine", programa);
    fs::permissions(programa, fs::perms::owner_all);

    // The newer release: a program that writes down its arguments.
    const fs::path marca = c.pasta / "nova-versao.txt";
    const std::string novo = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marca.string() + "'\n";
    teste::Chaves chaves;
    teste::ServidorAtualizacao servidor;
    const std::string pacote = teste::pacote_com_programa(novo);
    servidor.arquivo("selvarine.tar.gz", pacote);
    servidor.descricao(200, teste::ServidorAtualizacao::release("1.1.0", servidor.base() + "/arquivos/selvarine.tar.gz",
                                                                chaves.assinar(pacote, "1.1.0"))
                                .dump());

    auto amb = c.ambiente(web.porta());
    amb["SELV_URL_ATUALIZACAO"] = servidor.url_descricao();
    amb["SELV_CHAVE_ATUALIZACAO"] = chaves.publica_base64();
    amb["SELV_CA_EXTRA"] = teste::certificado().caminho_cert;
    // The user's private runtime folder, where the update is unpacked.
    const fs::path runtime = c.pasta / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    amb["XDG_RUNTIME_DIR"] = runtime.string();
    e2e::Aplicacao app(c.pasta, amb, {"selvarine://projects?source=desktop"}, programa.string());
    ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();

    // The periodic check (20 s after start) installs it and tells the page,
    // whose answer is to restart. A page that asked atualizacao_pronta before
    // the install (answer null) was listening already and must hear the event;
    // one that loaded after it learns of the update from that answer.
    Json aviso = web.esperar("atualizacao", 150s);
    ASSERT_FALSE(aviso.is_null()) << "release descriptions served: " << servidor.pedidos_descricao()
                                  << ", archives: " << servidor.pedidos_arquivo() << "\npage records: "
                                  << Json(web.registros()).dump() << "\n" << app.saida_erro();
    if (aviso["pronta"].is_null() || aviso["via"] == "evento") {
        EXPECT_EQ(aviso["via"], "evento") << aviso.dump();
        EXPECT_EQ(aviso["detalhe"], Json({{"tipo", "atualizacao"}, {"versao", "1.1.0"}}));
    } else {
        EXPECT_EQ(aviso["versao"], "1.1.0") << aviso.dump();
    }
    ASSERT_EQ(teste::esperar_linhas(marca, 1, 60s).size(), 1u) << "the new program did not run\n" << app.saida_erro();
    EXPECT_EQ(teste::ler(programa), novo);
    EXPECT_EQ(teste::linhas(marca), std::vector<std::string>{"selvarine://projects?source=desktop"})
        << "same launch arguments";
    EXPECT_EQ(servidor.pedidos_arquivo(), 1);
    // Nothing was unpacked in the temporary folder; the unpack folder is gone.
    for (const auto& pasta : {c.pasta / "tmp", runtime})
        for (const auto& nome : teste::listar(pasta))
            EXPECT_FALSE(nome.starts_with("selv-atualizacao")) << pasta / nome;
}
