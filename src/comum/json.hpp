// Reading JSON that comes from outside the program (answers of servers, page
// calls, files on disk): the nesting depth is bounded before anything is built,
// so that no recursive walk over the result (comparison, copy, writing) can
// exhaust the stack.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace comum::json {

// No real answer, request or file of the application comes near this depth.
inline constexpr std::size_t PROFUNDIDADE_MAXIMA = 512;

// The error of a text nested deeper than limite: "JSON aninhado demais (mais
// de 512 níveis)".
std::string texto_profundidade(std::size_t limite = PROFUNDIDADE_MAXIMA);

// The deepest nesting of arrays and objects in the text (strings skipped),
// counted without recursion; stops with an error as soon as it passes limite.
std::expected<void, std::string> verificar_profundidade(std::string_view texto,
                                                        std::size_t limite = PROFUNDIDADE_MAXIMA);

// Parses one JSON text whose nesting is at most limite; the error names what
// is wrong ("JSON aninhado demais…", or the parser's own message).
std::expected<nlohmann::json, std::string> ler(std::string_view texto, std::size_t limite = PROFUNDIDADE_MAXIMA);

// The reader's description of a value found where a value of another type was
// expected, as every rejection of a read value carries it: "invalid type:
// integer `5`, expected a string", "invalid type: string \"x\", expected a
// sequence", "invalid type: floating point `1000.0`, expected u32", "invalid
// type: map, expected struct Site". A string is quoted with quotation marks,
// backslashes and control characters escaped ("\n", "\0", "\u{1}"); a
// floating-point number always shows a fraction or an exponent ("1e100").
std::string tipo_invalido(const nlohmann::json& achado, std::string_view esperado);

}  // namespace comum::json
