#include "preview_local/nuxt_dev.hpp"

#include <signal.h>

namespace preview_local {

std::expected<ServidorDev, std::string> iniciar_nuxt_dev(casca::App&, const std::string&) {
    // The development server of Nuxt projects is not part of this version;
    // only "html" projects are previewed (by the static server).
    return std::unexpected(std::string("projetos Nuxt ainda não são suportados nesta versão"));
}

void encerrar_processo(comum::Filho& processo) {
    if (processo.pid <= 0) return;
    // SIGTERM to the whole process group, with the system call: the
    // "kill -TERM -N" of some procps versions reads "-N" as -1 and signals
    // every process of the user.
    if (processo.pid > 1) (void)::kill(-processo.pid, SIGTERM);
    (void)::kill(processo.pid, SIGKILL);
    if (processo.entrada >= 0) comum::fechar(processo.entrada);
    (void)comum::esperar(processo.pid);
    processo.pid = -1;  // reaped: never signal this number again
}

}  // namespace preview_local
