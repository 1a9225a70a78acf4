#include "preview_local/servidor_estatico.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "comum/sistema.hpp"
#include "comum/texto.hpp"

namespace preview_local {

namespace {

using Relogio = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t MAX_CABECALHO = 64 * 1024;
constexpr std::size_t MAX_CORPO = 1024 * 1024;
constexpr std::size_t PEDACO = 64 * 1024;  // file bytes read and encrypted at a time
constexpr std::size_t LEITURA = 16 * 1024;
constexpr auto PRAZO_APERTO = 30s;  // a TLS handshake that does not finish
constexpr auto PRAZO_PEDIDO = 60s;  // an idle connection, or a request that does not arrive whole
constexpr auto PRAZO_ENVIO = 30s;   // an answer that the client stops taking
constexpr auto PRAZO_FIM = 2s;      // reading what the client still sends before closing
constexpr auto PAUSA_ESCUTA = 100ms;  // out of descriptors: accepting waits this long

constexpr std::uint64_t ID_ESCUTA = 0;
constexpr std::uint64_t ID_EVENTO = 1;

using comum::texto_erro;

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

// Many connections need many descriptors: the soft limit goes up to the hard one, once.
void elevar_limite_descritores() {
    static std::once_flag uma;
    std::call_once(uma, [] {
        rlimit l{};
        if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
            l.rlim_cur = l.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &l);
        }
    });
}

// Bytes of an answer on their way out; not zero-filled when it grows.
struct Buffer {
    std::unique_ptr<char[]> p;
    std::size_t cap = 0;
    std::size_t tam = 0;

    void garantir(std::size_t n) {
        if (n <= cap) return;
        std::size_t novo = std::max(n, cap * 2);
        auto q = std::make_unique_for_overwrite<char[]>(novo);
        if (tam) std::memcpy(q.get(), p.get(), tam);
        p = std::move(q);
        cap = novo;
    }
    void acrescentar(std::string_view s) {
        garantir(tam + s.size());
        std::memcpy(p.get() + tam, s.data(), s.size());
        tam += s.size();
    }
    void soltar() {
        p.reset();
        cap = tam = 0;
    }
};

}  // namespace

// ---------------------------------------------------------------- the server

namespace {

// Connections write with send(MSG_NOSIGNAL): a client that went away gives
// EPIPE on whichever thread writes, never SIGPIPE to the process.
int bio_escrever(BIO* b, const char* dados, int n) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
    ssize_t r = ::send(fd, dados, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
        return -1;
    }
    return static_cast<int>(r);
}

int bio_ler(BIO* b, char* dados, int n) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
    ssize_t r = ::recv(fd, dados, static_cast<std::size_t>(n), 0);
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
        return -1;
    }
    if (r == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return static_cast<int>(r);
}

long bio_controle(BIO* b, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) ? 1 : 0;
        default: return 0;
    }
}

int bio_criar(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD* metodo_bio() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "selv socket");
        if (x) {
            BIO_meth_set_write(x, bio_escrever);
            BIO_meth_set_read(x, bio_ler);
            BIO_meth_set_ctrl(x, bio_controle);
            BIO_meth_set_create(x, bio_criar);
        }
        return x;
    }();
    return m;
}

// One connection of the event loop.
struct Conexao {
    enum class Fase { Aperto, Lendo, Esperando, Enviando, Encerrando };

    std::uint64_t id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    Fase fase = Fase::Aperto;
    Relogio::time_point prazo;

    std::string entrada;          // bytes received and not yet taken
    std::size_t procurado = 0;    // how much of entrada holds no header end
    std::size_t corpo_restante = 0;  // request body bytes still to skip
    struct Lido {
        std::string metodo, alvo;
        std::vector<Cabecalho> cabecalhos;
    };
    std::optional<Lido> lido;      // a request whose body is still being skipped
    bool legivel = true;           // the socket may hold bytes (an event said so since the last empty read)
    bool fechar_depois = false;    // the client asked to close, or an error answer
    bool com_corpo = true;         // false for HEAD

    Buffer saida;                  // the bytes of the current write (kept until it is whole)
    std::optional<ArquivoAberto> arquivo;
    std::uint64_t pos = 0, fim = 0;  // the part of the file still to send
};

}  // namespace

BIO* nova_bio_socket(int fd) {
    const BIO_METHOD* m = metodo_bio();
    BIO* b = m ? BIO_new(m) : nullptr;
    if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    return b;
}

// The server's connections and the requests read from them, shared by the
// server's handle and by every request handed out (an answer that comes after
// the server went away finds it closed and is dropped).
//
// No thread of its own: the thread that waits in receber() runs the event loop
// (accepting, handshakes, reading, and the rest of answers too big to go at
// once) until a complete request is there; responder() writes the answer on the
// caller's thread as far as the connection takes it. One mutex guards it all;
// the loop lets go of it while it waits for events.
struct NucleoServidor : std::enable_shared_from_this<NucleoServidor> {
    std::mutex m;
    std::mutex dono;  // one receive at a time runs the loop

    SSL_CTX* ctx = nullptr;
    int escuta = -1;
    int ep = -1;
    int evento = -1;  // eventfd: wakes the waiting loop
    std::uint16_t porta = 0;

    std::unordered_map<std::uint64_t, std::unique_ptr<Conexao>> conexoes;
    std::deque<Pedido> prontos;  // complete requests not yet taken
    bool parado = false;
    bool sem_escuta = false;
    bool fechado = false;
    bool esperando_eventos = false;

    std::uint64_t proximo_id = 2;
    bool escuta_ativa = true;
    Relogio::time_point retomar_em{};
    Relogio::time_point agora = Relogio::now();
    Relogio::time_point ultima_varredura = Relogio::now();
    char leitura[LEITURA];
    epoll_event eventos[256];
    int n_eventos = 0;  // events of the last wait
    int i_evento = 0;   // the next one to handle

    ~NucleoServidor() {
        for (auto& [id, c] : conexoes) {
            SSL_free(c->ssl);
            ::close(c->fd);
        }
        if (escuta >= 0) ::close(escuta);
        if (ep >= 0) ::close(ep);
        if (evento >= 0) ::close(evento);
        if (ctx) SSL_CTX_free(ctx);
    }

    std::expected<void, std::string> preparar();
    void acordar() {
        std::uint64_t um = 1;
        [[maybe_unused]] auto n = ::write(evento, &um, sizeof um);
    }
    void rodar_uma_vez(std::unique_lock<std::mutex>& l);
    void entregar(std::uint64_t conexao, std::optional<Resposta>& r);
    void fechar_tudo();

    enum class Leitura { Falta, Completa, Erro };
    enum class Escrita { Feita, Espera, Falha };
    enum class Fim {
        Fechar,           // at once
        Drenar,           // end the sending side, read what the client still sends, then close
        AguardarCliente,  // read until the client closes its end, then close
    };
    void aceitar();
    void pausar_escuta(Relogio::time_point ate);
    void retomar_escuta();
    void avancar(Conexao& c);
    Leitura ler_pedido(Conexao& c, int& status);
    bool entregar_pedido(Conexao& c);
    void iniciar_resposta(Conexao& c, Resposta r);
    void resposta_erro(Conexao& c, int status);
    Escrita escrever(Conexao& c);
    bool encher(Conexao& c);
    void encerrar_conexao(Conexao& c, Fim modo);
    void fechar(Conexao& c);
    void varrer();
};

struct Pedido::Canal {
    std::shared_ptr<NucleoServidor> nucleo;
    std::uint64_t conexao = 0;
};

Pedido::Pedido(std::string metodo, std::string alvo, std::vector<Cabecalho> cabecalhos, std::shared_ptr<Canal> canal)
    : metodo_(std::move(metodo)), alvo_(std::move(alvo)), cabecalhos_(std::move(cabecalhos)), canal_(std::move(canal)) {}

Pedido::Pedido(Pedido&&) noexcept = default;

Pedido& Pedido::operator=(Pedido&& o) noexcept {
    if (this != &o) {
        if (canal_) {
            std::optional<Resposta> nada;
            canal_->nucleo->entregar(canal_->conexao, nada);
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
        std::optional<Resposta> nada;
        canal_->nucleo->entregar(canal_->conexao, nada);
    }
}

void Pedido::responder(Resposta r) {
    if (!canal_) return;
    auto c = std::move(canal_);
    std::optional<Resposta> o(std::move(r));
    c->nucleo->entregar(c->conexao, o);
}

Cabecalho criar_cabecalho(std::string_view nome, std::string_view valor) {
    return Cabecalho{std::string(nome), std::string(valor)};
}

std::expected<void, std::string> NucleoServidor::preparar() {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return std::unexpected(texto_erro(errno));
    evento = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (evento < 0) return std::unexpected(texto_erro(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ID_EVENTO;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, evento, &ev) != 0) return std::unexpected(texto_erro(errno));
    ev.data.u64 = ID_ESCUTA;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, escuta, &ev) != 0) return std::unexpected(texto_erro(errno));
    return {};
}

// Handles the events of the last wait until a request is complete (so that
// it is answered before the other connections' handshakes), or waits for new
// events without the lock when they are all handled.
void NucleoServidor::rodar_uma_vez(std::unique_lock<std::mutex>& l) {
    if (i_evento >= n_eventos) {
        int espera = -1;
        if (!escuta_ativa && !sem_escuta) espera = static_cast<int>(PAUSA_ESCUTA / 1ms);
        else if (!conexoes.empty()) espera = 1000;
        esperando_eventos = true;
        l.unlock();
        int n = ::epoll_wait(ep, eventos, static_cast<int>(std::size(eventos)), espera);
        l.lock();
        esperando_eventos = false;
        n_eventos = std::max(n, 0);
        i_evento = 0;
    }
    if (fechado) return;
    ERR_clear_error();
    agora = Relogio::now();
    while (i_evento < n_eventos && prontos.empty()) {
        const epoll_event& ev = eventos[i_evento++];
        std::uint64_t id = ev.data.u64;
        if (id == ID_ESCUTA) {
            aceitar();
        } else if (id == ID_EVENTO) {
            std::uint64_t v;
            [[maybe_unused]] auto r = ::read(evento, &v, sizeof v);
        } else if (auto it = conexoes.find(id); it != conexoes.end()) {
            if (ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) it->second->legivel = true;
            avancar(*it->second);
        }
    }
    if (!escuta_ativa && !sem_escuta && agora >= retomar_em) retomar_escuta();
    if (agora - ultima_varredura >= 1s) {
        varrer();
        ultima_varredura = agora;
    }
}

// An answer (or, with nothing, a request dropped unanswered: its connection
// closes). The answer is written now as far as the connection takes it.
void NucleoServidor::entregar(std::uint64_t conexao, std::optional<Resposta>& r) {
    std::lock_guard l(m);
    if (fechado) return;  // the caller's r (and its file) goes after the lock
    ERR_clear_error();    // the caller's thread may hold errors of another TLS user
    auto it = conexoes.find(conexao);
    if (it == conexoes.end()) return;  // closed meanwhile
    Conexao& c = *it->second;
    if (c.fase != Conexao::Fase::Esperando) return;
    agora = Relogio::now();
    if (!r) return fechar(c);
    iniciar_resposta(c, std::move(*r));
    avancar(c);
    // A pipelined request may be complete now; a loop waiting elsewhere takes it.
    if (esperando_eventos && !prontos.empty()) acordar();
}

// The last handle is gone: every connection and the listening socket close now.
void NucleoServidor::fechar_tudo() {
    std::deque<Pedido> largar;
    {
        std::lock_guard l(m);
        fechado = true;
        parado = true;
        for (auto& [id, c] : conexoes) {
            SSL_free(c->ssl);
            ::close(c->fd);
        }
        conexoes.clear();
        if (escuta >= 0) ::close(escuta);
        escuta = -1;
        largar.swap(prontos);
        ERR_clear_error();
    }
    acordar();
}

void NucleoServidor::pausar_escuta(Relogio::time_point ate) {
    if (escuta_ativa) ::epoll_ctl(ep, EPOLL_CTL_DEL, escuta, nullptr);
    escuta_ativa = false;
    retomar_em = ate;
}

void NucleoServidor::retomar_escuta() {
    if (escuta_ativa || sem_escuta) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ID_ESCUTA;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, escuta, &ev) == 0) escuta_ativa = true;
    else retomar_em = agora + PAUSA_ESCUTA;
}

void NucleoServidor::aceitar() {
    // A bounded batch, so that a flood of new connections leaves room for the others.
    for (int k = 0; k < 256 && escuta_ativa; ++k) {
        int fd = ::accept4(escuta, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) return;
            if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors or memory: the connections wait in the backlog
                // until one closes or a moment has passed.
                pausar_escuta(agora + PAUSA_ESCUTA);
                return;
            }
            // The listening socket is broken: no further request will come.
            pausar_escuta(agora);
            sem_escuta = true;
            return;
        }
        int um = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
        SSL* ssl = SSL_new(ctx);
        BIO* bio = ssl ? nova_bio_socket(fd) : nullptr;
        if (!bio) {
            if (ssl) SSL_free(ssl);
            ERR_clear_error();
            ::close(fd);
            continue;
        }
        SSL_set_bio(ssl, bio, bio);
        SSL_set_accept_state(ssl);
        auto c = std::make_unique<Conexao>();
        c->id = proximo_id++;
        c->fd = fd;
        c->ssl = ssl;
        c->prazo = agora + PRAZO_APERTO;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = c->id;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            SSL_free(ssl);
            ::close(fd);
            continue;
        }
        Conexao& ref = *c;
        conexoes.emplace(c->id, std::move(c));
        avancar(ref);  // the client's first flight is often there already
    }
}

// Runs a connection as far as it goes without waiting. With edge-triggered
// events every step goes on until the socket would block, so no readiness is lost.
void NucleoServidor::avancar(Conexao& c) {
    for (;;) {
        switch (c.fase) {
            case Conexao::Fase::Aperto: {
                int r = SSL_do_handshake(c.ssl);
                if (r == 1) {
                    c.fase = Conexao::Fase::Lendo;
                    c.prazo = agora + PRAZO_PEDIDO;
                    continue;
                }
                int e = SSL_get_error(c.ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
                return fechar(c);
            }
            case Conexao::Fase::Lendo: {
                int status = 0;
                Leitura l = ler_pedido(c, status);
                if (l == Leitura::Erro) {
                    resposta_erro(c, status);
                    continue;
                }
                if (l == Leitura::Completa) {
                    if (!entregar_pedido(c)) return fechar(c);
                    return;  // the answer comes through the box
                }
                // Nothing new on the socket nor inside TLS: the next event brings it.
                if (!c.legivel && !SSL_has_pending(c.ssl)) return;
                int n = SSL_read(c.ssl, leitura, sizeof leitura);
                if (n > 0) {
                    if (c.entrada.empty() && c.corpo_restante == 0 && !c.lido)
                        c.prazo = agora + PRAZO_PEDIDO;  // a new request begins
                    c.entrada.append(leitura, static_cast<std::size_t>(n));
                    continue;
                }
                int e = SSL_get_error(c.ssl, n);
                if (e == SSL_ERROR_WANT_READ) c.legivel = false;
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
                // The client said goodbye and is about to close: let its end go
                // first, so that the closed connection does not linger on this port.
                if (e == SSL_ERROR_ZERO_RETURN) return encerrar_conexao(c, Fim::AguardarCliente);
                return fechar(c);
            }
            case Conexao::Fase::Esperando:
                return;
            case Conexao::Fase::Enviando: {
                Escrita r = escrever(c);
                if (r == Escrita::Espera) return;
                if (r == Escrita::Falha) return fechar(c);
                c.arquivo.reset();
                if (c.saida.cap > 16 * 1024) c.saida.soltar();
                if (c.fechar_depois) {
                    // Anything the client sent beyond the request is read before
                    // closing, so that the close does not reset the answer away.
                    bool resta = !c.entrada.empty() || c.corpo_restante || c.lido;
                    return encerrar_conexao(c, resta ? Fim::Drenar : Fim::Fechar);
                }
                c.fase = Conexao::Fase::Lendo;
                c.prazo = agora + PRAZO_PEDIDO;
                continue;
            }
            case Conexao::Fase::Encerrando: {
                for (;;) {
                    ssize_t n = ::recv(c.fd, leitura, sizeof leitura, 0);
                    if (n > 0) continue;
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
                    return fechar(c);
                }
            }
        }
    }
}

// Takes one request from the bytes received: Completa with c.lido set and its
// body skipped, Falta for more bytes, Erro with the status of the answer.
NucleoServidor::Leitura NucleoServidor::ler_pedido(Conexao& c, int& status) {
    if (!c.lido) {
        std::size_t de = c.procurado >= 3 ? c.procurado - 3 : 0;
        std::size_t fim = c.entrada.find("\r\n\r\n", de);
        if (fim == std::string::npos) {
            c.procurado = c.entrada.size();
            if (c.entrada.size() > MAX_CABECALHO) return status = 431, Leitura::Erro;
            return Leitura::Falta;
        }
        c.procurado = 0;
        if (fim > MAX_CABECALHO) return status = 431, Leitura::Erro;
        std::string_view cab(c.entrada.data(), fim);

        // Request line.
        std::size_t eol = cab.find("\r\n");
        std::string_view linha = cab.substr(0, eol);
        std::size_t s1 = linha.find(' ');
        std::size_t s2 = s1 == std::string_view::npos ? s1 : linha.find(' ', s1 + 1);
        if (s1 == std::string_view::npos || s2 == std::string_view::npos || s1 == 0 || s2 == s1 + 1 ||
            linha.find(' ', s2 + 1) != std::string_view::npos)
            return status = 400, Leitura::Erro;
        Conexao::Lido lido;
        lido.metodo = std::string(linha.substr(0, s1));
        lido.alvo = std::string(linha.substr(s1 + 1, s2 - s1 - 1));
        std::string_view versao = linha.substr(s2 + 1);
        bool http11;
        if (versao == "HTTP/1.1") http11 = true;
        else if (versao == "HTTP/1.0") http11 = false;
        else return status = versao.starts_with("HTTP/") ? 505 : 400, Leitura::Erro;

        // Header fields.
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
                return status = 400, Leitura::Erro;
            std::string_view nome = l.substr(0, dp);
            if (nome.find_first_of(" \t") != std::string_view::npos) return status = 400, Leitura::Erro;
            std::string_view valor = aparar_ows(l.substr(dp + 1));
            if (iguais_sem_caixa(nome, "content-length")) {
                unsigned v = 0;
                if (tamanho || valor.empty() || valor.front() == '+' || !comum::ler_u32(valor, v))
                    return status = 400, Leitura::Erro;
                tamanho = v;
            } else if (iguais_sem_caixa(nome, "transfer-encoding")) {
                chunked = true;
            } else if (iguais_sem_caixa(nome, "connection")) {
                std::string v(valor);
                for (char& ch : v)
                    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
                if (v.find("close") != std::string::npos) fechar = true;
                else if (v.find("keep-alive") != std::string::npos) fechar = false;
            }
            lido.cabecalhos.push_back(Cabecalho{std::string(nome), std::string(valor)});
        }
        if (chunked) return status = 501, Leitura::Erro;
        // A body is skipped: no answer of this server depends on it.
        if (tamanho.value_or(0) > MAX_CORPO) return status = 413, Leitura::Erro;
        c.entrada.erase(0, fim + 4);
        c.corpo_restante = tamanho.value_or(0);
        c.fechar_depois = fechar;
        c.com_corpo = lido.metodo != "HEAD";
        c.lido = std::move(lido);
    }
    std::size_t pular = std::min(c.corpo_restante, c.entrada.size());
    c.entrada.erase(0, pular);
    c.corpo_restante -= pular;
    return c.corpo_restante ? Leitura::Falta : Leitura::Completa;
}

bool NucleoServidor::entregar_pedido(Conexao& c) {
    if (parado || sem_escuta) return false;
    auto canal = std::make_shared<Pedido::Canal>();
    canal->nucleo = shared_from_this();
    canal->conexao = c.id;
    Conexao::Lido l = std::move(*c.lido);
    c.lido.reset();
    if (c.entrada.empty() && c.entrada.capacity() > 4096) std::string().swap(c.entrada);  // idle connections stay small
    c.fase = Conexao::Fase::Esperando;
    prontos.emplace_back(std::move(l.metodo), std::move(l.alvo), std::move(l.cabecalhos), std::move(canal));
    return true;
}

void NucleoServidor::iniciar_resposta(Conexao& c, Resposta r) {
    std::uint64_t tamanho = r.arquivo ? r.arquivo->tamanho : r.corpo.size();
    std::string cab;
    cab.reserve(160);
    cab += "HTTP/1.1 ";
    cab += std::to_string(r.status);
    cab += ' ';
    cab += frase(r.status);
    cab += "\r\n";
    for (auto& h : r.cabecalhos) {
        cab += h.nome;
        cab += ": ";
        cab += h.valor;
        cab += "\r\n";
    }
    cab += "Content-Length: ";
    cab += std::to_string(tamanho);
    cab += c.fechar_depois ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n";
    c.saida.tam = 0;
    c.saida.acrescentar(cab);
    if (c.com_corpo) {
        if (r.arquivo) {
            c.arquivo = std::move(r.arquivo);
            c.pos = 0;
            c.fim = tamanho;
        } else {
            c.saida.acrescentar(r.corpo);
        }
    }
    c.fase = Conexao::Fase::Enviando;
    c.prazo = agora + PRAZO_ENVIO;
}

void NucleoServidor::resposta_erro(Conexao& c, int status) {
    c.lido.reset();
    c.fechar_depois = true;
    c.com_corpo = true;
    iniciar_resposta(c, Resposta{status, {}, {}});
}

// Fills the rest of the output with the next bytes of the file.
bool NucleoServidor::encher(Conexao& c) {
    std::size_t quer = static_cast<std::size_t>(
        std::min<std::uint64_t>(c.fim - c.pos, PEDACO > c.saida.tam ? PEDACO - c.saida.tam : 0));
    if (quer == 0) return true;
    c.saida.garantir(c.saida.tam + quer);
    while (quer > 0) {
        ssize_t n = ::pread(c.arquivo->fd.fd(), c.saida.p.get() + c.saida.tam, quer, static_cast<off_t>(c.pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the file shrank or cannot be read: the length cannot be kept
        c.saida.tam += static_cast<std::size_t>(n);
        c.pos += static_cast<std::uint64_t>(n);
        quer -= static_cast<std::size_t>(n);
    }
    return true;
}

NucleoServidor::Escrita NucleoServidor::escrever(Conexao& c) {
    for (;;) {
        if (c.arquivo && c.pos < c.fim && c.saida.tam < PEDACO && !encher(c)) return Escrita::Falha;
        if (c.saida.tam == 0) return Escrita::Feita;
        // A write that would block is repeated later with the same bytes at the same place.
        int n = SSL_write(c.ssl, c.saida.p.get(), static_cast<int>(c.saida.tam));
        if (n <= 0) {
            int e = SSL_get_error(c.ssl, n);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return Escrita::Espera;
            return Escrita::Falha;
        }
        c.saida.tam = 0;
        c.prazo = agora + PRAZO_ENVIO;
    }
}

void NucleoServidor::encerrar_conexao(Conexao& c, Fim modo) {
    SSL_shutdown(c.ssl);  // close_notify, if the socket takes it now
    ERR_clear_error();
    if (modo == Fim::Fechar) return fechar(c);
    if (modo == Fim::Drenar) ::shutdown(c.fd, SHUT_WR);
    c.fase = Conexao::Fase::Encerrando;
    c.prazo = agora + PRAZO_FIM;
    avancar(c);
}

void NucleoServidor::fechar(Conexao& c) {
    SSL_free(c.ssl);
    ::close(c.fd);
    ERR_clear_error();
    conexoes.erase(c.id);  // c is gone
    if (!escuta_ativa && !sem_escuta) retomar_escuta();
}

void NucleoServidor::varrer() {
    std::vector<std::uint64_t> vencidas;
    for (auto& [id, c] : conexoes)
        if (c->fase != Conexao::Fase::Esperando && agora >= c->prazo) vencidas.push_back(id);
    for (auto id : vencidas)
        if (auto it = conexoes.find(id); it != conexoes.end()) fechar(*it->second);
}

struct ServidorHttps::Interno {
    std::shared_ptr<NucleoServidor> n;
    std::thread laco;  // the request loop's thread, when the server runs one
    ~Interno() {
        if (n) n->fechar_tudo();
    }
};

ServidorHttps::ServidorHttps(std::unique_ptr<Interno> i) : i_(std::move(i)) {}

ServidorHttps::~ServidorHttps() {
    // The loop's thread holds no handle of its own, so it is never the one
    // releasing the last: its receive returns nothing and the thread is joined
    // before the connections close.
    if (i_ && i_->laco.joinable()) {
        parar();
        i_->laco.join();
    }
}

std::uint16_t ServidorHttps::porta() const { return i_->n->porta; }

std::optional<Pedido> ServidorHttps::receber() {
    NucleoServidor& n = *i_->n;
    std::unique_lock dono(n.dono);
    std::unique_lock l(n.m);
    for (;;) {
        if (n.parado) return std::nullopt;
        if (!n.prontos.empty()) {
            Pedido p = std::move(n.prontos.front());
            n.prontos.pop_front();
            return p;
        }
        if (n.sem_escuta) {
            // The listener failed: the server takes no further request.
            n.parado = true;
            return std::nullopt;
        }
        n.rodar_uma_vez(l);
    }
}

void ServidorHttps::parar() {
    NucleoServidor& n = *i_->n;
    std::deque<Pedido> largar;  // dropped after the lock: their connections close
    {
        std::lock_guard l(n.m);
        n.parado = true;
        largar.swap(n.prontos);
    }
    n.acordar();
}

std::expected<std::shared_ptr<ServidorHttps>, std::string> criar_servidor_https(std::uint16_t porta,
                                                                                std::string_view cert_pem,
                                                                                std::string_view chave_pem) {
    auto n = std::make_shared<NucleoServidor>();
    ERR_clear_error();
    n->ctx = SSL_CTX_new(TLS_server_method());
    if (!n->ctx) return std::unexpected(std::string("falha ao criar o contexto TLS"));
    SSL_CTX_set_min_proto_version(n->ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(n->ctx, SSL_OP_NO_RENEGOTIATION);
    // Idle connections keep no TLS buffers.
    SSL_CTX_set_mode(n->ctx, SSL_MODE_RELEASE_BUFFERS);
    // Whole records (and what follows them) in one read; the loop asks TLS
    // for buffered bytes before it waits for the socket.
    SSL_CTX_set_read_ahead(n->ctx, 1);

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
    bool ok = SSL_CTX_use_certificate(n->ctx, cadeia[0]) == 1;
    for (std::size_t k = 1; ok && k < cadeia.size(); ++k) ok = SSL_CTX_add1_chain_cert(n->ctx, cadeia[k]) == 1;
    liberar_cadeia();
    if (!ok) return std::unexpected(std::string("Couldn't extract certificate chain from config."));

    EVP_PKEY* chave = nullptr;
    if (BIO* b = BIO_new_mem_buf(chave_pem.data(), static_cast<int>(chave_pem.size()))) {
        chave = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
    }
    ok = chave && SSL_CTX_use_PrivateKey(n->ctx, chave) == 1 && SSL_CTX_check_private_key(n->ctx) == 1;
    if (chave) EVP_PKEY_free(chave);
    ERR_clear_error();
    if (!ok) return std::unexpected(std::string("invalid private key"));

    if (!metodo_bio()) return std::unexpected(std::string("falha ao criar o contexto TLS"));
    elevar_limite_descritores();
    n->escuta = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (n->escuta < 0) return std::unexpected(texto_erro(errno));
    int um = 1;
    ::setsockopt(n->escuta, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
    sockaddr_in end{};
    end.sin_family = AF_INET;
    end.sin_port = htons(porta);
    end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The backlog is as long as the system allows: bursts of new connections wait, they are not refused.
    if (::bind(n->escuta, reinterpret_cast<sockaddr*>(&end), sizeof end) != 0 || ::listen(n->escuta, 65535) != 0)
        return std::unexpected(texto_erro(errno));
    socklen_t tam = sizeof end;
    if (::getsockname(n->escuta, reinterpret_cast<sockaddr*>(&end), &tam) != 0)
        return std::unexpected(texto_erro(errno));
    n->porta = ntohs(end.sin_port);
    if (auto r = n->preparar(); !r) return std::unexpected(r.error());

    auto in = std::make_unique<ServidorHttps::Interno>();
    in->n = std::move(n);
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

namespace {

// The answer to one request, looked up below the two project folders held open.
Resposta responder_com_raizes(const EstadoServidor& estado, RaizAberta& marcadas, RaizAberta& site,
                              const Pedido& pedido) {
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

    // The site root is resolved from the project's folder like the rest of
    // the path, so that neither it nor anything below it may be a link.
    std::string prefixo = estado.raiz;
    if (!prefixo.empty() && prefixo.back() != '/' && prefixo.back() != '\\') prefixo += '/';
    const auto candidatos = candidatos_caminho(p);
    for (int vez = 0; vez < 2; ++vez) {
        for (const auto& cand : candidatos)
            for (RaizAberta* pasta : {&marcadas, &site})
                if (auto arq = pasta->abrir(prefixo + cand))
                    return Resposta{200,
                                    {criar_cabecalho("Content-Type", tipo_conteudo(cand)),
                                     criar_cabecalho("Cache-Control", "no-store")},
                                    {},
                                    std::move(*arq)};
        // Nothing found: when a project folder was replaced since it was
        // opened, the lookup runs once more in the folders there now.
        const bool mudou_marcadas = marcadas.renovar();
        const bool mudou_site = site.renovar();
        if (!mudou_marcadas && !mudou_site) break;
    }
    return Resposta{404, {}, "404"};
}

}  // namespace

Resposta responder_pedido(const EstadoServidor& estado, const Pedido& pedido) {
    RaizAberta marcadas(estado.pasta_marcadas), site(estado.pasta_site);
    return responder_com_raizes(estado, marcadas, site, pedido);
}

namespace {

// The request loop: returns when the server yields no further request.
void servir_arquivos(ServidorHttps& servidor, const EstadoServidor& estado) {
    // The two folders stay open while the loop runs: each file is then one
    // open call below its folder.
    RaizAberta marcadas(estado.pasta_marcadas), site(estado.pasta_site);
    while (auto p = servidor.receber()) {
        Resposta r = responder_com_raizes(estado, marcadas, site, *p);
        p->responder(std::move(r));
    }
}

}  // namespace

void iniciar_laco_servidor(EstadoServidor estado) {
    if (!estado.servidor) throw std::invalid_argument("servidor estático ausente");
    // The thread gets the server by reference: a handle of its own would make
    // it the one that releases the server, and joins itself.
    const std::shared_ptr<ServidorHttps> servidor = std::exchange(estado.servidor, nullptr);
    std::thread& laco = servidor->i_->laco;
    if (laco.joinable()) throw std::logic_error("o servidor estático já tem o seu laço");
    laco = std::thread([s = servidor.get(), estado = std::move(estado)] {
        try {
            servir_arquivos(*s, estado);
        } catch (const std::exception& e) {
            comum::log_linha("[preview local] ", std::string("servidor estático: ") + e.what());
        }
        // Both project folders close here.
    });
}

}  // namespace preview_local
