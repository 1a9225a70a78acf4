// What the application hands to the shell's updater: its entry of the
// configuration record, the running version and the HTTP client.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "casca/componentes/atualizador/atualizador.hpp"
#include "lib/contexto.hpp"

namespace lib {

// One GET on the preview's HTTP client (the TLS library prepared first); an
// answer outside 2xx is an error that names the address and the status.
std::expected<casca::atualizador::RespostaBusca, std::string> buscar_para_atualizador(
    const casca::atualizador::PedidoBusca& pedido);

// The updater component with the context's "updater" settings, read when first needed.
std::unique_ptr<casca::atualizador::Componente> componente_atualizador(const Contexto& contexto);

}  // namespace lib
