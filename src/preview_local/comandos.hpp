// The preview commands that work on a synced project: show its folder, open it
// in a code editor or a terminal, check its routes, sync a running preview;
// and the two short-lived workers that keep a Nuxt preview alive after a sync
// (the readiness watchdog and the restart).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace casca {
class App;
}

namespace preview_local {

// Text that a preview page carries while it is still building.
inline constexpr const char* MARCA_CARREGANDO = "selv-loading";

// Shows the project's site folder in the file manager. Main thread.
std::expected<void, std::string> preview_local_abrir_pasta(casca::App& app, const std::string& projeto);

// Opens the site folder in the first code editor that starts (Cursor, VS Code,
// Windsurf, Zed) and starts uploading local edits; the editor's label.
std::expected<std::string, std::string> preview_local_abrir_editor(casca::App& app, const std::string& projeto);

// Opens a terminal in the site folder running the user's shell ("terminal"),
// "claude" or "codex", and starts uploading local edits. The lookup of the
// assistants is localizar_ferramenta unless another one is given.
using Localizador = std::function<std::optional<std::string>(const std::string&)>;
std::expected<void, std::string> abrir_terminal(casca::App& app, const std::string& projeto,
                                                const std::string& ferramenta, const Localizador& localizar = {});

// The two commands above off the calling thread: each candidate program may
// take seconds to start or to fail, so the body runs on the runtime's blocking
// pool and responder gets its result there. Return at once.
void agendar_abrir_editor(casca::App& app, const std::string& projeto,
                          std::function<void(std::expected<std::string, std::string>)> responder);
void agendar_abrir_terminal(casca::App& app, const std::string& projeto, const std::string& ferramenta,
                            std::function<void(std::expected<void, std::string>)> responder);

// Whether the user's login shell finds the command-line tool: the first line of
// "command -v" (trimmed), or nothing.
std::optional<std::string> localizar_ferramenta(const std::string& nome);

// The text of the terminal script: the interpreter line, the cd into the site
// folder (single-quoted), "clear" and the last line.
std::string texto_script_terminal(const std::string& pasta_site, const std::string& ultima_linha);

// Waits of the route check (the defaults are the ones the page relies on).
struct TemposChecar {
    std::chrono::milliseconds antes = std::chrono::milliseconds(900);
    std::chrono::milliseconds entre_tentativas = std::chrono::milliseconds(2000);
    std::chrono::milliseconds antes_do_log = std::chrono::milliseconds(300);
    std::chrono::seconds tempo_limite = std::chrono::seconds(30);
};

// Body of preview_local_checar (blocking): sync, restart when asked, request
// the routes from the running preview and collect the log written meanwhile.
// {"logs":…,"rotas":[{"corpo":…,"rota":…,"status":…},…]}
std::expected<nlohmann::json, std::string> preview_local_checar(casca::App& app, const std::string& projeto,
                                                                const std::vector<std::string>& rotas,
                                                                const TemposChecar& tempos = {});

// Body of preview_local_sincronizar (blocking): {"mudou":0} while the preview
// is not serving, else {"modo":…,"mudou":n,"reiniciando":b}; starts the restart
// or the readiness watchdog.
std::expected<nlohmann::json, std::string> preview_local_sincronizar(casca::App& app, const std::string& projeto);

// How a task command hands its result back: called once, on the thread that
// ends the work.
using RespostaTarefa = std::function<void(std::expected<nlohmann::json, std::string>)>;

// The task halves: check the id, hand the body to the runtime's blocking pool
// and return at once, without waiting for it; the blocking job answers through
// responder. A job that the runtime cannot run (it is shutting down, or has no
// thread) is answered with the runtime's error text; one that ends abnormally
// with its exception's text.
void futuro_checar(casca::App& app, const std::string& projeto, const std::vector<std::string>& rotas,
                   RespostaTarefa responder);
void futuro_sincronizar(casca::App& app, const std::string& projeto, RespostaTarefa responder);

// Waits of the readiness watchdog.
struct TemposVigia {
    std::chrono::milliseconds inicial = std::chrono::seconds(10);
    std::chrono::milliseconds entre_pedidos = std::chrono::seconds(3);
    std::chrono::milliseconds limite_preso = std::chrono::seconds(25);
    std::chrono::seconds tempo_limite = std::chrono::seconds(8);
};

// Watches a Nuxt preview after a sync until its page no longer shows the
// loading marker; restarts it once when the marker stays for too long.
void vigiar_carregamento(casca::App& app, const std::string& id, const TemposVigia& tempos = {});

// Mains of the detached workers (each on its own blocking-pool thread, so that
// the runtime's shutdown cuts their waits short and joins them).
void rodar_thread_vigia(casca::App& app, const std::string& id);
void rodar_thread_religar(casca::App& app, const std::string& id);
// Start them detached.
void iniciar_thread_vigia(casca::App& app, const std::string& id);
void iniciar_thread_religar(casca::App& app, const std::string& id);

}  // namespace preview_local
