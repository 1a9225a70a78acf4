// The static server's connections with raw TLS clients on 127.0.0.1, for what
// a browser-like client does not do on purpose: hundreds of connections at
// once, clients that send or read one byte at a time or never finish their
// handshake, clients that go away in the middle of an answer, pipelining,
// HEAD, big files, protocol errors, and the stop with connections open. Also
// site roots that reach outside the project through a symbolic link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "fixtures/fixtures.hpp"
#include "servidor_estatico/servidor_rodando.hpp"
#include "preview_local/servidor_estatico.hpp"
#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using namespace preview_local;
using namespace std::chrono_literals;
using teste::ServidorRodando;

namespace {

struct RespostaLida {
    int status = 0;
    std::map<std::string, std::string> cabecalhos;  // lower-case names
    std::string corpo;
};

int conectar_tcp(std::uint16_t porta) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval t{30, 0};  // nothing in these tests may hang for ever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Ends a connection with a reset instead of an orderly close.
void abortar(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// A blocking TLS client on a plain socket that trusts the local certificate.
class ClienteTls {
public:
    ClienteTls(SSL_CTX* ctx, std::uint16_t porta) : fd_(conectar_tcp(porta)) {
        if (fd_ >= 0) {
            ssl_ = SSL_new(ctx);
            SSL_set_fd(ssl_, fd_);
        }
    }
    ~ClienteTls() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    ClienteTls(const ClienteTls&) = delete;
    ClienteTls& operator=(const ClienteTls&) = delete;

    int fd() const { return fd_; }
    bool apertar() {
        bool ok = ssl_ && SSL_connect(ssl_) == 1;
        ERR_clear_error();
        return ok;
    }
    bool enviar(std::string_view s) {
        std::size_t feito = 0;
        while (feito < s.size()) {
            int n = SSL_write(ssl_, s.data() + feito, static_cast<int>(s.size() - feito));
            if (n <= 0) return false;
            feito += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Up to n decrypted bytes; 0 at the end of the connection or an error.
    std::size_t ler_algo(std::size_t n) {
        std::string b(n, '\0');
        int r = SSL_read(ssl_, b.data(), static_cast<int>(n));
        ERR_clear_error();
        if (r <= 0) return 0;
        buf_.append(b.data(), static_cast<std::size_t>(r));
        return static_cast<std::size_t>(r);
    }
    // Reads until the connection ends; the bytes read and whether the end was
    // an end (not the 30 s receive timeout).
    std::pair<std::size_t, bool> ler_ate_o_fim() {
        std::size_t total = buf_.size();
        buf_.clear();
        char b[65536];
        for (;;) {
            int r = SSL_read(ssl_, b, sizeof b);
            if (r > 0) {
                total += static_cast<std::size_t>(r);
                continue;
            }
            int e = SSL_get_error(ssl_, r);
            bool tempo = e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK);
            ERR_clear_error();
            return {total, !tempo};
        }
    }
    // One whole answer (by its Content-Length); nothing when the connection ends first.
    std::optional<RespostaLida> ler(bool head = false) {
        std::size_t fim;
        while ((fim = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!ler_algo(65536)) return std::nullopt;
        RespostaLida r;
        std::string cab = buf_.substr(0, fim);
        buf_.erase(0, fim + 4);
        if (cab.size() < 12 || !cab.starts_with("HTTP/1.1 ")) return std::nullopt;
        r.status = std::stoi(cab.substr(9, 3));
        std::size_t i = cab.find("\r\n");
        while (i != std::string::npos) {
            std::size_t e = cab.find("\r\n", i + 2);
            std::string l = cab.substr(i + 2, e == std::string::npos ? std::string::npos : e - i - 2);
            if (auto dp = l.find(": "); dp != std::string::npos) {
                std::string nome = l.substr(0, dp);
                for (auto& c : nome) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                r.cabecalhos[nome] = l.substr(dp + 2);
            }
            i = e;
        }
        std::size_t tamanho = head ? 0 : std::stoull(r.cabecalhos["content-length"]);
        while (buf_.size() < tamanho)
            if (!ler_algo(std::min<std::size_t>(tamanho - buf_.size(), 1 << 20))) return std::nullopt;
        r.corpo = buf_.substr(0, tamanho);
        buf_.erase(0, tamanho);
        return r;
    }
    std::optional<RespostaLida> get(const std::string& alvo, const std::string& host, bool head = false) {
        if (!enviar((head ? "HEAD " : "GET ") + alvo + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) return std::nullopt;
        return ler(head);
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    std::string buf_;
};

std::string bytes_aleatorios(std::size_t n, unsigned semente) {
    std::mt19937 g(semente);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

class Conexoes : public ::testing::Test {
protected:
    teste::PastaTemp tmp;
    fs::path site = tmp / "sites" / "p";
    fs::path marcadas = tmp / "marcadas" / "p";
    std::optional<tls_local::Certificado> cert;
    SSL_CTX* ctx = nullptr;

    void SetUp() override {
        auto c = tls_local::carregar_ou_gerar((tmp / "tls").string());
        ASSERT_TRUE(c.has_value()) << c.error();
        cert = *c;
        fs::create_directories(site);
        fs::create_directories(marcadas);
        teste::escrever(site / "index.html", "inicio");
        ctx = SSL_CTX_new(TLS_client_method());
        ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, cert->caminho_cert.c_str(), nullptr), 1);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    void TearDown() override {
        if (ctx) SSL_CTX_free(ctx);
    }
    std::unique_ptr<ServidorRodando> iniciar(const std::string& raiz = "") {
        return std::make_unique<ServidorRodando>(*cert, marcadas, site, raiz);
    }
    // A fresh connection that asks for / and must get it.
    void confere_servido(const ServidorRodando& s, const char* quando) {
        ClienteTls c(ctx, s.porta());
        ASSERT_TRUE(c.apertar()) << quando;
        auto r = c.get("/", s.host());
        ASSERT_TRUE(r.has_value()) << quando;
        EXPECT_EQ(r->status, 200) << quando;
        EXPECT_EQ(r->corpo, "inicio") << quando;
    }
};

TEST_F(Conexoes, CentenasDeConexoesAbertasAoMesmoTempo) {
    auto s = iniciar();
    // All connect at once before any handshake: far more than the old limit of 128.
    constexpr int N = 600;
    std::vector<std::unique_ptr<ClienteTls>> cs;
    for (int i = 0; i < N; ++i) {
        cs.push_back(std::make_unique<ClienteTls>(ctx, s->porta()));
        ASSERT_GE(cs.back()->fd(), 0) << "connection " << i << " refused";
    }
    for (int i = 0; i < N; ++i) ASSERT_TRUE(cs[i]->apertar()) << "handshake " << i;
    for (int i = 0; i < N; ++i)
        ASSERT_TRUE(cs[i]->enviar("GET / HTTP/1.1\r\nHost: " + s->host() + "\r\n\r\n")) << i;
    int ok = 0;
    for (auto& c : cs) {
        auto r = c->ler();
        if (r && r->status == 200 && r->corpo == "inicio") ++ok;
    }
    EXPECT_EQ(ok, N);
    // Each connection is still alive for a second request.
    for (int i = 0; i < N; i += 50) {
        auto r = cs[i]->get("/", s->host());
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_EQ(r->status, 200);
    }
}

TEST_F(Conexoes, ClientesLentosOuParadosNaoPrendemOsOutros) {
    const std::string grande = bytes_aleatorios(8 * 1024 * 1024 + 5, 1);
    teste::escrever(site / "grande.bin", grande);
    auto s = iniciar();

    // Connected, nothing sent; and a handshake that stops after a record header.
    int mudo = conectar_tcp(s->porta());
    ASSERT_GE(mudo, 0);
    int meio = conectar_tcp(s->porta());
    ASSERT_GE(meio, 0);
    ASSERT_EQ(::send(meio, "\x16\x03\x01\x02\x00\x01", 6, 0), 6);
    confere_servido(*s, "with stalled handshakes");

    // A client that asks for a big file and does not read it.
    ClienteTls preguicoso(ctx, s->porta());
    ASSERT_TRUE(preguicoso.apertar());
    ASSERT_TRUE(preguicoso.enviar("GET /grande.bin HTTP/1.1\r\nHost: " + s->host() + "\r\n\r\n"));
    confere_servido(*s, "with a client that does not read");

    // A request written one byte (one TLS record) at a time, others served in between.
    ClienteTls lento(ctx, s->porta());
    ASSERT_TRUE(lento.apertar());
    const std::string pedido = "GET /index.html HTTP/1.1\r\nHost: " + s->host() + "\r\nX-Lento: sim\r\n\r\n";
    for (std::size_t i = 0; i < pedido.size(); ++i) {
        ASSERT_TRUE(lento.enviar(pedido.substr(i, 1)));
        if (i % 16 == 0) confere_servido(*s, "while a request arrives byte by byte");
    }
    auto r = lento.ler();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->corpo, "inicio");

    // A whole handshake whose bytes travel one at a time each way it is sent.
    {
        int fd = conectar_tcp(s->porta());
        ASSERT_GE(fd, 0);
        SSL* ssl = SSL_new(ctx);
        BIO* entrada = BIO_new(BIO_s_mem());
        BIO* saida = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, entrada, saida);
        SSL_set_connect_state(ssl);
        bool pronto = false;
        int rodadas = 0;
        while (!pronto && rodadas++ < 10000) {
            int rc = SSL_do_handshake(ssl);
            char b[4096];
            int n;
            while ((n = BIO_read(saida, b, sizeof b)) > 0)
                for (int i = 0; i < n; ++i) {
                    ASSERT_EQ(::send(fd, b + i, 1, MSG_NOSIGNAL), 1);
                    if (i % 64 == 0) std::this_thread::sleep_for(1ms);
                }
            if (rc == 1) {
                pronto = true;
                break;
            }
            ASSERT_EQ(SSL_get_error(ssl, rc), SSL_ERROR_WANT_READ);
            ssize_t m = ::recv(fd, b, sizeof b, 0);
            ASSERT_GT(m, 0) << "the server gave up on a slow handshake";
            BIO_write(entrada, b, static_cast<int>(m));
        }
        EXPECT_TRUE(pronto);
        SSL_free(ssl);
        ::close(fd);
    }

    // The lazy client still gets the whole file, intact.
    auto g = preguicoso.ler();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->status, 200);
    EXPECT_TRUE(g->corpo == grande) << "big file damaged (" << g->corpo.size() << " bytes)";
    ::close(mudo);
    ::close(meio);
}

TEST_F(Conexoes, ClienteQueSaiNoMeioDaRespostaNaoAtrapalha) {
    const std::string grande = bytes_aleatorios(16 * 1024 * 1024, 2);
    teste::escrever(site / "grande.bin", grande);
    auto s = iniciar();
    for (int i = 0; i < 12; ++i) {
        ClienteTls c(ctx, s->porta());
        ASSERT_TRUE(c.apertar());
        ASSERT_TRUE(c.enviar("GET /grande.bin HTTP/1.1\r\nHost: " + s->host() + "\r\n\r\n"));
        if (i % 3 != 0) c.ler_algo(i * 10000 + 1);
        // Half go with a reset, half with a plain close; some before the answer is read at all.
        if (i % 2) {
            linger l{1, 0};
            ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            ::shutdown(c.fd(), SHUT_RDWR);
        }
    }
    // A request that arrives and is abandoned before its answer can be sent.
    {
        int fd = conectar_tcp(s->porta());
        abortar(fd);
    }
    confere_servido(*s, "after clients left mid-answer");
    ClienteTls c(ctx, s->porta());
    ASSERT_TRUE(c.apertar());
    auto r = c.get("/grande.bin", s->host());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->corpo == grande);
}

TEST_F(Conexoes, ArquivoQueEncolheDuranteOEnvioEncerraAConexao) {
    const std::size_t tamanho = 64 * 1024 * 1024;
    teste::escrever(site / "muda.bin", std::string(tamanho, 'm'));
    auto s = iniciar();
    ClienteTls c(ctx, s->porta());
    ASSERT_TRUE(c.apertar());
    ASSERT_TRUE(c.enviar("GET /muda.bin HTTP/1.1\r\nHost: " + s->host() + "\r\n\r\n"));
    ASSERT_GT(c.ler_algo(1024), 0u);
    fs::resize_file(site / "muda.bin", 1024);
    auto [lidos, fim] = c.ler_ate_o_fim();
    EXPECT_TRUE(fim) << "the connection was left open";
    EXPECT_LT(lidos + 1024, tamanho);  // it did not pretend to send the promised length
    confere_servido(*s, "after a file shrank");
}

TEST_F(Conexoes, HeadPipeliningCorpoEFechamento) {
    const std::string grande = bytes_aleatorios(5 * 1024 * 1024 + 7, 3);
    teste::escrever(site / "grande.bin", grande);
    teste::escrever(site / "a.txt", "AAA");
    teste::escrever(site / "b.txt", "BB");
    auto s = iniciar();
    const std::string h = "Host: " + s->host() + "\r\n";

    ClienteTls c(ctx, s->porta());
    ASSERT_TRUE(c.apertar());
    // HEAD: the length of the file and no body (the next answer on the connection is intact).
    auto r = c.get("/grande.bin", s->host(), true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->cabecalhos["content-length"], std::to_string(grande.size()));
    EXPECT_EQ(r->cabecalhos["content-type"], "application/octet-stream");
    r = c.get("/grande.bin", s->host());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->corpo == grande);

    // Three requests in one write (one with a body, skipped) answered in order.
    ASSERT_TRUE(c.enviar("GET /a.txt HTTP/1.1\r\n" + h + "\r\nPOST /b.txt HTTP/1.1\r\n" + h +
                         "Content-Length: 5\r\n\r\nhelloGET /a.txt HTTP/1.1\r\n" + h + "\r\n"));
    for (const char* esperado : {"AAA", "BB", "AAA"}) {
        auto x = c.ler();
        ASSERT_TRUE(x.has_value()) << esperado;
        EXPECT_EQ(x->corpo, esperado);
    }

    // Connection: close, and HTTP/1.0 without keep-alive: one answer, then the end.
    for (std::string pedido : {"GET /a.txt HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
                               "GET /a.txt HTTP/1.0\r\n" + h + "\r\n"}) {
        ClienteTls f(ctx, s->porta());
        ASSERT_TRUE(f.apertar());
        ASSERT_TRUE(f.enviar(pedido));
        auto x = f.ler();
        ASSERT_TRUE(x.has_value()) << pedido;
        EXPECT_EQ(x->corpo, "AAA");
        EXPECT_EQ(x->cabecalhos["connection"], "close");
        auto [resto, fim] = f.ler_ate_o_fim();
        EXPECT_EQ(resto, 0u);
        EXPECT_TRUE(fim) << pedido;
    }
}

TEST_F(Conexoes, ErrosDeProtocoloRespondemEFecham) {
    auto s = iniciar();
    const std::string h = "Host: " + s->host() + "\r\n";
    struct Caso {
        std::string pedido;
        int status;
    } casos[] = {
        {"LIXO\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + h + "Sem dois pontos\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\n" + h + "\r\n", 505},
        {"GET / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\n" + h + "Content-Length: 2000000\r\n\r\n" + std::string(100000, 'x'), 413},
        {"POST / HTTP/1.1\r\n" + h + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
        {"GET / HTTP/1.1\r\n" + h + "X: " + std::string(70000, 'y') + "\r\n\r\n", 431},
    };
    for (auto& c : casos) {
        ClienteTls cli(ctx, s->porta());
        ASSERT_TRUE(cli.apertar());
        ASSERT_TRUE(cli.enviar(c.pedido));
        auto r = cli.ler();
        ASSERT_TRUE(r.has_value()) << c.status;
        EXPECT_EQ(r->status, c.status);
        auto [resto, fim] = cli.ler_ate_o_fim();
        EXPECT_TRUE(fim) << c.status;
    }
    confere_servido(*s, "after protocol errors");
}

TEST_F(Conexoes, PararComConexoesAbertasEncerraTodas) {
    teste::escrever(site / "grande.bin", std::string(32 * 1024 * 1024, 'g'));
    auto s = iniciar();
    const std::uint16_t porta = s->porta();

    int sem_aperto = conectar_tcp(porta);
    ASSERT_GE(sem_aperto, 0);
    ClienteTls ociosa(ctx, porta);
    ASSERT_TRUE(ociosa.apertar());
    ASSERT_TRUE(ociosa.get("/", s->host()).has_value());  // kept alive, idle
    ClienteTls pela_metade(ctx, porta);
    ASSERT_TRUE(pela_metade.apertar());
    ASSERT_TRUE(pela_metade.enviar("GET / HTTP/1.1\r\nHo"));
    ClienteTls no_meio(ctx, porta);
    ASSERT_TRUE(no_meio.apertar());
    ASSERT_TRUE(no_meio.enviar("GET /grande.bin HTTP/1.1\r\nHost: " + s->host() + "\r\n\r\n"));
    ASSERT_GT(no_meio.ler_algo(1000), 0u);

    ASSERT_TRUE(s->parar_e_soltar()) << "stopping with open connections hung";

    // Every connection ends (none is left waiting for its 30 s timeout).
    for (ClienteTls* c : {&ociosa, &pela_metade, &no_meio}) {
        auto [lidos, fim] = c->ler_ate_o_fim();
        EXPECT_TRUE(fim);
        EXPECT_LT(lidos, 32u * 1024 * 1024);
    }
    char b;
    errno = 0;
    EXPECT_LE(::recv(sem_aperto, &b, 1, 0), 0);
    EXPECT_NE(errno, EAGAIN);
    ::close(sem_aperto);
    // The port is free again.
    auto novo = criar_servidor_https(porta, cert->cert_pem, teste::ler(cert->caminho_chave));
    EXPECT_TRUE(novo.has_value()) << novo.error();
}

// A site root that is, or passes through, a symbolic link to a folder outside
// the project is never followed, even when the link appears after the start.
TEST_F(Conexoes, RaizDoSiteNaoAtravessaLinks) {
    const fs::path fora = tmp / "fora";
    teste::escrever(fora / "secret.txt", "segredo");
    teste::escrever(fora / "sub" / "secret.txt", "segredo");
    teste::escrever(fora / "index.html", "segredo");
    teste::escrever(site / "real" / "ok.html", "dentro");
    teste::escrever(site / "real" / "sub" / "ok.html", "dentro");
    fs::create_directory_symlink(fora, site / "out");
    fs::create_directory_symlink(fora, site / "real" / "lnk");
    fs::create_directory_symlink(fora, marcadas / "out");
    fs::create_directory_symlink(site, tmp / "sites" / "link_p");

    struct Caso {
        std::string raiz, alvo;
        int status;
        fs::path pasta_site;
    } casos[] = {
        {"real", "/ok.html", 200, site},
        {"real/.", "/ok.html", 200, site},
        {"./real/sub/", "/ok", 200, site},
        {"real\\sub", "/ok.html", 200, site},
        {"out/.", "/secret.txt", 404, site},
        {"out/sub", "/secret.txt", 404, site},
        {"out", "/secret.txt", 404, site},
        {"out/", "/", 404, site},
        {"./out", "/secret", 404, site},
        {"real/lnk/.", "/secret.txt", 404, site},
        {"real/lnk/sub", "/secret.txt", 404, site},
        {"", "/out/secret.txt", 404, site},
        {"real", "/ok.html", 404, tmp / "sites" / "link_p"},  // the project folder itself a link
    };
    for (bool caminhar : {false, true}) {
        SCOPED_TRACE(caminhar ? "walk one component at a time" : "one openat2 call");
        forcar_caminhada_por_componentes(caminhar);
        for (auto& c : casos) {
            ServidorRodando s(*cert, marcadas, c.pasta_site, c.raiz);
            ClienteTls cli(ctx, s.porta());
            ASSERT_TRUE(cli.apertar());
            auto r = cli.get(c.alvo, s.host());
            ASSERT_TRUE(r.has_value()) << c.raiz;
            EXPECT_EQ(r->status, c.status) << "raiz " << c.raiz << " alvo " << c.alvo;
            EXPECT_NE(r->corpo, "segredo") << c.raiz;
        }
    }
    forcar_caminhada_por_componentes(false);

    // A link that replaces the root folder while the server runs.
    teste::escrever(site / "depois" / "secret.txt", "dentro");
    ServidorRodando s(*cert, marcadas, site, "depois/.");
    ClienteTls cli(ctx, s.porta());
    ASSERT_TRUE(cli.apertar());
    EXPECT_EQ(cli.get("/secret.txt", s.host())->corpo, "dentro");
    fs::remove_all(site / "depois");
    fs::create_directory_symlink(fora, site / "depois");
    auto r = cli.get("/secret.txt", s.host());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);

    // The project's folder itself, held open by the running server, replaced
    // by another folder and then by a link.
    teste::escrever(site / "depois2" / "secret.txt", "antes");
    ServidorRodando s2(*cert, marcadas, site, "depois2");
    ClienteTls cli2(ctx, s2.porta());
    ASSERT_TRUE(cli2.apertar());
    EXPECT_EQ(cli2.get("/secret.txt", s2.host())->corpo, "antes");
    fs::rename(site, tmp / "sites" / "velho");
    teste::escrever(site / "depois2" / "novo.txt", "novo");
    EXPECT_EQ(cli2.get("/novo.txt", s2.host())->corpo, "novo");
    fs::remove_all(site);
    fs::create_directory_symlink(tmp / "sites" / "velho", site);
    r = cli2.get("/secret.txt", s2.host());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
}

}  // namespace
