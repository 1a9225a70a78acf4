// selv-sandbox: runs a program under the profile that the application writes
// for it, enforced with Landlock.
//
//   selv-sandbox -p PROFILE PROGRAM [ARGS...]
//
// Nothing is run when the profile cannot be read or enforced, or when the
// sandbox cannot be made whole (its namespaces, its network); the exit status
// is then 126 with one line on standard error that says why.
//
// The program runs in namespaces of its own: the launcher stays outside as a
// small supervisor; its child is the first process of a new user, mount, PID
// and network namespace and of a session of its own (whose scheduling group
// runs at the sandbox's low priority, and which the program cannot leave),
// makes the mounts, reaps and passes signals on, and starts the program once
// its network is there. The network namespace reaches the
// outside through pasta (user-mode networking), started with the namespace,
// whose messages go to the log under the launcher's prefix; a
// development server's port is forwarded from the host's loopback address
// (a connection made there before the server listens is closed at once, so
// whoever waits for the server asks the server itself, not the port). When
// the host's resolver is on its own loopback address (systemd-resolved's
// 127.0.0.53), which the namespace cannot reach, the namespace's resolver
// configuration names an address that pasta maps to it. When
// the supervisor ends, however it ends, its child and pasta end with it (the
// parent-death signal), and the kernel ends every process of the PID
// namespace with its first one; the supervisor itself ends when the
// application does (a descriptor of the application's process: the
// parent-death signal would follow the thread that started the launcher).
#include <fcntl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/capability.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "comum/sistema.hpp"
#include "sandbox/perfil.hpp"

namespace {

constexpr int NAO_EXECUTADO = 126;

// Limits of every sandbox.
constexpr rlim_t MAX_PROCESSOS = 512;
constexpr rlim_t MAX_MEMORIA = 6ULL << 30;   // data of one process
constexpr rlim_t MAX_ARQUIVO = 2ULL << 30;   // size of one file written
// The project's code yields the processor to the application: a program
// that keeps every core busy (a fork bomb at the process bound retrying
// without end) does not hold up the application's answers to its pages.
constexpr int PRIORIDADE = 10;
// A test build may leave the priority as it is (its session's group too), to
// measure what the lower one costs.
bool manter_prioridade = false;

int recusar(const std::string& texto) {
    std::fprintf(stderr, "selv-sandbox: %s\n", texto.c_str());
    return NAO_EXECUTADO;
}

using comum::erro_sistema;
using comum::escrever_tudo;

bool escrever_arquivo(const std::string& caminho, const std::string& texto) {
    int fd = ::open(caminho.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, texto.data(), texto.size()) == static_cast<ssize_t>(texto.size());
    ::close(fd);
    return ok;
}

std::string ler_tudo(int fd) {
    std::string s;
    char b[512];
    for (;;) {
        ssize_t n = ::read(fd, b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return s;
        s.append(b, static_cast<std::size_t>(n));
    }
}

char ler_byte(int fd) {
    char c = 0;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 ? c : 0;
    }
}

int status_de_saida(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return NAO_EXECUTADO;
}

std::vector<std::string> arquivos_em(const std::string& pasta) {
    std::vector<std::string> v;
    DIR* d = ::opendir(pasta.c_str());
    if (!d) return v;
    while (dirent* e = ::readdir(d)) {
        std::string c = pasta + "/" + e->d_name;
        struct stat st {};
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
        if (::lstat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) v.push_back(c);
    }
    ::closedir(d);
    return v;
}

// The user-mode networking program, when installed (a test build may name another).
std::string programa_pasta(const char* outro) {
    if (outro) return ::access(outro, X_OK) == 0 ? outro : "";
    for (const char* c : {"/usr/bin/pasta", "/usr/local/bin/pasta", "/bin/pasta"})
        if (::access(c, X_OK) == 0) return c;
    return {};
}

// Whether a routing table ("/proc/.../net/route" or ".../net/ipv6_route")
// has a default route that leads somewhere: through an interface other than
// loopback, and not a reject route (a fresh namespace's loopback carries an
// IPv6 reject route of that shape).
bool rota_padrao(const std::string& tabela, bool ipv6) {
    constexpr unsigned long ATIVA = 0x0001, REJEITA = 0x0200;
    std::ifstream f(tabela);
    std::string linha;
    while (std::getline(f, linha)) {
        std::istringstream in(linha);
        std::vector<std::string> c;
        for (std::string x; in >> x;) c.push_back(x);
        std::string interface, flags;
        if (!ipv6 && c.size() >= 4 && c[1] == "00000000") {
            interface = c[0];
            flags = c[3];
        } else if (ipv6 && c.size() >= 10 && c[0] == std::string(32, '0') && c[1] == "00") {
            interface = c[9];
            flags = c[8];
        } else {
            continue;
        }
        unsigned long bits = 0;
        try {
            bits = std::stoul(flags, nullptr, 16);
        } catch (...) {
            continue;
        }
        if (interface != "lo" && (bits & ATIVA) && !(bits & REJEITA)) return true;
    }
    return false;
}

// The default routes the namespace waits for: pasta's IPv4 one, and its IPv6
// one, each where the host has one to copy.
struct Rotas {
    bool ipv4 = false, ipv6 = false;
};
Rotas rotas_do_host() { return {rota_padrao("/proc/net/route", false), rota_padrao("/proc/net/ipv6_route", true)}; }
Rotas rotas_do_espaco(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return {rota_padrao(proc + "/net/route", false), rota_padrao(proc + "/net/ipv6_route", true)};
}

// pasta's messages, line by line, to the launcher's standard error (the
// project's log) under a prefix of their own: they are never taken for the
// reason a run failed.
constexpr const char* PREFIXO_PASTA = "selv-sandbox: pasta: ";
struct SaidaPasta {
    int fd = -1;
    std::string resto;
    // Passes on what can be read now; at the end, also a last line without its line feed.
    void repassar(bool fim = false) {
        if (fd < 0) return;
        char b[1024];
        for (;;) {
            ssize_t n = ::read(fd, b, sizeof b);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) fechar();
                break;
            }
            resto.append(b, static_cast<std::size_t>(n));
            for (std::size_t i; (i = resto.find('\n')) != std::string::npos; resto.erase(0, i + 1))
                if (i > 0) escrever_tudo(2, PREFIXO_PASTA + resto.substr(0, i) + "\n");
        }
        if ((fim || fd < 0) && !resto.empty()) {
            escrever_tudo(2, PREFIXO_PASTA + resto + "\n");
            resto.clear();
        }
    }
    void fechar() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The address inside the namespace that pasta maps to the host's resolver:
// link-local, never a real host of either side.
constexpr const char* ENDERECO_DNS = "169.254.1.1";

// The resolver configuration the namespace gets when the host's first
// resolver is on the host's loopback address (unreachable from inside): the
// mapped address instead, with the host's search and options lines; empty
// when the host's resolvers are reachable as they are (or there is no file).
std::string resolv_do_espaco(const std::string& arquivo) {
    std::ifstream f(arquivo);
    std::string linha, resto, primeiro;
    while (std::getline(f, linha)) {
        std::istringstream in(linha);
        std::string chave, valor;
        in >> chave >> valor;
        if (chave == "nameserver") {
            if (primeiro.empty()) primeiro = valor;
        } else if (chave == "search" || chave == "options" || chave == "domain") {
            resto += linha + "\n";
        }
    }
    in_addr a{};
    if (primeiro.empty() || ::inet_pton(AF_INET, primeiro.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
        return {};
    return std::string("nameserver ") + ENDERECO_DNS + "\n" + resto;
}

// Everything the run needs, decided before any namespace is made.
struct Preparo {
    sandbox::Perfil perfil;
    int abi = 0;
    int abi_kernel = 0;
    std::vector<std::string> carregadores;
    sandbox::Execucao execucao;
    char** argv = nullptr;  // PROGRAM ARGS...
    std::string resolv;     // the namespace's resolver configuration, when it needs its own
    const char* pasta = nullptr;  // a test build's own network program
    bool rede_do_host = false;    // a test build's measure: the namespaces but the host's network
};

std::string descrever_abi(const Preparo& p) {
    std::string linha = "Landlock ABI " + std::to_string(p.abi);
    if (p.abi != p.abi_kernel)
        linha += " (o kernel tem a " + std::to_string(p.abi_kernel) + ", limitada para teste)";
    linha += p.abi >= 3 ? "; truncar pelo Landlock" : "; truncar por caminho recusado pelo filtro";
    linha += p.abi >= 6 ? "; sinais e sockets abstratos só dentro do sandbox"
                        : "; sem escopo de sinais nem de sockets abstratos neste kernel";
    return linha;
}

void aplicar_limites() {
    const std::pair<int, rlim_t> limites[] = {
        {RLIMIT_NPROC, MAX_PROCESSOS}, {RLIMIT_DATA, MAX_MEMORIA}, {RLIMIT_FSIZE, MAX_ARQUIVO}};
    for (auto [recurso, valor] : limites) {
        rlimit atual{};
        if (::getrlimit(recurso, &atual) != 0) continue;
        rlimit novo{std::min(valor, atual.rlim_cur), std::min(valor, atual.rlim_max)};
        (void)::setrlimit(recurso, &novo);
    }
    if (!manter_prioridade) (void)::setpriority(PRIO_PROCESS, 0, PRIORIDADE);
}

std::string descrever_limites() {
    return "limites: " + std::to_string(MAX_PROCESSOS) + " processos, " + std::to_string(MAX_MEMORIA >> 20) +
           " MiB de dados por processo, arquivos até " + std::to_string(MAX_ARQUIVO >> 20) + " MiB, prioridade " +
           std::to_string(PRIORIDADE);
}

// No capability survives into the program, not even inside its own user namespace.
void largar_capacidades() {
    (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    for (int c = 0; c <= 63; ++c) (void)::prctl(PR_CAPBSET_DROP, c, 0, 0, 0);
    __user_cap_header_struct cab{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct dados[2]{};
    (void)::syscall(SYS_capset, &cab, dados);
}

// The nice of this process's scheduling group (its session's), or nothing
// where the kernel has no such groups.
std::optional<int> nice_do_grupo() {
    std::ifstream f("/proc/self/autogroup");
    std::string linha;
    if (!std::getline(f, linha)) return std::nullopt;
    auto i = linha.find(" nice ");
    if (i == std::string::npos) return std::nullopt;
    return std::atoi(linha.c_str() + i + 6);
}

// A session of its own for the sandbox: the kernel gives each session a
// scheduling group of its own at full weight, which would undo the lower
// priority of its processes; this one is set to the sandbox's priority (or
// the application's own, if that is lower), and the program cannot start
// another (the filter refuses setsid). The error, or empty.
std::string sessao_propria() {
    // A process still in the system's first session (one that never started
    // a session of its own, as under some service managers and containers)
    // shows no group: it runs in the root group, which weighs as nice 0.
    const int antes = nice_do_grupo().value_or(0);
    if (::setsid() < 0) return erro_sistema("setsid");
    if (manter_prioridade) {
        // (a test build only) the new session's group at its parent's nice
        const std::string valor = std::to_string(antes);
        int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, valor.data(), valor.size());
            ::close(fd);
        }
        return {};
    }
    if (!nice_do_grupo()) return {};  // no scheduling groups: the processes' own priority is what counts
    const std::string valor = std::to_string(std::max(PRIORIDADE, antes));
    // Without privileges the kernel takes one such change every tenth of a
    // second, system-wide: sandboxes started together take turns.
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
        if (fd < 0) return erro_sistema("/proc/self/autogroup");
        const bool ok = ::write(fd, valor.data(), valor.size()) == static_cast<ssize_t>(valor.size());
        const int e = errno;
        ::close(fd);
        if (ok) return {};
        if (e != EAGAIN || std::chrono::steady_clock::now() > fim) {
            errno = e;
            return erro_sistema("prioridade do grupo de escalonamento");
        }
        ::usleep(20000);
    }
}

// Restricts this process and runs the program; returns only on failure.
int executar_programa(const Preparo& p, const std::string& tmpdir, bool unix_permitido, const std::string& extra) {
    auto plano = sandbox::montar_plano(p.perfil, tmpdir, p.abi, p.carregadores);
    if (!plano) return recusar(plano.error() + "; o programa não foi executado");
    if (auto r = sandbox::aplicar_plano(*plano, p.abi); !r)
        return recusar("não foi possível aplicar o Landlock: " + r.error() + "; o programa não foi executado");
    if (auto r = sandbox::instalar_filtro(p.abi, unix_permitido); !r)
        return recusar("não foi possível instalar o filtro de chamadas: " + r.error() +
                       "; o programa não foi executado");
    std::fprintf(stderr, "selv-sandbox: %s%s\n", descrever_abi(p).c_str(), extra.c_str());
    std::fflush(stderr);
    ::execvp(p.argv[0], p.argv);
    int e = errno;
    std::fprintf(stderr, "selv-sandbox: não foi possível executar %s: %s; o programa não foi executado\n", p.argv[0],
                 comum::texto_erro(e).c_str());
    return e == ENOENT ? 127 : NAO_EXECUTADO;
}

#ifdef SELV_BUILD_TESTE
// Without namespaces of its own (a test build's measure of what they cost,
// never a fallback): the rules of the mount namespace alone, or none (Unix
// sockets refused).
int executar_sem_espacos(const Preparo& p, const std::string& porque) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string tmpdir = tmp ? tmp : "";
    auto plano = sandbox::montar_plano(p.perfil, tmpdir, p.abi, p.carregadores);
    if (!plano) return recusar(plano.error() + "; o programa não foi executado");
    std::vector<std::string> proprios;
    for (const auto& r : plano->regras) proprios.push_back(r.caminho);
    auto isolado = sandbox::isolar_sockets(proprios, p.perfil.leitura_restrita ? p.perfil.pasta_negada : "");
    aplicar_limites();
    std::string extra = "; sem espaços próprios (" + porque + ")";
    extra += isolado ? "; sockets Unix só os das pastas do sandbox"
                     : "; sockets Unix recusados (sem espaço de montagem próprio: " + isolado.error() + ")";
    extra += "; " + descrever_limites();
    return executar_programa(p, tmpdir, isolado.has_value(), extra);
}
#endif

// ---- inside the namespaces: the first process ----

// The namespace's own resolver configuration over /etc/resolv.conf (through
// its link, if it is one): written in the private /tmp, mounted, and taken
// out of /tmp again. The error, or empty.
std::string montar_resolv(const std::string& texto) {
    const char* provisorio = "/tmp/.resolv.conf";
    int fd = ::open(provisorio, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return erro_sistema("resolv.conf do sandbox");
    escrever_tudo(fd, texto);
    ::close(fd);
    std::string erro;
    if (::mount(provisorio, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        erro = erro_sistema("montar /etc/resolv.conf");
    else
        (void)::mount(nullptr, "/etc/resolv.conf", nullptr,
                      MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    ::unlink(provisorio);
    return erro;
}

[[noreturn]] void primeiro_processo(const Preparo& p, int ida, int volta, const std::string& rede) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The supervisor writes the user maps, then says go; nothing comes if it died.
    if (ler_byte(ida) != 'g') ::_exit(NAO_EXECUTADO);

    auto falhar = [&](const std::string& porque) {
        escrever_tudo(volta, "e" + porque);
        ::_exit(NAO_EXECUTADO);
    };
    if (auto r = sessao_propria(); !r.empty()) falhar(r);
    auto plano = sandbox::montar_plano(p.perfil, "/tmp", p.abi, p.carregadores);
    if (!plano) falhar(plano.error());
    auto espaco =
        sandbox::planejar_espaco(*plano, p.perfil, p.execucao, p.abi, p.perfil.leitura_restrita ? p.perfil.pasta_negada : "");
    if (auto r = sandbox::montar_espaco(espaco); !r) falhar(r.error());
    if (!p.resolv.empty())
        if (auto r = montar_resolv(p.resolv); !r.empty()) falhar(r);
    // The process limit binds a user's processes, but not root's: the
    // namespace's own highest process number bounds them all (kernels from
    // 6.14; elsewhere the write fails and the user's limit is what there is).
    // Numbers below 300 are not handed out again once the numbers wrap: the
    // limit comes on top of those.
    (void)escrever_arquivo("/proc/sys/kernel/pid_max", std::to_string(MAX_PROCESSOS + 300));
    // The namespace's own loopback address serves from the start (a server
    // listens there before the outside is connected).
    if (!p.rede_do_host) {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) falhar(erro_sistema("interface lo"));
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) falhar(erro_sistema("ligar lo"));
        ::close(s);
    }
    escrever_tudo(volta, "k");
    ::close(volta);
    // The network is ready ('4': without IPv6); nothing comes when it could not be made.
    const char rede_pronta = ler_byte(ida);
    if (rede_pronta != 'g' && rede_pronta != '4') ::_exit(NAO_EXECUTADO);

    sigset_t todos;
    sigemptyset(&todos);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&todos, s);
    ::sigprocmask(SIG_BLOCK, &todos, nullptr);

    pid_t programa = ::fork();
    if (programa < 0) falhar(erro_sistema("fork"));
    if (programa == 0) {
        ::close(ida);
        sigset_t vazio;
        sigemptyset(&vazio);
        ::sigprocmask(SIG_SETMASK, &vazio, nullptr);
        ::setenv("TMPDIR", "/tmp", 1);
        aplicar_limites();
        largar_capacidades();
        std::string extra = "; espaços próprios: utilizador, montagem, processos, rede, sessão";
        extra += "; /tmp privado; escrita sem execução; sem terminal";
        extra += "; " + rede + (rede_pronta == '4' ? ", sem rota IPv6" : "") + "; " + descrever_limites();
        ::_exit(executar_programa(p, "/tmp", true, extra));
    }
    // Reaps every process of the namespace, passes the stop signals on to
    // all of them, and ends with the program (the kernel then ends the rest).
    for (;;) {
        siginfo_t info{};
        if (::sigwaitinfo(&todos, &info) < 0) continue;
        if (info.si_signo != SIGCHLD) {
            ::kill(-1, info.si_signo);
            continue;
        }
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(-1, &st, WNOHANG);
            if (r <= 0) break;
            if (r == programa) ::_exit(status_de_saida(st));
        }
    }
}

// ---- the supervisor, outside ----

// Starts pasta for the namespace of alvo; its standard error comes back
// through saida (non-blocking).
pid_t iniciar_pasta(const std::string& pasta, pid_t alvo, int porta, bool dns, SaidaPasta& saida) {
    std::vector<std::string> a = {pasta, "--runas", std::to_string(::getuid()) + ":" + std::to_string(::getgid()),
                                  "-q", "-f", "--config-net", "--no-map-gw", "-t",
                                  porta ? "127.0.0.1/" + std::to_string(porta) : "none",
                                  "-u", "none", "-T", "none", "-U", "none"};
    // Queries to the mapped address go to the host's first resolver, which
    // pasta reads from the host's /etc/resolv.conf.
    if (dns) a.insert(a.end(), {"--dns-forward", ENDERECO_DNS});
    a.push_back(std::to_string(alvo));
    std::vector<char*> v;
    for (auto& s : a) v.push_back(s.data());
    v.push_back(nullptr);
    int canal[2];
    if (::pipe2(canal, O_CLOEXEC) != 0) return -1;
    const pid_t eu = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) {
        ::close(canal[1]);
        if (pid < 0) {
            ::close(canal[0]);
            return -1;
        }
        ::fcntl(canal[0], F_SETFL, O_NONBLOCK);
        saida.fd = canal[0];
        return pid;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != eu) ::_exit(1);
    sigset_t vazio;
    sigemptyset(&vazio);
    ::sigprocmask(SIG_SETMASK, &vazio, nullptr);
    int nulo = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nulo >= 0) {
        ::dup2(nulo, 0);
        ::dup2(nulo, 1);
    }
    ::dup2(canal[1], 2);
    ::execv(v[0], v.data());
    ::_exit(127);
}

// What to do where the namespaces cannot be made: the usual cause is a
// system that refuses user namespaces to programs its security module does
// not name (Ubuntu from 24.04 refuses them to every program without an
// AppArmor profile that grants them).
std::string sem_espacos(const std::string& detalhe) {
    return "o sandbox não pôde criar os seus espaços próprios (" + detalhe +
           "): instale o perfil AppArmor do pacote do Selvarine ou permita espaços de utilizador sem privilégios; "
           "o programa não foi executado";
}

// Runs the program in namespaces of its own, with its network; nothing when
// they could not all be made (one line says why).
int executar_isolado(Preparo& p) {
    const pid_t pai = ::getppid();
    int pidfd_pai = static_cast<int>(::syscall(SYS_pidfd_open, pai, 0));
    if (pidfd_pai < 0 || ::getppid() != pai || pai <= 1)
        return recusar((pidfd_pai < 0 ? erro_sistema("pidfd_open") : std::string("a aplicação já terminou")) +
                       "; o programa não foi executado");
    ::fcntl(pidfd_pai, F_SETFD, FD_CLOEXEC);

    // The network of its own needs pasta and a usable tun device.
    const std::string pasta = programa_pasta(p.pasta);
    if (p.rede_do_host) {
        // (a test build only: see main)
    } else if (pasta.empty())
        return recusar("a rede própria do sandbox precisa do pasta, que não está instalado: instale o pacote passt; "
                       "o programa não foi executado");
    else if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        return recusar("a rede própria do sandbox precisa de " + erro_sistema("/dev/net/tun") +
                       "; o programa não foi executado");
    std::string rede = "rede própria por pasta, sem acesso ao loopback do sistema";
    if (p.execucao.porta) rede += ", porta " + std::to_string(p.execucao.porta) + " encaminhada de 127.0.0.1";
    if (!p.rede_do_host) p.resolv = resolv_do_espaco("/etc/resolv.conf");
    if (p.rede_do_host) rede = "rede do sistema (para teste)";
    if (!p.resolv.empty()) rede += std::string(", resolvedor do sistema por ") + ENDERECO_DNS;
    const Rotas rotas = rotas_do_host();

    int ida[2], volta[2];
    if (::pipe2(ida, O_CLOEXEC) != 0 || ::pipe2(volta, O_CLOEXEC) != 0)
        return recusar(erro_sistema("pipe") + "; o programa não foi executado");
    sigset_t sinais, antes;
    sigemptyset(&sinais);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&sinais, s);
    ::sigprocmask(SIG_BLOCK, &sinais, &antes);

    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const unsigned long flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | (p.rede_do_host ? 0 : CLONE_NEWNET);
    pid_t filho = static_cast<pid_t>(::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (filho < 0) {
        // The system's limit of user namespaces (0 where they are turned
        // off) answers ENOSPC, whose text would read as a full disk.
        const std::string e = errno == ENOSPC ? std::string("clone: limite user.max_user_namespaces atingido")
                                              : erro_sistema("clone");
        ::sigprocmask(SIG_SETMASK, &antes, nullptr);
        for (int fd : {ida[0], ida[1], volta[0], volta[1]}) ::close(fd);
        return recusar(sem_espacos(e));
    }
    if (filho == 0) {
        ::close(ida[1]);
        ::close(volta[0]);
        ::close(pidfd_pai);
        primeiro_processo(p, ida[0], volta[1], rede);
    }
    ::close(ida[0]);
    ::close(volta[1]);

    SaidaPasta saida_pasta;
    pid_t pasta_pid = -1;
    auto desistir = [&](const std::string& r) {
        ::kill(filho, SIGKILL);
        ::waitpid(filho, nullptr, 0);
        if (pasta_pid > 0) {
            ::kill(pasta_pid, SIGKILL);
            ::waitpid(pasta_pid, nullptr, 0);
        }
        saida_pasta.repassar(true);
        saida_pasta.fechar();
        ::close(ida[1]);
        ::close(volta[0]);
        ::sigprocmask(SIG_SETMASK, &antes, nullptr);
        return recusar(r);
    };
    const std::string proc = "/proc/" + std::to_string(filho);
    (void)escrever_arquivo(proc + "/setgroups", "deny");
    if (!escrever_arquivo(proc + "/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !escrever_arquivo(proc + "/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return desistir(sem_espacos(erro_sistema("mapa de utilizadores")));
    escrever_tudo(ida[1], "g");
    std::string resposta = ler_tudo(volta[0]);
    ::close(volta[0]);
    volta[0] = -1;
    if (resposta != "k")
        return desistir(sem_espacos(resposta.empty() ? "o espaço próprio não respondeu" : resposta.substr(1)));

    // The network comes up before the program starts: outbound access (a
    // package installation) and the server's forwarded port from the start.
    // The program waits for pasta's default routes; without them it does not run.
    if (p.rede_do_host) {
        escrever_tudo(ida[1], "g");
        ::close(ida[1]);
    } else {
    pasta_pid = iniciar_pasta(pasta, filho, p.execucao.porta, !p.resolv.empty(), saida_pasta);
    if (pasta_pid < 0) return desistir(erro_sistema("pasta") + "; o programa não foi executado");
    // IPv4 is waited for as long as pasta runs (up to a minute); IPv6, where
    // the IPv4 route came, a while longer only: a host whose IPv6 route
    // pasta does not copy keeps its previews, without IPv6.
    const auto limite = std::chrono::seconds(60);
    const auto espera_ipv6 = std::chrono::seconds(10);
    const auto fim = std::chrono::steady_clock::now() + limite;
    std::optional<std::chrono::steady_clock::time_point> ipv4_desde;
    char ir = 'g';
    for (;;) {
        const Rotas ha = rotas_do_espaco(filho);
        const bool ipv4 = !rotas.ipv4 || ha.ipv4, ipv6 = !rotas.ipv6 || ha.ipv6;
        if (ipv4 && ipv6) break;
        const auto agora = std::chrono::steady_clock::now();
        if (rotas.ipv4 && ipv4) {
            if (!ipv4_desde) ipv4_desde = agora;
            if (agora - *ipv4_desde > espera_ipv6) {
                ir = '4';
                break;
            }
        }
        int st = 0;
        if (::waitpid(pasta_pid, &st, WNOHANG) == pasta_pid) {
            pasta_pid = -1;
            return desistir("a rede do sandbox não pôde ser ligada (o pasta terminou: estado " +
                            std::to_string(status_de_saida(st)) + "); o programa não foi executado");
        }
        if (agora > fim)
            return desistir("a rede do sandbox não ficou pronta em " + std::to_string(limite.count()) +
                            " s; o programa não foi executado");
        pollfd f{saida_pasta.fd, POLLIN, 0};
        if (::poll(&f, saida_pasta.fd >= 0 ? 1 : 0, 5) > 0) saida_pasta.repassar();
    }
    escrever_tudo(ida[1], std::string(1, ir));
    ::close(ida[1]);
    }

    // From here on the program runs in the namespaces: failures are its own.
    int sfd = ::signalfd(-1, &sinais, SFD_CLOEXEC);
    auto encerrar = [&](int sinal) {
        ::kill(filho, sinal);
        if (pasta_pid > 0) ::kill(pasta_pid, SIGKILL);
    };
    auto terminar = [&](int status) {
        saida_pasta.repassar(true);
        saida_pasta.fechar();
        return status;
    };
    for (;;) {
        pollfd fds[3] = {{sfd, POLLIN, 0}, {pidfd_pai, POLLIN, 0}, {saida_pasta.fd, POLLIN, 0}};
        int n = ::poll(fds, saida_pasta.fd >= 0 ? 3 : 2, -1);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (saida_pasta.fd >= 0 && fds[2].revents) saida_pasta.repassar();
        if (fds[1].revents) {
            // The application ended: so does everything of the sandbox.
            encerrar(SIGKILL);
            ::waitpid(filho, nullptr, 0);
            if (pasta_pid > 0) ::waitpid(pasta_pid, nullptr, 0);
            return terminar(128 + SIGKILL);
        }
        if (!(fds[0].revents & POLLIN)) continue;
        signalfd_siginfo si{};
        if (::read(sfd, &si, sizeof si) != sizeof si) continue;
        if (si.ssi_signo != SIGCHLD) {
            ::kill(filho, static_cast<int>(si.ssi_signo));
            continue;
        }
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(-1, &st, WNOHANG);
            if (r <= 0) break;
            if (r == pasta_pid) {
                pasta_pid = -1;
                // pasta ends by itself when the namespace goes away: worth a
                // line in the log only while the program still runs.
                siginfo_t fim_filho{};
                if (::waitid(P_PID, static_cast<id_t>(filho), &fim_filho, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    fim_filho.si_pid == 0)
                    escrever_tudo(2, std::string(PREFIXO_PASTA) + "terminou com o programa ainda a correr (estado " +
                                         std::to_string(status_de_saida(st)) + ")\n");
            }
            if (r == filho) {
                if (pasta_pid > 0) {
                    ::kill(pasta_pid, SIGTERM);
                    ::waitpid(pasta_pid, nullptr, 0);
                }
                return terminar(status_de_saida(st));
            }
        }
    }
    encerrar(SIGKILL);
    return terminar(NAO_EXECUTADO);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[1], "-p") != 0)
        return recusar("uso: selv-sandbox -p PERFIL PROGRAMA [ARGUMENTOS...]");

    auto perfil = sandbox::ler_perfil(argv[2]);
    if (!perfil) return recusar("perfil inválido: " + perfil.error());

    auto abi = sandbox::abi_landlock();
    if (!abi) {
        if (abi.error() == ENOSYS || abi.error() == EOPNOTSUPP)
            return recusar("Landlock indisponível neste sistema; o programa não foi executado");
        return recusar("Landlock indisponível (" + comum::texto_erro(abi.error()) +
                       "); o programa não foi executado");
    }
    Preparo p;
    p.abi_kernel = *abi;
    p.abi = *abi;
#ifdef SELV_BUILD_TESTE
    // A test build may act as on an older kernel, to exercise what the filter
    // adds there; 0 acts as a kernel without Landlock.
    if (const char* teto = std::getenv("SELV_SANDBOX_ABI_MAXIMA")) {
        int t = std::atoi(teto);
        if (t <= 0) return recusar("Landlock indisponível neste sistema; o programa não foi executado");
        if (t < p.abi) p.abi = t;
        ::unsetenv("SELV_SANDBOX_ABI_MAXIMA");
    }
#endif
    p.argv = argv + 3;
    p.execucao = sandbox::ler_execucao(std::vector<std::string>(argv + 4, argv + argc));
    p.perfil = std::move(*perfil);
    sandbox::restringir_raizes(p.perfil, arquivos_em);

    // The loaders of the profile's programs and of the program started here.
    std::vector<std::string> programas;
    for (const auto& f : p.perfil.execucao)
        if (!f.subpath) programas.push_back(f.caminho);
    if (std::strchr(argv[3], '/')) programas.emplace_back(argv[3]);
    p.carregadores = sandbox::carregadores(programas);

    // A profile the kernel cannot enforce is refused before anything is made.
    if (auto plano = sandbox::montar_plano(p.perfil, "/tmp", p.abi, p.carregadores); !plano)
        return recusar(plano.error() + "; o programa não foi executado");

#ifdef SELV_BUILD_TESTE
    // A test build may name its own network program, and may leave the
    // namespaces out, to measure what they cost.
    static std::string pasta_de_teste;
    if (const char* outro = std::getenv("SELV_SANDBOX_PASTA")) {
        pasta_de_teste = outro;
        p.pasta = pasta_de_teste.c_str();
        ::unsetenv("SELV_SANDBOX_PASTA");
    }
    // Or keep the namespaces and mounts but use the host's network (no
    // pasta), to tell the cost of the network from that of the rest.
    if (std::getenv("SELV_SANDBOX_PRIORIDADE_NORMAL")) {
        ::unsetenv("SELV_SANDBOX_PRIORIDADE_NORMAL");
        manter_prioridade = true;
    }
    if (std::getenv("SELV_SANDBOX_REDE_DO_HOST")) {
        ::unsetenv("SELV_SANDBOX_REDE_DO_HOST");
        p.rede_do_host = true;
    }
    if (std::getenv("SELV_SANDBOX_SEM_ESPACOS")) {
        ::unsetenv("SELV_SANDBOX_SEM_ESPACOS");
        return executar_sem_espacos(p, "desligados para teste");
    }
#endif
    return executar_isolado(p);
}
