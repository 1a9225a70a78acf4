// The static HTTPS file server of "html" previews: a small HTTP/1.1 server on
// OpenSSL bound to 127.0.0.1, and the request loop that answers every request
// with a file of the project (marked files first, then the synced site).
//
// The server runs no event thread of its own: the thread that waits in receber()
// (the request loop's, which the server owns) runs an event loop over the listening socket and every
// connection (epoll, non-blocking TLS) until a complete request is there, and
// responder() writes the answer as far as the connection takes it; the loop
// sends the rest. A file body is handed over as an open descriptor and read in
// pieces as the connection takes them, never copied whole. parar() (any
// thread) wakes the waiting receive, which returns nothing; releasing the last
// handle stops and joins the request loop's thread, then closes every
// connection and the listening socket (the port can be bound again at once).
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preview_local/caminhos_seguros.hpp"

namespace preview_local {

struct Cabecalho {
    std::string nome;
    std::string valor;
};

// One response header from two ASCII texts.
Cabecalho criar_cabecalho(std::string_view nome, std::string_view valor);

struct Resposta {
    int status = 200;
    std::vector<Cabecalho> cabecalhos;  // Content-Length and Connection are added by the server
    std::string corpo;
    // When set, the body is this file's first `tamanho` bytes instead of corpo.
    // A file that shrinks while it is sent ends the connection.
    std::optional<ArquivoAberto> arquivo;
};

class ServidorHttps;
struct EstadoServidor;

// A complete request handed over by the server. Answer it once with
// responder(); a request dropped without an answer closes its connection.
class Pedido {
public:
    struct Canal;  // internal: the connection waiting for the answer
    Pedido(std::string metodo, std::string alvo, std::vector<Cabecalho> cabecalhos,
           std::shared_ptr<Canal> canal);
    Pedido(Pedido&&) noexcept;
    Pedido& operator=(Pedido&&) noexcept;
    ~Pedido();

    const std::string& metodo() const { return metodo_; }
    const std::string& alvo() const { return alvo_; }  // request target as sent ("/a%20b?x=1")
    const std::vector<Cabecalho>& cabecalhos() const { return cabecalhos_; }  // in arrival order
    // Sends the answer; a failure to send is ignored.
    void responder(Resposta r);

private:
    std::string metodo_;
    std::string alvo_;
    std::vector<Cabecalho> cabecalhos_;
    std::shared_ptr<Canal> canal_;
};

class ServidorHttps {
public:
    struct Interno;
    explicit ServidorHttps(std::unique_ptr<Interno> i);
    ~ServidorHttps();
    ServidorHttps(const ServidorHttps&) = delete;
    ServidorHttps& operator=(const ServidorHttps&) = delete;

    std::uint16_t porta() const;
    // Runs the connections until the next complete request; nothing once
    // parar() was called (or the listener failed). One caller at a time.
    std::optional<Pedido> receber();
    // Any thread: the current or next receive returns nothing.
    void parar();

private:
    friend void iniciar_laco_servidor(EstadoServidor estado);
    std::unique_ptr<Interno> i_;
};

// Binds 127.0.0.1:porta (0: a free port the system chooses) with a PEM
// certificate chain and a PEM private key. Errors: "Couldn't extract
// certificate chain from config." (no certificate in the text), "invalid
// private key" (the key cannot be read or does not fit the certificate), or
// the system error's text when the address cannot be bound.
std::expected<std::shared_ptr<ServidorHttps>, std::string> criar_servidor_https(std::uint16_t porta,
                                                                                std::string_view cert_pem,
                                                                                std::string_view chave_pem);

// What the request loop's thread owns while it runs. The two roots are the project's
// folders joined with `raiz`; every request is resolved from the project's
// folders (held open while the loop runs) with `raiz` as part of the path, so
// a link on the way is never followed.
struct EstadoServidor {
    std::string pasta_marcadas;  // the project's marked-files folder
    std::string pasta_site;      // the project's site folder
    std::string raiz;            // the project's site root below both ("": the folders themselves)
    std::shared_ptr<ServidorHttps> servidor;
    std::uint16_t porta = 0;
};

// Starts the request loop on a thread owned by estado.servidor: parar() ends
// the loop and releasing the server's last handle joins the thread. The loop
// answers every request with responder_pedido's answer. Throws
// std::system_error when no thread can be started (nothing then runs).
void iniciar_laco_servidor(EstadoServidor estado);
// The answer to one request (Host check, candidates, lookup, content type);
// a file found is handed over open, not read.
Resposta responder_pedido(const EstadoServidor& estado, const Pedido& pedido);

// Percent-decoding of a request path: "%" and two hex digits give a byte,
// anything else stays; "+" stays; invalid UTF-8 becomes U+FFFD.
std::string decodificar_caminho(std::string_view texto);
// Candidate relative paths for a decoded path whose leading "/" are removed.
std::vector<std::string> candidatos_caminho(const std::string& p);
// Content-Type for the extension of a path's last component.
std::string tipo_conteudo(std::string_view caminho);

// A TLS transport over a connected socket (fd stays the caller's) that writes
// with MSG_NOSIGNAL: a peer that went away gives EPIPE on the writing thread,
// never SIGPIPE to the process. Null when it cannot be made.
BIO* nova_bio_socket(int fd);

}  // namespace preview_local
