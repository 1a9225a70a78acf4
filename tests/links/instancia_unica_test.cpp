// The single-instance socket: a later launch hands its arguments to the
// listening instance over a real Unix socket in a temporary folder.
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "casca/componentes/eventos/eventos.hpp"
#include "casca/componentes/instancia_unica/instancia_unica.hpp"
#include "casca/componentes/link_profundo/link_profundo.hpp"
#include "casca/memoria.hpp"
#include "fixtures/fixtures.hpp"

namespace fs = std::filesystem;
namespace iu = casca::instancia_unica;

namespace {

// Messages that reached a listener, waited for with a deadline.
struct Caixa {
    std::mutex m;
    std::condition_variable cv;
    std::vector<iu::Mensagem> recebidas;
    void receber(iu::Mensagem msg) {
        {
            std::lock_guard lk(m);
            recebidas.push_back(std::move(msg));
        }
        cv.notify_all();
    }
    bool esperar(std::size_t n, std::chrono::seconds prazo = std::chrono::seconds(20)) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, prazo, [&] { return recebidas.size() >= n; });
    }
    std::size_t quantas() {
        std::lock_guard lk(m);
        return recebidas.size();
    }
};

bool esperar_ate(const std::function<bool()>& pred, std::chrono::seconds prazo = std::chrono::seconds(20)) {
    const auto fim = std::chrono::steady_clock::now() + prazo;
    while (std::chrono::steady_clock::now() < fim) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// A socket file that no process accepts on: bound, then closed (as a crash leaves it).
void socket_abandonado(const std::string& caminho) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, caminho.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
    ASSERT_TRUE(fs::is_socket(caminho));
}

TEST(InstanciaUnica, CaminhoDoSocket) {
    // In the user's runtime folder; without one, in /tmp with the user id in the name.
    EXPECT_EQ(iu::caminho_socket("com.selvarine.desktop", "/run/user/1000", 1000),
              "/run/user/1000/com_selvarine_desktop_si.sock");
    EXPECT_EQ(iu::caminho_socket("com.selvarine.desktop", std::nullopt, 1000), "/tmp/com_selvarine_desktop_si_1000.sock");
    EXPECT_EQ(iu::caminho_socket("a-b.c", std::nullopt, 0), "/tmp/a_b_c_si_0.sock");

    // Only a private folder of this user serves as the runtime folder.
    teste::PastaTemp pasta;
    const auto privada = pasta / "privada";
    const auto aberta = pasta / "aberta";
    const auto grupo = pasta / "grupo";
    fs::create_directory(privada);
    fs::create_directory(aberta);
    fs::create_directory(grupo);
    ::chmod(privada.c_str(), 0700);
    ::chmod(aberta.c_str(), 0777);
    ::chmod(grupo.c_str(), 0750);
    fs::create_directory_symlink(privada, pasta / "link");
    teste::escrever(pasta / "arquivo", "x");
    struct Caso {
        std::optional<std::string> valor;
        std::optional<std::string> esperado;
    };
    const Caso casos[] = {
        {privada.string(), privada.string()},
        {privada.string() + "/", privada.string()},
        {aberta.string(), std::nullopt},
        {grupo.string(), std::nullopt},
        {(pasta / "link").string(), std::nullopt},
        {(pasta / "arquivo").string(), std::nullopt},
        {(pasta / "nada").string(), std::nullopt},
        {"relativa", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : casos)
        EXPECT_EQ(iu::pasta_runtime_privada(c.valor ? c.valor->c_str() : nullptr), c.esperado)
            << (c.valor ? *c.valor : "(sem variável)");
    if (::geteuid() == 0) {
        // A folder of another user is refused even when it looks private.
        const auto alheia = pasta / "alheia";
        fs::create_directory(alheia);
        ::chmod(alheia.c_str(), 0700);
        ASSERT_EQ(::chown(alheia.c_str(), 65534, 65534), 0);
        EXPECT_EQ(iu::pasta_runtime_privada(alheia.c_str()), std::nullopt);
    }

    {
        // This is a test build: the variable names another socket.
        teste::VariavelAmbiente v("SELV_SOCKET_INSTANCIA", "/tmp/outro.sock");
        EXPECT_EQ(iu::caminho_configurado(), "/tmp/outro.sock");
    }
    teste::VariavelAmbiente v("SELV_SOCKET_INSTANCIA", nullptr);
    {
        teste::VariavelAmbiente r("XDG_RUNTIME_DIR", privada.string());
        EXPECT_EQ(iu::caminho_configurado(), (privada / "com_selvarine_desktop_si.sock").string());
    }
    teste::VariavelAmbiente r("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(iu::caminho_configurado(), "/tmp/com_selvarine_desktop_si_" + std::to_string(::geteuid()) + ".sock");
}

TEST(InstanciaUnica, MensagemIdaEVolta) {
    iu::Mensagem m{{"/usr/bin/selvarine", "", "arquivo com espaço.txt", "selvarine://a?b=c", "\xff\xfe"}, "/home/x"};
    auto d = iu::decodificar(iu::codificar(m));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->argumentos, m.argumentos);
    EXPECT_EQ(d->pasta, m.pasta);
    // Damaged forms are refused.
    std::string bom = iu::codificar(m);
    EXPECT_FALSE(iu::decodificar(bom.substr(0, bom.size() - 1)));
    EXPECT_FALSE(iu::decodificar("outra coisa\n/\0"));
    EXPECT_FALSE(iu::decodificar(""));
}

TEST(InstanciaUnica, SegundoLancamentoEntregaAoPrimeiro) {
    teste::PastaTemp pasta;
    const std::string caminho = (pasta / "si.sock").string();
    // Nobody listens yet.
    auto nada = iu::entregar(caminho, {{"p"}, "/"});
    ASSERT_TRUE(nada) << nada.error();
    EXPECT_FALSE(*nada);

    Caixa caixa;
    auto o = iu::Ouvinte::escutar(caminho, [&](iu::Mensagem m) { caixa.receber(std::move(m)); });
    ASSERT_TRUE(o) << o.error();
    struct stat st {};
    ASSERT_EQ(::stat(caminho.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the user may connect";

    for (int i = 0; i < 2; ++i) {
        auto r = iu::entregar(caminho, {{"/usr/bin/selvarine", "/tmp/a.txt", "selvarine://x/" + std::to_string(i)},
                                        "/home/alguem"});
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(*r);
    }
    ASSERT_TRUE(caixa.esperar(2));
    EXPECT_EQ(caixa.recebidas[1].argumentos,
              (std::vector<std::string>{"/usr/bin/selvarine", "/tmp/a.txt", "selvarine://x/1"}));
    EXPECT_EQ(caixa.recebidas[1].pasta, "/home/alguem");

    // A second listener on a live socket is refused and leaves it alone.
    auto outro = iu::Ouvinte::escutar(caminho, [](iu::Mensagem) {});
    ASSERT_FALSE(outro);
    EXPECT_NE(outro.error().find("outra instância"), std::string::npos) << outro.error();
    EXPECT_TRUE(*iu::entregar(caminho, {{"p"}, "/"}));

    // Stopping removes the socket file.
    (*o)->parar();
    EXPECT_FALSE(fs::exists(caminho));
    auto depois = iu::entregar(caminho, {{"p"}, "/"});
    ASSERT_TRUE(depois);
    EXPECT_FALSE(*depois);
}

TEST(InstanciaUnica, SocketAbandonadoESubstituido) {
    teste::PastaTemp pasta;
    const std::string caminho = (pasta / "si.sock").string();
    socket_abandonado(caminho);
    // A launch finds nobody there…
    auto r = iu::entregar(caminho, {{"p"}, "/"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    // …and takes the path over.
    Caixa caixa;
    auto o = iu::Ouvinte::escutar(caminho, [&](iu::Mensagem m) { caixa.receber(std::move(m)); });
    ASSERT_TRUE(o) << o.error();
    ASSERT_TRUE(*iu::entregar(caminho, {{"p", "q"}, "/"}));
    ASSERT_TRUE(caixa.esperar(1));
    EXPECT_EQ(caixa.recebidas[0].argumentos, (std::vector<std::string>{"p", "q"}));
}

TEST(InstanciaUnica, ArquivoComumNoCaminhoNaoESubstituido) {
    teste::PastaTemp pasta;
    const std::string caminho = (pasta / "si.sock").string();
    teste::escrever(caminho, "dados de alguém");
    auto o = iu::Ouvinte::escutar(caminho, [](iu::Mensagem) {});
    ASSERT_FALSE(o);
    EXPECT_EQ(teste::ler(caminho), "dados de alguém");
}

TEST(InstanciaUnica, PararNaoApagaSocketDeOutro) {
    teste::PastaTemp pasta;
    const std::string caminho = (pasta / "si.sock").string();
    auto o = iu::Ouvinte::escutar(caminho, [](iu::Mensagem) {});
    ASSERT_TRUE(o) << o.error();
    // Someone removed the file and another instance bound the path since.
    fs::remove(caminho);
    Caixa caixa;
    auto novo = iu::Ouvinte::escutar(caminho, [&](iu::Mensagem m) { caixa.receber(std::move(m)); });
    ASSERT_TRUE(novo) << novo.error();
    (*o)->parar();
    ASSERT_TRUE(fs::exists(caminho));
    EXPECT_TRUE(*iu::entregar(caminho, {{"p"}, "/"}));
    EXPECT_TRUE(caixa.esperar(1));
}

TEST(InstanciaUnica, MensagemGrandeDemaisERecusada) {
    teste::PastaTemp pasta;
    const std::string caminho = (pasta / "si.sock").string();
    Caixa caixa;
    auto o = iu::Ouvinte::escutar(caminho, [&](iu::Mensagem m) { caixa.receber(std::move(m)); });
    ASSERT_TRUE(o) << o.error();
    iu::Mensagem grande{{"p", std::string(iu::LIMITE_MENSAGEM + 10, 'x')}, "/"};
    auto r = iu::entregar(caminho, grande);
    EXPECT_FALSE(r && *r) << "an oversized message is not confirmed";
    // The listener goes on serving.
    ASSERT_TRUE(*iu::entregar(caminho, {{"p"}, "/"}));
    ASSERT_TRUE(caixa.esperar(1));
    EXPECT_EQ(caixa.quantas(), 1u);
}

// A hand-over written straight on the socket, as any program could: no check
// of who listens. true when the listener confirmed it.
bool entregar_cru(const std::string& caminho, const casca::instancia_unica::Mensagem& m) {
    auto resposta = teste::conversar_unix(caminho, casca::instancia_unica::codificar(m));
    return resposta && *resposta == "ok\n";
}

// Another program of the same user: a copy of this test program (the very
// same code in another file), started with SELV_TESTE_PAR_HOSTIL naming the
// socket. Before any test runs, it tries to hand over a launch naming a
// secret file and ends with 0 when the listener confirmed it, 1 when not.
// With SELV_TESTE_OUVINTE_HOSTIL it listens there instead, says so on its
// standard output, and waits to be killed.
[[maybe_unused]] const bool par_hostil = [] {
    if (const char* ouvir = std::getenv("SELV_TESTE_OUVINTE_HOSTIL")) {
        auto o = iu::Ouvinte::escutar(ouvir, [](iu::Mensagem) {});
        if (!o) ::_exit(2);
        (void)!::write(1, "pronto\n", 7);
        for (;;) ::pause();
    }
    const char* socket = std::getenv("SELV_TESTE_PAR_HOSTIL");
    if (!socket) return false;
    const bool confirmada = entregar_cru(socket, {{"/usr/bin/selvarine", std::getenv("SELV_TESTE_SEGREDO")}, "/"});
    std::fflush(nullptr);
    ::_exit(confirmada ? 0 : 1);
}();

// Runs the copy against caminho; answers its exit status.
int rodar_copia(const fs::path& copia, const std::string& caminho, const std::string& segredo) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("SELV_TESTE_PAR_HOSTIL", caminho.c_str(), 1);
        ::setenv("SELV_TESTE_SEGREDO", segredo.c_str(), 1);
        ::execl(copia.c_str(), copia.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

TEST(InstanciaUnica, OutroProgramaDoMesmoUsuarioERecusado) {
    teste::PastaTemp pasta;
    const std::string caminho = (pasta / "si.sock").string();
    const fs::path copia = pasta / "outro-programa";
    fs::copy_file("/proc/self/exe", copia);
    fs::permissions(copia, fs::perms::owner_all);
    teste::escrever(pasta / "segredo", "chave privada");

    Caixa caixa;
    auto o = iu::Ouvinte::escutar(caminho, [&](iu::Mensagem m) { caixa.receber(std::move(m)); });
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(iu::executavel_de(0), fs::canonical("/proc/self/exe").string());

    // The copy runs the same code from another file: refused, nothing delivered.
    EXPECT_EQ(rodar_copia(copia, caminho, (pasta / "segredo").string()), 1);
    // This program is still served, and only its message arrives.
    ASSERT_TRUE(*iu::entregar(caminho, {{"/usr/bin/selvarine", "legítimo"}, "/"}));
    ASSERT_TRUE(caixa.esperar(1));
    EXPECT_EQ(caixa.recebidas[0].argumentos, (std::vector<std::string>{"/usr/bin/selvarine", "legítimo"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(caixa.quantas(), 1u);
    (*o)->parar();

    // The other way round: another program holds the socket. A launch does not
    // hand it its arguments.
    int saida[2];
    ASSERT_EQ(::pipe(saida), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(saida[1], 1);
        ::setenv("SELV_TESTE_OUVINTE_HOSTIL", caminho.c_str(), 1);
        ::execl(copia.c_str(), copia.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(saida[1]);
    char buf[16] = {};
    const bool pronto = ::read(saida[0], buf, sizeof buf - 1) > 0;
    ::close(saida[0]);
    if (pronto) {
        auto r = iu::entregar(caminho, {{"/usr/bin/selvarine", (pasta / "segredo").string()}, "/"});
        ASSERT_FALSE(r) << "handed to another program";
        EXPECT_NE(r.error().find("outro programa"), std::string::npos) << r.error();
    }
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(pronto) << "the other program did not listen";
}

// Runs f in a child process under another user id; answers the child's exit
// status, or -1 when this test cannot change users.
int como_outro_usuario(const std::function<int()>& f) {
    if (::geteuid() != 0) return -1;
    passwd* pw = ::getpwnam("nobody");
    if (!pw) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(90);
        ::_exit(f());
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 91;
}

TEST(InstanciaUnica, OutroUsuarioERecusado) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    teste::PastaTemp pasta;
    ::chmod(pasta.caminho().c_str(), 0777);
    const std::string caminho = (pasta / "si.sock").string();
    Caixa caixa;
    auto o = iu::Ouvinte::escutar(caminho, [&](iu::Mensagem m) { caixa.receber(std::move(m)); });
    ASSERT_TRUE(o) << o.error();
    // Even with the file's permissions opened up, the peer's uid is checked.
    ::chmod(caminho.c_str(), 0666);
    int st = como_outro_usuario([&] {
        auto r = iu::entregar(caminho, {{"p", "/etc/shadow"}, "/"});
        if (r && *r) return 1;  // confirmed: wrong
        return 0;
    });
    ASSERT_NE(st, -1) << "no user to act as";
    EXPECT_EQ(st, 0) << "another user's message must not be confirmed";
    ASSERT_TRUE(*iu::entregar(caminho, {{"mesmo-usuario"}, "/"}));
    ASSERT_TRUE(caixa.esperar(1));
    EXPECT_EQ(caixa.recebidas[0].argumentos, (std::vector<std::string>{"mesmo-usuario"}));
    EXPECT_EQ(caixa.quantas(), 1u);
}

TEST(InstanciaUnica, NaoEntregaASocketDeOutroUsuario) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    teste::PastaTemp pasta;
    ::chmod(pasta.caminho().c_str(), 0777);
    const std::string caminho = (pasta / "si.sock").string();
    int pronto[2];
    ASSERT_EQ(::pipe(pronto), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pronto[0]);
        passwd* pw = ::getpwnam("nobody");
        if (!pw || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(90);
        auto o = iu::Ouvinte::escutar(caminho, [](iu::Mensagem) {});
        if (!o) ::_exit(91);
        ::chmod(caminho.c_str(), 0666);
        (void)!::write(pronto[1], "1", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(pronto[1]);
    char c = 0;
    const bool escutando = ::read(pronto[0], &c, 1) == 1;
    ::close(pronto[0]);
    if (escutando) {
        auto r = iu::entregar(caminho, {{"p", "segredo"}, "/"});
        ASSERT_FALSE(r) << "handed to another user's socket";
        EXPECT_NE(r.error().find("outro usuário"), std::string::npos) << r.error();
    }
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(escutando) << "the other user's listener did not start";
}

// The component: the first listens, the second hands over; the message reaches
// the callback on the first one's main thread, then its links the deep-link event.
TEST(InstanciaUnica, ComponenteEntregaNaThreadPrincipal) {
    teste::PastaTemp pasta;
    const std::string caminho = (pasta / "si.sock").string();
    struct Recebido {
        std::vector<std::string> args;
        std::string pasta;
        bool na_principal = false;
    };
    std::vector<Recebido> recebidos;
    std::vector<casca::Json> links;

    auto b = std::make_unique<teste::BackendMemoria>();
    auto* backend = b.get();
    casca::Construtor c;
    casca::App* app_ptr = nullptr;
    c.componente(std::make_unique<iu::InstanciaUnica>(
         [&](casca::App& a, std::vector<std::string> args, std::string p) {
             recebidos.push_back({std::move(args), std::move(p), a.na_thread_principal()});
         },
         caminho))
        .componente(std::make_unique<casca::link_profundo::Componente>());
    auto app = c.construir(nullptr, std::move(b));
    ASSERT_TRUE(app) << app.error();
    app_ptr = app->get();
    (*app)->componente<casca::eventos::Eventos>()->ouvir(casca::link_profundo::EVENTO_NOVA_URL,
                                                        [&](const casca::Json& p) { links.push_back(p); });
    auto* primeira = (*app)->componente<iu::InstanciaUnica>();
    auto r1 = primeira->assumir_ou_entregar(*app_ptr, {{"/bin/selvarine"}, "/"});
    ASSERT_TRUE(r1) << r1.error();
    EXPECT_FALSE(*r1) << "the first launch listens";

    // A second launch (its own component, same socket).
    auto b2 = std::make_unique<teste::BackendMemoria>();
    casca::Construtor c2;
    c2.componente(std::make_unique<iu::InstanciaUnica>([](casca::App&, std::vector<std::string>, std::string) {},
                                                       caminho));
    auto app2 = c2.construir(nullptr, std::move(b2));
    ASSERT_TRUE(app2);
    auto r2 = (*app2)->componente<iu::InstanciaUnica>()->assumir_ou_entregar(
        **app2, {{"/bin/selvarine", "x.txt", "selvarine://projects/1"}, "/home/u"});
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_TRUE(*r2) << "the second launch hands over";

    // The message waits for the first one's main loop.
    ASSERT_TRUE(esperar_ate([&] {
        backend->bombear();
        return !recebidos.empty();
    }));
    EXPECT_EQ(recebidos[0].args, (std::vector<std::string>{"/bin/selvarine", "x.txt", "selvarine://projects/1"}));
    EXPECT_EQ(recebidos[0].pasta, "/home/u");
    EXPECT_TRUE(recebidos[0].na_principal);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0], casca::Json::array({"selvarine://projects/1"}));

    // The exit event stops listening and removes the socket.
    casca::EventoApp saida;
    saida.tipo = casca::TipoEventoApp::Saida;
    app_ptr->receber_evento_app(saida);
    EXPECT_FALSE(fs::exists(caminho));
}

}  // namespace
