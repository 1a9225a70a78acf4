// Text helpers: lossy UTF-8, character-counted cuts, trimming, log lines.
#pragma once

#include <string>
#include <string_view>

namespace comum {

// Invalid UTF-8 sequences replaced by U+FFFD (one per maximal invalid subpart,
// as the WHATWG decoder does).
std::string utf8_com_perdas(std::string_view bytes);
bool utf8_valido(std::string_view bytes);
// The first n characters (code points) of a valid UTF-8 text.
std::string primeiros_caracteres(std::string_view texto, std::size_t n);
std::size_t contar_caracteres(std::string_view texto);
std::string_view aparar(std::string_view s);  // ASCII/Unicode white space at both ends
// Parses an unsigned 32-bit decimal number: one leading "+" allowed, nothing else.
bool ler_u32(std::string_view s, unsigned& saida);
// One log line on standard error: tag (with its space, "[tls] "), text, line feed.
void log_linha(std::string_view tag, std::string_view texto);

}  // namespace comum
