// Starting, restarting, evicting and stopping previews of "html" projects,
// against the builder-API fixture, with the real static HTTPS server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "comum/ajustes.hpp"
#include "preview_local/apoio.hpp"
#include "preview_local/estado.hpp"
#include "preview_local/pastas.hpp"
#include "comum/http.hpp"
#include "preview_local/ligar.hpp"

using namespace preview_local;
using teste::Json;

namespace {

bool porta_livre(std::uint16_t porta) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::uint16_t porta_de(const std::string& url) {
    auto p = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(p + 1)));
}

// The local addresses of this process's listening TCP sockets.
std::set<std::string> escutando() {
    std::set<std::string> nossos;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        const std::string alvo = std::filesystem::read_symlink(e.path(), ec2).string();
        if (!ec2 && alvo.starts_with("socket:[")) nossos.insert(alvo.substr(8, alvo.size() - 9));
    }
    std::set<std::string> r;
    std::ifstream f("/proc/net/tcp");
    std::string linha;
    std::getline(f, linha);  // header
    while (std::getline(f, linha)) {
        std::istringstream in(linha);
        std::string sl, local, remoto, estado, filas, tempo, repeticoes, uid, espera, inode;
        in >> sl >> local >> remoto >> estado >> filas >> tempo >> repeticoes >> uid >> espera >> inode;
        if (estado == "0A" && nossos.contains(inode)) r.insert(local);
    }
    return r;
}

std::expected<comum::RespostaHttp, std::string> buscar(const std::string& url) {
    comum::ClienteHttp c(std::chrono::seconds(20), teste::ambiente_preview().cert.cert_pem);
    return c.enviar(comum::PedidoHttp{"GET", url, {}, {}});
}

class Ligar : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ajustes::build_teste()) GTEST_SKIP() << "needs a test build (SELV_API_BUILDER)";
        ::setenv("SELV_API_BUILDER", api.base().c_str(), 1);
    }
    void TearDown() override {
        if (a.a.app) obter_estado(a.app()).parar_todas();
    }

    void site_html(const std::string& id, const std::string& conteudo, const std::string& raiz = "") {
        std::string caminho = raiz.empty() ? "index.html" : raiz + "/index.html";
        api.roteiro(id, {teste::diferenca({{"modo", "html"}, {"raiz", raiz}, {"files", {{caminho, teste::b64(conteudo)}}}})});
    }
    std::size_t n_eventos() { return teste::eventos(*a.janela("principal")).size(); }
    std::vector<std::string> status_de(const std::string& id, std::size_t depois = 0) {
        std::vector<std::string> r;
        auto ev = teste::eventos(*a.janela("principal"));
        for (std::size_t i = depois; i < ev.size(); ++i)
            if (ev[i]["projeto"] == id) r.push_back(ev[i]["status"]);
        return r;
    }
    // Starts a preview and waits for it to be ready; its address.
    std::string ligar_pronto(const std::string& id) {
        std::size_t antes = n_eventos();
        auto r = ligar(a.app(), id, "tok");
        EXPECT_TRUE(r);
        auto ev = teste::esperar_evento(a, id, "pronto", antes);
        EXPECT_TRUE(ev) << "no pronto for " << id;
        return ev ? (*ev)["url"].get<std::string>() : std::string();
    }
    RetratoSessao copia(const std::string& id) { return obter_estado(a.app()).retrato(id).value(); }

    teste::ApiFalsa api;
    teste::AppPreview a = teste::criar_app_preview();
};

TEST_F(Ligar, PrimeiraChamadaSincronizaServeEDesliga) {
    const std::string id = teste::novo_projeto();
    std::promise<void> soltar;
    std::shared_future<void> sinal = soltar.get_future().share();
    api.responder(id, [sinal](const teste::PedidoRecebido&) {
        sinal.wait();
        return teste::diferenca({{"modo", "html"}, {"files", {{"index.html", teste::b64("<h1>oi</h1>")}}}});
    });

    auto r1 = ligar(a.app(), id, "tok-1");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->dump(), R"({"status":"sincronizando"})");
    // While the first start syncs, a second call starts nothing.
    auto r2 = ligar(a.app(), id, "tok-2");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->dump(), R"({"status":"sincronizando"})");
    soltar.set_value();

    auto pronto = teste::esperar_evento(a, id, "pronto");
    ASSERT_TRUE(pronto);
    const std::string url = (*pronto)["url"];
    EXPECT_TRUE(url.starts_with("https://127.0.0.1:") && url.ends_with("/")) << url;
    EXPECT_EQ((*pronto)["erro"], "");
    EXPECT_EQ(status_de(id), (std::vector<std::string>{"sincronizando", "pronto"}));
    EXPECT_EQ(status_de(id), [&] {
        std::vector<std::string> r;
        for (auto& e : teste::eventos(*a.janela("janela-1")))
            if (e["projeto"] == id) r.push_back(e["status"]);
        return r;
    }());
    EXPECT_TRUE(a.janela("preview")->scripts_avaliados().empty());
    ASSERT_EQ(api.pedidos(id).size(), 1u);
    // The second call only updates the session's token; the request that was
    // already under way carries whichever token it read when it left.
    EXPECT_EQ(copia(id).token, "tok-2");
    EXPECT_TRUE(api.pedidos(id)[0].token == "tok-1" || api.pedidos(id)[0].token == "tok-2")
        << api.pedidos(id)[0].token;

    auto pagina = buscar(url);
    ASSERT_TRUE(pagina) << pagina.error();
    EXPECT_EQ(pagina->status, 200);
    EXPECT_EQ(pagina->corpo, "<h1>oi</h1>");

    // Running: the answer carries the address and nothing new starts.
    auto r3 = ligar(a.app(), id, "tok-3");
    ASSERT_TRUE(r3);
    EXPECT_EQ(*r3, Json({{"status", "pronto"}, {"url", url}}));
    EXPECT_EQ(copia(id).token, "tok-3");

    // Stop: no event, the port is released.
    std::size_t antes = n_eventos();
    desligar(a.app(), id);
    RetratoSessao s = copia(id);
    EXPECT_STREQ(nome_status(s.status), "parado");
    EXPECT_TRUE(s.url.empty());
    EXPECT_EQ(s.servidor, nullptr);
    EXPECT_TRUE(teste::esperar_ate(a, [&] { return porta_livre(porta_de(url)); }));
    EXPECT_FALSE(buscar(url));
    a.a.backend->bombear();
    EXPECT_EQ(n_eventos(), antes);

    // Stopped: the next call starts again.
    auto r4 = ligar(a.app(), id, "tok-4");
    ASSERT_TRUE(r4);
    EXPECT_EQ(r4->dump(), R"({"status":"sincronizando"})");
    EXPECT_TRUE(teste::esperar_evento(a, id, "pronto", antes));
}

// A stop while the start syncs wins: the start goes on to open its server,
// which is refused, stopped and released; the preview stays "parado" and the
// page gets no "pronto"; the next start works.
TEST_F(Ligar, DesligarDuranteOInicioVence) {
    const std::string id = teste::novo_projeto();
    std::promise<void> soltar;
    std::shared_future<void> sinal = soltar.get_future().share();
    auto chegou = std::make_shared<std::atomic<bool>>(false);
    api.responder(id, [sinal, chegou](const teste::PedidoRecebido&) {
        *chegou = true;
        sinal.wait();
        return teste::diferenca({{"modo", "html"}, {"files", {{"index.html", teste::b64("<h1>oi</h1>")}}}});
    });
    const std::set<std::string> antes_do_inicio = escutando();

    // The start as preview_local_ligar begins it, on a thread of the test's own.
    const Inicio inicio = obter_estado(a.app()).pedir_inicio(id, ajustes::api_builder(), "tok");
    ASSERT_TRUE(inicio.comecou);
    std::thread inicio_t([&] { executar_ligar(a.app(), id, inicio.geracao); });
    ASSERT_TRUE(teste::esperar_ate(a, [&] { return chegou->load(); }));
    desligar(a.app(), id);
    soltar.set_value();
    inicio_t.join();
    a.a.backend->bombear();

    RetratoSessao s = copia(id);
    EXPECT_STREQ(nome_status(s.status), "parado");
    EXPECT_EQ(s.servidor, nullptr);
    EXPECT_TRUE(s.url.empty());
    for (const auto& st : status_de(id)) EXPECT_NE(st, "pronto");
    EXPECT_EQ(api.pedidos(id).size(), 1u);  // the sync did run to its end
    // The server that the start opened is closed again.
    EXPECT_TRUE(teste::esperar_ate(a, [&] {
        const auto agora = escutando();
        return std::includes(antes_do_inicio.begin(), antes_do_inicio.end(), agora.begin(), agora.end());
    }));

    const std::string url = ligar_pronto(id);
    auto pagina = buscar(url);
    ASSERT_TRUE(pagina) << pagina.error();
    EXPECT_EQ(pagina->corpo, "<h1>oi</h1>");
}

// Whatever a start throws (a file system error, no memory, a broken lock
// order, something that is no exception class) ends it with "erro" and the
// text, written to standard error with the tag; the next start request
// begins a new start, which serves.
TEST_F(Ligar, InicioQueLancaTerminaEmErro) {
    using Trabalho = std::function<std::expected<std::string, std::string>()>;
    struct Caso {
        const char* nome;
        Trabalho trabalho;
        std::string texto;  // part of the error text
    };
    const std::vector<Caso> casos = {
        {"sistema de arquivos",
         [] () -> std::expected<std::string, std::string> {
             throw std::filesystem::filesystem_error("cannot create directories", "/sem/lugar",
                                                     std::make_error_code(std::errc::permission_denied));
         },
         "/sem/lugar"},
        {"sem memória", [] () -> std::expected<std::string, std::string> { throw std::bad_alloc(); }, "bad_alloc"},
        {"ordem das travas",
         [this] () -> std::expected<std::string, std::string> {
             auto sync = obter_estado(a.app()).trancar_sincronizacao();
             [[maybe_unused]] auto instalacao = obter_estado(a.app()).trancar_instalacao();
             return std::string("https://127.0.0.1:1/");
         },
         "trava longa pedida com outra trava longa"},
        {"não é exceção", [] () -> std::expected<std::string, std::string> { throw 42; }, "erro desconhecido"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const std::string id = teste::novo_projeto();
        site_html(id, "depois da falha");
        const Inicio inicio = obter_estado(a.app()).pedir_inicio(id, ajustes::api_builder(), "tok");
        ASSERT_TRUE(inicio.comecou);
        const std::size_t antes = n_eventos();
        // On the blocking pool, as a start runs; not asked to log its errors,
        // as a restart: a throw is logged all the same, and nothing leaves it.
        ::testing::internal::CaptureStderr();
        auto feito = a.app().runtime().bloqueante([&] { rodar_inicio(a.app(), id, inicio.geracao, c.trabalho, false); });
        const bool terminou = feito.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        const std::string saida = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(terminou);
        EXPECT_NO_THROW(feito.get());
        auto ev = teste::esperar_evento(a, id, "erro", antes);
        ASSERT_TRUE(ev);
        const std::string erro = (*ev)["erro"];
        EXPECT_NE(erro.find(c.texto), std::string::npos) << erro;
        EXPECT_NE(saida.find("[preview local] " + id + ": " + erro + "\n"), std::string::npos) << saida;
        EXPECT_STREQ(nome_status(copia(id).status), "erro");

        auto r = ligar(a.app(), id, "tok");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->dump(), R"({"status":"sincronizando"})");
        auto pronto = teste::esperar_evento(a, id, "pronto", antes);
        ASSERT_TRUE(pronto);
        auto pagina = buscar((*pronto)["url"]);
        ASSERT_TRUE(pagina) << pagina.error();
        EXPECT_EQ(pagina->corpo, "depois da falha");
        desligar(a.app(), id);
    }
}

TEST_F(Ligar, QuartoPreviewParaOMenosUsado) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(teste::novo_projeto());
        site_html(ids.back(), "site " + std::to_string(i));
    }
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) urls.push_back(ligar_pronto(ids[i]));
    // Two others running: nothing was stopped.
    for (int i = 0; i < 3; ++i) EXPECT_NE(copia(ids[i]).servidor, nullptr) << i;

    // The first project is used again: the second becomes the least recently used.
    auto r = ligar(a.app(), ids[0], "tok");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], "pronto");

    std::size_t antes = n_eventos();
    urls.push_back(ligar_pronto(ids[3]));
    RetratoSessao parado = copia(ids[1]);
    EXPECT_STREQ(nome_status(parado.status), "parado");
    EXPECT_EQ(parado.servidor, nullptr);
    EXPECT_TRUE(parado.url.empty());
    for (int i : {0, 2, 3}) {
        RetratoSessao s = copia(ids[i]);
        EXPECT_NE(s.servidor, nullptr) << i;
        EXPECT_EQ(s.url, urls[i]) << i;
    }
    EXPECT_TRUE(status_de(ids[1], antes).empty());  // its page got no event
    EXPECT_TRUE(teste::esperar_ate(a, [&] { return porta_livre(porta_de(urls[1])); }));
    auto pagina = buscar(urls[3]);
    ASSERT_TRUE(pagina) << pagina.error();
    EXPECT_EQ(pagina->corpo, "site 3");
}

TEST_F(Ligar, ErrosTerminamComStatusErro) {
    auto invalido = ligar(a.app(), "xyz", "tok");
    ASSERT_FALSE(invalido);
    EXPECT_EQ(invalido.error(), "projeto inválido");
    desligar(a.app(), "xyz");                  // nothing happens
    desligar(a.app(), teste::novo_projeto());  // never started: nothing happens

    struct Caso {
        std::vector<teste::RespostaRoteiro> respostas;
        std::string erro;
    };
    const std::vector<Caso> casos = {
        {{{403, R"({"body":"token expirado"})"}}, R"("token expirado")"},
        {{teste::diferenca({{"modo", "nuxt"}})}, "site sem package.json"},
        // A manifest that is there but is not JSON says so, and where.
        {{teste::diferenca({{"modo", "nuxt"},
                            {"files",
                             {{"package.json", teste::b64("{\n  \"dependencies\": {\n    \"nuxt\": \"3\",\n  }\n}\n")}}}})},
         "package.json não é JSON válido: linha 4, coluna 3"},
        {{teste::diferenca({{"modo", "nuxt"}, {"files", {{"package.json", teste::b64("\n")}}}})},
         "package.json está vazio"},
        {{teste::diferenca({{"modo", "html"}, {"raiz", "../fora"}})}, "caminho inválido"},
    };
    for (const auto& c : casos) {
        const std::string id = teste::novo_projeto();
        api.roteiro(id, c.respostas);
        std::size_t antes = n_eventos();
        ASSERT_TRUE(ligar(a.app(), id, "tok"));
        auto ev = teste::esperar_evento(a, id, "erro", antes);
        ASSERT_TRUE(ev) << c.erro;
        EXPECT_EQ((*ev)["erro"], c.erro);
        EXPECT_EQ((*ev)["url"], "");
        // Whether a Nuxt project fetches a Node.js first ("baixando") depends
        // on the Node.js this machine has; it is not what this case checks.
        auto vistos = status_de(id, antes);
        std::erase(vistos, std::string("baixando"));
        EXPECT_EQ(vistos, (std::vector<std::string>{"sincronizando", "erro"}));
        EXPECT_STREQ(nome_status(copia(id).status), "erro");
        // After an error a new call starts again.
        const std::size_t depois = n_eventos();
        auto r = ligar(a.app(), id, "tok");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->dump(), R"({"status":"sincronizando"})");
        ASSERT_TRUE(teste::esperar_evento(a, id, "erro", depois));
    }
}

TEST_F(Ligar, RaizDoSiteEReinicio) {
    const std::string id = teste::novo_projeto();
    site_html(id, "na raiz", "publico");
    const std::string url = ligar_pronto(id);
    auto pagina = buscar(url);
    ASSERT_TRUE(pagina) << pagina.error();
    EXPECT_EQ(pagina->corpo, "na raiz");

    // A restart stops the running server and starts a new one.
    site_html(id, "nova versão", "publico");
    std::size_t antes = n_eventos();
    std::thread t([&] { religar_projeto(a.app(), id); });
    t.join();
    auto ev = teste::esperar_evento(a, id, "pronto", antes);
    ASSERT_TRUE(ev);
    EXPECT_EQ(status_de(id, antes), (std::vector<std::string>{"ligando", "sincronizando", "pronto"}));
    const std::string url2 = (*ev)["url"];
    EXPECT_EQ(copia(id).url, url2);
    auto nova = buscar(url2);
    ASSERT_TRUE(nova) << nova.error();
    EXPECT_EQ(nova->corpo, "nova versão");
    if (url2 != url) {
        EXPECT_TRUE(teste::esperar_ate(a, [&] { return porta_livre(porta_de(url)); }));
    }

    // At exit every preview stops.
    obter_estado(a.app()).parar_todas();
    EXPECT_STREQ(nome_status(copia(id).status), "parado");
    EXPECT_EQ(copia(id).servidor, nullptr);
    EXPECT_TRUE(teste::esperar_ate(a, [&] { return porta_livre(porta_de(url2)); }));

    // While a restart is at its first step ("ligando") another restart does
    // nothing: no sync, no event, and the first one is not cut off.
    const auto primeiro = obter_estado(a.app()).comecar_a_religar(id);
    ASSERT_TRUE(primeiro);
    const auto pedidos = api.pedidos(id).size();
    antes = n_eventos();
    std::thread t2([&] { religar_projeto(a.app(), id); });
    t2.join();
    a.a.backend->bombear();
    EXPECT_EQ(api.pedidos(id).size(), pedidos);
    EXPECT_EQ(n_eventos(), antes);
    EXPECT_STREQ(nome_status(copia(id).status), "ligando");
    EXPECT_TRUE(obter_estado(a.app()).inicio_vigente(id, *primeiro));
}

// A development server that ended by itself is noticed by the next call.
TEST_F(Ligar, ProcessoEncerradoSozinhoEhLimpo) {
    const std::string id = teste::novo_projeto();
    api.roteiro(id, {teste::diferenca({{"modo", "nuxt"}})});
    comum::OpcoesProcesso o;
    o.argv = {"true"};
    o.saida = comum::Saida::pipe();
    auto f = comum::iniciar_processo(o);
    ASSERT_TRUE(f) << f.error();
    teste::sessao_servindo(obter_estado(a.app()), id, api.base(), *f, "https://127.0.0.1:1/");
    // Wait for the child to end without reaping it.
    ASSERT_TRUE(teste::esperar_ate(a, [&] {
        siginfo_t info{};
        return ::waitid(P_PID, f->pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == f->pid;
    }));
    std::size_t antes = n_eventos();
    auto r = ligar(a.app(), id, "tok");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"status":"sincronizando"})");
    EXPECT_FALSE(copia(id).processo);
    EXPECT_TRUE(teste::esperar_evento(a, id, "erro", antes));
}

// A watched development server that ends by itself is reaped at once (no
// zombie is left behind) and the page is told how it ended and what it last
// logged; one that a stop ends is not reported.
TEST_F(Ligar, ServidorQueParaSozinhoEhColhidoEExplicado) {
    struct Caso {
        std::string nome;
        std::string script;  // the server: a shell script whose output goes to the project's log
        std::string erro;    // what the page is told ("" when the preview is stopped instead)
    };
    const std::vector<Caso> casos = {
        {"sai com código", "echo 'Nuxt 4 pronto'; echo; echo '[nitro] ERROR falha ao ler o banco' >&2; exit 3",
         "o servidor do preview parou (código 3): Nuxt 4 pronto | [nitro] ERROR falha ao ler o banco"},
        {"morto sem log", "kill -KILL $$", "o servidor do preview parou (sinal SIGKILL)"},
        {"parado pela página", "exec sleep 60", ""},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const std::string id = teste::novo_projeto();
        comum::OpcoesProcesso o;
        o.argv = {"sh", "-c", "{ " + c.script + "; } >>'" + resolver_arquivo_log(id).string() + "' 2>&1"};
        o.novo_grupo = true;
        auto f = comum::iniciar_processo(o);
        ASSERT_TRUE(f) << f.error();
        teste::sessao_servindo(obter_estado(a.app()), id, api.base(), *f, "https://127.0.0.1:1/");
        const std::size_t antes = n_eventos();
        acompanhar_servidor(a.app(), id);
        if (c.erro.empty()) {
            desligar(a.app(), id);
            // Long enough for a wrongly sent event to arrive: the watch has ended once it has let go of the entry.
            EXPECT_TRUE(teste::esperar_ate(a, [&] { return ::kill(f->pid, 0) != 0; }));
            EXPECT_FALSE(teste::esperar_evento(a, id, "erro", antes, std::chrono::seconds(3)));
            EXPECT_STREQ(nome_status(copia(id).status), "parado");
            continue;
        }
        auto ev = teste::esperar_evento(a, id, "erro", antes);
        ASSERT_TRUE(ev);
        EXPECT_EQ((*ev)["erro"], c.erro);
        EXPECT_EQ((*ev)["url"], "");
        // Reaped before the page heard of it.
        errno = 0;
        EXPECT_EQ(::waitpid(f->pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        RetratoSessao s = copia(id);
        EXPECT_FALSE(s.processo);
        EXPECT_TRUE(s.url.empty());
        EXPECT_STREQ(nome_status(s.status), "erro");
    }
}

// Stopping a development server signals its whole process group and reaps the leader.
TEST_F(Ligar, DesligarEncerraOGrupoDoServidor) {
    const std::string id = teste::novo_projeto();
    comum::OpcoesProcesso o;
    o.argv = {"sh", "-c", "sleep 60 & wait"};
    o.entrada = comum::Saida::pipe();
    o.saida = comum::Saida::pipe();
    o.novo_grupo = true;
    auto f = comum::iniciar_processo(o);
    ASSERT_TRUE(f) << f.error();
    ASSERT_GT(f->pid, 0);
    ASSERT_EQ(::getpgid(f->pid), f->pid);
    // A second reader end: end of file once every member of the group let go of the pipe.
    int leitura = ::dup(f->saida);
    teste::sessao_servindo(obter_estado(a.app()), id, api.base(), *f, "https://127.0.0.1:1/");
    desligar(a.app(), id);
    RetratoSessao s = copia(id);
    EXPECT_FALSE(s.processo);
    EXPECT_TRUE(s.url.empty());
    EXPECT_STREQ(nome_status(s.status), "parado");
    errno = 0;
    EXPECT_EQ(::waitpid(f->pid, nullptr, WNOHANG), -1);  // already reaped
    EXPECT_EQ(errno, ECHILD);

    pollfd p{leitura, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char c;
    EXPECT_EQ(::read(leitura, &c, 1), 0);  // the grandchild ended too
    ::close(leitura);
}

// A site root that is, or passes through, a symbolic link inside the project
// (a sandboxed server may plant one in its site folder) ends the start with an
// error instead of serving what lies outside.
TEST_F(Ligar, RaizPorLinkSimbolicoEhRecusada) {
    teste::PastaTemp fora;
    teste::escrever(fora / "secret.txt", "segredo");
    teste::escrever(fora / "sub" / "secret.txt", "segredo");
    struct Caso {
        std::string raiz;
        bool no_site;  // the link is in the site folder, else among the marked files
    } casos[] = {{"out/.", true}, {"out/sub", true}, {"out", true}, {"./out/", true}, {"out/.", false}};
    for (auto& c : casos) {
        const std::string id = teste::novo_projeto();
        const auto pasta = c.no_site ? resolver_pasta_site(id) : resolver_pasta_marcadas(id);
        std::filesystem::create_directories(pasta);
        std::filesystem::create_directory_symlink(fora.caminho(), pasta / "out");
        api.roteiro(id, {teste::diferenca({{"modo", "html"}, {"raiz", c.raiz}})});
        std::size_t antes = n_eventos();
        ASSERT_TRUE(ligar(a.app(), id, "tok"));
        auto ev = teste::esperar_evento(a, id, "erro", antes);
        ASSERT_TRUE(ev) << c.raiz;
        EXPECT_EQ((*ev)["erro"], "caminho inválido") << c.raiz;
        EXPECT_EQ(copia(id).servidor, nullptr);
        EXPECT_EQ(copia(id).url, "");
    }
}

}  // namespace
