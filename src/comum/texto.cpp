#include "comum/texto.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "comum/sistema.hpp"

namespace comum {

namespace {

struct Sequencia {
    std::size_t tamanho;  // bytes taken: the whole character, or the maximal invalid subpart
    bool valida;
    char32_t ponto;  // the code point when valida
};

// Reads one UTF-8 sequence at position i (i < b.size()). An invalid sequence
// covers its maximal subpart: the longest prefix that could still begin a valid
// character, and at least one byte.
Sequencia ler_sequencia(std::string_view b, std::size_t i) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) return {1, true, c};
    std::size_t faltam;
    unsigned char baixo = 0x80, alto = 0xBF;
    char32_t ponto;
    if (c >= 0xC2 && c <= 0xDF) {
        faltam = 1;
        ponto = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        faltam = 2;
        ponto = c & 0x0F;
        if (c == 0xE0) baixo = 0xA0;       // no overlong forms
        else if (c == 0xED) alto = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        faltam = 3;
        ponto = c & 0x07;
        if (c == 0xF0) baixo = 0x90;       // no overlong forms
        else if (c == 0xF4) alto = 0x8F;   // nothing above U+10FFFF
    } else {
        return {1, false, 0};
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < faltam; ++k, ++j) {
        if (j >= b.size()) return {j - i, false, 0};
        const auto d = static_cast<unsigned char>(b[j]);
        if (d < (k == 0 ? baixo : 0x80) || d > (k == 0 ? alto : 0xBF)) return {j - i, false, 0};
        ponto = (ponto << 6) | (d & 0x3F);
    }
    return {j - i, true, ponto};
}

bool espaco_branco(char32_t c) {
    // The Unicode White_Space property.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool continuacao(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string utf8_com_perdas(std::string_view bytes) {
    std::string saida;
    saida.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        Sequencia s = ler_sequencia(bytes, i);
        if (s.valida) saida.append(bytes.substr(i, s.tamanho));
        else saida += "\xEF\xBF\xBD";
        i += s.tamanho;
    }
    return saida;
}

bool utf8_valido(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        Sequencia s = ler_sequencia(bytes, i);
        if (!s.valida) return false;
        i += s.tamanho;
    }
    return true;
}

std::string primeiros_caracteres(std::string_view texto, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t contados = 0; i < texto.size(); ++i) {
        if (!continuacao(static_cast<unsigned char>(texto[i]))) {
            if (contados == n) break;
            ++contados;
        }
    }
    return std::string(texto.substr(0, i));
}

std::size_t contar_caracteres(std::string_view texto) {
    std::size_t n = 0;
    for (char c : texto)
        if (!continuacao(static_cast<unsigned char>(c))) ++n;
    return n;
}

std::string_view aparar(std::string_view s) {
    std::size_t inicio = 0;
    while (inicio < s.size()) {
        Sequencia q = ler_sequencia(s, inicio);
        if (!q.valida || !espaco_branco(q.ponto)) break;
        inicio += q.tamanho;
    }
    std::size_t fim = s.size();
    while (fim > inicio) {
        // Step back to the start of the last character (at most four bytes).
        std::size_t k = fim - 1;
        while (k > inicio && fim - k < 4 && continuacao(static_cast<unsigned char>(s[k]))) --k;
        Sequencia q = ler_sequencia(s, k);
        if (!q.valida || k + q.tamanho != fim || !espaco_branco(q.ponto)) break;
        fim = k;
    }
    return s.substr(inicio, fim - inicio);
}

bool ler_u32(std::string_view s, unsigned& saida) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 0xFFFFFFFFu) return false;
    }
    saida = static_cast<unsigned>(v);
    return true;
}

void log_linha(std::string_view tag, std::string_view texto) {
    // Built first and written with one call, so that lines of different threads
    // never interleave.
    std::string linha;
    linha.reserve(tag.size() + texto.size() + 1);
    linha.append(tag).append(texto).push_back('\n');
    (void)escrever_tudo(STDERR_FILENO, linha);
}

}  // namespace comum
