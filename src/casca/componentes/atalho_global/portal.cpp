#include "casca/componentes/atalho_global/portal.hpp"

#include <gio/gio.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "casca/protegido.hpp"

namespace casca::atalho_global {

namespace {

constexpr const char* DESKTOP = "org.freedesktop.portal.Desktop";
constexpr const char* CAMINHO_DESKTOP = "/org/freedesktop/portal/desktop";
constexpr const char* ATALHOS = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* PEDIDO = "org.freedesktop.portal.Request";

// Keys of the accelerators that are neither letters, digits nor F keys, by
// their keysym names.
struct Simbolo {
    const char* codigo;
    const char* keysym;
};
constexpr Simbolo SIMBOLOS[] = {
    {"Space", "space"},         {"Tab", "Tab"},
    {"Enter", "Return"},        {"Escape", "Escape"},
    {"Backspace", "BackSpace"}, {"Delete", "Delete"},
    {"Insert", "Insert"},       {"Home", "Home"},
    {"End", "End"},             {"PageUp", "Page_Up"},
    {"PageDown", "Page_Down"},  {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},      {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},    {"Equal", "equal"},
    {"Minus", "minus"},         {"Comma", "comma"},
    {"Period", "period"},       {"Slash", "slash"},
    {"Backslash", "backslash"}, {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"},    {"Backquote", "grave"},
    {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"},
};

std::string keysym(std::string_view codigo) {
    if (codigo.size() == 4 && codigo.starts_with("Key"))
        return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(codigo[3]))));
    if (codigo.size() == 6 && codigo.starts_with("Digit")) return std::string(codigo.substr(5));
    for (const auto& s : SIMBOLOS)
        if (codigo == s.codigo) return s.keysym;
    return std::string(codigo);  // "F1" … "F24" are their own keysym names
}

std::string token() {
    return "selv" + std::to_string(g_random_int()) + std::to_string(g_random_int());
}

// A D-Bus error as the portal (or the bus) gave it: its name and its text.
std::string texto_erro(GError* e) {
    if (!e) return "erro desconhecido";
    std::string nome;
    if (gchar* n = g_dbus_error_get_remote_error(e)) {
        nome = n;
        g_free(n);
    }
    g_dbus_error_strip_remote_error(e);
    return nome.empty() ? std::string(e->message) : nome + ": " + e->message;
}

}  // namespace

std::string gatilho_portal(const Atalho& a) {
    std::string s;
    if (a.modificadores & Atalho::Controle) s += "CTRL+";
    if (a.modificadores & Atalho::Alt) s += "ALT+";
    if (a.modificadores & Atalho::Shift) s += "SHIFT+";
    if (a.modificadores & Atalho::Super) s += "LOGO+";
    return s + keysym(a.tecla);
}

// Everything the callbacks need, shared with them through weak references:
// once the session object goes, a late reply finds nothing and does nothing.
struct SessaoPortal::Estado : std::enable_shared_from_this<SessaoPortal::Estado> {
    SessaoPortal::Pedido pedido;
    AoResultado resultado;
    AoAtivar ativar;
    GDBusConnection* con = nullptr;
    GCancellable* cancelar = g_cancellable_new();
    std::string remetente;       // the connection's unique name as the portal writes it in paths
    std::string caminho_pedido;  // the Request object awaited now
    guint resposta = 0;          // subscription to that Request's Response
    guint ativado = 0, desativado = 0;
    std::string sessao;  // the session's object path, once created
    bool terminado = false;  // the result was given

    ~Estado() {
        g_cancellable_cancel(cancelar);
        g_object_unref(cancelar);
        if (!con) return;
        if (resposta) g_dbus_connection_signal_unsubscribe(con, resposta);
        if (ativado) g_dbus_connection_signal_unsubscribe(con, ativado);
        if (desativado) g_dbus_connection_signal_unsubscribe(con, desativado);
        if (!sessao.empty()) {
            // Leaving the session ends its shortcuts; the portal would also
            // notice the connection's end.
            GDBusMessage* m = g_dbus_message_new_method_call(DESKTOP, sessao.c_str(), "org.freedesktop.portal.Session",
                                                             "Close");
            g_dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
            g_dbus_connection_send_message(con, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref(m);
        }
        g_dbus_connection_flush_sync(con, nullptr, nullptr);
        g_dbus_connection_close_sync(con, nullptr, nullptr);
        g_object_unref(con);
    }

    void terminar(std::expected<void, std::string> r) {
        if (terminado) return;
        terminado = true;
        if (resposta) {
            g_dbus_connection_signal_unsubscribe(con, resposta);
            resposta = 0;
        }
        if (resultado) protegido("falha no atalho global", [&] { resultado(std::move(r)); });
    }
};

namespace {

using Estado = SessaoPortal::Estado;
using Forte = std::shared_ptr<Estado>;
using Fraco = std::weak_ptr<Estado>;
using AoResponder = void (*)(const Forte&, guint codigo, GVariant* resultados);

std::string caminho_pedido(const Estado& e, const std::string& tk) {
    return std::string(CAMINHO_DESKTOP) + "/request/" + e.remetente + "/" + tk;
}

// Waits for the Response of the Request at e->caminho_pedido. Subscribed before
// the call that creates the request: a portal may send its answer before the
// reply to the call itself reaches this side.
void aguardar_resposta(const Forte& e, AoResponder ao_responder) {
    if (e->resposta) g_dbus_connection_signal_unsubscribe(e->con, e->resposta);
    struct Espera {
        Fraco e;
        AoResponder f;
    };
    e->resposta = g_dbus_connection_signal_subscribe(
        e->con, DESKTOP, PEDIDO, "Response", e->caminho_pedido.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
            auto* espera = static_cast<Espera*>(p);
            auto e = espera->e.lock();
            if (!e || e->terminado || !e->resposta || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})")))
                return;
            guint codigo = 2;
            GVariant* resultados = nullptr;
            g_variant_get(params, "(u@a{sv})", &codigo, &resultados);
            g_dbus_connection_signal_unsubscribe(e->con, e->resposta);
            e->resposta = 0;
            const AoResponder f = espera->f;  // the unsubscription may have freed espera
            protegido("falha no atalho global", [&] { f(e, codigo, resultados); });
            g_variant_unref(resultados);
        },
        new Espera{e, ao_responder}, [](gpointer p) { delete static_cast<Espera*>(p); });
}

// Calls a portal method that creates a Request (its reply is the request's
// path), after subscribing to the request's Response. A failed call ends the
// registration with `falha` and the error; a request path other than the one
// foreseen (a portal that ignores handle_token) is waited on instead.
void pedir(const Forte& e, const char* metodo, GVariant* params, const std::string& tk, AoResponder ao_responder,
           std::string falha) {
    e->caminho_pedido = caminho_pedido(*e, tk);
    aguardar_resposta(e, ao_responder);
    struct Chamada {
        Fraco e;
        AoResponder f;
        std::string falha;
        std::string previsto;  // the request path foreseen for this call
    };
    g_dbus_connection_call(
        e->con, DESKTOP, CAMINHO_DESKTOP, ATALHOS, metodo, params, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
        e->cancelar,
        [](GObject* origem, GAsyncResult* res, gpointer p) {
            std::unique_ptr<Chamada> c(static_cast<Chamada*>(p));
            GError* erro = nullptr;
            GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(origem), res, &erro);
            auto e = c->e.lock();
            if (!r) {
                const bool cancelado = g_error_matches(erro, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                std::string texto = texto_erro(erro);
                g_error_free(erro);
                if (e && !cancelado) e->terminar(std::unexpected(c->falha + texto));
                return;
            }
            const gchar* caminho = nullptr;
            g_variant_get(r, "(&o)", &caminho);
            // Only while this call's request is still the one awaited: its
            // Response may have come first and the next step begun.
            if (e && !e->terminado && e->resposta && caminho && e->caminho_pedido == c->previsto &&
                c->previsto != caminho) {
                e->caminho_pedido = caminho;
                aguardar_resposta(e, c->f);
            }
            g_variant_unref(r);
        },
        new Chamada{e, ao_responder, std::move(falha), e->caminho_pedido});
}

GVariant* opcoes_com_token(const std::string& tk, const char* outra_chave = nullptr, const std::string& outro = {}) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(tk.c_str()));
    if (outra_chave) g_variant_builder_add(&b, "{sv}", outra_chave, g_variant_new_string(outro.c_str()));
    return g_variant_builder_end(&b);
}

void vinculado(const Forte& e, guint codigo, GVariant* resultados) {
    const std::string& a = e->pedido.atalho;
    if (codigo == 1) {
        e->terminar(std::unexpected("o usuário recusou o atalho global " + a + " (o portal respondeu 1)"));
        return;
    }
    if (codigo != 0) {
        e->terminar(std::unexpected("o portal não registrou o atalho global " + a + " (resposta " +
                                    std::to_string(codigo) + ")"));
        return;
    }
    // The shortcuts bound are a subset of those asked for, possibly empty: a
    // user may confirm the dialog with the shortcut switched off.
    if (GVariant* lista = g_variant_lookup_value(resultados, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
        bool presente = false;
        const gsize n = g_variant_n_children(lista);
        for (gsize i = 0; i < n && !presente; ++i) {
            const gchar* id = nullptr;
            g_variant_get_child(lista, i, "(&s@a{sv})", &id, nullptr);
            presente = id && e->pedido.id == id;
        }
        g_variant_unref(lista);
        if (!presente) {
            e->terminar(std::unexpected("o usuário não ativou o atalho global " + a +
                                        " (o portal respondeu sem ele)"));
            return;
        }
    }
    e->terminar({});
}

void vincular(const Forte& e) {
    const std::string tk = token();
    GVariantBuilder atalhos;
    g_variant_builder_init(&atalhos, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantBuilder dados;
    g_variant_builder_init(&dados, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&dados, "{sv}", "description", g_variant_new_string(e->pedido.descricao.c_str()));
    g_variant_builder_add(&dados, "{sv}", "preferred_trigger", g_variant_new_string(e->pedido.gatilho.c_str()));
    g_variant_builder_add(&atalhos, "(s@a{sv})", e->pedido.id.c_str(), g_variant_builder_end(&dados));
    GVariant* params = g_variant_new("(o@a(sa{sv})s@a{sv})", e->sessao.c_str(), g_variant_builder_end(&atalhos), "",
                                     opcoes_com_token(tk));
    pedir(e, "BindShortcuts", params, tk, vinculado,
          "o portal recusou o pedido do atalho global " + e->pedido.atalho + ": ");
}

void sessao_criada(const Forte& e, guint codigo, GVariant* resultados) {
    if (codigo != 0) {
        e->terminar(std::unexpected("o portal não criou a sessão de atalhos globais (resposta " +
                                    std::to_string(codigo) + ")"));
        return;
    }
    // The portal writes the handle as a text; an object path is read as well.
    GVariant* v = g_variant_lookup_value(resultados, "session_handle", nullptr);
    std::string sessao;
    if (v && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)))
        sessao = g_variant_get_string(v, nullptr);
    if (v) g_variant_unref(v);
    if (!g_variant_is_object_path(sessao.c_str())) {
        e->terminar(std::unexpected(std::string("o portal criou a sessão de atalhos globais sem um caminho válido")));
        return;
    }
    e->sessao = std::move(sessao);
    vincular(e);
}

void criar_sessao(const Forte& e) {
    const std::string tk = token();
    GVariant* params = g_variant_new("(@a{sv})", opcoes_com_token(tk, "session_handle_token", token()));
    pedir(e, "CreateSession", params, tk, sessao_criada,
          "o desktop não oferece o portal de atalhos globais (org.freedesktop.portal.GlobalShortcuts): ");
}

// Presses (Activated) or releases (Deactivated) of this session's shortcut.
guint ouvir(const Forte& e, const char* sinal, bool pressionado) {
    struct Escuta {
        Fraco e;
        bool pressionado;
    };
    return g_dbus_connection_signal_subscribe(
        e->con, DESKTOP, ATALHOS, sinal, CAMINHO_DESKTOP, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
            auto* escuta = static_cast<Escuta*>(p);
            auto e = escuta->e.lock();
            if (!e || e->sessao.empty() || !g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
            const gchar *sessao = nullptr, *id = nullptr;
            g_variant_get(params, "(&o&st@a{sv})", &sessao, &id, nullptr, nullptr);
            const bool pressionado = escuta->pressionado;
            if (e->sessao == sessao && e->pedido.id == id && e->ativar)
                protegido("falha no atalho global", [&] { e->ativar(pressionado); });
        },
        new Escuta{e, pressionado}, [](gpointer p) { delete static_cast<Escuta*>(p); });
}

}  // namespace

std::expected<std::unique_ptr<SessaoPortal>, std::string> SessaoPortal::abrir(Pedido p, AoResultado resultado,
                                                                              AoAtivar ativar) {
    GError* erro = nullptr;
    gchar* endereco = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &erro);
    GDBusConnection* con = nullptr;
    if (endereco) {
        // A connection of its own: the application's id is told to the portal
        // before any other call on it, and no other user of the shared bus
        // connection can have called a portal first.
        con = g_dbus_connection_new_for_address_sync(
            endereco,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &erro);
        g_free(endereco);
    }
    if (!con) {
        std::string texto = erro ? erro->message : "?";
        if (erro) g_error_free(erro);
        return std::unexpected("sem barramento de sessão do D-Bus para o portal de atalhos globais: " + texto);
    }
    auto e = std::make_shared<Estado>();
    e->pedido = std::move(p);
    e->resultado = std::move(resultado);
    e->ativar = std::move(ativar);
    e->con = con;
    e->remetente = g_dbus_connection_get_unique_name(con) + 1;  // without ":"
    for (auto& ch : e->remetente)
        if (ch == '.') ch = '_';
    e->ativado = ouvir(e, "Activated", true);
    e->desativado = ouvir(e, "Deactivated", false);
    // The portal's registry learns who the host application is (newer
    // portals; older ones do not know the call, which changes nothing).
    g_dbus_connection_call(
        con, DESKTOP, CAMINHO_DESKTOP, "org.freedesktop.host.portal.Registry", "Register",
        g_variant_new("(s@a{sv})", e->pedido.id_app.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, e->cancelar,
        [](GObject* origem, GAsyncResult* res, gpointer p) {
            std::unique_ptr<Fraco> fraco(static_cast<Fraco*>(p));
            GError* erro = nullptr;
            GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(origem), res, &erro);
            if (r) g_variant_unref(r);
            const bool cancelado = erro && g_error_matches(erro, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (erro) g_error_free(erro);
            auto e = fraco->lock();
            if (e && !cancelado) criar_sessao(e);
        },
        new Fraco(e));
    return std::unique_ptr<SessaoPortal>(new SessaoPortal(std::move(e)));
}

SessaoPortal::~SessaoPortal() = default;

}  // namespace casca::atalho_global
