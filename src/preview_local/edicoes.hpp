// The edits made in a project's site folder (in a code editor or a terminal)
// sent back to the web application: a recursive watcher fills a queue with the
// changed paths, and an upload thread sends them in one batch once the folder
// has been quiet for more than 1.5 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/observador.hpp"
#include "preview_local/estado.hpp"
#include "preview_local/travas.hpp"

namespace casca {
class App;
class Runtime;
}

namespace preview_local {

inline constexpr const char* MENSAGEM_EDICOES = "Editado no editor de código";
inline constexpr std::chrono::milliseconds TICK_EDICOES{500};
inline constexpr std::chrono::milliseconds SILENCIO_EDICOES{1500};
inline constexpr std::size_t MAXIMO_CAMINHOS_LOTE = 30;
inline constexpr std::size_t MAXIMO_BYTES_EDICAO = 300000;

// Changed paths waiting for upload, shared by the watcher callback and the
// upload thread. Its lock is held with no other lock of the workspace:
// taking it while the thread holds one of Estado's, or one of those while
// holding it, throws std::logic_error (preview_local/travas.hpp).
struct FilaEdicoes {
    Trava trava{NivelTrava::sozinha};  // held to read or change the two members below
    std::vector<std::string> caminhos;  // relative, "/" separators, first-report order, no duplicates
    std::optional<std::chrono::steady_clock::time_point> ultima_mudanca;
};

// Starts watching the project's site folder and the upload thread unless the
// project already has a watcher. Errors: the watcher's error text, or
// "site não ligado" when the project has no preview entry.
std::expected<void, std::string> vigiar_edicoes(casca::App& app, const std::string& id);
// The same on the state itself, with the site folder given; the upload loop
// runs on the runtime's blocking pool and ends when the runtime shuts down.
std::expected<void, std::string> vigiar_edicoes(Estado& estado, casca::Runtime& runtime, const std::string& id,
                                                const std::filesystem::path& pasta_site);

// Whether a relative path ("/" separators) is left out of the uploads:
// ignored folders and names anywhere, ".log" files, top-level ".env*" and
// "package-lock.json".
bool caminho_ignorado(std::string_view relativo);
// Whether a folder below the site folder is not watched at all (its files
// would all be ignored).
bool pasta_ignorada(std::string_view relativo);

// The watcher callback: files the created or modified regular files of the
// event into the queue.
void receber_evento_arquivo(const std::filesystem::path& pasta_site, FilaEdicoes& fila,
                            const comum::EventoArquivo& evento);

// Main of the upload thread: runs the upload loop, then ends. The thread
// holds a weak reference to the watcher it serves: it ends once that watcher
// is no longer the project's (dropped by the stop, or replaced).
void rodar_thread_envio(Estado& estado, casca::Runtime& runtime, std::string id, std::filesystem::path pasta_site,
                        std::shared_ptr<FilaEdicoes> fila, std::weak_ptr<void> vigia);

// The upload loop: every 500 ms, takes the queue once more than 1.5 s passed
// since the last change and uploads the batch.
void enviar_edicoes(Estado& estado, casca::Runtime& runtime, const std::string& id,
                    const std::filesystem::path& pasta_site, FilaEdicoes& fila, const std::weak_ptr<void>& vigia);

// One batch: reads, filters and uploads the paths; updates hashes_locais on
// success. Nothing when there was nothing to send or it was sent; else the
// error text (already logged and notified).
std::expected<void, std::string> enviar_lote(Estado& estado, const std::string& id,
                                             const std::filesystem::path& pasta_site,
                                             std::vector<std::string> caminhos);

// How many upload threads are running in the process.
std::size_t threads_envio_ativas();

}  // namespace preview_local
