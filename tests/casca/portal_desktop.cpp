/*
 * Runs a test desktop portal on a private bus and records every call it receives. The
 * constructor's setup callback registers the shortcuts, registry and screenshot interfaces at one
 * object path, then optionally claims the portal's well-known name. PortalInterno's handlers run
 * on the bus thread; each records its call through registrar_chamada under m_ and answers
 * request-style methods by emitting Response on a request path built from the sender and its
 * handle_token. Test-thread methods read copies of the recorded vectors under the same lock, block
 * on cv_ in esperar, and reach the bus through executar.
 */
#include "casca/portal_desktop.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace teste {

namespace {

// Every interface is registered at this single path, and request and session paths are built under
// it.
constexpr const char* CAMINHO = "/org/freedesktop/portal/desktop";

// Introspection for the shortcuts interface; its version property is served by propriedade.
constexpr const char* XML_ATALHOS = R"XML(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

constexpr const char* XML_REGISTRO = R"XML(<node>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
  </interface>
</node>)XML";

constexpr const char* XML_CAPTURA = R"XML(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
  </interface>
</node>)XML";

constexpr const char* XML_SESSAO = R"XML(<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)XML";

// The sender's unique name as the portal writes it in object paths.
std::string remetente_em_caminho(const gchar* remetente) {
    // Drops the leading colon of a unique name and turns dots into underscores, so ":1.42" becomes
    // "1_42".
    std::string r = remetente[0] == ':' ? remetente + 1 : remetente;
    for (auto& c : r)
        if (c == '.') c = '_';
    return r;
}

// Yields an empty string when the options are null, the key is absent or its value is not a
// string; the borrowed "&s" text is copied before returning.
std::string texto_opcao(GVariant* opcoes, const char* chave) {
    const gchar* v = nullptr;
    if (opcoes && g_variant_lookup(opcoes, chave, "&s", &v) && v) return v;
    return {};
}

// Sends a request's Response to its caller, then flushes it: the caller gets
// it before the reply that names the request.
void responder(GDBusConnection* con, const gchar* destino, const std::string& pedido, guint codigo,
               GVariant* resultados) {
    // The "@a{sv}" conversion consumes the floating resultados, and the signal is sent only to
    // destino rather than broadcast.
    g_dbus_connection_emit_signal(con, destino, pedido.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", codigo, resultados), nullptr);
    // Flushing writes the signal out before any method reply the caller queues next, which fixes
    // the order in which the client sees them.
    g_dbus_connection_flush_sync(con, nullptr, nullptr);
}

// A floating empty dictionary, meant to be consumed by an "@a{sv}" conversion.
GVariant* vazio() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

}  // namespace

struct PortalInterno {
    // Handles Session.Close on the objects CreateSession registers and records the closed
    // session's path.
    static void sessao(GDBusConnection*, const gchar*, const gchar* caminho, const gchar*, const gchar*, GVariant*,
                       GDBusMethodInvocation* inv, gpointer dados) {
        auto* p = static_cast<PortalDesktop*>(dados);
        p->registrar_chamada("Close", [&] { p->fechadas_.emplace_back(caminho); });
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

    static void atalhos(GDBusConnection* con, const gchar* remetente, const gchar*, const gchar*, const gchar* metodo,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer dados) {
        auto* p = static_cast<PortalDesktop*>(dados);
        const std::string m = metodo;
        const std::string base = remetente_em_caminho(remetente);
        // With sender ":1.42", handle_token "t1" and session_handle_token "s1", the request path
        // is /org/freedesktop/portal/desktop/request/1_42/t1 and the session path is
        // /org/freedesktop/portal/desktop/session/1_42/s1.
        if (m == "CreateSession") {
            GVariant* opcoes = g_variant_get_child_value(params, 0);
            const std::string pedido = std::string(CAMINHO) + "/request/" + base + "/" + texto_opcao(opcoes, "handle_token");
            const std::string sessao =
                std::string(CAMINHO) + "/session/" + base + "/" + texto_opcao(opcoes, "session_handle_token");
            g_variant_unref(opcoes);
            // The vtable is static so that it outlives every session object registered with it.
            static const GDBusInterfaceVTable vt = {PortalInterno::sessao, nullptr, nullptr, {}};
            GDBusNodeInfo* no = g_dbus_node_info_new_for_xml(XML_SESSAO, nullptr);
            // The registration takes its own reference to the interface info, so the node info can
            // be released right after.
            const guint objeto =
                g_dbus_connection_register_object(con, sessao.c_str(), no->interfaces[0], &vt, p, nullptr, nullptr);
            g_dbus_node_info_unref(no);
            // Recorded before the Response goes out, so a test waiting on chamadas() never sees
            // the client move on first.
            p->registrar_chamada("CreateSession", [&] { p->objetos_.push_back(objeto); });
            GVariantBuilder r;
            g_variant_builder_init(&r, G_VARIANT_TYPE("a{sv}"));
            // Written as a text, as the real portal does.
            g_variant_builder_add(&r, "{sv}", "session_handle", g_variant_new_string(sessao.c_str()));
            // Response goes out ahead of the method reply that names the request.
            responder(con, remetente, pedido, 0, g_variant_builder_end(&r));
            g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", pedido.c_str()));
        } else if (m == "BindShortcuts") {
            const gchar *sessao = nullptr, *janela = nullptr;
            GVariant* lista = nullptr;
            GVariant* opcoes = nullptr;
            // "&o" and "&s" borrow from params, while "@" hands back new references to lista and
            // opcoes, which are released at the end.
            g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", &sessao, &lista, &janela, &opcoes);
            const std::string pedido = std::string(CAMINHO) + "/request/" + base + "/" + texto_opcao(opcoes, "handle_token");
            std::vector<PortalDesktop::AtalhoPedido> novos;
            GVariantBuilder vinculados;
            g_variant_builder_init(&vinculados, G_VARIANT_TYPE("a(sa{sv})"));
            // Each requested shortcut is echoed back with its description, and its
            // preferred_trigger is returned as trigger_description.
            for (gsize i = 0; i < g_variant_n_children(lista); ++i) {
                const gchar* id = nullptr;
                GVariant* d = nullptr;
                g_variant_get_child(lista, i, "(&s@a{sv})", &id, &d);
                PortalDesktop::AtalhoPedido a{sessao, id, texto_opcao(d, "description"),
                                              texto_opcao(d, "preferred_trigger"), janela};
                GVariantBuilder info;
                g_variant_builder_init(&info, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(&info, "{sv}", "description", g_variant_new_string(a.descricao.c_str()));
                g_variant_builder_add(&info, "{sv}", "trigger_description", g_variant_new_string(a.gatilho.c_str()));
                g_variant_builder_add(&vinculados, "(s@a{sv})", id, g_variant_builder_end(&info));
                novos.push_back(std::move(a));
                g_variant_unref(d);
            }
            // Sinking the array makes its reference count independent of the switch below. Whether
            // the Aceitar branch adds it to the results or another branch leaves it unused, the
            // single unref afterwards balances it.
            GVariant* todos = g_variant_builder_end(&vinculados);
            g_variant_ref_sink(todos);
            p->registrar_chamada("BindShortcuts", [&] {
                p->pedidos_.insert(p->pedidos_.end(), novos.begin(), novos.end());
            });
            guint codigo = 0;
            GVariantBuilder r;
            g_variant_builder_init(&r, G_VARIANT_TYPE("a{sv}"));
            // The response code tells the client what happened: 0 is success, with either the
            // echoed list or an empty list, 1 is cancelled and 2 is failure. For codes 1 and 2 the
            // results dictionary stays empty.
            switch (p->o_.vinculo) {
                case PortalDesktop::Vinculo::Aceitar:
                    g_variant_builder_add(&r, "{sv}", "shortcuts", todos);
                    break;
                case PortalDesktop::Vinculo::AceitarSem:
                    g_variant_builder_add(&r, "{sv}", "shortcuts",
                                          g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), nullptr, 0));
                    break;
                case PortalDesktop::Vinculo::Recusar:
                    codigo = 1;
                    break;
                case PortalDesktop::Vinculo::Falhar:
                    codigo = 2;
                    break;
            }
            responder(con, remetente, pedido, codigo, g_variant_builder_end(&r));
            g_variant_unref(todos);
            g_variant_unref(lista);
            g_variant_unref(opcoes);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", pedido.c_str()));
        } else {
            // Any other method name is answered with the standard UnknownMethod error.
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", metodo);
        }
    }

    // Every read of the version property gets 1, whatever property name is asked for.
    static GVariant* propriedade(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                 gpointer) {
        return g_variant_new_uint32(1);
    }

    // Records the application id passed to Register; its options dictionary is skipped by passing
    // null for "@a{sv}".
    static void registro(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         GDBusMethodInvocation* inv, gpointer dados) {
        auto* p = static_cast<PortalDesktop*>(dados);
        const gchar* app = nullptr;
        g_variant_get(params, "(&s@a{sv})", &app, nullptr);
        p->registrar_chamada("Register", [&] { p->apps_.emplace_back(app); });
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

    static void captura(GDBusConnection* con, const gchar* remetente, const gchar*, const gchar*, const gchar*,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer dados) {
        auto* p = static_cast<PortalDesktop*>(dados);
        GVariant* opcoes = g_variant_get_child_value(params, 1);
        gboolean interativa = FALSE;
        // If "interactive" is absent or not a boolean, interativa stays FALSE.
        g_variant_lookup(opcoes, "interactive", "b", &interativa);
        const std::string pedido = std::string(CAMINHO) + "/request/" + remetente_em_caminho(remetente) + "/" +
                                   texto_opcao(opcoes, "handle_token");
        g_variant_unref(opcoes);
        p->registrar_chamada("Screenshot", [&] { p->capturas_.push_back(interativa != FALSE); });
        // Returned first here: the capture's caller runs its loop only after the reply.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", pedido.c_str()));
        // The flush makes sure the reply has left before any Response, whether that Response is
        // sent now or later.
        g_dbus_connection_flush_sync(con, nullptr, nullptr);
        // A held capture keeps the caller and request path so that terminar_capturas can answer it
        // later on the bus thread.
        if (p->o_.segurar_captura) {
            std::lock_guard lk(p->m_);
            p->capturas_seguradas_.emplace_back(remetente, pedido);
            return;
        }
        responder_captura(p, con, remetente, pedido);
    }

    // Sends code 1 with empty results unless captura_png is set. When it is set, it sends code 0
    // with that file converted to a file URI under "uri".
    static void responder_captura(PortalDesktop* p, GDBusConnection* con, const std::string& remetente,
                                  const std::string& pedido) {
        GVariantBuilder r;
        g_variant_builder_init(&r, G_VARIANT_TYPE("a{sv}"));
        guint codigo = 1;
        if (!p->o_.captura_png.empty()) {
            gchar* uri = g_filename_to_uri(p->o_.captura_png.c_str(), nullptr, nullptr);
            g_variant_builder_add(&r, "{sv}", "uri", g_variant_new_string(uri));
            g_free(uri);
            codigo = 0;
        }
        g_dbus_connection_emit_signal(con, remetente.c_str(), pedido.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(u@a{sv})", codigo, g_variant_builder_end(&r)),
                                      nullptr);
        g_dbus_connection_flush_sync(con, nullptr, nullptr);
    }
};

PortalDesktop::PortalDesktop(const Opcoes& o) : o_(o) {
    // A bus that starts no service: with the session's usual configuration a
    // name nobody owns would start the machine's real portal.
    barramento_.emplace(BarramentoPrivado::Servicos::Nenhum, [this](GDBusConnection* con) -> std::string {
        // These vtables are static because they must outlive the registrations made inside the
        // callback.
        static const GDBusInterfaceVTable vt_atalhos = {PortalInterno::atalhos, PortalInterno::propriedade, nullptr, {}};
        static const GDBusInterfaceVTable vt_registro = {PortalInterno::registro, nullptr, nullptr, {}};
        static const GDBusInterfaceVTable vt_captura = {PortalInterno::captura, nullptr, nullptr, {}};
        // The screenshot interface is registered in every case; the other two depend on the
        // options.
        if (o_.atalhos) BarramentoPrivado::registrar(con, CAMINHO, XML_ATALHOS, &vt_atalhos, this);
        if (o_.registro) BarramentoPrivado::registrar(con, CAMINHO, XML_REGISTRO, &vt_registro, this);
        BarramentoPrivado::registrar(con, CAMINHO, XML_CAPTURA, &vt_captura, this);
        // The name is claimed only after the interfaces are registered, so a client that sees the
        // name also finds them. A non-empty return reports the failure.
        if (o_.nome)
            if (auto e = BarramentoPrivado::pedir_nome(con, "org.freedesktop.portal.Desktop"); !e.empty())
                return "desktop portal stand-in: " + e;
        return {};
    });
}

PortalDesktop::~PortalDesktop() = default;

// f runs while m_ is held, so its vectors change together with chamadas_. Notifying after the lock
// is released lets the woken esperar take the lock at once.
void PortalDesktop::registrar_chamada(const std::string& metodo, const std::function<void()>& f) {
    {
        std::lock_guard lk(m_);
        chamadas_.push_back(metodo);
        if (f) f();
    }
    cv_.notify_all();
}

std::vector<std::string> PortalDesktop::chamadas() {
    std::lock_guard lk(m_);
    return chamadas_;
}
std::vector<std::string> PortalDesktop::apps_registrados() {
    std::lock_guard lk(m_);
    return apps_;
}
std::vector<PortalDesktop::AtalhoPedido> PortalDesktop::atalhos_pedidos() {
    std::lock_guard lk(m_);
    return pedidos_;
}
std::vector<std::string> PortalDesktop::sessoes_fechadas() {
    std::lock_guard lk(m_);
    return fechadas_;
}
std::vector<bool> PortalDesktop::capturas() {
    std::lock_guard lk(m_);
    return capturas_;
}

// pred runs without m_ held because it normally calls the accessors, which lock the non-recursive
// m_ themselves. The loop absorbs spurious wakeups, and pred gets one last check after the
// deadline passes.
bool PortalDesktop::esperar(const std::function<bool()>& pred, std::chrono::seconds prazo) {
    const auto fim = std::chrono::steady_clock::now() + prazo;
    for (;;) {
        if (pred()) return true;
        std::unique_lock lk(m_);
        if (cv_.wait_until(lk, fim) == std::cv_status::timeout) {
            lk.unlock();
            return pred();
        }
    }
}

// The held list is swapped out under the lock and answered outside it. A capture held after the
// swap waits for a later call.
void PortalDesktop::terminar_capturas() {
    barramento_->executar([this](GDBusConnection* con) {
        std::vector<std::pair<std::string, std::string>> seguradas;
        {
            std::lock_guard lk(m_);
            seguradas.swap(capturas_seguradas_);
        }
        for (const auto& [remetente, pedido] : seguradas) PortalInterno::responder_captura(this, con, remetente, pedido);
    });
}

// With no session given, the loop takes the last recorded binding of id, so a later BindShortcuts
// of the same id wins. If nothing matches, it throws.
void PortalDesktop::pressionar(const std::string& id, const std::string& sessao) {
    std::string alvo = sessao;
    if (alvo.empty()) {
        std::lock_guard lk(m_);
        for (const auto& a : pedidos_)
            if (a.id == id) alvo = a.sessao;
    }
    if (alvo.empty()) throw std::runtime_error("no session bound the shortcut " + id);
    // Both signals are broadcast (null destination) with a timestamp in milliseconds of the
    // monotonic clock, read for each signal. The flush pushes them out before the call returns.
    barramento_->executar([&](GDBusConnection* con) {
        for (const char* sinal : {"Activated", "Deactivated"})
            g_dbus_connection_emit_signal(con, nullptr, CAMINHO, "org.freedesktop.portal.GlobalShortcuts", sinal,
                                          g_variant_new("(ost@a{sv})", alvo.c_str(), id.c_str(),
                                                        static_cast<guint64>(g_get_monotonic_time() / 1000), vazio()),
                                          nullptr);
        g_dbus_connection_flush_sync(con, nullptr, nullptr);
    });
}

}  // namespace teste
