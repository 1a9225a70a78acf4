// The tray (items, icon, menu events shared with the application menu) and the
// global shortcut (registration, presses).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <filesystem>

#include "casca/componentes/atalho_global/atalho_global.hpp"
#include "casca/gtk/backend.hpp"
#include "casca/memoria.hpp"
#include "comum/ajustes.hpp"
#include "fixtures/fixtures.hpp"
#include "janela/janela.hpp"
#include "lib/bandeja.hpp"
#include "menu/menu.hpp"
#include "nativo/nativo.hpp"

namespace fs = std::filesystem;
namespace ag = casca::atalho_global;

namespace {

// ---------------------------------------------------------------- a backend with tray and shortcuts

class BackendBandeja : public teste::BackendMemoria {
public:
    // Records each tray request instead of showing a tray. When falhar_bandeja is set it fails
    // with a fixed message, so tests can check that montar_bandeja passes the error through.
    std::expected<void, std::string> criar_bandeja(const casca::OpcoesBandeja& o) override {
        if (falhar_bandeja) return std::unexpected(std::string("sem área de notificação"));
        bandejas.push_back(o);
        return {};
    }
    std::expected<void, std::string> registrar_atalho_global(const std::string& atalho,
                                                             std::function<void(bool)> f) override {
        if (falhar_atalho) return std::unexpected(std::string("Wayland não permite"));
        atalhos.emplace_back(atalho, std::move(f));
        return {};
    }
    // Both flags start false, so every request succeeds unless a test sets one before the call.
    bool falhar_bandeja = false, falhar_atalho = false;
    std::vector<casca::OpcoesBandeja> bandejas;
    std::vector<std::pair<std::string, std::function<void(bool)>>> atalhos;
};

using teste::Escuta;

// Builds an app on the recording backend with the global shortcut component and a menu handler.
// The shortcut handler logs each press's text and state into pressoes, and the menu handler logs
// ids into menu_app.
class Bandeja : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = std::make_unique<BackendBandeja>();
        backend = b.get();
        casca::Construtor c;
        c.componente(std::make_unique<ag::Componente>([this](casca::App&, const casca::Atalho& a, ag::EstadoAtalho e) {
             pressoes.emplace_back(a.texto(), e);
         }))
            .gerenciar<janela::Zoom>()
            .gerenciar<nativo::Fila>()
            // The application's menu handler comes first, as start-up registers it.
            .eventos_menu([this](casca::App&, const std::string& id) { menu_app.push_back(id); });
        // construir takes ownership of the backend. The raw pointer taken before the move stays
        // valid only as long as app lives.
        auto r = c.construir(nullptr, std::move(b));
        ASSERT_TRUE(r) << r.error();
        app = std::move(*r);
        // The base URL is read after construction; by then host has already set SELV_HOST_WEBAPP
        // during member initialization.
        base = janela::obter_url_base();
    }
    std::string caminho_icone() const {
        // The expected icon path sits under XDG_DATA_HOME, which xdg pointed at dados.
        return (dados.caminho() / ajustes::IDENTIFICADOR / "icones" / "bandeja-selv.png").string();
    }

    // Members initialize in declaration order. escuta opens a port before host writes it into
    // SELV_HOST_WEBAPP, and dados exists before xdg uses its path. Reordering them would read a
    // port or folder that is not ready yet.
    Escuta escuta;
    teste::VariavelAmbiente host{"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(escuta.porta())};
    teste::PastaTemp dados;
    teste::VariavelAmbiente xdg{"XDG_DATA_HOME", dados.caminho().string()};
    BackendBandeja* backend = nullptr;
    std::unique_ptr<casca::App> app;
    std::vector<std::string> menu_app;
    std::vector<std::pair<std::string, ag::EstadoAtalho>> pressoes;
    std::string base;
};

TEST_F(Bandeja, MontagemItensIconeEDica) {
    ASSERT_TRUE(lib::montar_bandeja(*app));
    ASSERT_EQ(backend->bandejas.size(), 1u);
    const auto& o = backend->bandejas[0];
    EXPECT_EQ(o.id, "selv");
    EXPECT_EQ(o.dica, "Selvarine");
    EXPECT_TRUE(o.icone_modelo);
    EXPECT_TRUE(o.menu_clique_esquerdo);
    using T = casca::ItemMenu::Tipo;
    // Five entries, checked by position: open, new site, capture, a separator, and the standard
    // quit item.
    ASSERT_EQ(o.menu.size(), 5u);
    const auto i = menu::idioma();
    EXPECT_EQ(o.menu[0].tipo, T::Item);
    EXPECT_EQ(o.menu[0].id, "bandeja-abrir");
    EXPECT_EQ(o.menu[0].rotulo, menu::traduzir(i, "abrir-selv"));
    EXPECT_EQ(o.menu[0].atalho, "");
    EXPECT_EQ(o.menu[1].id, "bandeja-novo");
    EXPECT_EQ(o.menu[1].rotulo, menu::traduzir(i, "novo-site"));
    EXPECT_EQ(o.menu[2].id, "bandeja-capturar");
    EXPECT_EQ(o.menu[2].rotulo, menu::traduzir(i, "capturar"));
    // Only the capture entry carries the shortcut text, the same one the global shortcut tests
    // register.
    EXPECT_EQ(o.menu[2].atalho, "CmdOrCtrl+Shift+U");
    EXPECT_EQ(o.menu[3].tipo, T::Separador);
    EXPECT_EQ(o.menu[4].tipo, T::Padrao);
    EXPECT_EQ(o.menu[4].padrao, casca::ItemPadrao::Sair);
    EXPECT_EQ(o.menu[4].rotulo, menu::traduzir(i, "encerrar"));

    // The icon went to the data folder, byte for byte the built-in one.
    EXPECT_EQ(o.icone, caminho_icone());
    // The file must match the built-in PNG byte for byte, and decoding that PNG must give 44 by 44
    // pixels.
    const auto png = lib::icone_bandeja_png();
    EXPECT_EQ(teste::ler(o.icone), std::string(png.begin(), png.end()));
    auto d = lib::decodificar_icone(png);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->largura, 44u);
    EXPECT_EQ(d->altura, 44u);
}

// The same inode after the second call shows the file was not rewritten. The third call, after the
// file was overwritten with other bytes, restores the PNG. An empty folder path is an error.
TEST_F(Bandeja, IconeGravadoUmaVez) {
    const auto png = lib::icone_bandeja_png();
    auto c1 = lib::gravar_icone_bandeja((dados.caminho() / "x").string(), png);
    ASSERT_TRUE(c1) << c1.error();
    struct stat a {};
    ASSERT_EQ(::stat(c1->c_str(), &a), 0);
    auto c2 = lib::gravar_icone_bandeja((dados.caminho() / "x").string(), png);
    ASSERT_TRUE(c2);
    struct stat b {};
    ASSERT_EQ(::stat(c2->c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "the same bytes are not written again";
    // A damaged file is replaced.
    teste::escrever(*c1, "estragado");
    ASSERT_TRUE(lib::gravar_icone_bandeja((dados.caminho() / "x").string(), png));
    EXPECT_EQ(teste::ler(*c1), std::string(png.begin(), png.end()));
    EXPECT_FALSE(lib::gravar_icone_bandeja("", png));
}

TEST(IconeBandeja, CabecalhoPng) {
    const auto png = lib::icone_bandeja_png();
    std::vector<std::uint8_t> v(png.begin(), png.end());
    EXPECT_TRUE(lib::decodificar_icone(v));
    // The first 20 bytes stop before the image header is complete, so a truncated file is refused.
    EXPECT_FALSE(lib::decodificar_icone(std::span(v).first(20)));
    auto rgb = v;
    rgb[25] = 2;  // colour type RGB
    EXPECT_FALSE(lib::decodificar_icone(rgb));
    auto sem_assinatura = v;
    // Byte 1 falls inside the fixed PNG signature, so changing it must make decoding fail.
    sem_assinatura[1] = 'X';
    EXPECT_FALSE(lib::decodificar_icone(sem_assinatura));
}

// Each id reaches both handlers, the app's first and then the tray's. The tray's handler acts only
// on its own ids.
TEST_F(Bandeja, EventosDoMenuChegamAosDoisHandlersEmOrdem) {
    ASSERT_TRUE(lib::montar_bandeja(*app));
    // "Novo site" with no window open: an extra window at /new.
    app->receber_menu("bandeja-novo");
    EXPECT_EQ(menu_app, (std::vector<std::string>{"bandeja-novo"})) << "the app's handler sees the tray's ids";
    auto extra = backend->janela_memoria("janela-2");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->opcoes.endereco, base + "/new");

    // "Abrir" shows the main window, creating it.
    app->receber_menu("bandeja-abrir");
    // The main window exists only after bombear runs the pending work, so showing it is deferred
    // rather than done inside receber_menu.
    backend->bombear();
    auto principal = backend->janela_memoria("principal");
    ASSERT_TRUE(principal);
    EXPECT_GT(principal->focos, 0);

    // An id of the application menu: the tray's handler does nothing with it.
    const auto antes = backend->criadas().size();
    app->receber_menu("sobre-o-app");
    EXPECT_EQ(backend->criadas().size(), antes);
    EXPECT_EQ(menu_app, (std::vector<std::string>{"bandeja-novo", "bandeja-abrir", "sobre-o-app"}));
}

// When the tray fails, montar_bandeja returns the backend's message and registers no handler. The
// id is logged once, by the app's handler, and no window opens.
TEST_F(Bandeja, FalhaDaBandejaNaoRegistraHandler) {
    backend->falhar_bandeja = true;
    auto r = lib::montar_bandeja(*app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sem área de notificação");
    app->receber_menu("bandeja-novo");
    EXPECT_FALSE(backend->janela_memoria("janela-2")) << "no tray, no tray handler";
    EXPECT_EQ(menu_app.size(), 1u);
}

// Shortcut texts are normalized. The backend gets the text as given, yet registrado matches the
// same keys written in another order with other modifier names, and the handler receives a
// canonical key-code text.
TEST_F(Bandeja, AtalhoRegistradoEPressoes) {
    auto* comp = app->componente<ag::Componente>();
    ASSERT_TRUE(comp->registrar(*app, lib::ATALHO_CAPTURA));
    ASSERT_EQ(backend->atalhos.size(), 1u);
    EXPECT_EQ(backend->atalhos[0].first, "CmdOrCtrl+Shift+U");
    EXPECT_TRUE(comp->registrado("Shift+Control+U"));
    // A press and a release reach the handler with their states.
    backend->atalhos[0].second(true);
    backend->atalhos[0].second(false);
    ASSERT_EQ(pressoes.size(), 2u);
    EXPECT_EQ(pressoes[0], std::make_pair(std::string("shift+control+KeyU"), ag::EstadoAtalho::Pressionado));
    EXPECT_EQ(pressoes[1].second, ag::EstadoAtalho::Solto);
    // The same combination again is refused.
    auto de_novo = comp->registrar(*app, "Ctrl+Shift+KeyU");
    ASSERT_FALSE(de_novo);
    EXPECT_EQ(backend->atalhos.size(), 1u);
}

// Parsing happens before the backend is called, so the text ending in a plus never adds an entry.
// A refusal from the backend returns its message and leaves the shortcut unregistered.
TEST_F(Bandeja, AtalhoRecusadoOuInvalidoNaoERegistrado) {
    auto* comp = app->componente<ag::Componente>();
    auto invalido = comp->registrar(*app, "CmdOrCtrl+Shift+");
    ASSERT_FALSE(invalido);
    EXPECT_TRUE(backend->atalhos.empty()) << "an unparsable text never reaches the system";
    backend->falhar_atalho = true;
    auto recusado = comp->registrar(*app, lib::ATALHO_CAPTURA);
    ASSERT_FALSE(recusado);
    EXPECT_EQ(recusado.error(), "Wayland não permite");
    EXPECT_FALSE(comp->registrado(lib::ATALHO_CAPTURA));
}

// ---------------------------------------------------------------- the GTK backend

// The real tray and shortcut on the display of the test session (skipped without one).
TEST(BandejaGtk, IndicadorEAtalhoNoX11) {
    // Without a display there is no X server to grab keys on, so the test is skipped.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    teste::PastaTemp dados;
    teste::VariavelAmbiente xdg("XDG_DATA_HOME", dados.caminho().string());
    casca::Construtor c;
    auto app = c.construir(nullptr, casca::gtk::criar_backend());
    ASSERT_TRUE(app) << app.error();
    auto& b = (*app)->backend();
    // An icon that does not load is refused before anything is shown.
    casca::OpcoesBandeja ruim;
    ruim.id = "selv";
    ruim.icone = (dados.caminho() / "nao-existe.png").string();
    // The icon is checked before a tray is created, and the error text names it.
    auto r = b.criar_bandeja(ruim);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("ícone"), std::string::npos) << r.error();

    auto caminho = lib::gravar_icone_bandeja(dados.caminho().string(), lib::icone_bandeja_png());
    ASSERT_TRUE(caminho) << caminho.error();
    casca::OpcoesBandeja o;
    o.id = "selv";
    o.icone = *caminho;
    o.dica = "Selvarine";
    o.menu = {casca::ItemMenu::item("bandeja-capturar", "Capturar", "CmdOrCtrl+Shift+U"),
              casca::ItemMenu::separador(), casca::ItemMenu::de_padrao(casca::ItemPadrao::Sair, "Sair")};
    auto t = b.criar_bandeja(o);
    EXPECT_TRUE(t) << t.error();

    // An X11 session grabs keys itself: the desktop portal is not asked.
    EXPECT_FALSE(b.atalhos_pelo_portal());
    // keybinder grabs the key on the X server; a press anywhere reaches the callback.
    int pressoes = 0;
    // Only presses raise the counter; a release calls the callback with false and adds 0.
    auto a = b.registrar_atalho_global("CmdOrCtrl+Shift+F12", [&](bool p) { pressoes += p ? 1 : 0; });
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(std::system("xdotool key ctrl+shift+F12"), 0);
    // The key event arrives only while the default GLib main context runs. The loop iterates it
    // without blocking until the press arrives or 20 seconds pass, sleeping 2 ms whenever nothing
    // was pending.
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pressoes == 0 && std::chrono::steady_clock::now() < fim)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    EXPECT_EQ(pressoes, 1);
    // A second grab of the same text is refused.
    EXPECT_FALSE(b.registrar_atalho_global("CmdOrCtrl+Shift+F12", [](bool) {}));
    // A text ending in a plus fails to parse here too, before any grab is attempted.
    EXPECT_FALSE(b.registrar_atalho_global("CmdOrCtrl+Shift+", [](bool) {}));
    // Removing the grab frees the text, so the same shortcut can be registered again; it is
    // removed once more so nothing stays grabbed after the test.
    b.remover_atalho_global("CmdOrCtrl+Shift+F12");
    EXPECT_TRUE(b.registrar_atalho_global("CmdOrCtrl+Shift+F12", [](bool) {}));
    b.remover_atalho_global("CmdOrCtrl+Shift+F12");
}

}  // namespace
