// A small blocking HTTP client on libcurl: one request at a time, a timeout
// that covers the whole exchange, and optionally extra trusted roots (PEM text
// held in memory) on top of the system's certificate store.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace preview_local {

struct PedidoHttp {
    std::string metodo = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> cabecalhos;
    std::string corpo;  // sent when not empty, or always for POST and PUT
};

struct RespostaHttp {
    long status = 0;
    std::string corpo;
};

class ClienteHttp {
public:
    ClienteHttp(std::chrono::seconds tempo_limite, std::optional<std::string> raizes_extra_pem);
    // Sends the request and reads the whole answer. The error text names the
    // address and the failure (connection, TLS, timeout).
    std::expected<RespostaHttp, std::string> enviar(const PedidoHttp& pedido) const;

    std::chrono::seconds tempo_limite() const { return tempo_limite_; }

private:
    std::chrono::seconds tempo_limite_;
    std::optional<std::string> raizes_extra_pem_;
};

// The client of the web application's builder API: 120 s per request. The TLS
// library is prepared first. A test build also trusts the PEM file named by
// the environment variable SELV_CA_EXTRA.
std::expected<ClienteHttp, std::string> criar_cliente_http();

// Adds the header x-access-token with the token.
void anexar_token(PedidoHttp& pedido, const std::string& token);

// The standard reason phrase of a status code, or empty when it has none.
std::string frase_status(long codigo);
// "404 Not Found"; "<unknown status code>" in place of a missing phrase.
std::string texto_status(long codigo);

}  // namespace preview_local
