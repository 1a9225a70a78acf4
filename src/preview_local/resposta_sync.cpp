/*
 * Reads the answer to a sync request and turns its "body" into a Diferenca along one of two paths.
 * For a 2xx answer that is valid JSON of the plain form, the Validador checks the grammar and the
 * Extrator finds the fields without building a document, leaving file contents as views into the
 * text; from a size threshold on, the two walks run on separate threads. Anything else goes
 * through LeitorResposta, a SAX handler that builds the library's document and records the body's
 * members in order, so that ler_diferenca can refuse repeated fields and name each fault.
 * para_bruta then gives that result the in-place shape, and both paths share the depth bound, the
 * field set and the last-wins rule for repeated paths.
 */
#include "preview_local/resposta_sync.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include "comum/http.hpp"
#include "comum/json.hpp"

#include "comum/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace preview_local {

using Json = nlohmann::json;

namespace {

// ------------------------------------------------------------ eight bytes at a time

constexpr std::uint64_t UNS = 0x0101010101010101ULL;
// UNS times a byte value repeats that byte in all eight lanes, e.g. UNS * 0x22 is
// 0x2222222222222222; ALTOS keeps only each lane's top bit.
constexpr std::uint64_t ALTOS = 0x8080808080808080ULL;

// memcpy reads eight bytes at any alignment without breaking aliasing rules; the caller makes sure
// eight bytes remain.
std::uint64_t carregar8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
// Whether some byte is zero / below n (n <= 128).
bool algum_zero(std::uint64_t v) { return ((v - UNS) & ~v & ALTOS) != 0; }
// Subtracting n from every lane borrows into a lane's top bit when that lane is below n, and ~v
// drops lanes whose top bit was already set; the answer is exact as a yes or no for the whole
// word.
bool algum_menor(std::uint64_t v, std::uint64_t n) { return ((v - UNS * n) & ~v & ALTOS) != 0; }
// Whether some byte needs a closer look inside a string: a quote, a
// backslash, a control character or a byte of a multi-byte character.
bool especial(std::uint64_t v) {
    // XOR with a repeated quote turns each quote byte into zero, so algum_zero finds it, and
    // likewise for the backslash; bytes of 0x80 or more are caught by the top-bit test, so
    // algum_menor only decides for lanes below 0x80.
    return (v & ALTOS) != 0 || algum_zero(v ^ (UNS * '"')) || algum_zero(v ^ (UNS * '\\')) || algum_menor(v, 0x20);
}

// Skips the bytes of a string that need no closer look, sixteen at a time
// where the processor has SSE2 (base64 contents are long runs of them).
const char* pular_comuns(const char* p, const char* fim) {
#if defined(__SSE2__)
    // The quote, backslash and 0x20 repeated in all sixteen lanes, built once per call.
    const __m128i aspas = _mm_set1_epi8('"'), barra = _mm_set1_epi8('\\'), espaco = _mm_set1_epi8(0x20);
    while (fim - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed comparison: below 0x20, and every byte of 0x80 or more, is "less than" 0x20.
        const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, aspas), _mm_cmpeq_epi8(v, barra)),
                                       _mm_cmplt_epi8(v, espaco));
        const int bits = _mm_movemask_epi8(m);
        // movemask packs each lane's top bit into an int with lane 0 lowest, so the lowest set bit
        // is the first byte to look at, e.g. bits 0b100 gives p + 2; fewer than sixteen remaining
        // bytes are left to the caller.
        if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
        p += 16;
    }
#endif
    (void)fim;
    // Without SSE2, p comes back unchanged and the caller's eight-byte loop does all the skipping.
    return p;
}

// The four JSON whitespace bytes; anything else, such as a vertical tab, is not skipped.
bool espaco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digito(char c) { return c >= '0' && c <= '9'; }

// The value of one hex digit in either case, or -1 for any other byte.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ------------------------------------------------------------ checking

class Validador {
public:
    // Checks the text against the JSON grammar without building anything, walking it once with an
    // explicit stack instead of recursion, so deep nesting costs no call stack.
    explicit Validador(std::string_view t) : p_(t.data()), fim_(t.data() + t.size()) {}

    // Gives fundo_demais when one more open array or object would pass
    // comum::json::PROFUNDIDADE_MAXIMA, invalido for any other fault, and valido otherwise.
    ValidacaoJson validar() {
        // A leading UTF-8 byte order mark is skipped; the Extrator does the same, so both start at
        // the same byte.
        if (fim_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
        std::vector<char> pilha;  // '{' or '['
        // The loop alternates between reading a value, while valor is true, and reading the ',' or
        // closing bracket that must follow a value inside the container on top of pilha.
        bool valor = true;        // a value is expected next
        for (;;) {
            espacos();
            // After the whole value only its end may follow (a NUL byte counts
            // as the end, as the JSON library reads it).
            if (!valor && pilha.empty())
                return p_ == fim_ || *p_ == '\0' ? ValidacaoJson::valido : ValidacaoJson::invalido;
            // An empty text, or one that ends where a value or separator is due, is invalid.
            if (p_ == fim_) return ValidacaoJson::invalido;
            if (valor) {
                const char c = *p_;
                if (c == '{' || c == '[') {
                    // The bound is checked before the push, so no more than PROFUNDIDADE_MAXIMA
                    // containers are open at once.
                    if (pilha.size() >= comum::json::PROFUNDIDADE_MAXIMA) return ValidacaoJson::fundo_demais;
                    pilha.push_back(c);
                    ++p_;
                    espacos();
                    if (p_ == fim_) return ValidacaoJson::invalido;
                    // An empty container closes at once and counts as a finished value; otherwise
                    // an object must start with a member name and colon, and valor stays true so
                    // that the member's value is read on the next turn.
                    if (*p_ == (c == '{' ? '}' : ']')) {
                        ++p_;
                        pilha.pop_back();
                        valor = false;
                    } else if (c == '{' && !chave()) {
                        return ValidacaoJson::invalido;
                    }
                    continue;
                }
                // The first byte picks the kind; anything that is not a string or literal is tried
                // as a number, which also refuses stray bytes.
                bool ok = c == '"' ? texto() : c == 't' ? literal("true") : c == 'f' ? literal("false")
                                             : c == 'n'   ? literal("null")
                                                          : numero();
                if (!ok) return ValidacaoJson::invalido;
                valor = false;
                continue;
            }
            // After a value inside an array or object.
            const char c = *p_++;
            // A comma asks for another value; in an object the next name and colon are read first,
            // so a trailing comma fails there, and in an array the ']' that follows fails as a
            // value.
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
        // The size check comes first so memcmp never reads past the end, e.g. for a text that ends
        // in "tru".
        if (static_cast<std::size_t>(fim_ - p_) < l.size() || std::memcmp(p_, l.data(), l.size()) != 0) return false;
        p_ += l.size();
        return true;
    }

    // An optional minus, then a single 0 or a run starting at 1-9, then an optional fraction and
    // exponent, each with at least one digit. For "01" only the "0" is taken, and the '1' then
    // fails as a separator or as a trailing byte.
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
        // Gives a code unit from 0 to 0xFFFF, or -1 when fewer than four bytes remain or one is
        // not a hex digit; p_ moves only on success.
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
        // p_ starts on the opening quote.
        ++p_;
        for (;;) {
            // Two fast skips come before each byte-wise step, sixteen bytes at a time where SSE2
            // is present and then eight at a time for what is left; both stop at the first byte
            // that may need handling.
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
            // Raw control characters must be escaped inside a JSON string.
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
        // The lead byte decides the number of continuation bytes; C0, C1, F5 and above and stray
        // continuation bytes are refused. The tighter second-byte range refuses overlong forms for
        // E0 and F0, surrogates for ED and values above U+10FFFF for F4.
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
        // The lead byte and all its continuation bytes must lie inside the text, e.g. three bytes
        // for an E2 lead.
        if (fim_ - p_ <= seguintes) return false;
        for (int i = 1; i <= seguintes; ++i) {
            const auto b = static_cast<unsigned char>(p_[i]);
            if (b < (i == 1 ? min : 0x80) || b > (i == 1 ? max : 0xBF)) return false;
        }
        p_ += seguintes + 1;
        return true;
    }
};

// ------------------------------------------------------------ reading in place

// Walks the text without checking its grammar, which the Validador does: it
// may run beside the check, on a text the check then refuses. It never reads
// outside the text: at a premature end it stops, broken, and what it found
// is dropped.
class Extrator {
public:
    explicit Extrator(std::string_view t) : p_(t.data()), fim_(t.data() + t.size()) {
        if (fim_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    }
    // Starts at a given position inside a text that was already walked, such as the body value
    // found by a first pass; no byte order mark is skipped there.
    Extrator(const char* p, const char* fim) : p_(p), fim_(fim) {}

    void espacos() {
        while (p_ != fim_ && espaco(*p_)) ++p_;
    }
    // Giving '\0' at the end lets callers compare with '"' or '{' without a bounds check of their
    // own.
    char atual() const { return p_ != fim_ ? *p_ : '\0'; }
    const char* posicao() const { return p_; }
    bool quebrado() const { return quebrado_; }

    // The byte here, and a step past it; at the end, '\0' and broken.
    char tomar() {
        if (p_ == fim_) {
            quebrado_ = true;
            return '\0';
        }
        return *p_++;
    }

    TextoJson texto() {
        // Called on the opening quote, it gives the raw bytes up to the closing quote and whether
        // they hold a backslash; with p_ already at the end, the search fails at once.
        const char* ini = p_ == fim_ ? p_ : ++p_;
        const char* q = ini;
        for (;;) {
            q = q == fim_ ? nullptr : static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(fim_ - q)));
            if (!q) {
                quebrado_ = true;
                p_ = fim_;
                return TextoJson{};
            }
            // An escaped quote has an odd run of backslashes before it.
            std::size_t barras = 0;
            while (q - barras > ini && q[-1 - static_cast<std::ptrdiff_t>(barras)] == '\\') ++barras;
            // Counting stops at ini, the first byte after the opening quote. In a\\" the two
            // backslashes mean the quote closes the string, while in a\" the single one means it
            // is escaped and the search goes on after it.
            if (barras % 2 == 0) break;
            ++q;
        }
        p_ = q + 1;
        std::string_view v(ini, static_cast<std::size_t>(q - ini));
        // The view points into the text, so it is valid only while the caller's text is.
        return TextoJson{v, v.find('\\') != std::string_view::npos};
    }

    // Skips one value of any kind.
    void pular() {
        // Strings are skipped whole so brackets inside them are not counted; numbers and literals
        // are skipped up to the next comma, closing bracket or whitespace.
        const char c = atual();
        if (c == '"') {
            (void)texto();
            return;
        }
        if (c == '{' || c == '[') {
            // nivel counts open brackets of either kind from the first one, and the loop ends just
            // past the bracket that brings it back to zero; matching the kinds is left to the
            // Validador.
            std::size_t nivel = 0;
            do {
                if (p_ == fim_) {
                    quebrado_ = true;
                    return;
                }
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
        // Expects p_ on '{' and leaves it just past the matching '}' on success.
        ++p_;
        espacos();
        if (atual() == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            espacos();
            if (atual() != '"') return quebrar();
            TextoJson nome = texto();
            espacos();
            if (tomar() != ':') return quebrar();
            espacos();
            // quebrado_ is checked before f to catch an unclosed name and after it to catch a
            // value cut short inside f; an answer of false from f stops the walk without marking
            // it broken.
            if (quebrado_ || !f(nome) || quebrado_) return false;
            espacos();
            const char c = tomar();
            if (c == '}') return true;
            if (c != ',') return quebrar();
        }
    }

    // An object whose values are all strings; false otherwise.
    bool objeto_textos(std::vector<ParJson>& saida) {
        if (atual() != '{') return false;
        // Member names are unescaped, but values stay raw TextoJson views, so file contents are
        // not copied here.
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
            // texto gives an empty view when the string has no end, hence the check after the
            // push.
            if (quebrado_) return false;
            espacos();
            const char c = tomar();
            if (c == ']') return true;
            if (c != ',') return quebrar();
        }
    }

private:
    const char* p_;
    const char* fim_;
    bool quebrado_ = false;

    // Marks the walk broken and gives false, so that a caller can return both at once.
    bool quebrar() {
        quebrado_ = true;
        return false;
    }
};

// Encodes one code point as one to four UTF-8 bytes; e.g. 0xE9 gives 0xC3 (0xC0 | 0xE9 >> 6) and
// then 0xA9 (0x80 | 0xE9 & 0x3F).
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

// Reads four hex digits from s[i]; the caller makes sure they lie inside s.
std::uint32_t hex4(std::string_view s, std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<std::uint32_t>(hex(s[i + k]));
    return v;
}

// Sorted by path; of equal paths only the last one given stays (a JSON object
// read into a map keeps the last of a repeated name).
void ordenar_sem_repetidos(std::vector<ParJson>& v) {
    // stable_sort keeps equal paths in their given order, and the loop keeps an entry only when
    // the next one has another path, which is the last entry of each run. E.g. b1, a2, b3 sorts to
    // a2, b1, b3 and leaves a2, b3.
    std::stable_sort(v.begin(), v.end(), [](const ParJson& a, const ParJson& b) { return a.chave < b.chave; });
    std::size_t saida = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i + 1 < v.size() && v[i + 1].chave == v[i].chave) continue;
        if (saida != i) v[saida] = std::move(v[i]);
        ++saida;
    }
    v.resize(saida);
}

// Each field's position here is its index in ler_campo, in the array form of ler_diferenca and in
// the switch of ler_diferenca_bruta; completo is the one at 6.
constexpr std::array<std::string_view, 7> CAMPOS = {"modo", "raiz", "files", "marcadas", "remove", "hashes", "completo"};

// ------------------------------------------------------------ the document reader

// Builds the document like the library's own parser does (a repeated member:
// the last one stays), and keeps the members of the top-level "body" object in
// document order, repeated ones included.
class LeitorResposta : public nlohmann::json_sax<Json> {
public:
    Json raiz;
    // Holds the members of the last top-level "body" when that body is an object, and nothing
    // otherwise.
    std::optional<Membros> membros_body;
    std::string erro;

    bool null() override { return colocar(Json(nullptr)); }
    bool boolean(bool v) override { return colocar(Json(v)); }
    bool number_integer(number_integer_t v) override { return colocar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return colocar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return colocar(Json(v)); }
    bool string(string_t& v) override { return colocar(Json(std::move(v))); }
    bool binary(binary_t& v) override { return colocar(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override {
        if (!entrar()) return false;
        // True only for the object that is the value of the root object's "body" member: exactly
        // one level is open, it is an object, and its current key is body.
        bool gravar = pilha_.size() == 1 && pilha_[0].valor.is_object() && pilha_[0].chave == "body";
        pilha_.push_back(Nivel{Json::object(), {}, {}, gravar});
        return true;
    }
    bool key(string_t& k) override {
        // The key stays in the open object's level until colocar stores the next value under it.
        pilha_.back().chave = k;
        return true;
    }
    bool end_object() override {
        // The finished object leaves the stack and goes into its parent, and its recorded members
        // go with it only when it is the body.
        Nivel n = std::move(pilha_.back());
        pilha_.pop_back();
        std::optional<Membros> m;
        if (n.gravar) m = std::move(n.membros);
        return colocar(std::move(n.valor), std::move(m));
    }
    bool start_array(std::size_t) override {
        if (!entrar()) return false;
        pilha_.push_back(Nivel{Json::array(), {}, {}, false});
        return true;
    }
    bool end_array() override {
        Nivel n = std::move(pilha_.back());
        pilha_.pop_back();
        return colocar(std::move(n.valor));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // The library's message is kept, and returning false makes sax_parse give false.
        erro = e.what();
        return false;
    }

private:
    // One open container: its value so far, the key of the member being read and, when gravar is
    // set, its members in document order.
    struct Nivel {
        Json valor;
        std::string chave;
        Membros membros;
        bool gravar = false;
    };
    std::vector<Nivel> pilha_;

    // Nesting beyond the bound ends the reading with its own text.
    bool entrar() {
        // Called before every push, so the document reader refuses exactly the nesting the
        // Validador calls fundo_demais.
        if (pilha_.size() < comum::json::PROFUNDIDADE_MAXIMA) return true;
        erro = comum::json::texto_profundidade();
        return false;
    }

    // With nothing open, the value becomes the root. In an object a repeated key overwrites the
    // earlier value, the library's own rule, while a recording level also appends a copy of every
    // member, repeats included.
    bool colocar(Json v, std::optional<Membros> m = std::nullopt) {
        if (pilha_.empty()) {
            raiz = std::move(v);
            return true;
        }
        Nivel& topo = pilha_.back();
        if (topo.valor.is_object()) {
            // Every value placed under the root's body key resets membros_body, so after a
            // repeated body it matches the value that stayed; a body that is not an object leaves
            // it empty.
            if (pilha_.size() == 1 && topo.chave == "body") membros_body = std::move(m);
            if (topo.gravar) topo.membros.emplace_back(topo.chave, v);
            topo.valor[topo.chave] = std::move(v);
        } else {
            topo.valor.push_back(std::move(v));
        }
        return true;
    }
};

using comum::json::tipo_invalido;

std::expected<void, std::string> ler_texto(const Json& v, std::string& saida) {
    // Any value other than a string is refused with tipo_invalido's message, and saida is left
    // untouched.
    if (!v.is_string()) return std::unexpected(tipo_invalido(v, "a string"));
    saida = v.get<std::string>();
    return {};
}

std::expected<void, std::string> ler_mapa(const Json& v, std::map<std::string, std::string>& saida) {
    if (!v.is_object()) return std::unexpected(tipo_invalido(v, "a map"));
    // saida is cleared first; a failing element stops the loop with the entries before it already
    // stored.
    saida.clear();
    for (const auto& [k, x] : v.items()) {
        std::string s;
        if (auto r = ler_texto(x, s); !r) return r;
        saida[k] = std::move(s);
    }
    return {};
}

std::expected<void, std::string> ler_lista(const Json& v, std::vector<std::string>& saida) {
    if (!v.is_array()) return std::unexpected(tipo_invalido(v, "a sequence"));
    saida.clear();
    for (const auto& x : v) {
        std::string s;
        if (auto r = ler_texto(x, s); !r) return r;
        saida.push_back(std::move(s));
    }
    return {};
}

std::expected<void, std::string> ler_booleano(const Json& v, bool& saida) {
    if (!v.is_boolean()) return std::unexpected(tipo_invalido(v, "a boolean"));
    saida = v.get<bool>();
    return {};
}

// i is an index into CAMPOS; every index from 6 on reads completo.
std::expected<void, std::string> ler_campo(std::size_t i, const Json& v, Diferenca& d) {
    switch (i) {
        case 0: return ler_texto(v, d.modo);
        case 1: return ler_texto(v, d.raiz);
        case 2: return ler_mapa(v, d.files);
        case 3: return ler_mapa(v, d.marcadas);
        case 4: return ler_lista(v, d.remove);
        case 5: return ler_mapa(v, d.hashes);
        default: return ler_booleano(v, d.completo);
    }
}

// A Diferenca read by the document reader in the form of one read in place:
// the contents stay in the Diferenca, which must outlive the result.
DiferencaBruta para_bruta(Diferenca&& d, Diferenca& dono) {
    // dono keeps the owned strings, and files and marcadas in the result are views into dono's map
    // values, so dono must not change or go away while the result is in use. A std::map is already
    // sorted with one entry per path, which is the form ordenar_sem_repetidos gives the in-place
    // path.
    dono = std::move(d);
    DiferencaBruta b;
    b.modo = dono.modo;
    b.raiz = dono.raiz;
    for (const auto& [k, v] : dono.files) b.files.push_back(ParJson{k, TextoJson{v, false}});
    for (const auto& [k, v] : dono.marcadas) b.marcadas.push_back(ParJson{k, TextoJson{v, false}});
    // remove and hashes are owned by DiferencaBruta as well, so they are moved out rather than
    // viewed.
    b.remove = std::move(dono.remove);
    b.hashes = std::move(dono.hashes);
    b.completo = dono.completo;
    return b;
}


}  // namespace

ValidacaoJson validar_json(std::string_view texto) {
    return Validador(texto).validar();
}

std::string desescapar(const TextoJson& t) {
    // Without escapes, the raw bytes are the content.
    if (!t.escapes) return std::string(t.bruto);
    // Within the text whatever it holds: an escape cut short ends the result.
    const std::string_view s = t.bruto;
    std::string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c != '\\') {
            r += c;
            continue;
        }
        if (++i == s.size()) break;
        const char e = s[i];
        switch (e) {
            case 'b': r += '\b'; break;
            case 'f': r += '\f'; break;
            case 'n': r += '\n'; break;
            case 'r': r += '\r'; break;
            case 't': r += '\t'; break;
            case 'u': {
                // Four hex digits must follow the 'u' inside s; i then rests on the last of them,
                // and the loop's ++i steps past it.
                if (s.size() - i <= 4) return r;
                std::uint32_t cp = hex4(s, i + 1);
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (s.size() - i <= 6) return r;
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
    // Gives a view of the raw bytes when there is no escape, and otherwise a view of the decoded
    // text in reserva, so the view lasts only while both the text and reserva do.
    if (!t.escapes) return t.bruto;
    reserva = desescapar(t);
    return reserva;
}

// Gives nothing for any text it does not read as the plain form, so that ler_resposta falls back
// to the document reader.
std::optional<DiferencaBruta> ler_diferenca_bruta(std::string_view texto) {
    Extrator x(texto);
    x.espacos();
    if (x.atual() != '{') return std::nullopt;
    const char* body = nullptr;
    (void)x.membros([&](const TextoJson& nome) {
        // The first pass only notes where each top-level "body" value starts and skips every
        // value; a later body replaces an earlier one, as in the document reader.
        if (desescapar(nome) == "body") body = x.posicao();
        x.pular();
        return true;
    });
    // The second pass needs the body to be an object, so an array-form body or a missing one goes
    // to the document reader.
    if (x.quebrado() || !body || body == texto.data() + texto.size() || *body != '{') return std::nullopt;

    DiferencaBruta d;
    std::array<bool, 7> visto{};
    // This extractor stops at the body's closing brace; whatever follows in the text was already
    // walked by the first pass.
    Extrator b(body, texto.data() + texto.size());
    const bool ok = b.membros([&](const TextoJson& nome) {
        const std::string n = desescapar(nome);
        std::size_t i = 0;
        while (i < CAMPOS.size() && CAMPOS[i] != n) ++i;
        if (i == CAMPOS.size()) {
            b.pular();  // other members are ignored
            return true;
        }
        // A repeated known field ends the in-place reading, and the document reader then reports
        // it as a duplicate.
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
                // Only the first byte tells true from false; the literal's spelling is left to the
                // Validador, and pular steps over it.
                if (b.atual() == 't' || b.atual() == 'f') {
                    d.completo = b.atual() == 't';
                    b.pular();
                    return true;
                }
                return false;
        }
    });
    // modo is required, as in ler_diferenca, and repeated paths in files and marcadas are reduced
    // to the last one, matching the map that the document reader fills.
    if (!ok || b.quebrado() || !visto[0]) return std::nullopt;
    ordenar_sem_repetidos(d.files);
    ordenar_sem_repetidos(d.marcadas);
    return d;
}

std::expected<RespostaSync, std::string> ler_resposta_sync(std::string_view texto) {
    LeitorResposta leitor;
    bool ok = false;
    try {
        // A SAX parse with LeitorResposta over the whole text; an exception thrown while parsing
        // becomes the error text.
        ok = Json::sax_parse(texto.begin(), texto.end(), &leitor);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // A false result with no message recorded is reported as invalid JSON.
    if (!ok) return std::unexpected(leitor.erro.empty() ? std::string("invalid JSON") : leitor.erro);
    return RespostaSync{std::move(leitor.raiz), std::move(leitor.membros_body)};
}

// membros, when given, lists the object's members in document order with repeats, so a repeated
// field can be refused; without it the object's own items are used, and those hold no repeats.
std::expected<Diferenca, std::string> ler_diferenca(const Json& valor, const Membros* membros) {
    Diferenca d;
    if (valor.is_object()) {
        Membros proprios;
        if (!membros) {
            for (const auto& [k, v] : valor.items()) proprios.emplace_back(k, v);
            membros = &proprios;
        }
        std::array<bool, 7> visto{};
        for (const auto& [nome, v] : *membros) {
            std::size_t i = 0;
            while (i < CAMPOS.size() && CAMPOS[i] != nome) ++i;
            if (i == CAMPOS.size()) continue;  // other members are ignored
            if (visto[i]) return std::unexpected("duplicate field `" + nome + "`");
            visto[i] = true;
            if (auto r = ler_campo(i, v, d); !r) return std::unexpected(r.error());
        }
        // Unknown members are ignored, each known one may appear once and modo must appear; the
        // other fields keep Diferenca's defaults.
        if (!visto[0]) return std::unexpected(std::string("missing field `modo`"));
        return d;
    }
    if (valor.is_array()) {
        // The seven fields by position; missing trailing ones keep their defaults.
        if (valor.empty()) return std::unexpected(std::string("invalid length 0, expected struct Diferenca with 7 elements"));
        // Element types are checked before the length, so an eight-element array with a bad first
        // element reports the type rather than the length.
        for (std::size_t i = 0; i < valor.size() && i < CAMPOS.size(); ++i)
            if (auto r = ler_campo(i, valor[i], d); !r) return std::unexpected(r.error());
        if (valor.size() > CAMPOS.size())
            return std::unexpected("invalid length " + std::to_string(valor.size()) + ", expected fewer elements in array");
        return d;
    }
    // Any value that is neither an object nor an array, null included, is refused by its type.
    return std::unexpected(tipo_invalido(valor, "struct Diferenca"));
}

namespace {

// From this size on the check and the reading in place of an answer run side
// by side, each on a core: both walk the whole text.
constexpr std::size_t LEITURA_LADO_A_LADO = 4 << 20;

// The Diferenca read in place, when the text is valid JSON of the plain form.
std::optional<DiferencaBruta> ler_no_lugar(std::string_view texto) {
    // From 4 << 20 bytes (4194304) on, the check runs on another thread while this one reads in
    // place.
    if (texto.size() >= LEITURA_LADO_A_LADO) {
        std::future<ValidacaoJson> checagem;
        try {
            // texto is captured as a view; the wait in get, or the blocking destructor of a future
            // made by std::async, keeps the thread from outliving the caller's text.
            checagem = std::async(std::launch::async, [texto] { return validar_json(texto); });
        } catch (const std::system_error&) {
            // no thread to spare: one after the other below
        }
        if (checagem.valid()) {
            auto bruta = ler_diferenca_bruta(texto);
            // The in-place result is used only when the check passes, and is dropped otherwise,
            // whatever it found.
            if (checagem.get() != ValidacaoJson::valido) return std::nullopt;
            return bruta;
        }
    }
    // Below the threshold, or when no thread could be started, the check runs first and the
    // reading follows only on a valid text.
    if (validar_json(texto) != ValidacaoJson::valido) return std::nullopt;
    return ler_diferenca_bruta(texto);
}

}  // namespace

std::expected<RespostaLida, std::string> ler_resposta(long status, std::string_view texto) {
    // Only a 2xx status is read as a Diferenca.
    const bool sucesso = status >= 200 && status <= 299;
    // The plain answer is read in place; anything else goes through the
    // document reader, which names every fault.
    if (sucesso) {
        // For an in-place result copia is null, and the views in files and marcadas point into
        // texto, which must outlive the result.
        if (auto bruta = ler_no_lugar(texto)) return RespostaLida{std::move(*bruta), nullptr};
    }
    auto lida = ler_resposta_sync(texto);
    // A text that neither path can parse gives an error naming the status and the parser's
    // message.
    if (!lida) return std::unexpected("erro ao decodificar a resposta (" + comum::texto_status(status) + "): " + lida.error());
    const Json& doc = lida->documento;
    const bool tem_body = doc.is_object() && doc.contains("body");
    if (!sucesso) {
        // For another status the body, when present, is the error, dumped as compact JSON with
        // invalid UTF-8 replaced; without a body, the status text is.
        if (tem_body) return std::unexpected(doc.at("body").dump(-1, ' ', false, Json::error_handler_t::replace));
        return std::unexpected(comum::texto_status(status));
    }
    static const Json nulo;
    // A missing body reads as null, which ler_diferenca refuses by its type.
    const Json& body = tem_body ? doc.at("body") : nulo;
    // The recorded members are used only when the body that stayed is an object and its members
    // were recorded.
    const Membros* membros = (body.is_object() && lida->membros_body) ? &*lida->membros_body : nullptr;
    auto dif = ler_diferenca(body, membros);
    if (!dif) return std::unexpected(std::move(dif.error()));
    RespostaLida r;
    // The Diferenca lives on the heap so that the views para_bruta makes keep pointing at the same
    // strings when r is moved.
    r.copia = std::make_unique<Diferenca>();
    r.dif = para_bruta(std::move(*dif), *r.copia);
    return r;
}

}  // namespace preview_local
