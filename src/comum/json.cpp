#include "comum/json.hpp"

namespace comum::json {

std::expected<void, std::string> verificar_profundidade(std::string_view texto, std::size_t limite) {
    std::size_t nivel = 0;
    bool em_texto = false, escape = false;
    for (char c : texto) {
        if (em_texto) {
            if (escape)
                escape = false;
            else if (c == '\\')
                escape = true;
            else if (c == '"')
                em_texto = false;
            continue;
        }
        switch (c) {
            case '"':
                em_texto = true;
                break;
            case '[':
            case '{':
                if (++nivel > limite)
                    return std::unexpected("JSON aninhado demais (mais de " + std::to_string(limite) + " níveis)");
                break;
            case ']':
            case '}':
                // An unbalanced closer is the parser's to report.
                if (nivel > 0) --nivel;
                break;
            default:
                break;
        }
    }
    return {};
}

std::expected<nlohmann::json, std::string> ler(std::string_view texto, std::size_t limite) {
    if (auto p = verificar_profundidade(texto, limite); !p) return std::unexpected(p.error());
    try {
        return nlohmann::json::parse(texto);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("JSON inválido: ") + e.what());
    }
}

}  // namespace comum::json
