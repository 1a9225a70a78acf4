// The preview workspace's shared state: every project's preview entry, the two
// long-work locks, the status values and the "previewLocal" page event, the
// workspace's paths under the per-user data folder, the reservation of a free
// local port and the closing of a child process's pipes.
#pragma once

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

#include <nlohmann/json.hpp>

#include "comum/processo.hpp"

namespace casca {
class App;
}

namespace preview_local {

class ServidorHttps;

// Status texts of a preview.
inline constexpr const char* STATUS_PARADO = "parado";
inline constexpr const char* STATUS_SINCRONIZANDO = "sincronizando";
inline constexpr const char* STATUS_BAIXANDO = "baixando";
inline constexpr const char* STATUS_INSTALANDO = "instalando";
inline constexpr const char* STATUS_LIGANDO = "ligando";
inline constexpr const char* STATUS_PRONTO = "pronto";
inline constexpr const char* STATUS_ERRO = "erro";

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

using MapaHashes = std::map<std::string, std::string>;

// One project's preview. Lives from its first start until the process ends;
// every reader or writer holds the sessoes lock of Estado.
struct Sessao {
    std::string api;    // builder API base address, no trailing "/"
    std::string token;  // access token for the builder API
    MapaHashes hashes;  // the web application's hashes of the site files (last sync answer)
    std::string modo;   // project kind; "html" is served by the static server
    std::string raiz;   // folder of the site inside the project tree
    std::optional<comum::Filho> processo;    // the running development server
    std::shared_ptr<ServidorHttps> servidor; // the running static server (null: none)
    std::string url;                         // local address while a server runs
    std::string status = STATUS_PARADO;
    MapaHashes hashes_locais;  // path -> SHA-1 (hex) of the bytes last written or sent locally
    // The file watcher of the site folder, set by the edits watcher; dropping
    // the last reference stops it. Type-erased until the watcher exists.
    std::shared_ptr<void> observador;
    std::chrono::steady_clock::time_point ultimo_uso = std::chrono::steady_clock::now();
};

using MapaSessoes = std::unordered_map<std::string, Sessao>;

// A lock held across long work (a sync, an installation). Taking it checks the
// workspace's lock order: the thread may hold neither the sessoes lock nor
// another long-work lock; a broken order throws std::logic_error before
// anything waits.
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

// Managed state of the preview workspace. Lock order: trava_sincronizacao or
// trava_instalacao (never both), then sessoes; both long-work locks check it.
struct Estado {
    Trancado<MapaSessoes> sessoes;
    TravaLonga trava_instalacao;
    TravaLonga trava_sincronizacao;
};

// The managed state of the application (always registered).
Estado& obter_estado(casca::App& app);

const Sessao* buscar_sessao(const MapaSessoes& mapa, const std::string& id);
Sessao* localizar_sessao(MapaSessoes& mapa, const std::string& id);

// The "previewLocal" detail object: tipo, projeto, status, url, erro (strings).
nlohmann::json detalhe_status(const std::string& id, const std::string& status, const std::string& url,
                              const std::string& erro);

// Stores the status in the project's entry (when there is one) and sends the
// "previewLocal" page event to the main window and every extra window.
void emitir_status(casca::App& app, const std::string& id, const std::string& status,
                   const std::string& url = {}, const std::string& erro = {});
// The storing half alone (no page event).
void gravar_status(Estado& estado, const std::string& id, const std::string& status);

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
