// Window-state persistence: the file's round trip, malformed files, restore
// on creation, saving on close and exit, and the deny list.
#include <gtest/gtest.h>

#include <filesystem>

#include "casca/componentes/estado_janela/estado_janela.hpp"
#include "fixtures/fixtures.hpp"
#include "memoria.hpp"

namespace ej = casca::estado_janela;
namespace fs = std::filesystem;

namespace {

// Builds a geometry with every one of the eight fields set, so that igual never compares a field
// left to its default. The flags default to a plain window: not maximised, visible, decorated and
// not full screen.
casca::Geometria geo(int x, int y, int l, int a, bool max = false, bool vis = true, bool dec = true,
                     bool cheia = false) {
    casca::Geometria g;
    g.x = x, g.y = y, g.largura = l, g.altura = a;
    g.maximizada = max, g.visivel = vis, g.decorada = dec, g.tela_cheia = cheia;
    return g;
}

// Compares the eight fields that geo sets, one by one. Any field added to casca::Geometria later
// is ignored unless it is added here too.
bool igual(const casca::Geometria& a, const casca::Geometria& b) {
    return a.x == b.x && a.y == b.y && a.largura == b.largura && a.altura == b.altura &&
           a.maximizada == b.maximizada && a.visivel == b.visivel && a.decorada == b.decorada &&
           a.tela_cheia == b.tela_cheia;
}

// Writes a map, reads it back and expects every label's geometry unchanged. The path has a "sub"
// folder in it, and the write is expected to succeed with that folder in the path.
TEST(ArquivoEstado, IdaEVolta) {
    teste::PastaTemp pasta;
    const auto caminho = (pasta / "sub" / ".window-state.json").string();
    // The negative x and the mixed flags check that signs survive the round trip and that each
    // boolean is kept apart from the others.
    ej::Mapa m = {{"principal", geo(-20, 40, 1280, 800, true, false, true, false)},
                  {"janela-2", geo(5, 6, 640, 480, false, true, false, true)}};
    ASSERT_TRUE(ej::gravar_arquivo(caminho, m));
    auto lido = ej::ler_arquivo(caminho);
    ASSERT_EQ(lido.size(), 2u);
    // Looks each saved label up in what was read, and streams the label into the failure message
    // so a mismatch names its window.
    for (auto& [k, g] : m) EXPECT_TRUE(igual(lido.at(k), g)) << k;
    // Written atomically: only the file itself remains in the folder.
    std::vector<std::string> nomes;
    // Lists the folder after the write: any temporary or backup file left beside the state file
    // would make this list longer than one name.
    for (auto& e : fs::directory_iterator(pasta / "sub")) nomes.push_back(e.path().filename().string());
    EXPECT_EQ(nomes, std::vector<std::string>{".window-state.json"});
    // A second write replaces the first.
    ASSERT_TRUE(ej::gravar_arquivo(caminho, {{"principal", geo(1, 2, 300, 200)}}));
    // One entry after the second write shows the map is replaced whole and not merged; "janela-2"
    // from the first write is gone.
    EXPECT_EQ(ej::ler_arquivo(caminho).size(), 1u);
}

// Each unreadable file must give an empty map rather than an error or an exception.
TEST(ArquivoEstado, ArquivoRuimNaoDaEstado) {
    teste::PastaTemp pasta;
    const auto caminho = (pasta / "estado.json").string();
    EXPECT_TRUE(ej::ler_arquivo(caminho).empty());  // missing
    // One complete geometry object with all eight keys. The bad texts below change one thing in
    // it, and the last case at the end of the test reuses it as the good entry.
    const std::string valido =
        R"({"x":1,"y":2,"width":300,"height":200,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})";
    // Cases include an unclosed object, an array or null at the root, an entry that is not an
    // object, missing keys, a string where a number goes, a width beyond the int range, a zero
    // width, a fractional x, a number for a boolean, and a file cut off mid-entry.
    const std::vector<std::string> ruins = {
        "",
        "{",
        "[]",
        "null",
        "\xff\xfe",
        R"({"principal": 5})",
        R"({"principal": {"x":1}})",
        R"({"principal": {"x":"1","y":2,"width":300,"height":200,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
        R"({"principal": {"x":1,"y":2,"width":99999999999,"height":200,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
        R"({"principal": {"x":1,"y":2,"width":0,"height":200,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
        R"({"principal": {"x":1.5,"y":2,"width":300,"height":200,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
        R"({"principal": {"x":1,"y":2,"width":300,"height":200,"maximized":0,"visible":true,"decorated":true,"fullscreen":false}})",
        R"({"principal": )" + valido,  // cut short
    };
    for (auto& texto : ruins) {
        // SCOPED_TRACE prints the offending text when the check below fails, since every case runs
        // through the same assertion.
        SCOPED_TRACE(texto);
        teste::escrever(caminho, texto);
        EXPECT_TRUE(ej::ler_arquivo(caminho).empty());
    }
    // A bad entry does not spoil a good one.
    teste::escrever(caminho, R"({"ruim": {"x":1}, "principal": )" + valido + "}");
    auto m = ej::ler_arquivo(caminho);
    ASSERT_EQ(m.size(), 1u);
    // valido holds 1, 2, 300 and 200 with the default flags, so it equals geo(1, 2, 300, 200).
    EXPECT_TRUE(igual(m.at("principal"), geo(1, 2, 300, 200)));
}

// Each test gets its own temporary folder. Calling app() twice on the same folder stands for a
// restart that finds the file left by the run before.
struct ComponenteEstado : ::testing::Test {
    teste::PastaTemp pasta;
    // The state file the component is expected to keep in its configured folder.
    std::string arquivo() const { return (pasta / ".window-state.json").string(); }

    teste::AppMemoria app() {
        casca::Construtor c;
        ej::Opcoes o;
        o.negados = {"preview"};
        o.mascara = ej::TODOS;
        o.pasta = pasta.caminho().string();
        c.componente(ej::componente(o));
        auto m = teste::construir(c);
        return m;
    }
    // Opens an 800x600 window and returns its in-memory record, so a test can set geo directly as
    // if the user had moved it. EXPECT is used rather than ASSERT because ASSERT cannot return a
    // value from this function.
    std::shared_ptr<teste::JanelaMemoria> abrir(teste::AppMemoria& m, const std::string& rotulo) {
        casca::OpcoesJanela o;
        o.rotulo = rotulo;
        o.largura = 800;
        o.altura = 600;
        auto j = m.app->criar_janela(o);
        EXPECT_TRUE(j.has_value());
        return m.backend->janela_memoria(rotulo);
    }
    // Delivers a window event with only its type set, as the backend would.
    void evento(teste::AppMemoria& m, casca::Janela& j, casca::TipoEventoJanela t) {
        casca::EventoJanela e;
        e.tipo = t;
        m.app->receber_evento_janela(j, e);
    }
};

// The inner block is the first run: the window is closed there and the app is destroyed at the end
// of the block. The file is then checked, and a second app over the same folder must restore from
// it.
TEST_F(ComponenteEstado, FecharGravaECriarRestaura) {
    {
        auto m = app();
        auto j = abrir(m, "principal");
        // Nothing is applied at creation because no file exists yet.
        EXPECT_TRUE(j->aplicadas.empty());  // nothing saved yet
        j->geo = geo(100, 50, 1024, 700);
        evento(m, *j, casca::TipoEventoJanela::Movida);
        // Maximised: the normal size and position stay those saved before.
        j->geo = geo(0, 0, 1920, 1080, true);
        // The maximised size of 1920x1080 at 0,0 must not become the saved normal geometry. The
        // file keeps 100,50 and 1024x700 from the move, with only the maximised flag taken from
        // the resize.
        evento(m, *j, casca::TipoEventoJanela::Redimensionada);
        // Closing sends PedidoFechar and then Destruida, so this test does not show which of the
        // two events causes the save.
        j->fechar();
    }
    auto salvo = ej::ler_arquivo(arquivo());
    ASSERT_EQ(salvo.count("principal"), 1u);
    EXPECT_TRUE(igual(salvo.at("principal"), geo(100, 50, 1024, 700, true)));

    auto m = app();
    auto j = abrir(m, "principal");
    ASSERT_EQ(j->aplicadas.size(), 1u);
    // The restore is a single aplicar_geometria call with every bit of the mask set.
    EXPECT_EQ(j->aplicadas[0].second, ej::TODOS);
    EXPECT_TRUE(igual(j->geo, geo(100, 50, 1024, 700, true)));
}

// The file already holds a "preview" entry. The denied window must not receive it, and the
// window's own move must not overwrite it.
TEST_F(ComponenteEstado, ListaNegadaNemGravaNemRestaura) {
    ASSERT_TRUE(ej::gravar_arquivo(arquivo(), {{"preview", geo(1, 1, 500, 500)}}));
    auto m = app();
    auto p = abrir(m, "preview");
    EXPECT_TRUE(p->aplicadas.empty());
    p->geo = geo(9, 9, 333, 222);
    evento(m, *p, casca::TipoEventoJanela::Movida);
    p->fechar();
    auto salvo = ej::ler_arquivo(arquivo());
    // Whether or not the file was rewritten, the denied label's old entry is still there with its
    // old values.
    EXPECT_TRUE(igual(salvo.at("preview"), geo(1, 1, 500, 500)));  // untouched
}

// No move events are sent here, so saving on Saida must read each window's current geometry
// itself.
TEST_F(ComponenteEstado, SaidaGravaTodasAsJanelasEEscondidaNaoEscondeAoRestaurar) {
    {
        auto m = app();
        auto a = abrir(m, "principal");
        auto b = abrir(m, "janela-2");
        a->geo = geo(10, 20, 900, 650, false, false);  // hidden at exit
        b->geo = geo(30, 40, 700, 500);
        casca::EventoApp e;
        e.tipo = casca::TipoEventoApp::Saida;
        m.app->receber_evento_app(e);
    }
    auto salvo = ej::ler_arquivo(arquivo());
    ASSERT_EQ(salvo.size(), 2u);
    EXPECT_TRUE(igual(salvo.at("principal"), geo(10, 20, 900, 650, false, false)));
    EXPECT_TRUE(igual(salvo.at("janela-2"), geo(30, 40, 700, 500)));

    auto m = app();
    auto a = abrir(m, "principal");
    ASSERT_EQ(a->aplicadas.size(), 1u);
    // The restore mask lacks VISIVEL. aplicar_geometria therefore leaves geo.visivel as the new
    // window had it, which is true here, even though the saved value is false.
    EXPECT_EQ(a->aplicadas[0].second, ej::TODOS & ~ej::VISIVEL);
    EXPECT_TRUE(a->geo.visivel);
}

// The broken file must not stop the app or the window from starting, and the save on close writes
// a readable file over it.
TEST_F(ComponenteEstado, ArquivoMalformadoNaoImpedeOInicio) {
    teste::escrever(arquivo(), "{ isto não é json");
    auto m = app();
    auto j = abrir(m, "principal");
    EXPECT_TRUE(j->aplicadas.empty());
    j->geo = geo(1, 2, 640, 480);
    j->fechar();
    EXPECT_TRUE(igual(ej::ler_arquivo(arquivo()).at("principal"), geo(1, 2, 640, 480)));
}

}  // namespace

// A saved window placed for the monitors there are now.
TEST(EncaixarEmMonitores, TabelaDeCasos) {
    // Two 1920x1080 monitors side by side: A covers x 0 to 1920 and B covers x 1920 to 3840.
    const casca::Retangulo A{0, 0, 1920, 1080}, B{1920, 0, 1920, 1080};
    // A panel of 32 px at the top of A, and a small monitor below it.
    const casca::Retangulo A_painel{0, 32, 1920, 1048}, P{0, 1080, 1280, 720};
    struct Caso {
        const char* nome;
        casca::Geometria salva;
        std::vector<casca::Retangulo> areas;
        casca::Geometria esperada;
    };
    // Worked examples: when B is gone, the window at x 2100 with width 1440 is moved to 1920 -
    // 1440 = 480 on A. At x 1778 only 1920 - 1778 = 142 px of it lie on A, and it goes to the same
    // 480. At -50,1000 the window overlaps A by 1390x80 px and P by 1280x720 px, so it is fitted
    // into P.
    const std::vector<Caso> casos = {
        {"no monitors known: unchanged", geo(5000, 5000, 1440, 900), {}, geo(5000, 5000, 1440, 900)},
        {"inside a monitor: unchanged", geo(2100, 80, 1440, 900), {A, B}, geo(2100, 80, 1440, 900)},
        {"across two monitors, all shown: unchanged", geo(1200, 100, 1440, 900), {A, B}, geo(1200, 100, 1440, 900)},
        {"mirrored monitors count once", geo(100, 100, 1440, 900), {A, A, B}, geo(100, 100, 1440, 900)},
        {"its monitor is gone: onto the nearest, same size", geo(2100, 80, 1440, 900), {A}, geo(480, 80, 1440, 900)},
        {"142 px showing: fully onto that monitor", geo(1778, 80, 1440, 900), {A}, geo(480, 80, 1440, 900)},
        {"larger than what is left: shrunk to the work area", geo(2000, 0, 2400, 1300), {A_painel},
         geo(0, 32, 1920, 1048)},
        {"under a panel: moved below it", geo(100, 0, 1440, 900), {A_painel}, geo(100, 32, 1440, 900)},
        {"mostly on the small monitor: fitted into it", geo(-50, 1000, 1440, 900), {A, P},
         geo(0, 1080, 1280, 720)},
        {"far above and left: the nearest monitor's corner", geo(-9000, -9000, 1440, 900), {B, P},
         geo(0, 1080, 1280, 720)},
        {"flags are kept", geo(2100, 80, 1440, 900, true, false, false, true), {A},
         geo(480, 80, 1440, 900, true, false, false, true)},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        // The saved geometry and the list of work areas go in, and a placed geometry comes out.
        // The failure message prints the result's position and size.
        const auto r = ej::encaixar_em_monitores(c.salva, c.areas);
        EXPECT_TRUE(igual(r, c.esperada)) << r.x << "," << r.y << " " << r.largura << "x" << r.altura;
    }
}
