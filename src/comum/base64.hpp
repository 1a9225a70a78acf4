// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace comum {

std::string base64_codificar(std::string_view dados);
std::string base64_codificar(const std::vector<std::uint8_t>& dados);
// Strict decoding: standard alphabet, canonical "=" padding required, no white
// space, unused bits of the last symbol zero. The error text names the fault.
std::expected<std::string, std::string> base64_decodificar(std::string_view texto);
// The same into a buffer of the caller's (its capacity is reused; its content
// is replaced, and unspecified after an error).
std::expected<void, std::string> base64_decodificar(std::string_view texto, std::string& saida);

}  // namespace comum
