#include "comum/processo.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "comum/sistema.hpp"

extern char** environ;

namespace comum {

namespace {

// Where the program is looked for: its own path when it names a folder, else
// every folder of PATH (the child's PATH when the environment is replaced and
// carries one, else ours, else the usual system folders).
std::vector<std::string> candidatos(const OpcoesProcesso& o) {
    const std::string& programa = o.argv.front();
    if (programa.find('/') != std::string::npos) return {programa};
    std::string path;
    bool tem_path = false;
    if (o.ambiente) {
        if (auto it = o.ambiente->find("PATH"); it != o.ambiente->end()) {
            path = it->second;
            tem_path = true;
        }
    }
    if (!tem_path) {
        if (const char* p = std::getenv("PATH")) path = p;
        else path = "/usr/local/bin:/usr/bin:/bin";
    }
    std::vector<std::string> saida;
    std::size_t inicio = 0;
    while (true) {
        std::size_t fim = path.find(':', inicio);
        std::string pasta = path.substr(inicio, fim == std::string::npos ? std::string::npos : fim - inicio);
        if (pasta.empty()) pasta = ".";  // an empty entry is the working folder
        saida.push_back(pasta + "/" + programa);
        if (fim == std::string::npos) break;
        inicio = fim + 1;
    }
    return saida;
}

// Closes the descriptors in its list when it goes out of scope.
struct Descritores {
    std::vector<int*> lista;
    ~Descritores() {
        for (int* fd : lista) fechar(*fd);
    }
};

// Reports errno through the status pipe and ends the child. Only calls that are
// safe after fork in a threaded process.
[[noreturn]] void falhar_no_filho(int canal, int codigo) {
    (void)escrever_tudo(canal, std::string_view(reinterpret_cast<const char*>(&codigo), sizeof codigo));
    ::_exit(127);
}

}  // namespace

void fechar(int& fd) {
    if (fd >= 0) {
        ::close(fd);  // not repeated on EINTR: on Linux the descriptor is gone anyway
        fd = -1;
    }
}

std::expected<Filho, std::string> iniciar_processo(const OpcoesProcesso& o) {
    if (o.argv.empty()) return std::unexpected(texto_erro(EINVAL));
    if (o.argv.front().empty()) return std::unexpected(texto_erro(ENOENT));

    // Everything the child needs is built here: after fork it may not allocate.
    std::vector<std::string> caminhos = candidatos(o);
    std::vector<char*> args;
    args.reserve(o.argv.size() + 1);
    for (const auto& a : o.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> variaveis;
    std::vector<char*> env;
    if (o.ambiente) {
        for (const auto& [nome, valor] : *o.ambiente) variaveis.push_back(nome + "=" + valor);
        for (auto& v : variaveis) env.push_back(v.data());
        env.push_back(nullptr);
    }
    const char* pasta = o.pasta ? o.pasta->c_str() : nullptr;

    // Descriptors of the parent; all close-on-exec so that no other child,
    // started by another thread meanwhile, inherits them.
    int nulo = -1, canal[2] = {-1, -1};
    std::array<int, 3> do_filho{-1, -1, -1};   // what the child gets as 0, 1, 2 (-1: inherit)
    std::array<int, 3> do_pai{-1, -1, -1};     // parent ends of the pipes
    std::array<int, 3> pontas_filho{-1, -1, -1};  // child ends of the pipes, closed here after fork
    Descritores limpeza{{&nulo, &canal[0], &canal[1], &pontas_filho[0], &pontas_filho[1], &pontas_filho[2],
                         &do_pai[0], &do_pai[1], &do_pai[2]}};

    const Saida* fluxos[3] = {&o.entrada, &o.saida, &o.erro};
    for (int alvo = 0; alvo < 3; ++alvo) {
        const Saida& s = *fluxos[alvo];
        switch (s.tipo) {
        case Saida::Tipo::Herdar:
            break;
        case Saida::Tipo::Nulo:
            if (nulo < 0) {
                nulo = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (nulo < 0) return std::unexpected(texto_erro(errno));
            }
            do_filho[alvo] = nulo;
            break;
        case Saida::Tipo::Pipe: {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(texto_erro(errno));
            // Standard input: the child reads; the others: the child writes.
            pontas_filho[alvo] = alvo == 0 ? p[0] : p[1];
            do_pai[alvo] = alvo == 0 ? p[1] : p[0];
            do_filho[alvo] = pontas_filho[alvo];
            break;
        }
        case Saida::Tipo::Descritor:
            if (s.fd < 0 || ::fcntl(s.fd, F_GETFD) < 0) return std::unexpected(texto_erro(EBADF));
            do_filho[alvo] = s.fd;
            break;
        }
    }
    if (::pipe2(canal, O_CLOEXEC) != 0) return std::unexpected(texto_erro(errno));

    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(texto_erro(errno));
    if (pid == 0) {
        // Child: signal state as a fresh program expects it.
        sigset_t vazio;
        sigemptyset(&vazio);
        ::sigprocmask(SIG_SETMASK, &vazio, nullptr);
        struct sigaction padrao{};
        padrao.sa_handler = SIG_DFL;
        sigemptyset(&padrao.sa_mask);
        ::sigaction(SIGPIPE, &padrao, nullptr);

        if (o.novo_grupo && ::setpgid(0, 0) != 0) falhar_no_filho(canal[1], errno);
        // Move every source above 2 first, so that placing one stream cannot
        // overwrite the source of another.
        int fontes[3] = {-1, -1, -1};
        for (int alvo = 0; alvo < 3; ++alvo) {
            if (do_filho[alvo] < 0) continue;
            fontes[alvo] = ::fcntl(do_filho[alvo], F_DUPFD_CLOEXEC, 3);
            if (fontes[alvo] < 0) falhar_no_filho(canal[1], errno);
        }
        for (int alvo = 0; alvo < 3; ++alvo) {
            if (fontes[alvo] < 0) continue;
            while (::dup2(fontes[alvo], alvo) < 0) {
                if (errno != EINTR) falhar_no_filho(canal[1], errno);
            }
        }
        // Descriptors opened by libraries without close-on-exec stay out of the program too.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (pasta && ::chdir(pasta) != 0) falhar_no_filho(canal[1], errno);

        char** ambiente = o.ambiente ? env.data() : environ;
        int erro = ENOENT;
        bool negado = false;
        for (const auto& c : caminhos) {
            ::execve(c.c_str(), args.data(), ambiente);
            erro = errno;
            if (erro == EACCES) negado = true;
            else if (erro != ENOENT && erro != ENOTDIR) break;
        }
        if (negado && (erro == ENOENT || erro == ENOTDIR)) erro = EACCES;
        falhar_no_filho(canal[1], erro);
    }

    // Parent.
    if (o.novo_grupo) ::setpgid(pid, pid);  // also here, so the group exists when we return
    for (int& fd : pontas_filho) fechar(fd);
    fechar(nulo);
    fechar(canal[1]);

    int codigo = 0;
    std::size_t lidos = 0;
    while (lidos < sizeof codigo) {
        ssize_t n = ::read(canal[0], reinterpret_cast<char*>(&codigo) + lidos, sizeof codigo - lidos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lidos += static_cast<std::size_t>(n);
    }
    if (lidos == sizeof codigo) {
        // The program did not start: the child has ended or is about to.
        (void)esperar(pid);
        return std::unexpected(texto_erro(codigo));
    }

    Filho f;
    f.pid = pid;
    f.entrada = std::exchange(do_pai[0], -1);
    f.saida = std::exchange(do_pai[1], -1);
    f.erro = std::exchange(do_pai[2], -1);
    return f;
}

std::expected<int, std::string> esperar(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(texto_erro(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

std::expected<std::optional<int>, std::string> tentar_esperar(pid_t pid) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0) {
        if (errno != EINTR) return std::unexpected(texto_erro(errno));
    }
    if (r == 0) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

namespace {

// Writes to a pipe whose reader may be gone without taking the process down:
// SIGPIPE is blocked on this thread while writing and a SIGPIPE raised by the
// write is taken back before the block is lifted.
ssize_t escrever_sem_sigpipe(int fd, const char* p, std::size_t n) {
    sigset_t sigpipe, anterior, pendentes;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &sigpipe, &anterior);
    sigpending(&pendentes);
    const bool ja_pendente = sigismember(&pendentes, SIGPIPE);
    ssize_t r = ::write(fd, p, n);
    int erro = errno;
    if (r < 0 && erro == EPIPE && !ja_pendente) {
        struct timespec zero{0, 0};
        while (::sigtimedwait(&sigpipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &anterior, nullptr);
    errno = erro;
    return r;
}

}  // namespace

std::expected<Resultado, std::string> executar(OpcoesProcesso o, const std::string& entrada) {
    if (o.saida.tipo == Saida::Tipo::Herdar) o.saida = Saida::pipe();
    if (o.erro.tipo == Saida::Tipo::Herdar) o.erro = Saida::pipe();
    if (!entrada.empty()) o.entrada = Saida::pipe();

    auto f = iniciar_processo(o);
    if (!f) return std::unexpected(f.error());
    Filho filho = *f;
    Descritores limpeza{{&filho.entrada, &filho.saida, &filho.erro}};

    if (filho.entrada >= 0) {
        int flags = ::fcntl(filho.entrada, F_GETFL);
        ::fcntl(filho.entrada, F_SETFL, flags | O_NONBLOCK);
    }
    Resultado r;
    std::size_t escritos = 0;
    std::string falha;
    char buf[65536];
    while (filho.entrada >= 0 || filho.saida >= 0 || filho.erro >= 0) {
        pollfd pf[3];
        int* fds[3];
        nfds_t n = 0;
        if (filho.entrada >= 0) {
            pf[n] = {filho.entrada, POLLOUT, 0};
            fds[n++] = &filho.entrada;
        }
        if (filho.saida >= 0) {
            pf[n] = {filho.saida, POLLIN, 0};
            fds[n++] = &filho.saida;
        }
        if (filho.erro >= 0) {
            pf[n] = {filho.erro, POLLIN, 0};
            fds[n++] = &filho.erro;
        }
        if (::poll(pf, n, -1) < 0) {
            if (errno == EINTR) continue;
            falha = texto_erro(errno);
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (pf[i].revents == 0) continue;
            int& fd = *fds[i];
            if (&fd == &filho.entrada) {
                ssize_t w = escrever_sem_sigpipe(fd, entrada.data() + escritos, entrada.size() - escritos);
                if (w < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    fechar(fd);  // the child stopped reading (EPIPE): the rest is dropped
                    continue;
                }
                escritos += static_cast<std::size_t>(w);
                if (escritos == entrada.size()) fechar(fd);
            } else {
                ssize_t l = ::read(fd, buf, sizeof buf);
                if (l < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    falha = texto_erro(errno);
                    fechar(fd);
                } else if (l == 0) {
                    fechar(fd);
                } else {
                    (&fd == &filho.saida ? r.saida : r.erro).append(buf, static_cast<std::size_t>(l));
                }
            }
        }
        if (!falha.empty()) break;
    }
    fechar(filho.entrada);
    fechar(filho.saida);
    fechar(filho.erro);
    auto status = esperar(filho.pid);
    if (!falha.empty()) return std::unexpected(falha);
    if (!status) return std::unexpected(status.error());
    r.status = *status;
    return r;
}

}  // namespace comum
