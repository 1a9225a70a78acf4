// How a web view composites its page. Pages of the data: scheme are the
// shell's own small static pages (the offline page); they are drawn without
// GPU compositing, which on a machine without a GPU (software GL) costs a
// large share of a core for every animated frame. Every other page gets the
// web view's own policy.
//
// The policy must be in place before a load starts: the page process that
// takes the new page (often a new one, for a page of another site) is set up
// with the settings of that moment, and a change at the commit comes too late
// to change how that page is drawn. So the shell sets it before every load it
// starts itself, a navigation that the page starts gets the web view's own
// policy back when it is decided, and the commit corrects what was missed.
#include "casca/gtk/interno.hpp"

namespace casca::gtk {

namespace {

constexpr const char* CHAVE_POLITICA = "selv-politica-aceleracao";

bool pagina_propria(const char* uri) { return uri && g_str_has_prefix(uri, "data:"); }

void aplicar(WebKitWebView* w, bool propria) {
    WebKitSettings* ajustes = webkit_web_view_get_settings(w);
    if (!ajustes) return;
    const auto padrao = static_cast<WebKitHardwareAccelerationPolicy>(
        GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), CHAVE_POLITICA)) - 1);
    const auto politica = propria ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : padrao;
    if (webkit_settings_get_hardware_acceleration_policy(ajustes) != politica)
        webkit_settings_set_hardware_acceleration_policy(ajustes, politica);
}

void ao_carregar(WebKitWebView* w, WebKitLoadEvent e, gpointer) {
    if (e == WEBKIT_LOAD_COMMITTED) aplicar(w, pagina_propria(webkit_web_view_get_uri(w)));
}

// Navigations that the page starts (the offline page going back to the web
// application): the web view's own policy, before the new page's process is
// chosen. A data: address here may be a frame of the page, which must not
// change how the whole page is drawn: it is left to the commit.
gboolean ao_decidir(WebKitWebView* w, WebKitPolicyDecision* dec, WebKitPolicyDecisionType tipo, gpointer) {
    if (tipo != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* acao = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(dec));
    auto* pedido = acao ? webkit_navigation_action_get_request(acao) : nullptr;
    const char* uri = pedido ? webkit_uri_request_get_uri(pedido) : nullptr;
    if (uri && !pagina_propria(uri)) aplicar(w, false);
    return FALSE;  // the decision itself belongs to the window's filter
}

}  // namespace

void conectar_composicao(WebKitWebView* w) {
    WebKitSettings* ajustes = webkit_web_view_get_settings(w);
    if (!ajustes) return;
    // Kept shifted by one: no data reads as 0.
    g_object_set_data(G_OBJECT(w), CHAVE_POLITICA,
                      GINT_TO_POINTER(static_cast<int>(webkit_settings_get_hardware_acceleration_policy(ajustes)) + 1));
    // The handlers read nothing but the web view they are called for, and go with it.
    g_signal_connect(w, "load-changed", G_CALLBACK(ao_carregar), nullptr);
    g_signal_connect(w, "decide-policy", G_CALLBACK(ao_decidir), nullptr);
}

void carregar_endereco(WebKitWebView* w, const char* uri) {
    aplicar(w, pagina_propria(uri));
    webkit_web_view_load_uri(w, uri);
}

}  // namespace casca::gtk
