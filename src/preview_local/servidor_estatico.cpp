#include "preview_local/servidor_estatico.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>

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

// ---------------------------------------------------------------- answers

// Answers on their way from the loop thread back to the event loop that owns
// the connection. Outlives the event loop while a request still points at it;
// answers that arrive after the loop ended are dropped.
struct CaixaRespostas {
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::optional<Resposta>>> itens;
    bool fechada = false;
    int evento = -1;  // eventfd that wakes the event loop

    ~CaixaRespostas() {
        if (evento >= 0) ::close(evento);
    }
    void acordar() {
        std::uint64_t um = 1;
        [[maybe_unused]] auto n = ::write(evento, &um, sizeof um);
    }
    // nullopt: the request was dropped unanswered; its connection is closed.
    void entregar(std::uint64_t conexao, std::optional<Resposta> r) {
        bool vazia;
        {
            std::lock_guard l(m);
            if (fechada) return;  // r (and its file) goes on return
            vazia = itens.empty();
            itens.emplace_back(conexao, std::move(r));
        }
        if (vazia) acordar();
    }
    void fechar() {
        std::vector<std::pair<std::uint64_t, std::optional<Resposta>>> largar;
        std::lock_guard l(m);
        fechada = true;
        largar.swap(itens);
    }
};

struct Pedido::Canal {
    std::shared_ptr<CaixaRespostas> caixa;
    std::uint64_t conexao = 0;
};

Pedido::Pedido(std::string metodo, std::string alvo, std::vector<Cabecalho> cabecalhos, std::shared_ptr<Canal> canal)
    : metodo_(std::move(metodo)), alvo_(std::move(alvo)), cabecalhos_(std::move(cabecalhos)), canal_(std::move(canal)) {}

Pedido::Pedido(Pedido&&) noexcept = default;

Pedido& Pedido::operator=(Pedido&& o) noexcept {
    if (this != &o) {
        if (canal_) canal_->caixa->entregar(canal_->conexao, std::nullopt);
        metodo_ = std::move(o.metodo_);
        alvo_ = std::move(o.alvo_);
        cabecalhos_ = std::move(o.cabecalhos_);
        canal_ = std::move(o.canal_);
    }
    return *this;
}

Pedido::~Pedido() {
    if (canal_) canal_->caixa->entregar(canal_->conexao, std::nullopt);
}

void Pedido::responder(Resposta r) {
    if (!canal_) return;
    auto c = std::move(canal_);
    c->caixa->entregar(c->conexao, std::move(r));
}

Cabecalho criar_cabecalho(std::string_view nome, std::string_view valor) {
    return Cabecalho{std::string(nome), std::string(valor)};
}

// ---------------------------------------------------------------- server

namespace {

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
    bool fechar_depois = false;    // the client asked to close, or an error answer
    bool com_corpo = true;         // false for HEAD

    Buffer saida;                  // the bytes of the current write (kept until it is whole)
    std::optional<ArquivoAberto> arquivo;
    std::uint64_t pos = 0, fim = 0;  // the part of the file still to send
};

}  // namespace

namespace {

// One epoll loop: the listening socket, the wake-up event and its connections.
class Laco {
public:
    Laco(ServidorHttps::Interno& srv, SSL_CTX* ctx, int escuta) : srv_(srv), ctx_(ctx), escuta_(escuta) {}
    ~Laco() {
        if (ep_ >= 0) ::close(ep_);
    }
    std::expected<void, std::string> preparar();
    void rodar();
    void encerrar() {
        encerrar_.store(true);
        caixa_->acordar();
    }

private:
    enum class Leitura { Falta, Completa, Erro };

    void aceitar();
    void pausar_escuta(Relogio::time_point ate);
    void retomar_escuta();
    void avancar(Conexao& c);
    Leitura ler_pedido(Conexao& c, int& status);
    bool entregar_pedido(Conexao& c);
    void iniciar_resposta(Conexao& c, Resposta r);
    void resposta_erro(Conexao& c, int status);
    enum class Escrita { Feita, Espera, Falha };
    Escrita escrever(Conexao& c);
    bool encher(Conexao& c);
    enum class Fim {
        Fechar,           // at once
        Drenar,           // end the sending side, read what the client still sends, then close
        AguardarCliente,  // read until the client closes its end, then close
    };
    void encerrar_conexao(Conexao& c, Fim modo);
    void fechar(Conexao& c);
    void receber_respostas();
    void varrer(Relogio::time_point agora);

    ServidorHttps::Interno& srv_;
    SSL_CTX* ctx_;
    int escuta_;
    int ep_ = -1;
    std::shared_ptr<CaixaRespostas> caixa_;
    std::atomic<bool> encerrar_{false};
    std::unordered_map<std::uint64_t, std::unique_ptr<Conexao>> conexoes_;
    std::uint64_t proximo_id_ = 2;
    bool escuta_ativa_ = true;
    bool escuta_falhou_ = false;
    Relogio::time_point retomar_em_{};
    Relogio::time_point agora_ = Relogio::now();
    char leitura_[LEITURA];
};

}  // namespace

struct ServidorHttps::Interno {
    SSL_CTX* ctx = nullptr;
    int escuta = -1;
    std::uint16_t porta = 0;
    std::unique_ptr<Laco> laco;
    std::thread thread_laco;

    // The queue of complete requests.
    std::mutex m;
    std::condition_variable cv;
    std::deque<Pedido> fila;
    bool parado = false;
    bool sem_escuta = false;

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

    bool enfileirar(Pedido p) {
        {
            std::lock_guard l(m);
            if (parado || sem_escuta) return false;
            fila.push_back(std::move(p));
        }
        cv.notify_one();
        return true;
    }

    void escuta_falhou() {
        {
            std::lock_guard l(m);
            sem_escuta = true;
        }
        cv.notify_all();
    }

    ~Interno() {
        parar();
        if (laco) laco->encerrar();
        if (thread_laco.joinable()) thread_laco.join();
        laco.reset();
        if (escuta >= 0) ::close(escuta);
        if (ctx) SSL_CTX_free(ctx);
    }
};

namespace {

std::expected<void, std::string> Laco::preparar() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return std::unexpected(texto_erro(errno));
    caixa_ = std::make_shared<CaixaRespostas>();
    caixa_->evento = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (caixa_->evento < 0) return std::unexpected(texto_erro(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ID_EVENTO;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, caixa_->evento, &ev) != 0) return std::unexpected(texto_erro(errno));
    ev.data.u64 = ID_ESCUTA;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, escuta_, &ev) != 0) return std::unexpected(texto_erro(errno));
    return {};
}

void Laco::rodar() {
    // A write to a connection that the client closed gives EPIPE here, not the end of the process.
    sigset_t bloq;
    sigemptyset(&bloq);
    sigaddset(&bloq, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &bloq, nullptr);

    epoll_event evs[256];
    auto ultima_varredura = Relogio::now();
    while (!encerrar_.load()) {
        int espera = -1;
        if (!escuta_ativa_ && !escuta_falhou_) espera = static_cast<int>(PAUSA_ESCUTA / 1ms);
        else if (!conexoes_.empty()) espera = 1000;
        int n = ::epoll_wait(ep_, evs, 256, espera);
        if (n < 0 && errno != EINTR) break;
        agora_ = Relogio::now();
        for (int i = 0; i < n; ++i) {
            std::uint64_t id = evs[i].data.u64;
            if (id == ID_ESCUTA) {
                aceitar();
            } else if (id == ID_EVENTO) {
                std::uint64_t v;
                [[maybe_unused]] auto r = ::read(caixa_->evento, &v, sizeof v);
                if (encerrar_.load()) break;
                receber_respostas();
            } else if (auto it = conexoes_.find(id); it != conexoes_.end()) {
                avancar(*it->second);
            }
        }
        if (!escuta_ativa_ && !escuta_falhou_ && agora_ >= retomar_em_) retomar_escuta();
        if (agora_ - ultima_varredura >= 1s) {
            varrer(agora_);
            ultima_varredura = agora_;
        }
    }
    caixa_->fechar();
    for (auto& [id, c] : conexoes_) {
        SSL_free(c->ssl);
        ::close(c->fd);
    }
    conexoes_.clear();
    ERR_clear_error();
}

void Laco::pausar_escuta(Relogio::time_point ate) {
    if (escuta_ativa_) ::epoll_ctl(ep_, EPOLL_CTL_DEL, escuta_, nullptr);
    escuta_ativa_ = false;
    retomar_em_ = ate;
}

void Laco::retomar_escuta() {
    if (escuta_ativa_ || escuta_falhou_) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ID_ESCUTA;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, escuta_, &ev) == 0) escuta_ativa_ = true;
    else retomar_em_ = agora_ + PAUSA_ESCUTA;
}

void Laco::aceitar() {
    // A bounded batch, so that a flood of new connections leaves room for the others.
    for (int k = 0; k < 256 && escuta_ativa_; ++k) {
        int fd = ::accept4(escuta_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) return;
            if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors or memory: the connections wait in the backlog
                // until one closes or a moment has passed.
                pausar_escuta(agora_ + PAUSA_ESCUTA);
                return;
            }
            // The listening socket is broken: no further request will come.
            pausar_escuta(agora_);
            escuta_falhou_ = true;
            srv_.escuta_falhou();
            return;
        }
        int um = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
        SSL* ssl = SSL_new(ctx_);
        if (!ssl || SSL_set_fd(ssl, fd) != 1) {
            if (ssl) SSL_free(ssl);
            ERR_clear_error();
            ::close(fd);
            continue;
        }
        SSL_set_accept_state(ssl);
        auto c = std::make_unique<Conexao>();
        c->id = proximo_id_++;
        c->fd = fd;
        c->ssl = ssl;
        c->prazo = agora_ + PRAZO_APERTO;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = c->id;
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            SSL_free(ssl);
            ::close(fd);
            continue;
        }
        Conexao& ref = *c;
        conexoes_.emplace(c->id, std::move(c));
        avancar(ref);  // the client's first flight is often there already
    }
}

// Runs a connection as far as it goes without waiting. With edge-triggered
// events every step goes on until the socket would block, so no readiness is lost.
void Laco::avancar(Conexao& c) {
    for (;;) {
        switch (c.fase) {
            case Conexao::Fase::Aperto: {
                int r = SSL_do_handshake(c.ssl);
                if (r == 1) {
                    c.fase = Conexao::Fase::Lendo;
                    c.prazo = agora_ + PRAZO_PEDIDO;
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
                int n = SSL_read(c.ssl, leitura_, sizeof leitura_);
                if (n > 0) {
                    if (c.entrada.empty() && c.corpo_restante == 0 && !c.lido)
                        c.prazo = agora_ + PRAZO_PEDIDO;  // a new request begins
                    c.entrada.append(leitura_, static_cast<std::size_t>(n));
                    continue;
                }
                int e = SSL_get_error(c.ssl, n);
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
                c.prazo = agora_ + PRAZO_PEDIDO;
                continue;
            }
            case Conexao::Fase::Encerrando: {
                for (;;) {
                    ssize_t n = ::recv(c.fd, leitura_, sizeof leitura_, 0);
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
Laco::Leitura Laco::ler_pedido(Conexao& c, int& status) {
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

bool Laco::entregar_pedido(Conexao& c) {
    auto canal = std::make_shared<Pedido::Canal>();
    canal->caixa = caixa_;
    canal->conexao = c.id;
    Conexao::Lido l = std::move(*c.lido);
    c.lido.reset();
    c.fase = Conexao::Fase::Esperando;
    return srv_.enfileirar(Pedido(std::move(l.metodo), std::move(l.alvo), std::move(l.cabecalhos), std::move(canal)));
}

void Laco::receber_respostas() {
    std::vector<std::pair<std::uint64_t, std::optional<Resposta>>> itens;
    {
        std::lock_guard l(caixa_->m);
        itens.swap(caixa_->itens);
    }
    for (auto& [id, r] : itens) {
        auto it = conexoes_.find(id);
        if (it == conexoes_.end()) continue;  // closed meanwhile
        Conexao& c = *it->second;
        if (c.fase != Conexao::Fase::Esperando) continue;
        if (!r) {
            fechar(c);
            continue;
        }
        iniciar_resposta(c, std::move(*r));
        avancar(c);
    }
}

void Laco::iniciar_resposta(Conexao& c, Resposta r) {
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
    c.prazo = agora_ + PRAZO_ENVIO;
}

void Laco::resposta_erro(Conexao& c, int status) {
    c.lido.reset();
    c.fechar_depois = true;
    c.com_corpo = true;
    iniciar_resposta(c, Resposta{status, {}, {}});
}

// Fills the rest of the output with the next bytes of the file.
bool Laco::encher(Conexao& c) {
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

Laco::Escrita Laco::escrever(Conexao& c) {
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
        c.prazo = agora_ + PRAZO_ENVIO;
    }
}

void Laco::encerrar_conexao(Conexao& c, Fim modo) {
    SSL_shutdown(c.ssl);  // close_notify, if the socket takes it now
    ERR_clear_error();
    if (modo == Fim::Fechar) return fechar(c);
    if (modo == Fim::Drenar) ::shutdown(c.fd, SHUT_WR);
    c.fase = Conexao::Fase::Encerrando;
    c.prazo = agora_ + PRAZO_FIM;
    avancar(c);
}

void Laco::fechar(Conexao& c) {
    SSL_free(c.ssl);
    ::close(c.fd);
    ERR_clear_error();
    conexoes_.erase(c.id);  // c is gone
    if (!escuta_ativa_ && !escuta_falhou_) retomar_escuta();
}

void Laco::varrer(Relogio::time_point agora) {
    std::vector<std::uint64_t> vencidas;
    for (auto& [id, c] : conexoes_)
        if (c->fase != Conexao::Fase::Esperando && agora >= c->prazo) vencidas.push_back(id);
    for (auto id : vencidas)
        if (auto it = conexoes_.find(id); it != conexoes_.end()) fechar(*it->second);
}

}  // namespace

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
    SSL_CTX_set_options(in->ctx, SSL_OP_NO_RENEGOTIATION);
    // Idle connections keep no TLS buffers.
    SSL_CTX_set_mode(in->ctx, SSL_MODE_RELEASE_BUFFERS);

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

    elevar_limite_descritores();
    in->escuta = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (in->escuta < 0) return std::unexpected(texto_erro(errno));
    int um = 1;
    ::setsockopt(in->escuta, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
    sockaddr_in end{};
    end.sin_family = AF_INET;
    end.sin_port = htons(porta);
    end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The backlog is as long as the system allows: bursts of new connections wait, they are not refused.
    if (::bind(in->escuta, reinterpret_cast<sockaddr*>(&end), sizeof end) != 0 || ::listen(in->escuta, 65535) != 0)
        return std::unexpected(texto_erro(errno));
    socklen_t n = sizeof end;
    if (::getsockname(in->escuta, reinterpret_cast<sockaddr*>(&end), &n) != 0) return std::unexpected(texto_erro(errno));
    in->porta = ntohs(end.sin_port);

    in->laco = std::make_unique<Laco>(*in, in->ctx, in->escuta);
    if (auto r = in->laco->preparar(); !r) return std::unexpected(r.error());
    auto* laco = in->laco.get();
    try {
        in->thread_laco = std::thread([laco] { laco->rodar(); });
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

    // The site root is walked from the project's folder like the rest of the
    // path, so that neither it nor anything below it may be a link.
    std::string prefixo = estado.raiz;
    if (!prefixo.empty() && prefixo.back() != '/' && prefixo.back() != '\\') prefixo += '/';
    for (const auto& cand : candidatos_caminho(p))
        for (const std::string* pasta : {&estado.pasta_marcadas, &estado.pasta_site})
            if (auto arq = abrir_arquivo_na_raiz(*pasta, prefixo + cand))
                return Resposta{200,
                                {criar_cabecalho("Content-Type", tipo_conteudo(cand)),
                                 criar_cabecalho("Cache-Control", "no-store")},
                                {},
                                std::move(*arq)};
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
