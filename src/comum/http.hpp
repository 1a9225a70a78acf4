// A small blocking HTTP client on libcurl: one request at a time, a timeout
// that covers the whole exchange, a bound on the size of every answer, and
// optionally extra trusted roots (PEM text held in memory) on top of the
// system's certificate store.
//
// The trusted store (the system's roots plus the extra ones) is built once per
// process for each set of extra roots and shared by every connection; a client
// keeps its connection open between its requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace comum {

inline constexpr std::size_t MiB = std::size_t{1} << 20;

// Bounds of the answers, counted after decompression.
// Any request that names no bound of its own: preview pages, upload answers.
inline constexpr std::size_t LIMITE_RESPOSTA_PADRAO = 64 * MiB;
// One sync exchange: every file of a project in base64 within one JSON answer.
// The projects of the site builder are a few MB of sources and images; the
// bound leaves two orders of magnitude above that.
inline constexpr std::size_t LIMITE_RESPOSTA_SYNC = 512 * MiB;
// The update manifest: a short JSON document.
inline constexpr std::size_t LIMITE_MANIFESTO = 4 * MiB;
// The Node.js archive (about 30 MB for the versions in use) and an update archive.
inline constexpr std::size_t LIMITE_ARQUIVO_GRANDE = 256 * MiB;

struct PedidoHttp {
    std::string metodo = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> cabecalhos;
    std::string corpo;  // sent when not empty, or always for POST and PUT
    // Largest answer body accepted (after decompression); 0 means
    // LIMITE_RESPOSTA_PADRAO. A larger answer ends the exchange with an error.
    std::size_t limite_resposta = 0;
};

struct RespostaHttp {
    long status = 0;
    std::string corpo;
};

class ClienteHttp {
public:
    ClienteHttp(std::chrono::seconds tempo_limite, std::optional<std::string> raizes_extra_pem);
    // Sends the request and reads the whole answer. The error text names the
    // address and the failure (connection, TLS, timeout, an answer above the
    // request's bound). Copies of a client share its connection; calls on one
    // client run one at a time.
    std::expected<RespostaHttp, std::string> enviar(const PedidoHttp& pedido) const;

    std::chrono::seconds tempo_limite() const { return tempo_limite_; }

    // Once the last copy of this client is gone, its open connection waits
    // (among a few) for the next client with the same roots instead of closing.
    void guardar_conexao_ao_fim();

    struct Conexao;

private:
    std::chrono::seconds tempo_limite_;
    std::optional<std::string> raizes_extra_pem_;
    std::shared_ptr<Conexao> conexao_;
};

// The client of the web application's builder API: 120 s per request; its
// connection is kept for the next client (the exchanges of a sync and the next
// sync reuse it). The TLS library is prepared first. A test build also trusts the PEM file named by
// the environment variable SELV_CA_EXTRA.
std::expected<ClienteHttp, std::string> criar_cliente_http();

// Adds the header x-access-token with the token.
void anexar_token(PedidoHttp& pedido, const std::string& token);

// The standard reason phrase of a status code, or empty when it has none.
std::string frase_status(long codigo);
// "404 Not Found"; "<unknown status code>" in place of a missing phrase.
std::string texto_status(long codigo);

// "512 MiB", "300 KiB", "17 bytes": a bound as the error texts name it.
std::string texto_tamanho(std::size_t bytes);

// Prepares the TLS library once per process; every client does it first.
void instalar_provedor_tls();

}  // namespace comum
