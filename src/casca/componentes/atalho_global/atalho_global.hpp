// Global shortcuts ("global-shortcut"): key combinations that reach the
// application while another program has the focus. The text of a shortcut is
// an accelerator of the menus ("CmdOrCtrl+Shift+U", casca/atalho.hpp); the
// backend grabs it on the system.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "casca/atalho.hpp"
#include "casca/componente.hpp"

namespace casca::atalho_global {

enum class EstadoAtalho { Pressionado, Solto };

class AtalhoGlobal : public casca::Componente {
public:
    using Handler = std::function<void(App&, const Atalho&, EstadoAtalho)>;
    explicit AtalhoGlobal(Handler f);
    std::string nome() const override { return "global-shortcut"; }

    // Parses the text and registers it with the system on the main thread;
    // presses reach the handler there. On success the shortcut is recorded.
    std::expected<void, std::string> registrar(App& app, const std::string& texto);
    bool registrado(const std::string& texto) const;

private:
    Handler f_;
    std::map<std::string, Atalho> registrados_;  // by Atalho::texto()
};

std::unique_ptr<casca::Componente> componente(AtalhoGlobal::Handler f);

using Componente = AtalhoGlobal;

}  // namespace casca::atalho_global
