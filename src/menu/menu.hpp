// The application menu bar and the reaction to menu choices. The UI texts
// (menu/textos/) sit below the windows that use them, so they are a
// module of their own.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "casca/app.hpp"
#include "casca/menu.hpp"
#include "menu/textos/textos.hpp"

namespace menu {

// The menu bar: eight submenus (product, file, edit, view, site, go, window, help).
std::expected<casca::Menu, std::string> montar_menu(casca::App& app);
std::expected<casca::Menu, std::string> montar_menu(Idioma i);

// Starts a screen capture; the capture belongs to the application, which
// hands its starter to the handler.
using IniciarCaptura = std::function<void(casca::App&)>;

// The application-wide menu-event handler; every failure inside is dropped.
void tratar_evento_menu(casca::App& app, const std::string& id, const IniciarCaptura& capturar);

}  // namespace menu
