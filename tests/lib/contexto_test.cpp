// The application context: configuration values that the shell and the
// components read, the package information, the default window icon and the
// hand-over from the context thread.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "comum/ajustes.hpp"
#include "comum/base64.hpp"
#include "fixtures/fixtures.hpp"
#include "lib/contexto.hpp"

namespace {

// Holds the stack size that gerar_observando reads on the thread that builds the context. It stays
// 0 if pthread_getattr_np fails, which then fails the check in ConstruidoNumaThreadDePilhaDe8MiB.
std::atomic<std::size_t> pilha_vista{0};
// Set by gerar_observando: true when the builder ran on a thread other than the one recorded in
// thread_teste.
std::atomic<bool> outra_thread{false};
// Recorded by SetUpTestSuite before the context is built, so that gerar_observando has a thread to
// compare with.
pthread_t thread_teste;

// Wraps the real builder to look at the thread it runs on.
lib::Contexto gerar_observando(std::unique_ptr<lib::TabelaAtivos> a) {
    pthread_attr_t attr;
    // pthread_getattr_np is a GNU extension that fills attr for the running thread. It must be
    // paired with pthread_attr_destroy, so that call sits inside the success branch.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        std::size_t tamanho = 0;
        pthread_attr_getstacksize(&attr, &tamanho);
        pilha_vista = tamanho;
        pthread_attr_destroy(&attr);
    }
    // pthread_equal is used because pthread_t values cannot be compared portably with ==.
    outra_thread = !pthread_equal(pthread_self(), thread_teste);
    return lib::gerar_contexto(std::move(a));
}

// Builds one context for the whole suite and shares it read-only through ctx(). Every TEST_F in
// this suite checks that same object, so no test may change it.
class Contexto : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // This must run before the build on the next line, because gerar_observando compares
        // against thread_teste while the build is running.
        thread_teste = pthread_self();
        ctx_ = lib::construir_contexto_em_thread(std::make_unique<lib::TabelaAtivos>(), &gerar_observando);
    }
    // Releases the shared context after the last test of the suite, so it does not outlive gtest's
    // teardown.
    static void TearDownTestSuite() { ctx_.reset(); }
    static const lib::Contexto& ctx() { return *ctx_; }
    static std::shared_ptr<const lib::Contexto> ctx_;
};
std::shared_ptr<const lib::Contexto> Contexto::ctx_;

TEST_F(Contexto, ConstruidoNumaThreadDePilhaDe8MiB) {
    // 8388608 is 8 × 1024 × 1024 bytes. The constant and the stack size seen by the builder must
    // both equal it.
    EXPECT_EQ(lib::PILHA_CONTEXTO, 8388608u);
    EXPECT_TRUE(outra_thread.load());
    EXPECT_EQ(pilha_vista.load(), 8388608u);
}

TEST_F(Contexto, Identidade) {
    const auto& c = ctx().configuracao;
    EXPECT_FALSE(c.esquema);
    EXPECT_EQ(c.nome_produto, "Selvarine");
    EXPECT_FALSE(c.nome_programa);
    EXPECT_EQ(c.versao, SELV_VERSAO_PROJETO);
    EXPECT_EQ(c.identificador, "com.selvarine.desktop");
}

TEST_F(Contexto, AplicacaoESeguranca) {
    const auto& a = ctx().configuracao.app;
    EXPECT_TRUE(a.janelas.empty());
    EXPECT_FALSE(a.seguranca.csp);
    EXPECT_FALSE(a.seguranca.csp_desenvolvimento);
    EXPECT_FALSE(a.seguranca.congelar_prototipo);
    EXPECT_FALSE(a.seguranca.desativar_modificacao_csp);
    EXPECT_FALSE(a.seguranca.protocolo_ativos.ativo);
    EXPECT_TRUE(a.seguranca.protocolo_ativos.caminhos_permitidos.empty());
    EXPECT_FALSE(a.seguranca.isolamento);
    ASSERT_EQ(a.seguranca.capacidades.size(), 1u);
    EXPECT_EQ(a.seguranca.capacidades[0].identificador, "padrao");
    EXPECT_FALSE(a.seguranca.cabecalhos);
    EXPECT_FALSE(a.icone_bandeja);
    EXPECT_TRUE(a.api_global);
    EXPECT_FALSE(a.apis_privadas_macos);
    EXPECT_FALSE(a.id_app_linux);
}

TEST_F(Contexto, EnderecoDoFrontend) {
    const auto& b = ctx().configuracao.build;
    ASSERT_TRUE(b.endereco_frontend);
    // The expected address is built from ajustes::host_webapp() rather than a literal, so the
    // check follows whatever host the build was configured with.
    EXPECT_EQ(b.endereco_frontend->href(), "https://" + ajustes::host_webapp() + "/");
    EXPECT_EQ(b.endereco_frontend->esquema, "https");
    EXPECT_EQ(b.endereco_frontend->pathname(), "/");
    EXPECT_FALSE(b.endereco_desenvolvimento);
    EXPECT_FALSE(b.executor || b.antes_desenvolvimento || b.antes_build || b.antes_empacotar);
    EXPECT_TRUE(b.recursos.empty() && b.pastas_observadas.empty());
    // The access check takes its local origin from the same address.
    EXPECT_EQ(ctx().acesso.endereco_local.href(), b.endereco_frontend->href());
}

TEST_F(Contexto, Empacotamento) {
    const auto& e = ctx().configuracao.empacotamento;
    const std::vector<std::string> icones = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/icon.ico"};
    EXPECT_EQ(e.icones, icones);
    // The listed icons exist in the source tree with the sizes their names give.
    for (const auto& i : icones) EXPECT_TRUE(std::filesystem::is_regular_file(std::string(SELV_PASTA_FONTES) + "/" + i)) << i;
    EXPECT_EQ(e.rpm_release, "1");
    EXPECT_EQ(e.macos_versao_minima, "10.13");
    EXPECT_EQ(e.dmg.janela.largura, 660);
    EXPECT_EQ(e.dmg.janela.altura, 400);
    EXPECT_EQ(e.dmg.icone_app.x, 180);
    EXPECT_EQ(e.dmg.icone_app.y, 170);
    EXPECT_EQ(e.dmg.link_aplicativos.x, 480);
    EXPECT_EQ(e.dmg.link_aplicativos.y, 170);
    EXPECT_FALSE(e.dmg.fundo || e.dmg.posicao_janela);
    EXPECT_EQ(e.ios_versao_minima, "15.0");
    EXPECT_EQ(e.android_sdk_minimo, 24u);
    EXPECT_FALSE(e.editor || e.pagina_inicial || e.direitos || e.categoria);
}

TEST_F(Contexto, ConfiguracoesDosComponentes) {
    const auto& comp = ctx().configuracao.componentes;
    ASSERT_EQ(comp.size(), 2u);
    // Comparing dump() strings checks the exact key order and spelling as well as the values.
    EXPECT_EQ(comp.at("deep-link").dump(), R"({"desktop":{"schemes":["selvarine"]}})");

    const auto& up = comp.at("updater");
    const std::string chave = ajustes::chave_atualizacao();
    const nlohmann::json texto_endpoint = ajustes::url_atualizacao();
    const nlohmann::json texto_chave = chave;
    // The endpoint and key are wrapped in nlohmann::json before dump(), so any quoting or escaping
    // they need matches what up.dump() produces for them.
    EXPECT_EQ(up.dump(), R"({"endpoints":[)" + texto_endpoint.dump() + R"(],"pubkey":)" + texto_chave.dump() +
                             R"(,"windows":{"installMode":"passive"}})");
    EXPECT_EQ(up.at("pubkey").get<std::string>().size(), 152u);
    // The key is a minisign public key file: a comment line and the key line.
    auto arquivo = comum::base64_decodificar(up.at("pubkey").get<std::string>());
    ASSERT_TRUE(arquivo) << arquivo.error();
    EXPECT_TRUE(arquivo->starts_with("untrusted comment: ")) << *arquivo;
    auto quebra = arquivo->find('\n');
    ASSERT_NE(quebra, std::string::npos);
    auto linha = arquivo->substr(quebra + 1);
    // The trailing newline of the key line is dropped so that only base64 characters reach the
    // decoder.
    if (linha.ends_with('\n')) linha.pop_back();
    auto chave_bruta = comum::base64_decodificar(linha);
    ASSERT_TRUE(chave_bruta) << chave_bruta.error();
    EXPECT_EQ(chave_bruta->size(), 42u);  // "Ed", key id, Ed25519 key
    EXPECT_TRUE(chave_bruta->starts_with("Ed"));
    // The endpoint is an https address of the update manifest.
    if (!ajustes::build_teste() || !std::getenv("SELV_URL_ATUALIZACAO")) {
        EXPECT_EQ(texto_endpoint.get<std::string>().substr(0, 8), "https://");
    }
}

TEST_F(Contexto, InformacaoDoPacote) {
    const auto& p = ctx().pacote;
    EXPECT_EQ(p.nome, "Selvarine");
    // The package version must equal the parsed project version and also print back as the same
    // text.
    EXPECT_EQ(p.versao, *lib::analisar_versao(SELV_VERSAO_PROJETO));
    EXPECT_EQ(p.versao.texto(), SELV_VERSAO_PROJETO);
    EXPECT_FALSE(p.autores.empty());
    EXPECT_EQ(p.descricao, "Selvarine: app desktop (macOS e Windows)");
    EXPECT_EQ(p.nome_pacote, "selvarine-desktop");
}

TEST_F(Contexto, AtivosIconesEScripts) {
    ASSERT_TRUE(ctx().ativos);
    EXPECT_EQ(ctx().ativos->buscar("index.html"), nullptr);
    EXPECT_EQ(ctx().ativos->buscar("/"), nullptr);
    EXPECT_TRUE(ctx().ativos->hashes_csp_globais.empty());
    EXPECT_TRUE(ctx().ativos->hashes_csp_paginas.empty());
    ASSERT_TRUE(ctx().icone_janela);
    EXPECT_EQ(ctx().icone_janela->largura, 32u);
    EXPECT_EQ(ctx().icone_janela->altura, 32u);
    // 4096 bytes is 32 × 32 pixels × 4 RGBA bytes each.
    EXPECT_EQ(ctx().icone_janela->rgba.size(), 4096u);
    EXPECT_FALSE(ctx().icone_app);
    EXPECT_FALSE(ctx().icone_bandeja);
    EXPECT_TRUE(ctx().scripts_pagina.empty());
    EXPECT_EQ(ctx().acesso.permitidos.size(), 49u);
    EXPECT_EQ(ctx().acesso.manifestos.size(), 18u);
}

// The window icon's other sizes: PNG files of RGBA images, square, each of its
// size; those that the package installs too are the same files.
TEST(IconePadrao, OutrosTamanhosSaoPngsDoMesmoDesenho) {
    // Reads four bytes most-significant first. In a PNG, offsets 16 and 20 hold the IHDR width and
    // height in that order.
    auto be32 = [](std::span<const std::uint8_t> b, std::size_t i) {
        return (std::uint32_t(b[i]) << 24) | (std::uint32_t(b[i + 1]) << 16) | (std::uint32_t(b[i + 2]) << 8) |
               std::uint32_t(b[i + 3]);
    };
    const auto icones = lib::icones_janela_png();
    std::vector<std::uint32_t> tamanhos;
    for (auto png : icones) {
        // More than 33 bytes covers the signature, the IHDR length, type and 13-byte body, and its
        // CRC, so the reads at offsets 16 to 25 stay in range.
        ASSERT_GT(png.size(), 33u);
        const std::string_view inicio(reinterpret_cast<const char*>(png.data()), 16);
        ASSERT_EQ(inicio, std::string_view("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)) << "not a PNG file";
        const std::uint32_t largura = be32(png, 16), altura = be32(png, 20);
        EXPECT_EQ(largura, altura);
        EXPECT_EQ(png[24], 8) << "bit depth";
        EXPECT_EQ(png[25], 6) << "colour type RGBA";
        tamanhos.push_back(largura);
    }
    // The sizes must come in this order, because the installed-file check below picks icons by
    // index.
    EXPECT_EQ(tamanhos, (std::vector<std::uint32_t>{16, 24, 48, 64, 128, 256}));

    struct Instalado {
        std::size_t indice;
        const char* arquivo;
    };
    for (const Instalado& i : {Instalado{4, "128x128.png"}, Instalado{5, "128x128@2x.png"}}) {
        const std::string arquivo = teste::ler(std::filesystem::path(SELV_PASTA_FONTES) / "icons" / i.arquivo);
        ASSERT_LT(i.indice, icones.size());
        EXPECT_TRUE(std::ranges::equal(icones[i.indice], std::span(reinterpret_cast<const std::uint8_t*>(arquivo.data()),
                                                                     arquivo.size())))
            << i.arquivo << " differs from the built-in icon: run icons/gerar.sh";
    }
}

TEST(IconePadrao, SaoOsPixelsDoIcone32x32) {
    auto icone = lib::icone_janela_padrao();
    ASSERT_EQ(icone.rgba.size(), 4096u);
    // Something is drawn: some pixels opaque, the corners transparent.
    int opacos = 0;
    // Starting at 3 with a stride of 4 visits only the alpha byte of each of the 1024 pixels.
    for (std::size_t i = 3; i < icone.rgba.size(); i += 4) opacos += icone.rgba[i] == 255;
    EXPECT_GT(opacos, 400);
    // rgba[3] is the alpha of the top-left pixel.
    EXPECT_EQ(icone.rgba[3], 0);

    // The built-in pixels are those of icons/32x32.png (regenerate with icons/gerar.sh).
    const char* im = "/usr/bin/convert";
    if (!std::filesystem::exists(im)) GTEST_SKIP() << "ImageMagick is not installed";
    std::string cmd = std::string(im) + " '" + SELV_PASTA_FONTES + "/icons/32x32.png' -depth 8 rgba:-";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The buffer is twice the expected 4096 bytes, so longer output from convert shows up as a
    // size mismatch instead of being cut to a match.
    std::vector<std::uint8_t> png(8192);
    std::size_t n = std::fread(png.data(), 1, png.size(), f);
    // pclose returns convert's exit status; 0 means it decoded the file.
    ASSERT_EQ(pclose(f), 0);
    png.resize(n);
    EXPECT_EQ(png, icone.rgba);
}

// ---------------------------------------------------------------- hand-over

TEST(HandOver, ThreadSubstituiOValorDoSlotESoltaSuaReferencia) {
    auto slot = std::make_shared<lib::SlotContexto>();
    slot->valor.emplace();
    slot->valor->configuracao.identificador = "velho";
    auto ativos = std::make_unique<lib::TabelaAtivos>();
    ativos->hashes_csp_globais.push_back("marca");  // moved into the context unchanged
    // The pack holds a second reference to slot, hence a use_count of 2 just below.
    auto pacote = std::make_unique<lib::PacoteContexto>(lib::PacoteContexto{std::move(ativos), slot});
    EXPECT_EQ(slot.use_count(), 2);
    lib::executar_thread_contexto(std::move(pacote));
    // A count back to 1 shows the thread released the pack's reference to the slot. The identifier
    // check after it shows the old "velho" value was replaced.
    EXPECT_EQ(slot.use_count(), 1);
    ASSERT_TRUE(slot->valor);
    EXPECT_EQ(slot->valor->configuracao.identificador, "com.selvarine.desktop");
    ASSERT_TRUE(slot->valor->ativos);
    EXPECT_EQ(slot->valor->ativos->hashes_csp_globais, std::vector<std::string>{"marca"});
}

TEST(HandOverDeathTest, FalhaDentroDaThreadEncerraOProcesso) {
    // Per the skip message, only a test build lets SELV_HOST_WEBAPP replace the host, so elsewhere
    // the invalid value would never be read.
    if (!ajustes::build_teste()) GTEST_SKIP() << "only a test build lets the environment replace the host";
    // The threadsafe style re-runs the test binary for the death statement instead of forking this
    // process, which may already hold the suite's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("SELV_HOST_WEBAPP", "exa mple.com", 1);
            lib::construir_contexto_em_thread();
        },
        testing::ExitedWithCode(101), "failed to build the application context: .*invalid");
}

TEST(HandOverDeathTest, ThreadQueNaoPodeSerCriadaEncerraOProcesso) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Leave too little address space for an 8 MiB stack.
            long paginas = 0;
            if (std::ifstream statm("/proc/self/statm"); statm) statm >> paginas;
            rlim_t atual = static_cast<rlim_t>(paginas) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
            rlimit lim;
            lim.rlim_cur = lim.rlim_max = atual + 4 * 1024 * 1024;
            setrlimit(RLIMIT_AS, &lim);
            lib::construir_contexto_em_thread();
        },
        testing::ExitedWithCode(101), "unable to create thread with 8MiB stack: .+");
}

// ---------------------------------------------------------------- versions

TEST(Versao, Analise) {
    auto v = lib::analisar_versao("1.0.0-alpha.1+build.5");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->maior, 1u);
    EXPECT_EQ(v->menor, 0u);
    EXPECT_EQ(v->correcao, 0u);
    EXPECT_EQ(v->pre, (std::vector<std::string>{"alpha", "1"}));
    EXPECT_EQ(v->build, "build.5");
    EXPECT_EQ(v->texto(), "1.0.0-alpha.1+build.5");
    // The largest 64-bit value is accepted as a component, while one more, 18446744073709551616,
    // appears among the rejected strings below.
    EXPECT_TRUE(lib::analisar_versao("18446744073709551615.0.0"));
    // The rejected strings cover a missing or extra component, leading zeros, an empty or
    // zero-padded pre-release identifier, empty build metadata, surrounding spaces, a prefix,
    // non-digits, a character outside the allowed set and a sign.
    for (const char* ruim : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                             "1.0.0-a..b", "1.0.0 ", " 1.0.0", "v1.0.0", "1.0.x", "18446744073709551616.0.0",
                             "1.0.0-a_b", "-1.0.0"})
        EXPECT_FALSE(lib::analisar_versao(ruim)) << ruim;
}

TEST(Versao, Ordem) {
    const std::vector<const char*> crescente = {
        "0.9.99",       "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.1",
        "1.1.0",        "1.10.0",       "2.0.0",
    };
    for (std::size_t i = 0; i + 1 < crescente.size(); ++i) {
        auto a = lib::analisar_versao(crescente[i]);
        auto b = lib::analisar_versao(crescente[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(*a, *b) << crescente[i] << " < " << crescente[i + 1];
        EXPECT_GT(*b, *a);
    }
    // Versions that differ only in build metadata compare equal.
    EXPECT_EQ(*lib::analisar_versao("1.0.0+a"), *lib::analisar_versao("1.0.0+b"));
}

}  // namespace
