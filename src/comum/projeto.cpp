/*
 * Checks that a project id is exactly 24 ASCII hexadecimal digits in either case, and joins a name
 * under a folder by std::filesystem rules.
 */
#include "comum/projeto.hpp"

#include <filesystem>

namespace comum {

std::expected<void, std::string> validar_projeto(const std::string& projeto) {
    if (projeto.size() != 24) return std::unexpected(std::string("projeto inválido"));
    for (unsigned char ch : projeto) {
        // Bytes are tested one at a time, so any non-ASCII byte fails.
        bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        if (!hex) return std::unexpected(std::string("projeto inválido"));
    }
    return {};
}

std::string juntar_caminho(const std::string& pasta, std::string nome) {
    return (std::filesystem::path(pasta) / std::move(nome)).string();
}

}  // namespace comum
