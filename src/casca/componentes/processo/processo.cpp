/*
 * Gives the page process exit and restart through "plugin:process|exit" and
 * "plugin:process|restart". The page script fills in code 0 when none is given.
 */
#include "casca/componentes/processo/processo.hpp"

#include <limits>

#include "casca/argumentos.hpp"

namespace casca::processo {

namespace {
constexpr const char* SCRIPT = R"JS((function () {
  var C = window.__CASCA__;
  if (!C || C.process) return;
  Object.defineProperty(C, 'process', {
    value: Object.freeze({
      exit: function (code) { return C.invoke('plugin:process|exit', { code: code === undefined ? 0 : code }); },
      relaunch: function () { return C.invoke('plugin:process|restart', {}); }
    }),
    enumerable: true
  });
})();)JS";
}  // namespace

std::string Processo::script_pagina() const { return SCRIPT; }

bool Processo::comando(App& app, const std::string& cmd, ChamadaPagina& c) {
    if (cmd == "exit") {
        int codigo = 0;
        if (const Json* v = args::valor(c, "code")) {
            // Accepts only integers that fit in int. For example, -1 passes, while 3000000000 and
            // 2.5 are rejected; the unsigned test catches values too large for the signed read.
            if (!v->is_number_integer() || v->get<std::int64_t>() < std::numeric_limits<int>::min() ||
                v->get<std::int64_t>() > std::numeric_limits<int>::max() ||
                (v->is_number_unsigned() && v->get<std::uint64_t>() > std::numeric_limits<int>::max())) {
                c.responder.rejeitar(Json(args::tipo_errado(cmd, "code", *v, "a 32-bit integer")));
                return true;
            }
            codigo = v->get<int>();
        }
        // Answered before app.sair is called, so the page's promise is settled first.
        c.responder.resolver(nullptr);
        app.sair(codigo);
        return true;
    }
    if (cmd == "restart") {
        app.reiniciar();  // never returns; the call is not answered
    }
    // Reached for any command other than exit, or if reiniciar returns.
    return false;
}

std::unique_ptr<casca::Componente> componente() { return std::make_unique<Processo>(); }

}  // namespace casca::processo
