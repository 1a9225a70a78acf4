// The local preview end to end: the real application under Xvfb, the web
// application's page starting a preview, the sync from a builder-API fixture
// over HTTPS on 127.0.0.1, the page events in every window, the preview window
// showing the synced site, the narrowness of its certificate trust and the stop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "comum/base64.hpp"
#include "e2e/aplicacao.hpp"
#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using e2e::Json;
using namespace std::chrono_literals;

namespace {

const std::string PROJETO = "5f0c3a9e1b2d4c6e8a7f9b01";

// The builder API: POST /projects/{id}/local answered by the listed documents
// in turn (the last repeats), every exchange recorded; POST /visto records
// what the site's page reports once it has loaded in the preview window.
class ApiBuilder {
public:
    explicit ApiBuilder(const tls_local::Certificado& c) : s_(c) {
        s_.srv().Post(R"(/projects/([^/]+)/local)", [this](const httplib::Request& req, httplib::Response& res) {
            Json r;
            {
                std::lock_guard t(m_);
                trocas_.push_back(Json{{"projeto", req.matches[1].str()},
                                       {"token", req.get_header_value("x-access-token")},
                                       {"tipo", req.get_header_value("Content-Type")},
                                       {"corpo", req.body}});
                if (respostas_.empty()) {
                    res.status = 503;
                    return;
                }
                r = respostas_[std::min(trocas_.size(), respostas_.size()) - 1];
            }
            res.set_content(Json{{"body", r}}.dump(), "application/json");
        });
        s_.srv().Post("/visto", [this](const httplib::Request& req, httplib::Response& res) {
            vistos.guardar(Json::parse(req.body, nullptr, false));
            res.set_content("ok", "text/plain");
        });
        s_.iniciar();
    }
    int porta() const { return s_.porta(); }
    std::string base() const { return s_.base(); }
    void definir_respostas(std::vector<Json> r) {
        std::lock_guard t(m_);
        respostas_ = std::move(r);
    }
    std::vector<Json> trocas() {
        std::lock_guard t(m_);
        return trocas_;
    }
    e2e::Registros vistos;

private:
    e2e::ServidorHttps s_;
    std::mutex m_;
    std::vector<Json> respostas_;
    std::vector<Json> trocas_;
};

// One page whose script posts a record to its own origin once it has loaded;
// every request that reaches the server is counted.
class ServidorPagina {
public:
    ServidorPagina(const tls_local::Certificado& c, const std::string& nome) : s_(c) {
        s_.srv().set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++pedidos_;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        const std::string html = "<!doctype html><meta charset=utf-8><title>" + nome +
                                 "</title><body style='background:#222;color:#fff'><h1>" + nome +
                                 "</h1><script>fetch('/registro', {method: 'POST', body: JSON.stringify({pagina: '" +
                                 nome + "', href: location.href})});</script>";
        s_.srv().Get("/", [html](const httplib::Request&, httplib::Response& res) {
            res.set_content(html, "text/html; charset=utf-8");
        });
        s_.srv().Post("/registro", [this](const httplib::Request& req, httplib::Response& res) {
            registros.guardar(Json::parse(req.body, nullptr, false));
            res.set_content("ok", "text/plain");
        });
        s_.iniciar();
    }
    std::string url() const { return s_.base() + "/"; }
    int pedidos() const { return pedidos_.load(); }
    e2e::Registros registros;

private:
    e2e::ServidorHttps s_;
    std::atomic<int> pedidos_{0};
};

// The web application's page, in the main window and in the extra one (told
// apart by the query that only the main window's address carries). Both record
// every "previewLocal" detail with a sequence number; the main window opens
// the extra one, then runs the commands the test hands it one by one through
// the pages /sinal/passo1, /sinal/passo2, … and records each answer.
std::string pagina_webapp() {
    return "<!doctype html><html><head><meta charset=utf-8><title>Selvarine</title><script>" +
           e2e::script_registro() + e2e::script_passos() + R"JS(
var janela = location.search.indexOf('source=desktop') >= 0 ? 'principal' : 'extra';
var seq = 0;
window.addEventListener('selv:nativo', function (e) {
  var d = e.detail;
  if (d && d.tipo === 'previewLocal') registrar('evento', { janela: janela, seq: ++seq, detalhe: d });
});
window.addEventListener('load', async function () {
  await registrar('pronta', { janela: janela });
  if (janela !== 'principal') return;
  registrar('nova', await chamar('nova_janela', { caminho: '/projects' }));
  passos();
});
</script></head><body style="background:#14161e;color:#eee;font:24px sans-serif">
<h1>Meus projetos</h1></body></html>)JS";
}

// The site the builder API sends. The index page reports to the builder API
// what it sees: its heading, the background its stylesheet gives it and
// whether the second page of the site loads.
std::string index_html(int porta_api) {
    return R"(<!doctype html><html><head><meta charset=utf-8><title>Site local</title>
<link rel=stylesheet href="css/site.css"></head>
<body><h1 id=titulo>Olá do preview local</h1><p>Um site sincronizado.</p>
<script>
window.addEventListener('load', async function () {
  var sobre = '';
  try { sobre = await (await fetch('about.html', { cache: 'no-store' })).text(); } catch (e) { sobre = 'falhou: ' + e; }
  fetch('https://127.0.0.1:)" +
           std::to_string(porta_api) + R"(/visto', { method: 'POST', mode: 'no-cors',
    body: JSON.stringify({ href: location.href, titulo: document.getElementById('titulo').textContent,
                           fundo: getComputedStyle(document.body).backgroundColor,
                           sobre: sobre.indexOf('Sobre este site') >= 0 }) });
});
</script></body></html>)";
}
const std::string ABOUT_HTML = "<!doctype html><meta charset=utf-8><title>Sobre</title><h1>Sobre este site</h1>";
const std::string SITE_CSS = "body { background: rgb(32, 120, 80); color: #fff; font: 48px sans-serif; }\n";

// Three exchanges: one file each, the hashes growing, the last one complete.
std::vector<Json> trocas_do_site(const std::string& index) {
    auto b = [](const std::string& s) { return comum::base64_codificar(s); };
    return {
        Json{{"modo", "html"},
             {"raiz", ""},
             {"files", {{"index.html", b(index)}}},
             {"hashes", {{"index.html", "h-index"}}},
             {"completo", false}},
        Json{{"modo", "html"},
             {"raiz", ""},
             {"files", {{"about.html", b(ABOUT_HTML)}}},
             {"hashes", {{"index.html", "h-index"}, {"about.html", "h-about"}}},
             {"completo", false}},
        Json{{"modo", "html"},
             {"raiz", ""},
             {"files", {{"css/site.css", b(SITE_CSS)}}},
             {"hashes", {{"index.html", "h-index"}, {"about.html", "h-about"}, {"css/site.css", "h-css"}}},
             {"completo", true}},
    };
}

// The "previewLocal" details recorded by one window, in the order it received them.
std::vector<Json> eventos_da_janela(e2e::WebApp& web, const std::string& janela) {
    std::vector<Json> r;
    for (auto& x : web.registros())
        if (x.is_object() && x.value("tipo", "") == "evento" && x.value("janela", "") == janela) r.push_back(x);
    std::sort(r.begin(), r.end(), [](const Json& a, const Json& b) { return a["seq"] < b["seq"]; });
    std::vector<Json> detalhes;
    for (auto& x : r) detalhes.push_back(x["detalhe"]);
    return detalhes;
}

bool recebeu_status(e2e::WebApp& web, const std::string& janela, const std::string& status) {
    for (auto& d : eventos_da_janela(web, janela))
        if (d.value("status", "") == status) return true;
    return false;
}

}  // namespace

TEST(PreviewE2E, SincronizaServeNaJanelaDePreviewEConfiaSoNoProprioCertificado) {
    teste::PastaTemp pasta;
    const std::string dados = (pasta / "dados").string();
    fs::create_directories(dados);
    e2e::WebApp web(dados);
    web.pagina("/projects", pagina_webapp());

    // The application's own pair (made by the web-application fixture), which
    // the builder API serves too; and an unrelated pair for 127.0.0.1.
    auto proprio = tls_local::carregar_ou_gerar(dados + "/com.selvarine.desktop/interno/tls");
    ASSERT_TRUE(proprio) << proprio.error();
    auto alheio = tls_local::carregar_ou_gerar((pasta / "alheio").string());
    ASSERT_TRUE(alheio) << alheio.error();
    ASSERT_NE(proprio->impressao, alheio->impressao);

    // The builder API's port is known only once it listens, and the index page
    // names it: the documents are set right after.
    ApiBuilder api(*proprio);
    const std::string index = index_html(api.porta());
    api.definir_respostas(trocas_do_site(index));

    e2e::Aplicacao app(pasta, {{"XDG_DATA_HOME", dados},
                               {"HOME", pasta.caminho().string()},
                               {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())},
                               {"SELV_API_BUILDER", api.base()},
                               {"SELV_CA_EXTRA", proprio->caminho_cert},
                               {"LANG", "pt_BR.UTF-8"}});

    // Both windows are up and listening.
    ASSERT_FALSE(web.esperar("nova", 90s).is_null()) << app.saida_erro();
    EXPECT_EQ(web.esperar("nova", 1s)["ok"], true);
    ASSERT_TRUE(e2e::esperar_ate(
        [&] {
            int n = 0;
            for (auto& r : web.registros())
                if (r.value("tipo", "") == "pronta") ++n;
            return n >= 2;
        },
        60s))
        << "the extra window did not load\n"
        << app.saida_erro();

    e2e::Pagina pagina(web);

    // Start: the answer comes at once, the sync runs on its own thread.
    Json ligar = pagina.chamar("preview_local_ligar", {{"projeto", PROJETO}, {"api", "x"}, {"token", "t"}});
    ASSERT_FALSE(ligar.is_null()) << app.saida_erro();
    EXPECT_EQ(ligar, Json({{"ok", true}, {"valor", {{"status", "sincronizando"}}}})) << ligar.dump();

    ASSERT_TRUE(e2e::esperar_ate(
        [&] { return recebeu_status(web, "principal", "pronto") && recebeu_status(web, "extra", "pronto"); }, 90s))
        << "no \"pronto\" in both windows; main: " << Json(eventos_da_janela(web, "principal")).dump()
        << "\nextra: " << Json(eventos_da_janela(web, "extra")).dump() << "\n"
        << app.saida_erro();

    // Each window saw "sincronizando", then "pronto" with the static server's address.
    std::string url;
    for (const char* janela : {"principal", "extra"}) {
        auto ev = eventos_da_janela(web, janela);
        ASSERT_EQ(ev.size(), 2u) << janela << ": " << Json(ev).dump();
        EXPECT_EQ(ev[0], Json({{"tipo", "previewLocal"},
                               {"projeto", PROJETO},
                               {"status", "sincronizando"},
                               {"url", ""},
                               {"erro", ""}}))
            << janela;
        EXPECT_EQ(ev[1]["status"], "pronto") << janela;
        EXPECT_EQ(ev[1]["projeto"], PROJETO) << janela;
        EXPECT_EQ(ev[1]["erro"], "") << janela;
        const std::string u = ev[1].value("url", "");
        EXPECT_TRUE(std::regex_match(u, std::regex(R"(https://127\.0\.0\.1:[0-9]+/)"))) << u;
        if (url.empty()) url = u;
        EXPECT_EQ(u, url) << "both windows get the same address";
    }
    ASSERT_FALSE(url.empty());
    const int porta_preview = e2e::porta_da_url(url);

    // Three exchanges, each sending back the hashes of the answer before.
    auto trocas = api.trocas();
    ASSERT_EQ(trocas.size(), 3u) << Json(trocas).dump();
    const char* corpos[] = {R"({"hashes":{}})", R"({"hashes":{"index.html":"h-index"}})",
                            R"({"hashes":{"about.html":"h-about","index.html":"h-index"}})"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(trocas[i]["projeto"], PROJETO);
        EXPECT_EQ(trocas[i]["token"], "t");
        EXPECT_EQ(trocas[i]["tipo"], "application/json");
        EXPECT_EQ(trocas[i]["corpo"], corpos[i]) << "exchange " << i + 1;
    }

    // The files are in the project's site folder.
    const fs::path site = fs::path(dados) / "com.selvarine.desktop" / "preview" / "sites" / PROJETO;
    EXPECT_EQ(teste::ler(site / "index.html"), index);
    EXPECT_EQ(teste::ler(site / "about.html"), ABOUT_HTML);
    EXPECT_EQ(teste::ler(site / "css" / "site.css"), SITE_CSS);

    // The preview window opens the site without a certificate warning: its
    // page runs, with its stylesheet, and fetches the second page.
    Json abrir = pagina.chamar("abrir_preview_janela", {{"url", url}, {"titulo", "Preview do site"}});
    ASSERT_FALSE(abrir.is_null()) << app.saida_erro();
    EXPECT_EQ(abrir, Json({{"ok", true}, {"valor", nullptr}}));
    Json visto = api.vistos.esperar([](const Json& j) { return j.is_object(); }, 60s);
    ASSERT_FALSE(visto.is_null()) << "the site's page did not run in the preview window\n" << app.saida_erro();
    EXPECT_EQ(visto["href"], url);
    EXPECT_EQ(visto["titulo"], "Olá do preview local");
    EXPECT_EQ(visto["fundo"], "rgb(32, 120, 80)");
    EXPECT_EQ(visto["sobre"], true);

    // A screenshot of the preview window: the site's background fills it.
    std::string id;
    ASSERT_TRUE(e2e::esperar_ate([&] { return !(id = e2e::janela_x(app.pid(), "Preview do site")).empty(); }, 30s))
        << "no visible preview window";
    std::string captura;
    EXPECT_TRUE(e2e::esperar_cor(id, "preview-site", 600, 700, "srgb(32,120,80)", captura, 30s)) << captura;

    // The trust is narrow: a page of 127.0.0.1 with another certificate does
    // not load (no request reaches its server), while the same page served
    // with the application's certificate does.
    ServidorPagina estranho(*alheio, "estranho");
    ServidorPagina controle(*proprio, "controle");
    Json abrir_estranho = pagina.chamar("abrir_preview_janela", {{"url", estranho.url()}, {"titulo", "Preview do site"}});
    EXPECT_EQ(abrir_estranho, Json({{"ok", true}, {"valor", nullptr}}));
    EXPECT_TRUE(estranho.registros.esperar([](const Json&) { return true; }, 15s).is_null())
        << "a page with an unknown certificate loaded";
    e2e::capturar_janela(id, "preview-certificado-alheio");
    Json abrir_controle = pagina.chamar("abrir_preview_janela", {{"url", controle.url()}, {"titulo", "Preview do site"}});
    EXPECT_EQ(abrir_controle, Json({{"ok", true}, {"valor", nullptr}}));
    Json r = controle.registros.esperar([](const Json&) { return true; }, 60s);
    ASSERT_FALSE(r.is_null()) << "the control page did not load\n" << app.saida_erro();
    EXPECT_EQ(r["pagina"], "controle");
    EXPECT_TRUE(estranho.registros.todos().empty());
    EXPECT_EQ(estranho.pedidos(), 0) << "no request may reach a server whose certificate is refused";

    // Stop: the static server's port closes; no further page event.
    ASSERT_TRUE(e2e::porta_aceita(porta_preview));
    Json desligar = pagina.chamar("preview_local_desligar", {{"projeto", PROJETO}});
    EXPECT_EQ(desligar, Json({{"ok", true}, {"valor", nullptr}}));
    EXPECT_TRUE(e2e::esperar_ate([&] { return !e2e::porta_aceita(porta_preview); }, 30s))
        << "the preview's port still accepts connections";
    EXPECT_EQ(eventos_da_janela(web, "principal").size(), 2u);
    EXPECT_TRUE(app.viva());
}

TEST(PreviewE2E, JanelaDePreviewAbertaPassaAConfiarEmOutroHost) {
    teste::PastaTemp pasta;
    const std::string dados = (pasta / "dados").string();
    fs::create_directories(dados);
    e2e::WebApp web(dados);
    web.pagina("/projects", pagina_webapp());
    auto proprio = tls_local::carregar_ou_gerar(dados + "/com.selvarine.desktop/interno/tls");
    ASSERT_TRUE(proprio) << proprio.error();
    ServidorPagina site(*proprio, "site");
    const std::string porta = site.url().substr(std::string("https://127.0.0.1:").size());
    const std::string por_ip = site.url();
    const std::string por_nome = "https://localhost:" + porta;

    e2e::Aplicacao app(pasta, {{"XDG_DATA_HOME", dados},
                               {"HOME", pasta.caminho().string()},
                               {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())}});
    ASSERT_FALSE(web.esperar("nova", 90s).is_null()) << app.saida_erro();
    e2e::Pagina pagina(web);

    // The preview window shows a page of 127.0.0.1 (the web views already accept
    // the certificate there, since the main window loaded the web application).
    EXPECT_EQ(pagina.chamar("abrir_preview_janela", {{"url", por_ip}, {"titulo", "Preview"}}),
              Json({{"ok", true}, {"valor", nullptr}}));
    ASSERT_FALSE(site.registros.esperar([&](const Json& j) { return j.value("href", "") == por_ip; }, 60s).is_null())
        << app.saida_erro();

    // The open window then goes to the same server under the name localhost:
    // its trust rule accepts the certificate there and the page loads.
    EXPECT_EQ(pagina.chamar("abrir_preview_janela", {{"url", por_nome}, {"titulo", "Preview"}}),
              Json({{"ok", true}, {"valor", nullptr}}));
    Json r = site.registros.esperar([&](const Json& j) { return j.value("href", "") == por_nome; }, 60s);
    if (r.is_null()) {
        std::string id = e2e::janela_x(app.pid(), "Preview");
        if (!id.empty()) e2e::capturar_janela(id, "preview-localhost-depois");
    }
    EXPECT_FALSE(r.is_null()) << "the page did not load under localhost in the open preview window\n"
                              << app.saida_erro();
}
