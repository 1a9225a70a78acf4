/*
 * Passes named events between native code and pages. Page listeners made by listen are recorded in
 * pagina_ with their event and window label, and native ones made by ouvir in nativos_; both draw
 * their ids from proximo_. emitir calls the matching native callbacks first and then delivers one
 * script to each window listening for the event, while emit_to reaches a single window and only
 * when it listens. All page listeners of a window are dropped when it loads a new document or is
 * destroyed.
 */
#include "casca/componentes/eventos/eventos.hpp"

#include "casca/argumentos.hpp"
#include "comum/texto.hpp"

namespace casca::eventos {

namespace {

// Page side: the handlers of this page by event name, in a map without a
// prototype (an event named "constructor" or "__proto__" is a name like any
// other); the native side calls __receber with {event, payload} for every
// event this window listens for.
constexpr const char* SCRIPT = R"JS((function () {
  var C = window.__CASCA__;
  if (!C || C.event) return;
  var ouvintes = Object.create(null);
  function receber(m) {
    var lista = ouvintes[m.event];
    if (!lista) return;
    lista.slice().forEach(function (o) {
      try { o.cb({ event: m.event, id: o.id, payload: m.payload }); }
      catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  function tirar(ev, o) {
    var lista = ouvintes[ev];
    if (!lista) return;
    ouvintes[ev] = lista.filter(function (x) { return x !== o; });
    if (!ouvintes[ev].length) delete ouvintes[ev];
  }
  function listen(ev, cb) {
    var o = { id: null, cb: cb };
    (ouvintes[ev] = ouvintes[ev] || []).push(o);
    return C.invoke('plugin:event|listen', { event: ev }).then(function (id) {
      o.id = id;
      return function () { tirar(ev, o); return C.invoke('plugin:event|unlisten', { event: ev, eventId: id }); };
    }, function (e) { tirar(ev, o); throw e; });
  }
  function once(ev, cb) {
    var parar = null, feito = false;
    var p = listen(ev, function (e) {
      if (feito) return;
      feito = true;
      if (parar) parar();
      cb(e);
    });
    return p.then(function (u) { parar = u; if (feito) u(); return u; });
  }
  function unlisten(ev, id) {
    var lista = ouvintes[ev] || [];
    lista.filter(function (x) { return x.id === id; }).forEach(function (o) { tirar(ev, o); });
    return C.invoke('plugin:event|unlisten', { event: ev, eventId: id });
  }
  function emit(ev, payload) {
    return C.invoke('plugin:event|emit', { event: ev, payload: payload === undefined ? null : payload });
  }
  function emitTo(alvo, ev, payload) {
    return C.invoke('plugin:event|emit_to',
      { target: alvo, event: ev, payload: payload === undefined ? null : payload });
  }
  Object.defineProperty(C, 'event', {
    value: Object.freeze({ listen: listen, once: once, unlisten: unlisten, emit: emit, emitTo: emitTo,
                           __receber: receber }),
    enumerable: true
  });
})();)JS";

// The event name of a call: a non-empty string.
std::expected<std::string, std::string> nome_evento(const ChamadaPagina& c, const std::string& cmd) {
    // Errors from reading the argument are passed through unchanged. An empty name is refused.
    auto ev = args::ler_texto(c, cmd, "event");
    if (!ev) return ev;
    if (ev->empty()) return std::unexpected(std::string("event name must not be empty"));
    return ev;
}

// The target window of emit_to: a label, or an object carrying one.
std::optional<std::string> rotulo_alvo(const Json* alvo) {
    // A null pointer, another type, or an object without a string "label" gives none, which
    // emit_to rejects. For example, {"label":"main"} gives "main".
    if (!alvo) return std::nullopt;
    if (alvo->is_string()) return alvo->get<std::string>();
    if (alvo->is_object()) {
        auto it = alvo->find("label");
        if (it != alvo->end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

std::string Eventos::script_pagina() const { return SCRIPT; }

// The message is wrapped in a self-calling function that does nothing on a page without the event
// API. dump may throw, and entregar catches that.
std::string script_entrega(const std::string& evento, const Json& payload) {
    Json m = Json::object();
    m["event"] = evento;
    m["payload"] = payload;
    // ASCII-only JSON is a valid script expression in every engine.
    return "(function(){var C=window.__CASCA__;if(C&&C.event&&C.event.__receber)C.event.__receber(" +
           m.dump(-1, ' ', true) + ");})();";
}

bool Eventos::comando(App& app, const std::string& cmd, ChamadaPagina& c) {
    // Each listen gets its own id, even for an event this window already hears. The page keeps the
    // id to unlisten later.
    if (cmd == "listen") {
        auto ev = nome_evento(c, cmd);
        if (!ev) {
            c.responder.rejeitar(Json(ev.error()));
            return true;
        }
        std::uint64_t id;
        {
            std::lock_guard lk(m_);
            id = proximo_++;
            pagina_[id] = Registro{*ev, c.rotulo_janela};
        }
        c.responder.resolver(Json(id));
        return true;
    }
    if (cmd == "unlisten") {
        auto lido = args::ler_valor(c, cmd, "eventId", true);
        if (!lido) {
            c.responder.rejeitar(Json(lido.error()));
            return true;
        }
        const Json* id = *lido;
        // Only non-negative integers are accepted. An unknown id, or one belonging to another
        // window, still resolves with null.
        if (!id->is_number_integer() || (!id->is_number_unsigned() && id->get<std::int64_t>() < 0)) {
            c.responder.rejeitar(Json(args::tipo_errado(cmd, "eventId", *id, "an unsigned integer")));
            return true;
        }
        {
            std::lock_guard lk(m_);
            auto it = pagina_.find(id->get<std::uint64_t>());
            // A window removes only its own listeners.
            if (it != pagina_.end() && it->second.rotulo == c.rotulo_janela) pagina_.erase(it);
        }
        c.responder.resolver(nullptr);
        return true;
    }
    if (cmd == "emit") {
        auto ev = nome_evento(c, cmd);
        if (!ev) {
            c.responder.rejeitar(Json(ev.error()));
            return true;
        }
        // A missing payload becomes null. Native listeners receive the event too.
        const Json* p = args::valor(c, "payload");
        emitir(app, *ev, p ? *p : Json(nullptr));
        c.responder.resolver(nullptr);
        return true;
    }
    if (cmd == "emit_to") {
        auto ev = nome_evento(c, cmd);
        if (!ev) {
            c.responder.rejeitar(Json(ev.error()));
            return true;
        }
        auto lido = args::ler_valor(c, cmd, "target", true);
        if (!lido) {
            c.responder.rejeitar(Json(lido.error()));
            return true;
        }
        // The target may be a label or an object with one.
        auto alvo = rotulo_alvo(*lido);
        if (!alvo) {
            c.responder.rejeitar(Json(args::tipo_errado(cmd, "target", **lido, "a window label")));
            return true;
        }
        const Json* p = args::valor(c, "payload");
        emitir_para(app, *alvo, *ev, p ? *p : Json(nullptr));
        c.responder.resolver(nullptr);
        return true;
    }
    return false;
}

void Eventos::evento_janela(App&, Janela& j, const EventoJanela& e) {
    // A page's listeners end with its document: the next page of the window,
    // whatever its origin, receives nothing it did not ask for itself.
    if (e.tipo != TipoEventoJanela::Destruida && e.tipo != TipoEventoJanela::NovoDocumento) return;
    std::lock_guard lk(m_);
    // Native listeners are untouched; only the page registrations carrying this window's label go.
    std::erase_if(pagina_, [&](const auto& par) { return par.second.rotulo == j.rotulo(); });
}

std::uint64_t Eventos::ouvir(std::string evento, Ouvinte f) {
    std::lock_guard lk(m_);
    // The shared counter makes native ids distinct from page ids, but deixar_de_ouvir looks only
    // in nativos_.
    const auto id = proximo_++;
    nativos_[id] = {std::move(evento), std::move(f)};
    return id;
}

void Eventos::deixar_de_ouvir(std::uint64_t id) {
    std::lock_guard lk(m_);
    nativos_.erase(id);
}

std::vector<std::string> Eventos::janelas_ouvindo(const std::string& evento) const {
    std::vector<std::string> r;
    std::lock_guard lk(m_);
    for (auto& [id, reg] : pagina_)
        if (reg.evento == evento) r.push_back(reg.rotulo);
    // Sorting and deduplicating means a window with several listeners for the event gets one
    // script, and its page's receber then calls each handler. For example, ids 1 and 2 for "main"
    // and 3 for "aux" give ["aux","main"].
    std::sort(r.begin(), r.end());
    r.erase(std::unique(r.begin(), r.end()), r.end());
    return r;
}

void Eventos::emitir(App& app, const std::string& evento, const Json& payload) {
    // Matching callbacks are copied under m_ and called after it is released, so a callback may
    // call ouvir or emitir without blocking on m_.
    std::vector<Ouvinte> nativos;
    {
        std::lock_guard lk(m_);
        for (auto& [id, par] : nativos_)
            if (par.first == evento) nativos.push_back(par.second);
    }
    for (auto& f : nativos) {
        // A std::exception from one callback is logged and does not stop the others or the
        // delivery to pages.
        try {
            f(payload);
        } catch (const std::exception& e) {
            comum::log_linha("[casca] ", "ouvinte do evento " + evento + ": " + e.what());
        }
    }
    entregar(app, janelas_ouvindo(evento), evento, payload);
}

void Eventos::emitir_para(App& app, const std::string& rotulo, const std::string& evento, const Json& payload) {
    auto ouvindo = janelas_ouvindo(evento);
    // Only native code reaches emitir_para's caller path without native callbacks; nothing is sent
    // unless the target window has a listener for this event.
    if (std::find(ouvindo.begin(), ouvindo.end(), rotulo) == ouvindo.end()) return;
    entregar(app, {rotulo}, evento, payload);
}

void Eventos::entregar(App& app, std::vector<std::string> rotulos, const std::string& evento, const Json& payload) {
    if (rotulos.empty()) return;
    std::string script;
    try {
        script = script_entrega(evento, payload);
    } catch (const std::exception& e) {
        comum::log_linha("[casca] ", "evento " + evento + ": " + e.what());
        return;
    }
    // The lambda owns the labels and the script, so it stays valid when posted. Windows are looked
    // up by label at send time, and those already gone are skipped.
    auto enviar = [&app, rotulos = std::move(rotulos), script = std::move(script)] {
        for (auto& r : rotulos)
            if (auto j = app.janela(r)) j->avaliar_script(script);
    };
    if (app.na_thread_principal())
        enviar();
    else
        app.postar(std::move(enviar));
}

}  // namespace casca::eventos
