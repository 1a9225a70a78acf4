// The application menu bar, the reaction to menu choices, and the UI texts in
// three languages with the choice of the UI language.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "casca/casca.hpp"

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
extern const std::array<Texto, 66> TEXTOS;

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

// The menu bar: eight submenus (product, file, edit, view, site, go, window, help).
std::expected<casca::Menu, std::string> montar_menu(casca::App& app);
std::expected<casca::Menu, std::string> montar_menu(Idioma i);

// The application-wide menu-event handler; every failure inside is dropped.
void tratar_evento_menu(casca::App& app, const std::string& id);

}  // namespace menu
