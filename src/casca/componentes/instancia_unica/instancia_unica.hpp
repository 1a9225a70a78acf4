// Single instance ("single-instance"): the first process of the user listens on
// a Unix socket; a later launch hands it its argument list and working folder
// over that socket and ends at once. The running instance gets them on its
// main thread.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "casca/app.hpp"
#include "casca/componente.hpp"
#include "casca/eventos.hpp"

namespace casca::instancia_unica {

// The socket's name is the identifier with every "." and "-" as "_", then
// "_si.sock", in the user's private runtime folder; without one, in /tmp with
// the user id in the name ("…_si_1000.sock").
std::string caminho_socket(std::string_view identificador, const std::optional<std::string>& pasta_runtime,
                           unsigned uid);
// valor ($XDG_RUNTIME_DIR) when it names a folder of this user that nobody
// else may enter (no link, no group or other permissions).
std::optional<std::string> pasta_runtime_privada(const char* valor);
// The socket of this program; a test build lets SELV_SOCKET_INSTANCIA name another one.
std::string caminho_configurado();
// The program file that process pid runs (0: this process), "" when unknown.
std::string executavel_de(long pid);

// What a second launch hands over.
struct Mensagem {
    std::vector<std::string> argumentos;  // first the program's path
    std::string pasta;                    // working folder
};

// Wire form: the line "selvarine-instancia 1", then the folder and each
// argument, every one followed by a NUL byte.
std::string codificar(const Mensagem& m);
std::expected<Mensagem, std::string> decodificar(std::string_view dados);
inline constexpr std::size_t LIMITE_MENSAGEM = 1 << 20;

// The listening side. Connections are served on a thread of its own;
// receber runs there, once per delivered message. Peers of another user, and
// processes of this user that do not run this very program file, are refused
// (their connection is closed unanswered).
class Ouvinte {
public:
    using Receber = std::function<void(Mensagem)>;
    // Binds the socket. A socket left by a process that ended (nobody
    // accepts on it) is replaced; a live one answers an error.
    static std::expected<std::unique_ptr<Ouvinte>, std::string> escutar(const std::string& caminho, Receber f);
    ~Ouvinte();
    Ouvinte(const Ouvinte&) = delete;
    Ouvinte& operator=(const Ouvinte&) = delete;
    // Stops serving and removes the socket file (when it is still ours).
    void parar();
    const std::string& caminho() const { return caminho_; }

private:
    Ouvinte() = default;
    void servir();
    void atender(int fd);
    std::string caminho_;
    int fd_ = -1;
    int acordar_[2] = {-1, -1};
    unsigned long long inode_ = 0;
    std::string executavel_;
    Receber receber_;
    std::thread t_;
};

// Hands m to the instance listening on caminho. true: delivered; false: no
// instance listens there (no socket, or one left by a process that ended);
// an error: the socket belongs to another user or to another program, or the
// exchange failed.
std::expected<bool, std::string> entregar(const std::string& caminho, const Mensagem& m);

// The component. At the loop's start (before the setup hook) it either hands
// this launch to the running instance and ends the process with status 0, or
// starts listening. Messages reach the callback on the main thread, then
// their links reach the deep-link component.
class InstanciaUnica : public casca::Componente {
public:
    using Callback = std::function<void(App&, std::vector<std::string> argumentos, std::string pasta)>;
    explicit InstanciaUnica(Callback f, std::string caminho = caminho_configurado());
    ~InstanciaUnica() override;
    std::string nome() const override { return "single-instance"; }
    void iniciar(App& app) override;
    void evento_app(App& app, const EventoApp& e) override;

    // The start-up decision without ending the process: true when this launch
    // was handed to a running instance.
    std::expected<bool, std::string> assumir_ou_entregar(App& app, const Mensagem& m);
    // Runs the callback and the deep-link hand-over (main thread).
    void receber(App& app, Mensagem m);

private:
    Callback f_;
    std::string caminho_;
    std::unique_ptr<Ouvinte> ouvinte_;
};

std::unique_ptr<casca::Componente> componente(InstanciaUnica::Callback f);

using Componente = InstanciaUnica;

}  // namespace casca::instancia_unica
