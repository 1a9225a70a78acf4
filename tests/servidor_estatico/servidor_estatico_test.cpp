// The static HTTPS server with a real HTTPS client (libcurl trusting cert.pem)
// on 127.0.0.1: lookup order, content types, Host check, refused paths, and
// the stop from another thread.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>

#include "fixtures/fixtures.hpp"
#include "servidor_estatico/servidor_rodando.hpp"
#include "preview_local/servidor_estatico.hpp"
#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using namespace preview_local;
using namespace std::chrono_literals;

namespace {

struct RespostaHttp {
    long status = 0;
    std::string corpo;
    std::map<std::string, std::string> cabecalhos;  // lower-case names
    CURLcode codigo = CURLE_OK;
};

size_t ao_escrever(char* p, size_t t, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, t * n);
    return t * n;
}

size_t ao_cabecalho(char* p, size_t t, size_t n, void* u) {
    std::string linha(p, t * n);
    auto dp = linha.find(':');
    if (dp != std::string::npos) {
        std::string nome = linha.substr(0, dp);
        for (auto& c : nome) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string valor = linha.substr(dp + 1);
        while (!valor.empty() && (valor.front() == ' ')) valor.erase(0, 1);
        while (!valor.empty() && (valor.back() == '\r' || valor.back() == '\n')) valor.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(u))[nome] = valor;
    }
    return t * n;
}

// One client (one curl handle, so connections are kept alive between requests).
class Cliente {
public:
    Cliente(std::string cainfo, std::uint16_t porta) : cainfo_(std::move(cainfo)), porta_(porta) {
        c_ = curl_easy_init();
        resolver_ = curl_slist_append(nullptr, ("localhost:" + std::to_string(porta) + ":127.0.0.1").c_str());
    }
    ~Cliente() {
        curl_slist_free_all(resolver_);
        curl_easy_cleanup(c_);
    }
    // alvo: the request target sent as is; host: replaces the Host header
    // (nullptr keeps curl's, "" removes it); nome: the host name in the URL.
    RespostaHttp get(const std::string& alvo, const char* host = nullptr, const std::string& nome = "127.0.0.1") {
        RespostaHttp r;
        curl_easy_reset(c_);
        std::string url = "https://" + nome + ":" + std::to_string(porta_) + "/";
        curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c_, CURLOPT_REQUEST_TARGET, alvo.c_str());
        curl_easy_setopt(c_, CURLOPT_CAINFO, cainfo_.c_str());
        curl_easy_setopt(c_, CURLOPT_RESOLVE, resolver_);
        curl_easy_setopt(c_, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, ao_escrever);
        curl_easy_setopt(c_, CURLOPT_WRITEDATA, &r.corpo);
        curl_easy_setopt(c_, CURLOPT_HEADERFUNCTION, ao_cabecalho);
        curl_easy_setopt(c_, CURLOPT_HEADERDATA, &r.cabecalhos);
        curl_slist* h = nullptr;
        if (host) h = curl_slist_append(h, *host ? ("Host: " + std::string(host)).c_str() : "Host:");
        curl_easy_setopt(c_, CURLOPT_HTTPHEADER, h);
        r.codigo = curl_easy_perform(c_);
        curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_slist_free_all(h);
        return r;
    }

private:
    CURL* c_;
    curl_slist* resolver_;
    std::string cainfo_;
    std::uint16_t porta_;
};

// A site and a marked-files folder, a certificate, a running server and its loop thread.
class Servidor : public ::testing::Test {
protected:
    teste::PastaTemp tmp;
    fs::path site = tmp / "sites" / "p";
    fs::path marcadas = tmp / "marcadas" / "p";
    std::optional<tls_local::Certificado> cert;
    std::optional<teste::ServidorRodando> servidor;
    std::uint16_t porta = 0;

    void SetUp() override {
        auto c = tls_local::carregar_ou_gerar((tmp / "tls").string());
        ASSERT_TRUE(c.has_value()) << c.error();
        cert = *c;
        fs::create_directories(site);
        fs::create_directories(marcadas);
        servidor.emplace(*cert, marcadas, site);
        porta = servidor->porta();
        ASSERT_NE(porta, 0);
    }

    void TearDown() override {
        if (servidor) {
            EXPECT_TRUE(servidor->parar_e_soltar());
        }
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(porta); }
};

TEST_F(Servidor, ProcuraCandidatosNaOrdemCertaComTiposECache) {
    teste::escrever(site / "index.html", "<h1>inicio</h1>");
    teste::escrever(site / "blog" / "index.html", "blog");
    teste::escrever(site / "about.html", "sobre nos");
    teste::escrever(site / "sobre.html", "sobre do site");
    teste::escrever(marcadas / "sobre.html", "sobre marcado");
    teste::escrever(marcadas / "contato.html", "contato marcado");
    teste::escrever(site / "contato", "contato sem extensao");
    teste::escrever(site / "docs" / "index.html", "docs");
    teste::escrever(site / "site.old" / "page.html", "nao deve ser achada");
    teste::escrever(site / "IMG.PNG", "\x89PNG");
    teste::escrever(site / "dados.xml", "<x/>");
    teste::escrever(site / ".env", "oculto");
    teste::escrever(site / "app.MJS", "export {}");
    teste::escrever(site / "Abc.html", "letra A");
    teste::escrever(site / "a b.css", "body{}");

    struct Caso {
        std::string alvo;
        long status;
        std::string corpo;
        std::string tipo;
    } casos[] = {
        {"/", 200, "<h1>inicio</h1>", "text/html; charset=utf-8"},
        {"//about", 200, "sobre nos", "text/html; charset=utf-8"},
        {"/about?x=1#y", 200, "sobre nos", "text/html; charset=utf-8"},
        {"/about", 200, "sobre nos", "text/html; charset=utf-8"},
        {"/blog/", 200, "blog", "text/html; charset=utf-8"},
        {"/docs", 200, "docs", "text/html; charset=utf-8"},
        {"/sobre", 200, "sobre marcado", "text/html; charset=utf-8"},          // marked file first
        {"/contato", 200, "contato sem extensao", "application/octet-stream"},  // candidate order first
        {"/site.old/page", 404, "404", ""},                                    // no ".html" fallback
        {"/IMG.PNG", 200, "\x89PNG", "image/png"},
        {"/dados.xml", 200, "<x/>", "text/plain; charset=utf-8"},
        {"/.env", 200, "oculto", "application/octet-stream"},
        {"/app.MJS", 200, "export {}", "text/javascript; charset=utf-8"},
        {"/%41bc", 200, "letra A", "text/html; charset=utf-8"},
        {"/a%20b.css", 200, "body{}", "text/css; charset=utf-8"},
        {"/nada", 404, "404", ""},
    };
    Cliente cli(cert->caminho_cert, porta);
    for (auto& c : casos) {
        auto r = cli.get(c.alvo);
        ASSERT_EQ(r.codigo, CURLE_OK) << c.alvo << ": " << curl_easy_strerror(r.codigo);
        EXPECT_EQ(r.status, c.status) << c.alvo;
        EXPECT_EQ(r.corpo, c.corpo) << c.alvo;
        if (c.status == 200) {
            EXPECT_EQ(r.cabecalhos["content-type"], c.tipo) << c.alvo;
            EXPECT_EQ(r.cabecalhos["cache-control"], "no-store") << c.alvo;
        } else {
            EXPECT_EQ(r.cabecalhos.count("content-type"), 0u) << c.alvo;
            EXPECT_EQ(r.cabecalhos.count("cache-control"), 0u) << c.alvo;
        }
    }
    // Nothing is cached: an edited file shows on the next request.
    teste::escrever(site / "about.html", "editado");
    EXPECT_EQ(cli.get("/about").corpo, "editado");
}

TEST_F(Servidor, RecusaCaminhosQueSairiamDaRaizOuPassamPorLinks) {
    // Files that a refused path would reach if it were followed.
    teste::escrever(tmp / "sites" / "x", "fora da raiz");
    teste::escrever(site / "a" / "b", "a/b");
    teste::escrever(site / "x:y", "dois pontos");
    teste::escrever(site / "n", "arquivo n");
    teste::escrever(tmp / "fora" / "segredo.html", "segredo");
    fs::create_directory_symlink(tmp / "fora", site / "link");
    fs::create_symlink(tmp / "fora" / "segredo.html", site / "atalho.html");
    Cliente cli(cert->caminho_cert, porta);
    // Through the kernel's one-call resolution and through the walk one component at a time.
    for (bool caminhar : {false, true}) {
        SCOPED_TRACE(caminhar ? "walk one component at a time" : "one openat2 call");
        forcar_caminhada_por_componentes(caminhar);
        for (std::string alvo : {"/%2e%2e/x", "/../x", "/a%5c..%5cb", "/x:y", "/x%3ay", "/link/segredo.html",
                                 "/link/segredo", "/atalho.html", "/atalho", "/n%00.html", "/%2fetc/hostname",
                                 "/a/b/"}) {
            auto r = cli.get(alvo);
            ASSERT_EQ(r.codigo, CURLE_OK) << alvo;
            EXPECT_EQ(r.status, 404) << alvo;
            EXPECT_EQ(r.corpo, "404") << alvo;
        }
        EXPECT_EQ(cli.get("/a%5cb").corpo, "a/b");  // a backslash is a separator
    }
    forcar_caminhada_por_componentes(false);
}

TEST_F(Servidor, SoAceitaOHostExatoComAPorta) {
    teste::escrever(site / "index.html", "ok");
    Cliente cli(cert->caminho_cert, porta);
    const std::string p = std::to_string(porta);
    const std::string outra = std::to_string(porta == 65535 ? 1 : porta + 1);
    struct Caso {
        std::optional<std::string> host;  // none: no Host header at all
        long status;
    } casos[] = {
        {"127.0.0.1:" + p, 200}, {"localhost:" + p, 200},   {"LOCALHOST:" + p, 403}, {"Localhost:" + p, 403},
        {"127.0.0.1", 403},      {"localhost", 403},        {"127.0.0.1:" + outra, 403},
        {"example.com:" + p, 403}, {"127.0.0.1:" + p + " x", 403}, {std::nullopt, 403},
    };
    for (auto& c : casos) {
        auto r = cli.get("/", c.host ? c.host->c_str() : "");
        ASSERT_EQ(r.codigo, CURLE_OK);
        EXPECT_EQ(r.status, c.status) << c.host.value_or("(none)");
        EXPECT_EQ(r.corpo, c.status == 200 ? "ok" : "403") << c.host.value_or("(none)");
    }
    // The name in the address itself, as a web view sends it.
    auto r = cli.get("/", nullptr, "localhost");
    ASSERT_EQ(r.codigo, CURLE_OK) << curl_easy_strerror(r.codigo);
    EXPECT_EQ(r.status, 200);
}

TEST_F(Servidor, PararDeOutraThreadLiberaAPortaEEncerraAThread) {
    teste::escrever(site / "index.html", "ok");
    {
        Cliente cli(cert->caminho_cert, porta);
        ASSERT_EQ(cli.get("/").status, 200);  // its connection stays open (keep-alive) during the stop

        // The loop thread waits in receive; stop and release from another thread.
        ASSERT_TRUE(servidor->parar_e_soltar()) << "the server thread did not end";

        // The port can be bound again at once, by a new server as a restart does.
        auto novo = criar_servidor_https(porta, cert->cert_pem, teste::ler(cert->caminho_chave));
        ASSERT_TRUE(novo.has_value()) << novo.error();
        EXPECT_EQ((*novo)->porta(), porta);
        // The old connection is gone: a request now reaches the new server, which nobody serves.
        novo->reset();
        auto r = cli.get("/");
        EXPECT_NE(r.codigo, CURLE_OK);
    }
    // And by a plain listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int um = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 1), 0);
    ::close(fd);
}

TEST(ServidorHttps, SoltarOUltimoHandleEncerraOLacoELiberaAPorta) {
    // The loop's thread belongs to the server: dropping the only handle,
    // without parar(), stops and joins it and closes the listening socket.
    teste::PastaTemp tmp;
    auto c = tls_local::carregar_ou_gerar((tmp / "tls").string());
    ASSERT_TRUE(c.has_value()) << c.error();
    fs::create_directories(tmp / "site");
    fs::create_directories(tmp / "marcadas");
    teste::escrever(tmp / "site" / "index.html", "ok");
    auto s = criar_servidor_https(0, c->cert_pem, teste::ler(c->caminho_chave));
    ASSERT_TRUE(s.has_value()) << s.error();
    auto servidor = std::move(*s);
    const auto porta = servidor->porta();
    iniciar_laco_servidor(EstadoServidor{(tmp / "marcadas").string(), (tmp / "site").string(), "", servidor, porta});
    EXPECT_THROW(iniciar_laco_servidor(EstadoServidor{(tmp / "marcadas").string(), (tmp / "site").string(), "", servidor, porta}),
                 std::logic_error);
    {
        Cliente cli(c->caminho_cert, porta);
        auto r = cli.get("/");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.corpo, "ok");
    }

    auto liberar = std::async(std::launch::async, [s = std::move(servidor)]() mutable { s.reset(); });
    ASSERT_EQ(liberar.wait_for(60s), std::future_status::ready) << "releasing the server hung";

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int um = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::close(fd);
}

TEST(ServidorHttps, PedidoSemRespostaOuServidorParadoNaoPrendeOCliente) {
    teste::PastaTemp tmp;
    auto c = tls_local::carregar_ou_gerar((tmp / "tls").string());
    ASSERT_TRUE(c.has_value());
    auto s = criar_servidor_https(0, c->cert_pem, teste::ler(c->caminho_chave));
    ASSERT_TRUE(s.has_value());
    auto servidor = std::move(*s);  // the only handle
    const auto porta = servidor->porta();

    // A request taken and dropped unanswered closes its connection.
    auto cliente = std::async(std::launch::async, [&] { return Cliente(c->caminho_cert, porta).get("/x"); });
    auto p = servidor->receber();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->metodo(), "GET");
    EXPECT_EQ(p->alvo(), "/x");
    p.reset();
    ASSERT_EQ(cliente.wait_for(60s), std::future_status::ready);
    EXPECT_NE(cliente.get().codigo, CURLE_OK);

    // A request held while the server goes away: the client is let go, the release returns.
    cliente = std::async(std::launch::async, [&] { return Cliente(c->caminho_cert, porta).get("/y"); });
    p = servidor->receber();
    ASSERT_TRUE(p.has_value());
    auto liberar = std::async(std::launch::async, [s = std::move(servidor)]() mutable { s.reset(); });
    ASSERT_EQ(liberar.wait_for(60s), std::future_status::ready) << "releasing the server hung";
    ASSERT_EQ(cliente.wait_for(60s), std::future_status::ready);
    EXPECT_NE(cliente.get().codigo, CURLE_OK);
    p->responder(Resposta{200, {}, "tarde"});  // too late: ignored
}

TEST(ServidorHttps, ReceberDepoisDeParadoNaoDaNada) {
    teste::PastaTemp tmp;
    auto c = tls_local::carregar_ou_gerar((tmp / "tls").string());
    ASSERT_TRUE(c.has_value());
    auto s = criar_servidor_https(0, c->cert_pem, teste::ler(c->caminho_chave));
    ASSERT_TRUE(s.has_value());
    auto esperando = std::async(std::launch::async, [srv = *s] { return srv->receber().has_value(); });
    (*s)->parar();
    ASSERT_EQ(esperando.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(esperando.get());
    EXPECT_FALSE((*s)->receber().has_value());
}

TEST(ServidorHttps, ErrosDeCriacao) {
    teste::PastaTemp tmp, outra;
    auto c = tls_local::carregar_ou_gerar((tmp / "tls").string());
    auto d = tls_local::carregar_ou_gerar((outra / "tls").string());
    ASSERT_TRUE(c.has_value() && d.has_value());
    const std::string chave = teste::ler(c->caminho_chave);

    EXPECT_EQ(criar_servidor_https(0, "", chave).error(), "Couldn't extract certificate chain from config.");
    EXPECT_EQ(criar_servidor_https(0, chave, chave).error(), "Couldn't extract certificate chain from config.");
    EXPECT_EQ(criar_servidor_https(0, c->cert_pem, "").error(), "invalid private key");
    EXPECT_EQ(criar_servidor_https(0, c->cert_pem, c->cert_pem).error(), "invalid private key");
    EXPECT_EQ(criar_servidor_https(0, c->cert_pem, teste::ler(d->caminho_chave)).error(), "invalid private key");

    auto a = criar_servidor_https(0, c->cert_pem, chave);
    ASSERT_TRUE(a.has_value());
    auto b = criar_servidor_https((*a)->porta(), c->cert_pem, chave);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), "Address already in use");
}

}  // namespace
