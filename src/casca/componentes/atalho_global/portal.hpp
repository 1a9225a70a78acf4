// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts).
// A session without key grabs (Wayland) lets no program watch the keyboard;
// the desktop watches it and tells the program over the session bus. One
// portal session carries one shortcut: the application asks for it with a
// description and a preferred trigger, the desktop (or its user) decides, and
// its presses arrive as the signals Activated and Deactivated.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "casca/atalho.hpp"

namespace casca::atalho_global {

// The trigger of an accelerator as the desktop's shortcut settings write it:
// the modifiers CTRL, ALT, SHIFT and LOGO, then the key's keysym name, joined
// by "+" ("CTRL+SHIFT+u", "ALT+F4", "LOGO+space").
std::string gatilho_portal(const Atalho& a);

class SessaoPortal {
public:
    struct Pedido {
        std::string id;          // the shortcut's id in the session
        std::string descricao;   // what it does, shown by the desktop
        std::string gatilho;     // preferred trigger (gatilho_portal)
        std::string atalho;      // the accelerator as the application wrote it, for the messages
        std::string id_app;      // the application's id, told to the portal's registry first
    };
    // The portal's final answer: the shortcut is bound, or why not.
    using AoResultado = std::function<void(std::expected<void, std::string>)>;
    // A press (true) or a release (false) of the bound shortcut.
    using AoAtivar = std::function<void(bool pressionado)>;

    // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, else the user's
    // bus) on a connection of its own and starts the requests. A missing bus
    // is answered at once; everything else reaches `resultado` exactly once,
    // later, through the main context of the calling thread, which must be the
    // thread that runs that context (the main thread). `ativar` runs there too.
    static std::expected<std::unique_ptr<SessaoPortal>, std::string> abrir(Pedido p, AoResultado resultado,
                                                                           AoAtivar ativar);
    // Leaves the session (the portal drops its shortcuts) and cancels what is
    // still under way; no callback runs afterwards.
    ~SessaoPortal();
    SessaoPortal(const SessaoPortal&) = delete;
    SessaoPortal& operator=(const SessaoPortal&) = delete;

    struct Estado;

private:
    explicit SessaoPortal(std::shared_ptr<Estado> e) : e_(std::move(e)) {}
    std::shared_ptr<Estado> e_;
};

}  // namespace casca::atalho_global
