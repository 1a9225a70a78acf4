// A stand-in for the desktop portal (org.freedesktop.portal.Desktop) on a
// private D-Bus session bus of its own (BarramentoPrivado, which starts no
// service): the global shortcuts interface, the host registry and the
// screenshot interface, each answering as the test sets it, recording what it
// was asked. It answers a request's Response before it returns the call that
// created the request, the order a fast portal may produce. It must be started
// before anything in the program (or a child it starts) talks to the session
// bus; it sets DBUS_SESSION_BUS_ADDRESS in this process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/barramento.hpp"

namespace teste {

class PortalDesktop {
public:
    // What the portal does with BindShortcuts.
    enum class Vinculo {
        Aceitar,     // response 0 with the shortcuts asked for
        AceitarSem,  // response 0 with none of them (the user switched them off)
        Recusar,     // response 1: the user cancelled the dialog
        Falhar,      // response 2: the portal failed
    };
    struct Opcoes {
        bool nome = true;      // owns org.freedesktop.portal.Desktop (false: no portal at all)
        bool atalhos = true;   // serves org.freedesktop.portal.GlobalShortcuts (false: a portal before 1.18)
        bool registro = true;  // serves org.freedesktop.host.portal.Registry
        Vinculo vinculo = Vinculo::Aceitar;
        // The screenshot's answer: 1 (cancelled) or 0 with this file's address.
        std::string captura_png;
        // The answer waits for terminar_capturas() (the user takes their time).
        bool segurar_captura = false;
    };
    struct AtalhoPedido {
        std::string sessao, id, descricao, gatilho, janela;
    };

    explicit PortalDesktop(const Opcoes& o);
    PortalDesktop() : PortalDesktop(Opcoes{}) {}
    ~PortalDesktop();  // stops the portal and the bus
    PortalDesktop(const PortalDesktop&) = delete;
    PortalDesktop& operator=(const PortalDesktop&) = delete;

    const std::string& endereco() const { return barramento_->endereco(); }

    // The methods called, in order ("Register", "CreateSession", "BindShortcuts",
    // "Close", "Screenshot").
    std::vector<std::string> chamadas();
    std::vector<std::string> apps_registrados();
    std::vector<AtalhoPedido> atalhos_pedidos();
    // The sessions closed by their client (Session.Close).
    std::vector<std::string> sessoes_fechadas();
    // The option "interactive" of each screenshot asked for.
    std::vector<bool> capturas();

    // The user presses and releases a bound shortcut: Activated, then
    // Deactivated, for the session that bound it (or for `sessao`).
    void pressionar(const std::string& id, const std::string& sessao = {});

    // Answers the screenshots held back so far.
    void terminar_capturas();

    // Waits until pred holds over the recorded calls (checked at each call).
    bool esperar(const std::function<bool()>& pred, std::chrono::seconds prazo);

private:
    friend struct PortalInterno;  // the portal thread's handlers
    // Records a call (and what f records, under the same lock); wakes esperar.
    void registrar_chamada(const std::string& metodo, const std::function<void()>& f = {});
    Opcoes o_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> chamadas_, apps_, fechadas_;
    std::vector<AtalhoPedido> pedidos_;
    std::vector<bool> capturas_;
    std::vector<std::pair<std::string, std::string>> capturas_seguradas_;  // caller, request path
    std::vector<unsigned> objetos_;  // registered session objects
    // Last: it goes first, so that no handler runs on what went before it.
    std::optional<BarramentoPrivado> barramento_;
};

}  // namespace teste
