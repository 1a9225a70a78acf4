/*
 * Parses JSON from outside the program in two passes. First, verificar_profundidade scans the raw
 * text, skipping string contents and escapes, and rejects it once arrays or objects nest past the
 * limit. Only after that does ler hand the text to nlohmann's parser, turning its exceptions into
 * error text. tipo_invalido builds type-mismatch messages from a description of the found value:
 * strings are quoted with escapes, and floats always show a fraction or an exponent.
 */
#include "comum/json.hpp"

#include <cstdint>
#include <cstdio>

namespace comum::json {

std::string texto_profundidade(std::size_t limite) {
    return "JSON aninhado demais (mais de " + std::to_string(limite) + " níveis)";
}

std::expected<void, std::string> verificar_profundidade(std::string_view texto, std::size_t limite) {
    std::size_t nivel = 0;
    bool em_texto = false, escape = false;
    for (char c : texto) {
        if (em_texto) {
            // Inside a string, a backslash marks the next character as escaped. In "a\"[" the
            // escaped quote does not end the string, so the bracket after it is not counted.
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
                // With limite 2, "[[[" fails at the third bracket, before the rest of the text is
                // scanned.
                if (++nivel > limite) return std::unexpected(texto_profundidade(limite));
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

namespace {

std::string texto_citado(const std::string& s) {
    std::string r = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': r += "\\\""; break;
            case '\\': r += "\\\\"; break;
            case '\n': r += "\\n"; break;
            case '\r': r += "\\r"; break;
            case '\t': r += "\\t"; break;
            case '\0': r += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char b[16];
                    std::snprintf(b, sizeof b, "\\u{%x}", c);
                    r += b;
                } else {
                    r += static_cast<char>(c);
                }
        }
    }
    return r + "\"";
}

std::string texto_real(double v) {
    std::string s = nlohmann::json(v).dump();
    // Exponent without "+" and leading zeros ("1e100", "1.5e-7"); a whole number keeps ".0".
    auto e = s.find('e');
    if (e != std::string::npos) {
        // "1e+100" splits into mantissa "1" and exponent "+100" and comes out as "1e100";
        // "1.5e-07" comes out as "1.5e-7".
        std::string mant = s.substr(0, e), exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
        while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
        s = mant + "e" + (neg ? "-" : "") + exp;
    } else if (s.find('.') == std::string::npos && s != "null") {
        s += ".0";
    }
    return s;
}

std::string descrever(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case T::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case T::number_float: return "floating point `" + texto_real(v.get<double>()) + "`";
        case T::string: return "string " + texto_citado(v.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        // The remaining types, binary and discarded, are described as bytes.
        default: return "bytes";
    }
}

}  // namespace

std::string tipo_invalido(const nlohmann::json& achado, std::string_view esperado) {
    return "invalid type: " + descrever(achado) + ", expected " + std::string(esperado);
}

}  // namespace comum::json
