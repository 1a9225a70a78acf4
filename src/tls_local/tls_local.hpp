// The local TLS identity: one self-signed ECDSA P-256 certificate for
// 127.0.0.1 and localhost, generated once per installation under
// {data folder}/interno/tls and loaded once per process; the web views' trust
// of it; the TLS library set-up that every HTTP client of the preview does first.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace casca {
class App;
class Janela;
}  // namespace casca

namespace tls_local {

struct Certificado {
    std::string caminho_cert;   // {data folder}/interno/tls/cert.pem
    std::string caminho_chave;  // {data folder}/interno/tls/chave.pem
    std::string cert_pem;       // the certificate file's whole text as read from disk
    std::array<std::uint8_t, 32> impressao{};  // SHA-256 of the certificate's DER
};

using RefCertificado = std::reference_wrapper<const Certificado>;

// The process-wide identity: loaded (or created on first use in this
// installation) from the per-user data folder, then kept for the life of the
// process. Any thread. Errors: "unknown path" when the data folder cannot be
// named, the operating system's text for file errors, "certificado inválido"
// for a certificate file that is not UTF-8 or whose body is not base64.
std::expected<RefCertificado, std::string> obter_certificado(casca::App& app);
std::expected<RefCertificado, std::string> obter_certificado();

// The identity already held by this process, or null (never creates one).
const Certificado* certificado_carregado();

// Steps below the once-cell, for a given "tls" folder: creates it, generates
// the pair when either file is missing, reads the certificate back and
// computes the fingerprint. Does not touch the process-wide identity.
std::expected<Certificado, std::string> carregar_ou_gerar(const std::string& pasta_tls);

// Prepares the TLS library once per process; call before building an HTTP client.
void instalar_provedor();

// Adds the trust rule to a window's web view: a TLS error for the host exactly
// "127.0.0.1" or "localhost" whose leaf certificate is the stored one is
// allowed; everything else keeps the web view's default handling.
void instalar_confianca(casca::Janela& janela);

// The rule itself: true to trust the leaf certificate (DER) presented by host.
bool responder_desafio(const std::string& host, const std::vector<std::uint8_t>& der);

}  // namespace tls_local
