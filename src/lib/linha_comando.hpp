// The program's own command-line options: --help (-h) and --version answer and
// end the process before anything else starts (no display, no hand-over to a
// running instance); any other option is refused with status 2. Everything
// else on the line (files, links) is left to the start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menu/menu.hpp"

namespace lib {

struct PedidoLinha {
    enum class Tipo { Iniciar, Ajuda, Versao, Desconhecida };
    Tipo tipo = Tipo::Iniciar;
    std::string opcao;  // Desconhecida: the option as written
};

// Reads the arguments after the program's path. The first option that is not
// one of ours decides; --help and --version answer as soon as they are seen.
PedidoLinha analisar_linha_comando(const std::vector<std::string>& argumentos);

// What the program writes: the usage text, the version line and the refusal
// of an unknown option (programa: the name the user typed, without folders).
std::string texto_ajuda(menu::Idioma i, std::string_view programa);
std::string texto_versao(std::string_view nome, std::string_view versao);
std::string texto_opcao_desconhecida(menu::Idioma i, std::string_view programa, std::string_view opcao);

// Answers the request on standard output or standard error. Returns the exit
// status when the process must end here, nothing when the application starts.
// argumentos: the whole line, the program's path first.
std::optional<int> atender_linha_comando(const std::vector<std::string>& argumentos, std::string_view nome,
                                         std::string_view versao);

}  // namespace lib
