// Accelerator texts of the menus ("CmdOrCtrl+Shift+N") as GTK keys and modifiers.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "casca/gtk/backend.hpp"
#include "casca/gtk/interno.hpp"

namespace casca::gtk {
namespace {

std::string minusculas(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
}

// Named keys, compared without case.
struct Nome {
    const char* texto;
    guint tecla;
};
constexpr Nome NOMES[] = {
    {"plus", GDK_KEY_plus},         {"minus", GDK_KEY_minus},         {"equal", GDK_KEY_equal},
    {"backslash", GDK_KEY_backslash}, {"slash", GDK_KEY_slash},       {"comma", GDK_KEY_comma},
    {"period", GDK_KEY_period},     {"semicolon", GDK_KEY_semicolon}, {"quote", GDK_KEY_apostrophe},
    {"backquote", GDK_KEY_grave},   {"bracketleft", GDK_KEY_bracketleft},
    {"bracketright", GDK_KEY_bracketright},
    {"space", GDK_KEY_space},       {"tab", GDK_KEY_Tab},             {"enter", GDK_KEY_Return},
    {"return", GDK_KEY_Return},     {"escape", GDK_KEY_Escape},       {"esc", GDK_KEY_Escape},
    {"backspace", GDK_KEY_BackSpace}, {"delete", GDK_KEY_Delete},     {"del", GDK_KEY_Delete},
    {"insert", GDK_KEY_Insert},     {"home", GDK_KEY_Home},           {"end", GDK_KEY_End},
    {"pageup", GDK_KEY_Page_Up},    {"pagedown", GDK_KEY_Page_Down},  {"up", GDK_KEY_Up},
    {"down", GDK_KEY_Down},         {"left", GDK_KEY_Left},           {"right", GDK_KEY_Right},
    {"arrowup", GDK_KEY_Up},        {"arrowdown", GDK_KEY_Down},      {"arrowleft", GDK_KEY_Left},
    {"arrowright", GDK_KEY_Right},
};

bool ler_tecla(std::string_view t, guint& tecla) {
    if (t.size() == 1) {
        unsigned char c = static_cast<unsigned char>(t[0]);
        if (c < 0x21 || c > 0x7e) return false;
        tecla = gdk_unicode_to_keyval(std::tolower(c));
        return tecla != 0;
    }
    std::string m = minusculas(t);
    for (const auto& n : NOMES)
        if (m == n.texto) {
            tecla = n.tecla;
            return true;
        }
    if (m.size() >= 2 && m.size() <= 3 && m[0] == 'f') {
        int n = 0;
        for (std::size_t i = 1; i < m.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(m[i]))) return false;
            n = n * 10 + (m[i] - '0');
        }
        if (n >= 1 && n <= 24) {
            tecla = GDK_KEY_F1 + static_cast<guint>(n - 1);
            return true;
        }
    }
    return false;
}

}  // namespace

bool ler_atalho(std::string_view texto, guint& tecla, GdkModifierType& mods, std::string& erro) {
    // Split on "+"; a "+" right after a separator (or at the start) is the key itself.
    std::vector<std::string_view> partes;
    std::size_t inicio = 0;
    for (std::size_t i = 0; i < texto.size(); ++i) {
        if (texto[i] != '+') continue;
        if (i == inicio) continue;  // "+" as a key: belongs to this part
        partes.push_back(texto.substr(inicio, i - inicio));
        inicio = i + 1;
    }
    if (inicio < texto.size()) partes.push_back(texto.substr(inicio));
    if (partes.empty()) {
        erro = "atalho vazio";
        return false;
    }
    unsigned m = 0;
    for (std::size_t i = 0; i + 1 < partes.size(); ++i) {
        std::string p = minusculas(partes[i]);
        if (p == "cmdorctrl" || p == "commandorcontrol" || p == "cmd" || p == "command" || p == "ctrl" ||
            p == "control")
            m |= GDK_CONTROL_MASK;
        else if (p == "shift")
            m |= GDK_SHIFT_MASK;
        else if (p == "alt" || p == "option")
            m |= GDK_MOD1_MASK;
        else if (p == "super" || p == "meta")
            m |= GDK_SUPER_MASK;
        else {
            erro = "modificador desconhecido no atalho: " + std::string(partes[i]);
            return false;
        }
    }
    if (!ler_tecla(partes.back(), tecla)) {
        erro = "tecla desconhecida no atalho: " + std::string(partes.back());
        return false;
    }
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
