// Accelerator texts: the one reading that the menu bar, the tray and the
// global shortcut share.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "casca/atalho.hpp"

namespace {

using casca::Atalho;
using casca::analisar_atalho;

TEST(Atalho, TextosAceitos) {
    struct Caso {
        const char* texto;
        std::uint8_t mods;
        const char* tecla;
    };
    const Caso casos[] = {
        // The menus' own texts.
        {"CmdOrCtrl+Shift+N", Atalho::Shift | Atalho::Controle, "KeyN"},
        {"CmdOrCtrl+=", Atalho::Controle, "Equal"},
        {"CmdOrCtrl+-", Atalho::Controle, "Minus"},
        {"CmdOrCtrl+0", Atalho::Controle, "Digit0"},
        {"CmdOrCtrl+[", Atalho::Controle, "BracketLeft"},
        {"CmdOrCtrl+]", Atalho::Controle, "BracketRight"},
        {"CmdOrCtrl+,", Atalho::Controle, "Comma"},
        {"CmdOrCtrl+Backslash", Atalho::Controle, "Backslash"},
        {"CmdOrCtrl+Alt+P", Atalho::Controle | Atalho::Alt, "KeyP"},
        {"Alt+Cmd+I", Atalho::Controle | Atalho::Alt, "KeyI"},
        // Any order and case of the modifiers; every synonym of Control.
        {"shift+cmdorctrl+u", Atalho::Shift | Atalho::Controle, "KeyU"},
        {"CmdOrControl+K", Atalho::Controle, "KeyK"},
        {"CommandOrCtrl+K", Atalho::Controle, "KeyK"},
        {"CommandOrControl+K", Atalho::Controle, "KeyK"},
        {"Command+=", Atalho::Controle, "Equal"},
        {"Option+F24", Atalho::Alt, "F24"},
        {"Meta+Shift+Digit1", Atalho::Super | Atalho::Shift, "Digit1"},
        {"Super+Space", Atalho::Super, "Space"},
        // White space around a token, and the DOM's own key names.
        {" Control + Shift + KeyU ", Atalho::Shift | Atalho::Controle, "KeyU"},
        {"Ctrl+keyu", Atalho::Controle, "KeyU"},
        // "Plus" is the key that carries "+": the "=" key.
        {"CommandOrControl+Plus", Atalho::Controle, "Equal"},
        {"Alt+F4", Atalho::Alt, "F4"},
        {"Ctrl+1", Atalho::Controle, "Digit1"},
        {"Ctrl+ArrowUp", Atalho::Controle, "ArrowUp"},
        {"Ctrl+Up", Atalho::Controle, "ArrowUp"},
        {"Shift+Esc", Atalho::Shift, "Escape"},
        {"Escape", 0, "Escape"},
        {"F11", 0, "F11"},
    };
    for (const auto& c : casos) {
        auto a = analisar_atalho(c.texto);
        ASSERT_TRUE(a) << c.texto << ": " << a.error();
        EXPECT_EQ(a->modificadores, c.mods) << c.texto;
        EXPECT_EQ(a->tecla, c.tecla) << c.texto;
    }
    // Equal combinations, written differently, are the same accelerator.
    EXPECT_EQ(analisar_atalho("CmdOrCtrl+Shift+U")->texto(), analisar_atalho("Shift+Ctrl+keyu")->texto());
    EXPECT_EQ(analisar_atalho("CmdOrCtrl+Shift+U")->texto(), "shift+control+KeyU");
}

TEST(Atalho, TextosRecusadosDizemOQueFalta) {
    struct Caso {
        const char* texto;
        const char* no_erro;  // a piece of the error text
    };
    const Caso casos[] = {
        {"", "parte vazia"},
        {"+", "parte vazia"},
        {"Shift+", "parte vazia"},
        {"CmdOrCtrl+Shift+", "parte vazia"},
        // The key "+" is written "Plus"; "Ctrl++" has an empty token.
        {"Ctrl++", "parte vazia"},
        {"Shift", "sem tecla"},
        {"Ctrl+Shift", "sem tecla"},
        {"Ctrl+U+I", "mais de uma tecla"},
        {"Hyper+U", "Hyper"},
        {"Shift+Shift+U", "repetido"},
        {"Ctrl+Control+U", "repetido"},
        // Symbols that need Shift are no key of their own.
        {"CmdOrCtrl+!", "tecla desconhecida"},
        {"CmdOrCtrl+@", "tecla desconhecida"},
        {"Ctrl+F25", "F25"},
        {"Ctrl+F0", "F0"},
        {"CmdOrCtrl+F99", "F99"},
        {"Ctrl+é", "tecla desconhecida"},
        {"Ctrl+Key1", "Key1"},
        {"CmdOrCtrl+Nada", "Nada"},
    };
    for (const auto& c : casos) {
        auto a = analisar_atalho(c.texto);
        ASSERT_FALSE(a) << "\"" << c.texto << "\" was read as " << a->texto();
        EXPECT_NE(a.error().find(c.no_erro), std::string::npos) << "\"" << c.texto << "\": " << a.error();
    }
}

}  // namespace
