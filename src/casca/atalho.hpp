// Accelerator texts ("CmdOrCtrl+Shift+N"): the one reading of the menu bar,
// the tray menu and the global shortcut. The backend turns the result into its
// own keys; nothing here knows a toolkit.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace casca {

// A parsed accelerator: modifiers and exactly one key.
struct Atalho {
    enum Modificador : std::uint8_t {
        Shift = 1,
        Controle = 2,  // CmdOrCtrl, Ctrl, Control, Cmd, Command: there is no Command key here
        Alt = 4,       // Alt, Option
        Super = 8,     // Super, Meta
    };
    std::uint8_t modificadores = 0;
    // The key, named as the DOM's KeyboardEvent.code names it: "KeyU",
    // "Digit1", "F5", "Space", "ArrowUp", "Equal". It is a key of the
    // keyboard, not a character: "Plus" is the "Equal" key, whose shifted
    // symbol "+" is, and a symbol that needs Shift ("!", "@") is no key.
    std::string tecla;
    // The accelerator as one text: modifiers in the order Shift, Control, Alt,
    // Super, then the key ("shift+control+KeyU"); equal combinations write equally.
    std::string texto() const;
    bool operator==(const Atalho&) const = default;
};

// Parses an accelerator text: tokens separated by "+", white space around a
// token ignored, compared without case; modifiers first, each at most once,
// then exactly one key. Letters, digits, "F1" to "F24", the named keys
// ("Space", "Enter", "Escape", "Backspace", "ArrowUp", "PageDown", …), the
// punctuation keys by symbol or name ("=" or "Equal", "[" or "BracketLeft",
// "Plus" for the "=" key) and the DOM's own names ("KeyU", "Digit1"). An
// empty token ("Ctrl++", "Ctrl+") is refused: the key "+" is written "Plus".
// The error text quotes the accelerator and names the faulty token.
std::expected<Atalho, std::string> analisar_atalho(std::string_view texto);

}  // namespace casca
