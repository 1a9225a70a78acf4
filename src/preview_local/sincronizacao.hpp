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

namespace casca {
class App;
}

namespace preview_local {

// The answer of one sync exchange (the member "body" of a 2xx answer).
struct Diferenca {
    std::string modo;
    std::string raiz;
    std::map<std::string, std::string> files;     // path -> base64 content (site files)
    std::map<std::string, std::string> marcadas;  // path -> base64 content (marked files)
    std::vector<std::string> remove;
    std::map<std::string, std::string> hashes;
    bool completo = true;
};

// Members of a JSON object in document order, repeated names included.
using Membros = std::vector<std::pair<std::string, nlohmann::json>>;

// A whole answer as JSON, with the members of its "body" object (when it is
// one) in document order so that a repeated field can be told.
struct RespostaSync {
    nlohmann::json documento;
    std::optional<Membros> membros_body;
};

// Parses the answer text; the error text is the parser's.
std::expected<RespostaSync, std::string> ler_resposta_sync(std::string_view texto);

// Reads a Diferenca from a JSON value (an object or an array of the seven
// fields in order). With the members of the object in document order, a
// field given twice is reported. Error texts:
//   "missing field `modo`", "duplicate field `files`",
//   "invalid type: null, expected struct Diferenca",
//   "invalid type: integer `5`, expected a string", …
std::expected<Diferenca, std::string> ler_diferenca(const nlohmann::json& valor, const Membros* membros = nullptr);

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
