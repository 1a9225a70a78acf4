// The shell's event system ("event"): named events between pages and native
// code. A page listens for a name in its window; an emit reaches every window
// that listens for it (and native listeners), an emit_to one window. A
// window's listeners end when it commits a new document.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "casca/app.hpp"
#include "casca/componente.hpp"
#include "casca/eventos.hpp"
#include "casca/janela.hpp"
#include "casca/ponte.hpp"

namespace casca::eventos {

class Eventos : public Componente {
public:
    using Ouvinte = std::function<void(const Json& payload)>;

    std::string nome() const override { return "event"; }
    std::string script_pagina() const override;
    bool comando(App& app, const std::string& cmd, ChamadaPagina& c) override;
    void evento_janela(App& app, Janela& j, const EventoJanela& e) override;

    // Native listeners (any thread). The id serves deixar_de_ouvir.
    std::uint64_t ouvir(std::string evento, Ouvinte f);
    void deixar_de_ouvir(std::uint64_t id);
    // Delivers to the native listeners and to every window listening for the
    // event (any thread; pages are reached on the main thread).
    void emitir(App& app, const std::string& evento, const Json& payload);
    // Delivers to one window, when it listens for the event.
    void emitir_para(App& app, const std::string& rotulo, const std::string& evento, const Json& payload);
    // Labels of the windows that listen for the event, in label order.
    std::vector<std::string> janelas_ouvindo(const std::string& evento) const;

private:
    void entregar(App& app, std::vector<std::string> rotulos, const std::string& evento, const Json& payload);

    struct Registro {
        std::string evento;
        std::string rotulo;
    };
    mutable std::mutex m_;
    std::map<std::uint64_t, Registro> pagina_;
    std::map<std::uint64_t, std::pair<std::string, Ouvinte>> nativos_;
    std::uint64_t proximo_ = 1;
};

// The script that hands {event, payload} to the page's handlers.
std::string script_entrega(const std::string& evento, const Json& payload);

}  // namespace casca::eventos
