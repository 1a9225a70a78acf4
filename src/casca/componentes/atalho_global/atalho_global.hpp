// Global shortcuts ("global-shortcut"): key combinations that reach the
// application while another program has the focus. The text of a shortcut is
// parsed here ("CmdOrCtrl+Shift+U"); the backend grabs it on the system.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "casca/casca.hpp"

namespace casca::atalho_global {

enum Modificador : std::uint8_t {
    Shift = 1,
    Controle = 2,  // CmdOrCtrl, Ctrl, Control, Cmd, Command: there is no Command key here
    Alt = 4,       // Alt, Option
    Super = 8,     // Super, Meta
};

// A parsed shortcut: modifiers and one key. The key is named as the DOM's
// KeyboardEvent.code does ("KeyU", "Digit1", "F5", "Space", "ArrowUp", "Equal").
struct Atalho {
    std::uint8_t modificadores = 0;
    std::string tecla;
    // The shortcut as one text: modifiers in the order Shift, Control, Alt,
    // Super, then the key ("shift+control+KeyU"); equal combinations write equally.
    std::string texto() const;
    bool operator==(const Atalho&) const = default;
};

// Parses "CmdOrCtrl+Shift+U" (case-insensitive tokens separated by "+",
// modifiers first, exactly one key last).
std::expected<Atalho, std::string> analisar_atalho(std::string_view texto);

enum class EstadoAtalho { Pressionado, Solto };

class AtalhoGlobal : public casca::Componente {
public:
    using Handler = std::function<void(App&, const Atalho&, EstadoAtalho)>;
    explicit AtalhoGlobal(Handler f);
    std::string nome() const override { return "global-shortcut"; }

    // Parses the text and registers it with the system on the main thread;
    // presses reach the handler there. On success the shortcut is recorded.
    std::expected<void, std::string> registrar(App& app, const std::string& texto);
    bool registrado(const std::string& texto) const;

private:
    Handler f_;
    std::map<std::string, Atalho> registrados_;  // by Atalho::texto()
};

std::unique_ptr<casca::Componente> componente(AtalhoGlobal::Handler f);

using Componente = AtalhoGlobal;

}  // namespace casca::atalho_global
