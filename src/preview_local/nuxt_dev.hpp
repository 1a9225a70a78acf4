// The Nuxt development server of a preview: starting it (Node.js, packages,
// the server under the sandbox) and stopping it; the free port and the
// closing of a child's pipes serve the static server's start and the stop too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "comum/processo.hpp"
#include "comum/http.hpp"

namespace casca {
class App;
}

namespace preview_local {

struct ServidorDev {
    comum::Filho processo;
    std::string url;  // https://127.0.0.1:{port}/
};

// Prepares Node.js and the project's packages and runs its development
// server; sends "baixando", "instalando" and "ligando" itself.
std::expected<ServidorDev, std::string> iniciar_nuxt_dev(casca::App& app, const std::string& id);

// A free TCP port of 127.0.0.1 at the moment of the call, or the system error's text.
std::expected<std::uint16_t, std::string> reservar_porta();

// Closes the pipes that a child-process record still holds (errors ignored).
void fechar_saidas(comum::Filho& processo);

// Stops a development server: "kill -TERM -{pid}" for its process group, then
// SIGKILL to the leader, then closes its standard input and waits for it.
// Errors are ignored; returns once the leader has ended.
void encerrar_processo(comum::Filho& processo);

// The server start alone, once Node.js and the packages are there: sends
// "ligando" through ligando, starts "nuxt.mjs dev" under the sandbox (root
// the preview folder, write access to the site folder) in its own process
// group with its output in the project's log file, records its process id in
// "processos.txt", waits until the server answers on its port and sends it
// one HTTPS request.
// base is the folder whose node_modules holds the packages: when it is the
// site folder (an installation of the project's own), the programs of that
// node_modules (esbuild and the like) may run too.
std::expected<ServidorDev, std::string> iniciar_servidor_dev(const std::filesystem::path& node,
                                                             const std::filesystem::path& entrada_nuxt,
                                                             const std::filesystem::path& base,
                                                             const std::filesystem::path& pasta_site,
                                                             const std::string& id,
                                                             const std::function<void()>& ligando);

// Points the caches that the development server keeps between starts into
// the project's sandbox home (casa/.cache): "NODE_COMPILE_CACHE" for Node.js's
// compile cache, and Vite's cache folder through Nuxt's user settings file
// (casa/.config/.nuxtrc, written anew; the project's own settings win). The
// home is the project's alone: no other project's sandbox reads or writes it.
void guardar_caches_na_casa(comum::OpcoesProcesso& comando, const std::filesystem::path& casa);

// Appends the process id and a line feed to "processos.txt" in the internal
// folder; every failure is ignored.
void registrar_processo(casca::App& app, pid_t pid);
void registrar_processo(pid_t pid);

// True once the server at 127.0.0.1 and the port completes a TLS handshake
// (tries of up to 2 s, 25 to 50 ms apart): a port that accepts connections
// is not enough, the sandbox's forwarded port accepts before the server
// listens. False when the child ends first (it is then reaped) or the time
// runs out (180 s unless told otherwise).
bool aguardar_porta(std::uint16_t porta, comum::Filho& filho,
                    std::chrono::seconds limite = std::chrono::seconds(180));

// A blocking HTTPS client with the given timeout that also trusts the local
// certificate; nothing when the certificate cannot be had.
std::optional<comum::ClienteHttp> criar_cliente_local(casca::App& app, long segundos);
std::optional<comum::ClienteHttp> criar_cliente_local(long segundos);

// One GET to the address; nothing without a client or when the request fails.
std::optional<comum::RespostaHttp> sondar_url(const std::optional<comum::ClienteHttp>& cliente, const std::string& url);

}  // namespace preview_local
