// Project ids and the join of a file name under a folder, shared by the page
// commands and the preview workspace.
#pragma once

#include <expected>
#include <string>

namespace comum {

// Exactly 24 ASCII hexadecimal digits; else "projeto inválido".
std::expected<void, std::string> validar_projeto(const std::string& projeto);
// pasta joined with nome (an absolute nome replaces pasta).
std::string juntar_caminho(const std::string& pasta, std::string nome);

}  // namespace comum
