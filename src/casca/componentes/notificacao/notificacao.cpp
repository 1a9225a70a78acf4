/*
 * Shows desktop notifications through libnotify, both for the application (mostrar) and for the
 * page's "plugin:notification" commands (Notificacao::comando). Every libnotify call and the
 * process-wide tables (the default click action and the list of live notifications) are guarded by
 * one global mutex. Each page notification is shown, then recorded in the component's shared
 * Estado under its id until the server's "closed" signal or fechar removes it. Estado is reached
 * from signal handlers only through a weak pointer, so handlers that fire after the component is
 * destroyed do nothing. Lock order where both are held: the libnotify mutex first, then Estado::m.
 */
#include "casca/componentes/notificacao/notificacao.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <deque>
#include <exception>

#include "casca/argumentos.hpp"
#include "comum/texto.hpp"

namespace casca::notificacao {

// Shared by the component and its "closed" handlers; the component holds the only strong pointer,
// so the handlers' weak pointers expire with it.
struct Notificacao::Estado {
    std::mutex m;
    std::map<std::int64_t, Ativa> ativas;
    // Next id for a notification whose options carry none; ids start at 1 and it advances even
    // when the caller supplies its own id.
    std::int64_t proximo = 1;
};

namespace {

// libnotify keeps process-wide state: one caller at a time.
std::mutex& trava_libnotify() {
    // A function-local static, so it is built on first use, whatever order other statics are
    // initialised in.
    static std::mutex m;
    return m;
}

// Caller holds trava_libnotify; once libnotify is initialised, later calls return without
// initialising it again.
bool iniciar_libnotify() {
    if (notify_is_initted()) return true;
    return notify_init(NOME_PRODUTO);
}

// The application's default action, for notifications that name none (under
// trava_libnotify).
Acao& acao_padrao() {
    // Empty until Notificacao::iniciar installs one, and reset to empty by the destructor; criar
    // copies it into each notification, so a later change does not affect notifications already
    // shown.
    static Acao a;
    return a;
}

// Shown notifications are kept until the server reports them closed: a click
// reaches only a notification that is still alive. A server that never closes
// them leaves at most this many behind (under trava_libnotify).
constexpr std::size_t MAXIMO_VIVAS = 32;
// Each entry owns the one reference that notify_notification_new returned, oldest first.
std::deque<NotifyNotification*>& vivas() {
    static std::deque<NotifyNotification*> v;
    return v;
}

// Takes over the caller's reference to n; the caller must hold trava_libnotify.
void guardar_viva(NotifyNotification* n) {
    auto& v = vivas();
    v.push_back(n);
    // The lambda has no captures, so the unary plus turns it into a plain function pointer that
    // G_CALLBACK can take.
    g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* fechada, gpointer) {
                         NotifyNotification* soltar = nullptr;
                         {
                             std::lock_guard lk(trava_libnotify());
                             auto& lista = vivas();
                             auto it = std::find(lista.begin(), lista.end(), fechada);
                             // Already trimmed from the list below, so its reference was dropped
                             // there and must not be dropped again.
                             if (it == lista.end()) return;
                             lista.erase(it);
                             soltar = fechada;
                         }
                         g_object_unref(soltar);  // the signal holds its own reference while it runs
                     }),
                     nullptr);
    // Drops the oldest references first: with 32 kept, showing a 33rd removes the first one shown;
    // its click then no longer reaches the application.
    while (v.size() > MAXIMO_VIVAS) {
        g_object_unref(v.front());
        v.pop_front();
    }
}

// The default action: what a click on the notification does.
void definir_clique(NotifyNotification* n, Acao a) {
    // With no action, no "default" action is added and a click does nothing beyond what the server
    // itself does.
    if (!a) return;
    // The label is not shown for the default action, but it may not be empty.
    notify_notification_add_action(
        n, "default", NOME_PRODUTO, +[](NotifyNotification*, char*, gpointer p) {
            // Exceptions are caught here so none crosses the C signal callback.
            auto* f = static_cast<Acao*>(p);
            try {
                (*f)();
            } catch (const std::exception& e) {
                comum::log_linha("[casca] ", std::string("ação da notificação: ") + e.what());
            } catch (...) {
                comum::log_linha("[casca] ", "ação da notificação falhou");
            }
        },
        new Acao(std::move(a)), [](gpointer p) { delete static_cast<Acao*>(p); });
}

// The caller must hold trava_libnotify, because acao_padrao is read here; the returned
// notification carries one reference that the caller owns.
NotifyNotification* criar(const std::string& titulo, const std::optional<std::string>& corpo, Acao ao_clicar) {
    NotifyNotification* n = notify_notification_new(titulo.c_str(), corpo ? corpo->c_str() : nullptr, nullptr);
    // Ties the notification to the application's desktop file, so the server can show its name and
    // icon.
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(IDENTIDADE));
    notify_notification_set_app_name(n, NOME_PRODUTO);
    // A click runs the caller's action; when that is empty, it runs a copy of the application's
    // default action.
    definir_clique(n, ao_clicar ? std::move(ao_clicar) : acao_padrao());
    return n;
}

// On failure, returns the server's error text, or a fixed text when libnotify gave no GError; the
// GError is freed either way.
std::expected<void, std::string> exibir(NotifyNotification* n) {
    GError* e = nullptr;
    if (notify_notification_show(n, &e)) return {};
    std::string texto = e ? e->message : "a notificação não pôde ser exibida";
    if (e) g_error_free(e);
    return std::unexpected(texto);
}

// Defines window.__CASCA__.notification once, frozen. A string option becomes {title: string}, and
// removeActive turns bare numbers into {id} objects before they are sent.
constexpr const char* SCRIPT = R"JS((function () {
  var C = window.__CASCA__;
  if (!C || C.notification) return;
  function chamar(cmd, args) { return C.invoke('plugin:notification|' + cmd, args || {}); }
  function opcoes(o) { return typeof o === 'string' ? { title: o } : (o || {}); }
  var api = {
    isPermissionGranted: function () { return chamar('is_permission_granted'); },
    requestPermission: function () { return chamar('request_permission'); },
    permissionState: function () { return chamar('permission_state'); },
    checkPermissions: function () { return chamar('check_permissions'); },
    sendNotification: function (o) { return chamar('notify', { options: opcoes(o) }); },
    show: function (o) { return chamar('show', { options: opcoes(o) }); },
    batch: function (lista) { return chamar('batch', { notifications: (lista || []).map(opcoes) }); },
    getActive: function () { return chamar('get_active'); },
    getPending: function () { return chamar('get_pending'); },
    cancel: function (ids) { return chamar('cancel', { notifications: ids || [] }); },
    removeActive: function (lista) {
      return chamar('remove_active', { notifications: (lista || []).map(function (x) {
        return typeof x === 'number' ? { id: x } : x; }) });
    },
    registerActionTypes: function (tipos) { return chamar('register_action_types', { types: tipos || [] }); },
    registerListener: function (ev) { return chamar('register_listener', { event: ev }); },
    removeListener: function (ev) { return chamar('remove_listener', { event: ev }); },
    createChannel: function (canal) { return chamar('create_channel', canal || {}); },
    removeChannel: function (id) { return chamar('delete_channel', { id: id }); },
    channels: function () { return chamar('list_channels'); }
  };
  Object.defineProperty(C, 'notification', { value: Object.freeze(api), enumerable: true });
})();)JS";

// Title and body of a notification's options; the product's name when it has no title.
std::expected<std::pair<std::string, std::optional<std::string>>, std::string> ler_opcoes(const Json& o) {
    // A null title or body counts as absent. For example, {"title": null, "body": "x"} gives the
    // product name as title and "x" as body, while {"title": 5} is rejected.
    if (!o.is_object()) return std::unexpected(std::string("invalid notification options: expected an object"));
    std::string titulo = NOME_PRODUTO;
    std::optional<std::string> corpo;
    if (auto it = o.find("title"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(std::string("invalid notification title: expected a string"));
        titulo = it->get<std::string>();
    }
    if (auto it = o.find("body"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(std::string("invalid notification body: expected a string"));
        corpo = it->get<std::string>();
    }
    return std::pair{std::move(titulo), std::move(corpo)};
}

// The options of a notify/show call: under "options", else the argument object itself.
Json opcoes_da_chamada(const ChamadaPagina& c) {
    // When the call has neither an "options" value nor an argument object, an empty object is
    // used, which gives a title-only notification under the product name.
    if (const Json* o = args::valor(c, "options")) return *o;
    if (const Json* o = args::objeto(c)) return *o;
    return Json::object();
}

// Data for a notification's "closed" handler: a weak link to Estado and the id to remove; it is
// freed when the handler is disconnected.
struct Fechada {
    std::weak_ptr<void> estado;
    std::int64_t id;
};

}  // namespace

// Holds trava_libnotify across creation and display; a shown notification goes to the live list,
// and a failed one has its reference dropped at once.
std::expected<void, std::string> mostrar(const std::string& titulo, const std::optional<std::string>& corpo,
                                         Acao ao_clicar) {
    std::lock_guard lk(trava_libnotify());
    if (!iniciar_libnotify()) return std::unexpected(std::string("libnotify não pôde ser iniciada"));
    NotifyNotification* n = criar(titulo, corpo, std::move(ao_clicar));
    auto r = exibir(n);
    if (r)
        guardar_viva(n);
    else
        g_object_unref(n);
    return r;
}

// Sync D-Bus round trip asking whether anyone owns org.freedesktop.Notifications, with a 2000 ms
// timeout; any failure to connect or to get a reply counts as no server.
bool servidor_disponivel() {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) {
        if (e) g_error_free(e);
        return false;
    }
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.freedesktop.Notifications"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (!r) return false;
    gboolean tem = FALSE;
    g_variant_get(r, "(b)", &tem);
    g_variant_unref(r);
    return tem;
}

Notificacao::Notificacao(std::function<void(App&)> ao_clicar)
    : estado_(std::make_shared<Estado>()), ao_clicar_(std::move(ao_clicar)) {}

void Notificacao::iniciar(App& app) {
    if (!ao_clicar_) return;
    std::lock_guard lk(trava_libnotify());
    // Captures app by reference, so the App must outlive this component; the destructor clears the
    // action again.
    acao_padrao() = [&app, f = ao_clicar_] { f(app); };
}

// Clears the default action before dropping the active notifications' references; their "closed"
// handlers then find the weak pointer expired.
Notificacao::~Notificacao() {
    if (ao_clicar_) {
        std::lock_guard lk(trava_libnotify());
        acao_padrao() = nullptr;
    }
    std::lock_guard lk(estado_->m);
    for (auto& [id, a] : estado_->ativas) g_object_unref(static_cast<NotifyNotification*>(a.objeto));
    estado_->ativas.clear();
}

std::string Notificacao::script_pagina() const { return SCRIPT; }

// Each entry is {id, title} plus "body" only when there is one, ordered by id because ativas is a
// std::map.
std::vector<Json> Notificacao::ativas() const {
    std::vector<Json> r;
    std::lock_guard lk(estado_->m);
    for (auto& [id, a] : estado_->ativas) {
        Json j = {{"id", a.id}, {"title", a.titulo}};
        if (a.corpo) j["body"] = *a.corpo;
        r.push_back(std::move(j));
    }
    return r;
}

// Reads and validates the options before taking any lock, so invalid options use no id and show
// nothing.
std::expected<void, std::string> Notificacao::notificar(const Json& o) {
    auto lidas = ler_opcoes(o);
    if (!lidas) return std::unexpected(lidas.error());
    std::int64_t id;
    {
        std::lock_guard lk(estado_->m);
        id = estado_->proximo++;
        // An integer "id" in the options replaces the generated one; any other type is ignored.
        if (auto it = o.find("id"); it != o.end() && it->is_number_integer()) id = it->get<std::int64_t>();
    }
    // Held to the end of the function, so Estado::m below is taken while this lock is still held.
    std::lock_guard trava(trava_libnotify());
    if (!iniciar_libnotify()) return std::unexpected(std::string("libnotify não pôde ser iniciada"));
    NotifyNotification* n = criar(lidas->first, lidas->second, {});
    auto r = exibir(n);
    if (!r) {
        g_object_unref(n);
        return r;
    }
    // Kept as active until the server reports it closed.
    auto* dados = new Fechada{std::static_pointer_cast<void>(estado_), id};
    g_signal_connect_data(
        n, "closed",
        G_CALLBACK(+[](NotifyNotification*, gpointer p) {
            auto* f = static_cast<Fechada*>(p);
            auto e = std::static_pointer_cast<Estado>(f->estado.lock());
            // The component is gone; its destructor has already dropped the notification's
            // reference.
            if (!e) return;
            NotifyNotification* objeto = nullptr;
            {
                std::lock_guard lk(e->m);
                auto it = e->ativas.find(f->id);
                if (it == e->ativas.end()) return;
                objeto = static_cast<NotifyNotification*>(it->second.objeto);
                e->ativas.erase(it);
            }
            // The signal holds its own reference while it runs.
            g_object_unref(objeto);
        }),
        dados, +[](gpointer p, GClosure*) { delete static_cast<Fechada*>(p); }, GConnectFlags(0));
    std::lock_guard lk(estado_->m);
    // Reusing an id replaces the previous entry, whose reference is dropped before the new
    // notification takes its place.
    auto& slot = estado_->ativas[id];
    if (slot.objeto) g_object_unref(static_cast<NotifyNotification*>(slot.objeto));
    slot = Ativa{id, lidas->first, lidas->second, n};
    return {};
}

// Removes the entry under Estado::m, then asks the server to close it under the libnotify lock;
// the close error is ignored, and the entry's reference is dropped. An unknown id does nothing.
void Notificacao::fechar(std::int64_t id) {
    NotifyNotification* n = nullptr;
    {
        std::lock_guard lk(estado_->m);
        auto it = estado_->ativas.find(id);
        if (it == estado_->ativas.end()) return;
        n = static_cast<NotifyNotification*>(it->second.objeto);
        estado_->ativas.erase(it);
    }
    std::lock_guard trava(trava_libnotify());
    notify_notification_close(n, nullptr);
    g_object_unref(n);
}

// Answers every notification command and returns true; any other command is left unanswered and
// returns false.
bool Notificacao::comando(App&, const std::string& cmd, ChamadaPagina& c) {
    auto& r = c.responder;
    if (cmd == "notify" || cmd == "show") {
        auto ok = notificar(opcoes_da_chamada(c));
        if (ok)
            r.resolver(nullptr);
        else
            r.rejeitar(Json(ok.error()));
        return true;
    }
    if (cmd == "batch") {
        const Json* lista = args::valor(c, "notifications");
        if (!lista || !lista->is_array()) {
            r.rejeitar(Json(lista ? args::tipo_errado(cmd, "notifications", *lista, "an array of notifications")
                                  : args::faltou(cmd, "notifications")));
            return true;
        }
        // Stops at the first invalid or failed notification and rejects with its error; the
        // notifications shown before it stay shown.
        for (auto& o : *lista) {
            if (auto ok = notificar(o); !ok) {
                r.rejeitar(Json(ok.error()));
                return true;
            }
        }
        r.resolver(nullptr);
        return true;
    }
    // No permission is asked on this desktop: every permission query reports granted.
    if (cmd == "is_permission_granted") {
        r.resolver(true);
        return true;
    }
    if (cmd == "request_permission" || cmd == "permission_state" || cmd == "check_permissions") {
        r.resolver("granted");
        return true;
    }
    if (cmd == "get_active") {
        r.resolver(Json(ativas()));
        return true;
    }
    if (cmd == "get_pending") {
        r.resolver(Json::array());  // nothing is scheduled for later on this desktop
        return true;
    }
    if (cmd == "cancel" || cmd == "remove_active") {
        // cancel: a list of ids; remove_active: a list of ids or of {id} objects.
        if (const Json* lista = args::valor(c, "notifications"); lista && lista->is_array()) {
            // Entries that are neither an integer nor an object with an integer "id" are skipped
            // silently.
            for (auto& x : *lista) {
                if (x.is_number_integer())
                    fechar(x.get<std::int64_t>());
                else if (x.is_object() && x.contains("id") && x["id"].is_number_integer())
                    fechar(x["id"].get<std::int64_t>());
            }
        } else if (cmd == "remove_active") {
            // remove_active with no list closes every active notification; the ids are copied
            // first because fechar takes Estado::m itself.
            std::vector<std::int64_t> ids;
            {
                std::lock_guard lk(estado_->m);
                for (auto& [id, a] : estado_->ativas) ids.push_back(id);
            }
            for (auto id : ids) fechar(id);
        }
        r.resolver(nullptr);
        return true;
    }
    if (cmd == "register_listener" || cmd == "remove_listener" || cmd == "register_action_types") {
        // Notifications carry no actions here: nothing to listen for.
        r.resolver(nullptr);
        return true;
    }
    if (cmd == "create_channel" || cmd == "delete_channel" || cmd == "list_channels") {
        // Channel commands are rejected with SEM_CANAIS instead of being ignored.
        r.rejeitar(Json(SEM_CANAIS));
        return true;
    }
    return false;
}

std::unique_ptr<casca::Componente> componente() { return std::make_unique<Notificacao>(); }

}  // namespace casca::notificacao
