// The built-in window component ("window"): focus, dragging and the maximise
// toggle of the calling window.
#pragma once

#include "casca/app.hpp"
#include "casca/componente.hpp"
#include "casca/ponte.hpp"

namespace casca::janela_comp {

class JanelaComp : public Componente {
public:
    std::string nome() const override { return "window"; }
    std::string script_pagina() const override;
    bool comando(App& app, const std::string& cmd, ChamadaPagina& c) override;
};

}  // namespace casca::janela_comp
