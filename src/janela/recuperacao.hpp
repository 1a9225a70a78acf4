// What a window does when its page is lost: a load of the web application
// that fails, or that the web application leaves unanswered for
// PRAZO_RESPOSTA, shows the offline page, which goes back to the wanted
// address as soon as the web application answers; a page process that ends,
// or the network process that all pages share, is loaded again, and one that
// keeps ending leaves the window on the offline page.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "casca/app.hpp"
#include "casca/eventos.hpp"
#include "casca/janela.hpp"

namespace janela {

// How long a window waits for the server's answer to a load of its page
// before a web application that accepts connections but does not answer
// counts as away (the offline page). Other sites' loads wait on.
inline constexpr std::chrono::seconds PRAZO_RESPOSTA{30};

// Ends of a window's page process: more than a few in a short time are a loop
// that loading the page again only feeds.
class Quedas {
public:
    using Instante = std::chrono::steady_clock::time_point;
    static constexpr std::size_t LIMITE = 3;
    static constexpr std::chrono::seconds PERIODO{60};

    // Notes an end for the window; true when it makes LIMITE within PERIODO.
    bool registrar(const std::string& rotulo, Instante quando);
    // The window is gone: a later window of that label starts afresh.
    void esquecer(const std::string& rotulo);

private:
    std::map<std::string, std::deque<Instante>> quedas_;
};

// True for an address of the web application's own origin (scheme, host and port).
bool da_aplicacao_web(const std::string& url);

// The address an offline page built by this module goes back to; none for
// any other address.
std::optional<std::string> alvo_da_pagina_offline(const std::string& url);

// The offline page for the address the user wanted.
std::string pagina_offline_para(const std::string& alvo);

// The menu's reload of a window: the web view loads its page again; on the
// offline page it tries the address that page waits for.
void recarregar(casca::Janela* j);

// Window events of the recovery (called by tratar_evento_janela).
void recuperar(casca::App& app, casca::Janela& j, const casca::EventoJanela& e);

}  // namespace janela
