/*
 * Makes, stores and loads the local TLS identity, and decides trust by comparing certificate
 * fingerprints. gerar_par builds a P-256 key and a self-signed certificate in memory as PEM text.
 * carregar_ou_gerar writes that pair only when either file is missing, then reads the certificate
 * back, decodes its base64 body to DER and hashes it. obter_certificado keeps the result in an
 * atomic pointer that is set once by compare-exchange, and certificado_carregado and
 * responder_desafio read that pointer without ever creating it. instalar_confianca hands the
 * certificate PEM to the window only if an identity is already loaded, so obter_certificado must
 * run before it for that part to take effect.
 */
#include "tls_local/tls_local.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "casca/app.hpp"
#include "casca/janela.hpp"
#include "comum/ajustes.hpp"
#include "comum/base64.hpp"
#include "comum/digest.hpp"
#include "comum/http.hpp"
#include "comum/sistema.hpp"
#include "comum/texto.hpp"

namespace tls_local {
namespace {

// The process-wide identity: filled at most once, never released.
std::atomic<const Certificado*> celula{nullptr};

// Used as both subject and issuer, because the certificate signs itself.
const char* const NOME_COMUM = "Selvarine local preview";

using comum::texto_erro;

// The first queued OpenSSL error as text (or a fixed text when none).
std::string erro_openssl(const char* onde) {
    // ERR_get_error pops the oldest queued error; clearing the rest stops stale errors from
    // showing up in a later call's message.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    // A zero code means nothing was queued, so only the caller's text is returned.
    if (e == 0) return std::string(onde);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(onde) + ": " + buf;
}

// The free function is a template argument, so each unique_ptr below holds no function pointer.
template <class T, void (*F)(T*)>
struct Liberar {
    void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Liberar<EVP_PKEY, EVP_PKEY_free>>;
using X509p = std::unique_ptr<X509, Liberar<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Liberar<BIO, BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Liberar<BIGNUM, BN_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Liberar<X509_EXTENSION, X509_EXTENSION_free>>;

std::string texto_bio(BIO* b) {
    char* p = nullptr;
    // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy; the
    // copy is taken before the BIO is freed.
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<std::size_t>(n));
}

struct Par {
    std::string cert_pem;
    std::string chave_pem;
};

// A new ECDSA P-256 key and its self-signed certificate for 127.0.0.1 and localhost.
std::expected<Par, std::string> gerar_par() {
    // Cleared first so erro_openssl reports a failure of this generation, not an earlier one.
    ERR_clear_error();
    PKey chave(EVP_EC_gen("P-256"));
    if (!chave) return std::unexpected(erro_openssl("falha ao gerar a chave"));

    // An uncompressed P-256 point is 0x04 followed by 32-byte X and 32-byte Y, which makes 65
    // bytes; any other length or prefix is refused, so the serial always hashes that fixed form.
    unsigned char ponto[65];
    std::size_t n_ponto = 0;
    if (!EVP_PKEY_get_octet_string_param(chave.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, ponto, sizeof ponto,
                                         &n_ponto) ||
        n_ponto != 65 || ponto[0] != 0x04)
        return std::unexpected(erro_openssl("falha ao ler a chave pública"));

    X509p cert(X509_new());
    // The value 2 selects X.509 v3, which is needed for the subjectAltName extension added below.
    if (!cert || !X509_set_version(cert.get(), 2)) return std::unexpected(erro_openssl("falha ao montar o certificado"));

    // Serial: the first 20 bytes of SHA-256 of the public point, highest bit cleared.
    auto resumo = comum::sha256(std::string_view(reinterpret_cast<const char*>(ponto), n_ponto));
    // Clearing the top bit keeps the ASN.1 INTEGER positive (for example, a first byte of 0xC3
    // becomes 0x43), and 20 bytes stays within the serial length limit; the same key always gives
    // the same serial.
    resumo[0] &= 0x7f;
    Bn bn(BN_bin2bn(resumo.data(), 20, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
        return std::unexpected(erro_openssl("falha ao gravar o número de série"));

    X509_NAME* nome = X509_get_subject_name(cert.get());
    if (!X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(NOME_COMUM), -1,
                                    -1, 0) ||
        !X509_set_issuer_name(cert.get(), nome))
        return std::unexpected(erro_openssl("falha ao gravar o nome"));

    // 1975-01-01 to 4096-01-01, UTC (UTCTime before 2050, GeneralizedTime after).
    if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") ||
        !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z"))
        return std::unexpected(erro_openssl("falha ao gravar a validade"));

    if (!X509_set_pubkey(cert.get(), chave.get())) return std::unexpected(erro_openssl("falha ao gravar a chave pública"));

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // The names here match the two hosts that responder_desafio accepts.
    Ext san(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"));
    if (!san || !X509_add_ext(cert.get(), san.get(), -1))
        return std::unexpected(erro_openssl("falha ao gravar os nomes alternativos"));

    // X509_sign returns the signature length, and 0 or less on failure.
    if (X509_sign(cert.get(), chave.get(), EVP_sha256()) <= 0) return std::unexpected(erro_openssl("falha ao assinar"));

    Bio bc(BIO_new(BIO_s_mem()));
    Bio bk(BIO_new(BIO_s_mem()));
    // The private key is written without a cipher, so the key file's permissions are its only
    // protection.
    if (!bc || !bk || !PEM_write_bio_X509(bc.get(), cert.get()) ||
        !PEM_write_bio_PrivateKey(bk.get(), chave.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return std::unexpected(erro_openssl("falha ao escrever o PEM"));
    return Par{texto_bio(bc.get()), texto_bio(bk.get())};
}

// Creates or truncates a file with the given bits and writes the text.
std::expected<void, std::string> escrever(const std::string& caminho, const std::string& texto, mode_t modo) {
    int fd;
    do {
        fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, modo);
    } while (fd < 0 && errno == EINTR);
    // open is retried on EINTR; any other error returns the system's text for errno.
    if (fd < 0) return std::unexpected(texto_erro(errno));
    // An existing file keeps its bits on truncation: narrow them before writing.
    if ((modo & 0077) == 0) ::fchmod(fd, modo);
    if (auto w = comum::escrever_tudo(fd, texto); !w) {
        ::close(fd);
        return std::unexpected(texto_erro(w.error()));
    }
    // An EINTR from close is not reported as a failure; the descriptor is not closed a second
    // time.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(texto_erro(errno));
    return {};
}

std::expected<std::string, std::string> ler_tudo(const std::string& caminho) {
    int fd;
    do {
        fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(texto_erro(errno));
    std::string dados;
    // Reads in 16 KiB chunks until read returns 0, retrying on EINTR; any other error closes the
    // descriptor and returns errno's text.
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(texto_erro(e));
        }
        if (n == 0) break;
        dados.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return dados;
}

// stat follows symlinks, and any failure (permission included) counts as missing, which makes
// carregar_ou_gerar regenerate the pair.
bool existe(const std::string& caminho) {
    struct stat st{};
    return ::stat(caminho.c_str(), &st) == 0;
}

}  // namespace

std::expected<Certificado, std::string> carregar_ou_gerar(const std::string& pasta_tls) {
    std::error_code ec;
    std::filesystem::create_directories(pasta_tls, ec);
    if (ec) return std::unexpected(ec.message());

    Certificado c;
    c.caminho_cert = (std::filesystem::path(pasta_tls) / "cert.pem").string();
    c.caminho_chave = (std::filesystem::path(pasta_tls) / "chave.pem").string();

    // Both files are rewritten together, so a lone surviving file is never paired with a key or
    // certificate from another generation.
    if (!existe(c.caminho_cert) || !existe(c.caminho_chave)) {
        auto par = gerar_par();
        if (!par) return std::unexpected(par.error());
        // 0666 has group and other bits, so escrever does not fchmod: the process umask narrows a
        // new file, and an existing one keeps its bits.
        if (auto r = escrever(c.caminho_cert, par->cert_pem, 0666); !r) return std::unexpected(r.error());
        // The key file is made private from its creation on, not only afterwards.
        if (auto r = escrever(c.caminho_chave, par->chave_pem, 0600); !r) return std::unexpected(r.error());
        ::chmod(c.caminho_chave.c_str(), 0600);
    }

    // Read back from disk even right after generating, so the fingerprint always matches the file
    // as stored.
    auto texto = ler_tudo(c.caminho_cert);
    if (!texto) return std::unexpected(texto.error());
    if (!comum::utf8_valido(*texto)) return std::unexpected(std::string("certificado inválido"));

    // The base64 body: every line that does not begin with "-----".
    std::string corpo;
    std::size_t i = 0;
    // Splits on '\n', drops a trailing '\r', skips the BEGIN/END lines and joins the rest;
    // "-----BEGIN CERTIFICATE-----\nMIIB\nAAA=\n-----END CERTIFICATE-----\n" gives "MIIBAAA=".
    while (i < texto->size()) {
        std::size_t j = texto->find('\n', i);
        std::size_t fim = j == std::string::npos ? texto->size() : j;
        std::string_view linha(texto->data() + i, fim - i);
        if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
        if (linha.substr(0, 5) != "-----") corpo += linha;
        // Handles a last line that has no final newline.
        if (j == std::string::npos) break;
        i = j + 1;
    }
    auto der = comum::base64_decodificar(corpo);
    if (!der) return std::unexpected(std::string("certificado inválido"));

    c.cert_pem = std::move(*texto);
    // Hashing the DER makes this comparable with the DER that a web view presents in
    // responder_desafio.
    c.impressao = comum::sha256(*der);
    return c;
}

std::expected<RefCertificado, std::string> obter_certificado() {
    // The acquire load pairs with the acq_rel exchange below, so a non-null pointer is seen
    // together with its filled fields.
    if (const Certificado* p = celula.load(std::memory_order_acquire)) return std::cref(*p);
    std::string dados = ajustes::pasta_dados();
    if (dados.empty()) return std::unexpected(std::string("unknown path"));
    auto c = carregar_ou_gerar((std::filesystem::path(dados) / "interno" / "tls").string());
    if (!c) return std::unexpected(c.error());
    // The first identity stored wins; a later one is discarded.
    auto* novo = new Certificado(std::move(*c));
    const Certificado* esperado = nullptr;
    // Two threads may both load or generate; the loser deletes its copy, and esperado now holds
    // the stored pointer, which it returns.
    if (!celula.compare_exchange_strong(esperado, novo, std::memory_order_acq_rel)) {
        delete novo;
        return std::cref(*esperado);
    }
    // The object is never deleted, so the returned reference stays valid for the life of the
    // process.
    return std::cref(*novo);
}

std::expected<RefCertificado, std::string> obter_certificado(casca::App&) { return obter_certificado(); }

const Certificado* certificado_carregado() { return celula.load(std::memory_order_acquire); }

void instalar_provedor() { comum::instalar_provedor_tls(); }

bool responder_desafio(const std::string& host, const std::vector<std::uint8_t>& der) {
    // This is an exact string match, so "::1" or "LOCALHOST" are refused.
    if (host != "127.0.0.1" && host != "localhost") return false;
    const Certificado* c = certificado_carregado();
    // With no identity loaded nothing is trusted, because this function never creates one.
    if (!c || der.empty()) return false;
    auto resumo = comum::sha256(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    return resumo == c->impressao;
}

void instalar_confianca(casca::Janela& janela) {
    // The web view calls this for TLS errors, passing the host and the leaf certificate's DER.
    janela.definir_confianca_tls([](const std::string& host, const std::vector<std::uint8_t>& der) {
        return responder_desafio(host, der);
    });
    // The same rule for requests the page makes itself (the offline page's
    // retry, frames and fetches to a preview): the stored certificate, for
    // exactly these two hosts.
    if (const Certificado* c = certificado_carregado()) janela.confiar_certificado(c->cert_pem, {"127.0.0.1", "localhost"});
}

}  // namespace tls_local
