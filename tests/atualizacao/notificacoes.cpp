/*
 * Runs a test notification server and file manager on a private D-Bus bus. The constructor
 * registers both interfaces and claims their well-known names; from then on GDBus calls chamada
 * and chamada_arquivos on the bus's thread for each incoming method call. Those handlers decode
 * the arguments and pass them to registrar and registrar_mostrados, which append to vectors shared
 * under m_. The test thread reads copies of those vectors through recebidas and mostrados. clicar
 * works in the other direction: it emits the signals a desktop sends when a user picks an action,
 * so the program being tested sees a click.
 */
#include "atualizacao/notificacoes.hpp"

#include <gio/gio.h>

namespace teste {

namespace {

// GDBus checks and routes calls against this XML. Notify declares eight in-arguments and one out,
// so chamada can read children 0 to 5 by position, and its reply must be a single (u) tuple.
constexpr const char* INTERFACE = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

// Both methods are declared so both are accepted, but chamada_arquivos records only ShowItems;
// ShowFolders just gets the empty reply.
constexpr const char* INTERFACE_ARQUIVOS = R"XML(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

void chamada_arquivos(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* metodo,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer dados) {
    // dados is the ServidorNotificacoes that the constructor passed as user data when it
    // registered this object path.
    auto* s = static_cast<ServidorNotificacoes*>(dados);
    if (std::string(metodo) == "ShowItems") {
        GVariantIter* it = nullptr;
        const gchar* startup = nullptr;
        // The &s format borrows strings from params instead of copying them, so startup and each u
        // stay valid only while params lives; emplace_back copies them first. The as array comes
        // out as a heap iterator that must be freed.
        g_variant_get(params, "(as&s)", &it, &startup);
        std::vector<std::string> uris;
        const gchar* u = nullptr;
        while (g_variant_iter_next(it, "&s", &u)) uris.emplace_back(u);
        g_variant_iter_free(it);
        s->registrar_mostrados(uris);
    }
    // Every method, recorded or not, gets an empty reply, so a caller's synchronous call is always
    // answered.
    g_dbus_method_invocation_return_value(inv, nullptr);
}

void chamada(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* metodo, GVariant* params,
             GDBusMethodInvocation* inv, gpointer dados) {
    auto* s = static_cast<ServidorNotificacoes*>(dados);
    const std::string m = metodo;
    if (m == "Notify") {
        const gchar *app = nullptr, *icone = nullptr, *titulo = nullptr, *corpo = nullptr;
        guint32 substitui = 0;
        // Children are read by index in Notify order: 0 app name, 1 replaces id, 2 icon, 3
        // summary, 4 body. The app name and icon are read but not kept.
        g_variant_get_child(params, 0, "&s", &app);
        g_variant_get_child(params, 1, "u", &substitui);
        g_variant_get_child(params, 2, "&s", &icone);
        g_variant_get_child(params, 3, "&s", &titulo);
        g_variant_get_child(params, 4, "&s", &corpo);
        // A nonzero replaces id becomes the notification's id, so registrar keeps it instead of
        // allocating a new one.
        Notificacao n{titulo ? titulo : "", corpo ? corpo : "", {}, substitui};
        // Actions come as pairs: key, label.
        GVariant* acoes = g_variant_get_child_value(params, 5);
        // The array holds key, label pairs, and the i + 1 bound skips a trailing key that has no
        // label. With four children it reads keys at 0 and 2; with three it reads only 0.
        for (gsize i = 0; i + 1 < g_variant_n_children(acoes); i += 2) {
            const gchar* chave = nullptr;
            g_variant_get_child(acoes, i, "&s", &chave);
            n.acoes.emplace_back(chave ? chave : "");
        }
        // g_variant_get_child_value returns a new reference, which is released here.
        g_variant_unref(acoes);
        // registrar locks m_, because this runs on the bus's thread while the test reads from its
        // own.
        const unsigned id = s->registrar(std::move(n));
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
        const gchar* caps[] = {"body", "actions", nullptr};
        // The nullptr entry ends the string array that the ^as format reads.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "teste", "selvarine", "1", "1.2"));
    } else {
        // CloseNotification and any other method are acknowledged with an empty reply and leave no
        // record.
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
}

}  // namespace

ServidorNotificacoes::ServidorNotificacoes() {
    // The setup function receives the private bus connection. The static vtables outlive every
    // registration, and this is the user data for both handlers. Interfaces are registered before
    // any name is requested. A nonempty return reports failure, naming the first well-known name
    // that could not be owned.
    barramento_.emplace(BarramentoPrivado::Servicos::DaMaquina, [this](GDBusConnection* con) -> std::string {
        static const GDBusInterfaceVTable vt = {chamada, nullptr, nullptr, {}};
        static const GDBusInterfaceVTable vt_arquivos = {chamada_arquivos, nullptr, nullptr, {}};
        BarramentoPrivado::registrar(con, "/org/freedesktop/Notifications", INTERFACE, &vt, this);
        BarramentoPrivado::registrar(con, "/org/freedesktop/FileManager1", INTERFACE_ARQUIVOS, &vt_arquivos, this);
        for (const char* nome : {"org.freedesktop.Notifications", "org.freedesktop.FileManager1"})
            if (auto e = BarramentoPrivado::pedir_nome(con, nome); !e.empty()) return "servidor de notificações: " + e;
        return {};
    });
}

ServidorNotificacoes::~ServidorNotificacoes() = default;

std::vector<Notificacao> ServidorNotificacoes::recebidas() {
    std::lock_guard lk(m_);
    return recebidas_;
}

void ServidorNotificacoes::limpar() {
    std::lock_guard lk(m_);
    recebidas_.clear();
}

// An id of 0 means a new notification, so proximo_ supplies one starting at 1. A replacing Notify
// keeps its id and is appended as another entry, so recebidas can list the same id twice.
unsigned ServidorNotificacoes::registrar(Notificacao n) {
    std::lock_guard lk(m_);
    if (n.id == 0) n.id = proximo_++;
    const unsigned id = n.id;
    recebidas_.push_back(std::move(n));
    return id;
}

void ServidorNotificacoes::registrar_mostrados(const std::vector<std::string>& uris) {
    std::lock_guard lk(m_);
    mostrados_.insert(mostrados_.end(), uris.begin(), uris.end());
}

std::vector<std::string> ServidorNotificacoes::mostrados() {
    std::lock_guard lk(m_);
    return mostrados_;
}

void ServidorNotificacoes::clicar(unsigned id, const std::string& acao) {
    // The lambda captures id and acao by reference, so it relies on executar having run it before
    // clicar returns. ActionInvoked is sent before the close, and the null destination broadcasts
    // both signals.
    barramento_->executar([&](GDBusConnection* con) {
        g_dbus_connection_emit_signal(con, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "ActionInvoked", g_variant_new("(us)", id, acao.c_str()), nullptr);
        // Reason 2: dismissed by the user.
        g_dbus_connection_emit_signal(con, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "NotificationClosed", g_variant_new("(uu)", id, 2u), nullptr);
        // Flushing ensures both signals have left the connection before the test goes on to check
        // the program's reaction.
        g_dbus_connection_flush_sync(con, nullptr, nullptr);
    });
}

}  // namespace teste
