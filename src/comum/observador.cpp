/*
 * Watches a folder tree with Linux inotify on one background thread and reports changes through
 * the callback given to criar. criar checks that the root is a real folder, opens the inotify
 * descriptor and a stop eventfd, watches every folder below the root, and starts the thread. The
 * thread polls both descriptors, reads event batches and turns each event into an EventoArquivo.
 * Interno is shared by the Observador and the thread; its mutex guards the map from watch
 * descriptors to folder paths, which moves, deletions and rescans keep in step with the disk.
 */
#include "comum/observador.hpp"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "comum/sistema.hpp"

namespace fs = std::filesystem;

namespace comum {

namespace {

// IN_DONT_FOLLOW and IN_ONLYDIR make a watch on a symbolic link or on a non-folder fail.
// IN_EXCL_UNLINK drops events from entries already unlinked.
constexpr std::uint32_t MASCARA = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

// Compares whole components, so /a/bc is not inside /a/b, while /a/b counts as inside itself.
bool dentro_de(const fs::path& p, const fs::path& base) {
    auto a = p.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++a) {
        if (a == p.end() || *a != *b) return false;
    }
    return true;
}

}  // namespace

struct Observador::Interno {
    int fd = -1;      // inotify instance
    int parada = -1;  // eventfd: written to stop the thread
    fs::path raiz;
    RetornoObservador retorno;
    OpcoesObservador opcoes;
    // Set by parar from another thread and read by the watching thread, so entregar delivers
    // nothing once it is seen set.
    std::atomic<bool> parado{false};
    std::atomic<std::size_t> reescaneamentos{0};
    // Guards pastas; it is mutable so that the const pastas_vigiadas can lock it.
    mutable std::mutex m;
    std::map<int, fs::path> pastas;  // watch descriptor -> absolute folder path
    // Folders moved away in the events being read (by move cookie): renamed
    // when the matching arrival follows, else forgotten after the read.
    std::map<std::uint32_t, fs::path> saidas;
    // The last instant at which the kernel's queue was seen empty: every change
    // after it was either read or lost to an overflow.
    std::chrono::system_clock::time_point ultima_vazia = std::chrono::system_clock::now();

    ~Interno() {
        if (fd >= 0) ::close(fd);
        if (parada >= 0) ::close(parada);
    }

    // Gives a path relative to the root in generic form, the text that ignorar_pasta receives:
    // with root /r, /r/a/b gives "a/b".
    std::string relativo(const fs::path& p) const { return p.lexically_relative(raiz).generic_string(); }

    bool ignorada(const fs::path& p) const {
        if (!opcoes.ignorar_pasta || p == raiz) return false;
        return opcoes.ignorar_pasta(relativo(p));
    }

    // Watches one folder; errno's text on failure.
    std::expected<int, std::string> vigiar(const fs::path& p) {
        // Adding a folder that is already watched returns the same watch descriptor, so pastas[wd]
        // just takes the newer path.
        int wd = ::inotify_add_watch(fd, p.c_str(), MASCARA);
        if (wd < 0) return std::unexpected(texto_erro(errno) + ": " + p.string());
        std::lock_guard lk(m);
        pastas[wd] = p;
        return wd;
    }

    // Watches a folder and every folder below it (never through a symbolic
    // link). The entries found below it go into achados when given; with a
    // limit, only the regular files changed at or after it.
    void vigiar_arvore(const fs::path& p, std::vector<fs::path>* achados,
                       std::optional<std::chrono::system_clock::time_point> limite, std::set<fs::path>* vistas) {
        if (ignorada(p)) return;
        if (!vigiar(p)) return;  // gone already, or not a folder any more
        if (vistas) vistas->insert(p);
        std::error_code ec;
        fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), fim;
        // increment(ec) keeps the walk free of exceptions: an error ends it quietly, and entries
        // whose type cannot be read are skipped.
        for (; !ec && it != fim; it.increment(ec)) {
            const fs::directory_entry& e = *it;
            std::error_code ec2;
            auto st = e.symlink_status(ec2);
            if (ec2) continue;
            // symlink_status does not follow links, so a link to a folder is treated as a file and
            // never descended into.
            if (st.type() == fs::file_type::directory) {
                if (ignorada(e.path())) {
                    // Keeps the walk out of an ignored folder, or out of one that could not be
                    // watched, so nothing below it is watched or reported.
                    it.disable_recursion_pending();
                    continue;
                }
                if (!vigiar(e.path())) {
                    it.disable_recursion_pending();
                    continue;
                }
                if (vistas) vistas->insert(e.path());
                // Folders are reported only by a full walk; a rescan (with limite) reports regular
                // files alone.
                if (achados && !limite) achados->push_back(e.path());
            } else if (achados) {
                if (limite) {
                    struct stat s {};
                    if (::lstat(e.path().c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
                    // The later of the modification and status-change times counts, so a change
                    // that updates only ctime still gets the file reported.
                    auto mudou = std::chrono::system_clock::from_time_t(std::max(s.st_mtime, s.st_ctime));
                    if (mudou < *limite) continue;
                }
                achados->push_back(e.path());
            }
        }
    }

    void esquecer_abaixo(const fs::path& p) {
        std::lock_guard lk(m);
        for (auto it = pastas.begin(); it != pastas.end();) {
            // Removes the folder's own watch and every watch below it; the IN_IGNORED that may
            // follow finds the entry already gone.
            if (dentro_de(it->second, p)) {
                ::inotify_rm_watch(fd, it->first);
                it = pastas.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A folder moved inside the tree keeps its watches under the new name.
    void renomear(const fs::path& de, const fs::path& para) {
        std::lock_guard lk(m);
        for (auto& [wd, p] : pastas) {
            if (!dentro_de(p, de)) continue;
            fs::path novo = para;
            auto it = p.begin();
            // Skips the components of de, then appends the rest: moving /r/a to /r/b turns the
            // watch on /r/a/x into /r/b/x.
            for (auto b = de.begin(); b != de.end(); ++b) ++it;
            for (; it != p.end(); ++it) novo /= *it;
            p = std::move(novo);
        }
    }

    void esquecer_saidas() {
        // A folder that left the tree (a move-out with no move-in in the same read) loses its
        // watches, together with those below it.
        for (auto& [cookie, p] : saidas) esquecer_abaixo(p);
        saidas.clear();
    }

    void entregar(EventoArquivo ev) {
        if (parado.load()) return;
        retorno(ev);
    }

    // After a queue overflow: every folder watched again, and the files that
    // changed since the queue was last seen empty (less a margin for the
    // file system's timestamp granularity) reported.
    void reescanear() {
        std::vector<fs::path> achados;
        std::set<fs::path> vistas;
        // The two-second margin covers coarse timestamps, so a file stamped slightly before the
        // last empty queue is still reported.
        auto limite = ultima_vazia - std::chrono::seconds(2);
        vigiar_arvore(raiz, &achados, limite, &vistas);
        {
            std::lock_guard lk(m);
            // Watches on folders the walk did not reach, deleted or moved away while events were
            // lost, are dropped.
            for (auto it = pastas.begin(); it != pastas.end();) {
                if (!vistas.contains(it->second)) {
                    ::inotify_rm_watch(fd, it->first);
                    it = pastas.erase(it);
                } else {
                    ++it;
                }
            }
        }
        reescaneamentos.fetch_add(1);
        if (!achados.empty()) {
            EventoArquivo ev;
            ev.tipo = TipoEventoArquivo::modificacao;
            ev.caminhos = std::move(achados);
            ev.reescaneado = true;
            entregar(std::move(ev));
        }
    }

    void tratar(const inotify_event& e) {
        // Events were lost. Pending move-outs are forgotten first, since their arrivals may be
        // among the lost events, and then the tree is rescanned.
        if (e.mask & IN_Q_OVERFLOW) {
            esquecer_saidas();
            reescanear();
            return;
        }
        // The kernel has removed the watch, because the folder was deleted or because of
        // inotify_rm_watch.
        if (e.mask & IN_IGNORED) {
            std::lock_guard lk(m);
            pastas.erase(e.wd);
            return;
        }
        fs::path base;
        {
            std::lock_guard lk(m);
            auto it = pastas.find(e.wd);
            if (it == pastas.end()) return;
            base = it->second;
        }
        if (e.len == 0 || e.name[0] == '\0') return;  // an event of the folder itself
        fs::path p = base / e.name;
        const bool pasta = e.mask & IN_ISDIR;

        EventoArquivo ev;
        if (e.mask & (IN_CREATE | IN_MOVED_TO))
            ev.tipo = TipoEventoArquivo::criacao;
        else if (e.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB))
            ev.tipo = TipoEventoArquivo::modificacao;
        else if (e.mask & (IN_DELETE | IN_MOVED_FROM))
            ev.tipo = TipoEventoArquivo::remocao;
        else
            ev.tipo = TipoEventoArquivo::outro;
        ev.caminhos.push_back(p);

        // A folder leaving is remembered by its cookie. If its arrival comes in the same read, its
        // watches are renamed instead of rebuilt.
        if (pasta && (e.mask & IN_MOVED_FROM)) saidas[e.cookie] = p;
        std::vector<fs::path> dentro;
        auto saida = saidas.end();
        if (pasta && (e.mask & IN_MOVED_TO)) saida = saidas.find(e.cookie);
        if (saida != saidas.end()) {
            if (ignorada(p))
                esquecer_abaixo(saida->second);
            else
                renomear(saida->second, p);
            saidas.erase(saida);
        } else if (pasta && (e.mask & (IN_CREATE | IN_MOVED_TO))) {
            // Entries made before the watch was in place are reported as created.
            vigiar_arvore(p, &dentro, std::nullopt, nullptr);
        }
        // The event for the entry itself is delivered before the created entries found below it.
        entregar(std::move(ev));
        if (!dentro.empty()) {
            EventoArquivo criados;
            criados.tipo = TipoEventoArquivo::criacao;
            criados.caminhos = std::move(dentro);
            entregar(std::move(criados));
        }
    }

    void rodar() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {parada, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                EventoArquivo ev;
                ev.erro = texto_erro(errno);
                entregar(std::move(ev));
                return;
            }
            if (fds[1].revents || parado.load()) return;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                EventoArquivo ev;
                ev.erro = texto_erro(errno);
                entregar(std::move(ev));
                return;
            }
            for (ssize_t i = 0; i < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + i);
                tratar(*e);
                if (parado.load()) return;
                // Each record is the fixed header followed by len bytes of name, padding included.
                i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
            esquecer_saidas();  // moved out of the tree
            int pendentes = 0;
            // FIONREAD gives the bytes still queued; only an empty queue moves the rescan's time
            // limit forward.
            if (::ioctl(fd, FIONREAD, &pendentes) == 0 && pendentes == 0)
                ultima_vazia = std::chrono::system_clock::now();
        }
    }
};

std::expected<std::unique_ptr<Observador>, std::string> Observador::criar(const fs::path& pasta,
                                                                          RetornoObservador retorno,
                                                                          OpcoesObservador opcoes) {
    struct stat s {};
    if (::lstat(pasta.c_str(), &s) != 0) return std::unexpected(texto_erro(errno) + ": " + pasta.string());
    if (!S_ISDIR(s.st_mode)) return std::unexpected(texto_erro(ENOTDIR) + ": " + pasta.string());

    auto in = std::make_shared<Interno>();
    in->raiz = pasta.lexically_normal();
    // A trailing separator survives lexically_normal: "/a/b/" becomes "/a/b", while "/" stays as
    // it is.
    if (in->raiz.has_filename() == false && in->raiz.has_parent_path() && in->raiz != in->raiz.root_path())
        in->raiz = in->raiz.parent_path();
    in->retorno = std::move(retorno);
    in->opcoes = std::move(opcoes);
    in->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in->fd < 0) return std::unexpected(texto_erro(errno));
    in->parada = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (in->parada < 0) return std::unexpected(texto_erro(errno));
    // The root is watched alone first so that its failure is returned. The map is then cleared and
    // the whole tree, root included, is watched again.
    if (auto r = in->vigiar(in->raiz); !r) return std::unexpected(r.error());
    {
        // The folders below: one that vanishes meanwhile is simply not watched.
        std::lock_guard lk(in->m);
        in->pastas.clear();
    }
    in->vigiar_arvore(in->raiz, nullptr, std::nullopt, nullptr);

    std::unique_ptr<Observador> o(new Observador());
    o->pasta_ = in->raiz;
    o->interno_ = in;
    o->ativo_ = true;
    // The thread holds its own reference to Interno, so the state outlives the Observador when the
    // thread is detached.
    o->fio_ = std::thread([in] { in->rodar(); });
    return o;
}

void Observador::parar() {
    if (!interno_) return;
    interno_->parado = true;
    ativo_ = false;
    std::uint64_t um = 1;
    // The eventfd write wakes the poll; its result is not needed, because parado is already set.
    [[maybe_unused]] auto w = ::write(interno_->parada, &um, sizeof um);
    if (fio_.joinable()) {
        if (fio_.get_id() == std::this_thread::get_id())
            fio_.detach();  // dropped from its own callback: the thread ends when the callback returns
        else
            fio_.join();
    }
}

Observador::~Observador() { parar(); }

std::size_t Observador::reescaneamentos() const { return interno_ ? interno_->reescaneamentos.load() : 0; }

std::size_t Observador::pastas_vigiadas() const {
    if (!interno_) return 0;
    std::lock_guard lk(interno_->m);
    return interno_->pastas.size();
}

}  // namespace comum
