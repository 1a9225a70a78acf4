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

// The deepest nesting of arrays and objects in the text (strings skipped),
// counted without recursion; stops with an error as soon as it passes limite.
std::expected<void, std::string> verificar_profundidade(std::string_view texto,
                                                        std::size_t limite = PROFUNDIDADE_MAXIMA);

// Parses one JSON text whose nesting is at most limite; the error names what
// is wrong ("JSON aninhado demais…", or the parser's own message).
std::expected<nlohmann::json, std::string> ler(std::string_view texto, std::size_t limite = PROFUNDIDADE_MAXIMA);

}  // namespace comum::json
