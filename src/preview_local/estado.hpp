// The preview workspace's shared state: its owner Estado (every project's
// preview entry and the two long-work locks), what a read of an entry gives
// back, the status values and the "previewLocal" page event.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "comum/processo.hpp"
#include "preview_local/travas.hpp"

namespace casca {
class App;
}

namespace preview_local {

class ServidorHttps;

// A preview's status. The texts of nome_status are what the page event
// "previewLocal" carries and what the web application reads.
enum class Status { parado, sincronizando, baixando, instalando, ligando, pronto, erro };

// "parado", "sincronizando", "baixando", "instalando", "ligando", "pronto", "erro".
const char* nome_status(Status s);
// A start under way: sincronizando, baixando, instalando or ligando.
bool em_andamento(Status s);

using MapaHashes = std::map<std::string, std::string>;

// A copy of a project's entry without its handles: the server and the watcher
// only as addresses to compare, the development server as its process id.
struct RetratoSessao {
    std::string api;
    std::string token;
    MapaHashes hashes;
    std::string modo;
    std::string raiz;
    std::optional<pid_t> processo;
    const ServidorHttps* servidor = nullptr;
    std::string url;
    Status status = Status::parado;
    MapaHashes hashes_locais;
    const void* observador = nullptr;
    std::chrono::steady_clock::time_point ultimo_uso;
    std::uint64_t geracao = 0;
};

// What a start request finds (Estado::pedir_inicio).
struct Inicio {
    Status status = Status::parado;  // pronto with url, or the status of a start under way or just begun
    std::string url;                 // the running preview's address
    bool comecou = false;            // a new start begins (status sincronizando): the caller runs it
    std::uint64_t geracao = 0;       // the new start's number (comecou)
};

// The start of a project that the calling thread runs, for as long as it
// lives: the status events that the thread sends for that project
// (emitir_status) are steps of that start and count only while it is still
// the entry's own start.
class InicioNaThread {
public:
    InicioNaThread(std::string id, std::uint64_t geracao);
    ~InicioNaThread();
    InicioNaThread(const InicioNaThread&) = delete;
    InicioNaThread& operator=(const InicioNaThread&) = delete;
    // The number of the start this thread runs for the project, if any.
    static std::optional<std::uint64_t> deste_projeto(const std::string& id);

private:
    std::string id_;
    std::uint64_t geracao_;
    const InicioNaThread* anterior_;
};

// How a watched development server ended by itself (Estado::colher_servidor_encerrado).
struct FimDoServidor {
    int status = 0;             // its wait status
    std::uint64_t geracao = 0;  // the entry's start number when it was reaped
};

// What the sync and the edits upload send with: the entry's API address, its
// token and the hashes they compare (the web application's for the sync, the
// local ones for the upload).
struct Acesso {
    std::string api;
    std::string token;
    MapaHashes hashes;
};

// A running development server being watched: its process id and a process
// descriptor of it, which the caller closes (-1 with the system's errno in
// erro when none could be had).
struct DescritorServidor {
    pid_t pid = -1;
    int fd = -1;
    int erro = 0;
};

// The preview workspace's state (managed state of the application): every
// project's entry and the two long-work locks. Every read and change of an
// entry is one of these calls, each under the entry map's lock, held briefly
// (the stops end and wait for a process inside it). Lock order (checked by
// every lock, preview_local/travas.hpp): the sync lock or the installation
// lock (never both), then the entry map; a call made while the thread holds
// the entry map or the edits queue's lock throws std::logic_error before it
// waits. Methods with an id do nothing (or
// return nothing / false) when the project has no entry, but pedir_inicio.
// A start's changes (its status steps, its server, its outcome) name the
// start's number and are refused once a stop or a newer start has taken the
// entry: every change checks the state it leaves.
class Estado {
public:
    Estado();
    // Stops every preview still running.
    ~Estado();
    Estado(const Estado&) = delete;
    Estado& operator=(const Estado&) = delete;

    // ---- start and stop

    // The start request: creates the entry when it has none, records the API
    // address, the token and the time of use, and clears a development server
    // that has ended by itself. Then: the preview serves (pronto with its
    // url), a start is under way (its status), or a new start begins (status
    // sincronizando, comecou, with the new start's number).
    Inicio pedir_inicio(const std::string& id, std::string api, std::string token);
    // A restart begins: the preview is stopped (a start under way is cut off)
    // and a new start begins with status ligando; its number. Nothing, changing
    // nothing, when the status already is ligando or there is no entry.
    std::optional<std::uint64_t> comecar_a_religar(const std::string& id);
    // Before a server starts: with three or more other previews running, the
    // least recently used one is stopped (no page event); then the project's
    // modo and raiz.
    std::optional<std::pair<std::string, std::string>> abrir_vaga(const std::string& id);
    // The server that start number geracao started, and its address, join the
    // entry (one that the entry still records is stopped first). Refused while
    // the entry is not in that start (no entry, stopped, or taken by a newer
    // start): the server is then stopped and released and false returned.
    bool guardar_servidor(const std::string& id, std::uint64_t geracao, std::shared_ptr<ServidorHttps> servidor,
                          std::string url);
    bool guardar_processo(const std::string& id, std::uint64_t geracao, comum::Filho processo, std::string url);
    // A step of start number geracao: a start status (sincronizando,
    // baixando, instalando, ligando), pronto (with its server recorded) or
    // erro. Refused, changing nothing, unless the entry is still in that
    // start; parado is never a step (parar is).
    bool avancar_inicio(const std::string& id, std::uint64_t geracao, Status status);
    // Whether start number geracao is still the entry's latest (not stopped
    // nor replaced since).
    bool inicio_vigente(const std::string& id, std::uint64_t geracao);
    // Stops the project's preview (status parado, no page event).
    void parar(const std::string& id);
    // Stops every preview.
    void parar_todas();

    // ---- the watch of a development server

    // The recorded development server with a process descriptor opened while
    // nothing can reap it; nothing when the entry records none.
    std::optional<DescritorServidor> descritor_do_servidor(const std::string& id);
    // When the entry still records the server pid and it has ended: reaps it,
    // sends SIGTERM to the rest of its group, the entry loses server and
    // address and its status becomes erro (a start not yet pronto ends with
    // it). Its wait status, or nothing (stopped meanwhile, or still running).
    std::optional<FimDoServidor> colher_servidor_encerrado(const std::string& id, pid_t pid);

    // ---- sync and edits upload

    std::optional<Acesso> acesso_sincronizacao(const std::string& id);
    std::optional<Acesso> acesso_envio(const std::string& id);
    // A sync's outcome: the web application's hashes, modo and raiz replace
    // the entry's; the local hashes written are added.
    void concluir_sincronizacao(const std::string& id, MapaHashes hashes, std::string modo, std::string raiz,
                                const MapaHashes& locais);
    void acrescentar_hashes_locais(const std::string& id, const MapaHashes& locais);
    // A use of the preview by the page (the sync command): the time of use is
    // recorded; the address (empty while nothing serves).
    std::optional<std::string> marcar_uso(const std::string& id);

    // ---- edits watcher

    bool tem_observador(const std::string& id);
    // Sets the entry's watcher; the one it replaces is dropped (and so
    // stopped) after the lock is released. False (novo dropped) without an entry.
    bool trocar_observador(const std::string& id, std::shared_ptr<void> novo);
    // Whether the entry's watcher is still this one.
    bool observador_atual(const std::string& id, const std::shared_ptr<void>& observador);

    // ---- reading

    std::optional<RetratoSessao> retrato(const std::string& id);

    // ---- long work

    // Held for a whole sync / installation: at most one of each runs at a
    // time. std::logic_error when the thread holds the entry map, the edits
    // queue's lock or the other one.
    [[nodiscard]] Trava::Guarda trancar_sincronizacao();
    [[nodiscard]] Trava::Guarda trancar_instalacao();

private:
    struct Partes;  // the entry map behind its lock, and the long-work locks
    std::unique_ptr<Partes> partes_;
};

// The managed state of the application (always registered).
Estado& obter_estado(casca::App& app);

// The "previewLocal" detail object: tipo, projeto, status, url, erro (strings).
nlohmann::json detalhe_status(const std::string& id, Status status, const std::string& url, const std::string& erro);

// Sends the "previewLocal" page event to the main window and every extra
// window. From a thread that runs a start of the project (InicioNaThread) the
// status is first stored as a step of that start (Estado::avancar_inicio):
// when that is refused (the start was stopped or replaced) nothing is sent.
// Any other thread only sends the event. An event of a start reaches the
// windows only if that start is still the entry's latest when the main thread
// sends it, so nothing of a stopped start arrives after the stop.
void emitir_status(casca::App& app, const std::string& id, Status status, const std::string& url = {},
                   const std::string& erro = {});
// Sends the event of start number geracao (nothing once that start is no
// longer the entry's latest), without storing anything.
void enviar_status(casca::App& app, const std::string& id, std::uint64_t geracao, Status status,
                   const std::string& url = {}, const std::string& erro = {});

}  // namespace preview_local
