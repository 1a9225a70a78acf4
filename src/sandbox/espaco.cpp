// A mount namespace of the sandbox's own, where the folders that hold other
// programs' Unix sockets are empty: the user's home, /run (the session bus,
// the display's and the keyring's sockets, the system's services), and in
// /tmp the sockets and the folders that hold them (the display's, agents'). The development server needs
// Unix sockets between its own processes, so creating them cannot be refused;
// what it may reach is what lies in the sandbox's own folders, which are
// mounted back at the same places.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "comum/sistema.hpp"
#include "sandbox/perfil.hpp"

namespace sandbox {

namespace {

using comum::erro_sistema;

bool escrever_arquivo(const char* caminho, const std::string& texto) {
    int fd = ::open(caminho, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, texto.data(), texto.size()) == static_cast<ssize_t>(texto.size());
    ::close(fd);
    return ok;
}

bool sob(const std::string& caminho, const std::string& pasta) {
    if (pasta == "/") return true;
    return caminho == pasta || (caminho.size() > pasta.size() && caminho.starts_with(pasta) &&
                                caminho[pasta.size()] == '/');
}

std::string real(const std::string& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return {};
    std::string s(r);
    std::free(r);
    return s;
}

// Makes the folders of the path, then the path itself as a folder or an empty file.
bool criar_lugar(const std::string& caminho, bool pasta) {
    for (std::size_t i = 1; i < caminho.size(); ++i) {
        if (caminho[i] != '/') continue;
        std::string parte = caminho.substr(0, i);
        if (::mkdir(parte.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (pasta) return ::mkdir(caminho.c_str(), 0755) == 0 || errno == EEXIST;
    int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}


// Paths that stay where they are inside folders about to be hidden: the
// sandbox's own paths and the resolver's configuration. They are held open
// before the hiding mounts and mounted back afterwards; a path named through
// a link keeps its name as a link.
class Guardados {
public:
    // escondido(c): whether c lies strictly inside a folder about to be hidden.
    template <class Escondido>
    Guardados(std::vector<std::string> pedidos, Escondido escondido) {
        pedidos.push_back("/run/systemd/resolve");
        if (std::string rc = real("/etc/resolv.conf"); !rc.empty()) pedidos.push_back(rc);
        std::vector<std::string> mantidos;
        for (const auto& p : pedidos) {
            // A program named through a link (a node found on PATH) keeps its name.
            struct stat lst {};
            if (p.starts_with("/") && ::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && escondido(p)) {
                std::string alvo(4096, '\0');
                ssize_t n = ::readlink(p.c_str(), alvo.data(), alvo.size());
                if (n > 0 && static_cast<std::size_t>(n) < alvo.size()) {
                    alvo.resize(static_cast<std::size_t>(n));
                    ligacoes_.emplace_back(p, alvo);
                }
            }
            std::string r = real(p);
            if (!r.empty() && escondido(r)) mantidos.push_back(r);
        }
        std::sort(mantidos.begin(), mantidos.end());
        mantidos.erase(std::unique(mantidos.begin(), mantidos.end()), mantidos.end());
        std::string acima;  // kept paths inside another kept path come back with it
        for (const auto& m : mantidos) {
            if (!acima.empty() && sob(m, acima)) continue;
            acima = m;
            int fd = ::open(m.c_str(), O_PATH | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                continue;
            }
            itens_.push_back({m, fd, S_ISDIR(st.st_mode)});
        }
    }
    ~Guardados() { fechar(); }
    Guardados(const Guardados&) = delete;
    Guardados& operator=(const Guardados&) = delete;

    void fechar() {
        for (auto& g : itens_) ::close(g.fd);
        itens_.clear();
    }

    // Mounts every held path back at its place and makes the kept links again.
    std::expected<void, std::string> remontar() {
        for (const auto& g : itens_) {
            std::string origem = "/proc/self/fd/" + std::to_string(g.fd);
            if (!criar_lugar(g.caminho, g.pasta) ||
                ::mount(origem.c_str(), g.caminho.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                std::string e = erro_sistema("montar de novo " + g.caminho);
                fechar();
                return std::unexpected(e);
            }
        }
        fechar();
        for (const auto& [caminho, alvo] : ligacoes_) {
            struct stat st {};
            if (::lstat(caminho.c_str(), &st) == 0) continue;  // inside a folder mounted back
            std::string pai = caminho.substr(0, caminho.rfind('/'));
            if (!pai.empty() && !criar_lugar(pai, true)) return std::unexpected(erro_sistema("pasta de " + caminho));
            if (::symlink(alvo.c_str(), caminho.c_str()) != 0)
                return std::unexpected(erro_sistema("ligação " + caminho));
        }
        return {};
    }

private:
    struct Guardado {
        std::string caminho;
        int fd;
        bool pasta;
    };
    std::vector<Guardado> itens_;
    std::vector<std::pair<std::string, std::string>> ligacoes_;  // path, target
};

}  // namespace

std::expected<std::vector<std::string>, std::string> isolar_sockets(const std::vector<std::string>& mantidos_pedidos,
                                                                    const std::string& home) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const bool root = ::geteuid() == 0;
    if (::unshare(CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER)) != 0) return std::unexpected(erro_sistema("unshare"));
    if (!root) {
        // The same user inside as outside; no capability survives running the program.
        (void)escrever_arquivo("/proc/self/setgroups", "deny");
        if (!escrever_arquivo("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !escrever_arquivo("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return std::unexpected(erro_sistema("mapa de utilizadores"));
    }
    // Nothing mounted here reaches the system's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::unexpected(erro_sistema("mount / privado"));

    // What is hidden: the home (unless it holds the system folders), /run, and /tmp.
    std::vector<std::string> ocultas;
    const std::string home_real = home.empty() ? std::string() : real(home);
    if (!home_real.empty() && home_real != "/" && !sob("/usr", home_real) && !sob("/etc", home_real))
        ocultas.push_back(home_real);
    if (std::string r = real("/run"); !r.empty() && std::find(ocultas.begin(), ocultas.end(), r) == ocultas.end())
        ocultas.push_back(r);
    // /tmp stays the system's (programs and files may live there), but for
    // its sockets and the folders that hold sockets (the display's, agents').
    std::vector<std::string> sockets_tmp;
    if (std::string tmp = real("/tmp"); !tmp.empty() && !sob(tmp, home_real.empty() ? "/nenhuma" : home_real)) {
        auto tem_socket = [](const std::string& pasta) {
            DIR* d = ::opendir(pasta.c_str());
            if (!d) return false;
            bool achou = false;
            while (dirent* e = ::readdir(d)) {
                if (e->d_type == DT_SOCK) {
                    achou = true;
                    break;
                }
            }
            ::closedir(d);
            return achou;
        };
        if (DIR* d = ::opendir(tmp.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string nome = e->d_name;
                if (nome == "." || nome == "..") continue;
                std::string c = tmp + "/" + nome;
                struct stat st {};
                if (::lstat(c.c_str(), &st) != 0) continue;
                if (S_ISSOCK(st.st_mode)) sockets_tmp.push_back(c);
                else if (S_ISDIR(st.st_mode) && (nome.starts_with(".X11") || nome.starts_with(".ICE") || tem_socket(c)) &&
                         std::none_of(mantidos_pedidos.begin(), mantidos_pedidos.end(),
                                      [&](const std::string& m) { return real(m) == c; }))
                    ocultas.push_back(c);
            }
            ::closedir(d);
        }
    }
    // Folders nested in one another: only the outer one is mounted over.
    std::sort(ocultas.begin(), ocultas.end());
    std::vector<std::string> externas;
    for (const auto& o : ocultas)
        if (externas.empty() || !sob(o, externas.back())) externas.push_back(o);

    // What stays: the sandbox's own paths inside those folders, and the
    // resolver's configuration when it lives in /run.
    Guardados guardados(mantidos_pedidos, [&](const std::string& r) {
        return std::any_of(externas.begin(), externas.end(), [&](const std::string& o) { return sob(r, o) && r != o; });
    });
    auto fechar = [&] { guardados.fechar(); };

    char cwd[4096];
    const bool tem_cwd = ::getcwd(cwd, sizeof cwd) != nullptr;

    for (const auto& so : sockets_tmp) {
        if (::mount("/dev/null", so.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::string e = erro_sistema("ocultar " + so);
            fechar();
            return std::unexpected(e);
        }
    }
    for (const auto& o : externas) {
        if (::mount("tmpfs", o.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            std::string e = erro_sistema("tmpfs em " + o);
            fechar();
            return std::unexpected(e);
        }
    }
    if (auto r = guardados.remontar(); !r) return std::unexpected(r.error());
    // The hidden folders are read-only: nothing written there would reach
    // the real folder anyway (the folders mounted back keep their own rights).
    for (const auto& o : externas)
        if (::mount(nullptr, o.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
            return std::unexpected(erro_sistema("só leitura em " + o));
    // The working folder, through the mounts just made; one that the
    // namespace hides leaves the program at "/".
    if (tem_cwd && ::chdir(cwd) != 0 && ::chdir("/") != 0) return std::unexpected(erro_sistema("pasta de trabalho"));
    externas.insert(externas.end(), sockets_tmp.begin(), sockets_tmp.end());
    return externas;
}

}  // namespace sandbox

// ---- the sandbox's own namespaces ----

#include <sys/statvfs.h>

namespace sandbox {

namespace {

// The flags of the mount that holds a path, as mount(2) flags: a bind mount
// made again in a user namespace must keep the ones that are locked.
unsigned long flags_da_montagem(const std::string& caminho) {
    struct statvfs s {};
    if (::statvfs(caminho.c_str(), &s) != 0) return 0;
    unsigned long f = 0;
    if (s.f_flag & ST_RDONLY) f |= MS_RDONLY;
    if (s.f_flag & ST_NOSUID) f |= MS_NOSUID;
    if (s.f_flag & ST_NODEV) f |= MS_NODEV;
    if (s.f_flag & ST_NOEXEC) f |= MS_NOEXEC;
    if (s.f_flag & ST_NOATIME) f |= MS_NOATIME;
    if (s.f_flag & ST_NODIRATIME) f |= MS_NODIRATIME;
    if (s.f_flag & ST_RELATIME) f |= MS_RELATIME;
    return f;
}

// Mounts the folder on itself again with the flags added and removed.
std::expected<void, std::string> remontar(const std::string& caminho, unsigned long mais, unsigned long menos) {
    if (::mount(caminho.c_str(), caminho.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return std::unexpected(erro_sistema("montar " + caminho));
    unsigned long f = (flags_da_montagem(caminho) | mais) & ~menos;
    if (::mount(nullptr, caminho.c_str(), nullptr, MS_BIND | MS_REMOUNT | f, nullptr) != 0) {
        // A flag of the system's own mount cannot be taken away here.
        if (errno != EPERM ||
            ::mount(nullptr, caminho.c_str(), nullptr, MS_BIND | MS_REMOUNT | (f | (flags_da_montagem(caminho) & menos)),
                    nullptr) != 0)
            return std::unexpected(erro_sistema("remontar " + caminho));
    }
    return {};
}

bool eh_pasta(const std::string& c) {
    struct stat st {};
    return ::stat(c.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<void, std::string> montar_espaco(const Espaco& e) {
    char cwd[4096];
    const bool tem_cwd = ::getcwd(cwd, sizeof cwd) != nullptr;

    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::unexpected(erro_sistema("mount / privado"));

    // Hidden: the home (unless it holds the system), /run, and /tmp, which
    // becomes the sandbox's own.
    std::vector<std::string> ocultas;
    const std::string home_real = e.home.empty() ? std::string() : real(e.home);
    if (!home_real.empty() && home_real != "/" && !sob("/usr", home_real) && !sob("/etc", home_real))
        ocultas.push_back(home_real);
    std::string run = real("/run");
    if (!run.empty() && std::find(ocultas.begin(), ocultas.end(), run) == ocultas.end()) ocultas.push_back(run);
    std::string tmp = real("/tmp");
    if (tmp.empty()) tmp = "/tmp";
    std::sort(ocultas.begin(), ocultas.end());
    std::vector<std::string> externas;
    for (const auto& o : ocultas)
        if (externas.empty() || !sob(o, externas.back())) externas.push_back(o);
    std::erase_if(externas, [&](const std::string& o) { return sob(o, tmp); });
    std::vector<std::string> todas = externas;
    if (std::none_of(todas.begin(), todas.end(), [&](const std::string& o) { return sob(tmp, o); }))
        todas.push_back(tmp);

    // What stays where it is inside those: the sandbox's own paths and the
    // resolver's configuration.
    Guardados guardados(e.mantidos, [&](const std::string& r) {
        return std::any_of(todas.begin(), todas.end(), [&](const std::string& o) { return sob(r, o) && r != o; });
    });
    auto fechar = [&] { guardados.fechar(); };

    for (const auto& o : externas) {
        if (::mount("tmpfs", o.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=1m") != 0) {
            std::string erro = erro_sistema("tmpfs em " + o);
            fechar();
            return std::unexpected(erro);
        }
    }
    const std::string opcoes_tmp = "mode=1777,size=" + e.tamanho_tmp;
    if (::mount("tmpfs", tmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, opcoes_tmp.c_str()) != 0) {
        std::string erro = erro_sistema("tmpfs em " + tmp);
        fechar();
        return std::unexpected(erro);
    }
    if (auto r = guardados.remontar(); !r) return std::unexpected(r.error());
    for (const auto& o : externas)
        if (::mount(nullptr, o.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "mode=0755,size=1m") != 0)
            return std::unexpected(erro_sistema("só leitura em " + o));

    // Written folders never run; the runnable folders inside them run but
    // are not written, except their caches.
    for (const auto& c : e.caches) {
        if (!eh_pasta(c.substr(0, c.rfind('/')))) continue;
        (void)::mkdir(c.c_str(), 0755);
    }
    for (const auto& w : e.escrita)
        if (eh_pasta(w) && real(w) != tmp)
            if (auto r = remontar(w, MS_NOEXEC | MS_NOSUID | MS_NODEV, 0); !r) return r;
    for (const auto& x : e.executaveis)
        if (eh_pasta(x))
            if (auto r = remontar(x, MS_RDONLY | MS_NOSUID | MS_NODEV, MS_NOEXEC); !r) return r;
    for (const auto& c : e.caches)
        if (eh_pasta(c))
            if (auto r = remontar(c, MS_NOEXEC | MS_NOSUID | MS_NODEV, MS_RDONLY); !r) return r;

    // The processes of this namespace only.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return std::unexpected(erro_sistema("proc"));

    // A working folder that the namespace hides leaves the program at "/".
    if (tem_cwd && ::chdir(cwd) != 0 && ::chdir("/") != 0) return std::unexpected(erro_sistema("pasta de trabalho"));
    return {};
}

}  // namespace sandbox
