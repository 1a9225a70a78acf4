// A private D-Bus session bus (BarramentoPrivado, with the session's usual
// services) with a notification server that records what it is asked to show
// and clicks a notification when told, and a file manager that records the
// files it is asked to show. It must be started before anything in the program
// (or a child it starts) talks to the session bus.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/barramento.hpp"

namespace teste {

struct Notificacao {
    std::string titulo;
    std::string corpo;
    std::vector<std::string> acoes;  // action keys ("default", …)
    unsigned id = 0;
};

class ServidorNotificacoes {
public:
    ServidorNotificacoes();  // starts the bus, sets DBUS_SESSION_BUS_ADDRESS and owns the name
    ~ServidorNotificacoes();  // stops the server and the bus
    std::vector<Notificacao> recebidas();
    void limpar();
    // The user clicks notification id (its action "default" is invoked), then
    // the server closes it, as a desktop's notification server does.
    void clicar(unsigned id, const std::string& acao = "default");
    // The file addresses that org.freedesktop.FileManager1.ShowItems was asked to show.
    std::vector<std::string> mostrados();
    const std::string& endereco() const { return barramento_->endereco(); }

    // Called from the server's thread.
    unsigned registrar(Notificacao n);
    void registrar_mostrados(const std::vector<std::string>& uris);

private:
    std::mutex m_;
    std::vector<Notificacao> recebidas_;
    std::vector<std::string> mostrados_;
    unsigned proximo_ = 1;
    // Last: it goes first, so that no handler runs on what went before it.
    std::optional<BarramentoPrivado> barramento_;
};

}  // namespace teste
