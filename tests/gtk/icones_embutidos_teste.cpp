// The icons built into the program as an image library reads them: every
// size decodes to a square RGBA image of that size, and each holds the
// drawing (opaque pixels of more than one colour, transparent corners).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "lib/bandeja.hpp"
#include "lib/contexto.hpp"

namespace {

// Each case pairs a label for SCOPED_TRACE, the encoded PNG bytes, and the side length in pixels
// that the decoded image must have.
struct Caso {
    std::string nome;
    std::span<const std::uint8_t> png;
    int tamanho;
};

TEST(IconesEmbutidos, DecodificamNoSeuTamanhoComODesenho) {
    const auto janela = lib::icones_janela_png();
    const std::vector<int> tamanhos_janela = {16, 24, 48, 64, 128, 256};
    // The window icons are paired with these sizes by index, so a different count stops the test
    // instead of checking an icon against the wrong size.
    ASSERT_EQ(janela.size(), tamanhos_janela.size());
    std::vector<Caso> casos;
    for (std::size_t i = 0; i < janela.size(); ++i)
        casos.push_back({"window icon " + std::to_string(tamanhos_janela[i]), janela[i], tamanhos_janela[i]});
    casos.push_back({"tray icon", lib::icone_bandeja_png(), 44});

    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        GError* erro = nullptr;
        // The loader is fixed to PNG, so bytes in any other format fail at write or close.
        GdkPixbufLoader* leitor = gdk_pixbuf_loader_new_with_type("png", &erro);
        ASSERT_NE(leitor, nullptr) << erro->message;
        const bool escrito = gdk_pixbuf_loader_write(leitor, c.png.data(), c.png.size(), &erro) &&
                             gdk_pixbuf_loader_close(leitor, &erro);
        // The message is copied before g_clear_error frees the GError, because it is reported
        // after that.
        std::string falha = erro ? erro->message : "";
        g_clear_error(&erro);
        // The pixbuf belongs to the loader, so it stays valid only until the loader is released at
        // the end of this pass.
        GdkPixbuf* img = escrito ? gdk_pixbuf_loader_get_pixbuf(leitor) : nullptr;
        if (!img) {
            g_object_unref(leitor);
            ADD_FAILURE() << "does not decode: " << falha;
            continue;
        }
        EXPECT_EQ(gdk_pixbuf_get_width(img), c.tamanho);
        EXPECT_EQ(gdk_pixbuf_get_height(img), c.tamanho);
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(img));
        EXPECT_EQ(gdk_pixbuf_get_n_channels(img), 4);
        EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(img), 8);

        const int largura = gdk_pixbuf_get_width(img), altura = gdk_pixbuf_get_height(img);
        // Rows may be padded, so addressing uses the rowstride rather than the width times 4.
        const int passo = gdk_pixbuf_get_rowstride(img);
        const guint8* px = gdk_pixbuf_read_pixels(img);
        auto pixel = [&](int x, int y) { return px + y * passo + x * 4; };
        int opacos = 0;
        std::set<std::uint32_t> cores;
        for (int y = 0; y < altura; ++y)
            for (int x = 0; x < largura; ++x) {
                const guint8* p = pixel(x, y);
                // Only fully opaque pixels are counted; alpha 254 is skipped. The colour key packs
                // RGB into 24 bits, so (10,20,30) becomes 0x0A141E.
                if (p[3] != 255) continue;
                ++opacos;
                cores.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
            }
        // The rounded square covers most of the image; the leaf on it is a
        // second colour.
        EXPECT_GT(opacos, largura * altura / 2) << "opaque pixels";
        EXPECT_GE(cores.size(), 2u) << "colours of the opaque pixels";
        // The corners sit at size−1, for example (15,15) for the 16-pixel icon.
        for (auto [x, y] : {std::pair{0, 0}, {largura - 1, 0}, {0, altura - 1}, {largura - 1, altura - 1}})
            EXPECT_EQ(pixel(x, y)[3], 0) << "corner " << x << "," << y << " is transparent";
        // Releasing the loader also releases img, so nothing reads the pixels after this.
        g_object_unref(leitor);
    }
}

}  // namespace
