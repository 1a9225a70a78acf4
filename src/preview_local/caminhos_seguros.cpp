#include "preview_local/caminhos_seguros.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "comum/sistema.hpp"

namespace preview_local {
namespace {

namespace fs = std::filesystem;

using comum::texto_erro;

// Components of a "/"-separated text, without empty ones and ".".
std::vector<std::string> componentes(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view c = s.substr(i, j - i);
        if (!c.empty() && c != ".") out.emplace_back(c);
        i = j + 1;
    }
    return out;
}

std::string com_barras(std::string_view relativo) {
    std::string r(relativo);
    for (char& c : r)
        if (c == '\\') c = '/';
    return r;
}

// The root as a text for open/lstat: trailing "/" removed (a trailing "/" would
// make the system follow a symbolic link in the root's last component).
std::string texto_raiz(const fs::path& raiz) {
    std::string s = raiz.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool tem_nulo(const std::vector<std::string>& comps) {
    for (auto& c : comps)
        if (c.find('\0') != std::string::npos) return true;
    return false;
}

using Fd = Descritor;

// Why a walk stopped.
struct Falha {
    bool link = false;  // a symbolic link on the way
    int erro = 0;       // otherwise the system error
};

bool eh_link(int dir, const char* nome) {
    struct stat st{};
    return ::fstatat(dir, nome, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int abrir_pasta_em(int dir, const char* nome) {
    int fd;
    do {
        fd = ::openat(dir, nome, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the root itself as a folder, refusing it when it is a symbolic link
// (links in the folders above the root are the system's and are followed).
std::expected<Fd, Falha> abrir_raiz(const std::string& raiz) {
    int fd = abrir_pasta_em(AT_FDCWD, raiz.c_str());
    if (fd >= 0) return Fd(fd);
    int e = errno;
    if (eh_link(AT_FDCWD, raiz.c_str())) return std::unexpected(Falha{true, 0});
    return std::unexpected(Falha{false, e});
}

// Walks down the folders comps[0 .. n) from dir, never following a link. With
// criar, missing folders are made (0777 before the mask).
std::expected<Fd, Falha> descer(Fd dir, const std::vector<std::string>& comps, std::size_t n, bool criar) {
    for (std::size_t i = 0; i < n; ++i) {
        const char* nome = comps[i].c_str();
        int fd = abrir_pasta_em(dir.fd(), nome);
        if (fd < 0 && errno == ENOENT && criar) {
            if (::mkdirat(dir.fd(), nome, 0777) != 0 && errno != EEXIST) return std::unexpected(Falha{false, errno});
            fd = abrir_pasta_em(dir.fd(), nome);
        }
        if (fd < 0) {
            int e = errno;
            // A link gives ELOOP or ENOTDIR; a missing name needs no second look.
            if (e != ENOENT && eh_link(dir.fd(), nome)) return std::unexpected(Falha{true, 0});
            // An existing file where a folder is needed: the folder cannot be made.
            if (e == ENOTDIR && criar) e = EEXIST;
            return std::unexpected(Falha{false, e});
        }
        dir = Fd(fd);
    }
    return dir;
}

// Reads go through one openat2 call unless the kernel lacks it (then the
// walk, for the rest of the process) or a test forces the walk.
std::atomic<bool> sem_openat2{false};
std::atomic<bool> caminhada_forcada{false};

constexpr int FLAGS_LEITURA = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The file comps names below the folder dir, opened by the kernel in one call
// that refuses any symbolic link and any escape from dir. Nothing when the
// kernel cannot do it (the caller walks instead); a descriptor of -1 when the
// path is refused or missing.
std::optional<Fd> abrir_em_uma_chamada(int dir, const std::vector<std::string>& comps) {
    std::string caminho;
    for (const auto& c : comps) {
        if (!caminho.empty()) caminho += '/';
        caminho += c;
    }
    open_how como{};
    como.flags = FLAGS_LEITURA;
    como.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int tentativa = 0; tentativa < 4; ++tentativa) {
        long fd = ::syscall(SYS_openat2, dir, caminho.c_str(), &como, sizeof como);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        const int e = errno;
        // EAGAIN: a rename raced with the resolution; asked again.
        if (e == EINTR || e == EAGAIN) continue;
        if (e == ENOSYS || e == E2BIG || e == EINVAL) {
            // No openat2, or one that does not know these flags.
            sem_openat2.store(true, std::memory_order_relaxed);
            return std::nullopt;
        }
        // A system-call filter may refuse the call itself: the walk decides.
        if (e == EPERM) return std::nullopt;
        return Fd();
    }
    return std::nullopt;
}

// The same by the walk: one folder at a time, never through a link.
Fd abrir_caminhando(int dir, const std::vector<std::string>& comps) {
    int pai = dir;
    Fd atual;
    for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
        int fd = abrir_pasta_em(pai, comps[i].c_str());
        if (fd < 0) return Fd();
        atual = Fd(fd);
        pai = atual.fd();
    }
    int fd;
    do {
        // O_NONBLOCK: opening a named pipe must not wait for a writer.
        fd = ::openat(pai, comps.back().c_str(), FLAGS_LEITURA);
    } while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

// A regular file below the open folder dir, for reading, by the rules of
// abrir_arquivo_na_raiz.
std::optional<ArquivoAberto> abrir_abaixo(int dir, std::string_view relativo) {
    if (!caminho_aceito(relativo)) return std::nullopt;
    std::string r = com_barras(relativo);
    auto comps = componentes(r);
    // The root itself is a folder; a name with a NUL byte cannot exist; a
    // file named as a folder ("a.txt/") is refused.
    if (comps.empty() || tem_nulo(comps) || r.back() == '/') return std::nullopt;
    std::optional<Fd> arq;
    if (abertura_em_uma_chamada()) arq = abrir_em_uma_chamada(dir, comps);
    if (!arq) arq = abrir_caminhando(dir, comps);
    if (!*arq) return std::nullopt;
    struct stat st{};
    if (::fstat(arq->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // (O_NONBLOCK stays: reads of a regular file do not heed it.)
    return ArquivoAberto{std::move(*arq), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

Descritor& Descritor::operator=(Descritor&& o) noexcept {
    if (this != &o) {
        fechar();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void Descritor::fechar() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<fs::path> juntar_caminho(const fs::path& raiz, std::string_view relativo) {
    if (!caminho_aceito(relativo)) return std::nullopt;
    std::string r = com_barras(relativo);
    if (r.empty()) return raiz;
    return raiz / r;
}

bool caminho_recusado(const fs::path& raiz, const fs::path& caminho) {
    const std::string& rs = raiz.native();
    const std::string& cs = caminho.native();
    bool raiz_abs = !rs.empty() && rs.front() == '/';
    bool cam_abs = !cs.empty() && cs.front() == '/';
    if (raiz_abs != cam_abs) return true;
    auto rc = componentes(rs);
    auto cc = componentes(cs);
    if (cc.size() < rc.size()) return true;
    for (std::size_t i = 0; i < rc.size(); ++i)
        if (rc[i] != cc[i]) return true;

    std::string atual = texto_raiz(raiz);
    struct stat st{};
    if (!atual.empty() && ::lstat(atual.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    for (std::size_t i = rc.size(); i < cc.size(); ++i) {
        // A ".." below the root would climb back out of it.
        if (cc[i] == "..") return true;
        if (!atual.empty() && atual.back() != '/') atual += '/';
        atual += cc[i];
        if (cc[i].find('\0') != std::string::npos) return false;  // cannot exist
        if (::lstat(atual.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

std::optional<ArquivoAberto> abrir_arquivo_na_raiz(const fs::path& raiz, std::string_view relativo) {
    auto dir = abrir_raiz(texto_raiz(raiz));
    if (!dir) return std::nullopt;
    return abrir_abaixo(dir->fd(), relativo);
}

bool abertura_em_uma_chamada() {
    return !caminhada_forcada.load(std::memory_order_relaxed) && !sem_openat2.load(std::memory_order_relaxed);
}

void forcar_caminhada_por_componentes(bool forcar) { caminhada_forcada.store(forcar, std::memory_order_relaxed); }

RaizAberta::RaizAberta(fs::path raiz) : raiz_(std::move(raiz)) {}

bool RaizAberta::abrir_raiz() {
    auto dir = preview_local::abrir_raiz(texto_raiz(raiz_));
    if (!dir) return false;
    struct stat st{};
    if (::fstat(dir->fd(), &st) != 0) return false;
    fd_ = std::move(*dir);
    dispositivo_ = st.st_dev;
    inode_ = st.st_ino;
    return true;
}

std::optional<ArquivoAberto> RaizAberta::abrir(std::string_view relativo) {
    if (!fd_ && !abrir_raiz()) return std::nullopt;
    return abrir_abaixo(fd_.fd(), relativo);
}

bool RaizAberta::renovar() {
    struct stat st{};
    const std::string rs = texto_raiz(raiz_);
    const bool pasta = ::fstatat(AT_FDCWD, rs.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (fd_ && pasta && st.st_dev == dispositivo_ && st.st_ino == inode_) return false;
    const bool tinha = static_cast<bool>(fd_);
    fd_.fechar();
    return abrir_raiz() || tinha;
}

std::optional<std::string> ler_arquivo_na_raiz(const fs::path& raiz, std::string_view relativo) {
    auto arq = abrir_arquivo_na_raiz(raiz, relativo);
    if (!arq) return std::nullopt;
    std::string dados;
    if (arq->tamanho > 0) dados.reserve(static_cast<std::size_t>(arq->tamanho));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(arq->fd.fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        dados.append(buf, static_cast<std::size_t>(n));
    }
    return dados;
}

std::expected<void, std::string> gravar_arquivo_seguro(const fs::path& raiz, std::string_view relativo,
                                                       std::string_view bytes) {
    if (!juntar_caminho(raiz, relativo)) return std::unexpected(std::string("caminho inválido"));
    const std::string erro_link = "link simbólico no caminho: " + std::string(relativo);
    std::string r = com_barras(relativo);
    auto comps = componentes(r);
    // The root itself is no file to write.
    if (comps.empty()) return std::unexpected(erro_link);
    if (tem_nulo(comps)) return std::unexpected(texto_erro(EINVAL));

    std::string rs = texto_raiz(raiz);
    struct stat st{};
    if (::lstat(rs.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return std::unexpected(erro_link);
    } else {
        std::error_code ec;
        fs::create_directories(rs, ec);
        if (ec) return std::unexpected(ec.message());
    }
    auto dir = abrir_raiz(rs);
    if (!dir) return std::unexpected(dir.error().link ? erro_link : texto_erro(dir.error().erro));
    auto pai = descer(std::move(*dir), comps, comps.size() - 1, true);
    if (!pai) return std::unexpected(pai.error().link ? erro_link : texto_erro(pai.error().erro));

    const char* nome = comps.back().c_str();
    if (r.back() == '/') return std::unexpected(texto_erro(EISDIR));
    if (eh_link(pai->fd(), nome) && ::unlinkat(pai->fd(), nome, 0) != 0) return std::unexpected(texto_erro(errno));

    int fd;
    do {
        fd = ::openat(pai->fd(), nome, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                      0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(texto_erro(errno));
    Fd arq(fd);
    if (auto g = escrever_tudo(arq, bytes); !g) return g;
    return fechar_gravado(std::move(arq));
}

bool caminho_aceito(std::string_view relativo) {
    if (relativo.find(':') != std::string_view::npos) return false;
    return comum::componentes_relativos(relativo, "/\\").has_value();
}

namespace {

// At most this many folders stay open in a GravadorSeguro.
constexpr std::size_t MAXIMO_PASTAS_ABERTAS = 128;

// Creates (0666 before the mask) or truncates a file in the folder, never
// through a link: a symbolic link standing there is removed first.
std::expected<Fd, int> criar_arquivo_em(int pasta, const char* nome) {
    for (int tentativa = 0;; ++tentativa) {
        int fd;
        do {
            fd = ::openat(pasta, nome, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                          0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return Fd(fd);
        int e = errno;
        if (e != ELOOP || tentativa > 0 || !eh_link(pasta, nome)) return std::unexpected(e);
        if (::unlinkat(pasta, nome, 0) != 0) return std::unexpected(errno);
    }
}

}  // namespace

GravadorSeguro::GravadorSeguro(fs::path raiz) : raiz_(std::move(raiz)) {}

GravadorSeguro::~GravadorSeguro() {
    esquecer_pastas();
    if (raiz_fd_ >= 0) ::close(raiz_fd_);
}

void GravadorSeguro::esquecer_pastas() {
    for (auto& [k, fd] : pastas_) ::close(fd);
    pastas_.clear();
}

// The root as gravar_arquivo_seguro takes it: refused when it is a link, made
// when it is missing.
std::expected<int, std::string> GravadorSeguro::abrir_raiz_gravacao(bool& criada) {
    criada = false;
    if (raiz_fd_ >= 0) return raiz_fd_;
    std::string rs = texto_raiz(raiz_);
    struct stat st{};
    if (::lstat(rs.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return std::unexpected(std::string());  // the caller names the link
    } else {
        std::error_code ec;
        fs::create_directories(rs, ec);
        if (ec) return std::unexpected(ec.message());
        criada = true;
    }
    auto dir = abrir_raiz(rs);
    if (!dir) return std::unexpected(dir.error().link ? std::string() : texto_erro(dir.error().erro));
    raiz_fd_ = dir->soltar();
    return raiz_fd_;
}

std::expected<bool, std::string> GravadorSeguro::gravar(std::string_view relativo, std::string_view bytes) {
    auto arq = abrir(relativo);
    if (!arq) return std::unexpected(std::move(arq.error()));
    if (auto g = escrever_tudo(arq->fd, bytes); !g) return std::unexpected(std::move(g.error()));
    if (auto f = fechar_gravado(std::move(arq->fd)); !f) return std::unexpected(std::move(f.error()));
    return arq->pasta_existia;
}

std::expected<void, std::string> escrever_tudo(const Descritor& fd, std::string_view bytes) {
    if (auto w = comum::escrever_tudo(fd.fd(), bytes); !w) return std::unexpected(texto_erro(w.error()));
    return {};
}

std::expected<void, std::string> fechar_gravado(Descritor fd) {
    int f = fd.soltar();
    if (::close(f) != 0 && errno != EINTR) return std::unexpected(texto_erro(errno));
    return {};
}

std::expected<ArquivoGravacao, std::string> GravadorSeguro::abrir(std::string_view relativo) {
    if (!caminho_aceito(relativo)) return std::unexpected(std::string("caminho inválido"));
    auto erro_link = [&] { return "link simbólico no caminho: " + std::string(relativo); };
    std::string r = com_barras(relativo);
    auto comps = componentes(r);
    if (comps.empty()) return std::unexpected(erro_link());
    if (tem_nulo(comps)) return std::unexpected(texto_erro(EINVAL));

    // The folder's key ("a/b") and where the key of each folder above it ends.
    const std::size_t n = comps.size() - 1;
    std::string chave;
    std::vector<std::size_t> fim_prefixo(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) chave += '/';
        chave += comps[i];
        fim_prefixo[i] = chave.size();
    }

    for (int tentativa = 0;; ++tentativa) {
        // A folder kept open may have been removed by someone else: on a
        // missing entry, everything is opened afresh once.
        const bool pode_repetir = tentativa == 0 && (raiz_fd_ >= 0 || !pastas_.empty());
        auto repetir = [&] {
            esquecer_pastas();
            if (raiz_fd_ >= 0) ::close(raiz_fd_);
            raiz_fd_ = -1;
        };

        bool raiz_criada = false;
        auto raiz = abrir_raiz_gravacao(raiz_criada);
        if (!raiz) return std::unexpected(raiz.error().empty() ? erro_link() : raiz.error());

        // The deepest folder on the way that is already open.
        std::size_t aberto = 0;
        int pai = raiz_fd_;
        for (std::size_t k = n; k > 0; --k) {
            auto it = pastas_.find(chave.substr(0, fim_prefixo[k - 1]));
            if (it != pastas_.end()) {
                aberto = k;
                pai = it->second;
                break;
            }
        }
        bool existia = !raiz_criada;
        bool de_novo = false;
        for (std::size_t i = aberto; i < n && !de_novo; ++i) {
            const char* nome = comps[i].c_str();
            int fd = abrir_pasta_em(pai, nome);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(pai, nome, 0777) == 0) {
                    existia = false;
                } else if (errno == ENOENT && pode_repetir) {
                    de_novo = true;  // the folder above is gone
                    break;
                } else if (errno != EEXIST) {
                    return std::unexpected(texto_erro(errno));
                }
                fd = abrir_pasta_em(pai, nome);
            }
            if (fd < 0) {
                int e = errno;
                if (eh_link(pai, nome)) return std::unexpected(erro_link());
                // An existing file where a folder is needed: the folder cannot be made.
                if (e == ENOTDIR) e = EEXIST;
                return std::unexpected(texto_erro(e));
            }
            if (pastas_.size() >= MAXIMO_PASTAS_ABERTAS) {
                // Every open folder is closed but the one this walk stands in.
                decltype(pastas_)::node_type atual;
                if (i > 0) atual = pastas_.extract(chave.substr(0, fim_prefixo[i - 1]));
                esquecer_pastas();
                if (atual) pastas_.insert(std::move(atual));
            }
            pastas_.emplace(chave.substr(0, fim_prefixo[i]), fd);
            pai = fd;
        }
        if (de_novo) {
            repetir();
            continue;
        }

        if (r.back() == '/') return std::unexpected(texto_erro(EISDIR));
        auto arq = criar_arquivo_em(pai, comps.back().c_str());
        if (!arq) {
            if (arq.error() == ENOENT && pode_repetir) {
                repetir();
                continue;
            }
            return std::unexpected(texto_erro(arq.error()));
        }
        return ArquivoGravacao{std::move(*arq), existia};
    }
}

std::expected<void, std::string> remover_arquivo_seguro(const fs::path& raiz, std::string_view relativo) {
    if (!juntar_caminho(raiz, relativo)) return std::unexpected(std::string("caminho inválido"));
    const std::string erro_link = "link simbólico no caminho: " + std::string(relativo);
    std::string r = com_barras(relativo);
    auto comps = componentes(r);
    if (comps.empty()) return std::unexpected(erro_link);
    if (tem_nulo(comps)) return std::unexpected(texto_erro(EINVAL));
    auto dir = abrir_raiz(texto_raiz(raiz));
    if (!dir) return std::unexpected(dir.error().link ? erro_link : texto_erro(dir.error().erro));
    auto pai = descer(std::move(*dir), comps, comps.size() - 1, false);
    if (!pai) return std::unexpected(pai.error().link ? erro_link : texto_erro(pai.error().erro));
    if (::unlinkat(pai->fd(), comps.back().c_str(), 0) != 0) return std::unexpected(texto_erro(errno));
    return {};
}

}  // namespace preview_local
