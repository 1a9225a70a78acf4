#include "atualizacao/notificacoes.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <stdexcept>

#include "comum/processo.hpp"

namespace teste {

namespace {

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

constexpr const char* INTERFACE_ARQUIVOS = R"XML(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

void chamada_arquivos(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* metodo,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer dados) {
    auto* s = static_cast<ServidorNotificacoes*>(dados);
    if (std::string(metodo) == "ShowItems") {
        GVariantIter* it = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(params, "(as&s)", &it, &startup);
        std::vector<std::string> uris;
        const gchar* u = nullptr;
        while (g_variant_iter_next(it, "&s", &u)) uris.emplace_back(u);
        g_variant_iter_free(it);
        s->registrar_mostrados(uris);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

bool pedir_nome(GDBusConnection* con, const char* nome, GError** e) {
    GVariant* r = g_dbus_connection_call_sync(con, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", nome, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, e);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

void chamada(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* metodo, GVariant* params,
             GDBusMethodInvocation* inv, gpointer dados) {
    auto* s = static_cast<ServidorNotificacoes*>(dados);
    const std::string m = metodo;
    if (m == "Notify") {
        const gchar *app = nullptr, *icone = nullptr, *titulo = nullptr, *corpo = nullptr;
        guint32 substitui = 0;
        g_variant_get_child(params, 0, "&s", &app);
        g_variant_get_child(params, 1, "u", &substitui);
        g_variant_get_child(params, 2, "&s", &icone);
        g_variant_get_child(params, 3, "&s", &titulo);
        g_variant_get_child(params, 4, "&s", &corpo);
        Notificacao n{titulo ? titulo : "", corpo ? corpo : "", {}, substitui};
        // Actions come as pairs: key, label.
        GVariant* acoes = g_variant_get_child_value(params, 5);
        for (gsize i = 0; i + 1 < g_variant_n_children(acoes); i += 2) {
            const gchar* chave = nullptr;
            g_variant_get_child(acoes, i, "&s", &chave);
            n.acoes.emplace_back(chave ? chave : "");
        }
        g_variant_unref(acoes);
        const unsigned id = s->registrar(std::move(n));
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
        const gchar* caps[] = {"body", "actions", nullptr};
        g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "teste", "selvarine", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
}

}  // namespace

ServidorNotificacoes::ServidorNotificacoes() {
    comum::OpcoesProcesso o;
    o.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    o.saida = comum::Saida::pipe();
    o.erro = comum::Saida::nulo();
    auto filho = comum::iniciar_processo(o);
    if (!filho) throw std::runtime_error("dbus-daemon: " + filho.error());
    daemon_ = filho->pid;
    std::string endereco;
    char c;
    while (::read(filho->saida, &c, 1) == 1 && c != '\n') endereco += c;
    ::close(filho->saida);
    if (endereco.empty()) throw std::runtime_error("dbus-daemon não deu endereço");
    endereco_ = endereco;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", endereco.c_str(), 1);

    std::promise<std::string> pronto;
    auto futuro = pronto.get_future();
    contexto_ = g_main_context_new();
    laco_ = g_main_loop_new(contexto_, FALSE);
    t_ = std::thread([this, endereco, &pronto] {
        g_main_context_push_thread_default(contexto_);
        GError* e = nullptr;
        GDBusConnection* con = g_dbus_connection_new_for_address_sync(
            endereco.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        if (!con) {
            pronto.set_value(std::string("conexão: ") + (e ? e->message : "?"));
            return;
        }
        GDBusNodeInfo* no = g_dbus_node_info_new_for_xml(INTERFACE, nullptr);
        GDBusNodeInfo* no_arquivos = g_dbus_node_info_new_for_xml(INTERFACE_ARQUIVOS, nullptr);
        static const GDBusInterfaceVTable vt = {chamada, nullptr, nullptr, {}};
        static const GDBusInterfaceVTable vt_arquivos = {chamada_arquivos, nullptr, nullptr, {}};
        g_dbus_connection_register_object(con, "/org/freedesktop/Notifications", no->interfaces[0], &vt, this,
                                          nullptr, nullptr);
        g_dbus_connection_register_object(con, "/org/freedesktop/FileManager1", no_arquivos->interfaces[0],
                                          &vt_arquivos, this, nullptr, nullptr);
        if (!pedir_nome(con, "org.freedesktop.Notifications", &e) || !pedir_nome(con, "org.freedesktop.FileManager1", &e)) {
            pronto.set_value(std::string("RequestName: ") + (e ? e->message : "?"));
            return;
        }
        conexao_ = con;
        pronto.set_value("");
        g_main_loop_run(laco_);
        conexao_ = nullptr;
        g_dbus_node_info_unref(no_arquivos);
        g_dbus_node_info_unref(no);
        g_object_unref(con);
        g_main_context_pop_thread_default(contexto_);
    });
    auto erro = futuro.get();
    if (!erro.empty()) {
        t_.join();
        throw std::runtime_error("servidor de notificações: " + erro);
    }
}

ServidorNotificacoes::~ServidorNotificacoes() {
    if (laco_) {
        g_main_context_invoke(contexto_, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, laco_);
    }
    if (t_.joinable()) t_.join();
    if (laco_) g_main_loop_unref(laco_);
    if (contexto_) g_main_context_unref(contexto_);
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        (void)comum::esperar(daemon_);
    }
}

std::vector<Notificacao> ServidorNotificacoes::recebidas() {
    std::lock_guard lk(m_);
    return recebidas_;
}

void ServidorNotificacoes::limpar() {
    std::lock_guard lk(m_);
    recebidas_.clear();
}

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
    struct Clique {
        ServidorNotificacoes* s;
        unsigned id;
        std::string acao;
        std::promise<void> feito;
    } c{this, id, acao, {}};
    auto feito = c.feito.get_future();
    g_main_context_invoke(
        contexto_,
        [](gpointer p) -> gboolean {
            auto* c = static_cast<Clique*>(p);
            auto* con = static_cast<GDBusConnection*>(c->s->conexao_);
            if (con) {
                g_dbus_connection_emit_signal(con, nullptr, "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", "ActionInvoked",
                                              g_variant_new("(us)", c->id, c->acao.c_str()), nullptr);
                // Reason 2: dismissed by the user.
                g_dbus_connection_emit_signal(con, nullptr, "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", "NotificationClosed",
                                              g_variant_new("(uu)", c->id, 2u), nullptr);
                g_dbus_connection_flush_sync(con, nullptr, nullptr);
            }
            c->feito.set_value();
            return G_SOURCE_REMOVE;
        },
        &c);
    feito.wait();
}

}  // namespace teste
