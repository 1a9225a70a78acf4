// The default window icon as the desktop gets it: the image and every PNG
// size that the application gives the builder, in one icon list.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "casca/app.hpp"
#include "casca/eventos.hpp"
#include "casca/gtk/backend.hpp"
#include "casca/imagem.hpp"
#include "fixtures/fixtures.hpp"

namespace {

// Reads an icon file from the icons folder under SELV_PASTA_FONTES and copies its bytes into a
// byte vector, so each file can be given to the builder as one PNG buffer.
std::vector<std::uint8_t> bytes_do_arquivo(const std::string& nome) {
    const std::string b = teste::ler(std::filesystem::path(SELV_PASTA_FONTES) / "icons" / nome);
    return {b.begin(), b.end()};
}

// The builder gets one raw 32x32 image and three PNG buffers, and the expected list has three
// sizes: 32, 128 and 256. So the broken buffer adds no entry, and the two readable files must
// decode at 128x128 and 256x256.
TEST(IconeJanela, ListaLevaCadaTamanhoLegivel) {
    teste::PastaTemp dados;
    // XDG_DATA_HOME points at a temporary folder, so running the app writes nothing under the
    // user's home.
    setenv("XDG_DATA_HOME", dados.caminho().c_str(), 1);
    // 32 * 32 pixels times 4 bytes each gives 4096 bytes, with every channel at 0xff.
    casca::Imagem rgba{std::vector<std::uint8_t>(32 * 32 * 4, 0xff), 32, 32};
    std::vector<std::vector<std::uint8_t>> png = {
        bytes_do_arquivo("128x128.png"),
        {0x89, 'P', 'N', 'G', 1, 2, 3},  // broken: left out, the others stay
        bytes_do_arquivo("128x128@2x.png"),
    };
    std::vector<std::pair<int, int>> tamanhos;
    bool viu = false;
    casca::Construtor c;
    c.icone_janela(std::move(rgba))
        .icones_janela_png(std::move(png))
        .preparar([&](casca::App& app) -> std::expected<void, std::string> {
            // The list is read inside preparar, after the builder has applied the icons.
            // g_list_free releases only the list nodes; the pixbufs are only read for their size.
            GList* lista = gtk_window_get_default_icon_list();
            for (GList* l = lista; l; l = l->next) {
                auto* p = GDK_PIXBUF(l->data);
                tamanhos.emplace_back(gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p));
            }
            g_list_free(lista);
            viu = true;
            app.sair(0);
            return {};
        });
    auto app = c.construir(nullptr, casca::gtk::criar_backend());
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(casca::executar(**app, [](casca::App&, const casca::EventoApp&) {}), 0);
    // viu proves that the callback ran at all; without it, an empty tamanhos would only show up as
    // a size mismatch.
    ASSERT_TRUE(viu);
    EXPECT_EQ(tamanhos, (std::vector<std::pair<int, int>>{{32, 32}, {128, 128}, {256, 256}}));
}

}  // namespace
