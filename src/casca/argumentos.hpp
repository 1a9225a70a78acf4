// Reading the arguments of a page call from its payload: the one set of
// readers of the application's commands and of the components' commands.
//
// Every failure is the whole rejection text "invalid args `KEY` for command
// `COMMAND`: REASON", where the reason is "command COMMAND missing required
// key KEY", "command COMMAND expected a value for key KEY but the IPC call
// used a bytes payload", or the JSON reader's description of the value found
// and the one expected ("invalid type: integer `5`, expected a string").
// A payload that is not an object has no keys; a raw byte payload fails every
// reader, required or optional. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casca/ponte.hpp"

namespace casca::args {

// The call's argument object; null when the payload is raw bytes or not an object.
const Json* objeto(const ChamadaPagina& c);
// The value under a key; null when the key is missing or holds JSON null.
const Json* valor(const ChamadaPagina& c, std::string_view chave);

// Rejection texts.
std::string rejeicao(std::string_view comando, std::string_view chave, std::string_view motivo);
std::string faltou(std::string_view comando, std::string_view chave);
std::string tipo_errado(std::string_view comando, std::string_view chave, const Json& achado,
                        std::string_view esperado);

// The value under a key, for readers of other types: a raw payload fails; a
// missing key fails when obrigatorio, else gives null. JSON null is a value
// here (a required reader refuses it as the wrong type).
std::expected<const Json*, std::string> ler_valor(const ChamadaPagina& c, std::string_view comando,
                                                 std::string_view chave, bool obrigatorio);

// Required text: a JSON string.
std::expected<std::string, std::string> ler_texto(const ChamadaPagina& c, std::string_view comando,
                                                  std::string_view chave);
// Optional text: missing and null are none.
std::expected<std::optional<std::string>, std::string> ler_texto_opcional(const ChamadaPagina& c,
                                                                         std::string_view comando,
                                                                         std::string_view chave);
// Required unsigned 32-bit integer: a JSON integer from 0 to 4294967295; a
// negative or larger one is an invalid value, a fraction or exponent form the
// wrong type.
std::expected<std::uint32_t, std::string> ler_u32(const ChamadaPagina& c, std::string_view comando,
                                                  std::string_view chave);
// Optional number: any JSON number, integers converted; missing and null are none.
std::expected<std::optional<double>, std::string> ler_numero_opcional(const ChamadaPagina& c,
                                                                     std::string_view comando,
                                                                     std::string_view chave);
// Optional boolean: missing and null are none.
std::expected<std::optional<bool>, std::string> ler_booleano_opcional(const ChamadaPagina& c,
                                                                     std::string_view comando,
                                                                     std::string_view chave);
// Required list of texts: a JSON array of strings.
std::expected<std::vector<std::string>, std::string> ler_lista_textos(const ChamadaPagina& c,
                                                                     std::string_view comando,
                                                                     std::string_view chave);

}  // namespace casca::args
