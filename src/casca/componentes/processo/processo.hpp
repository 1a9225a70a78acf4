// Process exit and restart ("process"): "plugin:process|exit" ends the
// application with a code, "plugin:process|restart" starts it again.
#pragma once

#include <memory>

#include "casca/app.hpp"
#include "casca/componente.hpp"
#include "casca/ponte.hpp"

namespace casca::processo {

class Processo : public casca::Componente {
public:
    std::string nome() const override { return "process"; }
    std::string script_pagina() const override;
    bool comando(App& app, const std::string& cmd, ChamadaPagina& c) override;
};

std::unique_ptr<casca::Componente> componente();

// The component under the name the application registers.
using Componente = Processo;

}  // namespace casca::processo
