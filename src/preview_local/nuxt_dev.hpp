// The Nuxt development server of a preview: starting it (Node.js, packages,
// the server under the sandbox) and stopping it.
#pragma once

#include <expected>
#include <string>

#include "comum/processo.hpp"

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

// Stops a development server: "kill -TERM -{pid}" for its process group, then
// SIGKILL to the leader, then closes its standard input and waits for it.
// Errors are ignored; returns once the leader has ended.
void encerrar_processo(comum::Filho& processo);

}  // namespace preview_local
