// Accelerator texts of the menus ("CmdOrCtrl+Shift+N") as GTK keys and modifiers.
#include <cstdlib>
#include <string>
#include <string_view>

#include "casca/atalho.hpp"

#include "casca/gtk/backend.hpp"
#include "casca/gtk/interno.hpp"

namespace casca::gtk {
namespace {

// Keys of the accelerators that are neither letters, digits nor F keys.
struct Codigo {
    const char* codigo;
    guint tecla;
};
constexpr Codigo CODIGOS[] = {
    {"Space", GDK_KEY_space},         {"Tab", GDK_KEY_Tab},
    {"Enter", GDK_KEY_Return},        {"Escape", GDK_KEY_Escape},
    {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete},
    {"Insert", GDK_KEY_Insert},       {"Home", GDK_KEY_Home},
    {"End", GDK_KEY_End},             {"PageUp", GDK_KEY_Page_Up},
    {"PageDown", GDK_KEY_Page_Down},  {"ArrowUp", GDK_KEY_Up},
    {"ArrowDown", GDK_KEY_Down},      {"ArrowLeft", GDK_KEY_Left},
    {"ArrowRight", GDK_KEY_Right},    {"Equal", GDK_KEY_equal},
    {"Minus", GDK_KEY_minus},         {"Comma", GDK_KEY_comma},
    {"Period", GDK_KEY_period},       {"Slash", GDK_KEY_slash},
    {"Backslash", GDK_KEY_backslash}, {"Semicolon", GDK_KEY_semicolon},
    {"Quote", GDK_KEY_apostrophe},    {"Backquote", GDK_KEY_grave},
    {"BracketLeft", GDK_KEY_bracketleft}, {"BracketRight", GDK_KEY_bracketright},
};

// The key value of a key that the accelerator parser names; 0 for none.
guint tecla_gdk(std::string_view codigo) {
    if (codigo.size() == 4 && codigo.starts_with("Key")) return GDK_KEY_a + static_cast<guint>(codigo[3] - 'A');
    if (codigo.size() == 6 && codigo.starts_with("Digit")) return GDK_KEY_0 + static_cast<guint>(codigo[5] - '0');
    for (const auto& c : CODIGOS)
        if (codigo == c.codigo) return c.tecla;
    if (codigo.size() >= 2 && codigo[0] == 'F') {
        const int n = std::atoi(std::string(codigo.substr(1)).c_str());
        if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<guint>(n - 1);
    }
    return 0;
}

}  // namespace

bool ler_atalho(std::string_view texto, guint& tecla, GdkModifierType& mods, std::string& erro) {
    auto a = analisar_atalho(texto);
    if (!a) {
        erro = a.error();
        return false;
    }
    tecla = tecla_gdk(a->tecla);
    if (tecla == 0) {
        // The parser named a key that this table lacks: a fault of this file.
        erro = "tecla sem equivalente GTK no atalho \"" + std::string(texto) + "\": " + a->tecla;
        return false;
    }
    unsigned m = 0;
    if (a->modificadores & Atalho::Controle) m |= GDK_CONTROL_MASK;
    if (a->modificadores & Atalho::Shift) m |= GDK_SHIFT_MASK;
    if (a->modificadores & Atalho::Alt) m |= GDK_MOD1_MASK;
    if (a->modificadores & Atalho::Super) m |= GDK_SUPER_MASK;
    mods = static_cast<GdkModifierType>(m);
    return true;
}

std::expected<std::string, std::string> atalho_gtk(std::string_view texto) {
    guint tecla = 0;
    GdkModifierType mods{};
    std::string erro;
    if (!ler_atalho(texto, tecla, mods, erro)) return std::unexpected(erro);
    // Written by hand: gtk_accelerator_name needs a display, this does not.
    std::string r;
    if (mods & GDK_CONTROL_MASK) r += "<Control>";
    if (mods & GDK_SHIFT_MASK) r += "<Shift>";
    if (mods & GDK_MOD1_MASK) r += "<Alt>";
    if (mods & GDK_SUPER_MASK) r += "<Super>";
    const char* nome = gdk_keyval_name(tecla);
    if (!nome) return std::unexpected("tecla sem nome no atalho: " + std::string(texto));
    return r + nome;
}

}  // namespace casca::gtk
