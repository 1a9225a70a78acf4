// The tray icon and its menu, as data for the backend.
#pragma once

#include <string>
#include <vector>

#include "casca/menu.hpp"

namespace casca {

// The tray icon: what the backend draws. Its menu's items reach the app's menu
// handlers (App::receber_menu) by id; a standard Sair item ends the application.
struct OpcoesBandeja {
    std::string id;
    std::string icone;          // path of a PNG file
    bool icone_modelo = false;  // a template image (tinted by the desktop where it can)
    std::string dica;           // tooltip / title
    std::vector<ItemMenu> menu;
    bool menu_clique_esquerdo = true;
};

}  // namespace casca
