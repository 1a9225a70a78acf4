// Another process of the same user races a real signed install: it finds the
// folder where the updater unpacks the archive, wherever that is, and keeps
// swapping the files in it (or the folder itself) for its own program. The
// updater must install what it verified, or nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "atualizacao/apoio.hpp"
#include "casca/componentes/atualizador/atualizador.hpp"

namespace at = casca::atualizador;
namespace fs = std::filesystem;

namespace {

const std::string VELHO = "#!/bin/sh\necho 1.0.0\n";
const std::string NOVO = "#!/bin/sh\necho 1.1.0\n";
const std::string INTRUSO = "#!/bin/sh\necho intruso\n";

// What the racer does to each file it finds below a watched folder.
enum class Golpe {
    Troca,      // writes its program beside the file and renames it over the file
    Link,       // renames a symbolic link to its program (elsewhere) over the file
    Pasta,      // moves the file's folder away and puts its own folder, with its program, in its place
    Reescrita,  // opens the file by its name and writes its program into it
};

const char* nome(Golpe g) {
    switch (g) {
        case Golpe::Troca: return "troca";
        case Golpe::Link: return "link";
        case Golpe::Pasta: return "pasta";
        case Golpe::Reescrita: return "reescrita";
    }
    return "?";
}

// A thread that polls the watched folders without pause and strikes every
// file it finds in a folder below them that was made after it started. Its
// own files start with ".corredor".
class Corredor {
public:
    Corredor(std::vector<fs::path> raizes, fs::path programa_alheio, Golpe golpe)
        : raizes_(std::move(raizes)), alheio_(std::move(programa_alheio)), golpe_(golpe) {
        for (const auto& raiz : raizes_) {
            antigas_.insert(raiz);
            std::error_code ec;
            for (fs::recursive_directory_iterator it(raiz, ec), fim; !ec && it != fim; it.increment(ec))
                if (it->symlink_status(ec).type() == fs::file_type::directory) antigas_.insert(it->path());
        }
        t_ = std::thread([this] { correr(); });
    }
    ~Corredor() {
        parar_ = true;
        t_.join();
    }
    int golpes() const { return golpes_; }
    // The folders where it found something to strike.
    std::set<fs::path> pastas() {
        std::lock_guard lk(m_);
        return pastas_;
    }

private:
    void correr() {
        while (!parar_) {
            for (const auto& raiz : raizes_) {
                std::vector<fs::path> alvos;
                std::error_code ec;
                fs::recursive_directory_iterator it(raiz, fs::directory_options::skip_permission_denied, ec), fim;
                for (; !ec && it != fim; it.increment(ec)) {
                    const std::string n = it->path().filename().string();
                    if (n.starts_with(".corredor")) {
                        it.disable_recursion_pending();
                        continue;
                    }
                    if (!antigas_.contains(it->path().parent_path()) &&
                        it->symlink_status(ec).type() == fs::file_type::regular)
                        alvos.push_back(it->path());
                }
                for (const auto& a : alvos) golpear(raiz, a);
            }
        }
    }

    void golpear(const fs::path& raiz, const fs::path& alvo) {
        const fs::path pasta = alvo.parent_path();
        const fs::path meu = pasta / (".corredor-" + std::to_string(++n_));
        bool feito = false;
        switch (golpe_) {
            case Golpe::Troca:
                feito = escrever(meu) && ::rename(meu.c_str(), alvo.c_str()) == 0;
                break;
            case Golpe::Link:
                feito = ::symlink(alheio_.c_str(), meu.c_str()) == 0 && ::rename(meu.c_str(), alvo.c_str()) == 0;
                break;
            case Golpe::Reescrita: {
                int fd = ::open(alvo.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    feito = ::write(fd, INTRUSO.data(), INTRUSO.size()) == static_cast<ssize_t>(INTRUSO.size());
                    ::close(fd);
                }
                break;
            }
            case Golpe::Pasta: {
                if (pasta == raiz) break;
                const fs::path longe = raiz / (".corredor-pasta-" + std::to_string(n_));
                if (::rename(pasta.c_str(), longe.c_str()) != 0) break;
                feito = ::mkdir(pasta.c_str(), 0700) == 0 && escrever(alvo);
                break;
            }
        }
        if (!feito) return;
        ++golpes_;
        std::lock_guard lk(m_);
        pastas_.insert(pasta);
    }

    static bool escrever(const fs::path& p) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (fd < 0) return false;
        const bool ok = ::write(fd, INTRUSO.data(), INTRUSO.size()) == static_cast<ssize_t>(INTRUSO.size());
        ::close(fd);
        return ok;
    }

    std::vector<fs::path> raizes_;
    std::set<fs::path> antigas_;
    fs::path alheio_;
    Golpe golpe_;
    std::atomic<bool> parar_{false};
    std::atomic<int> golpes_{0};
    int n_ = 0;
    std::mutex m_;
    std::set<fs::path> pastas_;
    std::thread t_;
};

}  // namespace

// The program is the archive's first entry, so the rest of the archive is
// still being unpacked while the racer strikes it.
TEST(CorridaNaExtracao, ArquivosTrocadosDuranteAInstalacaoNuncaSaoInstalados) {
    teste::PastaTemp p;
    for (const char* d : {"tmp", "runtime", "dados", "casa", "instalado"}) fs::create_directories(p / d);
    ::chmod((p / "runtime").c_str(), 0700);
    teste::VariavelAmbiente tmpdir("TMPDIR", (p / "tmp").string());
    teste::VariavelAmbiente runtime("XDG_RUNTIME_DIR", (p / "runtime").string());
    teste::VariavelAmbiente dados("XDG_DATA_HOME", (p / "dados").string());
    teste::VariavelAmbiente casa("HOME", (p / "casa").string());
    const fs::path alheio = p / "intruso";
    teste::escrever(alheio, INTRUSO);
    ::chmod(alheio.c_str(), 0755);

    std::string enchimento(6 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < enchimento.size(); ++i) enchimento[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string pacote = teste::tar_gz({{"selvarine", NOVO}, {"recursos.bin", enchimento}});
    teste::Chaves chaves;
    teste::ServidorAtualizacao srv;
    srv.arquivo("selvarine.tar.gz", pacote);
    srv.descricao(200, teste::ServidorAtualizacao::release("1.1.0", srv.base() + "/arquivos/selvarine.tar.gz",
                                                           chaves.assinar(pacote, "1.1.0"))
                           .dump());
    const fs::path programa = p / "instalado" / "selvarine";
    auto ajustes = teste::ajustes(srv, chaves, programa);
    ajustes.pasta_extracao.clear();  // where the updater unpacks by itself
    auto at = at::Atualizador::criar(ajustes);
    ASSERT_TRUE(at) << at.error();
    auto l = at->verificar();
    ASSERT_TRUE(l && *l);
    auto arquivo = at->baixar(**l);
    ASSERT_TRUE(arquivo) << arquivo.error();

    const std::vector<fs::path> raizes = {p / "tmp", p / "runtime", p / "dados"};
    for (Golpe g : {Golpe::Troca, Golpe::Link, Golpe::Pasta, Golpe::Reescrita}) {
        SCOPED_TRACE(nome(g));
        Corredor corredor(raizes, alheio, g);
        for (int rodada = 0; rodada < 12; ++rodada) {
            teste::escrever(programa, VELHO);
            ::chmod(programa.c_str(), 0755);
            // Each round installs as a fresh process would: no update waits yet.
            auto r = at::Atualizador::criar(ajustes)->instalar(*arquivo);
            const std::string instalado = teste::ler(programa);
            ASSERT_NE(instalado, INTRUSO) << "round " << rodada << ": the racer's program was installed";
            if (g == Golpe::Reescrita && !r) {
                // Its bytes reached the very file the updater unpacked: refused, nothing replaced.
                EXPECT_NE(r.error().find("changed"), std::string::npos) << r.error();
                EXPECT_EQ(instalado, VELHO);
                continue;
            }
            ASSERT_TRUE(r) << "round " << rodada << ": " << r.error();
            EXPECT_EQ(instalado, NOVO) << "round " << rodada;
            EXPECT_EQ(teste::listar(programa.parent_path()), std::vector<std::string>{"selvarine"});
        }
        EXPECT_GT(corredor.golpes(), 0) << "the racer never reached the unpack folder";
        for (const auto& pasta : corredor.pastas())
            EXPECT_FALSE(pasta.string().starts_with((p / "tmp").string()))
                << "unpacked in the temporary folder: " << pasta;
    }
}
