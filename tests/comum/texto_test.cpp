/*
 * Tests comum's text helpers: lossy UTF-8 repair and validation, counting and cutting by
 * characters, trimming ASCII and Unicode white space, strict unsigned 32-bit parsing, and
 * whole-line logging to standard error. Table-driven cases run in loops that tag each failure with
 * its case index or input. The log test swaps standard error for a temporary file through an RAII
 * guard, writes from eight threads at once, and then reads the file back to prove that no line was
 * split or mixed.
 */
#include "comum/texto.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fixtures.hpp"

namespace {

// Expected outputs are built from R, so the number of replacements in each case can be read off
// directly.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// When bytes equals esperado, the input is also expected to count as valid UTF-8.
struct CasoUtf8 {
    std::string bytes, esperado;
};

// A truncated sequence with a valid prefix gives a single R. A lead byte that can start no valid
// sequence, such as an overlong, surrogate or out-of-range lead, gives one R for each byte.
TEST(Texto, Utf8ComPerdasUmaSubstituicaoPorSubparteMaxima) {
    const std::vector<CasoUtf8> casos = {
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                 // U+FFFD itself is valid
        {"\xFF", R},
        {"\xF5", R},
        {"\x80", R},                                      // lone continuation byte
        {"\xC0\xAF", R + R},                              // overlong lead is no prefix
        {"\xE0\x80\xAF", R + R + R},                      // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},                      // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},              // above U+10FFFF
        {"\xF0\x9F\x98", R},                              // truncated at the end: one
        {"\xF0\x9F\x98" "A", R + "A"},                    // truncated before ASCII: one
        {"\xE2\x82" "A", R + "A"},
        {"\xC3", R},
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : casos) {
        // c refers to an element of the vector, so subtracting data() gives that case's index.
        EXPECT_EQ(comum::utf8_com_perdas(c.bytes), c.esperado) << "case " << &c - casos.data();
        // Validity is not tabled separately: a case is valid exactly when the lossy repair leaves
        // it unchanged.
        EXPECT_EQ(comum::utf8_valido(c.bytes), c.bytes == c.esperado) << "case " << &c - casos.data();
    }
    EXPECT_TRUE(comum::utf8_valido(""));
    // The explicit length keeps the embedded NUL in the string, and a NUL is valid UTF-8.
    EXPECT_TRUE(comum::utf8_valido(std::string("a\0b", 3)));
}

// The sample is 1+2+4+1 = 8 bytes but 4 characters. A cut of 3 therefore ends after the 4-byte
// emoji, not inside it.
TEST(Texto, CortePorCaracteres) {
    const std::string t = "a\xC3\xA9\xF0\x9F\x98\x80" "b";  // a é 😀 b
    EXPECT_EQ(comum::contar_caracteres(t), 4u);
    EXPECT_EQ(comum::contar_caracteres(""), 0u);
    EXPECT_EQ(comum::primeiros_caracteres(t, 0), "");
    EXPECT_EQ(comum::primeiros_caracteres(t, 2), "a\xC3\xA9");
    EXPECT_EQ(comum::primeiros_caracteres(t, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(comum::primeiros_caracteres(t, 4), t);
    EXPECT_EQ(comum::primeiros_caracteres(t, 600), t);
    // 600 characters of a long multi-byte text: never cut inside a character.
    std::string longo;
    // Each ç is two bytes, so 700 of them make 1400 bytes, and a cut at 600 characters must come
    // out at exactly 1200 bytes.
    for (int i = 0; i < 700; ++i) longo += "\xC3\xA7";
    std::string corte = comum::primeiros_caracteres(longo, 600);
    EXPECT_EQ(corte.size(), 1200u);
    EXPECT_EQ(comum::contar_caracteres(corte), 600u);
}

// Inner spaces stay. Invalid bytes, é and U+200B are not treated as space and are left in place.
TEST(Texto, AparaEspacosAsciiEUnicode) {
    EXPECT_EQ(comum::aparar(" \t42\r\n "), "42");
    EXPECT_EQ(comum::aparar("\xC2\xA0x y\xE3\x80\x80"), "x y");  // U+00A0, U+3000
    EXPECT_EQ(comum::aparar("\xE2\x80\xA8z\xE2\x80\x89"), "z");   // U+2028, U+2009
    EXPECT_EQ(comum::aparar("   "), "");
    EXPECT_EQ(comum::aparar(""), "");
    EXPECT_EQ(comum::aparar("\xFF "), "\xFF");                   // invalid bytes are kept
    EXPECT_EQ(comum::aparar("\xC3\xA9"), "\xC3\xA9");             // é is no space
    EXPECT_EQ(comum::aparar("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // U+200B is not white space
}

struct CasoU32 {
    std::string linha;
    bool aceito;
    unsigned valor;
};

// Only plain ASCII decimal digits, with at most one leading '+', are accepted up to 4294967295.
// Minus signs, surrounding or trailing white space, hex prefixes and non-ASCII digits are all
// refused.
TEST(Texto, LerU32) {
    const std::vector<CasoU32> casos = {
        {"42", true, 42},        {"+42", true, 42},      {"0042", true, 42},
        {"0", true, 0},          {"4294967295", true, 4294967295u},
        {"-42", false, 0},       {"abc", false, 0},      {"", false, 0},
        {"4294967296", false, 0}, {"99999999999999999999", false, 0},
        {"+", false, 0},         {"++42", false, 0},     {"+-42", false, 0},
        {"-0", false, 0},        {" 42", false, 0},      {"4 2", false, 0},
        {"42\n", false, 0},      {"0x10", false, 0},     {"\xD9\xA4", false, 0},  // Arabic-Indic four
    };
    for (const auto& c : casos) {
        // Starting v at 7 shows whether a refused line left the output untouched.
        unsigned v = 7;
        EXPECT_EQ(comum::ler_u32(c.linha, v), c.aceito) << "'" << c.linha << "'";
        if (c.aceito) EXPECT_EQ(v, c.valor) << c.linha;
        else EXPECT_EQ(v, 7u) << "output touched for '" << c.linha << "'";
    }
    // A line with spaces around it is trimmed by the caller first.
    unsigned v = 0;
    EXPECT_TRUE(comum::ler_u32(comum::aparar(" 42 "), v));
    EXPECT_EQ(v, 42u);
}

// Redirects standard error to a file for the life of the object.
class ErroRedirecionado {
public:
    // stderr is flushed first so buffered text reaches the old target. The old descriptor is kept
    // in salvo_ for the destructor. O_TRUNC starts the file empty, and O_APPEND places every write
    // at the current end.
    explicit ErroRedirecionado(const std::string& caminho) {
        ::fflush(stderr);
        salvo_ = ::dup(STDERR_FILENO);
        int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~ErroRedirecionado() {
        ::dup2(salvo_, STDERR_FILENO);
        ::close(salvo_);
    }

private:
    // This is a duplicate of the original standard error descriptor, and the object owns it.
    int salvo_;
};

// Eight threads each write 300 lines. Every line must arrive whole with its own prefix and 200
// letters, and all 2400 lines must be present and distinct.
TEST(Texto, LogLinhaUmaLinhaInteiraPorChamada) {
    teste::PastaTemp pasta;
    const auto arquivo = (pasta / "erro.txt").string();
    constexpr int THREADS = 8, LINHAS = 300;
    {
        // The inner scope restores stderr before the file is read.
        ErroRedirecionado r(arquivo);
        std::vector<std::thread> ts;
        for (int t = 0; t < THREADS; ++t)
            ts.emplace_back([t] {
                for (int i = 0; i < LINHAS; ++i)
                    comum::log_linha("[t" + std::to_string(t) + "] ",
                                     std::string(200, static_cast<char>('a' + t)) + std::to_string(i));
            });
        for (auto& th : ts) th.join();
    }
    std::istringstream in(teste::ler(arquivo));
    std::set<std::string> vistas;
    std::string linha;
    int total = 0;
    while (std::getline(in, linha)) {
        ++total;
        ASSERT_GE(linha.size(), 5u) << linha;
        // The thread number is the single digit after "[t", which holds because THREADS is below
        // 10.
        int t = linha[2] - '0';
        ASSERT_TRUE(t >= 0 && t < THREADS) << linha;
        std::string prefixo = "[t" + std::to_string(t) + "] " + std::string(200, static_cast<char>('a' + t));
        // A line that begins with one thread's prefix but goes on with other text shows that two
        // writes were interleaved.
        ASSERT_EQ(linha.substr(0, prefixo.size()), prefixo) << "interleaved line: " << linha;
        vistas.insert(linha);
    }
    EXPECT_EQ(total, THREADS * LINHAS);
    // The trailing index makes every line unique, so the set size catches lost or duplicated lines
    // that the total alone could hide.
    EXPECT_EQ(vistas.size(), static_cast<std::size_t>(THREADS * LINHAS));

    {
        // Reopening truncates the file, so the check sees only this call: the prefix, then the
        // message, then an added newline.
        ErroRedirecionado r(arquivo);
        comum::log_linha("[tls] ", "certificado inválido");
    }
    EXPECT_EQ(teste::ler(arquivo), "[tls] certificado inválido\n");
}

}  // namespace
