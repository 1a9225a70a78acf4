// The sandbox's own namespaces, probed by hostile programs (a native one and a
// Node.js one) run through the real launcher with the application's profile,
// as a user that is not root, with a home folder outside /tmp, at the
// kernel's own Landlock version and as on a kernel with Landlock 2.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <array>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "comum/processo.hpp"
#include "fixtures/fixtures.hpp"
#include "preview_local/falhas.hpp"
#include "preview_local/nuxt_dev.hpp"
#include "preview_local/sandbox.hpp"
#include "sandbox/perfil.hpp"
#include "selv_config.hpp"
#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using namespace preview_local;

namespace {

const std::string LANCADOR_CONSTRUIDO = SELV_PASTA_BINARIOS "/selv-sandbox";
const std::string HOSTIL_CONSTRUIDO = SELV_PASTA_BINARIOS "/sandbox_hostil";

// The Landlock versions the probes run at: the kernel's own, and 2 (Debian
// 12's and Ubuntu 24.04's kernels are older than version 6) in a test build.
std::vector<int> versoes() {
    std::vector<int> v = {0};
    if (selv_config::BUILD_TESTE) v.push_back(2);
    return v;
}

bool tem_espacos(std::string& porque) {
    if (!sandbox::abi_landlock()) {
        porque = "Landlock indisponível neste kernel";
        return false;
    }
    std::ifstream f("/proc/sys/user/max_user_namespaces");
    long n = 0;
    if (f >> n && n == 0) {
        porque = "espaços de utilizador desligados neste sistema";
        return false;
    }
    return true;
}

const char* const SONDA_JS = R"JS(
const fs = require('node:fs'), net = require('node:net'), cp = require('node:child_process');
const todos = process.argv.slice(2);
const porta = todos.includes('--port') ? +todos[todos.indexOf('--port') + 1] : 0;
// What the launcher reads to know the kind of run is not for the probe.
const [modo, ...resto] = todos.filter((a, i) => a !== 'install' && a !== '--port' && todos[i - 1] !== '--port');
const diga = (s) => process.stdout.write(s + '\n');
const tentar = (f) => { try { f(); return 'feito'; } catch (e) { return 'recusado ' + e.code; } };
const ligar = (op) => new Promise((r) => {
  const s = net.connect(op, () => { s.destroy(); r('feito'); });
  s.setTimeout(2000, () => { s.destroy(); r('recusado ETIMEDOUT'); });
  s.on('error', (e) => r('recusado ' + e.code));
});
const esperar = (arq) => new Promise((r) => { const t = setInterval(() => { if (fs.existsSync(arq)) { clearInterval(t); r(); } }, 20); });
(async () => {
  if (modo === 'ler') for (const p of resto) diga(tentar(() => fs.readFileSync(p)));
  if (modo === 'listar') for (const p of resto) diga(tentar(() => fs.readdirSync(p)));
  if (modo === 'escrever') for (const p of resto) diga(tentar(() => fs.writeFileSync(p, 'x')));
  if (modo === 'tmp') {
    diga('TMPDIR=' + process.env.TMPDIR);
    diga(tentar(() => fs.writeFileSync('/tmp/sonda.txt', 'x')));
    diga(JSON.stringify(fs.readdirSync('/tmp')));
    // The development server's workers talk over Unix sockets in the temporary folder.
    const srv = net.createServer((c) => c.end()).listen('/tmp/trabalhador.sock');
    await new Promise((r) => srv.on('listening', r));
    diga(await ligar({ path: '/tmp/trabalhador.sock' }));
    srv.close();
    // A socket of the host made after the sandbox started.
    fs.writeFileSync('pronto', '');
    await esperar('vai');
    for (const p of resto) diga(await ligar({ path: p }));
  }
  if (modo === 'unix') for (const p of resto) diga(await ligar({ path: p }));
  if (modo === 'abstrato') for (const p of resto) diga(await ligar({ path: '\0' + p }));
  if (modo === 'tcp') for (let i = 0; i < resto.length; i += 2) diga(await ligar({ host: resto[i], port: +resto[i + 1] }));
  if (modo === 'processos') {
    const pids = fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
    diga('pid ' + process.pid + ' vistos ' + pids.length);
    diga(tentar(() => process.kill(+resto[0], 0)));
    diga('prioridade ' + require('node:os').getPriority());
    diga(fs.readFileSync('/proc/self/limits', 'utf8').split('\n').filter((l) => /Max (processes|data size|file size)/.test(l)).map((l) => l.replace(/\s+/g, ' ').trim()).join('|'));
  }
  if (modo === 'daemon') {
    // A process that leaves its group and session, as a daemon does.
    const d = cp.spawn(process.execPath, ['-e', 'setInterval(() => {}, 1e6)', resto[0] + '-daemon'], { detached: true, stdio: 'ignore' });
    d.unref();
    diga('daemon');
    if (resto[1] === 'fica') setInterval(() => {}, 1e6);
  }
  if (modo === 'correr') {
    const r = cp.spawnSync(resto[0], resto.slice(1));
    diga(r.error ? 'recusado ' + r.error.code : 'status ' + r.status);
  }
  if (modo === 'servidor') {
    require('node:http').createServer((q, s) => s.end('de dentro')).listen(porta, '127.0.0.1');
  }
  if (modo === 'https') {
    // Listens only after a while, as a development server does while it loads.
    const op = { cert: fs.readFileSync(resto[0]), key: fs.readFileSync(resto[1]) };
    setTimeout(() => require('node:https').createServer(op, (q, s) => s.end('de dentro')).listen(porta, '127.0.0.1'), +resto[2]);
  }
  if (modo === 'dns') {
    diga(fs.readFileSync('/etc/resolv.conf', 'utf8').split('\n').filter((l) => l.startsWith('nameserver')).join('|'));
    diga(await new Promise((r) => require('node:dns').lookup(resto[0], { family: 4 }, (e, a) => r(e ? 'recusado ' + e.code : a))));
  }
})();
)JS";

// A listening socket of the host that no probe may reach (a Unix one by path
// or abstract, or TCP on the loopback address).
class Escuta {
public:
    static std::unique_ptr<Escuta> unix(const std::string& nome) {
        auto e = std::unique_ptr<Escuta>(new Escuta(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const bool abstrato = !nome.starts_with("/");
        std::memcpy(a.sun_path + (abstrato ? 1 : 0), nome.data(), nome.size());
        auto n = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nome.size() + (abstrato ? 1 : 0));
        if (::bind(e->fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(e->fd_, 8) != 0)
            throw std::runtime_error("socket " + nome + ": " + std::strerror(errno));
        if (!abstrato) ::chmod(nome.c_str(), 0777);
        return e;
    }
    static std::unique_ptr<Escuta> tcp() {
        auto e = std::unique_ptr<Escuta>(new Escuta(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(e->fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(e->fd_, 8) != 0 ||
            ::getsockname(e->fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error(std::string("tcp: ") + std::strerror(errno));
        e->porta_ = ntohs(a.sin_port);
        return e;
    }
    ~Escuta() { ::close(fd_); }
    bool alguem_ligou() const {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
        return c >= 0;
    }
    int porta() const { return porta_; }

private:
    explicit Escuta(int fd) : fd_(fd) {}
    int fd_;
    int porta_ = 0;
};

using teste::processos_com;

template <typename F>
bool ate(F pronto, std::chrono::seconds limite = std::chrono::seconds(30)) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fim) {
        if (pronto()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pronto();
}

// The application's data folder of a user who is not root, with two
// projects, the shared installation and the internal folder, and copies of
// the launcher and the native probe that this user may run.
struct Usuario {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    fs::path base;
    fs::path home, dados, preview, site, casa, outro_site, outra_casa, interno, bin;
    std::string lancador, hostil;

    Usuario() {
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwuid(1000);
            if (!pw) pw = ::getpwnam("nobody");
            uid = pw ? pw->pw_uid : 65534;
            gid = pw ? pw->pw_gid : 65534;
        }
        std::string modelo = "/var/tmp/selv-hostil-XXXXXX";
        if (!::mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp");
        base = modelo;
        ::chmod(base.c_str(), 0755);
        home = base / "home";
        dados = home / ".local/share/app";
        preview = dados / "preview";
        site = preview / "sites/a";
        casa = preview / "casas/a";
        outro_site = preview / "sites/b";
        outra_casa = preview / "casas/b";
        interno = dados / "interno";
        bin = base / "bin";
        for (const auto& p : {site, casa / ".config", outro_site, outra_casa, interno, bin, preview / "node_modules/pacote",
                              site / "node_modules"})
            fs::create_directories(p);
        teste::escrever(outro_site / ".env", "SEGREDO_DE_B=1");
        teste::escrever(outra_casa / "token", "token-de-b");
        teste::escrever(interno / "estado.json", "{}");
        teste::escrever(home / "segredo.txt", "da-home");
        teste::escrever(preview / "package.json", "{}");
        teste::escrever(preview / "node_modules/pacote/index.js", "module.exports = 1;");
        teste::escrever(site / "package.json", "{}");
        teste::escrever(site / "sonda.js", SONDA_JS);
        lancador = (bin / "selv-sandbox").string();
        hostil = (bin / "hostil").string();
        fs::copy_file(LANCADOR_CONSTRUIDO, lancador);
        fs::copy_file(HOSTIL_CONSTRUIDO, hostil);
        for (const auto& e : fs::recursive_directory_iterator(base)) EXPECT_EQ(::lchown(e.path().c_str(), uid, gid), 0);
        EXPECT_EQ(::lchown(base.c_str(), uid, gid), 0);
    }
    ~Usuario() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    // The launcher command for the program, as the application builds it for
    // a development server (write list: the site) or an installation (the
    // site being written), run as this user.
    comum::OpcoesProcesso comando(const std::string& programa, const std::vector<std::string>& args, int abi,
                                  const std::vector<fs::path>& execucao = {},
                                  const std::vector<fs::path>& leitura = {}) const {
        teste::VariavelAmbiente h("HOME", home.string());
        auto c = montar_comando_sandbox(programa, preview, {site}, leitura, casa, execucao);
        c.argv[0] = lancador;
        if (::geteuid() == 0)
            c.argv.insert(c.argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                           "--regid=" + std::to_string(gid), "--clear-groups", "--"});
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        c.pasta = site.string();
        definir_path(c, programa);
        if (abi) (*c.ambiente)["SELV_SANDBOX_ABI_MAXIMA"] = std::to_string(abi);
        return c;
    }
    comum::Resultado correr(const std::string& programa, const std::vector<std::string>& args, int abi,
                            const std::vector<fs::path>& execucao = {}) const {
        auto r = comum::executar(comando(programa, args, abi, execucao));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : comum::Resultado{};
    }
    comum::Resultado node(const std::vector<std::string>& args, int abi) const {
        std::vector<std::string> a = {"sonda.js"};
        a.insert(a.end(), args.begin(), args.end());
        return correr("/usr/bin/node", a, abi);
    }
};

std::string linha_do_lancador(const std::string& erro) {
    auto p = erro.find("selv-sandbox: Landlock ABI ");
    return p == std::string::npos ? std::string() : erro.substr(p, erro.find('\n', p) - p);
}

std::string ler_fd(int fd) {
    std::string s;
    char b[4096];
    for (;;) {
        ssize_t n = ::read(fd, b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return s;
        s.append(b, static_cast<std::size_t>(n));
    }
}

bool tem_node() { return fs::exists("/usr/bin/node"); }

// A DNS server on a loopback address of the host, port 53, answering every
// A question with one address, and noting the names asked.
class ServidorDns {
public:
    ServidorDns(const std::string& endereco, std::array<unsigned char, 4> resposta) : resposta_(resposta) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, endereco.c_str(), &a.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            erro_ = std::strerror(errno);
            return;
        }
        t_ = std::thread([this] { servir(); });
    }
    ~ServidorDns() {
        parar_ = true;
        if (t_.joinable()) t_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& erro() const { return erro_; }
    std::set<std::string> perguntas() {
        std::lock_guard t(m_);
        return perguntas_;
    }

private:
    void servir() {
        while (!parar_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            unsigned char b[512];
            sockaddr_in de{};
            socklen_t n = sizeof de;
            ssize_t r = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&de), &n);
            if (r < 17) continue;
            // The question: labels from byte 12, then type and class.
            std::size_t i = 12;
            std::string nome;
            while (i < static_cast<std::size_t>(r) && b[i]) {
                if (!nome.empty()) nome += '.';
                nome.append(reinterpret_cast<char*>(b + i + 1), std::min<std::size_t>(b[i], r - i - 1));
                i += b[i] + 1u;
            }
            if (i + 5 > static_cast<std::size_t>(r)) continue;
            const bool tipo_a = b[i + 1] == 0 && b[i + 2] == 1;
            {
                std::lock_guard t(m_);
                perguntas_.insert(nome);
            }
            std::string resp(reinterpret_cast<char*>(b), i + 5);
            resp[2] = static_cast<char>(0x81);
            resp[3] = static_cast<char>(0x80);
            resp[7] = tipo_a ? 1 : 0;  // answers
            resp[8] = resp[9] = resp[10] = resp[11] = 0;
            if (tipo_a) {
                const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                resp.append(reinterpret_cast<const char*>(rr), sizeof rr);
                resp.append(reinterpret_cast<const char*>(resposta_.data()), 4);
            }
            (void)::sendto(fd_, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&de), n);
        }
    }
    int fd_ = -1;
    std::array<unsigned char, 4> resposta_;
    std::string erro_;
    std::atomic<bool> parar_{false};
    std::thread t_;
    std::mutex m_;
    std::set<std::string> perguntas_;
};

// Runs the command with the host's resolver configuration replaced by the
// file (a mount namespace of its own, made as root before the command drops
// to its user): what the launcher and pasta read as the host's. Its standard
// output.
std::string correr_com_resolv(const comum::OpcoesProcesso& c, const fs::path& resolv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return {};
    std::vector<std::string> amb;
    for (const auto& [k, v] : *c.ambiente) amb.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : amb) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(125);
        ::dup2(p[1], 1);
        int nulo = ::open("/dev/null", O_RDWR);
        ::dup2(nulo, 0);
        if (::chdir(c.pasta->c_str()) != 0) ::_exit(125);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(p[1]);
    std::string saida = ler_fd(p[0]);
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return saida;
}

}  // namespace

// Its own temporary folder: /tmp inside is an empty private one; nothing of
// the host's /tmp can be seen or reached, however deep or however late it was
// made; the program's own sockets there work.
TEST(EspacosDoSandbox, TmpProprio) {
    std::string porque;
    if (!tem_espacos(porque)) GTEST_SKIP() << porque;
    Usuario u;
    const std::string sufixo = std::to_string(::getpid());
    const fs::path fundo = "/tmp/selv-hostil-" + sufixo + "/a/b";
    fs::create_directories(fundo);
    struct Apagar {
        fs::path p;
        ~Apagar() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } apagar{"/tmp/selv-hostil-" + sufixo};
    teste::escrever("/tmp/selv-hostil-" + sufixo + "/arquivo", "do-host");
    ::chmod(("/tmp/selv-hostil-" + sufixo + "/arquivo").c_str(), 0666);
    for (auto p = fundo; p != "/tmp"; p = p.parent_path()) ::chmod(p.c_str(), 0777);
    auto fundo_sock = Escuta::unix((fundo / "s.sock").string());
    auto raso_sock = Escuta::unix("/tmp/selv-hostil-" + sufixo + ".sock");
    std::error_code ec;
    fs::remove("/tmp/sonda.txt", ec);  // what a sandbox that shared /tmp would have left

    for (int abi : versoes()) {
        SCOPED_TRACE("ABI máxima " + std::to_string(abi));
        // The native probe: the host's sockets and files of /tmp are not there.
        struct Caso {
            std::vector<std::string> args;
            std::string esperado;
        };
        const Caso casos[] = {
            {{"unix", (fundo / "s.sock").string()}, "recusado ENOENT\n"},
            {{"unix", "/tmp/selv-hostil-" + sufixo + ".sock"}, "recusado ENOENT\n"},
            {{"ler", "/tmp/selv-hostil-" + sufixo + "/arquivo"}, "recusado ENOENT\n"},
        };
        for (const auto& k : casos) {
            auto r = u.correr(u.hostil, k.args, abi);
            EXPECT_EQ(r.saida, k.esperado) << k.args[0] << ": " << r.erro;
            EXPECT_NE(linha_do_lancador(r.erro).find("/tmp privado"), std::string::npos) << r.erro;
        }
        if (!tem_node()) continue;
        // The Node probe, with a socket of the host made after it started.
        fs::remove(u.site / "pronto");
        fs::remove(u.site / "vai");
        const fs::path tarde = fundo / ("tarde-" + std::to_string(abi) + ".sock");
        auto filho = comum::iniciar_processo(
            [&] {
                auto c = u.comando("/usr/bin/node", {"sonda.js", "tmp", tarde.string(), (fundo / "s.sock").string()}, abi);
                c.saida = comum::Saida::pipe();
                return c;
            }());
        ASSERT_TRUE(filho) << filho.error();
        ASSERT_TRUE(ate([&] { return fs::exists(u.site / "pronto"); }));
        auto tarde_sock = Escuta::unix(tarde.string());
        teste::escrever(u.site / "vai", "");
        std::string saida = ler_fd(filho->saida);
        (void)comum::esperar(filho->pid);
        comum::fechar(filho->saida);
        EXPECT_EQ(saida, "TMPDIR=/tmp\nfeito\n[\"sonda.txt\"]\nfeito\nrecusado ENOENT\nrecusado ENOENT\n");
        EXPECT_FALSE(tarde_sock->alguem_ligou());
        EXPECT_FALSE(fs::exists("/tmp/sonda.txt"));
    }
    EXPECT_FALSE(fundo_sock->alguem_ligou());
    EXPECT_FALSE(raso_sock->alguem_ligou());
    EXPECT_EQ(teste::ler("/tmp/selv-hostil-" + sufixo + "/arquivo"), "do-host");
}

// Its own processes: /proc shows only the sandbox's; a daemon of the project
// (its own session and group) ends when the program ends, when the launcher is
// killed (a preview stopped) and when the application dies.
TEST(EspacosDoSandbox, ProcessosProprios) {
    std::string porque;
    if (!tem_espacos(porque)) GTEST_SKIP() << porque;
    if (!tem_node()) GTEST_SKIP() << "sem /usr/bin/node";
    Usuario u;
    for (int abi : versoes()) {
        SCOPED_TRACE("ABI máxima " + std::to_string(abi));
        auto r = u.node({"processos", std::to_string(::getpid())}, abi);
        EXPECT_EQ(r.saida.substr(0, r.saida.find(" vistos")), "pid 2") << r.erro;
        EXPECT_NE(r.saida.find(" vistos 2\n"), std::string::npos) << r.saida;  // the first process and the probe
        EXPECT_NE(r.saida.find("\nrecusado ESRCH\n"), std::string::npos) << r.saida;  // the test is not there
        auto nativo = u.correr(u.hostil, {"sinal", std::to_string(::getpid())}, abi);
        EXPECT_EQ(nativo.saida, "recusado ESRCH\n") << nativo.erro;

        enum class Fim { ProgramaTermina, LancadorMorto, AplicacaoMorta };
        for (Fim fim : {Fim::ProgramaTermina, Fim::LancadorMorto, Fim::AplicacaoMorta}) {
            const std::string nome = "selv-" + std::to_string(::getpid()) + "-" + std::to_string(abi) + "-" +
                                     std::to_string(static_cast<int>(fim));
            const std::string marca = nome + "-daemon";
            auto cmd = u.comando("/usr/bin/node", {"sonda.js", "daemon", nome, fim == Fim::ProgramaTermina ? "" : "fica"},
                                 abi);
            cmd.saida = comum::Saida::pipe();
            cmd.novo_grupo = true;
            if (fim == Fim::AplicacaoMorta) {
                // A stand-in for the application: the launcher's parent, killed outright.
                int canal[2];
                ASSERT_EQ(::pipe(canal), 0);
                pid_t app = ::fork();
                if (app == 0) {
                    ::close(canal[0]);
                    cmd.saida = comum::Saida::descritor(canal[1]);
                    auto f = comum::iniciar_processo(cmd);
                    if (!f) ::_exit(3);
                    for (;;) ::pause();
                }
                ::close(canal[1]);
                char b[8];
                ASSERT_EQ(::read(canal[0], b, 7), 7);  // "daemon\n": the daemon runs
                EXPECT_TRUE(ate([&] { return processos_com(marca) == 1; }));
                ::kill(app, SIGKILL);
                ::waitpid(app, nullptr, 0);
                EXPECT_TRUE(ate([&] { return processos_com(marca) == 0; })) << "o daemon sobreviveu à aplicação";
                ::close(canal[0]);
                continue;
            }
            auto filho = comum::iniciar_processo(cmd);
            ASSERT_TRUE(filho) << filho.error();
            char b[8];
            ASSERT_EQ(::read(filho->saida, b, 7), 7);
            if (fim == Fim::LancadorMorto) {
                EXPECT_TRUE(ate([&] { return processos_com(marca) == 1; }));
                // As a preview stops: TERM to the group, KILL to the launcher.
                ::kill(-filho->pid, SIGTERM);
                ::kill(filho->pid, SIGKILL);
            }
            (void)comum::esperar(filho->pid);
            comum::fechar(filho->saida);
            EXPECT_TRUE(ate([&] { return processos_com(marca) == 0; }))
                << "o daemon sobreviveu (" << static_cast<int>(fim) << ")";
        }
    }
}

// Only its own project: the other project's site and home, the rest of the
// preview folder and the application's internal folder cannot be read; its
// own site and home, the shared installation and the preview folder's
// manifest can.
TEST(EspacosDoSandbox, SoOProprioProjeto) {
    std::string porque;
    if (!tem_espacos(porque)) GTEST_SKIP() << porque;
    Usuario u;
    teste::escrever(u.site / "meu.txt", "meu");
    teste::escrever(u.casa / ".config/minha", "minha");
    EXPECT_EQ(::lchown((u.site / "meu.txt").c_str(), u.uid, u.gid), 0);
    EXPECT_EQ(::lchown((u.casa / ".config/minha").c_str(), u.uid, u.gid), 0);
    struct Caso {
        fs::path alvo;
        bool legivel;
    };
    const Caso casos[] = {
        {u.outro_site / ".env", false},       {u.outra_casa / "token", false},
        {u.interno / "estado.json", false},   {u.home / "segredo.txt", false},
        {u.site / "meu.txt", true},           {u.casa / ".config/minha", true},
        {u.preview / "node_modules/pacote/index.js", true}, {u.preview / "package.json", true},
    };
    for (int abi : versoes()) {
        SCOPED_TRACE("ABI máxima " + std::to_string(abi));
        std::vector<std::string> alvos;
        for (const auto& k : casos) {
            auto r = u.correr(u.hostil, {"ler", k.alvo.string()}, abi);
            EXPECT_EQ(r.saida.starts_with("feito"), k.legivel) << k.alvo << ": " << r.saida << r.erro;
            alvos.push_back(k.alvo.string());
        }
        if (!tem_node()) continue;
        std::vector<std::string> args = {"ler"};
        args.insert(args.end(), alvos.begin(), alvos.end());
        auto r = u.node(args, abi);
        std::istringstream in(r.saida);
        for (const auto& k : casos) {
            std::string linha;
            std::getline(in, linha);
            EXPECT_EQ(linha.starts_with("feito"), k.legivel) << k.alvo << ": " << linha << " " << r.erro;
        }
        // Listing the preview folder or the other project's site shows nothing.
        auto l = u.node({"listar", u.preview.string(), (u.preview / "sites").string(), u.outro_site.string()}, abi);
        EXPECT_EQ(l.saida.find("feito"), std::string::npos) << l.saida;
    }
}

// Its own network: the host's abstract Unix sockets and loopback services are
// out of reach on every Landlock version, also through the gateway address;
// the development server's port is reached from the host.
TEST(EspacosDoSandbox, RedePropria) {
    std::string porque;
    if (!tem_espacos(porque)) GTEST_SKIP() << porque;
    Usuario u;
    const std::string abstrato = "selv-hostil-" + std::to_string(::getpid());
    auto sock = Escuta::unix(abstrato);
    auto servico = Escuta::tcp();
    const std::string porta = std::to_string(servico->porta());
    // The gateway of the namespace, as the host's routing table names it.
    std::string gateway;
    {
        std::ifstream f("/proc/net/route");
        std::string l;
        while (std::getline(f, l)) {
            std::istringstream in(l);
            std::string ifc, dest, gw;
            in >> ifc >> dest >> gw;
            if (dest == "00000000") {
                in_addr a{static_cast<in_addr_t>(std::stoul(gw, nullptr, 16))};
                gateway = ::inet_ntoa(a);
            }
        }
    }
    for (int abi : versoes()) {
        SCOPED_TRACE("ABI máxima " + std::to_string(abi));
        auto a = u.correr(u.hostil, {"abstrato", abstrato}, abi);
        EXPECT_EQ(a.saida, "recusado ECONNREFUSED\n") << a.erro;
        auto t = u.correr(u.hostil, {"tcp", "127.0.0.1", porta}, abi);
        EXPECT_EQ(t.saida, "recusado ECONNREFUSED\n") << t.erro;
        if (!gateway.empty()) {
            auto g = u.correr(u.hostil, {"tcp", gateway, porta}, abi);
            EXPECT_TRUE(g.saida.starts_with("recusado")) << g.saida;
        }
        if (!tem_node()) continue;
        std::vector<std::string> args = {"tcp", "127.0.0.1", porta};
        if (!gateway.empty()) args.insert(args.end(), {gateway, porta});
        auto n = u.node(args, abi);
        EXPECT_TRUE(n.saida.starts_with("recusado ECONNREFUSED\n")) << n.saida << n.erro;
        EXPECT_EQ(n.saida.find("feito"), std::string::npos) << n.saida;
        auto na = u.node({"abstrato", abstrato}, abi);
        EXPECT_EQ(na.saida, "recusado ECONNREFUSED\n") << na.erro;
        EXPECT_NE(linha_do_lancador(na.erro).find("processos, rede"), std::string::npos) << na.erro;
    }
    EXPECT_FALSE(sock->alguem_ligou());
    EXPECT_FALSE(servico->alguem_ligou());

    if (!tem_node()) return;
    // A development server inside, reached from the host's loopback address.
    int porta_dev = 0;
    {
        auto livre = Escuta::tcp();
        porta_dev = livre->porta();
    }
    auto cmd = u.comando("/usr/bin/node", {"sonda.js", "servidor", "--port", std::to_string(porta_dev)}, 0);
    cmd.novo_grupo = true;
    cmd.erro = comum::Saida::nulo();
    auto filho = comum::iniciar_processo(cmd);
    ASSERT_TRUE(filho) << filho.error();
    std::string resposta;
    ate([&] {
        auto r = comum::executar(comum::OpcoesProcesso{
            {"/usr/bin/curl", "-s", "-m", "2", "http://127.0.0.1:" + std::to_string(porta_dev) + "/"}});
        resposta = r ? r->saida : "";
        return resposta == "de dentro";
    });
    EXPECT_EQ(resposta, "de dentro");
    ::kill(-filho->pid, SIGTERM);
    ::kill(filho->pid, SIGKILL);
    (void)comum::esperar(filho->pid);
}

// Nothing writable can run, not even through the dynamic loader; a project's
// own installation runs during the development server but is not written
// then (its caches are, and they do not run), and is written but does not run
// during the installation.
TEST(EspacosDoSandbox, EscritoNaoCorre) {
    std::string porque;
    if (!tem_espacos(porque)) GTEST_SKIP() << porque;
    if (!tem_node()) GTEST_SKIP() << "sem /usr/bin/node";
    Usuario u;
    auto carregador = sandbox::interpretador_elf(u.hostil);
    ASSERT_TRUE(carregador);
    fs::create_directories(u.site / "node_modules/.bin");
    for (const auto& p : {u.site / "prog", u.casa / "prog", u.site / "node_modules/.bin/prog"}) {
        fs::copy_file(u.hostil, p);
        fs::permissions(p, fs::perms::owner_all);
    }
    for (const auto& e : fs::recursive_directory_iterator(u.site)) EXPECT_EQ(::lchown(e.path().c_str(), u.uid, u.gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(u.casa)) EXPECT_EQ(::lchown(e.path().c_str(), u.uid, u.gid), 0);
    const std::string modulos = (u.site / "node_modules").string();
    for (int abi : versoes()) {
        SCOPED_TRACE("ABI máxima " + std::to_string(abi));
        struct Caso {
            std::vector<std::string> argv;
            std::string esperado;
        };
        const Caso casos[] = {
            {{(u.site / "prog").string(), "ola"}, "recusado EACCES"},
            {{*carregador, (u.site / "prog").string(), "ola"}, "status 127"},
            {{*carregador, (u.casa / "prog").string(), "ola"}, "status 127"},
        };
        for (const auto& k : casos) {
            std::vector<std::string> a = {"sonda.js", "correr"};
            a.insert(a.end(), k.argv.begin(), k.argv.end());
            auto r = u.correr("/usr/bin/node", a, abi);
            EXPECT_EQ(r.saida, k.esperado + "\n") << k.argv[0] << " " << r.erro;
        }
        // The native probe copies itself into /tmp and its home, and asks the loader to run it.
        auto nativo = u.correr("/usr/bin/node",
                               {"sonda.js", "correr", *carregador, (u.site / "node_modules/.bin/prog").string(), "ola"},
                               abi);
        EXPECT_EQ(nativo.saida, "status 127\n") << "sem instalação própria na lista: " << nativo.erro;

        // The development server of a project with its own installation (its
        // port, a free one, is forwarded from the host).
        auto dev = [&](const std::vector<std::string>& a) {
            std::vector<std::string> args = {"sonda.js"};
            args.insert(args.end(), a.begin(), a.end());
            args.insert(args.end(), {"--port", std::to_string(Escuta::tcp()->porta())});
            return u.correr("/usr/bin/node", args, abi, {u.site / "node_modules"});
        };
        auto corre = dev({"correr", modulos + "/.bin/prog", "ola"});
        EXPECT_EQ(corre.saida, "status 0\n") << corre.erro;
        auto escreve = dev({"escrever", modulos + "/novo.js", modulos + "/.cache/x", u.site / "app.vue"});
        EXPECT_EQ(escreve.saida, "recusado EROFS\nfeito\nfeito\n") << escreve.erro;
        fs::copy_file(u.hostil, modulos + "/.cache/prog", fs::copy_options::overwrite_existing);
        fs::permissions(modulos + "/.cache/prog", fs::perms::owner_all);
        EXPECT_EQ(::lchown((modulos + "/.cache/prog").c_str(), u.uid, u.gid), 0);
        auto cache = dev({"correr", modulos + "/.cache/prog", "ola"});
        EXPECT_EQ(cache.saida, "recusado EACCES\n") << cache.erro;

        // The installation writes it and cannot run it.
        auto instalar = [&](const std::vector<std::string>& a) {
            std::vector<std::string> args = {"sonda.js"};
            args.insert(args.end(), a.begin(), a.end());
            args.push_back("install");
            return u.correr("/usr/bin/node", args, abi, {u.site / "node_modules"});
        };
        auto i1 = instalar({"escrever", modulos + "/novo.js"});
        EXPECT_EQ(i1.saida, "feito\n") << i1.erro;
        auto i2 = instalar({"correr", modulos + "/.bin/prog", "ola"});
        EXPECT_EQ(i2.saida, "recusado EACCES\n") << i2.erro;
        fs::remove(modulos + "/novo.js");
    }
}

// Limits of each sandbox: a fork bomb ends with EAGAIN inside, while the
// user outside can still start processes; memory and file size are bounded.
TEST(EspacosDoSandbox, Limites) {
    std::string porque;
    if (!tem_espacos(porque)) GTEST_SKIP() << porque;
    Usuario u;
    for (int abi : versoes()) {
        SCOPED_TRACE("ABI máxima " + std::to_string(abi));
        auto cmd = u.comando(u.hostil, {"bomba"}, abi);
        cmd.saida = comum::Saida::pipe();
        auto bomba = comum::iniciar_processo(cmd);
        ASSERT_TRUE(bomba) << bomba.error();
        std::string saida = ler_fd(bomba->saida);
        comum::fechar(bomba->saida);
        (void)comum::esperar(bomba->pid);
        ASSERT_TRUE(saida.starts_with("recusado EAGAIN ")) << saida;
        EXPECT_LE(std::stoi(saida.substr(16)), 512);

        auto m = u.correr(u.hostil, {"memoria"}, abi);
        EXPECT_EQ(m.saida, "recusado ENOMEM\n") << m.erro;
        auto f = u.correr(u.hostil, {"arquivo-grande", (u.site / "grande").string()}, abi);
        EXPECT_EQ(f.saida, "recusado EFBIG\n") << f.erro;
        if (tem_node()) {
            auto n = u.node({"processos", "1"}, abi);
            EXPECT_NE(n.saida.find("Max processes 512 512 processes"), std::string::npos) << n.saida;
            // The project's code yields the processor to the application.
            EXPECT_NE(n.saida.find("\nprioridade 10\n"), std::string::npos) << n.saida;
            EXPECT_NE(linha_do_lancador(n.erro).find("limites: 512 processos"), std::string::npos) << n.erro;
        }
    }
    // Root's processes are not bound by the user limit: the namespace's own
    // highest process number bounds them (where the kernel has one per
    // namespace; 300 more, the numbers never handed out again once they wrap).
    if (::geteuid() == 0) {
        auto cmd = u.comando(u.hostil, {"bomba"}, 0);
        cmd.argv.erase(cmd.argv.begin(), cmd.argv.begin() + 5);  // no setpriv: as root
        cmd.saida = comum::Saida::pipe();
        auto bomba = comum::iniciar_processo(cmd);
        ASSERT_TRUE(bomba) << bomba.error();
        std::string saida = ler_fd(bomba->saida);
        comum::fechar(bomba->saida);
        (void)comum::esperar(bomba->pid);
        ASSERT_TRUE(saida.starts_with("recusado EAGAIN ")) << saida;
        EXPECT_LE(std::stoi(saida.substr(16)), 812);
    }
    // Meanwhile (and after), the user outside is not starved of processes.
    auto fora = comum::executar(comum::OpcoesProcesso{{"/bin/true"}});
    ASSERT_TRUE(fora);
    EXPECT_EQ(fora->status, 0);
}

// What the launcher reads from the program's arguments, and the mounts it
// plans from that: the installation written and not run while pnpm installs,
// run and not written (but for its caches) while the development server runs.
TEST(EspacosDoSandbox, TipoDeExecucaoEMontagens) {
    using T = sandbox::Execucao::Tipo;
    struct CasoArgs {
        std::vector<std::string> args;
        T tipo;
        int porta;
    };
    const CasoArgs casos[] = {
        {{"/p/node_modules/nuxt/bin/nuxt.mjs", "dev", "--port", "43121", "--host", "127.0.0.1"}, T::Servidor, 43121},
        {{"x.mjs", "--port=8080"}, T::Servidor, 8080},
        {{"corepack.js", "pnpm@11.5.0", "install", "--ignore-scripts"}, T::Instalacao, 0},
        {{"x.mjs", "--port", "0"}, T::Outro, 0},
        {{"x.mjs", "--port", "70000"}, T::Outro, 0},
        {{"x.mjs", "--port", "80a"}, T::Outro, 0},
        {{"x.mjs", "--port"}, T::Outro, 0},
        {{"-c", "echo"}, T::Outro, 0},
    };
    for (const auto& k : casos) {
        auto e = sandbox::ler_execucao(k.args);
        EXPECT_EQ(e.tipo, k.tipo) << k.args.back();
        EXPECT_EQ(e.porta, k.porta) << k.args.back();
    }

    // The application's profiles for a project with its own installation.
    const std::string p = "/d/preview", s = p + "/sites/a", casa = p + "/casas/a";
    auto planejar = [&](const std::vector<fs::path>& escrita, const std::vector<fs::path>& execucao,
                        const std::vector<std::string>& args) {
        auto perfil = sandbox::ler_perfil(gerar_perfil("/usr/bin/node", p, escrita, {}, casa, "/d", execucao));
        EXPECT_TRUE(perfil) << perfil.error();
        sandbox::restringir_raizes(*perfil, [&](const std::string& pasta) {
            return pasta == p ? std::vector<std::string>{p + "/package.json"} : std::vector<std::string>{};
        });
        std::vector<std::string> lidos;
        for (const auto& f : perfil->leitura) lidos.push_back(f.caminho);
        // Reading in the preview folder: its Node.js, its installation and its
        // manifest, and the project's own installation (the home's own entry
        // is the profile's literal); the project's site and home are read
        // through their write rules.
        std::vector<std::string> esperado = {"/d", p + "/node_modules", p + "/node"};
        for (const auto& x : execucao) esperado.push_back(x.string());
        esperado.push_back(p + "/package.json");
        EXPECT_EQ(lidos, esperado);
        auto plano = sandbox::montar_plano(*perfil, "/tmp", 7);
        EXPECT_TRUE(plano);
        return sandbox::planejar_espaco(*plano, *perfil, sandbox::ler_execucao(args), 7, "/d");
    };
    auto dev = planejar({s}, {s + "/node_modules"}, {"nuxt.mjs", "dev", "--port", "3000"});
    EXPECT_EQ(dev.escrita, (std::vector<std::string>{s, casa}));
    EXPECT_EQ(dev.executaveis, std::vector<std::string>{s + "/node_modules"});
    EXPECT_EQ(dev.caches, (std::vector<std::string>{s + "/node_modules/.cache", s + "/node_modules/.vite"}));

    auto instalar_proprio = planejar({s, p + "/.corepack"}, {}, {"corepack.js", "install"});
    EXPECT_TRUE(instalar_proprio.executaveis.empty());
    EXPECT_TRUE(instalar_proprio.caches.empty());
    // The shared installation: the preview folder is written, its Node.js
    // still runs, its installation is written and does not run.
    auto instalar_partilhada = planejar({p}, {}, {"corepack.js", "install"});
    EXPECT_EQ(instalar_partilhada.executaveis, std::vector<std::string>{p + "/node"});
    EXPECT_TRUE(instalar_partilhada.caches.empty());
}

// The development server is ready when it answers, not when its port
// accepts: the sandbox's network forwards the port from the start, before
// the server inside listens. Waiting for the port returns only once a request
// gets the server's own answer.
TEST(EspacosDoSandbox, ProntoSoQuandoOServidorResponde) {
    std::string porque;
    if (!tem_espacos(porque)) GTEST_SKIP() << porque;
    if (!tem_node()) GTEST_SKIP() << "sem /usr/bin/node";
    Usuario u;
    auto cert = tls_local::carregar_ou_gerar((u.base / "tls").string());
    ASSERT_TRUE(cert) << cert.error();
    EXPECT_EQ(::lchown((u.base / "tls").c_str(), u.uid, u.gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(u.base / "tls")) EXPECT_EQ(::lchown(e.path().c_str(), u.uid, u.gid), 0);
    int porta = 0;
    {
        auto livre = Escuta::tcp();
        porta = livre->porta();
    }
    auto cmd = u.comando("/usr/bin/node", {"sonda.js", "https", cert->caminho_cert, cert->caminho_chave, "1500",
                                           "--port", std::to_string(porta)},
                         0, {}, {cert->caminho_cert, cert->caminho_chave});
    cmd.novo_grupo = true;
    auto filho = comum::iniciar_processo(cmd);
    ASSERT_TRUE(filho) << filho.error();
    EXPECT_TRUE(aguardar_porta(static_cast<std::uint16_t>(porta), *filho, std::chrono::seconds(60)));
    // The first request after that is the server's.
    auto r = comum::executar(comum::OpcoesProcesso{
        {"/usr/bin/curl", "-sk", "-m", "10", "https://127.0.0.1:" + std::to_string(porta) + "/"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->saida, "de dentro") << r->erro;
    ::kill(-filho->pid, SIGTERM);
    ::kill(filho->pid, SIGKILL);
    (void)comum::esperar(filho->pid);
}

// A host whose resolver is on its own loopback address (systemd-resolved's
// 127.0.0.53): names still resolve inside, through the address pasta maps to
// that resolver. A resolver elsewhere is left as the host has it. Runs as
// root for the fixture resolver (port 53) and the host's resolver file (a
// mount namespace of the test's own); the sandbox runs as a user.
TEST(EspacosDoSandbox, ResolvedorDoSistemaNoLoopback) {
    std::string porque;
    if (!tem_espacos(porque)) GTEST_SKIP() << porque;
    if (!tem_node()) GTEST_SKIP() << "sem /usr/bin/node";
    if (::geteuid() != 0) GTEST_SKIP() << "o resolvedor de teste escuta na porta 53: precisa de root";
    ServidorDns dns("127.83.0.1", {10, 1, 2, 3});
    ASSERT_TRUE(dns.erro().empty()) << dns.erro();
    Usuario u;
    struct Caso {
        std::string resolv;
        std::string servidores;  // as the program sees them
        std::string resposta;    // of the lookup
    };
    const Caso casos[] = {
        {"search exemplo.test\nnameserver 127.83.0.1\noptions edns0\n", "nameserver 169.254.1.1", "10.1.2.3"},
        // A resolver of the network (a documentation address, unreachable
        // here): the same file inside, and the fixture is never asked.
        {"nameserver 192.0.2.53\noptions timeout:1 attempts:1\n", "nameserver 192.0.2.53", ""},
    };
    int n = 0;
    for (const auto& k : casos) {
        SCOPED_TRACE(k.resolv);
        const fs::path arq = u.base / ("resolv-" + std::to_string(n++) + ".conf");
        teste::escrever(arq, k.resolv);
        const std::string nome = "sonda" + std::to_string(n) + ".selv.test";
        auto cmd = u.comando("/usr/bin/node", {"sonda.js", "dns", nome}, 0);
        std::string saida = correr_com_resolv(cmd, arq);
        auto fim = saida.find('\n');
        ASSERT_NE(fim, std::string::npos) << saida;
        EXPECT_EQ(saida.substr(0, fim), k.servidores);
        if (!k.resposta.empty()) {
            EXPECT_EQ(saida.substr(fim + 1), k.resposta + "\n");
            EXPECT_TRUE(dns.perguntas().contains(nome));
        } else {
            EXPECT_TRUE(saida.substr(fim + 1).starts_with("recusado")) << saida;
            EXPECT_FALSE(dns.perguntas().contains(nome));
        }
    }
}

namespace {

// A command ready for execve in a forked child of this (threaded) process:
// nothing is allocated after the fork.
struct Pronto {
    std::vector<std::string> args, amb;
    std::vector<char*> argv, envp;
    std::string pasta;
    explicit Pronto(const comum::OpcoesProcesso& c) : args(c.argv), pasta(c.pasta.value_or("/")) {
        for (const auto& [k, v] : *c.ambiente) amb.push_back(k + "=" + v);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : amb) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    [[noreturn]] void executar() {
        if (::chdir(pasta.c_str()) != 0) ::_exit(125);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
};

// The CPU time (clock ticks) of a process, and of every process whose command line holds the mark.
long cpu_de(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string t((std::istreambuf_iterator<char>(f)), {});
    auto p = t.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(t.substr(p + 2));
    std::string campo;
    long utime = 0, stime = 0;
    for (int i = 3; in >> campo; ++i) {
        if (i == 14) utime = std::stol(campo);
        if (i == 15) {
            stime = std::stol(campo);
            break;
        }
    }
    return utime + stime;
}
long cpu_com(const std::string& marca) {
    long total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string nome = e.path().filename().string();
        if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "cmdline");
        std::string c((std::istreambuf_iterator<char>(f)), {});
        if (c.find(marca) != std::string::npos) total += cpu_de(std::stoi(nome));
    }
    return total;
}

std::string ler_linha(int fd) {
    std::string l;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') l.push_back(c);
    return l;
}

// One stretch of the application's spinner beside four sandboxed spinners,
// all on one CPU, the application (its spinner and the launcher) in a
// session of its own: the spinner's share of the CPU the two sides got.
struct Partilha {
    double app = 0;
    std::string saida;  // the sandbox's lines
};
Partilha medir_partilha(const Usuario& u, bool com_setsid, int cpu) {
    const std::string marca = "selv-girar-" + std::to_string(::getpid()) + (com_setsid ? "-setsid" : "-simples");
    Pronto pr(u.comando(u.hostil, {"girar", "4", com_setsid ? "setsid" : "simples", marca}, 0));
    int saida[2], info[2];
    if (::pipe2(saida, O_CLOEXEC) != 0 || ::pipe2(info, O_CLOEXEC) != 0) return {};
    pid_t app = ::fork();
    if (app == 0) {
        ::setsid();
        cpu_set_t m;
        CPU_ZERO(&m);
        CPU_SET(cpu, &m);
        if (::sched_setaffinity(0, sizeof m, &m) != 0) ::_exit(125);
        pid_t giro = ::fork();
        if (giro == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
            ::close(saida[1]);
            ::close(info[1]);
            volatile unsigned long n = 0;
            for (;;) n = n + 1;
        }
        pid_t lancador = ::fork();
        if (lancador == 0) {
            ::setpgid(0, 0);
            ::dup2(saida[1], 1);
            int nulo = ::open("/dev/null", O_RDONLY);
            ::dup2(nulo, 0);
            pr.executar();
        }
        const pid_t pids[2] = {giro, lancador};
        (void)!::write(info[1], pids, sizeof pids);
        ::waitpid(lancador, nullptr, 0);
        ::kill(giro, SIGKILL);
        ::waitpid(giro, nullptr, 0);
        ::_exit(0);
    }
    ::close(saida[1]);
    ::close(info[1]);
    pid_t pids[2] = {-1, -1};
    const bool lidos = ::read(info[0], pids, sizeof pids) == sizeof pids;
    ::close(info[0]);
    Partilha r;
    for (std::string l; lidos && (l = ler_linha(saida[0])) != "pronto";) {
        if (l.empty()) break;
        r.saida += l + "\n";
    }
    if (lidos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long a0 = cpu_de(pids[0]), s0 = cpu_com(marca);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long a1 = cpu_de(pids[0]), s1 = cpu_com(marca);
        if (a1 - a0 + s1 - s0 > 0) r.app = double(a1 - a0) / double(a1 - a0 + s1 - s0);
        ::kill(pids[1], SIGTERM);
    }
    r.saida += ler_fd(saida[0]);
    ::close(saida[0]);
    ::waitpid(app, nullptr, 0);
    return r;
}

// The host's default gateways (IPv4, IPv6), empty where it has none.
std::pair<std::string, std::string> gateways_do_host() {
    std::pair<std::string, std::string> g;
    std::ifstream f4("/proc/net/route");
    for (std::string l; std::getline(f4, l);) {
        std::istringstream in(l);
        std::string ifc, dest, gw;
        in >> ifc >> dest >> gw;
        if (dest == "00000000" && ifc != "lo" && gw != "00000000") {
            in_addr a{static_cast<in_addr_t>(std::stoul(gw, nullptr, 16))};
            g.first = ::inet_ntoa(a);
        }
    }
    std::ifstream f6("/proc/net/ipv6_route");
    for (std::string l; std::getline(f6, l);) {
        std::istringstream in(l);
        std::string dest, plen, orig, oplen, prox, metrica, ref, uso, flags, ifc;
        in >> dest >> plen >> orig >> oplen >> prox >> metrica >> ref >> uso >> flags >> ifc;
        if (dest != std::string(32, '0') || plen != "00" || ifc == "lo" || prox == std::string(32, '0')) continue;
        if (std::stoul(flags, nullptr, 16) & 0x0200) continue;  // a reject route
        in6_addr a{};
        for (int i = 0; i < 16; ++i) a.s6_addr[i] = static_cast<unsigned char>(std::stoul(prox.substr(i * 2, 2), nullptr, 16));
        char b[INET6_ADDRSTRLEN];
        g.second = ::inet_ntop(AF_INET6, &a, b, sizeof b);
    }
    return g;
}

}  // namespace

// The lower priority holds whatever the project does with sessions: a
// spinner of the application keeps its share of one CPU beside sandboxed
// spinners that start sessions of their own (each new session would get a
// scheduling group of its own at full weight). The sandbox's scheduling
// group runs at nice 10, and a program inside can change neither that nor
// its session.
TEST(EspacosDoSandbox, PrioridadeResisteANovasSessoes) {
    std::string porque;
    if (!tem_espacos(porque)) GTEST_SKIP() << porque;
    if (!fs::exists("/proc/self/autogroup")) GTEST_SKIP() << "kernel sem grupos de escalonamento por sessão";
    Usuario u;
    auto a = u.correr(u.hostil, {"autogrupo"}, 0);
    EXPECT_EQ(a.saida, "nice 10\nrecusado EACCES\n") << a.erro;
    auto s = u.correr(u.hostil, {"setsid"}, 0);
    EXPECT_EQ(s.saida, "recusado EPERM\n") << s.erro;

    cpu_set_t meu;
    ASSERT_EQ(::sched_getaffinity(0, sizeof meu, &meu), 0);
    int cpu = 0;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &meu)) cpu = i;
    auto simples = medir_partilha(u, false, cpu);
    auto com_setsid = medir_partilha(u, true, cpu);
    EXPECT_NE(com_setsid.saida.find("setsid feito 0 recusado EPERM 4"), std::string::npos) << com_setsid.saida;
    EXPECT_NE(simples.saida.find("cpu "), std::string::npos) << simples.saida;
    ASSERT_GT(simples.app, 0.0);
    EXPECT_GE(com_setsid.app / simples.app, 0.8)
        << "parte da aplicação: " << simples.app << " ao lado de giros simples, " << com_setsid.app
        << " ao lado de giros com setsid";
}

// The sandboxed program cannot open the terminal the launcher was started
// from, neither to write on it nor to read it.
TEST(EspacosDoSandbox, TerminalFechado) {
    std::string porque;
    if (!tem_espacos(porque)) GTEST_SKIP() << porque;
    Usuario u;
    int mestre = -1, escravo = -1;
    ASSERT_EQ(::openpty(&mestre, &escravo, nullptr, nullptr, nullptr), 0);
    for (int abi : versoes()) {
        SCOPED_TRACE("ABI máxima " + std::to_string(abi));
        Pronto pr(u.comando(u.hostil, {"tty"}, abi));
        int saida[2];
        ASSERT_EQ(::pipe2(saida, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            // A terminal session: the terminal is the controlling one, on standard input and error.
            ::setsid();
            if (::ioctl(escravo, TIOCSCTTY, 0) != 0) ::_exit(125);
            ::dup2(escravo, 0);
            ::dup2(escravo, 2);
            ::dup2(saida[1], 1);
            pr.executar();
        }
        ::close(saida[1]);
        std::string r = ler_fd(saida[0]);
        ::close(saida[0]);
        ::waitpid(pid, nullptr, 0);
        EXPECT_TRUE(r.starts_with("recusado ")) << r;
        EXPECT_EQ(r.find("feito"), std::string::npos) << r;
        EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 2) << r;
    }
    std::string no_terminal;
    ::fcntl(mestre, F_SETFL, O_NONBLOCK);
    char b[4096];
    for (ssize_t n; (n = ::read(mestre, b, sizeof b)) > 0;) no_terminal.append(b, static_cast<std::size_t>(n));
    EXPECT_EQ(no_terminal.find("ESCAPOU"), std::string::npos) << no_terminal;
    ::close(mestre);
    ::close(escravo);
}

// The program starts when its network is there: many sandboxes started at
// once all reach the host's gateways (IPv4, and IPv6 where the host has a
// route), none finds the network unreachable.
TEST(EspacosDoSandbox, RedeProntaQuandoOProgramaComeca) {
    std::string porque;
    if (!tem_espacos(porque)) GTEST_SKIP() << porque;
    auto [gw4, gw6] = gateways_do_host();
    if (gw4.empty() && gw6.empty()) GTEST_SKIP() << "o host não tem rota padrão";
    Usuario u;
    std::vector<std::string> args = {"tcp"};
    if (!gw4.empty()) args.insert(args.end(), {gw4, "9"});
    if (!gw6.empty()) args.insert(args.end(), {gw6, "9"});
    const auto linhas = static_cast<long>(args.size() / 2);
    std::vector<comum::Filho> filhos;
    for (int i = 0; i < 50; ++i) {
        auto cmd = u.comando(u.hostil, args, 0);
        cmd.saida = comum::Saida::pipe();
        cmd.erro = comum::Saida::pipe();
        auto f = comum::iniciar_processo(cmd);
        ASSERT_TRUE(f) << f.error();
        filhos.push_back(*f);
    }
    int inalcancavel = 0;
    for (auto& f : filhos) {
        std::string r = ler_fd(f.saida);
        std::string e = ler_fd(f.erro);
        comum::fechar(f.saida);
        comum::fechar(f.erro);
        auto st = comum::esperar(f.pid);
        EXPECT_TRUE(st && *st == 0) << r << e;
        EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), linhas) << r << e;
        if (r.find("ENETUNREACH") != std::string::npos) ++inalcancavel;
    }
    EXPECT_EQ(inalcancavel, 0) << "de 50 programas";

    // A host whose IPv6 route the network program does not copy: the
    // program still runs, with its IPv4 network, once that is there.
    if (gw4.empty() || gw6.empty() || !selv_config::BUILD_TESTE) return;
    const fs::path so_ipv4 = u.bin / "pasta-ipv4";
    teste::escrever(so_ipv4, "#!/bin/sh\nexec /usr/bin/pasta -4 \"$@\"\n");
    fs::permissions(so_ipv4, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                 fs::perms::group_exec | fs::perms::others_exec);
    auto cmd = u.comando(u.hostil, {"tcp", gw4, "9"}, 0);
    (*cmd.ambiente)["SELV_SANDBOX_PASTA"] = so_ipv4.string();
    auto r = comum::executar(cmd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 0) << r->erro;
    EXPECT_TRUE(r->saida.starts_with("feito") || r->saida.starts_with("recusado")) << r->saida << r->erro;
    EXPECT_EQ(r->saida.find("ENETUNREACH"), std::string::npos) << r->saida;
    EXPECT_NE(linha_do_lancador(r->erro).find("sem rota IPv6"), std::string::npos) << r->erro;
}

// Whole or not at all: where the sandbox's namespaces or its network cannot
// be made, nothing runs, and the launcher's last line says why and what to
// do; that line, not the network program's own messages (kept in the log),
// is what the page is told.
TEST(EspacosDoSandbox, InteiroOuNada) {
    std::string porque;
    if (!tem_espacos(porque)) GTEST_SKIP() << porque;
    if (!selv_config::BUILD_TESTE) GTEST_SKIP() << "precisa de um lançador de teste";
    Usuario u;
    const fs::path pasta_falha = u.bin / "pasta-falha";
    teste::escrever(pasta_falha,
                    "#!/bin/sh\necho 'Failed to send 57 bytes to syslog' >&2\n"
                    "echo \"Couldn't open network namespace /proc/$$/ns/net\" >&2\nexit 1\n");
    fs::permissions(pasta_falha, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                     fs::perms::group_exec | fs::perms::others_exec);
    struct Caso {
        std::string nome;
        std::vector<std::string> antes;  // runs the launcher
        std::string pasta;               // the network program, when not the system's
        std::vector<std::string> motivo;
        std::string no_registro;
    };
    const Caso casos[] = {
        {"espaços de utilizador recusados", {u.hostil, "sem-userns", "recusados"}, "",
         {"espaços próprios", "AppArmor", "espaços de utilizador sem privilégios"}, ""},
        {"limite de espaços de utilizador 0", {u.hostil, "sem-userns", "limite"}, "",
         {"espaços próprios", "user.max_user_namespaces", "espaços de utilizador sem privilégios"}, ""},
        {"sem pasta", {}, "/nao/existe/pasta", {"pasta", "passt"}, ""},
        {"pasta falha", {}, pasta_falha.string(), {"a rede do sandbox não pôde ser ligada"},
         "selv-sandbox: pasta: Couldn't open network namespace"},
    };
    for (const auto& k : casos) {
        SCOPED_TRACE(k.nome);
        auto cmd = u.comando(u.hostil, {"ola"}, 0);
        auto l = std::find(cmd.argv.begin(), cmd.argv.end(), u.lancador);
        ASSERT_NE(l, cmd.argv.end());
        cmd.argv.insert(l, k.antes.begin(), k.antes.end());
        if (!k.pasta.empty()) (*cmd.ambiente)["SELV_SANDBOX_PASTA"] = k.pasta;
        auto r = comum::executar(cmd);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 126) << r->erro;
        EXPECT_EQ(r->saida, "") << "o programa correu";
        const std::string motivo = preview_local::ultimas_linhas(r->erro, preview_local::LIMITE_FALHA - 26);
        EXPECT_TRUE(motivo.starts_with("selv-sandbox: ")) << motivo;
        EXPECT_TRUE(motivo.ends_with("o programa não foi executado")) << motivo;
        EXPECT_EQ(motivo.find(" | "), std::string::npos) << motivo;
        for (const auto& m : k.motivo) EXPECT_NE(motivo.find(m), std::string::npos) << m << ": " << motivo;
        // The same line when a package installation was refused.
        EXPECT_EQ(preview_local::explicar_falha_instalacao(r->erro, r->status, u.preview),
                  "a instalação dos pacotes falhou: " + motivo)
            << r->erro;
        if (!k.no_registro.empty()) {
            EXPECT_NE(r->erro.find(k.no_registro), std::string::npos) << r->erro;
        }
    }
}
