// The preview window: which addresses it opens, its sizes, and reuse.
#include <gtest/gtest.h>

#include "casca/memoria.hpp"
#include "comum/ajustes.hpp"
#include "lib/preview_janela.hpp"

namespace {

// Builds a fresh app for each call, so a window left by one address cannot satisfy the next case's
// window check.
teste::AppMemoria app_vazia() {
    casca::Construtor c;
    return teste::construir(c);
}

TEST(PreviewJanela, EnderecosAceitosERecusados) {
    const std::string dominio = ajustes::dominio_publico();
    struct Caso {
        std::string url;
        std::string erro;  // empty: accepted
    };
    const std::vector<Caso> casos = {
        {"https://127.0.0.1:49152/", ""},
        {"http://localhost:3000/blog/post?x=1#y", ""},
        {"https://LOCALHOST/", ""},
        {"http://127.1:8080/", ""},
        {"http://0x7f000001/", ""},
        {"https://meu-site." + dominio + "/", ""},
        {"https://a.b." + dominio + "/", ""},
        {"https://" + dominio + "/", "endereço fora do preview"},
        {"https://127.0.0.1.exemplo.com/", "endereço fora do preview"},
        {"https://localhost.exemplo.com/", "endereço fora do preview"},
        {"https://x" + dominio + "/", "endereço fora do preview"},
        {"https://[::1]:3000/", "endereço fora do preview"},
        {"file:///etc/passwd", "endereço fora do preview"},
        {"ftp://localhost/", "endereço fora do preview"},
        {"localhost:3000", "endereço fora do preview"},
        {"javascript:alert(1)", "endereço fora do preview"},
        {"/caminho/solto", "relative URL without a base"},
        {"http://localhost:99999/", "invalid port number"},
    };
    for (const auto& c : casos) {
        auto a = app_vazia();
        auto r = lib::abrir_preview_janela(*a.app, c.url);
        auto j = a.backend->janela_memoria("preview");
        if (c.erro.empty()) {
            EXPECT_TRUE(r) << c.url << ": " << r.error();
            EXPECT_NE(j, nullptr) << c.url;
        } else {
            // ASSERT rather than EXPECT, because reading r.error() on a success would be invalid;
            // an accepted bad address ends the whole test here.
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), c.erro) << c.url;
            EXPECT_EQ(j, nullptr) << c.url;
        }
    }
}

TEST(PreviewJanela, TamanhosEReuso) {
    auto a = app_vazia();
    // A requested 100×5000 comes back as 320×1200, which pins the bounds the sizes are clamped to.
    ASSERT_TRUE(lib::abrir_preview_janela(*a.app, "https://127.0.0.1:4000/", std::string("Meu site"), 100.0, 5000.0, true));
    auto j = a.backend->janela_memoria("preview");
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->geometria().largura, 320);
    EXPECT_EQ(j->geometria().altura, 1200);
    EXPECT_EQ(j->titulo(), "Meu site");
    EXPECT_EQ(j->url_atual(), "https://127.0.0.1:4000/");

    // A second call reuses the window: new address, title back to "Preview",
    // always-on-top off, size kept, window brought forward.
    j->definir_sempre_no_topo(true);
    // Counts focus requests before the second call, so the later EXPECT_GT shows the reused window
    // was brought forward.
    const int focos = j->focos;
    ASSERT_TRUE(lib::abrir_preview_janela(*a.app, "http://localhost:5000/a"));
    // Reuse means the backend still holds exactly one window, the same object.
    EXPECT_EQ(a.backend->janelas().size(), 1u);
    EXPECT_EQ(a.backend->janela_memoria("preview"), j);
    EXPECT_EQ(j->url_atual(), "http://localhost:5000/a");
    EXPECT_EQ(j->titulo(), "Preview");
    EXPECT_FALSE(j->sempre_no_topo());
    EXPECT_EQ(j->geometria().largura, 320);
    EXPECT_GT(j->focos, focos);

    // After the user closed it, the next call builds a new one with its own sizes.
    j->fechar();
    ASSERT_TRUE(lib::abrir_preview_janela(*a.app, "https://127.0.0.1:4000/"));
    auto nova = a.backend->janela_memoria("preview");
    ASSERT_NE(nova, nullptr);
    // A closed window is not revived. With no sizes passed, the new window takes its defaults of
    // 1280×820.
    EXPECT_NE(nova, j);
    EXPECT_EQ(nova->geometria().largura, 1280);
    EXPECT_EQ(nova->geometria().altura, 820);
    EXPECT_EQ(nova->titulo(), "Preview");
}

}  // namespace
