// SHA-1 and SHA-256 (OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace comum {

std::array<std::uint8_t, 32> sha256(std::string_view dados);
std::array<std::uint8_t, 20> sha1(std::string_view dados);
std::string hex_minusculo(const std::uint8_t* p, std::size_t n);
template <std::size_t N>
std::string hex_minusculo(const std::array<std::uint8_t, N>& a) { return hex_minusculo(a.data(), N); }
std::string sha256_hex(std::string_view dados);
std::string sha1_hex(std::string_view dados);

// SHA-1 of a content that comes in pieces.
class Sha1Incremental {
public:
    Sha1Incremental();
    ~Sha1Incremental();
    Sha1Incremental(const Sha1Incremental&) = delete;
    Sha1Incremental& operator=(const Sha1Incremental&) = delete;
    void atualizar(std::string_view dados);
    // The lower-case hexadecimal digest of everything given; once.
    std::string hex_final();

private:
    void* ctx_;
};

}  // namespace comum
