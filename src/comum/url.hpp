// WHATWG URL parser (scheme, host parsing with IPv4 number forms, IPv6,
// IDNA through libidn2, percent-encoding, default ports).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comum {

struct Url {
    std::string esquema;   // "https" (lower case, without ":")
    std::string usuario;   // percent-encoded
    std::string senha;     // percent-encoded
    std::optional<std::string> host;  // serialised host ("example.com", "127.0.0.1", "[::1]"), none for no host
    std::optional<std::uint16_t> porta;  // none when absent or the scheme's default
    bool caminho_opaco = false;
    std::vector<std::string> caminho;  // segments (hierarchical) …
    std::string caminho_texto;         // … or the opaque path
    std::optional<std::string> consulta;   // without "?"
    std::optional<std::string> fragmento;  // without "#"

    // Serialisations as the URL standard's API gives them.
    std::string href() const;
    std::string protocolo() const;  // "https:"
    std::string username() const { return usuario; }
    std::string password() const { return senha; }
    std::string host_api() const;   // host with ":port"
    std::string hostname() const;   // host without port
    std::string port() const;       // "" or decimal
    std::string pathname() const;
    std::string search() const;     // "" or "?…"
    std::string hash() const;       // "" or "#…"
    std::string origem() const;     // "https://host[:port]", or "null" for opaque origins
    bool especial() const;          // special scheme (http, https, ws, wss, ftp, file)
    // The port given, else the scheme's default port, else none.
    std::optional<std::uint16_t> porta_ou_padrao() const;
};

// Parses input (against base when given). The error texts are:
// "relative URL without a base", "relative URL with a cannot-be-a-base base",
// "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character",
// "invalid international domain name", "URLs more than 4 GB are not supported".
std::expected<Url, std::string> analisar_url(std::string_view entrada, const Url* base = nullptr);

// Percent-decoding of a text (bytes; "%zz" stays as written).
std::string decodificar_percentual(std::string_view s);

std::optional<std::uint16_t> porta_padrao(std::string_view esquema);

}  // namespace comum
