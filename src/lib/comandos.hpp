// The page commands: the dispatcher, the argument readers and the small shell commands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "casca/app.hpp"
#include "casca/argumentos.hpp"

namespace lib {

// The shell's command handler: true when the name is one of the application's commands.
bool despachar_comando(casca::App& app, casca::ChamadaPagina c);
// The names of the commands the dispatcher answers, in byte order.
std::vector<std::string> comandos_despachados();

// Exactly 24 ASCII hexadecimal digits; else "projeto inválido".
std::expected<void, std::string> validar_projeto(const std::string& projeto);
// pasta joined with nome (an absolute nome replaces pasta).
std::string juntar_caminho(const std::string& pasta, std::string nome);

// Argument readers (the shell's; the error is the whole rejection text).
using casca::args::ler_booleano_opcional;
using casca::args::ler_lista_textos;
using casca::args::ler_numero_opcional;
using casca::args::ler_texto;
using casca::args::ler_texto_opcional;
using casca::args::ler_u32;

// Answer forms.
void responder_resultado(casca::Responder& r, const std::expected<void, std::string>& res);
void responder_valor_json(casca::Responder& r, const std::expected<casca::Json, casca::Json>& res);

// The first n characters of a text (code points).
std::string cortar_caracteres(const std::string& s, std::size_t n);

}  // namespace lib
