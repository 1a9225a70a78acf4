// Safe paths under a root, against a fixture with planted symbolic links to
// files and folders outside the root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "fixtures/fixtures.hpp"
#include "preview_local/caminhos_seguros.hpp"

namespace fs = std::filesystem;
using namespace preview_local;

namespace {

// Whether the running kernel resolves paths with openat2.
bool kernel_tem_openat2() {
    open_how como{};
    como.flags = O_RDONLY | O_CLOEXEC;
    como.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &como, sizeof como);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

// root/            the root under test
//   dir/file.txt   "dentro"
//   link_dir  ->   ../fora          (a folder outside)
//   link_arq  ->   ../fora/segredo  (a file outside)
//   link_interno     -> dir           (a folder inside)
//   link_interno_arq -> dir/file.txt  (a file inside)
// fora/segredo     "segredo"
// raiz_link -> root
class Caminhos : public ::testing::Test {
protected:
    teste::PastaTemp tmp;
    fs::path raiz = tmp / "raiz";
    fs::path fora = tmp / "fora";
    void SetUp() override {
        teste::escrever(raiz / "dir" / "file.txt", "dentro");
        teste::escrever(fora / "segredo", "segredo");
        fs::create_directory_symlink(fora, raiz / "link_dir");
        fs::create_symlink(fora / "segredo", raiz / "link_arq");
        fs::create_directory_symlink("dir", raiz / "link_interno");
        fs::create_symlink("dir/file.txt", raiz / "link_interno_arq");
        fs::create_directory_symlink(raiz, tmp / "raiz_link");
    }
};

TEST(JuntarCaminho, TabelaDeCasos) {
    const fs::path r = "/base/raiz";
    struct Caso {
        const char* rel;
        std::optional<std::string> esperado;
    } casos[] = {
        {"a/b.txt", "/base/raiz/a/b.txt"},
        {"a\\b.txt", "/base/raiz/a/b.txt"},  // backslash is a separator
        {"a/./b", "/base/raiz/a/./b"},
        {"a//b", "/base/raiz/a//b"},
        {"...", "/base/raiz/..."},
        {"a..b/c", "/base/raiz/a..b/c"},
        {"", "/base/raiz"},
        {"..", std::nullopt},
        {"../x", std::nullopt},
        {"a/../b", std::nullopt},
        {"a/..", std::nullopt},
        {"a\\..\\b", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\etc", std::nullopt},
        {"a:b", std::nullopt},
        {"C:\\x", std::nullopt},
    };
    for (auto& c : casos) {
        auto j = juntar_caminho(r, c.rel);
        if (c.esperado) {
            ASSERT_TRUE(j.has_value()) << c.rel;
            EXPECT_EQ(j->string(), *c.esperado) << c.rel;
        } else {
            EXPECT_FALSE(j.has_value()) << c.rel << " -> " << j.value_or("").string();
        }
    }
}

TEST_F(Caminhos, VerificarRecusaForaDaRaizELinks) {
    struct Caso {
        fs::path raiz, caminho;
        bool recusar;
    } casos[] = {
        {raiz, raiz / "dir" / "file.txt", false},
        {raiz, raiz / "dir/./file.txt", false},
        {raiz, raiz, false},
        {raiz, raiz / "nao" / "existe" / "ainda", false},  // stops at the first missing component
        {raiz, raiz / "link_dir", true},
        {raiz, raiz / "link_dir" / "segredo", true},
        {raiz, raiz / "link_dir/.", true},  // a "." after a link does not hide it
        {raiz, raiz / "link_dir" / "sub", true},
        {raiz, raiz / "link_arq", true},
        {raiz, raiz / "link_interno" / "file.txt", true},  // a link inside the root counts too
        {raiz, raiz / "link_interno_arq", true},
        {raiz, raiz / "dir" / ".." / ".." / "fora" / "segredo", true},
        {raiz, fora / "segredo", true},
        {raiz, tmp / "raiz2" / "x", true},  // a prefix as text is not a prefix by components
        {tmp / "raiz_link", tmp / "raiz_link" / "dir" / "file.txt", true},
        {fs::path(raiz.string() + "/"), raiz / "dir", false},
    };
    for (auto& c : casos) EXPECT_EQ(caminho_recusado(c.raiz, c.caminho), c.recusar) << c.caminho;
}

// Reading resolves the path in one openat2 call where the kernel has it and
// walks one component at a time otherwise: the same hostile paths go through
// both ways, and through a root held open as the static server holds it.
TEST_F(Caminhos, LerSoArquivosRegularesSemLinks) {
    for (bool caminhar : {false, true}) {
        SCOPED_TRACE(caminhar ? "walk one component at a time" : "one openat2 call");
        forcar_caminhada_por_componentes(caminhar);
        RaizAberta aberta(raiz);
        auto ler_aberta = [&](std::string_view rel) -> std::optional<std::string> {
            auto a = aberta.abrir(rel);
            if (!a) return std::nullopt;
            std::string s(a->tamanho, '\0');
            if (::pread(a->fd.fd(), s.data(), s.size(), 0) != static_cast<ssize_t>(s.size())) return std::nullopt;
            return s;
        };
        for (const char* bom : {"dir/file.txt", "dir\\file.txt", "./dir//file.txt"}) {
            EXPECT_EQ(ler_arquivo_na_raiz(raiz, bom), "dentro") << bom;
            EXPECT_EQ(ler_aberta(bom), "dentro") << bom;
        }
        const char* recusados[] = {
            "",                    // the root is a folder
            "dir",                 // a folder
            "dir/file.txt/",       // a file named as a folder
            "link_arq",            // a link as the file itself
            "link_dir/segredo",    // through a linked folder
            "link_dir/./segredo",
            "../fora/segredo",     // "..": refused by the join
            "dir/../link_arq",
            "dir/../../fora/segredo",
            "link_interno/file.txt",  // a link that stays inside the root is not followed either
            "link_interno_arq",
            "/etc/hostname",
            "a:b",
            "nao/existe",
        };
        for (auto r : recusados) {
            EXPECT_FALSE(ler_arquivo_na_raiz(raiz, r).has_value()) << r;
            EXPECT_FALSE(ler_aberta(r).has_value()) << r;
        }
        // A file below a root that is itself a link is never read.
        EXPECT_FALSE(ler_arquivo_na_raiz(tmp / "raiz_link", "dir/file.txt").has_value());
        EXPECT_FALSE(RaizAberta(tmp / "raiz_link").abrir("dir/file.txt").has_value());
        EXPECT_EQ(abertura_em_uma_chamada(), !caminhar && kernel_tem_openat2());
    }
    forcar_caminhada_por_componentes(false);
}

// A root held open follows its path: a folder that appears later is used, a
// folder replaced by another is let go, one replaced by a link refuses all.
TEST_F(Caminhos, RaizAbertaAcompanhaOCaminho) {
    RaizAberta aberta(tmp / "depois");
    EXPECT_FALSE(aberta.abrir("a.txt"));
    teste::escrever(tmp / "depois" / "a.txt", "primeira");
    ASSERT_TRUE(aberta.abrir("a.txt"));
    EXPECT_FALSE(aberta.renovar());

    fs::rename(tmp / "depois", tmp / "velha");
    teste::escrever(tmp / "depois" / "b.txt", "segunda");
    EXPECT_TRUE(aberta.renovar());
    EXPECT_FALSE(aberta.abrir("a.txt"));
    EXPECT_TRUE(aberta.abrir("b.txt"));

    fs::remove_all(tmp / "depois");
    fs::create_directory_symlink(tmp / "velha", tmp / "depois");
    EXPECT_TRUE(aberta.renovar());
    EXPECT_FALSE(aberta.abrir("a.txt"));
    EXPECT_FALSE(aberta.renovar());
}

TEST_F(Caminhos, LerNaoConfundeNomeComNuloNemEsperaPorFifo) {
    teste::escrever(raiz / "a", "arquivo a");
    EXPECT_FALSE(ler_arquivo_na_raiz(raiz, std::string("a\0.html", 7)).has_value());
    ASSERT_EQ(::mkfifo((raiz / "fifo").c_str(), 0600), 0);
    auto f = std::async(std::launch::async, [&] { return ler_arquivo_na_raiz(raiz, "fifo"); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "reading a named pipe blocked";
    EXPECT_FALSE(f.get().has_value());
}

TEST_F(Caminhos, LerArquivoGrandeInteiro) {
    std::string grande(3 * 1024 * 1024 + 17, 'x');
    for (std::size_t i = 0; i < grande.size(); i += 4096) grande[i] = static_cast<char>('a' + (i / 4096) % 26);
    teste::escrever(raiz / "grande.bin", grande);
    auto lido = ler_arquivo_na_raiz(raiz, "grande.bin");
    ASSERT_TRUE(lido.has_value());
    EXPECT_EQ(*lido, grande);
}

TEST_F(Caminhos, GravarCriaPastasEFicaDentroDaRaiz) {
    ASSERT_TRUE(gravar_arquivo_seguro(raiz, "novo/sub/pasta/x.txt", "um").has_value());
    EXPECT_EQ(teste::ler(raiz / "novo/sub/pasta/x.txt"), "um");
    ASSERT_TRUE(gravar_arquivo_seguro(raiz, "novo\\sub\\x.txt", "dois").has_value());
    EXPECT_EQ(teste::ler(raiz / "novo/sub/x.txt"), "dois");
    // Truncates an existing file.
    ASSERT_TRUE(gravar_arquivo_seguro(raiz, "dir/file.txt", "c").has_value());
    EXPECT_EQ(teste::ler(raiz / "dir/file.txt"), "c");
    // A root that does not exist yet is created.
    ASSERT_TRUE(gravar_arquivo_seguro(tmp / "nova_raiz" / "r", "a/b", "z").has_value());
    EXPECT_EQ(teste::ler(tmp / "nova_raiz/r/a/b"), "z");

    mode_t mascara = ::umask(0);
    ::umask(mascara);
    struct stat st{};
    ASSERT_EQ(::stat((raiz / "novo/sub/x.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mascara);
}

TEST_F(Caminhos, GravarRecusaComOsTextosCertos) {
    struct Caso {
        fs::path raiz;
        const char* rel;
        std::string erro;
    } casos[] = {
        {raiz, "../fora/novo", "caminho inválido"},
        {raiz, "/tmp/x", "caminho inválido"},
        {raiz, "a:b", "caminho inválido"},
        {raiz, "link_dir/novo", "link simbólico no caminho: link_dir/novo"},
        {raiz, "link_dir\\a\\b", "link simbólico no caminho: link_dir\\a\\b"},
        {raiz, "link_arq/x", "link simbólico no caminho: link_arq/x"},
        {tmp / "raiz_link", "dir/y", "link simbólico no caminho: dir/y"},
        {raiz, "dir/file.txt/x", "File exists"},  // a file where a folder is needed
        {raiz, "dir", "Is a directory"},
    };
    for (auto& c : casos) {
        auto r = gravar_arquivo_seguro(c.raiz, c.rel, "mal");
        ASSERT_FALSE(r.has_value()) << c.rel;
        EXPECT_EQ(r.error(), c.erro) << c.rel;
    }
    EXPECT_FALSE(fs::exists(fora / "novo"));
    EXPECT_FALSE(fs::exists(fora / "a"));
    EXPECT_FALSE(fs::exists(raiz / "dir" / "y"));
    EXPECT_EQ(teste::ler(fora / "segredo"), "segredo");
}

TEST_F(Caminhos, GravarSobreLinkTrocaPorArquivoSemTocarNoAlvo) {
    ASSERT_TRUE(gravar_arquivo_seguro(raiz, "link_arq", "novo").has_value());
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(raiz / "link_arq")));
    EXPECT_EQ(teste::ler(raiz / "link_arq"), "novo");
    EXPECT_EQ(teste::ler(fora / "segredo"), "segredo");
    // A dangling link is replaced the same way, and nothing is created at its target.
    fs::create_symlink(tmp / "alvo_inexistente", raiz / "pendente");
    ASSERT_TRUE(gravar_arquivo_seguro(raiz, "pendente", "p").has_value());
    EXPECT_FALSE(fs::exists(tmp / "alvo_inexistente"));
    EXPECT_EQ(teste::ler(raiz / "pendente"), "p");
}

TEST_F(Caminhos, RemoverSemSeguirLinks) {
    ASSERT_TRUE(remover_arquivo_seguro(raiz, "dir/file.txt").has_value());
    EXPECT_FALSE(fs::exists(raiz / "dir/file.txt"));

    auto r = remover_arquivo_seguro(raiz, "link_dir/segredo");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "link simbólico no caminho: link_dir/segredo");
    EXPECT_TRUE(fs::exists(fora / "segredo"));

    // The link itself goes, its target stays.
    ASSERT_TRUE(remover_arquivo_seguro(raiz, "link_arq").has_value());
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(raiz / "link_arq")));
    EXPECT_TRUE(fs::exists(fora / "segredo"));

    EXPECT_EQ(remover_arquivo_seguro(raiz, "../fora/segredo").error(), "caminho inválido");
    EXPECT_EQ(remover_arquivo_seguro(raiz, "nao/existe").error(), "No such file or directory");
    EXPECT_FALSE(remover_arquivo_seguro(raiz, "dir").has_value());  // not a file
    EXPECT_TRUE(fs::is_directory(raiz / "dir"));
}

}  // namespace
