#include "preview_local/servidor_estatico.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>

#include "comum/texto.hpp"
#include "preview_local/caminhos_seguros.hpp"

namespace preview_local {

// ---------------------------------------------------------------- requests

struct Pedido::Canal {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Resposta> resposta;
    bool abandonado = false;
};

Pedido::Pedido(std::string metodo, std::string alvo, std::vector<Cabecalho> cabecalhos, std::shared_ptr<Canal> canal)
    : metodo_(std::move(metodo)), alvo_(std::move(alvo)), cabecalhos_(std::move(cabecalhos)), canal_(std::move(canal)) {}

Pedido::Pedido(Pedido&&) noexcept = default;

Pedido& Pedido::operator=(Pedido&& o) noexcept {
    if (this != &o) {
        if (canal_) {
            std::lock_guard l(canal_->m);
            canal_->abandonado = true;
            canal_->cv.notify_all();
        }
        metodo_ = std::move(o.metodo_);
        alvo_ = std::move(o.alvo_);
        cabecalhos_ = std::move(o.cabecalhos_);
        canal_ = std::move(o.canal_);
    }
    return *this;
}

Pedido::~Pedido() {
    if (canal_) {
        std::lock_guard l(canal_->m);
        canal_->abandonado = true;
        canal_->cv.notify_all();
    }
}

void Pedido::responder(Resposta r) {
    if (!canal_) return;
    {
        std::lock_guard l(canal_->m);
        canal_->resposta = std::move(r);
        canal_->cv.notify_all();
    }
    canal_.reset();
}

Cabecalho criar_cabecalho(std::string_view nome, std::string_view valor) {
    return Cabecalho{std::string(nome), std::string(valor)};
}

// ---------------------------------------------------------------- server

namespace {

constexpr std::size_t MAX_CABECALHO = 64 * 1024;
constexpr std::size_t MAX_CORPO = 1024 * 1024;
constexpr std::size_t MAX_CONEXOES = 128;
constexpr int OCIOSO_S = 60;  // an idle connection (or a stalled handshake) is closed after this
constexpr int ENVIO_S = 30;

std::string texto_erro(int e) { return std::system_category().message(e); }

bool iguais_sem_caixa(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view aparar_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

const char* frase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

}  // namespace

struct ServidorHttps::Interno {
    SSL_CTX* ctx = nullptr;
    int escuta = -1;
    int acordar[2] = {-1, -1};
    std::uint16_t porta = 0;
    std::thread aceitador;

    // The queue of complete requests.
    std::mutex m;
    std::condition_variable cv;
    std::deque<Pedido> fila;
    bool parado = false;
    bool sem_escuta = false;

    // Connection threads (detached, counted).
    std::mutex mc;
    std::condition_variable cvc;
    std::set<int> conexoes;
    std::size_t ativas = 0;
    std::atomic<bool> encerrando{false};

    void parar() {
        std::deque<Pedido> largar;
        {
            std::lock_guard l(m);
            parado = true;
            largar.swap(fila);
        }
        cv.notify_all();
        // Dropping the queued requests closes their connections.
    }

    ~Interno() {
        parar();
        if (acordar[1] >= 0) {
            char c = 'x';
            [[maybe_unused]] auto n = ::write(acordar[1], &c, 1);
        }
        if (aceitador.joinable()) aceitador.join();
        if (escuta >= 0) ::close(escuta);
        escuta = -1;
        {
            std::unique_lock l(mc);
            encerrando = true;
            for (int fd : conexoes) ::shutdown(fd, SHUT_RDWR);
            cvc.wait(l, [&] { return ativas == 0; });
        }
        if (ctx) SSL_CTX_free(ctx);
        for (int fd : acordar)
            if (fd >= 0) ::close(fd);
    }

    void aceitar();
    void conexao(int fd);
    void atender(SSL* ssl);
    bool enfileirar(Pedido p);
};

namespace {

bool enviar_tudo(SSL* ssl, const std::string& dados) {
    std::size_t feito = 0;
    while (feito < dados.size()) {
        std::size_t parte = std::min<std::size_t>(dados.size() - feito, 1 << 30);
        int n = SSL_write(ssl, dados.data() + feito, static_cast<int>(parte));
        if (n <= 0) return false;
        feito += static_cast<std::size_t>(n);
    }
    return true;
}

bool enviar_resposta(SSL* ssl, const Resposta& r, bool com_corpo, bool manter) {
    std::string s;
    s.reserve(256 + (com_corpo ? r.corpo.size() : 0));
    s += "HTTP/1.1 ";
    s += std::to_string(r.status);
    s += ' ';
    s += frase(r.status);
    s += "\r\n";
    for (auto& c : r.cabecalhos) {
        s += c.nome;
        s += ": ";
        s += c.valor;
        s += "\r\n";
    }
    s += "Content-Length: ";
    s += std::to_string(r.corpo.size());
    s += manter ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    if (com_corpo) s += r.corpo;
    return enviar_tudo(ssl, s);
}

void resposta_simples(SSL* ssl, int status) {
    Resposta r;
    r.status = status;
    enviar_resposta(ssl, r, true, false);
}

}  // namespace

void ServidorHttps::Interno::aceitar() {
    for (;;) {
        pollfd p[2] = {{escuta, POLLIN, 0}, {acordar[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        if (p[0].revents & (POLLERR | POLLNVAL)) break;
        if (!(p[0].revents & POLLIN)) continue;
        int c = ::accept4(escuta, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO || errno == EPERM)
                continue;
            break;
        }
        {
            std::lock_guard l(mc);
            if (encerrando || ativas >= MAX_CONEXOES) {
                ::close(c);
                continue;
            }
            ++ativas;
            conexoes.insert(c);
        }
        try {
            std::thread([this, c] { conexao(c); }).detach();
        } catch (...) {
            std::lock_guard l(mc);
            conexoes.erase(c);
            ::close(c);
            --ativas;
            cvc.notify_all();
        }
    }
    {
        std::lock_guard l(m);
        sem_escuta = true;
    }
    cv.notify_all();
}

void ServidorHttps::Interno::conexao(int fd) {
    // A write to a connection that the peer (or the shutdown) closed must give
    // EPIPE to this thread, not end the process.
    sigset_t bloq;
    sigemptyset(&bloq);
    sigaddset(&bloq, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &bloq, nullptr);

    int um = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    timeval t{OCIOSO_S, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    timeval te{ENVIO_S, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &te, sizeof te);

    if (SSL* ssl = SSL_new(ctx)) {
        if (SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            try {
                atender(ssl);
            } catch (...) {
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    ERR_clear_error();
    std::lock_guard l(mc);
    conexoes.erase(fd);
    ::close(fd);
    --ativas;
    cvc.notify_all();
}

bool ServidorHttps::Interno::enfileirar(Pedido p) {
    {
        std::lock_guard l(m);
        if (parado || sem_escuta) return false;
        fila.push_back(std::move(p));
    }
    cv.notify_one();
    return true;
}

// Reads requests from one connection, hands each to the queue and writes the
// answer, until the connection ends, asks to close or the server goes away.
void ServidorHttps::Interno::atender(SSL* ssl) {
    std::string buf;
    char tmp[16384];
    for (;;) {
        std::size_t fim;
        while ((fim = buf.find("\r\n\r\n")) == std::string::npos) {
            if (buf.size() > MAX_CABECALHO) return resposta_simples(ssl, 431);
            int n = SSL_read(ssl, tmp, sizeof tmp);
            if (n <= 0) return;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        if (fim > MAX_CABECALHO) return resposta_simples(ssl, 431);
        std::string_view cab(buf.data(), fim);

        // Request line.
        std::size_t eol = cab.find("\r\n");
        std::string_view linha = cab.substr(0, eol);
        std::size_t s1 = linha.find(' ');
        std::size_t s2 = s1 == std::string_view::npos ? s1 : linha.find(' ', s1 + 1);
        if (s1 == std::string_view::npos || s2 == std::string_view::npos || s1 == 0 || s2 == s1 + 1 ||
            linha.find(' ', s2 + 1) != std::string_view::npos)
            return resposta_simples(ssl, 400);
        std::string metodo(linha.substr(0, s1));
        std::string alvo(linha.substr(s1 + 1, s2 - s1 - 1));
        std::string_view versao = linha.substr(s2 + 1);
        bool http11;
        if (versao == "HTTP/1.1") http11 = true;
        else if (versao == "HTTP/1.0") http11 = false;
        else return resposta_simples(ssl, versao.starts_with("HTTP/") ? 505 : 400);

        // Header fields.
        std::vector<Cabecalho> cabecalhos;
        std::optional<std::size_t> tamanho;
        bool fechar = !http11, chunked = false;
        std::size_t i = eol == std::string_view::npos ? cab.size() : eol + 2;
        while (i < cab.size()) {
            std::size_t e = cab.find("\r\n", i);
            if (e == std::string_view::npos) e = cab.size();
            std::string_view l = cab.substr(i, e - i);
            i = e + 2;
            std::size_t dp = l.find(':');
            if (dp == std::string_view::npos || dp == 0 || l.front() == ' ' || l.front() == '\t')
                return resposta_simples(ssl, 400);
            std::string_view nome = l.substr(0, dp);
            if (nome.find_first_of(" \t") != std::string_view::npos) return resposta_simples(ssl, 400);
            std::string_view valor = aparar_ows(l.substr(dp + 1));
            if (iguais_sem_caixa(nome, "content-length")) {
                unsigned v = 0;
                if (tamanho || valor.empty() || valor.front() == '+' || !comum::ler_u32(valor, v))
                    return resposta_simples(ssl, 400);
                tamanho = v;
            } else if (iguais_sem_caixa(nome, "transfer-encoding")) {
                chunked = true;
            } else if (iguais_sem_caixa(nome, "connection")) {
                std::string v(valor);
                for (char& c : v)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (v.find("close") != std::string::npos) fechar = true;
                else if (v.find("keep-alive") != std::string::npos) fechar = false;
            }
            cabecalhos.push_back(Cabecalho{std::string(nome), std::string(valor)});
        }
        if (chunked) return resposta_simples(ssl, 501);
        buf.erase(0, fim + 4);

        // A body is read and set aside: no answer of this server depends on it.
        std::size_t corpo = tamanho.value_or(0);
        if (corpo > MAX_CORPO) return resposta_simples(ssl, 413);
        while (buf.size() < corpo) {
            int n = SSL_read(ssl, tmp, sizeof tmp);
            if (n <= 0) return;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        buf.erase(0, corpo);

        bool com_corpo = metodo != "HEAD";
        auto canal = std::make_shared<Pedido::Canal>();
        if (!enfileirar(Pedido(std::move(metodo), std::move(alvo), std::move(cabecalhos), canal))) return;
        std::optional<Resposta> r;
        {
            std::unique_lock l(canal->m);
            while (!canal->resposta && !canal->abandonado) {
                if (encerrando) return;
                canal->cv.wait_for(l, std::chrono::milliseconds(50));
            }
            if (!canal->resposta) return;
            r = std::move(canal->resposta);
        }
        if (!enviar_resposta(ssl, *r, com_corpo, !fechar)) return;
        if (fechar) return;
    }
}

ServidorHttps::ServidorHttps(std::unique_ptr<Interno> i) : i_(std::move(i)) {}
ServidorHttps::~ServidorHttps() = default;

std::uint16_t ServidorHttps::porta() const { return i_->porta; }

std::optional<Pedido> ServidorHttps::receber() {
    std::unique_lock l(i_->m);
    i_->cv.wait(l, [&] { return i_->parado || i_->sem_escuta || !i_->fila.empty(); });
    if (i_->parado) return std::nullopt;
    if (i_->sem_escuta) {
        // The listener failed: the server takes no further request.
        i_->parado = true;
        std::deque<Pedido> largar;
        largar.swap(i_->fila);
        l.unlock();
        return std::nullopt;
    }
    Pedido p = std::move(i_->fila.front());
    i_->fila.pop_front();
    return p;
}

void ServidorHttps::parar() { i_->parar(); }

std::expected<std::shared_ptr<ServidorHttps>, std::string> criar_servidor_https(std::uint16_t porta,
                                                                                std::string_view cert_pem,
                                                                                std::string_view chave_pem) {
    auto in = std::make_unique<ServidorHttps::Interno>();
    ERR_clear_error();
    in->ctx = SSL_CTX_new(TLS_server_method());
    if (!in->ctx) return std::unexpected(std::string("falha ao criar o contexto TLS"));
    SSL_CTX_set_min_proto_version(in->ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(in->ctx, SSL_MODE_AUTO_RETRY);

    // Certificate chain: every CERTIFICATE block, the first is the server's.
    std::vector<X509*> cadeia;
    if (BIO* b = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()))) {
        while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) cadeia.push_back(x);
        BIO_free(b);
    }
    ERR_clear_error();
    auto liberar_cadeia = [&] {
        for (X509* x : cadeia) X509_free(x);
        cadeia.clear();
    };
    if (cadeia.empty()) return std::unexpected(std::string("Couldn't extract certificate chain from config."));
    bool ok = SSL_CTX_use_certificate(in->ctx, cadeia[0]) == 1;
    for (std::size_t k = 1; ok && k < cadeia.size(); ++k) ok = SSL_CTX_add1_chain_cert(in->ctx, cadeia[k]) == 1;
    liberar_cadeia();
    if (!ok) return std::unexpected(std::string("Couldn't extract certificate chain from config."));

    EVP_PKEY* chave = nullptr;
    if (BIO* b = BIO_new_mem_buf(chave_pem.data(), static_cast<int>(chave_pem.size()))) {
        chave = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
    }
    ok = chave && SSL_CTX_use_PrivateKey(in->ctx, chave) == 1 && SSL_CTX_check_private_key(in->ctx) == 1;
    if (chave) EVP_PKEY_free(chave);
    ERR_clear_error();
    if (!ok) return std::unexpected(std::string("invalid private key"));

    if (::pipe2(in->acordar, O_CLOEXEC) != 0) return std::unexpected(texto_erro(errno));
    in->escuta = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (in->escuta < 0) return std::unexpected(texto_erro(errno));
    int um = 1;
    ::setsockopt(in->escuta, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
    sockaddr_in end{};
    end.sin_family = AF_INET;
    end.sin_port = htons(porta);
    end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(in->escuta, reinterpret_cast<sockaddr*>(&end), sizeof end) != 0 || ::listen(in->escuta, 128) != 0)
        return std::unexpected(texto_erro(errno));
    socklen_t n = sizeof end;
    if (::getsockname(in->escuta, reinterpret_cast<sockaddr*>(&end), &n) != 0) return std::unexpected(texto_erro(errno));
    in->porta = ntohs(end.sin_port);

    auto* bruto = in.get();
    try {
        in->aceitador = std::thread([bruto] { bruto->aceitar(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return std::make_shared<ServidorHttps>(std::move(in));
}

// ---------------------------------------------------------------- the request loop

std::string decodificar_caminho(std::string_view texto) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(texto.size());
    for (std::size_t i = 0; i < texto.size(); ++i) {
        if (texto[i] == '%' && i + 2 < texto.size()) {
            int a = hex(texto[i + 1]), b = hex(texto[i + 2]);
            if (a >= 0 && b >= 0) {
                out += static_cast<char>(a * 16 + b);
                i += 2;
                continue;
            }
        }
        out += texto[i];
    }
    return comum::utf8_com_perdas(out);
}

std::vector<std::string> candidatos_caminho(const std::string& p) {
    if (p.empty() || p.back() == '/') return {p + "index.html"};
    if (p.find('.') != std::string::npos) return {p};
    return {p, p + ".html", p + "/index.html"};
}

std::string tipo_conteudo(std::string_view caminho) {
    std::size_t barra = caminho.rfind('/');
    std::string_view nome = barra == std::string_view::npos ? caminho : caminho.substr(barra + 1);
    std::size_t ponto = nome.rfind('.');
    std::string ext;
    if (ponto != std::string_view::npos && ponto != 0 && nome != "..") ext = std::string(nome.substr(ponto + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    struct Tipo {
        std::string_view ext, tipo;
    };
    static constexpr Tipo tabela[] = {
        {"html", "text/html; charset=utf-8"},     {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},       {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
        {"svg", "image/svg+xml"},                 {"png", "image/png"},
        {"jpg", "image/jpeg"},                    {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},                     {"webp", "image/webp"},
        {"ico", "image/x-icon"},                  {"mp4", "video/mp4"},
        {"woff", "font/woff"},                    {"woff2", "font/woff2"},
        {"txt", "text/plain; charset=utf-8"},     {"xml", "text/plain; charset=utf-8"},
    };
    for (auto& t : tabela)
        if (t.ext == ext) return std::string(t.tipo);
    return "application/octet-stream";
}

Resposta responder_pedido(const EstadoServidor& estado, const Pedido& pedido) {
    const std::string host_ip = "127.0.0.1:" + std::to_string(estado.porta);
    const std::string host_nome = "localhost:" + std::to_string(estado.porta);
    std::string host;
    for (auto& c : pedido.cabecalhos())
        if (iguais_sem_caixa(c.nome, "host")) {
            host = c.valor;
            break;
        }
    if (host != host_ip && host != host_nome) return Resposta{403, {}, "403"};

    std::string_view alvo = pedido.alvo();
    alvo = alvo.substr(0, alvo.find_first_of("?#"));
    std::string p = decodificar_caminho(alvo);
    p.erase(0, p.find_first_not_of('/') == std::string::npos ? p.size() : p.find_first_not_of('/'));

    for (const auto& cand : candidatos_caminho(p))
        for (const std::string* raiz : {&estado.raiz_marcadas, &estado.raiz_site})
            if (auto dados = ler_arquivo_na_raiz(*raiz, cand))
                return Resposta{200,
                                {criar_cabecalho("Content-Type", tipo_conteudo(cand)),
                                 criar_cabecalho("Cache-Control", "no-store")},
                                std::move(*dados)};
    return Resposta{404, {}, "404"};
}

void servir_arquivos(const EstadoServidor& estado) {
    if (!estado.servidor) return;
    while (auto p = estado.servidor->receber()) {
        Resposta r = responder_pedido(estado, *p);
        p->responder(std::move(r));
    }
}

void rodar_thread_servidor(EstadoServidor estado) {
    try {
        servir_arquivos(estado);
    } catch (const std::exception& e) {
        comum::log_linha("[preview local] ", std::string("servidor estático: ") + e.what());
    }
    // The state (both roots and this thread's share of the server) goes here.
}

void soltar_thread(std::thread t) {
    if (t.joinable()) t.detach();
}

}  // namespace preview_local
