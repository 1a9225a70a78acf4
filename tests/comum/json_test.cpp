// Outside JSON with hostile nesting: refused before anything is built; how a
// value of the wrong type is described.
#include <gtest/gtest.h>

#include <string>

#include "comum/json.hpp"

namespace {

std::string aninhado(std::size_t n, char abre, char fecha, const std::string& miolo = "") {
    return std::string(n, abre) + miolo + std::string(n, fecha);
}

// Objects nested through one member each: {"a":{"a":…}}.
std::string objetos(std::size_t n) {
    std::string s;
    s.reserve(n * 6 + 2);
    for (std::size_t i = 0; i < n; ++i) s += "{\"a\":";
    s += "1";
    s.append(n, '}');
    return s;
}

TEST(JsonExterno, ProfundidadeLimitada) {
    struct Caso {
        const char* nome;
        std::string texto;
        bool aceito;
    };
    const Caso casos[] = {
        {"um milhão de listas", aninhado(1'000'000, '[', ']'), false},
        {"um milhão de listas sem fechar", std::string(1'000'000, '['), false},
        {"duzentos mil objetos", objetos(200'000), false},
        {"no limite", aninhado(comum::json::PROFUNDIDADE_MAXIMA, '[', ']'), true},
        {"um além do limite", aninhado(comum::json::PROFUNDIDADE_MAXIMA + 1, '[', ']'), false},
        {"objetos no limite", objetos(comum::json::PROFUNDIDADE_MAXIMA), true},
        // Brackets inside strings are text, escaped quotes included.
        {"colchetes em texto", "[\"" + std::string(100'000, '[') + "\\\"" + std::string(100'000, '{') + "\"]", true},
        {"lista larga", "[" + [] {
             std::string s;
             for (int i = 0; i < 100'000; ++i) s += (i ? ",[]" : "[]");
             return s;
         }() + "]",
         true},
    };
    for (const auto& c : casos) {
        auto r = comum::json::ler(c.texto);
        EXPECT_EQ(r.has_value(), c.aceito) << c.nome << (r ? "" : ": " + r.error());
        if (!c.aceito && !r) {
            EXPECT_EQ(r.error(), "JSON aninhado demais (mais de 512 níveis)") << c.nome;
        }
    }
}

TEST(JsonExterno, TextoInvalidoDizOQueHa) {
    for (const char* ruim : {"", "{", "[1,]", "{\"a\" 1}", "nulo", "[1] [2]"}) {
        auto r = comum::json::ler(ruim);
        ASSERT_FALSE(r) << ruim;
        EXPECT_TRUE(r.error().starts_with("JSON inválido: ")) << r.error();
    }
    auto ok = comum::json::ler(" {\"a\": [1, {\"b\": \"]}\"}]} ");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["a"][1]["b"], "]}");
    // A smaller limit for callers that know their shape.
    EXPECT_FALSE(comum::json::ler("[[[1]]]", 2));
    EXPECT_TRUE(comum::json::ler("[[1]]", 2));
}

// One description for every reader (command arguments, sync answers, the
// saved sites): the page and the log show the same text for the same value.
TEST(JsonExterno, DescricaoDoTipoInvalido) {
    using nlohmann::json;
    const std::pair<json, std::string> casos[] = {
        {json(nullptr), "null"},
        {json(true), "boolean `true`"},
        {json(-5), "integer `-5`"},
        {json(18446744073709551615ull), "integer `18446744073709551615`"},
        {json(2.5), "floating point `2.5`"},
        {json::parse("1e3"), "floating point `1000.0`"},
        {json(1e100), "floating point `1e100`"},
        {json(1.5e-7), "floating point `1.5e-7`"},
        {json("x"), "string \"x\""},
        {json("a\"b\\c"), "string \"a\\\"b\\\\c\""},
        {json(std::string("\n\t\r\0\x01\x7f", 6)), "string \"\\n\\t\\r\\0\\u{1}\\u{7f}\""},
        {json("São"), "string \"São\""},
        {json::array(), "sequence"},
        {json::object(), "map"},
    };
    for (const auto& [valor, descricao] : casos)
        EXPECT_EQ(comum::json::tipo_invalido(valor, "a string"), "invalid type: " + descricao + ", expected a string")
            << valor.dump();
}

}  // namespace
