// Global shortcuts ("global-shortcut"): key combinations that reach the
// application while another program has the focus. The text of a shortcut is
// an accelerator of the menus ("CmdOrCtrl+Shift+U", casca/atalho.hpp). Under
// X11 the backend grabs it on the system; in a session without key grabs
// (Wayland) the desktop portal is asked for it (portal.hpp).
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "casca/atalho.hpp"
#include "casca/componente.hpp"
#include "casca/componentes/atalho_global/portal.hpp"

namespace casca::atalho_global {

enum class EstadoAtalho { Pressionado, Solto };

class AtalhoGlobal : public casca::Componente {
public:
    using Handler = std::function<void(App&, const Atalho&, EstadoAtalho)>;
    explicit AtalhoGlobal(Handler f);
    std::string nome() const override { return "global-shortcut"; }
    // On the application's exit the portal sessions are left.
    void evento_app(App& app, const EventoApp& e) override;

    // The desktop's refusal, given after registrar has returned.
    using AoRecusar = std::function<void(const std::string& erro)>;

    // Parses the text and registers it with the system on the main thread;
    // presses reach the handler there. A key grab answers at once and the
    // shortcut is recorded. The portal answers later: registrar returns once
    // the request is under way, and the refusal (no portal, the user
    // declined) reaches ao_recusar on the main thread. descricao tells the
    // desktop what the shortcut does (the accelerator's text when empty).
    std::expected<void, std::string> registrar(App& app, const std::string& texto, const std::string& descricao = {},
                                               AoRecusar ao_recusar = {});
    // Registered and accepted by the system (a portal request still waiting
    // for its answer is not).
    bool registrado(const std::string& texto) const;

private:
    Handler f_;
    std::map<std::string, Atalho> registrados_;  // by Atalho::texto(); main thread
    // Portal sessions, asked for or bound, by Atalho::texto(); main thread.
    std::map<std::string, std::unique_ptr<SessaoPortal>> sessoes_;
};

std::unique_ptr<casca::Componente> componente(AtalhoGlobal::Handler f);

using Componente = AtalhoGlobal;

}  // namespace casca::atalho_global
