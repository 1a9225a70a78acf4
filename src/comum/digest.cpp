/*
 * Computes SHA-256 and SHA-1 digests with OpenSSL's EVP interface and writes them as lower-case
 * hexadecimal. The one-shot functions share one template that checks the reported length against
 * the array size. Sha1Incremental owns an EVP context from construction to destruction, takes
 * pieces through atualizar, and finishes with hex_final. Every OpenSSL failure aborts the process
 * instead of returning an error.
 */
#include "comum/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace comum {

namespace {

// One-shot digest; OpenSSL fails here only when it cannot allocate, which only a
// broken process can hit.
template <std::size_t N>
std::array<std::uint8_t, N> resumir(const EVP_MD* tipo, std::string_view dados) {
    std::array<std::uint8_t, N> saida{};
    unsigned int tamanho = 0;
    // A length other than N also aborts, so an array whose size does not match the algorithm is
    // never returned partly zeroed.
    if (EVP_Digest(dados.data(), dados.size(), saida.data(), &tamanho, tipo, nullptr) != 1 || tamanho != N)
        std::abort();
    return saida;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view dados) { return resumir<32>(EVP_sha256(), dados); }

std::array<std::uint8_t, 20> sha1(std::string_view dados) { return resumir<20>(EVP_sha1(), dados); }

std::string hex_minusculo(const std::uint8_t* p, std::size_t n) {
    static constexpr char DIGITOS[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // The high nibble comes first: the byte 0xA7 gives "a7".
        s.push_back(DIGITOS[p[i] >> 4]);
        s.push_back(DIGITOS[p[i] & 0x0F]);
    }
    return s;
}

std::string sha256_hex(std::string_view dados) { return hex_minusculo(sha256(dados)); }

std::string sha1_hex(std::string_view dados) { return hex_minusculo(sha1(dados)); }

// As above, OpenSSL fails here only when it cannot allocate.
Sha1Incremental::Sha1Incremental() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr) != 1) std::abort();
}

Sha1Incremental::~Sha1Incremental() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1Incremental::atualizar(std::string_view dados) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), dados.data(), dados.size()) != 1) std::abort();
}

std::string Sha1Incremental::hex_final() {
    std::array<std::uint8_t, 20> saida{};
    unsigned int tamanho = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), saida.data(), &tamanho) != 1 || tamanho != 20) std::abort();
    return hex_minusculo(saida);
}

}  // namespace comum
