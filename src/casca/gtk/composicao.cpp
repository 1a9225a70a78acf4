// How a web view composites its page. Pages of the data: scheme are the
// shell's own small static pages (the offline page); they are drawn without
// GPU compositing, which on a machine without a GPU (software GL) costs a
// large share of a core for every animated frame. Every other page gets the
// web view's own policy back when it commits.
#include "casca/gtk/interno.hpp"

namespace casca::gtk {

namespace {

constexpr const char* CHAVE_POLITICA = "selv-politica-aceleracao";

void ao_carregar(WebKitWebView* w, WebKitLoadEvent e, gpointer) {
    if (e != WEBKIT_LOAD_COMMITTED) return;
    const gchar* uri = webkit_web_view_get_uri(w);
    WebKitSettings* ajustes = webkit_web_view_get_settings(w);
    if (!ajustes) return;
    const auto propria = static_cast<WebKitHardwareAccelerationPolicy>(
        GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), CHAVE_POLITICA)) - 1);
    const auto politica = uri && g_str_has_prefix(uri, "data:") ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : propria;
    if (webkit_settings_get_hardware_acceleration_policy(ajustes) != politica)
        webkit_settings_set_hardware_acceleration_policy(ajustes, politica);
}

}  // namespace

void conectar_composicao(WebKitWebView* w) {
    WebKitSettings* ajustes = webkit_web_view_get_settings(w);
    if (!ajustes) return;
    // Kept shifted by one: no data reads as 0.
    g_object_set_data(G_OBJECT(w), CHAVE_POLITICA,
                      GINT_TO_POINTER(static_cast<int>(webkit_settings_get_hardware_acceleration_policy(ajustes)) + 1));
    // The handler reads nothing but the web view it is called for, and goes with it.
    g_signal_connect(w, "load-changed", G_CALLBACK(ao_carregar), nullptr);
}

}  // namespace casca::gtk
