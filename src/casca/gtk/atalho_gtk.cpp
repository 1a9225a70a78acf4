// Global shortcuts through keybinder: a grab on the X11 root window. Other
// display servers (Wayland) offer no such grab: there the shortcut component
// asks the desktop portal instead, and registering here fails.
#include <gdk/gdkx.h>
#include <keybinder.h>

#include <map>
#include <memory>

#include "casca/gtk/backend.hpp"
#include "casca/gtk/interno.hpp"
#include "casca/protegido.hpp"

namespace casca::gtk {

namespace {

struct Registro {
    std::string acelerador;  // as keybinder reads it
    std::function<void(bool)> f;
};

// Registered shortcuts by the text they were registered with (main thread only).
std::map<std::string, std::unique_ptr<Registro>>& registros() {
    static std::map<std::string, std::unique_ptr<Registro>> r;
    return r;
}

void ao_pressionar(const char*, void* dados) {
    auto* r = static_cast<Registro*>(dados);
    // keybinder reports presses only.
    if (r->f) protegido("falha no atalho global", [&] { r->f(true); });
}

}  // namespace

std::expected<void, std::string> BackendGtk::registrar_atalho_global(const std::string& atalho,
                                                                     std::function<void(bool)> f) {
    if (!na_principal()) return std::unexpected(std::string("atalhos globais só são registrados na thread principal"));
    GdkDisplay* tela = gdk_display_get_default();
    if (!tela || !GDK_IS_X11_DISPLAY(tela) || !keybinder_supported())
        return std::unexpected(std::string("atalhos globais exigem uma sessão X11"));
    auto acelerador = atalho_gtk(atalho);
    if (!acelerador) return std::unexpected(acelerador.error());
    auto& mapa = registros();
    if (mapa.contains(atalho)) return std::unexpected("atalho global já registrado: " + atalho);
    static bool iniciado = false;
    if (!iniciado) {
        keybinder_init();
        // Presses are matched by physical key and modifiers. The "cooked"
        // matching compares the character the layout makes of the key, and
        // Shift turns "u" into "U": Ctrl+Shift+U would be grabbed and never fire.
        keybinder_set_use_cooked_accelerators(FALSE);
        iniciado = true;
    }
    auto r = std::make_unique<Registro>(Registro{*acelerador, std::move(f)});
    // An X error during the grab (another client holds the combination) is
    // caught here, so that the refusal is reported instead of passing silently.
    gdk_x11_display_error_trap_push(tela);
    const bool ligado = keybinder_bind(r->acelerador.c_str(), ao_pressionar, r.get());
    gdk_display_sync(tela);
    const int erro_x = gdk_x11_display_error_trap_pop(tela);
    if (!ligado || erro_x != 0) {
        if (ligado) keybinder_unbind(r->acelerador.c_str(), ao_pressionar);
        return std::unexpected("o sistema recusou o atalho global " + atalho + " (em uso por outro programa?)");
    }
    mapa.emplace(atalho, std::move(r));
    return {};
}

bool BackendGtk::atalhos_pelo_portal() const {
    GdkDisplay* tela = gdk_display_get_default();
    return tela && !GDK_IS_X11_DISPLAY(tela);
}

void BackendGtk::remover_atalho_global(const std::string& atalho) {
    if (!na_principal()) return;
    auto& mapa = registros();
    auto it = mapa.find(atalho);
    if (it == mapa.end()) return;
    keybinder_unbind(it->second->acelerador.c_str(), ao_pressionar);
    mapa.erase(it);
}

}  // namespace casca::gtk
