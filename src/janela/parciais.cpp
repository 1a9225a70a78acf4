/*
 * Gives each download under way a numbered path inside a hidden folder of this process within the
 * download folder, and takes it out again at the end. novo_parcial makes that folder and its
 * locked mark the first time a download folder is used and records it in a list shared under a
 * mutex. mover_parcial then gives a finished file its real name without replacing any file, and
 * remover_parcial drops what an abandoned download left. remover_parciais empties every recorded
 * folder and releases its lock, so it belongs after the last download. limpar_parciais_deixados
 * clears folders whose mark no process holds.
 */
#include "janela/parciais.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "comum/sistema.hpp"
#include "janela/janela.hpp"

namespace janela {

namespace {

// One folder made by this process; trava stays open so the flock on the mark lasts as long as the
// process.
struct Pasta {
    std::string downloads;  // the download folder it lies in
    std::string caminho;
    int trava = -1;  // the locked mark, open for the process's lifetime
};

// Shared by every thread that starts or ends a download; m guards both pastas and proximo.
struct Parciais {
    std::mutex m;
    std::vector<Pasta> pastas;
    // One counter for all folders, so file names never repeat: the first download gets "1", the
    // next "2", even in another download folder.
    unsigned proximo = 0;
};

Parciais& parciais() {
    static Parciais p;
    return p;
}

using comum::erro_sistema;

// Removes the files of a folder of unfinished downloads (its own entries only,
// never through a link) and the folder once it is empty.
void esvaziar(int dir, const std::string& caminho) {
    // fdopendir takes the duplicate and closedir closes it, so dir stays open for fstatat and
    // unlinkat below.
    int d = ::dup(dir);
    if (d < 0) return;
    DIR* lista = ::fdopendir(d);
    if (!lista) {
        ::close(d);
        return;
    }
    // Names are gathered first and removed only after the listing is closed, so removals do not
    // disturb the readdir walk.
    std::vector<std::string> nomes;
    while (dirent* e = ::readdir(lista)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") nomes.push_back(std::move(n));
    }
    ::closedir(lista);
    for (const auto& n : nomes) {
        struct stat st {};
        // With AT_SYMLINK_NOFOLLOW a link is unlinked itself and its target is left alone;
        // subfolders are skipped, so a folder holding one survives and rmdir fails.
        if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) continue;
        (void)::unlinkat(dir, n.c_str(), 0);
    }
    (void)::rmdir(caminho.c_str());
}

}  // namespace

std::expected<std::string, std::string> novo_parcial(const std::string& pasta) {
    auto& p = parciais();
    std::lock_guard trava(p.m);
    const Pasta* atual = nullptr;
    // At most one entry per download folder, since an entry is added only when none matches.
    for (const auto& x : p.pastas)
        if (x.downloads == pasta) atual = &x;
    if (!atual) {
        // mkdtemp replaces the six X with random characters and creates the folder for the owner
        // only.
        std::string modelo = (std::filesystem::path(pasta) / (std::string(PREFIXO_PARCIAIS) + "XXXXXX")).string();
        if (!::mkdtemp(modelo.data())) return std::unexpected(erro_sistema(modelo, errno));
        const std::string marca = (std::filesystem::path(modelo) / MARCA_PARCIAIS).string();
        int fd = ::open(marca.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // On any failure the mark and the new folder are undone, so no folder is left without a
        // held lock.
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            if (fd >= 0) ::close(fd);
            (void)::unlink(marca.c_str());
            (void)::rmdir(modelo.c_str());
            return std::unexpected(erro_sistema(marca, e));
        }
        p.pastas.push_back({pasta, modelo, fd});
        // Taken after push_back, because growing the vector can move its elements.
        atual = &p.pastas.back();
    }
    return (std::filesystem::path(atual->caminho) / std::to_string(++p.proximo)).string();
}

std::expected<std::string, std::string> mover_parcial(const std::string& parcial, const std::string& destino,
                                                      const std::string& origem) {
    const std::filesystem::path d(destino);
    std::string alvo = destino;
    // A name taken after the download began is left alone: the next free one.
    for (int tentativa = 0; tentativa < 100; ++tentativa) {
        // RENAME_NOREPLACE fails with EEXIST instead of overwriting; any other error ends the
        // attempt at once.
        if (::renameat2(AT_FDCWD, parcial.c_str(), AT_FDCWD, alvo.c_str(), RENAME_NOREPLACE) == 0) return alvo;
        if (errno != EEXIST) return std::unexpected(erro_sistema(alvo, errno));
        // Each retry asks escolher_destino_download again from the original folder and name, so it
        // must see the file now there to offer a different one.
        alvo = escolher_destino_download(d.parent_path().string(), d.filename().string(), origem);
    }
    return std::unexpected(erro_sistema(alvo, EEXIST));
}

void remover_parcial(const std::string& parcial) {
    (void)::unlink(parcial.c_str());
    (void)::unlink((parcial + ".wkdownload").c_str());
}

void remover_parciais() {
    auto& p = parciais();
    std::lock_guard trava(p.m);
    for (auto& x : p.pastas) {
        int dir = ::open(x.caminho.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir >= 0) {
            // The web view's network process may still be writing: its files
            // vanish with the folder, and once the folder is gone it can make
            // no new ones.
            for (int i = 0; i < 3 && ::access(x.caminho.c_str(), F_OK) == 0; ++i) esvaziar(dir, x.caminho);
            ::close(dir);
        }
        if (x.trava >= 0) ::close(x.trava);
    }
    p.pastas.clear();
}

int limpar_parciais_deixados(const std::string& pasta) {
    std::error_code ec;
    std::filesystem::directory_iterator it(pasta, ec), fim;
    int removidas = 0;
    for (; !ec && it != fim; it.increment(ec)) {
        const std::string nome = it->path().filename().string();
        if (!nome.starts_with(PREFIXO_PARCIAIS)) continue;
        const std::string caminho = it->path().string();
        struct stat st {};
        // Only a real directory (lstat, so not a link) owned by the effective user.
        if (::lstat(caminho.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        int dir = ::open(caminho.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) continue;
        // Only a folder with the application's mark, which no running process holds.
        int marca = ::openat(dir, MARCA_PARCIAIS, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat sm {};
        // flock locks belong to each open file, so this also fails for this process's own folders,
        // whose marks stay locked through trava.
        if (marca >= 0 && ::fstat(marca, &sm) == 0 && S_ISREG(sm.st_mode) && ::flock(marca, LOCK_EX | LOCK_NB) == 0) {
            esvaziar(dir, caminho);
            ++removidas;
        }
        // Closing the mark releases the lock just taken.
        if (marca >= 0) ::close(marca);
        ::close(dir);
    }
    return removidas;
}

}  // namespace janela
