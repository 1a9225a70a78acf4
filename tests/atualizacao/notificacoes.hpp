// A private D-Bus session bus (its own dbus-daemon) with a notification server
// that records what it is asked to show. It must be started before anything in
// the program talks to the session bus.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;

namespace teste {

struct Notificacao {
    std::string titulo;
    std::string corpo;
};

class ServidorNotificacoes {
public:
    ServidorNotificacoes();  // starts the bus, sets DBUS_SESSION_BUS_ADDRESS and owns the name
    ~ServidorNotificacoes();  // stops the server and the bus
    std::vector<Notificacao> recebidas();
    void limpar();

    // Called from the server's thread.
    void registrar(Notificacao n);

private:
    pid_t daemon_ = -1;
    std::thread t_;
    GMainContext* contexto_ = nullptr;
    GMainLoop* laco_ = nullptr;
    std::mutex m_;
    std::vector<Notificacao> recebidas_;
};

}  // namespace teste
