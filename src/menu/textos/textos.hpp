// The UI texts in three languages and the choice of the UI language: the
// menus, the tray and the notifications take their visible texts from here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace menu {

// UI language of the process: fixed at its first use.
enum class Idioma : std::uint8_t { Portugues = 0, Espanhol = 1, Ingles = 2 };

// The UI language, detected once (thread-safe) from the preferred languages.
Idioma idioma();
// "pt", "es" or "en".
std::string_view codigo_idioma(Idioma i);

// The preferred languages as the environment gives them: the first of LANGUAGE
// (a ":"-separated list), LC_ALL, LC_MESSAGES and LANG that is set and not
// empty. `ler` answers a variable's value or null (std::getenv in the program).
std::vector<std::string> idiomas_preferidos(const std::function<const char*(const char*)>& ler);
// Only the first preferred language counts: "pt…" Portuguese, "es…" Spanish
// (case-insensitive), anything else (or no language at all) English.
Idioma escolher_idioma(const std::vector<std::string>& preferidos);

// One row of the text table: key and its texts.
struct Texto {
    std::string_view chave;
    std::string_view pt;
    std::string_view en;
    std::string_view es;
};
// The 66 texts of the menus, the tray and the notifications of downloads,
// captures and updates come first, in that order; the texts of failures
// that a user reads in a notification or a terminal follow, then
// those of files that could not be handed to the page.
extern const std::array<Texto, 77> TEXTOS;

// One row of the navigation table ("Ir para" submenu and its routes).
struct Navegacao {
    std::string_view id;
    std::string_view chave;
    std::string_view atalho;
    std::string_view rota;
};
extern const std::array<Navegacao, 4> NAVEGACAO;

// The text of a key in the UI language; a key that the table lacks comes back
// unchanged (keys match byte for byte).
std::string traduzir(std::string_view chave);
std::string traduzir(Idioma i, std::string_view chave);

}  // namespace menu
