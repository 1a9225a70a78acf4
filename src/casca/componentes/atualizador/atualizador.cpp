/*
 * Checks for, downloads, verifies and installs application updates. A JSON release description is
 * fetched from the configured endpoints. The archive it names is checked against a minisign
 * Ed25519 signature whose trusted comment must carry the offered version. The gzip tar is then
 * unpacked into a fresh private folder, and its one program file is copied beside the destination
 * and renamed over it. Componente exposes this to pages as check, download and install commands,
 * keeping found releases in a rid-keyed table and running network and disk work on the runtime's
 * blocking pool. A shared VersaoEmEspera records the version installed and waiting for a restart.
 */
#include "casca/componentes/atualizador/atualizador.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "casca/argumentos.hpp"
#include "comum/ajustes.hpp"
#include "comum/base64.hpp"
#include "comum/json.hpp"
#include "comum/sistema.hpp"
#include "comum/texto.hpp"
#include "comum/versao.hpp"

namespace casca::atualizador {

namespace {

using comum::erro_sistema;

// The text without surrounding white space.
std::string_view aparado(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Lines of a minisign file, without their line ends; empty lines dropped.
std::vector<std::string> linhas(std::string_view texto) {
    std::vector<std::string> r;
    std::size_t i = 0;
    // The loop also runs with i equal to the size, so a last line without a newline is kept; after
    // a final newline it yields an empty piece that is dropped. Only a trailing \r is cut, and
    // kept lines keep their inner spaces. Example: "a\r\n \nb" gives "a" and "b".
    while (i <= texto.size()) {
        auto fim = texto.find('\n', i);
        if (fim == std::string_view::npos) fim = texto.size();
        std::string_view l = texto.substr(i, fim - i);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!aparado(l).empty()) r.emplace_back(l);
        i = fim + 1;
    }
    return r;
}

std::expected<std::string, std::string> decodificar(std::string_view texto, const std::string& o_que) {
    auto r = comum::base64_decodificar(aparado(texto));
    if (!r) return std::unexpected(o_que + " is not valid base64: " + r.error());
    return r;
}

// The function-local static runs sodium_init once per process, with thread-safe initialisation.
// Every later call reuses that result, including a failure.
bool iniciar_sodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::expected<comum::VersaoSemantica, std::string> versao(std::string_view texto) {
    // A leading v or V is dropped, so "v1.2.3" and "1.2.3" parse to the same version.
    if (!texto.empty() && (texto.front() == 'v' || texto.front() == 'V')) texto.remove_prefix(1);
    return comum::analisar_versao(texto);
}

// sem_conteudo also chooses the mode. Non-null means the description request (JSON,
// LIMITE_MANIFESTO), where a 204 reply means no update and is reported through *sem_conteudo with
// an empty body. Null means the archive download (octet-stream, LIMITE_ARQUIVO), where a 204 is
// returned as an ordinary empty body.
std::expected<std::string, std::string> buscar(const Buscar& cliente, const std::string& url,
                                               std::chrono::seconds tempo, const std::optional<std::string>& raizes,
                                               bool* sem_conteudo) {
    // Both descriptions and archives are fetched only from https addresses.
    if (!url.starts_with("https://")) return std::unexpected("refusing a non-https update address: " + url);
    auto r = cliente(PedidoBusca{.url = url,
                                 .aceitar = sem_conteudo ? "application/json" : "application/octet-stream",
                                 .tempo_limite = tempo,
                                 .raizes_extra_pem = raizes,
                                 .limite_resposta = sem_conteudo ? LIMITE_MANIFESTO : LIMITE_ARQUIVO});
    if (!r) return std::unexpected(r.error());
    if (sem_conteudo && r->status == 204) {
        *sem_conteudo = true;
        return std::string();
    }
    return std::move(r->corpo);
}

// An open descriptor, closed with the object.
class Descritor {
public:
    // Owns one file descriptor. A move transfers it and leaves -1 behind, copies are forbidden,
    // and the destructor closes it while ignoring the result. Where a close error matters, fechar
    // must be called explicitly.
    Descritor() = default;
    explicit Descritor(int f) : fd_(f) {}
    Descritor(Descritor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // The descriptor held before is closed first, then the other's is taken over.
    Descritor& operator=(Descritor&& o) noexcept {
        if (this != &o) {
            fechar();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Descritor(const Descritor&) = delete;
    Descritor& operator=(const Descritor&) = delete;
    ~Descritor() { fechar(); }
    int fd() const { return fd_; }
    bool valido() const { return fd_ >= 0; }
    // Closes it now; false (errno set) when close reports an error.
    bool fechar() {
        if (fd_ < 0) return true;
        const int f = fd_;
        // fd_ is cleared before close, so neither a later fechar nor the destructor closes the
        // number again, whatever close returned.
        fd_ = -1;
        return ::close(f) == 0;
    }

private:
    int fd_ = -1;
};

// A name no one is likely to have taken: the prefix and twelve random letters and digits.
std::string nome_aleatorio(const std::string& prefixo) {
    static constexpr char LETRAS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string n = prefixo;
    // sizeof LETRAS counts the terminating NUL, hence the - 1. The draw is uniform over the 62
    // letters and digits, and does not reach the NUL.
    for (int i = 0; i < 12; ++i) n += LETRAS[randombytes_uniform(sizeof LETRAS - 1)];
    return n;
}

// Opens the folder itself (a link in its place is refused) and checks that it
// belongs to this user and that nobody else may enter it.
std::expected<Descritor, std::string> abrir_pasta_privada(const std::filesystem::path& p) {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link. The owner and
    // mode checks are made on the opened descriptor, so the folder inspected is the one returned.
    Descritor fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valido()) return std::unexpected(erro_sistema("cannot open " + p.string(), errno));
    struct stat st {};
    if (::fstat(fd.fd(), &st) != 0) return std::unexpected(erro_sistema("cannot inspect " + p.string(), errno));
    // 077 selects the group and other permission bits. Any of them set refuses the folder: 0700
    // passes, while 0750 or 0711 are refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(p.string() + " is not a folder that only this user may enter");
    return fd;
}

// Removes what the folder holds, through its descriptor: links are removed,
// never followed, and nothing outside the folder is touched. Best effort.
void esvaziar(int pasta) {
    // Up to eight passes are made. Names that appear during a pass are picked up by the next one,
    // and the loop ends as soon as a listing comes back empty.
    for (int volta = 0; volta < 8; ++volta) {
        // A separate descriptor is opened for fdopendir, which takes ownership of it and closes it
        // in closedir. pasta itself stays open for the caller and for unlinkat.
        int copia = ::openat(pasta, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (copia < 0) return;
        DIR* d = ::fdopendir(copia);
        if (!d) {
            ::close(copia);
            return;
        }
        std::vector<std::string> nomes;
        while (dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n != "." && n != "..") nomes.emplace_back(n);
        }
        ::closedir(d);
        if (nomes.empty()) return;
        for (const auto& n : nomes) {
            // unlinkat without AT_REMOVEDIR removes files and links. For a folder it fails, and
            // the entry is then opened as a folder (never through a link), emptied recursively,
            // and removed with AT_REMOVEDIR.
            if (::unlinkat(pasta, n.c_str(), 0) == 0) continue;
            Descritor sub(::openat(pasta, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valido()) continue;
            esvaziar(sub.fd());
            (void)::unlinkat(pasta, n.c_str(), AT_REMOVEDIR);
        }
    }
}

// A new folder inside a private one, made under a fresh random name (never one
// that already exists) and used only through its descriptor; emptied and
// removed with the object.
class PastaExtracao {
public:
    // The new folder is made relative to the descriptor of base, opened with the private-folder
    // checks. A later rename of base's path does not redirect where the folder is made.
    static std::expected<PastaExtracao, std::string> criar(const std::filesystem::path& base) {
        auto fd_base = abrir_pasta_privada(base);
        if (!fd_base) return std::unexpected(fd_base.error());
        // Up to 100 names are tried. Only EEXIST moves on to another name; any other mkdirat error
        // ends creation.
        for (int tentativa = 0; tentativa < 100; ++tentativa) {
            std::string nome = nome_aleatorio("selv-atualizacao-");
            if (::mkdirat(fd_base->fd(), nome.c_str(), 0700) != 0) {
                if (errno == EEXIST) continue;
                return std::unexpected(erro_sistema("cannot create a folder in " + base.string(), errno));
            }
            PastaExtracao p(std::move(*fd_base), base / nome, std::move(nome));
            // The new folder is opened without following links and must be owned by this user with
            // no group or other bits. Its device and inode are recorded so that the destructor
            // removes the name only while it still names this folder.
            Descritor fd(::openat(p.base_.fd(), p.nome_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!fd.valido() || ::fstat(fd.fd(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
                (void)::unlinkat(p.base_.fd(), p.nome_.c_str(), AT_REMOVEDIR);
                return std::unexpected(p.caminho_.string() + " is not the folder that was made for the update");
            }
            p.fd_ = std::move(fd);
            p.dev_ = st.st_dev;
            p.ino_ = st.st_ino;
            return p;
        }
        return std::unexpected("cannot find a free name for a folder in " + base.string());
    }
    PastaExtracao(PastaExtracao&& o) noexcept = default;
    PastaExtracao& operator=(PastaExtracao&&) = delete;
    // A moved-from object holds an invalid fd_ and does nothing here.
    ~PastaExtracao() {
        if (!fd_.valido()) return;
        esvaziar(fd_.fd());
        // The name is removed only while it still names this folder.
        struct stat st {};
        if (::fstatat(base_.fd(), nome_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
            st.st_ino == ino_)
            (void)::unlinkat(base_.fd(), nome_.c_str(), AT_REMOVEDIR);
    }
    int fd() const { return fd_.fd(); }
    const std::filesystem::path& caminho() const { return caminho_; }

private:
    PastaExtracao(Descritor base, std::filesystem::path caminho, std::string nome)
        : base_(std::move(base)), caminho_(std::move(caminho)), nome_(std::move(nome)) {}
    Descritor base_;
    std::filesystem::path caminho_;
    std::string nome_;
    Descritor fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// The entry's name as plain components, or an error. "./" prefixes and empty
// components are dropped; no component is the root.
std::expected<std::vector<std::string>, std::string> nome_seguro(const char* bruto) {
    // A null name, a name starting with "/", and any name that comum::componentes_relativos
    // rejects are refused. That rejection is reported as a name with "..".
    if (!bruto) return std::unexpected(std::string("the update archive has an entry without a name"));
    std::string_view nome(bruto);
    if (nome.starts_with('/')) return std::unexpected("the update archive has an absolute name: " + std::string(nome));
    auto partes = comum::componentes_relativos(nome);
    if (!partes) return std::unexpected("the update archive has a name with \"..\": " + std::string(nome));
    return std::vector<std::string>(partes->begin(), partes->end());
}

// Joins at most n components onto pasta. In this file the result serves messages and reported
// paths; file access goes through descriptors.
std::filesystem::path juntar(const std::filesystem::path& pasta, const std::vector<std::string>& partes,
                             std::size_t n) {
    std::filesystem::path r = pasta;
    for (std::size_t i = 0; i < n && i < partes.size(); ++i) r /= partes[i];
    return r;
}

// The folder of the first n components below the folder's descriptor, each one
// made when missing and opened without following a link.
std::expected<Descritor, std::string> abrir_subpasta(int pasta, const std::filesystem::path& caminho,
                                                     const std::vector<std::string>& partes, std::size_t n) {
    // The walk starts from a new descriptor on pasta, so replacing atual never closes the caller's
    // descriptor. With n of 0, that descriptor itself is returned.
    Descritor atual(::openat(pasta, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!atual.valido()) return std::unexpected(erro_sistema("cannot open " + caminho.string(), errno));
    for (std::size_t i = 0; i < n; ++i) {
        const auto& parte = partes[i];
        // An existing component is accepted. The openat that follows, with O_DIRECTORY and
        // O_NOFOLLOW, fails when that name is a link or a file.
        if (::mkdirat(atual.fd(), parte.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(erro_sistema("cannot create " + juntar(caminho, partes, i + 1).string(), errno));
        Descritor prox(::openat(atual.fd(), parte.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!prox.valido())
            return std::unexpected(erro_sistema("cannot open " + juntar(caminho, partes, i + 1).string(), errno));
        atual = std::move(prox);
    }
    return atual;
}

// The program as extraction left it: its file, still open, and the SHA-256 and
// size of the bytes that the verified archive carried for it.
struct ProgramaExtraido {
    std::filesystem::path caminho;
    Descritor fd;
    // SHA-256 of the program's full contents as the archive gave them, holes counted as zeros, set
    // at extraction.
    std::array<unsigned char, crypto_hash_sha256_BYTES> resumo{};
    std::uint64_t tamanho = 0;
};

std::expected<ProgramaExtraido, std::string> extrair_em(const std::string& arquivo, int pasta,
                                                        const std::filesystem::path& caminho) {
    // Only the gzip filter and the tar format are enabled, and the archive is read from the bytes
    // already in memory.
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    if (!a) return std::unexpected(std::string("cannot read the update archive"));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), arquivo.data(), arquivo.size()) != ARCHIVE_OK)
        return std::unexpected("the update archive cannot be read: " + std::string(archive_error_string(a.get())));
    // Shared by the header and data loops so that both report libarchive's last error text, or
    // "unknown error" when it has none.
    auto danificado = [&] {
        const char* m = archive_error_string(a.get());
        return std::unexpected("the update archive is damaged: " + std::string(m ? m : "unknown error"));
    };

    std::optional<ProgramaExtraido> programa;
    archive_entry* e = nullptr;
    for (;;) {
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        // ARCHIVE_WARN is accepted like ARCHIVE_OK; any other code ends extraction.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return danificado();
        // The name is checked before the entry's type, so an unsafe name fails even on a folder or
        // link entry.
        auto partes = nome_seguro(archive_entry_pathname(e));
        if (!partes) return std::unexpected(partes.error());
        const std::string nome = archive_entry_pathname(e);
        // Hard links, symbolic links and entries typed as links are all refused, before any file
        // is written for them.
        if (archive_entry_hardlink(e) || archive_entry_symlink(e) || archive_entry_filetype(e) == AE_IFLNK)
            return std::unexpected("the update archive holds a link: " + nome);
        const auto tipo = archive_entry_filetype(e);
        // A folder entry only makes its folders. A file's parent folders are also made on demand,
        // so archives without folder entries unpack as well.
        if (tipo == AE_IFDIR) {
            if (auto d = abrir_subpasta(pasta, caminho, *partes, partes->size()); !d)
                return std::unexpected(d.error());
            continue;
        }
        if (tipo != AE_IFREG) return std::unexpected("the update archive holds a special file: " + nome);
        // After "./" prefixes and empty components are dropped, a name such as "./" has no
        // components left; a file with such a name is refused.
        if (partes->empty()) return std::unexpected("the update archive has a file without a name: " + nome);
        auto dentro = abrir_subpasta(pasta, caminho, *partes, partes->size() - 1);
        if (!dentro) return std::unexpected(dentro.error());
        const auto destino = juntar(caminho, *partes, partes->size());
        // A new file: an existing name, or a link in its place, is an error.
        Descritor fd(::openat(dentro->fd(), partes->back().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0700));
        if (!fd.valido()) return std::unexpected(erro_sistema("cannot write " + destino.string(), errno));
        // Only a top-level entry named NOME_PROGRAMA is the program; one further down is unpacked
        // like any other file. A second top-level entry by that name fails at O_EXCL.
        const bool eh_programa = partes->size() == 1 && partes->front() == NOME_PROGRAMA;
        crypto_hash_sha256_state resumo;
        crypto_hash_sha256_init(&resumo);
        // Holes are hashed from this block of zeros and never read back from the file.
        static const std::array<unsigned char, 4096> ZEROS{};
        const void* bloco = nullptr;
        std::size_t tam = 0;
        la_int64_t pos = 0;
        la_int64_t escrito = 0;
        for (;;) {
            int rb = archive_read_data_block(a.get(), &bloco, &tam, &pos);
            if (rb == ARCHIVE_EOF) break;
            if (rb != ARCHIVE_OK && rb != ARCHIVE_WARN) return danificado();
            // Blocks must come in increasing offsets. A gap between escrito and pos is a sparse
            // hole, skipped with lseek and hashed as zeros. Example: a block at pos 8192 after
            // 4096 bytes written hashes 4096 zero bytes, seeks to 8192, then writes and hashes the
            // block.
            if (pos < escrito) return std::unexpected("the update archive is damaged: " + nome + " goes backwards");
            if (pos != escrito && ::lseek(fd.fd(), pos, SEEK_SET) < 0)
                return std::unexpected(erro_sistema("cannot write " + destino.string(), errno));
            // A hole of a sparse entry reads back as zeros.
            for (la_int64_t buraco = pos - escrito; buraco > 0;) {
                const auto n = static_cast<std::size_t>(std::min<la_int64_t>(buraco, ZEROS.size()));
                crypto_hash_sha256_update(&resumo, ZEROS.data(), n);
                buraco -= static_cast<la_int64_t>(n);
            }
            // The same bytes are written and hashed, so resumo describes exactly what this file
            // received.
            if (auto w = comum::escrever_tudo(fd.fd(), {static_cast<const char*>(bloco), tam}); !w)
                return std::unexpected(erro_sistema("cannot write " + destino.string(), w.error()));
            crypto_hash_sha256_update(&resumo, static_cast<const unsigned char*>(bloco), tam);
            escrito = pos + static_cast<la_int64_t>(tam);
        }
        // A hole at the end.
        const la_int64_t tamanho = std::max<la_int64_t>(escrito, archive_entry_size(e));
        if (tamanho > escrito) {
            if (::ftruncate(fd.fd(), tamanho) != 0)
                return std::unexpected(erro_sistema("cannot write " + destino.string(), errno));
            for (la_int64_t buraco = tamanho - escrito; buraco > 0;) {
                const auto n = static_cast<std::size_t>(std::min<la_int64_t>(buraco, ZEROS.size()));
                crypto_hash_sha256_update(&resumo, ZEROS.data(), n);
                buraco -= static_cast<la_int64_t>(n);
            }
        }
        // Other files are closed by fd's destructor at the end of this iteration.
        if (!eh_programa) continue;
        ProgramaExtraido p;
        p.caminho = destino;
        // The descriptor stays open, so the copy in substituir reads this same file even if its
        // name in the folder changes. Its contents are still compared against resumo and tamanho
        // there.
        p.fd = std::move(fd);
        crypto_hash_sha256_final(&resumo, p.resumo.data());
        p.tamanho = static_cast<std::uint64_t>(tamanho);
        programa = std::move(p);
    }
    // An archive without the program fails even when everything else unpacked.
    if (!programa) return std::unexpected(std::string("the update archive holds no program named ") + NOME_PROGRAMA);
    return std::move(*programa);
}

// Writes the extracted program beside the destination from the descriptor held
// since its extraction, checks that the bytes copied are the archive's, flushes
// them to disk and renames the copy over the destination.
std::expected<void, std::string> substituir(const ProgramaExtraido& programa, const std::filesystem::path& destino) {
    // A destination given as a bare file name is taken to be in the current folder.
    const auto pasta = destino.has_parent_path() ? destino.parent_path() : std::filesystem::path(".");
    const std::string nome = destino.filename().string();
    Descritor dir(::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valido()) return std::unexpected(erro_sistema("cannot open " + pasta.string(), errno));

    mode_t modo = 0755;
    struct stat st {};
    // The new file takes the destination's permission bits, setuid, setgid and sticky included. A
    // missing destination gets 0755, and anything that is not a regular file is refused.
    if (::fstatat(dir.fd(), nome.c_str(), &st, 0) == 0) {
        if (!S_ISREG(st.st_mode)) return std::unexpected(destino.string() + " is not a regular file");
        modo = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return std::unexpected(erro_sistema("cannot inspect " + destino.string(), errno));
    }

    // Written beside the destination, so that the rename stays on one file system.
    std::string temporario;
    Descritor fd;
    // The temporary is a hidden name in the destination's folder, made with O_EXCL and mode 0600
    // until the final mode is set. Up to 100 names are tried, and only EEXIST moves on.
    for (int tentativa = 0; tentativa < 100 && !fd.valido(); ++tentativa) {
        temporario = nome_aleatorio("." + nome + ".novo-");
        fd = Descritor(::openat(dir.fd(), temporario.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0600));
        if (!fd.valido() && errno != EEXIST)
            return std::unexpected(erro_sistema("cannot write beside " + destino.string(), errno));
    }
    if (!fd.valido()) return std::unexpected("cannot find a free name beside " + destino.string());
    const auto caminho_temporario = pasta / temporario;
    // Every failure after the temporary exists removes its name before returning the error.
    auto desistir = [&](const std::string& m) {
        (void)::unlinkat(dir.fd(), temporario.c_str(), 0);
        return std::unexpected(m);
    };

    crypto_hash_sha256_state resumo;
    crypto_hash_sha256_init(&resumo);
    std::vector<char> buf(1 << 16);
    std::uint64_t lido = 0;
    for (;;) {
        // pread at the running offset ignores the descriptor's file position, which extraction
        // left at the end of the file.
        ssize_t n = ::pread(programa.fd.fd(), buf.data(), buf.size(), static_cast<off_t>(lido));
        if (n < 0) {
            // A read interrupted by a signal is retried at the same offset.
            if (errno == EINTR) continue;
            return desistir(erro_sistema("cannot read " + programa.caminho.string(), errno));
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&resumo, reinterpret_cast<const unsigned char*>(buf.data()),
                                  static_cast<std::size_t>(n));
        if (auto w = comum::escrever_tudo(fd.fd(), {buf.data(), static_cast<std::size_t>(n)}); !w)
            return desistir(erro_sistema("cannot write " + caminho_temporario.string(), w.error()));
        lido += static_cast<std::uint64_t>(n);
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> copiado{};
    crypto_hash_sha256_final(&resumo, copiado.data());
    // The byte count and the SHA-256 must both equal what extraction recorded from the verified
    // archive. A change to the unpacked file in between stops the install before anything is
    // renamed.
    if (lido != programa.tamanho || copiado != programa.resumo)
        return desistir("the unpacked program " + programa.caminho.string() +
                        " changed on disk before it was installed; nothing was replaced");
    // An empty program is refused only after the copy matched the archive.
    if (lido == 0) return desistir("the update archive's program is empty");

    // Mode, flush and close all happen before the rename. The destination name therefore always
    // points at either the old program or the complete new one with its final mode. The folder's
    // fsync afterwards records the rename, and its failure is ignored.
    if (::fchmod(fd.fd(), modo) != 0)
        return desistir(erro_sistema("cannot set the mode of " + caminho_temporario.string(), errno));
    if (::fsync(fd.fd()) != 0) return desistir(erro_sistema("cannot flush " + caminho_temporario.string(), errno));
    if (!fd.fechar()) return desistir(erro_sistema("cannot close " + caminho_temporario.string(), errno));
    if (::renameat(dir.fd(), temporario.c_str(), dir.fd(), nome.c_str()) != 0)
        return desistir(erro_sistema("cannot replace " + destino.string(), errno));
    (void)::fsync(dir.fd());
    return {};
}

}  // namespace

// ---------------------------------------------------------------- settings and description

std::expected<Ajustes, std::string> ajustes_da_configuracao(const Json& config, std::string versao_atual) {
    // Reads endpoints, a non-empty array of strings, and pubkey, a non-empty string. The other
    // fields of Ajustes keep their defaults, and buscar is filled in by the caller.
    if (!config.is_object()) return std::unexpected(std::string("the updater has no settings"));
    Ajustes a;
    auto ep = config.find("endpoints");
    if (ep == config.end() || !ep->is_array() || ep->empty())
        return std::unexpected(std::string("the updater settings name no endpoint"));
    for (const auto& e : *ep) {
        if (!e.is_string()) return std::unexpected(std::string("an updater endpoint is not a string"));
        a.endpoints.push_back(e.get<std::string>());
    }
    auto pk = config.find("pubkey");
    if (pk == config.end() || !pk->is_string() || pk->get<std::string>().empty())
        return std::unexpected(std::string("the updater settings have no public key"));
    a.chave_publica = pk->get<std::string>();
    a.versao_atual = std::move(versao_atual);
    // Only in test builds can SELV_CA_EXTRA name a PEM file of extra root certificates. An
    // unreadable file is an error; an unset or empty variable is ignored.
    if (ajustes::build_teste()) {
        if (const char* arq = std::getenv("SELV_CA_EXTRA"); arq && *arq) {
            std::ifstream f(arq, std::ios::binary);
            if (!f) return std::unexpected(std::string("SELV_CA_EXTRA ilegível: ") + arq);
            a.raizes_extra_pem = std::string(std::istreambuf_iterator<char>(f), {});
        }
    }
    return a;
}

// True only when strictly newer, so equal versions give false. Either side failing to parse is an
// error. Example: "v2.0.0" against "1.9.9" is true.
std::expected<bool, std::string> mais_nova(std::string_view v, std::string_view atual) {
    auto nova = versao(v);
    if (!nova) return std::unexpected(nova.error());
    auto velha = versao(atual);
    if (!velha) return std::unexpected(velha.error());
    return *nova > *velha;
}

std::expected<std::optional<Lancamento>, std::string> ler_descricao(std::string_view texto,
                                                                    const std::string& plataforma,
                                                                    const std::string& versao_atual) {
    // The nesting depth is checked on the raw text before the JSON is parsed.
    if (auto p = comum::json::verificar_profundidade(texto); !p)
        return std::unexpected("the release description is refused: " + p.error());
    auto lido = comum::json::ler(texto);
    if (!lido || !lido->is_object())
        return std::unexpected(std::string("the release description is not a JSON object"));
    Json j = std::move(*lido);
    // A missing or null field reads as the empty string; any other non-string type is an error.
    auto campo_texto = [&](const Json& o, const char* chave) -> std::expected<std::string, std::string> {
        auto it = o.find(chave);
        if (it == o.end() || it->is_null()) return std::string();
        if (!it->is_string())
            return std::unexpected("the release description's \"" + std::string(chave) + "\" is not a string");
        return it->get<std::string>();
    };
    auto v = campo_texto(j, "version");
    if (!v) return std::unexpected(v.error());
    if (v->empty()) return std::unexpected(std::string("the release description has no version"));
    auto nova = mais_nova(*v, versao_atual);
    if (!nova) return std::unexpected("the release description's version is invalid: " + nova.error());
    // A version that is not newer means no update. The platform entry is then not looked at, so a
    // description lacking it is still accepted.
    if (!*nova) return std::nullopt;

    Lancamento l;
    l.versao = *v;
    // The offered version is kept without its leading v; versao_atual stays as configured.
    if (!v->empty() && (v->front() == 'v' || v->front() == 'V')) l.versao = v->substr(1);
    l.versao_atual = versao_atual;
    auto notas = campo_texto(j, "notes");
    if (!notas) return std::unexpected(notas.error());
    l.notas = *notas;
    auto data = campo_texto(j, "pub_date");
    if (!data) return std::unexpected(data.error());
    l.data = *data;
    auto pl = j.find("platforms");
    if (pl == j.end() || !pl->is_object())
        return std::unexpected(std::string("the release description has no platforms"));
    // The platform key must match exactly, and its entry needs both a url and a signature.
    auto entrada = pl->find(plataforma);
    if (entrada == pl->end() || !entrada->is_object())
        return std::unexpected("the release has no entry for the platform " + plataforma);
    auto url = campo_texto(*entrada, "url");
    if (!url) return std::unexpected(url.error());
    auto assinatura = campo_texto(*entrada, "signature");
    if (!assinatura) return std::unexpected(assinatura.error());
    if (url->empty() || assinatura->empty())
        return std::unexpected("the release's entry for " + plataforma + " lacks its url or signature");
    l.url = *url;
    l.assinatura = *assinatura;
    // The whole parsed description is kept for the page's rawJson.
    l.bruto = std::move(j);
    return l;
}

// ---------------------------------------------------------------- signatures

std::expected<ChavePublica, std::string> ler_chave_publica(std::string_view base64_arquivo) {
    // The setting is base64 of a whole minisign public key file: exactly two non-empty lines, an
    // untrusted comment and the base64 key. That key is 42 bytes: "Ed", then the 8-byte key id at
    // offset 2 and the 32-byte Ed25519 key at offset 10.
    auto arquivo = decodificar(base64_arquivo, "the update public key");
    if (!arquivo) return std::unexpected(arquivo.error());
    auto ls = linhas(*arquivo);
    if (ls.size() != 2 || !ls[0].starts_with("untrusted comment:"))
        return std::unexpected(std::string("the update public key is not a minisign public key file"));
    auto bruta = decodificar(ls[1], "the update public key");
    if (!bruta) return std::unexpected(bruta.error());
    if (bruta->size() != 42 || bruta->compare(0, 2, "Ed") != 0)
        return std::unexpected(std::string("the update public key is not an Ed25519 minisign key"));
    ChavePublica c;
    std::memcpy(c.id.data(), bruta->data() + 2, 8);
    std::memcpy(c.chave.data(), bruta->data() + 10, 32);
    return c;
}

std::expected<std::string, std::string> verificar_assinatura(std::string_view dados,
                                                             std::string_view assinatura_base64,
                                                             const ChavePublica& chave) {
    if (!iniciar_sodium()) return std::unexpected(std::string("libsodium could not be initialised"));
    auto arquivo = decodificar(assinatura_base64, "the update signature");
    if (!arquivo) return std::unexpected(arquivo.error());
    // The signature text is base64 of a minisign signature file of four non-empty lines. In order,
    // they are an untrusted comment, the base64 signature, the trusted comment and the base64
    // global signature.
    auto ls = linhas(*arquivo);
    constexpr std::string_view confiavel = "trusted comment: ";
    if (ls.size() != 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(confiavel))
        return std::unexpected(std::string("the update signature is not a minisign signature file"));
    auto sig = decodificar(ls[1], "the update signature");
    if (!sig) return std::unexpected(sig.error());
    // 74 bytes: two of algorithm, the 8-byte key id at offset 2 and the 64-byte signature at
    // offset 10.
    if (sig->size() != 74) return std::unexpected(std::string("the update signature has the wrong size"));
    const std::string alg = sig->substr(0, 2);
    if (alg != "ED" && alg != "Ed")
        return std::unexpected(std::string("the update signature uses an unknown algorithm"));
    // The key id is compared before any signature check, so a release signed with another key gets
    // its own message.
    if (std::memcmp(sig->data() + 2, chave.id.data(), 8) != 0)
        return std::unexpected(std::string("the update was signed with a different key than the configured one"));
    const auto* assinatura = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    int ok;
    // "ED" signs the BLAKE2b hash of the data (crypto_generichash at its 64-byte maximum),
    // minisign's prehashed form. "Ed" signs the data itself.
    if (alg == "ED") {
        unsigned char resumo[crypto_generichash_BYTES_MAX];
        crypto_generichash(resumo, sizeof resumo, reinterpret_cast<const unsigned char*>(dados.data()), dados.size(),
                           nullptr, 0);
        ok = crypto_sign_verify_detached(assinatura, resumo, sizeof resumo, chave.chave.data());
    } else {
        ok = crypto_sign_verify_detached(assinatura, reinterpret_cast<const unsigned char*>(dados.data()),
                                         dados.size(), chave.chave.data());
    }
    if (ok != 0) return std::unexpected(std::string("the update signature does not match the downloaded archive"));

    auto global = decodificar(ls[3], "the update signature's trusted comment signature");
    if (!global) return std::unexpected(global.error());
    if (global->size() != crypto_sign_BYTES)
        return std::unexpected(std::string("the update signature's trusted comment signature has the wrong size"));
    // The global signature covers the 64 signature bytes followed by the trusted comment's text.
    // This ties the comment to this archive's signature, and the comment is returned only after it
    // verifies.
    std::string mensagem(reinterpret_cast<const char*>(assinatura), 64);
    mensagem += ls[2].substr(confiavel.size());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(mensagem.data()), mensagem.size(),
                                    chave.chave.data()) != 0)
        return std::unexpected(std::string("the update signature's trusted comment does not verify"));
    return ls[2].substr(confiavel.size());
}

// Splits the comment on spaces and tabs and takes the one field starting with "version:". Example:
// "timestamp:1 file:a.tar.gz version:v1.4.0" gives versao("v1.4.0"), the v dropped, returned as
// its texto(). No such field, or two, is an error.
std::expected<std::string, std::string> versao_do_comentario(std::string_view comentario) {
    constexpr std::string_view campo = "version:";
    std::optional<std::string_view> valor;
    std::size_t i = 0;
    while (i < comentario.size()) {
        if (comentario[i] == ' ' || comentario[i] == '\t') {
            ++i;
            continue;
        }
        auto fim = comentario.find_first_of(" \t", i);
        if (fim == std::string_view::npos) fim = comentario.size();
        const std::string_view f = comentario.substr(i, fim - i);
        if (f.starts_with(campo)) {
            if (valor)
                return std::unexpected(std::string("the update signature's trusted comment names more than one version"));
            valor = f.substr(campo.size());
        }
        i = fim;
    }
    if (!valor)
        return std::unexpected(std::string(
            "the update signature's trusted comment names no version (the release is signed with \"version:X.Y.Z\")"));
    auto v = versao(*valor);
    if (!v)
        return std::unexpected("the update signature's trusted comment has an invalid version \"" + std::string(*valor) +
                               "\": " + v.error());
    return v->texto();
}

std::expected<ArquivoVerificado, std::string> verificar(std::string dados, std::string_view assinatura_base64,
                                                        const ChavePublica& chave) {
    // dados is taken by value and moved into ArquivoVerificado only after both checks, so the
    // bytes verified are the bytes later installed.
    auto comentario = verificar_assinatura(dados, assinatura_base64, chave);
    if (!comentario) return std::unexpected(comentario.error());
    auto v = versao_do_comentario(*comentario);
    if (!v) return std::unexpected(v.error());
    return ArquivoVerificado(std::move(dados), std::move(*v));
}

// ---------------------------------------------------------------- install

std::expected<std::filesystem::path, std::string> extrair(const std::string& arquivo,
                                                          const std::filesystem::path& pasta) {
    // libsodium is initialised because extraction hashes the program. This form unpacks into an
    // existing folder, with no private-folder checks or cleanup, and returns only the program's
    // path.
    if (!iniciar_sodium()) return std::unexpected(std::string("libsodium could not be initialised"));
    Descritor fd(::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valido()) return std::unexpected(erro_sistema("cannot open " + pasta.string(), errno));
    auto p = extrair_em(arquivo, fd.fd(), pasta);
    if (!p) return std::unexpected(p.error());
    return p->caminho;
}

std::expected<std::filesystem::path, std::string> pasta_extracao_padrao() {
    // XDG_RUNTIME_DIR is used only when it is absolute and passes the private-folder checks.
    // Trailing slashes are trimmed, keeping "/" itself.
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && r[0] == '/') {
        std::string pasta(r);
        while (pasta.size() > 1 && pasta.back() == '/') pasta.pop_back();
        if (abrir_pasta_privada(pasta)) return std::filesystem::path(pasta);
    }
    const std::string dados = ajustes::pasta_dados();
    if (dados.empty())
        return std::unexpected(std::string(
            "no private folder to unpack the update in: $XDG_RUNTIME_DIR is not private and there is no data folder"));
    std::error_code ec;
    std::filesystem::create_directories(dados, ec);
    if (ec) return std::unexpected("cannot create " + dados + ": " + ec.message());
    const std::filesystem::path pasta = std::filesystem::path(dados) / "atualizacao";
    // An existing atualizacao folder is accepted here; its owner and mode are checked later by
    // PastaExtracao::criar, which refuses it when it is not private.
    if (::mkdir(pasta.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(erro_sistema("cannot create " + pasta.string(), errno));
    return pasta;
}

std::expected<void, std::string> instalar(const ArquivoVerificado& arquivo, const std::filesystem::path& destino,
                                          const std::filesystem::path& pasta_extracao) {
    if (!iniciar_sodium()) return std::unexpected(std::string("libsodium could not be initialised"));
    std::filesystem::path base = pasta_extracao;
    if (base.empty()) {
        auto p = pasta_extracao_padrao();
        if (!p) return std::unexpected(p.error());
        base = *p;
    }
    auto pasta = PastaExtracao::criar(base);
    if (!pasta) return std::unexpected(pasta.error());
    // The extraction folder and the program's descriptor live until this function returns. They
    // are emptied, removed and closed after substituir, whether it succeeded or not.
    auto programa = extrair_em(arquivo.bytes(), pasta->fd(), pasta->caminho());
    if (!programa) return std::unexpected(programa.error());
    return substituir(*programa, destino);
}

std::expected<std::filesystem::path, std::string> programa_atual() {
    std::error_code ec;
    // Reads the running executable's path from /proc, so this works only where /proc is mounted.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find the running program: " + ec.message());
    // After an earlier replacement the link names the old, unlinked file.
    constexpr std::string_view apagado = " (deleted)";
    std::string s = p.string();
    // The suffix is cut only when the path with it does not exist, so a file really named with "
    // (deleted)" is kept. Example: "/opt/selv (deleted)" becomes "/opt/selv".
    if (s.ends_with(apagado) && !std::filesystem::exists(p, ec)) s.resize(s.size() - apagado.size());
    return std::filesystem::path(s);
}

// ---------------------------------------------------------------- the updater

std::expected<Atualizador, std::string> Atualizador::criar(Ajustes a) {
    // Everything that needs no network is checked here: endpoints, HTTP client, the public key's
    // format and the running version. A missing em_espera gets a fresh one shared with no other
    // updater.
    if (a.endpoints.empty()) return std::unexpected(std::string("the updater settings name no endpoint"));
    if (!a.buscar) return std::unexpected(std::string("the updater has no HTTP client"));
    auto chave = ler_chave_publica(a.chave_publica);
    if (!chave) return std::unexpected(chave.error());
    if (auto v = versao(a.versao_atual); !v) return std::unexpected("the running version is invalid: " + v.error());
    if (!a.em_espera) a.em_espera = std::make_shared<VersaoEmEspera>();
    return Atualizador(std::move(a), *chave);
}

std::expected<std::optional<Lancamento>, std::string> Atualizador::verificar() const {
    std::string ultimo_erro;
    // Endpoints are tried in order. The first one that answers with a 204 or a usable description
    // decides, even when that description is not newer. Only when every endpoint fails is the last
    // error returned.
    for (const auto& endpoint : a_.endpoints) {
        bool sem_conteudo = false;
        auto corpo = buscar(a_.buscar, endpoint, a_.tempo_descricao, a_.raizes_extra_pem, &sem_conteudo);
        if (!corpo) {
            ultimo_erro = corpo.error();
            continue;
        }
        if (sem_conteudo) return std::nullopt;
        auto l = ler_descricao(*corpo, a_.plataforma, a_.versao_atual);
        if (!l) {
            ultimo_erro = l.error();
            continue;
        }
        return l;
    }
    return std::unexpected(ultimo_erro);
}

std::expected<ArquivoVerificado, std::string> Atualizador::baixar(const Lancamento& l) const {
    auto dados = buscar(a_.buscar, l.url, a_.tempo_download, a_.raizes_extra_pem, nullptr);
    if (!dados) return std::unexpected(dados.error());
    auto arquivo = atualizador::verificar(std::move(*dados), l.assinatura, chave_);
    if (!arquivo) return std::unexpected(arquivo.error());
    // The release description is not signed: whoever serves it could offer any
    // archive the release key ever signed. The version signed with the archive
    // is the one that counts, and it must be the one offered.
    auto oferecida = versao(l.versao);
    if (!oferecida) return std::unexpected("the release description's version is invalid: " + oferecida.error());
    // Both sides go through versao and texto(), so "v1.2.0" offered matches "1.2.0" signed.
    if (arquivo->versao() != oferecida->texto())
        return std::unexpected("the update archive is signed as version " + arquivo->versao() + ", not as the version " +
                               l.versao + " that the release description offers; nothing was installed");
    return arquivo;
}

std::expected<void, std::string> Atualizador::instalar(const ArquivoVerificado& a) const {
    // Every comparison uses the version signed with the archive, never the one the description
    // offered.
    auto nova_que = [&](const std::string& outra) { return mais_nova(a.versao(), outra); };
    auto sobre_atual = nova_que(a_.versao_atual);
    if (!sobre_atual) return std::unexpected(sobre_atual.error());
    if (!*sobre_atual)
        return std::unexpected("the update archive is signed as version " + a.versao() +
                               ", which is not newer than the running version " + a_.versao_atual +
                               "; nothing was installed");
    std::filesystem::path destino = a_.destino;
    if (destino.empty()) {
        auto p = programa_atual();
        if (!p) return std::unexpected(p.error());
        destino = *p;
    }
    // Held across the install: two installs never cross, and the check below
    // still holds when the new program is in place.
    std::lock_guard lk(a_.em_espera->m);
    // A pending version, already installed and waiting for a restart, must also be older than the
    // archive's. An older signed archive therefore never replaces a newer one waiting.
    if (const auto& esperando = a_.em_espera->versao) {
        auto sobre_espera = nova_que(*esperando);
        if (!sobre_espera) return std::unexpected(sobre_espera.error());
        if (!*sobre_espera)
            return std::unexpected("Selvarine " + *esperando +
                                   " is already installed and waits for a restart; the update archive signed as version " +
                                   a.versao() + " is not newer, nothing was installed");
    }
    if (auto r = atualizador::instalar(a, destino, a_.pasta_extracao); !r) return r;
    // Recorded only after a successful install, and still under the lock taken above.
    a_.em_espera->versao = a.versao();
    return {};
}

std::expected<void, std::string> Atualizador::baixar_e_instalar(const Lancamento& l) const {
    auto a = baixar(l);
    if (!a) return std::unexpected(a.error());
    return instalar(*a);
}

// ---------------------------------------------------------------- component

namespace {

// Page-side API, added once to window.__CASCA__ as an updater property that is frozen and, by
// defineProperty's defaults, not writable. check resolves to an Update holding the rid, or to
// null. Its methods pass that rid back to the download, install and download_and_install commands.
constexpr const char* SCRIPT = R"JS((function () {
  var C = window.__CASCA__;
  if (!C || C.updater) return;
  function chamar(cmd, args) { return C.invoke('plugin:updater|' + cmd, args || {}); }
  function Update(m) {
    this.rid = m.rid;
    this.available = true;
    this.currentVersion = m.currentVersion;
    this.version = m.version;
    this.date = m.date;
    this.body = m.body;
    this.rawJson = m.rawJson;
  }
  Update.prototype.download = function () { return chamar('download', { rid: this.rid }); };
  Update.prototype.install = function () { return chamar('install', { rid: this.rid }); };
  Update.prototype.downloadAndInstall = function () { return chamar('download_and_install', { rid: this.rid }); };
  Object.defineProperty(C, 'updater', {
    value: Object.freeze({
      check: function () {
        return chamar('check', {}).then(function (m) { return m ? new Update(m) : null; });
      }
    }),
    enumerable: true
  });
})();)JS";

}  // namespace

// The configuration is parsed only when the first command needs an updater, so a bad configuration
// shows up as a rejected page call.
Componente::Componente(Json configuracao, std::string versao_atual, Buscar buscar)
    : estado_(std::make_shared<Estado>()) {
    estado_->configuracao = Configuracao{std::move(configuracao), std::move(versao_atual), std::move(buscar)};
}

Componente::Componente(Ajustes a) : estado_(std::make_shared<Estado>()) {
    if (a.em_espera) estado_->em_espera = a.em_espera;
    estado_->ajustes = std::move(a);
}

std::optional<std::string> Componente::versao_em_espera() const {
    std::lock_guard lk(estado_->em_espera->m);
    return estado_->em_espera->versao;
}

std::string Componente::script_pagina() const { return SCRIPT; }

// Parsed settings are cached under estado_->m after the first success; a failure is not cached and
// is tried again on the next command. em_espera is set from the component each time, so every
// updater it makes shares one pending-version record.
std::expected<Atualizador, std::string> Componente::criar_atualizador() {
    std::optional<Ajustes> a;
    {
        std::lock_guard lk(estado_->m);
        a = estado_->ajustes;
        if (!a) {
            const auto& c = estado_->configuracao;
            auto lidos = ajustes_da_configuracao(c.configuracao, c.versao_atual);
            if (!lidos) return std::unexpected(lidos.error());
            lidos->buscar = c.buscar;
            estado_->ajustes = *lidos;
            a = std::move(*lidos);
        }
    }
    a->em_espera = estado_->em_espera;
    return Atualizador::criar(std::move(*a));
}

bool Componente::comando(App& app, const std::string& cmd, ChamadaPagina& c) {
    auto& r = c.responder;
    if (cmd == "check") {
        auto at = criar_atualizador();
        if (!at) {
            r.rejeitar(Json(at.error()));
            return true;
        }
        // The check runs on the blocking pool, holding estado so the state outlives the component
        // if need be. A found release is stored under a new rid from estado->proximo, and the page
        // receives its public fields and that rid.
        app.runtime().bloqueante([estado = estado_, at = std::move(*at), r] () mutable {
            auto l = at.verificar();
            if (!l) return r.rejeitar(Json(l.error()));
            if (!*l) return r.resolver(nullptr);
            std::int64_t id;
            Json m;
            {
                std::lock_guard lk(estado->m);
                id = estado->proximo++;
                m = Json{{"rid", id},
                         {"currentVersion", (*l)->versao_atual},
                         {"version", (*l)->versao},
                         {"date", (*l)->data.empty() ? Json() : Json((*l)->data)},
                         {"body", (*l)->notas.empty() ? Json() : Json((*l)->notas)},
                         {"rawJson", (*l)->bruto}};
                // The Pendente starts without an archive; only the download command fills it.
                estado->pendentes[id] = std::make_shared<Pendente>(Pendente{std::move(**l), std::nullopt});
            }
            r.resolver(m);
        });
        return true;
    }
    if (cmd == "download" || cmd == "install" || cmd == "download_and_install") {
        const Json* rid = args::valor(c, "rid");
        if (!rid) {
            r.rejeitar(Json(args::faltou(cmd, "rid")));
            return true;
        }
        if (!rid->is_number_integer()) {
            r.rejeitar(Json(args::tipo_errado(cmd, "rid", *rid, "an integer")));
            return true;
        }
        std::shared_ptr<Pendente> p;
        {
            // The lookup holds estado_->m; p keeps the Pendente alive even if another command
            // erases its rid meanwhile.
            std::lock_guard lk(estado_->m);
            auto it = estado_->pendentes.find(rid->get<std::int64_t>());
            if (it != estado_->pendentes.end()) p = it->second;
        }
        if (!p) {
            r.rejeitar(Json(std::string("no update with this rid")));
            return true;
        }
        auto at = criar_atualizador();
        if (!at) {
            r.rejeitar(Json(at.error()));
            return true;
        }
        app.runtime().bloqueante([estado = estado_, at = std::move(*at), p, cmd, id = rid->get<std::int64_t>(), r]() mutable {
            // estado->instalacao serialises every download and install of this component, so two
            // commands never fetch or install at the same time.
            std::lock_guard instalacao(estado->instalacao);
            std::optional<ArquivoVerificado> arquivo;
            {
                std::lock_guard lk(estado->m);
                arquivo = p->arquivo;
            }
            // install needs an earlier download. download stores the verified archive in the
            // Pendente for a later install. download_and_install always fetches afresh, even when
            // an archive was stored, and keeps it only for this install.
            if (cmd != "install" || !arquivo) {
                if (cmd == "install") return r.rejeitar(Json(std::string("the update has not been downloaded")));
                auto baixado = at.baixar(p->lancamento);
                if (!baixado) return r.rejeitar(Json(baixado.error()));
                arquivo = std::move(*baixado);
                if (cmd == "download") {
                    std::lock_guard lk(estado->m);
                    p->arquivo = std::move(arquivo);
                    return r.resolver(nullptr);
                }
            }
            // A failed install leaves the rid in place, so the page can try again.
            if (auto ok = at.instalar(*arquivo); !ok) return r.rejeitar(Json(ok.error()));
            {
                std::lock_guard lk(estado->m);
                // After a successful install the rid is forgotten, and later calls with it are
                // rejected as unknown.
                estado->pendentes.erase(id);
            }
            r.resolver(nullptr);
        });
        return true;
    }
    // Commands other than check, download, install and download_and_install are not handled here.
    return false;
}

}  // namespace casca::atualizador
