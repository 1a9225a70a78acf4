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

}  // namespace comum
