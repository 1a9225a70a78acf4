// Components: parts of the shell with their own page commands, page script
// and share of the window and application events.
#pragma once

#include <string>

#include "casca/eventos.hpp"
#include "casca/janela.hpp"
#include "casca/ponte.hpp"

namespace casca {

class App;

class Componente {
public:
    virtual ~Componente() = default;
    virtual std::string nome() const = 0;                 // "notification", "opener", …
    virtual std::string script_pagina() const { return {}; }  // added to every page
    virtual void iniciar(App&) {}
    // A call of "plugin:NOME|cmd". Answers through c.responder. Returns false
    // when the component has no such command.
    virtual bool comando(App&, const std::string& cmd, ChamadaPagina& c) { (void)cmd; (void)c; return false; }
    virtual void evento_janela(App&, Janela&, const EventoJanela&) {}
    virtual void evento_app(App&, const EventoApp&) {}
    virtual void janela_criada(App&, Janela&) {}
};

}  // namespace casca
