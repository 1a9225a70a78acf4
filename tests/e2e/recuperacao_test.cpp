// A window that loses its page comes back by itself, end to end with the real
// application under Xvfb: the web application stops and starts again on the
// same port, hangs and answers again, the page's web process or WebKit's
// network process is killed, a deep link arrives while the web application is
// away, and the menu's reload runs on a page that is not there.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/aplicacao.hpp"
#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using e2e::Json;
using namespace std::chrono_literals;

namespace {

// The web application's page: it records each load with its address.
std::string pagina(const std::string& extra = {}, const std::string& fundo = "#14161e") {
    return "<!doctype html><html><head><meta charset=utf-8><title>Selvarine</title><script>" +
           e2e::script_registro() + e2e::script_medidas() + extra + "</script></head><body style=\"background:" +
           fundo + ";color:#eee;font:24px sans-serif\"><h1>Meus projetos</h1></body></html>";
}

// Where the window shows its page's background: the offline page's is
// #0b0c12, the fixture page's #14161e.
constexpr int X_FUNDO = 12, Y_FUNDO = 860;
constexpr const char* FUNDO_OFFLINE = "srgb(11,12,18)";
constexpr const char* FUNDO_PAGINA = "srgb(20,22,30)";

struct Cenario {
    teste::PastaTemp pasta;
    std::string dados = (pasta / "dados").string();
    Cenario() { fs::create_directories(dados); }
    std::map<std::string, std::string> ambiente(int porta) const {
        return {{"XDG_DATA_HOME", dados},
                {"HOME", pasta.caminho().string()},
                {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(porta)},
                {"LANGUAGE", ""},
                {"LC_ALL", ""},
                {"LC_MESSAGES", ""},
                {"LANG", "pt_BR.UTF-8"}};
    }
};

// The web application, which the test stops and starts again on its port.
struct AplicacaoWeb {
    const Cenario& c;
    int porta;
    std::unique_ptr<e2e::WebApp> web;
    explicit AplicacaoWeb(const Cenario& cen) : c(cen), porta(e2e::porta_livre()) { ligar(); }
    void ligar() {
        web = std::make_unique<e2e::WebApp>(c.dados, porta);
        for (const char* rota : {"/projects", "/templates", "/sites/abc"}) web->pagina(rota, pagina());
    }
    void desligar() { web.reset(); }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(porta); }
};

// The descendants of a process whose name begins with prefixo (the kernel
// keeps 15 characters of a name).
std::vector<pid_t> descendentes(pid_t raiz, const std::string& prefixo) {
    std::vector<pid_t> fila{raiz}, achados;
    for (std::size_t i = 0; i < fila.size(); ++i) {
        std::error_code ec;
        for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(fila[i]) + "/task", ec)) {
            std::ifstream filhos(t.path() / "children");
            pid_t f;
            while (filhos >> f) {
                fila.push_back(f);
                std::string nome = teste::ler("/proc/" + std::to_string(f) + "/comm");
                if (nome.starts_with(prefixo)) achados.push_back(f);
            }
        }
    }
    return achados;
}

std::vector<pid_t> processos_web(pid_t raiz) { return descendentes(raiz, "WebKitWebProces"); }

// Kills every web process of the application; the ones killed.
std::set<pid_t> matar_processos_web(pid_t app) {
    std::set<pid_t> mortos;
    for (pid_t p : processos_web(app))
        if (::kill(p, SIGKILL) == 0) mortos.insert(p);
    return mortos;
}

// The number of lines of the application's standard error holding a text.
std::size_t linhas_com(const e2e::Aplicacao& app, const std::string& texto) {
    std::size_t n = 0;
    const std::string saida = app.saida_erro();
    for (std::size_t p = 0; (p = saida.find(texto, p)) != std::string::npos; p += texto.size()) ++n;
    return n;
}

// The application with its main window on the web application's page.
struct Iniciada {
    Cenario c;
    AplicacaoWeb web{c};
    e2e::Aplicacao app{c.pasta, c.ambiente(web.porta)};
    std::string janela;
    void esperar_pronta() {
        ASSERT_FALSE(web.web->esperar("carregada", 90s).is_null()) << app.saida_erro();
        auto ids = e2e::janelas_visiveis(app.pid());
        ASSERT_EQ(ids.size(), 1u) << app.saida_erro();
        janela = ids[0];
    }
    // Waits until the window shows the offline page.
    void esperar_offline(const std::string& nome) {
        std::string visto;
        EXPECT_TRUE(e2e::esperar_cor(janela, nome, X_FUNDO, Y_FUNDO, FUNDO_OFFLINE, visto, 60s))
            << visto << "\n" << app.saida_erro();
    }
};

// A web application that hangs: a TCP relay in front of the fixture server
// that, while stalled, accepts connections and reads nothing, and stops
// relaying on the connections it has; once answering again, it relays them
// all, the held ones too.
class Travavel {
public:
    explicit Travavel(int destino) : destino_(destino) {
        ouvinte_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (ouvinte_ < 0 || ::bind(ouvinte_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(ouvinte_, 64) != 0 || ::getsockname(ouvinte_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("relay socket");
        porta_ = ntohs(a.sin_port);
        if (::pipe2(acordar_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        t_ = std::thread([this] { rodar(); });
    }
    ~Travavel() {
        fim_ = true;
        (void)!::write(acordar_[1], "x", 1);
        t_.join();
        for (auto& c : conexoes_) {
            ::close(c.cliente);
            if (c.servidor >= 0) ::close(c.servidor);
        }
        ::close(ouvinte_);
        ::close(acordar_[0]);
        ::close(acordar_[1]);
    }
    int porta() const { return porta_; }
    void responder(bool sim) {
        responde_ = sim;
        (void)!::write(acordar_[1], "x", 1);
    }

private:
    struct Conexao {
        int cliente;
        int servidor = -1;
    };
    void rodar() {
        while (!fim_) {
            const bool responde = responde_;
            std::vector<pollfd> fds{{ouvinte_, POLLIN, 0}, {acordar_[0], POLLIN, 0}};
            if (responde)
                for (auto& c : conexoes_) {
                    if (c.servidor < 0) c.servidor = ligar_destino();
                    fds.push_back({c.cliente, POLLIN, 0});
                    fds.push_back({c.servidor, POLLIN, 0});
                }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[1].revents) {
                char b[64];
                (void)!::read(acordar_[0], b, sizeof b);
            }
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(ouvinte_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) conexoes_.push_back({c});
            }
            if (!responde) continue;
            std::vector<bool> fechar(conexoes_.size(), false);
            for (std::size_t i = 0, k = 2; k + 1 < fds.size() && i < conexoes_.size(); ++i, k += 2) {
                auto& c = conexoes_[i];
                if (!passar(fds[k], c.cliente, c.servidor) || !passar(fds[k + 1], c.servidor, c.cliente))
                    fechar[i] = true;
            }
            for (std::size_t i = conexoes_.size(); i-- > 0;)
                if (fechar[i]) {
                    ::close(conexoes_[i].cliente);
                    ::close(conexoes_[i].servidor);
                    conexoes_.erase(conexoes_.begin() + static_cast<std::ptrdiff_t>(i));
                }
        }
    }
    int ligar_destino() const {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(destino_));
        (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return s;
    }
    // Relays what arrived on de to para; false when the connection ended.
    static bool passar(const pollfd& p, int de, int para) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return true;
        char buf[16384];
        const ssize_t n = ::recv(de, buf, sizeof buf, 0);
        if (n <= 0) return false;
        return ::send(para, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
    }

    int destino_;
    int ouvinte_ = -1, porta_ = 0;
    int acordar_[2] = {-1, -1};
    std::atomic<bool> responde_{true}, fim_{false};
    std::vector<Conexao> conexoes_;  // the relay thread's
    std::thread t_;
};

}  // namespace

// The web application stops while the window shows it. Reload and navigation
// then show the offline page, never WebKit's error text, and the window goes
// to the last address the user asked for once the web application answers.
TEST(RecuperacaoE2E, AplicacaoWebCaiEVoltaNoEnderecoPedido) {
    Iniciada a;
    ASSERT_NO_FATAL_FAILURE(a.esperar_pronta());

    a.web.desligar();
    e2e::teclar(a.janela, "ctrl+r");
    a.esperar_offline("recuperacao-recarregar-offline");

    // Going elsewhere while it is away: the offline page now waits for that address.
    e2e::teclar(a.janela, "ctrl+2");
    ASSERT_TRUE(e2e::esperar_ate([&] { return linhas_com(a.app, "página offline") >= 2; }, 60s))
        << a.app.saida_erro();
    a.esperar_offline("recuperacao-navegar-offline");

    a.web.ligar();
    Json carga = a.web.web->esperar("carregada", 60s);
    ASSERT_FALSE(carga.is_null()) << "still offline after the web application came back\n" << a.app.saida_erro();
    EXPECT_EQ(carga["href"], a.web.base() + "/templates");
    std::string visto;
    EXPECT_TRUE(e2e::esperar_cor(a.janela, "recuperacao-de-volta", X_FUNDO, Y_FUNDO, FUNDO_PAGINA, visto, 30s))
        << visto;
}

// The web application hangs: its port accepts, nothing answers. The menu's
// reload then ends on the offline page after a bounded wait, and that page's
// retry brings the web application back once it answers again.
TEST(RecuperacaoE2E, AplicacaoWebTravadaMostraAPaginaOffline) {
    Cenario c;
    AplicacaoWeb web(c);
    Travavel porta(web.porta);
    e2e::Aplicacao app(c.pasta, c.ambiente(porta.porta()));
    ASSERT_FALSE(web.web->esperar("carregada", 90s).is_null()) << app.saida_erro();
    auto ids = e2e::janelas_visiveis(app.pid());
    ASSERT_EQ(ids.size(), 1u) << app.saida_erro();

    porta.responder(false);
    e2e::teclar(ids[0], "ctrl+r");
    std::string visto;
    EXPECT_TRUE(e2e::esperar_cor(ids[0], "recuperacao-travada-offline", X_FUNDO, Y_FUNDO, FUNDO_OFFLINE, visto, 120s))
        << visto << "\n" << app.saida_erro();
    EXPECT_EQ(linhas_com(app, "não respondeu em principal (sem resposta"), 1u) << app.saida_erro();

    porta.responder(true);
    auto cargas = web.web->esperar_n("carregada", 2, 60s);
    ASSERT_GE(cargas.size(), 2u) << "still on the offline page after the web application answered\n"
                                 << app.saida_erro();
    EXPECT_EQ(cargas.back()["href"], "https://127.0.0.1:" + std::to_string(porta.porta()) + "/projects?source=desktop");
    EXPECT_TRUE(e2e::esperar_cor(ids[0], "recuperacao-travada-de-volta", X_FUNDO, Y_FUNDO, FUNDO_PAGINA, visto, 30s))
        << visto;
}

// A page of another site that cannot be reached keeps WebKit's own error
// page; the menu's reload loads it again once that site answers.
TEST(RecuperacaoE2E, RecarregarNaPaginaDeErroDeOutroSite) {
    Cenario c;
    const int outra = e2e::porta_livre();
    const std::string fora = "https://127.0.0.1:" + std::to_string(outra) + "/fora";
    e2e::WebApp web(c.dados);
    // A page of its own colour, so that the error page (drawn on the web
    // view's background, the fixture page's colour) shows when it comes.
    web.pagina("/projects", pagina("window.addEventListener('load', function () { setTimeout(function () {"
                                   " location.href = '" + fora + "'; }, 300); });",
                                   "#2060a0"));
    e2e::Aplicacao app(c.pasta, c.ambiente(web.porta()));
    ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();
    auto ids = e2e::janelas_visiveis(app.pid());
    ASSERT_EQ(ids.size(), 1u);
    // The page goes; WebKit's error page for the other site takes its place.
    std::string visto;
    ASSERT_TRUE(e2e::esperar_cor(ids[0], "recuperacao-erro-outro-site", X_FUNDO, Y_FUNDO, FUNDO_PAGINA, visto, 60s))
        << visto;
    EXPECT_EQ(linhas_com(app, "página offline"), 0u) << app.saida_erro();

    e2e::WebApp outro(c.dados, outra);
    outro.pagina("/fora", pagina());
    e2e::teclar(ids[0], "ctrl+r");
    Json carga = outro.esperar("carregada", 60s);
    ASSERT_FALSE(carga.is_null()) << "reload did not load the failed page again\n" << app.saida_erro();
    EXPECT_EQ(carga["href"], fora);
}

// The page's web process is killed: the page loads again. Killed again and
// again within a minute, the window stays on the offline page, whose retry
// brings the page back.
TEST(RecuperacaoE2E, ProcessoDaPaginaMortoCarregaDeNovo) {
    Iniciada a;
    ASSERT_NO_FATAL_FAILURE(a.esperar_pronta());
    const std::string esperado = a.web.base() + "/projects?source=desktop";

    for (std::size_t morte = 1; morte <= 2; ++morte) {
        SCOPED_TRACE("kill " + std::to_string(morte));
        ASSERT_FALSE(matar_processos_web(a.app.pid()).empty()) << "no web process found";
        auto cargas = a.web.web->esperar_n("carregada", morte + 1, 60s);
        ASSERT_EQ(cargas.size(), morte + 1) << "the page did not load again\n" << a.app.saida_erro();
        EXPECT_EQ(cargas.back()["href"], esperado);
        EXPECT_EQ(linhas_com(a.app, "[janela] o processo da página de principal terminou"), morte)
            << a.app.saida_erro();
    }
    e2e::capturar_janela(a.janela, "recuperacao-processo-recarregado");

    // The third end within the minute: the offline page, with its retry.
    ASSERT_FALSE(matar_processos_web(a.app.pid()).empty());
    a.esperar_offline("recuperacao-processo-offline");
    EXPECT_EQ(linhas_com(a.app, "de novo: página offline"), 1u) << a.app.saida_erro();
    auto cargas = a.web.web->esperar_n("carregada", 4, 60s);
    ASSERT_EQ(cargas.size(), 4u) << "the offline page did not go back\n" << a.app.saida_erro();
    EXPECT_EQ(cargas.back()["href"], esperado);
    EXPECT_TRUE(a.app.viva());
}

// WebKit's network process is killed (a crash, the out-of-memory killer)
// while the page keeps asking the web application for things: its requests
// are answered again without the user doing anything, also the second time.
TEST(RecuperacaoE2E, ProcessoDeRedeMortoAPaginaVoltaAResponder) {
    Cenario c;
    AplicacaoWeb web(c);
    // Every half second the page asks for something and records the answer.
    web.web->pagina("/projects", pagina("var n = 0; setInterval(function () { registrar('pulso', { n: ++n }); }, 500);"));
    e2e::Aplicacao app(c.pasta, c.ambiente(web.porta));
    ASSERT_FALSE(web.web->esperar("carregada", 90s).is_null()) << app.saida_erro();

    for (int morte = 1; morte <= 2; ++morte) {
        SCOPED_TRACE("kill " + std::to_string(morte));
        std::vector<pid_t> rede;
        ASSERT_TRUE(e2e::esperar_ate([&] { return !(rede = descendentes(app.pid(), "WebKitNetworkP")).empty(); }, 60s))
            << "no network process found";
        ASSERT_GE(web.web->esperar_n("pulso", 2, 60s).size(), 2u) << app.saida_erro();
        for (pid_t p : rede) ::kill(p, SIGKILL);
        // What was already on its way may still arrive: count from a moment
        // after the kill, when nothing can be answered until recovery.
        ASSERT_TRUE(e2e::esperar_ate(
            [&] {
                auto vivos = descendentes(app.pid(), "WebKitNetworkP");
                return std::none_of(vivos.begin(), vivos.end(), [&](pid_t v) {
                    return std::find(rede.begin(), rede.end(), v) != rede.end();
                });
            },
            30s));
        const std::size_t antes = web.web->registros("pulso").size();
        EXPECT_GE(web.web->esperar_n("pulso", antes + 3, 60s).size(), antes + 3)
            << "the page's requests stayed unanswered\n" << app.saida_erro();
    }
    EXPECT_TRUE(app.viva());
}

// A deep link arrives (a second launch hands it over) while the web
// application is away: the offline page, then the link's route once it answers.
TEST(RecuperacaoE2E, LinkProfundoSemConexaoAbreARotaQuandoVolta) {
    Iniciada a;
    ASSERT_NO_FATAL_FAILURE(a.esperar_pronta());
    a.web.desligar();

    std::string comando = "env";
    for (auto& [k, v] : a.c.ambiente(a.web.porta)) comando += " " + k + "='" + v + "'";
    comando += " SELV_SOCKET_INSTANCIA='" + (a.c.pasta / "instancia.sock").string() + "' timeout 60 '" +
               std::string(SELV_PASTA_BINARIOS) + "/selvarine' 'selvarine://sites/abc' >/dev/null 2>&1; echo $?";
    ASSERT_EQ(e2e::executar(comando), "0\n");
    a.esperar_offline("recuperacao-link-offline");

    a.web.ligar();
    Json carga = a.web.web->esperar("carregada", 60s);
    ASSERT_FALSE(carga.is_null()) << "the link's route never loaded\n" << a.app.saida_erro();
    EXPECT_EQ(carga["href"], a.web.base() + "/sites/abc");
    EXPECT_EQ(e2e::janelas_visiveis(a.app.pid()).size(), 1u);
}

// The offline page is drawn cheaply but still lives: its dot pulses. The dot
// is 7 x 7 pixels, so screenshots apart in time differ in a small square, and
// the same square changes again and again; a page that settles changes once,
// a retry that greys the button changes a large area, a frozen page nothing.
TEST(PaginaOfflineE2E, OPontoPulsa) {
    Cenario c;
    e2e::Aplicacao app(c.pasta, c.ambiente(e2e::porta_livre()));
    std::string janela;
    ASSERT_TRUE(e2e::esperar_ate(
        [&] {
            auto ids = e2e::janelas_visiveis(app.pid());
            if (!ids.empty()) janela = ids[0];
            return !janela.empty();
        },
        90s))
        << app.saida_erro();
    std::string visto;
    ASSERT_TRUE(e2e::esperar_cor(janela, "offline-ponto-0", X_FUNDO, Y_FUNDO, FUNDO_OFFLINE, visto, 60s)) << visto;

    struct Caixa {
        int l = 0, a = 0, x = 0, y = 0;
    };
    std::vector<Caixa> pequenas;
    std::string mudancas;
    int n = 0;
    std::string anterior = e2e::capturar_janela(janela, "offline-ponto-a");
    const bool pulsa = e2e::esperar_ate(
        [&] {
            const std::string atual = e2e::capturar_janela(janela, ++n % 2 ? "offline-ponto-b" : "offline-ponto-a");
            // The bounding box of the pixels that changed ("WxH+X+Y"; 0x0 when none did).
            const std::string caixa = e2e::executar("convert '" + anterior + "' '" + atual +
                                                    "' -compose difference -composite -threshold 0 -format '%@' "
                                                    "info: 2>/dev/null");
            anterior = atual;
            mudancas += caixa + " ";
            Caixa k;
            if (std::sscanf(caixa.c_str(), "%dx%d+%d+%d", &k.l, &k.a, &k.x, &k.y) != 4) return false;
            if (k.l <= 0 || k.a <= 0 || k.l > 12 || k.a > 12) return false;
            pequenas.push_back(k);
            int mesma = 0;
            for (const auto& p : pequenas)
                if (std::abs(p.x - k.x) <= 3 && std::abs(p.y - k.y) <= 3) ++mesma;
            return mesma >= 3;
        },
        30s);
    EXPECT_TRUE(pulsa) << "changed between screenshots: " << mudancas;
}
