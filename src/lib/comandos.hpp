// The page commands: the dispatcher, the argument readers and the small shell commands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "casca/casca.hpp"

namespace lib {

// The shell's command handler: true when the name is one of the application's commands.
bool despachar_comando(casca::App& app, casca::ChamadaPagina c);

// Exactly 24 ASCII hexadecimal digits; else "projeto inválido".
std::expected<void, std::string> validar_projeto(const std::string& projeto);
// pasta joined with nome (an absolute nome replaces pasta).
std::string juntar_caminho(const std::string& pasta, std::string nome);

// Argument readers. The error is the whole rejection text.
std::expected<std::string, std::string> ler_texto(const casca::ChamadaPagina& c, const std::string& cmd,
                                                  const std::string& chave);
std::expected<std::optional<std::string>, std::string> ler_texto_opcional(const casca::ChamadaPagina& c,
                                                                         const std::string& cmd,
                                                                         const std::string& chave);
std::expected<std::uint32_t, std::string> ler_u32(const casca::ChamadaPagina& c, const std::string& cmd,
                                                  const std::string& chave);
std::expected<std::optional<double>, std::string> ler_numero_opcional(const casca::ChamadaPagina& c,
                                                                     const std::string& cmd,
                                                                     const std::string& chave);
std::expected<std::optional<bool>, std::string> ler_booleano_opcional(const casca::ChamadaPagina& c,
                                                                     const std::string& cmd,
                                                                     const std::string& chave);
std::expected<std::vector<std::string>, std::string> ler_lista_textos(const casca::ChamadaPagina& c,
                                                                     const std::string& cmd,
                                                                     const std::string& chave);
// The value under a required key, for readers of other types: missing key and
// raw payloads rejected here; motivo_tipo builds the rejection for a wrong type.
std::expected<const casca::Json*, std::string> ler_valor(const casca::ChamadaPagina& c, const std::string& cmd,
                                                        const std::string& chave, bool obrigatorio);
std::string rejeicao_argumento(const std::string& cmd, const std::string& chave, const std::string& motivo);
// The JSON reader's description of a value found where another was expected.
std::string motivo_tipo(const casca::Json& achado, const std::string& esperado);

// Answer forms.
void responder_resultado(casca::Responder& r, const std::expected<void, std::string>& res);
void responder_valor_json(casca::Responder& r, const std::expected<casca::Json, casca::Json>& res);

// The first n characters of a text (code points).
std::string cortar_caracteres(const std::string& s, std::size_t n);

}  // namespace lib
