// The sync of a project's files from the web application's builder API into
// preview/sites/{id} (site files) and preview/marcadas/{id} (marked files).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "preview_local/estado.hpp"
#include "preview_local/resposta_sync.hpp"

namespace casca {
class App;
}

namespace preview_local {

// The request body of an exchange: {"hashes":{…}} with the members sorted.
std::string corpo_pedido(const MapaHashes& hashes);

// Whether writing the site file at this path (as sent) asks for a restart.
bool caminho_reinicia(std::string_view caminho);

struct ResultadoSync {
    bool reiniciar = false;
    unsigned alteracoes = 0;
};

// Runs a whole sync for the project (at most 20 exchanges), holding the sync
// lock (Estado::trancar_sincronizacao) throughout. Blocks the calling thread.
std::expected<ResultadoSync, std::string> sincronizar_projeto(casca::App& app, const std::string& id);
std::expected<ResultadoSync, std::string> sincronizar_projeto(Estado& estado, const std::string& id);

}  // namespace preview_local
