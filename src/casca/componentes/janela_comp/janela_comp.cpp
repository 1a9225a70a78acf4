/*
 * Adds the "window" object to the page bridge and carries out its three commands on the window
 * that made the call.
 */
#include "casca/componentes/janela_comp/janela_comp.hpp"

namespace casca::janela_comp {

namespace {
constexpr const char* SCRIPT = R"JS((function () {
  var C = window.__CASCA__;
  if (!C || C.window) return;
  Object.defineProperty(C, 'window', {
    value: Object.freeze({
      setFocus: function () { return C.invoke('plugin:window|set_focus', {}); },
      startDragging: function () { return C.invoke('plugin:window|start_dragging', {}); },
      toggleMaximize: function () { return C.invoke('plugin:window|internal_toggle_maximize', {}); }
    }),
    enumerable: true
  });
})();)JS";
}  // namespace

std::string JanelaComp::script_pagina() const { return SCRIPT; }

bool JanelaComp::comando(App&, const std::string& cmd, ChamadaPagina& c) {
    // Each command name maps to a Janela member function, so the checks and the reply below are
    // shared by all three.
    void (Janela::*acao)() = nullptr;
    if (cmd == "set_focus")
        acao = &Janela::focar;
    else if (cmd == "start_dragging")
        acao = &Janela::iniciar_arrasto;
    else if (cmd == "internal_toggle_maximize")
        acao = &Janela::alternar_maximizar;
    else
        return false;
    if (!c.janela || !c.janela->viva()) {
        c.responder.rejeitar(Json("window not found"));
        // The call is still reported as handled; the page gets a rejection.
        return true;
    }
    // Focusing a minimised window restores it first.
    if (acao == &Janela::focar && c.janela->minimizada()) c.janela->desminimizar();
    ((*c.janela).*acao)();
    c.responder.resolver(nullptr);
    return true;
}

}  // namespace casca::janela_comp
