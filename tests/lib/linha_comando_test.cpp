// The program's own options: which request a command line makes, and the texts
// it answers with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/linha_comando.hpp"

using lib::PedidoLinha;
using Tipo = lib::PedidoLinha::Tipo;

// Non-option arguments are skipped; the first option decides the request. A known option yields
// Ajuda or Versao, and an unrecognized one yields Desconhecida. Only exact matches count, so
// "--help=x", "-", "--" and "-psn_0_1" are unknown.
TEST(LinhaDeComando, OPrimeiroPedidoDecide) {
    struct Caso {
        // The program path is left out, so an empty vector means the program was run with no
        // arguments.
        std::vector<std::string> args;  // after the program's path
        Tipo tipo;
        std::string opcao;
    };
    const Caso casos[] = {
        {{}, Tipo::Iniciar, ""},
        {{"/tmp/nota.txt", "selvarine://projects/abc"}, Tipo::Iniciar, ""},
        {{""}, Tipo::Iniciar, ""},
        {{"--help"}, Tipo::Ajuda, "--help"},
        {{"-h"}, Tipo::Ajuda, "-h"},
        {{"--version"}, Tipo::Versao, "--version"},
        {{"nota.txt", "--version"}, Tipo::Versao, "--version"},
        {{"--version", "--help"}, Tipo::Versao, "--version"},
        {{"--versao"}, Tipo::Desconhecida, "--versao"},
        {{"-v"}, Tipo::Desconhecida, "-v"},
        {{"--help=x"}, Tipo::Desconhecida, "--help=x"},
        {{"-"}, Tipo::Desconhecida, "-"},
        {{"--"}, Tipo::Desconhecida, "--"},
        {{"--display=:1"}, Tipo::Desconhecida, "--display=:1"},
        // An unknown option before --help is refused: nothing after it is looked at.
        {{"--foo", "--help"}, Tipo::Desconhecida, "--foo"},
        {{"selvarine://x", "-psn_0_1"}, Tipo::Desconhecida, "-psn_0_1"},
    };
    for (const auto& c : casos) {
        std::string linha;
        // Brackets make empty arguments visible in the trace; the case {""} shows as "[]".
        for (auto& a : c.args) linha += "[" + a + "]";
        SCOPED_TRACE(linha);
        // opcao carries the option that decided, and stays empty for Iniciar.
        const PedidoLinha p = lib::analisar_linha_comando(c.args);
        EXPECT_EQ(p.tipo, c.tipo);
        EXPECT_EQ(p.opcao, c.opcao);
    }
}

TEST(LinhaDeComando, TextosNasTresLinguas) {
    // The version text is the name, one space, the version and a newline.
    EXPECT_EQ(lib::texto_versao("Selvarine", "1.0.0"), "Selvarine 1.0.0\n");
    for (auto i : {menu::Idioma::Portugues, menu::Idioma::Espanhol, menu::Idioma::Ingles}) {
        SCOPED_TRACE(std::string(menu::codigo_idioma(i)));
        const std::string ajuda = lib::texto_ajuda(i, "selv");
        // The usage line names the program as it was typed, and both options are listed.
        EXPECT_TRUE(ajuda.find(": selv [") != std::string::npos) << ajuda;
        EXPECT_NE(ajuda.find("-h, --help"), std::string::npos) << ajuda;
        EXPECT_NE(ajuda.find("--version"), std::string::npos) << ajuda;
        // No "{}" may be left over, so every placeholder in each language's template was filled.
        EXPECT_EQ(ajuda.find("{}"), std::string::npos) << ajuda;
        const std::string erro = lib::texto_opcao_desconhecida(i, "selv", "--foo");
        // rfind with position 0 returns 0 only when the text starts with "selv: ".
        EXPECT_EQ(erro.rfind("selv: ", 0), 0u) << erro;
        EXPECT_NE(erro.find("--foo"), std::string::npos) << erro;
        EXPECT_NE(erro.find("\"selv --help\""), std::string::npos) << erro;
        EXPECT_EQ(erro.find("{}"), std::string::npos) << erro;
    }
    // These words check that each language has its own text rather than a shared one.
    EXPECT_NE(lib::texto_ajuda(menu::Idioma::Portugues, "s").find("Uso:"), std::string::npos);
    EXPECT_NE(lib::texto_ajuda(menu::Idioma::Ingles, "s").find("Usage:"), std::string::npos);
    EXPECT_NE(lib::texto_opcao_desconhecida(menu::Idioma::Espanhol, "s", "-x").find("desconocida"),
              std::string::npos);
}
