#include "comum/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Par {
    std::string bytes, texto;
};

TEST(Base64, VetoresConhecidos) {
    const std::vector<Par> casos = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},    {"\xfb\xff", "+/8="},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(comum::base64_codificar(c.bytes), c.texto) << c.texto;
        auto d = comum::base64_decodificar(c.texto);
        ASSERT_TRUE(d.has_value()) << c.texto << ": " << d.error();
        EXPECT_EQ(*d, c.bytes) << c.texto;
    }
    std::vector<std::uint8_t> v{0, 1, 2, 250};
    EXPECT_EQ(comum::base64_codificar(v), "AAEC+g==");
}

TEST(Base64, IdaEVoltaDeTodosOsTamanhosEBytes) {
    // Every length from 0 to 300 with every byte value present at some position.
    for (std::size_t n = 0; n <= 300; ++n) {
        std::string dados;
        for (std::size_t i = 0; i < n; ++i) dados.push_back(static_cast<char>((i * 7 + n) & 0xFF));
        std::string texto = comum::base64_codificar(dados);
        EXPECT_EQ(texto.size(), (n + 2) / 3 * 4);
        auto volta = comum::base64_decodificar(texto);
        ASSERT_TRUE(volta.has_value()) << n << ": " << volta.error();
        EXPECT_EQ(*volta, dados) << n;
    }
}

struct Rejeicao {
    std::string texto, erro;
};

TEST(Base64, RejeitaComOTextoDoDecodificador) {
    const std::vector<Rejeicao> casos = {
        {"Zm9v\n", "Invalid symbol 10, offset 4."},             // trailing line feed
        {"Zm 9v", "Invalid symbol 32, offset 2."},              // white space inside
        {"Zm9vYmFy\xC3\xA9", "Invalid symbol 195, offset 8."},  // a byte outside ASCII
        {"-_8=", "Invalid symbol 45, offset 0."},               // URL-safe alphabet
        {"Zm9=vYg=", "Invalid symbol 61, offset 3."},           // padding inside a full group
        {"Zm9vYg===", "Invalid symbol 61, offset 6."},          // too much padding
        {"Zm9v=", "Invalid symbol 61, offset 4."},              // padding alone in the last group
        {"====", "Invalid symbol 61, offset 0."},
        {"Zg=a", "Invalid symbol 61, offset 2."},               // symbol after padding
        {"A", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zm9vYg", "Invalid padding"},                          // padding left out
        {"Zm9vYg=", "Invalid padding"},                         // padding cut short
        {"Zm8", "Invalid padding"},
        {"Zm9vYh==", "Invalid last symbol 104, offset 5."},     // unused bits set
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& c : casos) {
        auto d = comum::base64_decodificar(c.texto);
        ASSERT_FALSE(d.has_value()) << c.texto;
        EXPECT_EQ(d.error(), c.erro) << c.texto;
    }
}

// Decoding in pieces gives the bytes of the whole decoding, or its very error
// text (offsets from the start of the whole text), whatever the piece size and
// wherever the fault stands relative to the pieces.
TEST(Base64, EmPartesIgualAoInteiro) {
    std::string dados;
    for (int i = 0; i < 1000; ++i) dados.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    const std::string longo = comum::base64_codificar(dados);
    auto com = [&](std::size_t pos, char c) {
        std::string t = longo;
        t[pos] = c;
        return t;
    };
    std::vector<std::string> textos = {
        longo,
        longo.substr(0, 400),
        longo.substr(0, 401),
        longo.substr(0, 402) + "==",
        longo + "\n",
        com(0, '!'),
        com(1, '='),
        com(599, '-'),
        com(600, '\0'),
        com(longo.size() - 5, '='),
        com(longo.size() - 1, 'B'),  // unused bits of the last symbol
    };
    for (const char* t : {"", "Zg==", "Zm9v", "A", "Zm9vYg", "Zm9vYh==", "====", "Zg=a"}) textos.emplace_back(t);
    for (const auto& texto : textos) {
        const auto inteiro = comum::base64_decodificar(texto);
        for (std::size_t pedaco : {1, 2, 3, 4, 5, 299, 300, 301, 100000}) {
            std::string juntos;
            std::size_t maior = 0;
            auto partes = comum::base64_decodificar_em_partes(texto, pedaco, [&](std::string_view p) {
                juntos += p;
                maior = std::max(maior, p.size());
            });
            ASSERT_EQ(partes.has_value(), inteiro.has_value()) << texto.size() << " em " << pedaco;
            if (inteiro) {
                EXPECT_EQ(juntos, *inteiro) << texto.size() << " em " << pedaco;
                EXPECT_LE(maior, std::max<std::size_t>(pedaco, 3)) << pedaco;
            } else {
                EXPECT_EQ(partes.error(), inteiro.error()) << texto.size() << " em " << pedaco;
            }
        }
    }
}

}  // namespace
