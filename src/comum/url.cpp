// WHATWG URL parser: the basic parser's state machine over code points, host
// parsing (domains through libidn2, IPv4 number forms, IPv6, opaque hosts),
// percent-encoding and the URL API's serialisations.
#include "comum/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <limits>

namespace comum {

namespace {

// End-of-input sentinel returned by the `em` lambdas for any position outside the input. It lies
// above every Unicode code point, so it can never equal a decoded character.
constexpr char32_t FIM = 0xFFFFFFFF;  // the end of the input
// The limit is 4294967295. analisar_url checks both the raw input length and the estimated size of
// the parsed result against it.
constexpr std::uint64_t LIMITE_TAMANHO = std::numeric_limits<std::uint32_t>::max();

// Fixed error texts. They reach callers as the error string of std::expected, wrapped by Falha.
constexpr const char* ERRO_SEM_BASE = "relative URL without a base";
constexpr const char* ERRO_BASE_OPACA = "relative URL with a cannot-be-a-base base";
constexpr const char* ERRO_HOST_VAZIO = "empty host";
constexpr const char* ERRO_PORTA = "invalid port number";
constexpr const char* ERRO_IPV4 = "invalid IPv4 address";
constexpr const char* ERRO_IPV6 = "invalid IPv6 address";
constexpr const char* ERRO_CARACTERE = "invalid domain character";
constexpr const char* ERRO_IDNA = "invalid international domain name";
constexpr const char* ERRO_TAMANHO = "URLs more than 4 GB are not supported";

using Falha = std::unexpected<std::string>;

// ---------------------------------------------------------------- characters

bool alfa(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII digits only. Non-ASCII digits are ordinary code points here.
bool digito(char32_t c) { return c >= '0' && c <= '9'; }
bool hexa(char32_t c) { return digito(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Folds ASCII letters only. Every other code point, including non-ASCII capitals, passes
// unchanged.
char32_t minuscula(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Precondition: hexa(c). Letters are folded first, so 'C' and 'c' both give 'c' - 'a' + 10 = 12.
unsigned valor_hexa(char32_t c) {
    if (digito(c)) return c - '0';
    return (minuscula(c) - 'a') + 10;
}

// UTF-8 to code points; each maximal invalid subpart becomes U+FFFD.
std::u32string decodificar_utf8(std::string_view s) {
    std::u32string saida;
    saida.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            saida.push_back(b0);
            ++i;
            continue;
        }
        int faltam = 0;
        char32_t cp = 0;
        // min/max bound only the first continuation byte. E0 needs A0..BF and F0 needs 90..BF,
        // which refuses overlong forms. ED needs 80..9F, which refuses surrogates. F4 needs
        // 80..8F, which keeps the result at or below U+10FFFF.
        unsigned char min = 0x80, max = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            faltam = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            faltam = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) min = 0xA0;
            if (b0 == 0xED) max = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            faltam = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) min = 0x90;
            if (b0 == 0xF4) max = 0x8F;
        } else {
            // Bytes C0, C1, F5..FF and stray continuation bytes 80..BF never start a sequence.
            // Each gives one U+FFFD and consumes exactly one byte.
            saida.push_back(0xFFFD);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < faltam; ++k, ++j) {
            // A sequence cut off by the end of the input yields a single U+FFFD for all of its
            // bytes read so far.
            if (j >= n) {
                ok = false;
                break;
            }
            const unsigned char b = static_cast<unsigned char>(s[j]);
            // The offending byte is not consumed: j stops on it, so the next round reads it again
            // as a possible lead byte. For example, E2 82 41 gives U+FFFD then 'A'.
            if (b < min || b > max) {
                ok = false;
                break;
            }
            // After the first continuation byte, every later one uses the plain 80..BF range.
            min = 0x80;
            max = 0xBF;
            cp = (cp << 6) | (b & 0x3F);
        }
        saida.push_back(ok ? cp : 0xFFFD);
        // On success j is past the whole sequence. On failure it sits on the byte that broke it.
        i = j;
    }
    return saida;
}

// Writes one code point as 1 to 4 bytes without checking it, so callers pass already-decoded code
// points. Example: U+00E9 gives 0xC0|(0xE9>>6) = C3, then 0x80|(0xE9&0x3F) = A9.
void anexar_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (c >> 18)));
        s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string para_utf8(std::u32string_view s) {
    std::string saida;
    // One byte per code point is a lower bound on the size. Non-ASCII text grows past it.
    saida.reserve(s.size());
    for (char32_t c : s) anexar_utf8(saida, c);
    return saida;
}

// ---------------------------------------------------------- percent-encoding

enum class Conjunto { controle_c0, fragmento, consulta, consulta_especial, caminho, userinfo };

// Every set contains all C0 controls, DEL and all non-ASCII code points, so the sets differ only
// in printable ASCII. Each set named later in the switch holds the earlier ones' members, except
// that fragmento has no '#' and consulta has no '\''.
bool no_conjunto(char32_t c, Conjunto conj) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (conj) {
        case Conjunto::controle_c0:
            return false;
        case Conjunto::fragmento:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case Conjunto::consulta:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case Conjunto::consulta_especial:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case Conjunto::caminho:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
                   c == '{' || c == '}';
        case Conjunto::userinfo:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
                   c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
    }
    // Not reached for the listed enumerators; it only satisfies the compiler's return-path check.
    return false;
}

void codificar(std::string& saida, char32_t c, Conjunto conj) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    if (!no_conjunto(c, conj)) {
        saida.push_back(static_cast<char>(c));
        return;
    }
    std::string bytes;
    anexar_utf8(bytes, c);
    for (unsigned char b : bytes) {
        saida.push_back('%');
        saida.push_back(HEX[b >> 4]);
        saida.push_back(HEX[b & 0x0F]);
    }
}

// ----------------------------------------------------------------- the hosts

bool proibido_host(char32_t c) {
    // Code points refused in any host. Opaque hosts are checked against these alone, and domains
    // against the wider set below.
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool proibido_dominio(char32_t c) {
    // Domains additionally refuse every C0 control, '%' and DEL.
    return proibido_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv4 number: decimal, "0x" hexadecimal or "0" octal. Large values saturate.
std::optional<std::uint64_t> numero_ipv4(std::u32string_view s) {
    // Examples: "0x1F" gives 31 in base 16, "010" gives 8 in base 8, and "0" alone stays decimal
    // because the octal prefix needs a second character.
    if (s.empty()) return std::nullopt;
    unsigned base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    // Only a bare prefix reaches this point, since empty input was refused above. "0x" and "0X"
    // therefore count as zero.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char32_t c : s) {
        unsigned d;
        if (base == 16 && hexa(c))
            d = valor_hexa(c);
        else if (base == 10 && digito(c))
            d = c - '0';
        else if (base == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        v = v * base + d;
        // Clamping at 2^40 keeps v * base inside 64 bits however many digits follow. The value is
        // still above every bound analisar_ipv4 accepts, so the result stays invalid.
        if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;  // beyond any valid address
    }
    return v;
}

// Always yields at least one piece, and empty pieces are kept. For example, "a..b" gives "a", "",
// "b", and "a." gives "a", "".
std::vector<std::u32string_view> partes(std::u32string_view s, char32_t sep) {
    std::vector<std::u32string_view> saida;
    std::size_t ini = 0;
    for (;;) {
        const std::size_t p = s.find(sep, ini);
        if (p == std::u32string_view::npos) {
            saida.push_back(s.substr(ini));
            return saida;
        }
        saida.push_back(s.substr(ini, p - ini));
        ini = p + 1;
    }
}

// Decides whether a domain must parse as IPv4. One trailing empty label from a final dot is
// ignored. "example.1" and "foo.0x" answer true, while "example.com." and "." answer false.
bool termina_em_numero(std::u32string_view s) {
    auto ps = partes(s, '.');
    // A lone empty label (empty input) has nothing to drop and cannot be numeric.
    if (ps.back().empty()) {
        if (ps.size() == 1) return false;
        ps.pop_back();
    }
    const auto ultima = ps.back();
    if (!ultima.empty()) {
        bool so_digitos = true;
        for (char32_t c : ultima) so_digitos = so_digitos && digito(c);
        if (so_digitos) return true;
    }
    return numero_ipv4(ultima).has_value();
}

std::expected<std::uint32_t, std::string> analisar_ipv4(std::u32string_view s) {
    auto ps = partes(s, '.');
    if (ps.back().empty() && ps.size() > 1) ps.pop_back();
    if (ps.size() > 4) return Falha(ERRO_IPV4);
    std::vector<std::uint64_t> numeros;
    for (auto p : ps) {
        auto n = numero_ipv4(p);
        if (!n) return Falha(ERRO_IPV4);
        numeros.push_back(*n);
    }
    // Every part except the last must fit one byte.
    for (std::size_t i = 0; i + 1 < numeros.size(); ++i)
        if (numeros[i] > 255) return Falha(ERRO_IPV4);
    const std::uint64_t ultimo = numeros.back();
    // With k numbers, the last must be below 2^(8*(5-k)): below 2^32 for k = 1 and below 256 for k
    // = 4. Example: "192.168.1" gives 1 < 2^16, so the address is 192.168.0.1.
    if (ultimo >= (std::uint64_t{1} << (8 * (5 - numeros.size())))) return Falha(ERRO_IPV4);
    std::uint64_t ip = ultimo;
    // Earlier numbers fill the high bytes in order: the first is shifted by 24, the second by 16,
    // the third by 8.
    for (std::size_t i = 0; i + 1 < numeros.size(); ++i) ip += numeros[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ip);
}

std::string serializar_ipv4(std::uint32_t ip) {
    std::string s;
    for (int i = 3; i >= 0; --i) {
        s += std::to_string((ip >> (8 * i)) & 0xFF);
        if (i) s.push_back('.');
    }
    return s;
}

std::expected<std::array<std::uint16_t, 8>, std::string> analisar_ipv6(std::u32string_view s) {
    // Pieces start at zero, so the pieces a "::" skips stay zero after the final move.
    std::array<std::uint16_t, 8> end{};
    int peca = 0;
    int compressao = -1;
    std::size_t p = 0;
    auto em = [&](std::size_t i) -> char32_t { return i < s.size() ? s[i] : FIM; };
    // A leading "::" consumes both colons and marks piece 1 as the start of the compression. A
    // single leading ':' fails.
    if (em(p) == ':') {
        if (em(p + 1) != ':') return Falha(ERRO_IPV6);
        p += 2;
        compressao = ++peca;
    }
    while (em(p) != FIM) {
        // A ninth piece fails.
        if (peca == 8) return Falha(ERRO_IPV6);
        if (em(p) == ':') {
            if (compressao != -1) return Falha(ERRO_IPV6);
            ++p;
            compressao = ++peca;
            continue;
        }
        unsigned valor = 0;
        std::size_t tam = 0;
        while (tam < 4 && hexa(em(p))) {
            valor = valor * 16 + valor_hexa(em(p));
            ++p;
            ++tam;
        }
        if (em(p) == '.') {
            if (tam == 0) return Falha(ERRO_IPV6);
            // Rewinds over the digits just read as hex so that they are parsed again as the first
            // decimal part of an embedded IPv4 address.
            p -= tam;
            // An embedded IPv4 address fills two pieces, so it cannot start after piece 6.
            if (peca > 6) return Falha(ERRO_IPV6);
            int vistos = 0;
            while (em(p) != FIM) {
                int parte = -1;
                if (vistos > 0) {
                    if (em(p) == '.' && vistos < 4)
                        ++p;
                    else
                        return Falha(ERRO_IPV6);
                }
                if (!digito(em(p))) return Falha(ERRO_IPV6);
                while (digito(em(p))) {
                    const int n = static_cast<int>(em(p) - '0');
                    // A part starting with 0 accepts no further digits, so "01" fails while "0" is
                    // accepted.
                    if (parte == -1)
                        parte = n;
                    else if (parte == 0)
                        return Falha(ERRO_IPV6);
                    else
                        parte = parte * 10 + n;
                    if (parte > 255) return Falha(ERRO_IPV6);
                    ++p;
                }
                end[peca] = static_cast<std::uint16_t>(end[peca] * 0x100 + parte);
                ++vistos;
                if (vistos == 2 || vistos == 4) ++peca;
            }
            // Exactly four dotted parts are required, and they end the address.
            if (vistos != 4) return Falha(ERRO_IPV6);
            break;
        } else if (em(p) == ':') {
            ++p;
            // A single colon at the very end fails.
            if (em(p) == FIM) return Falha(ERRO_IPV6);
        } else if (em(p) != FIM) {
            return Falha(ERRO_IPV6);
        }
        end[peca] = static_cast<std::uint16_t>(valor);
        ++peca;
    }
    if (compressao != -1) {
        // Moves the pieces written after the compression point to the end of the array. Example:
        // "1::2" leaves [1,2,0,...] with compressao 1 and peca 2, and one swap gives
        // [1,0,0,0,0,0,0,2].
        int trocas = peca - compressao;
        peca = 7;
        while (peca != 0 && trocas > 0) {
            std::swap(end[peca], end[compressao + trocas - 1]);
            --peca;
            --trocas;
        }
    } else if (peca != 8) {
        // Without "::", all eight pieces must be present.
        return Falha(ERRO_IPV6);
    }
    return end;
}

std::string serializar_ipv6(const std::array<std::uint16_t, 8>& end) {
    // The first longest run of two or more zero pieces is written as "::".
    int comp = -1, comp_tam = 1;
    for (int i = 0; i < 8;) {
        if (end[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && end[j] == 0) ++j;
        if (j - i > comp_tam) {
            comp = i;
            comp_tam = j - i;
        }
        i = j;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string s = "[";
    bool ignorar_zeros = false;
    for (int i = 0; i < 8; ++i) {
        if (ignorar_zeros && end[i] == 0) continue;
        ignorar_zeros = false;
        // When the compressed run starts after piece 0, the previous piece already wrote its ':',
        // so one more makes "::". The zero pieces that follow are skipped. [1,0,0,0,0,0,0,2] gives
        // "[1::2]" and [1,0,0,0,0,0,0,0] gives "[1::]".
        if (comp == i) {
            s += i == 0 ? "::" : ":";
            ignorar_zeros = true;
            continue;
        }
        // Lower-case hex without leading zeros, and at least one digit, so 0 prints as "0".
        std::string h;
        unsigned v = end[i];
        do {
            h.insert(h.begin(), HEX[v & 0xF]);
            v >>= 4;
        } while (v);
        s += h;
        if (i != 7) s.push_back(':');
    }
    s.push_back(']');
    return s;
}

// Matches the A-label prefix, with 'x' and 'n' compared case-insensitively.
bool comeca_xn(std::u32string_view rotulo) {
    return rotulo.size() >= 4 && minuscula(rotulo[0]) == 'x' && minuscula(rotulo[1]) == 'n' &&
           rotulo[2] == '-' && rotulo[3] == '-';
}

// Any code point in these ranges marks the whole domain as right-to-left for rotulo_ascii, which
// then refuses the transitional retry.
bool direita_para_esquerda(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// The deviation characters named in the comment above rotulo_ascii.
bool desvio(char32_t c) { return c == 0x00DF || c == 0x03C2 || c == 0x200C || c == 0x200D; }

// NFC normalisation is always added to the caller's options. The library code is returned through
// rc so the caller can tell why a label failed. The output buffer is freed on both paths, and a
// null output becomes an empty string.
std::expected<std::string, std::string> idn2(const std::string& u8, int opcoes, int& rc) {
    char* saida = nullptr;
    rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(u8.c_str()), reinterpret_cast<uint8_t**>(&saida),
                        opcoes | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
        if (saida) idn2_free(saida);
        return Falha(ERRO_IDNA);
    }
    std::string r = saida ? saida : "";
    idn2_free(saida);
    return r;
}

// One label through UTS #46 non-transitional processing (libidn2). libidn2
// adds the IDNA2008 lookup rules on top, which refuse symbols such as U+2603
// that UTS #46 keeps. Such a label is taken again through the transitional
// mapping, which differs from the non-transitional one only on the deviation
// characters (so only labels without them), and which leaves out the joiner
// and bidi checks (so only in domains without right-to-left text).
std::expected<std::string, std::string> rotulo_ascii(std::u32string_view rotulo, bool dominio_rtl) {
    const std::string u8 = para_utf8(rotulo);
    int rc = 0;
    auto r = idn2(u8, IDN2_NONTRANSITIONAL, rc);
    if (r) return r;
    // Only these codes come from the IDNA2008 rules that libidn2 adds. Any other failure is final.
    const bool so_idna2008 = rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE;
    bool tem_desvio = false;
    for (char32_t c : rotulo) tem_desvio = tem_desvio || desvio(c);
    // In these cases the first failure r is returned as it is.
    if (!so_idna2008 || tem_desvio || dominio_rtl) return r;
    return idn2(u8, IDN2_TRANSITIONAL, rc);
}

// Domain to ASCII. Labels that are ASCII and not A-labels only fold to lower
// case; the others go through libidn2, one label at a time.
std::expected<std::string, std::string> dominio_para_ascii(const std::u32string& dominio) {
    // The ideographic and full-width full stops separate labels as "." does.
    std::u32string d = dominio;
    // The mapping runs before the split, so the ideographic full stop in "例。com" separates two
    // labels.
    for (auto& c : d)
        if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = '.';
    bool rtl = false;
    for (char32_t c : d) rtl = rtl || direita_para_esquerda(c);
    std::string saida;
    bool primeiro = true;
    // Empty labels, as in "a..b", are ASCII and add nothing, so the dots around them are kept.
    for (auto rotulo : partes(d, '.')) {
        if (!primeiro) saida.push_back('.');
        primeiro = false;
        bool ascii = true;
        for (char32_t c : rotulo) ascii = ascii && c < 0x80;
        // "WWW" becomes "www" without the library. Labels starting with "xn--" still go to
        // libidn2, so their encoding is checked.
        if (ascii && !comeca_xn(rotulo)) {
            for (char32_t c : rotulo) saida.push_back(static_cast<char>(minuscula(c)));
            continue;
        }
        auto r = rotulo_ascii(rotulo, rtl);
        if (!r) return Falha(r.error());
        saida += *r;
    }
    // An empty domain splits into a single empty label, gives an empty result and fails here.
    if (saida.empty()) return Falha(ERRO_IDNA);
    return saida;
}

// "%41" gives 'A'. A '%' not followed by two hex digits is kept literally. The output may be
// invalid UTF-8.
std::string percent_decodificar_bytes(std::string_view s) {
    std::string saida;
    saida.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexa(static_cast<unsigned char>(s[i + 1])) &&
            hexa(static_cast<unsigned char>(s[i + 2]))) {
            saida.push_back(static_cast<char>(valor_hexa(static_cast<unsigned char>(s[i + 1])) * 16 +
                                              valor_hexa(static_cast<unsigned char>(s[i + 2]))));
            i += 2;
        } else {
            saida.push_back(s[i]);
        }
    }
    return saida;
}

// The host parser; the result is the host's serialisation.
std::expected<std::string, std::string> analisar_host(std::u32string_view entrada, bool opaco) {
    // Bracketed hosts are IPv6 for special and opaque hosts alike, and are serialised back with
    // brackets in the compressed form.
    if (!entrada.empty() && entrada.front() == '[') {
        if (entrada.back() != ']' || entrada.size() < 2) return Falha(ERRO_IPV6);
        auto end = analisar_ipv6(entrada.substr(1, entrada.size() - 2));
        if (!end) return Falha(end.error());
        return serializar_ipv6(*end);
    }
    // Opaque hosts keep their case and skip IDNA and IPv4. Only controls and non-ASCII code points
    // are percent-encoded.
    if (opaco) {
        std::string s;
        for (char32_t c : entrada) {
            if (proibido_host(c)) return Falha(ERRO_CARACTERE);
            codificar(s, c, Conjunto::controle_c0);
        }
        return s;
    }
    // Percent-decoding works on bytes, and the lossy decode then turns invalid sequences into
    // U+FFFD. For example, "%C3%A9" reaches IDNA as 'é'.
    const std::u32string dominio = decodificar_utf8(percent_decodificar_bytes(para_utf8(entrada)));
    // An ASCII character that no domain may hold fails here already: the
    // domain's mapping keeps ASCII characters, so it cannot rescue it.
    for (char32_t c : dominio)
        if (c < 0x80 && proibido_dominio(c)) return Falha(ERRO_CARACTERE);
    auto ascii = dominio_para_ascii(dominio);
    if (!ascii) return ascii;
    // Each byte of the result is widened to one code point for the checks below.
    const std::u32string a(ascii->begin(), ascii->end());
    // The forbidden-character check runs again on the mapped result.
    for (char32_t c : a)
        if (proibido_dominio(c)) return Falha(ERRO_CARACTERE);
    if (termina_em_numero(a)) {
        auto ip = analisar_ipv4(a);
        if (!ip) return Falha(ip.error());
        return serializar_ipv4(*ip);
    }
    return *ascii;
}

// ------------------------------------------------------------- path helpers

bool letra_unidade(std::u32string_view s) {
    // A two-character drive letter, "C:" or "c|". The normalised form below accepts only ':'.
    return s.size() == 2 && alfa(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool letra_unidade_normalizada(std::string_view s) {
    return s.size() == 2 && alfa(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
bool comeca_com_letra_unidade(std::u32string_view s) {
    if (s.size() < 2 || !letra_unidade(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char32_t c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// b must be lower-case ASCII, since only a is folded.
bool igual_sem_caixa(std::u32string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (minuscula(a[i]) != static_cast<unsigned char>(b[i])) return false;
    return true;
}
// "%2E" matches too, because the 'E' of a is folded before the comparison.
bool segmento_ponto(std::u32string_view s) { return igual_sem_caixa(s, ".") || igual_sem_caixa(s, "%2e"); }
bool segmento_dois_pontos(std::u32string_view s) {
    return igual_sem_caixa(s, "..") || igual_sem_caixa(s, ".%2e") || igual_sem_caixa(s, "%2e.") ||
           igual_sem_caixa(s, "%2e%2e");
}

bool esquema_especial(std::string_view e) {
    return e == "http" || e == "https" || e == "ws" || e == "wss" || e == "ftp" || e == "file";
}

// Drops the last segment. A file URL whose only segment is a normalised drive letter keeps it, so
// ".." cannot climb above "/C:". An empty path is left as it is.
void encurtar_caminho(Url& url) {
    if (url.esquema == "file" && url.caminho.size() == 1 && letra_unidade_normalizada(url.caminho[0])) return;
    if (!url.caminho.empty()) url.caminho.pop_back();
}

// Each segment is prefixed with '/': ["a","b"] gives "/a/b", [""] gives "/" and an empty list
// gives "".
std::string caminho_serializado(const Url& u) {
    if (u.caminho_opaco) return u.caminho_texto;
    std::string s;
    for (const auto& seg : u.caminho) {
        s.push_back('/');
        s += seg;
    }
    return s;
}

// States of the basic parser. The input is walked once, and a state may hand the current code
// point to the next state.
enum class Estado {
    inicio_esquema,
    esquema,
    sem_esquema,
    especial_relativo_ou_autoridade,
    caminho_ou_autoridade,
    relativo,
    barra_relativa,
    barras_autoridade_especial,
    ignorar_barras_autoridade_especial,
    autoridade,
    host,
    porta,
    arquivo,
    barra_arquivo,
    host_arquivo,
    inicio_caminho,
    caminho,
    caminho_opaco,
    consulta,
    fragmento,
};

// p indexes code points. Setting p one back before break makes the next state see the same code
// point after the loop's ++p, and p = -1 restarts at 0. buffer carries pending text between
// states. The position n itself is visited with c == FIM, so every final state sees the end.
std::expected<Url, std::string> analisar(std::u32string_view entrada, const Url* base) {
    Url url;
    Estado estado = Estado::inicio_esquema;
    std::u32string buffer;
    bool arroba_vista = false, dentro_colchetes = false, senha_vista = false;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(entrada.size());
    auto em = [&](std::ptrdiff_t i) -> char32_t { return (i >= 0 && i < n) ? entrada[i] : FIM; };

    for (std::ptrdiff_t p = 0;; ++p) {
        const char32_t c = em(p);
        // The code points after the current one. It is empty at or past the last position.
        const auto resto = [&]() { return p + 1 <= n ? entrada.substr(p + 1) : std::u32string_view{}; };
        // Recomputed on every iteration because esquema is set partway through the input.
        const bool especial = esquema_especial(url.esquema);
        const bool fim_autoridade = c == FIM || c == '/' || c == '?' || c == '#' || (especial && c == '\\');

        switch (estado) {
            case Estado::inicio_esquema:
                if (alfa(c)) {
                    buffer.push_back(minuscula(c));
                    estado = Estado::esquema;
                } else {
                    estado = Estado::sem_esquema;
                    --p;
                }
                break;

            case Estado::esquema:
                if (alfa(c) || digito(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(minuscula(c));
                } else if (c == ':') {
                    url.esquema = para_utf8(buffer);
                    buffer.clear();
                    if (url.esquema == "file") {
                        estado = Estado::arquivo;
                    } else if (esquema_especial(url.esquema) && base && base->esquema == url.esquema) {
                        estado = Estado::especial_relativo_ou_autoridade;
                    } else if (esquema_especial(url.esquema)) {
                        estado = Estado::barras_autoridade_especial;
                    } else if (!resto().empty() && resto()[0] == '/') {
                        estado = Estado::caminho_ou_autoridade;
                        ++p;
                    } else {
                        url.caminho_opaco = true;
                        estado = Estado::caminho_opaco;
                    }
                } else {
                    // Text such as "a b:" is not a scheme. It is discarded and p = -1 restarts the
                    // walk at 0 in sem_esquema.
                    buffer.clear();
                    estado = Estado::sem_esquema;
                    p = -1;
                }
                break;

            case Estado::sem_esquema:
                if (!base) return Falha(ERRO_SEM_BASE);
                // Against an opaque base such as "mailto:a", only a fragment-only reference like
                // "#x" resolves.
                if (base->caminho_opaco && c != '#') return Falha(ERRO_BASE_OPACA);
                if (base->caminho_opaco) {
                    url.esquema = base->esquema;
                    url.caminho_opaco = true;
                    url.caminho_texto = base->caminho_texto;
                    url.consulta = base->consulta;
                    url.fragmento = "";
                    estado = Estado::fragmento;
                } else if (base->esquema != "file") {
                    estado = Estado::relativo;
                    --p;
                } else {
                    estado = Estado::arquivo;
                    --p;
                }
                break;

            case Estado::especial_relativo_ou_autoridade:
                if (c == '/' && !resto().empty() && resto()[0] == '/') {
                    estado = Estado::ignorar_barras_autoridade_especial;
                    ++p;
                } else {
                    estado = Estado::relativo;
                    --p;
                }
                break;

            case Estado::caminho_ou_autoridade:
                if (c == '/') {
                    estado = Estado::autoridade;
                } else {
                    estado = Estado::caminho;
                    --p;
                }
                break;

            // Copies the base. End of input leaves the base without its fragment, and '?' or '#'
            // replace only the later parts. Any other code point drops the query and the last
            // segment, then the path state appends the relative segments.
            case Estado::relativo:
                url.esquema = base->esquema;
                if (c == '/' || (esquema_especial(url.esquema) && c == '\\')) {
                    estado = Estado::barra_relativa;
                } else {
                    url.usuario = base->usuario;
                    url.senha = base->senha;
                    url.host = base->host;
                    url.porta = base->porta;
                    url.caminho = base->caminho;
                    url.consulta = base->consulta;
                    if (c == '?') {
                        url.consulta = "";
                        estado = Estado::consulta;
                    } else if (c == '#') {
                        url.fragmento = "";
                        estado = Estado::fragmento;
                    } else if (c != FIM) {
                        url.consulta.reset();
                        encurtar_caminho(url);
                        estado = Estado::caminho;
                        --p;
                    }
                }
                break;

            case Estado::barra_relativa:
                // "//h" against a special base starts a new authority. A single slash keeps the
                // base's authority but not its path.
                if (especial && (c == '/' || c == '\\')) {
                    estado = Estado::ignorar_barras_autoridade_especial;
                } else if (c == '/') {
                    estado = Estado::autoridade;
                } else {
                    url.usuario = base->usuario;
                    url.senha = base->senha;
                    url.host = base->host;
                    url.porta = base->porta;
                    estado = Estado::caminho;
                    --p;
                }
                break;

            case Estado::barras_autoridade_especial:
                // Skips "//" when present. Otherwise p moves back so the next state sees this code
                // point. Either way, further slashes and backslashes are ignored.
                if (c == '/' && !resto().empty() && resto()[0] == '/') {
                    ++p;
                } else {
                    --p;
                }
                estado = Estado::ignorar_barras_autoridade_especial;
                break;

            case Estado::ignorar_barras_autoridade_especial:
                if (c != '/' && c != '\\') {
                    estado = Estado::autoridade;
                    --p;
                }
                break;

            case Estado::autoridade:
                // Each '@' turns the buffer into userinfo. In "a@b@h", the second '@' prefixes
                // "%40" to "b", giving user "a%40b". The first ':' over all parts starts the
                // password, and later ones are encoded as %3A.
                if (c == '@') {
                    if (arroba_vista) buffer.insert(0, U"%40");
                    arroba_vista = true;
                    for (char32_t b : buffer) {
                        if (b == ':' && !senha_vista) {
                            senha_vista = true;
                            continue;
                        }
                        codificar(senha_vista ? url.senha : url.usuario, b, Conjunto::userinfo);
                    }
                    buffer.clear();
                } else if (fim_autoridade) {
                    if (arroba_vista && buffer.empty()) return Falha(ERRO_HOST_VAZIO);
                    // Rewinds over the buffered host text plus the terminator so the host state
                    // parses it again from its start. For "u@h/", at '/', p moves back 2 and the
                    // loop's ++p lands on 'h'.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    estado = Estado::host;
                } else {
                    buffer.push_back(c);
                }
                break;

            case Estado::host:
                // A colon inside brackets belongs to an IPv6 address, not to a port.
                if (c == ':' && !dentro_colchetes) {
                    if (buffer.empty()) return Falha(ERRO_HOST_VAZIO);
                    // Special schemes get domain and IPv4 parsing. The others get opaque hosts.
                    auto h = analisar_host(buffer, !especial);
                    if (!h) return Falha(h.error());
                    url.host = std::move(*h);
                    buffer.clear();
                    estado = Estado::porta;
                } else if (fim_autoridade) {
                    --p;
                    if (especial && buffer.empty()) return Falha(ERRO_HOST_VAZIO);
                    if (buffer.empty()) {
                        url.host = "";
                    } else {
                        auto h = analisar_host(buffer, !especial);
                        if (!h) return Falha(h.error());
                        url.host = std::move(*h);
                    }
                    buffer.clear();
                    estado = Estado::inicio_caminho;
                } else {
                    if (c == '[') dentro_colchetes = true;
                    if (c == ']') dentro_colchetes = false;
                    buffer.push_back(c);
                }
                break;

            case Estado::porta:
                if (digito(c)) {
                    buffer.push_back(c);
                } else if (fim_autoridade) {
                    if (!buffer.empty()) {
                        std::uint32_t porta = 0;
                        for (char32_t d : buffer) {
                            porta = porta * 10 + (d - '0');
                            if (porta > 65535) return Falha(ERRO_PORTA);
                        }
                        const auto padrao = porta_padrao(url.esquema);
                        if (padrao && *padrao == porta)
                            url.porta.reset();
                        else
                            url.porta = static_cast<std::uint16_t>(porta);
                        buffer.clear();
                    }
                    estado = Estado::inicio_caminho;
                    --p;
                } else {
                    // Any other character in the port, as in "h:8a", fails.
                    return Falha(ERRO_PORTA);
                }
                break;

            case Estado::arquivo:
                // Every file URL has a host, empty by default.
                url.esquema = "file";
                url.host = "";
                if (c == '/' || c == '\\') {
                    estado = Estado::barra_arquivo;
                } else if (base && base->esquema == "file") {
                    url.host = base->host;
                    url.caminho = base->caminho;
                    url.consulta = base->consulta;
                    if (c == '?') {
                        url.consulta = "";
                        estado = Estado::consulta;
                    } else if (c == '#') {
                        url.fragmento = "";
                        estado = Estado::fragmento;
                    } else if (c != FIM) {
                        url.consulta.reset();
                        // A relative drive path such as "C:/x" against a file base replaces the
                        // whole path instead of being joined to it.
                        if (!comeca_com_letra_unidade(entrada.substr(p)))
                            encurtar_caminho(url);
                        else
                            url.caminho.clear();
                        estado = Estado::caminho;
                        --p;
                    }
                } else {
                    estado = Estado::caminho;
                    --p;
                }
                break;

            case Estado::barra_arquivo:
                if (c == '/' || c == '\\') {
                    estado = Estado::host_arquivo;
                } else {
                    if (base && base->esquema == "file") {
                        url.host = base->host;
                        if (!comeca_com_letra_unidade(entrada.substr(std::min(p, n))) && !base->caminho.empty() &&
                            letra_unidade_normalizada(base->caminho[0]))
                            url.caminho.push_back(base->caminho[0]);
                    }
                    estado = Estado::caminho;
                    --p;
                }
                break;

            case Estado::host_arquivo:
                if (c == FIM || c == '/' || c == '\\' || c == '?' || c == '#') {
                    // The terminator is left for the next state.
                    --p;
                    if (letra_unidade(buffer)) {
                        // A drive letter where the host would be: it stays in
                        // the buffer and becomes the path's first segment.
                        estado = Estado::caminho;
                    } else if (buffer.empty()) {
                        url.host = "";
                        estado = Estado::inicio_caminho;
                    } else {
                        auto h = analisar_host(buffer, false);
                        if (!h) return Falha(h.error());
                        // The host "localhost" is stored as the empty host.
                        url.host = *h == "localhost" ? "" : std::move(*h);
                        buffer.clear();
                        estado = Estado::inicio_caminho;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case Estado::inicio_caminho:
                if (especial) {
                    estado = Estado::caminho;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.consulta = "";
                    estado = Estado::consulta;
                } else if (c == '#') {
                    url.fragmento = "";
                    estado = Estado::fragmento;
                } else if (c != FIM) {
                    estado = Estado::caminho;
                    if (c != '/') --p;
                }
                break;

            case Estado::caminho:
                if (c == FIM || c == '/' || (especial && c == '\\') || c == '?' || c == '#') {
                    const bool barra = c == '/' || (especial && c == '\\');
                    // ".." pops a segment. When no slash follows, an empty segment keeps the
                    // trailing slash, so "/a/b/.." gives "/a/".
                    if (segmento_dois_pontos(buffer)) {
                        encurtar_caminho(url);
                        if (!barra) url.caminho.emplace_back();
                    } else if (segmento_ponto(buffer) && !barra) {
                        url.caminho.emplace_back();
                    } else if (!segmento_ponto(buffer)) {
                        // Only the first segment of a file path is normalised: "C|" becomes "C:".
                        if (url.esquema == "file" && url.caminho.empty() && letra_unidade(buffer)) buffer[1] = ':';
                        std::string seg;
                        for (char32_t b : buffer) codificar(seg, b, Conjunto::caminho);
                        url.caminho.push_back(std::move(seg));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.consulta = "";
                        estado = Estado::consulta;
                    } else if (c == '#') {
                        url.fragmento = "";
                        estado = Estado::fragmento;
                    }
                } else {
                    // Kept as code points so that the dot-segment checks see
                    // the text as written; encoded when the segment ends.
                    buffer.push_back(c);
                }
                break;

            case Estado::caminho_opaco:
                if (c == '?') {
                    url.consulta = "";
                    estado = Estado::consulta;
                } else if (c == '#') {
                    url.fragmento = "";
                    estado = Estado::fragmento;
                } else if (c == ' ') {
                    // A space right before the query or fragment is encoded so
                    // that it survives a later removal of those parts.
                    const char32_t seguinte = em(p + 1);
                    url.caminho_texto += (seguinte == '?' || seguinte == '#') ? "%20" : " ";
                } else if (c != FIM) {
                    codificar(url.caminho_texto, c, Conjunto::controle_c0);
                }
                break;

            case Estado::consulta:
                if (c == '#' || c == FIM) {
                    // The query was set to "" when this state was entered. The buffered text is
                    // encoded only at '#' or the end, and special schemes also encode '\''.
                    std::string& q = *url.consulta;
                    for (char32_t b : buffer)
                        codificar(q, b, especial ? Conjunto::consulta_especial : Conjunto::consulta);
                    buffer.clear();
                    if (c == '#') {
                        url.fragmento = "";
                        estado = Estado::fragmento;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case Estado::fragmento:
                // The fragment is encoded one code point at a time, with no buffering.
                if (c != FIM) codificar(*url.fragmento, c, Conjunto::fragmento);
                break;
        }

        // Stops after the end position has been handled. States that moved p back below n keep
        // going.
        if (p >= n) break;
    }
    return url;
}

}  // namespace

std::expected<Url, std::string> analisar_url(std::string_view entrada, const Url* base) {
    // Bytes up to 0x20 are trimmed at both ends before the removal inside the text.
    if (entrada.size() > LIMITE_TAMANHO) return Falha(ERRO_TAMANHO);
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::size_t ini = 0, fim = entrada.size();
    while (ini < fim && static_cast<unsigned char>(entrada[ini]) <= 0x20) ++ini;
    while (fim > ini && static_cast<unsigned char>(entrada[fim - 1]) <= 0x20) --fim;
    std::string limpa;
    limpa.reserve(fim - ini);
    for (std::size_t i = ini; i < fim; ++i)
        if (entrada[i] != '\t' && entrada[i] != '\n' && entrada[i] != '\r') limpa.push_back(entrada[i]);
    // Invalid UTF-8 in the input becomes U+FFFD before parsing.
    auto url = analisar(decodificar_utf8(limpa), base);
    if (!url) return url;
    // An estimate of the serialised length: each part, one '/' per segment and 16 for the
    // separators.
    std::uint64_t total = url->esquema.size() + url->usuario.size() + url->senha.size() +
                          url->host.value_or("").size() + url->caminho_texto.size() +
                          url->consulta.value_or("").size() + url->fragmento.value_or("").size() + 16;
    for (const auto& seg : url->caminho) total += seg.size() + 1;
    if (total > LIMITE_TAMANHO) return Falha(ERRO_TAMANHO);
    return url;
}

// The public name for the byte-level percent-decoder above, with the same handling of malformed
// escapes.
std::string decodificar_percentual(std::string_view s) { return percent_decodificar_bytes(s); }

// Only http, ws, https, wss and ftp have defaults. file and non-special schemes get none.
std::optional<std::uint16_t> porta_padrao(std::string_view esquema) {
    if (esquema == "http" || esquema == "ws") return 80;
    if (esquema == "https" || esquema == "wss") return 443;
    if (esquema == "ftp") return 21;
    return std::nullopt;
}

bool Url::especial() const { return esquema_especial(esquema); }

// Reports a port for http and similar schemes even though the parser drops default ports.
std::optional<std::uint16_t> Url::porta_ou_padrao() const {
    if (porta) return porta;
    return porta_padrao(esquema);
}

std::string Url::href() const {
    std::string s = esquema + ":";
    if (host) {
        s += "//";
        if (!usuario.empty() || !senha.empty()) {
            s += usuario;
            if (!senha.empty()) s += ":" + senha;
            s += "@";
        }
        s += *host;
        if (porta) s += ":" + std::to_string(*porta);
    } else if (!caminho_opaco && caminho.size() > 1 && caminho[0].empty()) {
        // Without this, a path beginning with "//" would read back as a host.
        s += "/.";
    }
    s += caminho_serializado(*this);
    if (consulta) s += "?" + *consulta;
    if (fragmento) s += "#" + *fragmento;
    return s;
}

std::string Url::protocolo() const { return esquema + ":"; }

// Host with ":port" when a port is stored, and "" without a host.
std::string Url::host_api() const {
    if (!host) return "";
    if (!porta) return *host;
    return *host + ":" + std::to_string(*porta);
}

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::port() const { return porta ? std::to_string(*porta) : ""; }

std::string Url::pathname() const { return caminho_serializado(*this); }

// An empty query and an absent one both give "". The same holds for hash below.
std::string Url::search() const { return (!consulta || consulta->empty()) ? "" : "?" + *consulta; }

std::string Url::hash() const { return (!fragmento || fragmento->empty()) ? "" : "#" + *fragmento; }

std::string Url::origem() const {
    if (esquema == "blob") {
        auto interno = analisar_url(caminho_serializado(*this));
        if (interno && (interno->esquema == "http" || interno->esquema == "https")) return interno->origem();
        return "null";
    }
    if (esquema == "http" || esquema == "https" || esquema == "ws" || esquema == "wss" || esquema == "ftp")
        return esquema + "://" + host_api();
    return "null";
}

}  // namespace comum
