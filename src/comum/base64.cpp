#include "comum/base64.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace comum {

namespace {

constexpr char ALFABETO[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALIDO = 0xFF;
constexpr unsigned char PREENCHIMENTO = '=';

constexpr std::array<std::uint8_t, 256> montar_tabela() {
    std::array<std::uint8_t, 256> t{};
    t.fill(INVALIDO);
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALFABETO[i])] = i;
    return t;
}
constexpr auto TABELA = montar_tabela();

std::string codificar(const unsigned char* p, std::size_t n) {
    std::string s;
    s.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        s.push_back(ALFABETO[(v >> 18) & 63]);
        s.push_back(ALFABETO[(v >> 12) & 63]);
        s.push_back(ALFABETO[(v >> 6) & 63]);
        s.push_back(ALFABETO[v & 63]);
    }
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        s.push_back(ALFABETO[(v >> 18) & 63]);
        s.push_back(ALFABETO[(v >> 12) & 63]);
        s += "==";
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        s.push_back(ALFABETO[(v >> 18) & 63]);
        s.push_back(ALFABETO[(v >> 12) & 63]);
        s.push_back(ALFABETO[(v >> 6) & 63]);
        s.push_back('=');
    }
    return s;
}

std::string simbolo_invalido(unsigned char byte, std::size_t posicao) {
    return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(posicao) + ".";
}

}  // namespace

std::string base64_codificar(std::string_view dados) {
    return codificar(reinterpret_cast<const unsigned char*>(dados.data()), dados.size());
}

std::string base64_codificar(const std::vector<std::uint8_t>& dados) {
    return codificar(dados.data(), dados.size());
}

// The error texts and the order in which faults are found are fixed: the sync
// passes them on to the page unchanged.
//  - "Invalid symbol B, offset N." for a byte outside the alphabet, or a "=" where
//    no padding may stand (B is the byte value in decimal, N its position);
//  - "Invalid input length: N" when the last group holds a single symbol (N counts
//    the symbols up to and including it);
//  - "Invalid padding" when the padding is missing or not the canonical amount;
//  - "Invalid last symbol B, offset N." when the last symbol carries bits that the
//    decoded bytes do not use.
std::expected<std::string, std::string> base64_decodificar(std::string_view texto) {
    std::string saida;
    if (auto r = base64_decodificar(texto, saida); !r) return std::unexpected(std::move(r.error()));
    return saida;
}

namespace {

// The decoding in three steps shared by the whole and the piecewise forms;
// each gives the error text of the first fault it finds, in the order below.

// A single stray byte at the end (a line feed, say) is named before anything else.
std::optional<std::string> conferir_fim(const unsigned char* p, std::size_t n) {
    if (n % 4 == 1) {
        unsigned char ultimo = p[n - 1];
        if (ultimo != PREENCHIMENTO && TABELA[ultimo] == INVALIDO) return simbolo_invalido(ultimo, n - 1);
    }
    return std::nullopt;
}

// Every complete group except the last one, which may hold padding: where they end.
std::size_t fim_do_corpo(std::size_t n) {
    const std::size_t resto = n % 4;
    std::size_t corpo = n - resto;
    if (resto == 0) corpo = corpo >= 4 ? corpo - 4 : 0;
    return corpo;
}

// The groups p[ini, fim) (whole groups, no padding allowed) into o, three
// bytes per group; offsets in the error count from p.
std::optional<std::string> decodificar_grupos(const unsigned char* p, std::size_t ini, std::size_t fim,
                                              unsigned char* o) {
    for (std::size_t i = ini; i < fim; i += 4) {
        const std::uint32_t a = TABELA[p[i]], b = TABELA[p[i + 1]], c = TABELA[p[i + 2]], d = TABELA[p[i + 3]];
        if ((a | b | c | d) & 0xC0) {
            // Only INVALIDO has the high bits: name the first bad symbol of the group.
            std::size_t k = 0;
            while (TABELA[p[i + k]] != INVALIDO) ++k;
            return simbolo_invalido(p[i + k], i + k);
        }
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
    }
    return std::nullopt;
}

// The last group, p[corpo, n): up to four symbols, padding allowed only at
// its end; its bytes (at most three) into o, their number into bytes.
std::optional<std::string> decodificar_ultimo(const unsigned char* p, std::size_t corpo, std::size_t n,
                                              unsigned char* o, std::size_t& bytes) {
    std::size_t simbolos = 0, preenchimentos = 0, primeiro_preenchimento = 0;
    unsigned char ultimo_simbolo = 0;
    std::array<std::uint8_t, 4> valores{};
    for (std::size_t k = 0; corpo + k < n; ++k) {
        unsigned char b = p[corpo + k];
        if (b == PREENCHIMENTO) {
            if (k < 2) return simbolo_invalido(b, corpo + k);
            if (preenchimentos == 0) primeiro_preenchimento = k;
            ++preenchimentos;
            continue;
        }
        if (preenchimentos > 0) return simbolo_invalido(PREENCHIMENTO, corpo + primeiro_preenchimento);
        std::uint8_t m = TABELA[b];
        if (m == INVALIDO) return simbolo_invalido(b, corpo + k);
        ultimo_simbolo = b;
        valores[simbolos++] = m;
    }
    if (n > 0 && simbolos < 2) return "Invalid input length: " + std::to_string(corpo + simbolos);
    if ((preenchimentos + simbolos) % 4 != 0) return std::string("Invalid padding");

    bytes = simbolos * 6 / 8;
    std::uint32_t v = (std::uint32_t{valores[0]} << 26) | (std::uint32_t{valores[1]} << 20) |
                      (std::uint32_t{valores[2]} << 14) | (std::uint32_t{valores[3]} << 8);
    if (simbolos > 0) {
        std::uint32_t sobra = bytes >= 4 ? 0 : (~std::uint32_t{0} >> (bytes * 8));
        if ((v & sobra) != 0)
            return "Invalid last symbol " + std::to_string(ultimo_simbolo) + ", offset " +
                   std::to_string(corpo + simbolos - 1) + ".";
    }
    for (std::size_t k = 0; k < bytes; ++k) o[k] = static_cast<unsigned char>((v >> (24 - 8 * k)) & 0xFF);
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> base64_decodificar(std::string_view texto, std::string& saida) {
    const auto* p = reinterpret_cast<const unsigned char*>(texto.data());
    const std::size_t n = texto.size();
    saida.clear();
    if (auto e = conferir_fim(p, n)) return std::unexpected(std::move(*e));
    const std::size_t corpo = fim_do_corpo(n);
    // Four symbols to three bytes at a time, straight into the final buffer
    // (its bytes are all written over, so they are not zeroed first).
    std::optional<std::string> erro;
    std::size_t ultimos = 0;
    saida.resize_and_overwrite(corpo / 4 * 3 + 3, [&](char* o, std::size_t) {
        auto* u = reinterpret_cast<unsigned char*>(o);
        erro = decodificar_grupos(p, 0, corpo, u);
        if (!erro) erro = decodificar_ultimo(p, corpo, n, u + corpo / 4 * 3, ultimos);
        return erro ? std::size_t{0} : corpo / 4 * 3 + ultimos;
    });
    if (erro) return std::unexpected(std::move(*erro));
    return {};
}

std::expected<void, std::string> base64_decodificar_em_partes(std::string_view texto, std::size_t pedaco,
                                                              const std::function<void(std::string_view)>& receber) {
    const auto* p = reinterpret_cast<const unsigned char*>(texto.data());
    const std::size_t n = texto.size();
    if (auto e = conferir_fim(p, n)) return std::unexpected(std::move(*e));
    const std::size_t corpo = fim_do_corpo(n);
    const std::size_t grupos = std::max<std::size_t>(1, pedaco / 3);
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(std::min(grupos, corpo / 4 + 1) * 3);
    for (std::size_t i = 0; i < corpo; i += grupos * 4) {
        const std::size_t fim = std::min(corpo, i + grupos * 4);
        if (auto e = decodificar_grupos(p, i, fim, buffer.get())) return std::unexpected(std::move(*e));
        receber(std::string_view(reinterpret_cast<const char*>(buffer.get()), (fim - i) / 4 * 3));
    }
    unsigned char ultimo[3];
    std::size_t bytes = 0;
    if (auto e = decodificar_ultimo(p, corpo, n, ultimo, bytes)) return std::unexpected(std::move(*e));
    if (bytes) receber(std::string_view(reinterpret_cast<const char*>(ultimo), bytes));
    return {};
}

}  // namespace comum
