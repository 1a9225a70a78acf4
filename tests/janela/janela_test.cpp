// The rules of the windows module: the close rule, the numbering of extra
// windows, the navigation filter and the names of downloads. Windows are the
// shell's in-memory ones; the default browser is a stand-in program that
// writes down every address it is given.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "casca/memoria.hpp"
#include "comum/ajustes.hpp"
#include "fixtures/fixtures.hpp"
#include "comum/url.hpp"
#include "janela/janela.hpp"
#include "janela/offline.hpp"
#include "janela/parciais.hpp"
#include "janela/recuperacao.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Folders, settings and the stand-in browser, set before GIO reads anything.
class Ambiente : public ::testing::Environment {
public:
    void SetUp() override {
        navegador_ = std::make_unique<teste::NavegadorDoProcesso>(registro());
        ::setenv("SELV_DOMINIO_PUBLICO", "selvarine.test", 1);
        // The web application's host is a closed loopback port: windows open
        // at once (on the offline page) without reaching any network.
        ::setenv("SELV_HOST_WEBAPP", "127.0.0.1:9", 1);
    }
    void TearDown() override { navegador_.reset(); }
    static fs::path registro() { return fs::temp_directory_path() / ("selv-janela-nav-" + std::to_string(::getpid())); }

private:
    std::unique_ptr<teste::NavegadorDoProcesso> navegador_;
};
const auto* const ambiente = ::testing::AddGlobalTestEnvironment(new Ambiente);

// An application whose window events go to the module's handler.
struct Aplicacao {
    teste::AppMemoria m;
    Aplicacao() {
        casca::Construtor c;
        c.gerenciar<janela::Zoom>();
        c.eventos_janela([](casca::App& app, casca::Janela& j, const casca::EventoJanela& e) {
            janela::tratar_evento_janela(app, j, e);
        });
        m = teste::construir(c);
    }
    casca::App& app() { return *m.app; }
    std::shared_ptr<teste::JanelaMemoria> janela(const std::string& r) { return m.backend->janela_memoria(r); }
    std::vector<std::string> rotulos() {
        std::vector<std::string> r;
        for (auto& j : m.app->janelas()) r.push_back(j->rotulo());
        return r;
    }
    std::shared_ptr<teste::JanelaMemoria> abrir(const std::string& rotulo) {
        casca::OpcoesJanela o;
        o.rotulo = rotulo;
        EXPECT_TRUE(m.app->criar_janela(o));
        return janela(rotulo);
    }
};

}  // namespace

// ---------------------------------------------------------------- close rule

TEST(RegraDeFechar, AUltimaJanelaSeEscondeAsOutrasSeFecham) {
    Aplicacao a;
    auto principal = a.abrir("principal");
    auto preview = a.abrir("preview");
    auto extra = a.abrir("janela-2");

    // With others open, a close request destroys the window (the preview
    // window counts among the windows).
    principal->fechar();
    EXPECT_FALSE(principal->viva());
    extra->fechar();
    EXPECT_FALSE(extra->viva());
    EXPECT_EQ(a.rotulos(), std::vector<std::string>{"preview"});

    // The only window left is hidden instead, and stays available.
    preview->fechar();
    EXPECT_TRUE(preview->viva());
    EXPECT_FALSE(preview->visivel());
    EXPECT_EQ(a.rotulos(), std::vector<std::string>{"preview"});

    // Other window events change nothing.
    preview->mostrar();
    casca::EventoJanela foco;
    foco.tipo = casca::TipoEventoJanela::Foco;
    a.app().receber_evento_janela(*preview, foco);
    EXPECT_TRUE(preview->viva());
    EXPECT_TRUE(preview->visivel());
}

TEST(RegraDeFechar, PrincipalSozinhaVoltaComMostrarPrincipal) {
    Aplicacao a;
    ASSERT_TRUE(janela::abrir_principal(a.app()));
    auto principal = a.janela("principal");
    principal->fechar();
    ASSERT_TRUE(principal->viva());
    EXPECT_FALSE(principal->visivel());
    janela::mostrar_principal(a.app());
    EXPECT_TRUE(principal->visivel());
    EXPECT_EQ(a.m.backend->criadas().size(), 1u) << "the hidden window comes back; no new one is built";
}

// ---------------------------------------------------------------- numbering

TEST(NumeracaoDeJanelas, OMenorNumeroLivreAPartirDeDois) {
    Aplicacao a;
    const std::string base = janela::obter_url_base();
    struct Passo {
        const char* acao;         // "abrir" or the label to destroy
        std::vector<std::string> depois;
    };
    const std::vector<Passo> passos = {
        {"abrir", {"janela-2"}},
        {"abrir", {"janela-2", "janela-3"}},
        {"abrir", {"janela-2", "janela-3", "janela-4"}},
        {"janela-3", {"janela-2", "janela-4"}},
        {"abrir", {"janela-2", "janela-4", "janela-3"}},   // the gap is filled
        {"abrir", {"janela-2", "janela-4", "janela-3", "janela-5"}},
        {"janela-2", {"janela-4", "janela-3", "janela-5"}},
        {"janela-4", {"janela-3", "janela-5"}},
        {"abrir", {"janela-3", "janela-5", "janela-2"}},
        {"abrir", {"janela-3", "janela-5", "janela-2", "janela-4"}},
    };
    for (const auto& p : passos) {
        if (std::string(p.acao) == "abrir") {
            janela::abrir_nova_janela(a.app(), std::nullopt);
        } else {
            auto j = a.janela(p.acao);
            ASSERT_TRUE(j) << p.acao;
            j->destruir();
        }
        EXPECT_EQ(a.rotulos(), p.depois) << "after " << p.acao;
    }
    // A number is not taken by the main or the preview window's labels.
    a.abrir("principal");
    a.abrir("preview");
    janela::abrir_nova_janela(a.app(), "/templates");
    auto nova = a.janela("janela-6");
    ASSERT_TRUE(nova);
    // The web application cannot be reached here: the window opens on the
    // offline page, which retries the route it was asked for.
    EXPECT_TRUE(nova->opcoes.endereco.starts_with("data:text/html")) << nova->opcoes.endereco;
}

// ---------------------------------------------------------------- navigation filter

TEST(FiltroDeNavegacao, SitePublicoVaiParaONavegadorORestoFica) {
    Aplicacao a;
    std::error_code ec;
    fs::remove(Ambiente::registro(), ec);
    struct Caso {
        std::string url;
        bool fica;  // the navigation goes ahead in the window
    };
    const std::vector<Caso> casos = {
        {"https://selvarine.test/", false},
        {"https://selvarine.test/docs/terms-of-service?x=1#t", false},
        {"http://selvarine.test/help", false},
        {"https://www.selvarine.test/precos", false},
        {"https://WWW.Selvarine.TEST/caixa", false},
        {"https://selvarine.test:8443/porta", false},
        {"https://app.selvarine.test/projects", true},  // the web application's own kind of host
        {"https://blog.selvarine.test/", true},
        {"https://selvarine.test.evil.example/", true},
        {"https://exemplo.com/selvarine.test", true},
        {"ftp://selvarine.test/arquivo", true},
        {"data:text/html,oi", true},
        {"about:blank", true},
        {"selvarine://projects/abc", true},
        {"não é um endereço", true},
    };
    std::vector<std::string> esperados;
    for (const auto& c : casos) {
        EXPECT_EQ(janela::filtrar_navegacao(a.app(), c.url), c.fica) << c.url;
        if (!c.fica) esperados.push_back(c.url);
    }
    // Each refused address reaches the browser, whole and as written.
    auto abertos = teste::esperar_linhas(Ambiente::registro(), esperados.size());
    std::sort(abertos.begin(), abertos.end());
    std::sort(esperados.begin(), esperados.end());
    EXPECT_EQ(abertos, esperados);
    // And nothing else: the allowed ones never did.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(teste::esperar_linhas(Ambiente::registro(), 0, 0s).size(), esperados.size());
}

// ---------------------------------------------------------------- download names

TEST(NomesDeDownload, TabelaDeCasos) {
    struct Caso {
        std::vector<std::string> existentes;  // files already in the folder
        std::string proposto, origem, esperado;
    };
    const std::vector<Caso> casos = {
        {{}, "/tmp/x/report.pdf", "https://a.test/r", "report.pdf"},
        {{"report.pdf"}, "report.pdf", "", "report (1).pdf"},
        {{"report.pdf", "report (1).pdf"}, "report.pdf", "", "report (2).pdf"},
        {{"report.pdf", "report (2).pdf"}, "report.pdf", "", "report (1).pdf"},
        {{"archive.tar.gz"}, "archive.tar.gz", "", "archive.tar (1).gz"},
        {{".env"}, ".env", "", ".env (1)"},
        {{"LEIAME"}, "LEIAME", "", "LEIAME (1)"},
        // No proposed name: the last segment of the address, as written.
        {{}, "", "https://a.test/pasta/rel%C3%B3rio%20final.csv?x=1", "rel%C3%B3rio%20final.csv"},
        {{}, "", "https://a.test/pasta/", "download"},
        {{}, "", "data:text/plain,oi", "download"},
        {{}, "", "blob:https://a.test/1234-5678", "download"},
        {{}, "", "", "download"},
        {{"download"}, "", "https://a.test/", "download (1)"},
    };
    for (const auto& c : casos) {
        teste::PastaTemp pasta;
        for (const auto& e : c.existentes) teste::escrever(pasta / e, "antes");
        const std::string r = janela::escolher_destino_download(pasta.caminho().string(), c.proposto, c.origem);
        EXPECT_EQ(r, (pasta / c.esperado).string()) << "proposed \"" << c.proposto << "\" from \"" << c.origem << "\"";
        for (const auto& e : c.existentes) EXPECT_EQ(teste::ler(pasta / e), "antes") << e;
    }
}

TEST(NomesDeDownload, ExistenciaSegueLinksEOsMilNomesOcupados) {
    teste::PastaTemp pasta;
    // A dangling link does not take its name; a link to a file does.
    fs::create_symlink(pasta / "nada", pasta / "solto.txt");
    teste::escrever(pasta / "alvo.txt", "x");
    fs::create_symlink(pasta / "alvo.txt", pasta / "ligado.txt");
    EXPECT_EQ(janela::escolher_destino_download(pasta.caminho().string(), "solto.txt", ""), (pasta / "solto.txt").string());
    EXPECT_EQ(janela::escolher_destino_download(pasta.caminho().string(), "ligado.txt", ""),
              (pasta / "ligado (1).txt").string());

    // With the name and all 999 numbered names taken, none of them is reused.
    teste::escrever(pasta / "cheio.bin", "0");
    for (int n = 1; n <= 999; ++n) teste::escrever(pasta / ("cheio (" + std::to_string(n) + ").bin"), "0");
    const fs::path r = janela::escolher_destino_download(pasta.caminho().string(), "cheio.bin", "");
    EXPECT_EQ(r.parent_path(), pasta.caminho());
    EXPECT_FALSE(fs::exists(r)) << r;
    EXPECT_TRUE(r.filename().string().starts_with("cheio (")) << r;
    EXPECT_TRUE(r.filename().string().ends_with(").bin")) << r;
}

// The desktop's download folder (user-dirs.dirs), else HOME/Downloads; asking
// for it creates nothing. GLib reads HOME and XDG_CONFIG_HOME once per process,
// so the cases share them and only the user-dirs file changes.
// Unfinished downloads that a run left behind: only a folder with the
// application's mark that no running process holds is emptied, never through
// a link, and nothing of the user's goes.
TEST(DownloadsParciais, LimpezaSoDoQueAAplicacaoDeixou) {
    teste::PastaTemp t;
    const fs::path pasta = t / "Downloads", fora = t / "fora";
    fs::create_directories(pasta);
    teste::escrever(fora / "precioso.txt", "do usuário");
    // This process's own folder, in use.
    auto viva = janela::novo_parcial(pasta.string());
    ASSERT_TRUE(viva) << viva.error();
    teste::escrever(*viva, "baixando");
    // Left behind by a run that was killed.
    const fs::path velha = pasta / ".selvarine-baixando-velha1";
    teste::escrever(velha / janela::MARCA_PARCIAIS, "");
    teste::escrever(velha / "1", "");
    teste::escrever(velha / "1.wkdownload", std::string(4096, 'x'));
    fs::create_symlink(fora / "precioso.txt", velha / "2");
    // The user's: a folder of that name without the mark, a file, a link to a
    // marked folder elsewhere.
    teste::escrever(pasta / ".selvarine-baixando-meu/guardado.txt", "meu");
    teste::escrever(pasta / ".selvarine-baixando-arquivo", "meu");
    teste::escrever(fora / "marcada" / janela::MARCA_PARCIAIS, "");
    teste::escrever(fora / "marcada" / "3", "meu");
    fs::create_symlink(fora / "marcada", pasta / ".selvarine-baixando-link");

    EXPECT_EQ(janela::limpar_parciais_deixados(pasta.string()), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(velha)));
    EXPECT_EQ(teste::ler(*viva), "baixando");
    EXPECT_EQ(teste::ler(fora / "precioso.txt"), "do usuário");
    EXPECT_EQ(teste::ler(pasta / ".selvarine-baixando-meu/guardado.txt"), "meu");
    EXPECT_EQ(teste::ler(pasta / ".selvarine-baixando-arquivo"), "meu");
    EXPECT_EQ(teste::ler(fora / "marcada" / "3"), "meu");
    EXPECT_TRUE(fs::is_symlink(pasta / ".selvarine-baixando-link"));

    // A finished download whose name was taken meanwhile takes the next one.
    teste::escrever(pasta / "relatorio.pdf", "antigo");
    auto movido = janela::mover_parcial(*viva, (pasta / "relatorio.pdf").string(), "http://x/relatorio.pdf");
    ASSERT_TRUE(movido) << movido.error();
    EXPECT_EQ(*movido, (pasta / "relatorio (1).pdf").string());
    EXPECT_EQ(teste::ler(pasta / "relatorio.pdf"), "antigo");
    EXPECT_EQ(teste::ler(pasta / "relatorio (1).pdf"), "baixando");

    // The application ends: its folder goes, the rest stays.
    auto outra = janela::novo_parcial(pasta.string());
    ASSERT_TRUE(outra);
    teste::escrever(*outra + ".wkdownload", "pela metade");
    janela::remover_parciais();
    EXPECT_FALSE(fs::exists(fs::path(*outra).parent_path()));
    EXPECT_EQ(teste::ler(pasta / ".selvarine-baixando-meu/guardado.txt"), "meu");
    EXPECT_EQ(teste::ler(pasta / "relatorio (1).pdf"), "baixando");
}

TEST(NomesDeDownload, PastaDownloadsDoDesktopOuDoHome) {
    teste::PastaTemp pasta;
    teste::VariavelAmbiente home("HOME", pasta.caminho().string());
    teste::VariavelAmbiente config("XDG_CONFIG_HOME", (pasta / "config").string());
    fs::create_directories(pasta / "config");
    if (g_get_home_dir() != pasta.caminho().string() || g_get_user_config_dir() != (pasta / "config").string())
        GTEST_SKIP() << "GLib read HOME earlier in this process (ctest runs each test alone)";
    struct Caso {
        const char* user_dirs;  // null: no file
        fs::path esperado;
    };
    const Caso casos[] = {
        // (GLib keeps a folder once it has read one: the cases without come first.)
        {nullptr, pasta / "Downloads"},
        {"XDG_DESKTOP_DIR=\"$HOME/Mesa\"\n", pasta / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Transferências\"\n", pasta / "Transferências"},
        {"XDG_DESKTOP_DIR=\"$HOME/Mesa\"\nXDG_DOWNLOAD_DIR=\"/srv/baixados\"\n", "/srv/baixados"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.user_dirs ? c.user_dirs : "(no user-dirs.dirs)");
        if (c.user_dirs)
            teste::escrever(pasta / "config/user-dirs.dirs", c.user_dirs);
        else
            fs::remove(pasta / "config/user-dirs.dirs");
        g_reload_user_special_dirs_cache();
        EXPECT_EQ(janela::pasta_downloads(), c.esperado.string());
        EXPECT_FALSE(fs::exists(c.esperado)) << "the folder is not created by asking";
    }
}

// ---------------------------------------------------------------- a lost page

namespace {

// The target an offline page goes back to, for a failure message too.
std::string alvo_de(const std::string& url) { return janela::alvo_da_pagina_offline(url).value_or("(none)"); }

}  // namespace

TEST(PaginaPerdida, FalhaDeCargaDaAplicacaoWebMostraAPaginaOffline) {
    Aplicacao a;
    auto j = a.abrir("janela-2");
    const std::string base = janela::obter_url_base();  // https://127.0.0.1:9
    struct Caso {
        std::string url;
        bool offline;
    };
    const std::vector<Caso> casos = {
        {base + "/projects?source=desktop", true},
        {base + "/sites/abc?aba=1", true},
        {base, true},
        {"https://127.0.0.1:10/projects", false},   // another port is another site
        {"http://127.0.0.1:9/projects", false},     // another scheme too
        {"https://localhost:9/projects", false},
        {"https://exemplo.com/", false},
        {"data:text/html,oi", false},
        {"nada de endereço", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.url);
        const auto antes = j->navegacoes.size();
        casca::EventoJanela e;
        e.tipo = casca::TipoEventoJanela::CargaFalhou;
        e.url = c.url;
        e.motivo = "Could not connect: Connection refused";
        a.app().receber_evento_janela(*j, e);
        EXPECT_EQ(e.tratada, c.offline);
        if (!c.offline) {
            EXPECT_EQ(j->navegacoes.size(), antes) << "the web view keeps its own error page";
            continue;
        }
        ASSERT_EQ(j->navegacoes.size(), antes + 1);
        // The offline page waits for the address that failed, as the URL parser writes it.
        auto esperado = comum::analisar_url(c.url);
        ASSERT_TRUE(esperado);
        EXPECT_EQ(alvo_de(j->navegacoes.back()), esperado->href());
    }
}

TEST(PaginaPerdida, ProcessoQueTerminaRecarregaEmLacoFicaNaPaginaOffline) {
    Aplicacao a;
    auto j = a.abrir("principal");
    const std::string pagina = janela::obter_url_base() + "/sites/abc";
    ASSERT_TRUE(j->navegar(pagina));
    auto terminar = [&](casca::Janela& w) {
        casca::EventoJanela e;
        e.tipo = casca::TipoEventoJanela::ProcessoTerminou;
        e.motivo = "falha";
        a.app().receber_evento_janela(w, e);
    };
    terminar(*j);
    terminar(*j);
    EXPECT_EQ(j->recarregamentos, 2);
    EXPECT_EQ(j->navegacoes.size(), 1u);

    // The third end: the offline page for the page the window had.
    terminar(*j);
    EXPECT_EQ(j->recarregamentos, 2);
    ASSERT_EQ(j->navegacoes.size(), 2u);
    EXPECT_EQ(alvo_de(j->navegacoes.back()), pagina);
    // Ending again on the offline page keeps waiting for that same page.
    terminar(*j);
    ASSERT_EQ(j->navegacoes.size(), 3u);
    EXPECT_EQ(alvo_de(j->navegacoes.back()), pagina);

    // Each window counts its own; a window that is gone leaves nothing behind
    // for the next one of its label.
    auto outra = a.abrir("janela-2");
    terminar(*outra);
    EXPECT_EQ(outra->recarregamentos, 1);
    outra->destruir();
    outra = a.abrir("janela-2");
    terminar(*outra);
    terminar(*outra);
    EXPECT_EQ(outra->recarregamentos, 2);
}

TEST(PaginaPerdida, RecarregarNaPaginaOfflineTentaOEnderecoPedido) {
    Aplicacao a;
    // The web application cannot be reached: the window opens on the offline page.
    janela::abrir_nova_janela(a.app(), "/templates");
    auto j = a.janela("janela-2");
    ASSERT_TRUE(j);
    janela::recarregar(j.get());
    EXPECT_EQ(j->recarregamentos, 0);
    EXPECT_EQ(j->navegacoes, std::vector<std::string>{janela::obter_url_base() + "/templates"});

    // Any other page: the web view reloads it.
    janela::recarregar(j.get());
    EXPECT_EQ(j->recarregamentos, 1);
    EXPECT_EQ(j->navegacoes.size(), 1u);
    janela::recarregar(nullptr);
}

TEST(PaginaPerdida, QuedasContamAsDoUltimoMinuto) {
    using namespace std::chrono;
    const auto t0 = steady_clock::time_point{} + hours(1);
    struct Caso {
        const char* desc;
        std::vector<milliseconds> quedas;
        bool laco;  // after the last one
    };
    const std::vector<Caso> casos = {
        {"one", {0ms}, false},
        {"two", {0ms, 1000ms}, false},
        {"three within a minute", {0ms, 20s, 40s}, true},
        {"three at once", {0ms, 0ms, 0ms}, true},
        {"the first is a minute old", {0ms, 30s, 60s}, false},
        {"just under a minute", {0ms, 30s, 59999ms}, true},
        {"the old ones have gone", {0ms, 1000ms, 2000ms, 5min, 5min + 1s}, false},
        {"a new loop later", {0ms, 1000ms, 5min, 5min + 1s, 5min + 2s}, true},
    };
    for (const auto& c : casos) {
        janela::Quedas q;
        bool laco = false;
        for (auto d : c.quedas) laco = q.registrar("principal", t0 + d);
        EXPECT_EQ(laco, c.laco) << c.desc;
        // Another window's ends are its own.
        EXPECT_FALSE(q.registrar("janela-2", t0 + c.quedas.back())) << c.desc;
    }
}

TEST(PaginaPerdida, AlvoDaPaginaOffline) {
    auto alvo = comum::analisar_url("https://app.exemplo.com/sites/a?b=\"c\"&d=</script>");
    ASSERT_TRUE(alvo);
    const std::string pagina = janela::montar_pagina_offline(*alvo, {});
    EXPECT_EQ(alvo_de(pagina), alvo->href());
    const std::string prefixo = "data:text/html;charset=utf-8;base64,";
    const std::vector<std::string> sem_alvo = {
        "https://app.exemplo.com/",
        "data:text/html,<script>var alvo=\"https://x/\";\n</script>",
        prefixo + "PHA+b2k8L3A+",                           // a page of someone else
        pagina.substr(0, pagina.size() / 2),               // cut short
        prefixo + "não é base64",
        "",
    };
    for (const auto& u : sem_alvo) EXPECT_EQ(alvo_de(u), "(none)") << u.substr(0, 80);
}
