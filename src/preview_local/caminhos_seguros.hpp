// Relative paths that come from outside (sync answers, HTTP requests, the file
// watcher, a project's site root) joined under a root folder and refused when
// they would leave the root or pass through a symbolic link; files read,
// written and removed under a root by the same rules. No state, no lock: every
// call asks the file system afresh, and may run on any thread.
//
// Writing and removing walk from the root one component at a time with openat
// and O_NOFOLLOW, so a symbolic link is never followed anywhere below the
// root, not even one planted between a check and the use. Reading asks the
// kernel for the same walk in one call (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, Linux 5.6 and later) and walks component by component
// where that call is missing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace preview_local {

// An open file descriptor, closed with the object.
class Descritor {
public:
    Descritor() = default;
    explicit Descritor(int fd) : fd_(fd) {}
    Descritor(Descritor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Descritor& operator=(Descritor&& o) noexcept;
    Descritor(const Descritor&) = delete;
    Descritor& operator=(const Descritor&) = delete;
    ~Descritor() { fechar(); }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void fechar();
    // Gives the descriptor up without closing it.
    int soltar() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_ = -1;
};

// A regular file opened for reading and its size when it was opened.
struct ArquivoAberto {
    Descritor fd;
    std::uint64_t tamanho = 0;
};

// Joins a relative path ("/" separators; a "\" counts as "/") under the root.
// Nothing when the path starts with "/", contains ":" anywhere, or has a ".."
// component. Empty components and "." are allowed; an empty path names the
// root itself.
std::optional<std::filesystem::path> juntar_caminho(const std::filesystem::path& raiz,
                                                    std::string_view relativo);

// True when the path must be refused: it does not lie under the root (compared
// component by component), it has a ".." component below the root, the root
// itself is a symbolic link, or an existing component below the root is one.
// The walk stops at the first component that does not exist (false).
bool caminho_recusado(const std::filesystem::path& raiz, const std::filesystem::path& caminho);

// Whether reads below a root are resolved by one openat2 call (true) or by
// the walk one component at a time (false: the kernel has no openat2, or the
// walk was forced). Both refuse the same paths.
bool abertura_em_uma_chamada();
// Forces the walk one component at a time even where openat2 exists, so that
// tests can run the same hostile paths through both ways.
void forcar_caminhada_por_componentes(bool forcar);

// The whole content of a regular file under the root, or nothing: refused by
// the rules above, a symbolic link anywhere below the root (the file itself
// included), not a regular file, or any open or read error. No size limit.
std::optional<std::string> ler_arquivo_na_raiz(const std::filesystem::path& raiz, std::string_view relativo);

// The same file opened, not read: the descriptor reads from its start.
std::optional<ArquivoAberto> abrir_arquivo_na_raiz(const std::filesystem::path& raiz, std::string_view relativo);

// A root folder held open, so that each file below it is opened with one
// call from the folder's descriptor (no walk down to the root every time).
// The folder is opened on the first use and kept; while it cannot be opened
// (missing, a symbolic link), every use tries again. renovar() looks the
// root's path up again, for when the folder held may have been replaced.
// One thread at a time.
class RaizAberta {
public:
    explicit RaizAberta(std::filesystem::path raiz);

    // As abrir_arquivo_na_raiz, below the folder held.
    std::optional<ArquivoAberto> abrir(std::string_view relativo);
    // True when the root's path now names another folder than the one held
    // (or none, or a link): the new one is held from now on.
    bool renovar();

private:
    bool abrir_raiz();
    std::filesystem::path raiz_;
    Descritor fd_;
    std::uint64_t dispositivo_ = 0, inode_ = 0;
};

// Writes a file under the root, creating the root and the parent folders.
// Errors: "caminho inválido" (join refused), "link simbólico no caminho: "
// followed by the relative path unchanged (a symbolic link on the way to the
// parent folder), else the operating system's error text. A symbolic link as
// the file itself is removed and replaced by a regular file (its former
// target is untouched). Permission bits 0666 before the file-creation mask.
std::expected<void, std::string> gravar_arquivo_seguro(const std::filesystem::path& raiz,
                                                       std::string_view relativo, std::string_view bytes);

// Removes the file (or symbolic link) named by the relative path under the
// root, never following a link on the way. Errors as for writing; a missing
// file gives the operating system's text ("No such file or directory").
std::expected<void, std::string> remover_arquivo_seguro(const std::filesystem::path& raiz,
                                                        std::string_view relativo);

// Whether juntar_caminho accepts the relative path (without building the joined path).
bool caminho_aceito(std::string_view relativo);

// Writes many files under one root by the rules and with the error texts of
// gravar_arquivo_seguro, keeping the folders it has opened (up to a bound), so
// that files of one folder do not walk the tree again and no file costs a
// status query. Meant for one batch of writes (one sync answer) on one thread:
// it holds descriptors of the folders until it is dropped. A folder removed by
// someone else meanwhile is walked to (and made) afresh.
// A file opened for writing by GravadorSeguro::abrir.
struct ArquivoGravacao {
    Descritor fd;
    bool pasta_existia = true;  // the folder that receives it existed before
};

// Writes every byte to the file; the operating system's error text on failure.
std::expected<void, std::string> escrever_tudo(const Descritor& fd, std::string_view bytes);
// Closes a file written to, with the operating system's error text on failure.
std::expected<void, std::string> fechar_gravado(Descritor fd);

class GravadorSeguro {
public:
    explicit GravadorSeguro(std::filesystem::path raiz);
    ~GravadorSeguro();
    GravadorSeguro(const GravadorSeguro&) = delete;
    GravadorSeguro& operator=(const GravadorSeguro&) = delete;

    // Writes the file. True when the folder that receives it existed before
    // this write; false when the write had to make it (the root included).
    std::expected<bool, std::string> gravar(std::string_view relativo, std::string_view bytes);
    // The same file created (or truncated) and opened, for a content written
    // in pieces with escrever_tudo and ended with fechar_gravado.
    std::expected<ArquivoGravacao, std::string> abrir(std::string_view relativo);

private:
    std::expected<int, std::string> abrir_raiz_gravacao(bool& criada);
    void esquecer_pastas();
    std::filesystem::path raiz_;
    int raiz_fd_ = -1;
    std::unordered_map<std::string, int> pastas_;  // folder below the root ("a/b") -> descriptor
};

}  // namespace preview_local
