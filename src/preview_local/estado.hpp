// The preview workspace's shared state: its owner Estado (every project's
// preview entry and the two long-work locks), the status values and the
// "previewLocal" page event, the workspace's paths under the per-user data
// folder, the reservation of a free local port and the closing of a child
// process's pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "comum/processo.hpp"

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

// How many guards of a Trancado value the calling thread holds now.
unsigned trancados_nesta_thread();
void contar_trancado(int delta);

// A value behind its own mutex: the value is reached only through a guard.
template <class T>
class Trancado {
public:
    class Guarda {
    public:
        explicit Guarda(Trancado& t) : l_(t.m_), v_(&t.valor_) { contar_trancado(1); }
        ~Guarda() { contar_trancado(-1); }
        Guarda(const Guarda&) = delete;
        Guarda& operator=(const Guarda&) = delete;
        T& operator*() const { return *v_; }
        T* operator->() const { return v_; }

    private:
        std::unique_lock<std::mutex> l_;
        T* v_;
    };
    Guarda trancar() { return Guarda(*this); }

private:
    std::mutex m_;
    T valor_;
};

// A lock held across long work (a sync, an installation). Taking it checks the
// workspace's lock order: the thread may hold neither a Trancado value (the
// sessoes map among them) nor another long-work lock; a broken order throws
// std::logic_error before anything waits.
class TravaLonga {
public:
    class Guarda {
    public:
        explicit Guarda(TravaLonga& t);
        ~Guarda();
        Guarda(const Guarda&) = delete;
        Guarda& operator=(const Guarda&) = delete;

    private:
        std::unique_lock<std::mutex> l_;
    };
    Guarda trancar() { return Guarda(*this); }

private:
    std::mutex m_;
};

using MapaHashes = std::map<std::string, std::string>;

// One project's preview, as Estado keeps it. Lives from its first start until
// the process ends; only Estado reaches one, with its lock held.
struct Sessao {
    std::string api;    // builder API base address, no trailing "/"
    std::string token;  // access token for the builder API
    MapaHashes hashes;  // the web application's hashes of the site files (last sync answer)
    std::string modo;   // project kind; "html" is served by the static server
    std::string raiz;   // folder of the site inside the project tree
    std::optional<comum::Filho> processo;    // the running development server
    std::shared_ptr<ServidorHttps> servidor; // the running static server (null: none)
    std::string url;                         // local address while a server runs
    Status status = Status::parado;
    MapaHashes hashes_locais;  // path -> SHA-1 (hex) of the bytes last written or sent locally
    // The file watcher of the site folder, set by the edits watcher; dropping
    // the last reference stops it. Type-erased until the watcher exists.
    std::shared_ptr<void> observador;
    std::chrono::steady_clock::time_point ultimo_uso = std::chrono::steady_clock::now();
    // Number of the entry's latest start, raised by every start begun and every
    // stop: a start's steps count only while it is still the entry's own.
    std::uint64_t geracao = 0;
};

using MapaSessoes = std::unordered_map<std::string, Sessao>;

const Sessao* buscar_sessao(const MapaSessoes& mapa, const std::string& id);
Sessao* localizar_sessao(MapaSessoes& mapa, const std::string& id);

// Stops a preview entry: its development server's process group is ended and
// waited for, its static server told to stop and released, its file watcher
// dropped; url empty, status parado. A start under way is cut off: none of its
// later steps counts. Estado calls it with its lock held.
void parar_sessao(Sessao& sessao);
// True when chave differs from id and that entry runs a server.
bool verificar_outra_ativa(const std::string& id, const std::string& chave, const Sessao& sessao);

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
// (the stops end and wait for a process inside it). Lock order: the sync lock
// or the installation lock (never both), then the entry map; the long-work
// locks are taken only through trancar_sincronizacao and trancar_instalacao,
// which refuse a thread that breaks it. Methods with an id do nothing (or
// return nothing / false) when the project has no entry, but pedir_inicio.
// A start's changes (its status steps, its server, its outcome) name the
// start's number and are refused once a stop or a newer start has taken the
// entry: every change checks the state it leaves.
class Estado {
public:
    Estado() = default;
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
    // time. std::logic_error when the thread holds the entry map or the other one.
    [[nodiscard]] TravaLonga::Guarda trancar_sincronizacao() { return trava_sincronizacao.trancar(); }
    [[nodiscard]] TravaLonga::Guarda trancar_instalacao() { return trava_instalacao.trancar(); }

private:
    Trancado<MapaSessoes> sessoes;
    TravaLonga trava_instalacao;
    TravaLonga trava_sincronizacao;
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

// A free TCP port of 127.0.0.1 at the moment of the call, or the system error's text.
std::expected<std::uint16_t, std::string> reservar_porta();

// Closes the pipes that a child-process record still holds (errors ignored).
void fechar_saidas(comum::Filho& processo);

// The folder that stands for the per-user data folder: that folder, or the
// system's temporary folder when it cannot be named.
std::filesystem::path pasta_base();
std::filesystem::path pasta_temporaria();

// {data}/interno, created with its parents (errors ignored).
std::filesystem::path resolver_pasta_interna(casca::App& app);
std::filesystem::path resolver_pasta_interna();
// {data}/interno/logs/{id}.log; the logs folder is created, the file is not.
std::filesystem::path resolver_arquivo_log(casca::App& app, const std::string& id);
std::filesystem::path resolver_arquivo_log(const std::string& id);
// {data}/preview, not created.
std::filesystem::path resolver_pasta_preview(casca::App& app);
std::filesystem::path resolver_pasta_preview();
// {data}/preview/sites/{id} and {data}/preview/marcadas/{id}, not created.
std::filesystem::path resolver_pasta_site(casca::App& app, const std::string& id);
std::filesystem::path resolver_pasta_site(const std::string& id);
std::filesystem::path resolver_pasta_marcadas(casca::App& app, const std::string& id);
std::filesystem::path resolver_pasta_marcadas(const std::string& id);

}  // namespace preview_local
