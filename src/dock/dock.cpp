#include "dock/dock.hpp"

#include <gio/gio.h>

#include "comum/ajustes.hpp"
#include "comum/texto.hpp"

namespace dock {

std::string rotulo_badge(std::uint32_t quantidade) {
    if (quantidade == 0) return {};
    if (quantidade > 99) return "99+";
    return std::to_string(quantidade);
}

namespace {
// The launcher entry signal of the session bus (Unity launcher API, also read by
// Plasma's task manager and the GNOME dash extensions): count and its
// visibility, plus the label we show, for docks that can draw text.
void enviar_sinal(const std::string& rotulo, std::uint32_t quantidade) {
    GError* erro = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erro);
    if (!bus) {
        if (erro) g_error_free(erro);
        return;
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    gint64 contagem = quantidade > 99 ? 99 : quantidade;
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(contagem));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(!rotulo.empty()));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(rotulo.c_str()));
    // The entry names the application by its desktop file.
    const std::string app_uri = std::string("application://") + ajustes::IDENTIFICADOR + ".desktop";
    g_dbus_connection_emit_signal(bus, nullptr, "/com/selvarine/desktop", "com.canonical.Unity.LauncherEntry",
                                  "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &props), &erro);
    if (erro) g_error_free(erro);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}
}  // namespace

void definir_badge(casca::App& app, std::uint32_t quantidade) {
    if (!app.na_thread_principal()) {
        comum::log_linha("[dock] ", "badge ignorado: chamada fora da main thread");
        return;
    }
    enviar_sinal(rotulo_badge(quantidade), quantidade);
}

}  // namespace dock
