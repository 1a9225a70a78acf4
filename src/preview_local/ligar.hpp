// A preview's life: the bodies of the page commands preview_local_ligar and
// preview_local_desligar, the start worker, the restart and the watch of a
// development server. The entries and their stop belong to Estado.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "preview_local/estado.hpp"

namespace casca {
class App;
}

namespace preview_local {

// Body of preview_local_ligar (main thread, answers at once): {"status":…}
// or {"status":"pronto","url":…}; rejected with the text of
// comum::validar_projeto ("projeto inválido").
std::expected<nlohmann::json, std::string> ligar(casca::App& app, const std::string& projeto,
                                                 const std::string& token);
// Body of preview_local_desligar: stops the project's preview (no page event);
// an invalid id does nothing. The command answers null.
void desligar(casca::App& app, const std::string& projeto);

// The start worker, run inside a start (rodar_inicio): sync, eviction, then
// the server, which joins the entry only while this start is still the
// entry's own. The local address or an error text.
std::expected<std::string, std::string> ligar_projeto(casca::App& app, const std::string& id);
// Runs trabalho as start number geracao of the project on the calling thread
// (InicioNaThread) and reports its outcome: "pronto" with the address, or
// "erro" with the error text, also written to standard error with the tag
// "[preview local] " when registrar_erro is set. Whatever trabalho throws
// ends the start with "erro" and is always written there. A start that a stop
// or a newer start took over meanwhile reports nothing.
void rodar_inicio(casca::App& app, const std::string& id, std::uint64_t geracao,
                  const std::function<std::expected<std::string, std::string>()>& trabalho, bool registrar_erro);
// Body of the start job: start number geracao (Estado::pedir_inicio) runs
// ligar_projeto and reports "pronto" or "erro" (logged).
void executar_ligar(casca::App& app, const std::string& id, std::uint64_t geracao);
// Stops and starts a preview again (worker threads only); does nothing while
// the project's status is "ligando". A start still under way is cut off.
void religar_projeto(casca::App& app, const std::string& id);

// Watches the project's recorded development server on a pool thread. When
// it ends by itself it is reaped at once, the entry loses its server and
// address, and the page gets "erro" saying how it ended with its log's last
// lines; the next preview_local_ligar starts it again. A server that a stop
// ends is not reported.
void acompanhar_servidor(casca::App& app, const std::string& id);

}  // namespace preview_local
