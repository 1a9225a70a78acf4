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
#include "janela/janela.hpp"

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
