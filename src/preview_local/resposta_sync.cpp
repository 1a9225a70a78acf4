#include "preview_local/resposta_sync.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "comum/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace preview_local {

namespace {

// ------------------------------------------------------------ eight bytes at a time

constexpr std::uint64_t UNS = 0x0101010101010101ULL;
constexpr std::uint64_t ALTOS = 0x8080808080808080ULL;

std::uint64_t carregar8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
// Whether some byte is zero / below n (n <= 128).
bool algum_zero(std::uint64_t v) { return ((v - UNS) & ~v & ALTOS) != 0; }
bool algum_menor(std::uint64_t v, std::uint64_t n) { return ((v - UNS * n) & ~v & ALTOS) != 0; }
// Whether some byte needs a closer look inside a string: a quote, a
// backslash, a control character or a byte of a multi-byte character.
bool especial(std::uint64_t v) {
    return (v & ALTOS) != 0 || algum_zero(v ^ (UNS * '"')) || algum_zero(v ^ (UNS * '\\')) || algum_menor(v, 0x20);
}

// Skips the bytes of a string that need no closer look, sixteen at a time
// where the processor has SSE2 (base64 contents are long runs of them).
const char* pular_comuns(const char* p, const char* fim) {
#if defined(__SSE2__)
    const __m128i aspas = _mm_set1_epi8('"'), barra = _mm_set1_epi8('\\'), espaco = _mm_set1_epi8(0x20);
    while (fim - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed comparison: below 0x20, and every byte of 0x80 or more, is "less than" 0x20.
        const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, aspas), _mm_cmpeq_epi8(v, barra)),
                                       _mm_cmplt_epi8(v, espaco));
        const int bits = _mm_movemask_epi8(m);
        if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
        p += 16;
    }
#endif
    (void)fim;
    return p;
}

bool espaco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digito(char c) { return c >= '0' && c <= '9'; }

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ------------------------------------------------------------ checking

class Validador {
public:
    explicit Validador(std::string_view t) : p_(t.data()), fim_(t.data() + t.size()) {}

    ValidacaoJson validar() {
        if (fim_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
        std::vector<char> pilha;  // '{' or '['
        bool valor = true;        // a value is expected next
        for (;;) {
            espacos();
            // After the whole value only its end may follow (a NUL byte counts
            // as the end, as the JSON library reads it).
            if (!valor && pilha.empty())
                return p_ == fim_ || *p_ == '\0' ? ValidacaoJson::valido : ValidacaoJson::invalido;
            if (p_ == fim_) return ValidacaoJson::invalido;
            if (valor) {
                const char c = *p_;
                if (c == '{' || c == '[') {
                    if (pilha.size() >= comum::json::PROFUNDIDADE_MAXIMA) return ValidacaoJson::fundo_demais;
                    pilha.push_back(c);
                    ++p_;
                    espacos();
                    if (p_ == fim_) return ValidacaoJson::invalido;
                    if (*p_ == (c == '{' ? '}' : ']')) {
                        ++p_;
                        pilha.pop_back();
                        valor = false;
                    } else if (c == '{' && !chave()) {
                        return ValidacaoJson::invalido;
                    }
                    continue;
                }
                bool ok = c == '"' ? texto() : c == 't' ? literal("true") : c == 'f' ? literal("false")
                                             : c == 'n'   ? literal("null")
                                                          : numero();
                if (!ok) return ValidacaoJson::invalido;
                valor = false;
                continue;
            }
            // After a value inside an array or object.
            const char c = *p_++;
            if (c == ',') {
                valor = true;
                if (pilha.back() == '{') {
                    espacos();
                    if (!chave()) return ValidacaoJson::invalido;
                }
            } else if (c == (pilha.back() == '{' ? '}' : ']')) {
                pilha.pop_back();
            } else {
                return ValidacaoJson::invalido;
            }
        }
    }

private:
    const char* p_;
    const char* fim_;

    void espacos() {
        while (p_ != fim_ && espaco(*p_)) ++p_;
    }

    // A member's name and its colon; the value follows.
    bool chave() {
        if (p_ == fim_ || *p_ != '"' || !texto()) return false;
        espacos();
        if (p_ == fim_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    bool literal(std::string_view l) {
        if (static_cast<std::size_t>(fim_ - p_) < l.size() || std::memcmp(p_, l.data(), l.size()) != 0) return false;
        p_ += l.size();
        return true;
    }

    bool numero() {
        if (p_ != fim_ && *p_ == '-') ++p_;
        if (p_ == fim_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != fim_ && digito(*p_)) ++p_;
        } else {
            return false;
        }
        if (p_ != fim_ && *p_ == '.') {
            ++p_;
            if (p_ == fim_ || !digito(*p_)) return false;
            while (p_ != fim_ && digito(*p_)) ++p_;
        }
        if (p_ != fim_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != fim_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == fim_ || !digito(*p_)) return false;
            while (p_ != fim_ && digito(*p_)) ++p_;
        }
        return true;
    }

    int unidade() {  // the four hex digits after "\u"
        if (fim_ - p_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(p_[i]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        p_ += 4;
        return v;
    }

    // A string from its opening quote: escapes, control characters and UTF-8 checked.
    bool texto() {
        ++p_;
        for (;;) {
            p_ = pular_comuns(p_, fim_);
            while (fim_ - p_ >= 8 && !especial(carregar8(p_))) p_ += 8;
            if (p_ == fim_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                ++p_;
                if (p_ == fim_) return false;
                const char e = *p_++;
                if (e == 'u') {
                    int u = unidade();
                    if (u < 0) return false;
                    if (u >= 0xDC00 && u <= 0xDFFF) return false;
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        if (fim_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        int baixa = unidade();
                        if (baixa < 0xDC00 || baixa > 0xDFFF) return false;
                    }
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
                    return false;
                }
                continue;
            }
            if (c < 0x20) return false;
            if (c < 0x80) {
                ++p_;
                continue;
            }
            if (!utf8()) return false;
        }
    }

    // One well-formed multi-byte UTF-8 character.
    bool utf8() {
        const auto c = static_cast<unsigned char>(*p_);
        unsigned char min = 0x80, max = 0xBF;
        int seguintes;
        if (c >= 0xC2 && c <= 0xDF) {
            seguintes = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            seguintes = 2;
            if (c == 0xE0) min = 0xA0;
            if (c == 0xED) max = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            seguintes = 3;
            if (c == 0xF0) min = 0x90;
            if (c == 0xF4) max = 0x8F;
        } else {
            return false;
        }
        if (fim_ - p_ <= seguintes) return false;
        for (int i = 1; i <= seguintes; ++i) {
            const auto b = static_cast<unsigned char>(p_[i]);
            if (b < (i == 1 ? min : 0x80) || b > (i == 1 ? max : 0xBF)) return false;
        }
        p_ += seguintes + 1;
        return true;
    }
};

// ------------------------------------------------------------ reading a valid text

// Walks a text that the Validador accepted; never checks what it has checked.
class Extrator {
public:
    explicit Extrator(std::string_view t) : p_(t.data()), fim_(t.data() + t.size()) {
        if (fim_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    }
    Extrator(const char* p, const char* fim) : p_(p), fim_(fim) {}

    void espacos() {
        while (p_ != fim_ && espaco(*p_)) ++p_;
    }
    char atual() const { return p_ != fim_ ? *p_ : '\0'; }
    void avancar() { ++p_; }
    const char* posicao() const { return p_; }

    TextoJson texto() {
        const char* ini = ++p_;
        const char* q = ini;
        for (;;) {
            q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(fim_ - q)));
            // An escaped quote has an odd run of backslashes before it.
            std::size_t barras = 0;
            while (q - barras > ini && q[-1 - static_cast<std::ptrdiff_t>(barras)] == '\\') ++barras;
            if (barras % 2 == 0) break;
            ++q;
        }
        p_ = q + 1;
        std::string_view v(ini, static_cast<std::size_t>(q - ini));
        return TextoJson{v, v.find('\\') != std::string_view::npos};
    }

    // Skips one value of any kind.
    void pular() {
        const char c = atual();
        if (c == '"') {
            (void)texto();
            return;
        }
        if (c == '{' || c == '[') {
            std::size_t nivel = 0;
            do {
                const char d = *p_;
                if (d == '"') {
                    (void)texto();
                    continue;
                }
                if (d == '{' || d == '[') ++nivel;
                if (d == '}' || d == ']') --nivel;
                ++p_;
            } while (nivel > 0);
            return;
        }
        while (p_ != fim_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && !espaco(*p_)) ++p_;
    }

    // The members of an object from its "{": calls f(name, extractor at the
    // value) for each one; f reads or skips the value, or answers false.
    template <class F>
    bool membros(F&& f) {
        ++p_;
        espacos();
        if (atual() == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            espacos();
            TextoJson nome = texto();
            espacos();
            ++p_;  // ':'
            espacos();
            if (!f(nome)) return false;
            espacos();
            if (*p_++ == '}') return true;  // else ','
        }
    }

    // An object whose values are all strings; false otherwise.
    bool objeto_textos(std::vector<ParJson>& saida) {
        if (atual() != '{') return false;
        return membros([&](const TextoJson& nome) {
            if (atual() != '"') return false;
            saida.push_back(ParJson{desescapar(nome), texto()});
            return true;
        });
    }

    // An array of strings; false otherwise.
    bool lista_textos(std::vector<std::string>& saida) {
        if (atual() != '[') return false;
        ++p_;
        espacos();
        if (atual() == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            espacos();
            if (atual() != '"') return false;
            saida.push_back(desescapar(texto()));
            espacos();
            if (*p_++ == ']') return true;
        }
    }

private:
    const char* p_;
    const char* fim_;
};

void anexar_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::uint32_t hex4(std::string_view s, std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<std::uint32_t>(hex(s[i + k]));
    return v;
}

// Sorted by path; of equal paths only the last one given stays (a JSON object
// read into a map keeps the last of a repeated name).
void ordenar_sem_repetidos(std::vector<ParJson>& v) {
    std::stable_sort(v.begin(), v.end(), [](const ParJson& a, const ParJson& b) { return a.chave < b.chave; });
    std::size_t saida = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i + 1 < v.size() && v[i + 1].chave == v[i].chave) continue;
        if (saida != i) v[saida] = std::move(v[i]);
        ++saida;
    }
    v.resize(saida);
}

constexpr std::array<std::string_view, 7> CAMPOS = {"modo", "raiz", "files", "marcadas", "remove", "hashes", "completo"};

}  // namespace

ValidacaoJson validar_json(std::string_view texto) {
    return Validador(texto).validar();
}

std::string desescapar(const TextoJson& t) {
    if (!t.escapes) return std::string(t.bruto);
    const std::string_view s = t.bruto;
    std::string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c != '\\') {
            r += c;
            continue;
        }
        const char e = s[++i];
        switch (e) {
            case 'b': r += '\b'; break;
            case 'f': r += '\f'; break;
            case 'n': r += '\n'; break;
            case 'r': r += '\r'; break;
            case 't': r += '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4(s, i + 1);
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const std::uint32_t baixa = hex4(s, i + 3);
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (baixa - 0xDC00);
                }
                anexar_utf8(r, cp);
                break;
            }
            default: r += e;  // '"', '\\', '/'
        }
    }
    return r;
}

std::string_view conteudo(const TextoJson& t, std::string& reserva) {
    if (!t.escapes) return t.bruto;
    reserva = desescapar(t);
    return reserva;
}

std::optional<DiferencaBruta> ler_diferenca_bruta(std::string_view texto) {
    Extrator x(texto);
    x.espacos();
    if (x.atual() != '{') return std::nullopt;
    const char* body = nullptr;
    (void)x.membros([&](const TextoJson& nome) {
        if (desescapar(nome) == "body") body = x.posicao();
        x.pular();
        return true;
    });
    if (!body || *body != '{') return std::nullopt;

    DiferencaBruta d;
    std::array<bool, 7> visto{};
    Extrator b(body, texto.data() + texto.size());
    const bool ok = b.membros([&](const TextoJson& nome) {
        const std::string n = desescapar(nome);
        std::size_t i = 0;
        while (i < CAMPOS.size() && CAMPOS[i] != n) ++i;
        if (i == CAMPOS.size()) {
            b.pular();  // other members are ignored
            return true;
        }
        if (visto[i]) return false;
        visto[i] = true;
        switch (i) {
            case 0:
            case 1:
                if (b.atual() != '"') return false;
                (i == 0 ? d.modo : d.raiz) = desescapar(b.texto());
                return true;
            case 2: return b.objeto_textos(d.files);
            case 3: return b.objeto_textos(d.marcadas);
            case 4: return b.lista_textos(d.remove);
            case 5: {
                std::vector<ParJson> pares;
                if (!b.objeto_textos(pares)) return false;
                for (auto& p : pares) d.hashes[std::move(p.chave)] = desescapar(p.valor);
                return true;
            }
            default:
                if (b.atual() == 't' || b.atual() == 'f') {
                    d.completo = b.atual() == 't';
                    b.pular();
                    return true;
                }
                return false;
        }
    });
    if (!ok || !visto[0]) return std::nullopt;
    ordenar_sem_repetidos(d.files);
    ordenar_sem_repetidos(d.marcadas);
    return d;
}

}  // namespace preview_local
