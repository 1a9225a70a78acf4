/*
 * Keeps one running process per user. A launch first tries to hand its arguments and working
 * folder to a process already listening on a Unix socket, and binds that socket itself only when
 * nobody answers. On the wire, a message is a fixed header line followed by NUL-terminated fields.
 * The receiver reads until the sender shuts its write side, then answers with a short
 * acknowledgement. Both ends check the peer's uid and program file before exchanging anything. The
 * listener serves connections one at a time on its own thread, stops when woken through a pipe,
 * and the component posts each received message to the app's main thread.
 */
#include "casca/componentes/instancia_unica/instancia_unica.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "casca/componentes/link_profundo/link_profundo.hpp"
#include "comum/ajustes.hpp"
#include "comum/sistema.hpp"
#include "comum/texto.hpp"

namespace casca::instancia_unica {

namespace {

constexpr std::string_view CABECALHO = "selvarine-instancia 1\n";
constexpr std::string_view CONFIRMACAO = "ok\n";
// Deadline for a whole read of a message or reply, so one silent peer can block the serving thread
// for at most this long.
constexpr int PRAZO_MS = 5000;

using comum::erro_sistema;

std::expected<sockaddr_un, std::string> endereco(const std::string& caminho) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Paths that fill sun_path are rejected, so the zero-initialised address always keeps a
    // terminating NUL after the copied bytes.
    if (caminho.empty() || caminho.size() >= sizeof(a.sun_path))
        return std::unexpected("caminho de socket inválido: " + caminho);
    std::memcpy(a.sun_path, caminho.data(), caminho.size());
    return a;
}

// The credentials of the process at the other end of a connected socket.
std::expected<ucred, std::string> credenciais_do_par(int fd) {
    ucred c{};
    socklen_t n = sizeof(c);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) != 0) return std::unexpected(erro_sistema("SO_PEERCRED", errno));
    return c;
}


long long restante_ms(std::chrono::steady_clock::time_point fim) {
    auto r = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now()).count();
    // The result is clamped at 0 because poll treats a negative timeout as waiting forever; a
    // passed deadline must become an immediate timeout instead.
    return r < 0 ? 0 : r;
}

// Reads until the peer shuts its side, at most limite bytes, within the deadline.
std::expected<std::string, std::string> ler_tudo(int fd, std::size_t limite, std::chrono::steady_clock::time_point fim) {
    std::string dados;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int espera = static_cast<int>(restante_ms(fim));
        const int r = ::poll(&p, 1, espera);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(erro_sistema("poll", errno));
        }
        // A zero return from poll means the deadline passed with nothing readable.
        if (r == 0) return std::unexpected(std::string("prazo esgotado"));
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(erro_sistema("recv", errno));
        }
        // recv returning 0 is the peer's shutdown, the only successful end; the sender must shut
        // its write side or the read ends in a timeout.
        if (n == 0) return dados;
        dados.append(buf, static_cast<std::size_t>(n));
        // The limit is checked after appending, so up to one buffer past it can be read before the
        // data is dropped with an error.
        if (dados.size() > limite) return std::unexpected(std::string("mensagem grande demais"));
    }
}

// Owns a descriptor and closes it on scope exit unless soltar has handed ownership out.
class Descritor {
public:
    explicit Descritor(int fd = -1) : fd_(fd) {}
    ~Descritor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descritor(const Descritor&) = delete;
    Descritor& operator=(const Descritor&) = delete;
    int get() const { return fd_; }
    int soltar() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

std::string caminho_socket(std::string_view identificador, const std::optional<std::string>& pasta_runtime,
                           unsigned uid) {
    std::string s(identificador);
    // Example: identifier "a.b-c" with runtime folder "/run/x" gives "/run/x/a_b_c_si.sock".
    for (char& c : s)
        if (c == '.' || c == '-') c = '_';
    if (pasta_runtime) return *pasta_runtime + "/" + s + "_si.sock";
    return "/tmp/" + s + "_si_" + std::to_string(uid) + ".sock";
}

std::optional<std::string> pasta_runtime_privada(const char* valor) {
    // Only an absolute path is accepted; null or relative values fall back to the /tmp name.
    if (!valor || valor[0] != '/') return std::nullopt;
    std::string pasta(valor);
    while (pasta.size() > 1 && pasta.back() == '/') pasta.pop_back();
    struct stat st {};
    // lstat does not follow links, so a symlink to a folder fails the S_ISDIR test and is refused.
    if (::lstat(pasta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // The folder must belong to the effective user and grant no group or other bits at all.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
    return pasta;
}

std::string caminho_configurado() {
    if (ajustes::build_teste())
        if (const char* v = std::getenv("SELV_SOCKET_INSTANCIA"); v && *v) return v;
    return caminho_socket(ajustes::IDENTIFICADOR, pasta_runtime_privada(std::getenv("XDG_RUNTIME_DIR")),
                          static_cast<unsigned>(::geteuid()));
}

std::string executavel_de(long pid) {
    // A pid of 0 or below reads the link of this process itself.
    std::string link = "/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/exe";
    std::string r(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), r.data(), r.size());
    // readlink does not NUL-terminate, and a result that fills the buffer may be truncated, so
    // that case counts as unknown and returns "".
    if (n <= 0 || static_cast<std::size_t>(n) >= r.size()) return {};
    r.resize(static_cast<std::size_t>(n));
    // A program file replaced since the process started (an installed update)
    // still names the same program.
    constexpr std::string_view APAGADO = " (deleted)";
    if (r.ends_with(APAGADO)) r.resize(r.size() - APAGADO.size());
    return r;
}

std::string codificar(const Mensagem& m) {
    std::string s(CABECALHO);
    s += m.pasta;
    s += '\0';
    for (const auto& a : m.argumentos) {
        s += a;
        s += '\0';
    }
    return s;
}

std::expected<Mensagem, std::string> decodificar(std::string_view dados) {
    if (!dados.starts_with(CABECALHO)) return std::unexpected(std::string("cabeçalho desconhecido"));
    dados.remove_prefix(CABECALHO.size());
    // Requiring a final NUL makes every field terminated, so the find below never returns npos and
    // there is at least one field (the folder).
    if (dados.empty() || dados.back() != '\0') return std::unexpected(std::string("mensagem incompleta"));
    std::vector<std::string> campos;
    std::size_t i = 0;
    while (i < dados.size()) {
        // Example: after the header, "/home\0a\0b\0" splits into "/home", "a" and "b", giving
        // folder "/home" and arguments a, b.
        const std::size_t fim = dados.find('\0', i);
        campos.emplace_back(dados.substr(i, fim - i));
        i = fim + 1;
    }
    Mensagem m;
    m.pasta = std::move(campos.front());
    m.argumentos.assign(std::make_move_iterator(campos.begin() + 1), std::make_move_iterator(campos.end()));
    return m;
}

// ---------------------------------------------------------------- listener

std::expected<std::unique_ptr<Ouvinte>, std::string> Ouvinte::escutar(const std::string& caminho, Receber f) {
    auto end = endereco(caminho);
    if (!end) return std::unexpected(end.error());
    int bruto = -1;
    // At most three binds are attempted; only EADDRINUSE from a stale socket leads to another
    // round.
    for (int tentativa = 0;; ++tentativa) {
        Descritor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (s.get() < 0) return std::unexpected(erro_sistema("socket", errno));
        if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&*end), sizeof(*end)) == 0) {
            bruto = s.soltar();
            break;
        }
        const int e = errno;
        if (e != EADDRINUSE || tentativa >= 2) return std::unexpected(erro_sistema("bind " + caminho, e));
        // Something holds the path: replace it only when it is a socket nobody accepts on.
        struct stat st {};
        // A path that vanished between bind and lstat is retried without probing.
        if (::lstat(caminho.c_str(), &st) != 0) continue;  // gone in between
        if (!S_ISSOCK(st.st_mode)) return std::unexpected(caminho + " existe e não é um socket");
        Descritor sonda(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (sonda.get() < 0) return std::unexpected(erro_sistema("socket", errno));
        // A successful connect means some process accepts there, so this launch must not take the
        // path over.
        if (::connect(sonda.get(), reinterpret_cast<const sockaddr*>(&*end), sizeof(*end)) == 0)
            return std::unexpected("outra instância já escuta em " + caminho);
        // Only ECONNREFUSED marks a socket whose listener has ended; any other connect error is
        // reported rather than unlinking the file.
        if (errno != ECONNREFUSED) return std::unexpected(erro_sistema("connect " + caminho, errno));
        if (::unlink(caminho.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(erro_sistema("socket antigo " + caminho + " não foi removido", errno));
    }
    Descritor fd(bruto);
    // Only this user may connect (the peer's uid is checked as well).
    if (::chmod(caminho.c_str(), 0600) != 0) return std::unexpected(erro_sistema("chmod " + caminho, errno));
    if (::listen(fd.get(), 16) != 0) return std::unexpected(erro_sistema("listen", errno));
    struct stat st {};
    // The bound file's inode is recorded so that parar later removes only this file, not one
    // another listener put at the same path.
    if (::stat(caminho.c_str(), &st) != 0) return std::unexpected(erro_sistema("stat " + caminho, errno));

    std::unique_ptr<Ouvinte> o(new Ouvinte());
    // The pipe lets parar wake the thread blocked in poll; it is created before the thread starts.
    if (::pipe2(o->acordar_, O_CLOEXEC) != 0) return std::unexpected(erro_sistema("pipe", errno));
    o->caminho_ = caminho;
    o->inode_ = st.st_ino;
    o->executavel_ = executavel_de(0);
    o->receber_ = std::move(f);
    o->fd_ = fd.soltar();
    // The thread gets the raw pointer; the Ouvinte is heap-allocated, so it stays at that address
    // after the unique_ptr is moved to the caller.
    o->t_ = std::thread([p = o.get()] { p->servir(); });
    return o;
}

Ouvinte::~Ouvinte() { parar(); }

// Can be called more than once: each resource is released only while still held, then marked as
// released.
void Ouvinte::parar() {
    if (t_.joinable()) {
        const char c = 'x';
        (void)!::write(acordar_[1], &c, 1);
        t_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        // The file is removed only while it is still the one this listener bound.
        struct stat st {};
        if (::stat(caminho_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(caminho_.c_str());
    }
    for (int& p : acordar_)
        if (p >= 0) {
            ::close(p);
            p = -1;
        }
}

void Ouvinte::servir() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {acordar_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            comum::log_linha("[instancia] ", erro_sistema("poll", errno));
            return;
        }
        // The wake pipe is checked first, so a stop request wins over pending connections.
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        Descritor c(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
        // A failed accept is skipped and the loop keeps serving.
        if (c.get() < 0) continue;
        // Connections are handled one after another on this thread; the next one waits until this
        // one returns.
        atender(c.get());
    }
}

void Ouvinte::atender(int fd) {
    auto par = credenciais_do_par(fd);
    // A peer whose credentials cannot be read is refused like one of another user.
    if (!par || par->uid != ::geteuid()) {
        comum::log_linha("[instancia] ", "conexão de outro usuário recusada");
        return;
    }
    // Only this program hands a launch over: any other process of the user
    // (sandboxed project code among them) is refused unanswered.
    const std::string exe_par = executavel_de(par->pid);
    // If this process's own program file is unknown, every peer is refused.
    if (executavel_.empty() || exe_par != executavel_) {
        comum::log_linha("[instancia] ", "conexão recusada: o processo " + std::to_string(par->pid) + " (" +
                                             (exe_par.empty() ? std::string("programa desconhecido") : exe_par) +
                                             ") não é este programa");
        return;
    }
    auto dados = ler_tudo(fd, LIMITE_MENSAGEM, std::chrono::steady_clock::now() + std::chrono::milliseconds(PRAZO_MS));
    if (!dados) {
        comum::log_linha("[instancia] ", "mensagem não recebida: " + dados.error());
        return;
    }
    auto m = decodificar(*dados);
    if (!m) {
        comum::log_linha("[instancia] ", "mensagem inválida: " + m.error());
        return;
    }
    (void)comum::enviar_tudo(fd, CONFIRMACAO);
    // Exceptions from the callback are logged here so they do not escape and end the serving
    // thread.
    try {
        if (receber_) receber_(std::move(*m));
    } catch (const std::exception& e) {
        comum::log_linha("[instancia] ", std::string("falha ao receber a segunda instância: ") + e.what());
    } catch (...) {
        comum::log_linha("[instancia] ", "falha ao receber a segunda instância");
    }
}

std::expected<bool, std::string> entregar(const std::string& caminho, const Mensagem& m) {
    auto end = endereco(caminho);
    if (!end) return std::unexpected(end.error());
    Descritor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(erro_sistema("socket", errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*end), sizeof(*end)) != 0) {
        const int e = errno;
        // No socket file or nobody accepting means no live instance: false, so the caller may
        // listen itself.
        if (e == ENOENT || e == ECONNREFUSED) return false;
        return std::unexpected(erro_sistema("connect " + caminho, e));
    }
    // The arguments go only to this program, run by this user.
    auto par = credenciais_do_par(fd.get());
    if (!par) return std::unexpected(par.error());
    if (par->uid != ::geteuid()) return std::unexpected(caminho + " pertence a outro usuário");
    const std::string exe = executavel_de(0);
    if (exe.empty() || executavel_de(par->pid) != exe)
        return std::unexpected(caminho + " é de outro programa (processo " + std::to_string(par->pid) + ")");
    if (auto e = comum::enviar_tudo(fd.get(), codificar(m)); !e)
        return std::unexpected(erro_sistema("send", e.error()));
    ::shutdown(fd.get(), SHUT_WR);
    // The reply is read with a 64-byte limit, and anything other than the exact acknowledgement
    // counts as a refusal.
    auto resposta = ler_tudo(fd.get(), 64, std::chrono::steady_clock::now() + std::chrono::milliseconds(PRAZO_MS));
    if (!resposta) return std::unexpected("a instância em execução não respondeu: " + resposta.error());
    if (*resposta != CONFIRMACAO) return std::unexpected(std::string("a instância em execução recusou a mensagem"));
    return true;
}

// ---------------------------------------------------------------- component

InstanciaUnica::InstanciaUnica(Callback f, std::string caminho) : f_(std::move(f)), caminho_(std::move(caminho)) {}

InstanciaUnica::~InstanciaUnica() {
    if (ouvinte_) ouvinte_->parar();
}

std::expected<bool, std::string> InstanciaUnica::assumir_ou_entregar(App& app, const Mensagem& m) {
    std::string erro;
    // Two launches at the same moment: whoever binds first listens, the other
    // hands over on its next round.
    for (int rodada = 0; rodada < 3; ++rodada) {
        auto e = entregar(caminho_, m);
        if (!e) return std::unexpected(e.error());
        if (*e) return true;
        // The callback runs on the listener thread and only posts the work to the app loop; it
        // captures this and app by reference, so both must outlive the listener.
        auto o = Ouvinte::escutar(caminho_, [this, &app](Mensagem msg) {
            app.postar([this, &app, msg = std::move(msg)]() mutable { receber(app, std::move(msg)); });
        });
        if (o) {
            ouvinte_ = std::move(*o);
            return false;
        }
        erro = o.error();
    }
    // After three failed rounds, the last listen error is returned.
    return std::unexpected(erro);
}

void InstanciaUnica::iniciar(App& app) {
    Mensagem m;
    m.argumentos = app.argumentos();
    std::error_code ec;
    // If the current folder cannot be read, the error code leaves the folder as an empty string.
    m.pasta = std::filesystem::current_path(ec).string();
    auto r = assumir_ou_entregar(app, m);
    if (!r) {
        // This launch goes on as an instance of its own, without the socket.
        comum::log_linha("[instancia] ", r.error());
        return;
    }
    if (*r) {
        // Handed over: this process opens nothing and ends here.
        std::fflush(nullptr);
        // _Exit skips destructors and atexit handlers, so stdio buffers are flushed by hand first.
        std::_Exit(0);
    }
}

void InstanciaUnica::evento_app(App&, const EventoApp& e) {
    // On the app's exit, listening stops and the socket file is removed while the component still
    // exists.
    if (e.tipo == TipoEventoApp::Saida && ouvinte_) ouvinte_->parar();
}

void InstanciaUnica::receber(App& app, Mensagem m) {
    // The arguments are copied before being moved into the callback so the deep-link hand-over
    // still receives them.
    std::vector<std::string> argumentos = m.argumentos;
    if (f_) f_(app, std::move(m.argumentos), std::move(m.pasta));
    // Links among the arguments reach the running instance as new deep links.
    if (auto* links = app.componente<link_profundo::LinkProfundo>()) links->receber_argumentos(app, argumentos);
}

std::unique_ptr<casca::Componente> componente(InstanciaUnica::Callback f) {
    return std::make_unique<InstanciaUnica>(std::move(f));
}

}  // namespace casca::instancia_unica
