// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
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
// The same in pieces of at most `pedaco` bytes (about), handed to receber in
// order; stops at the first fault with the same text (offsets count from the
// start of the whole text). The pieces before a fault have been handed over.
std::expected<void, std::string> base64_decodificar_em_partes(std::string_view texto, std::size_t pedaco,
                                                              const std::function<void(std::string_view)>& receber);

}  // namespace comum
