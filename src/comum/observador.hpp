// A recursive file watcher on inotify. One thread reads the events of a
// folder and of every folder below it (folders that appear later are watched
// as they appear) and hands them to a callback. Symbolic links are never
// followed: a link to a folder is reported as an entry, its target is not
// watched. When the kernel's event queue overflows, the tree is scanned again
// (new folders are watched) and the files changed since the last events that
// arrived are reported as one modification event.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace comum {

enum class TipoEventoArquivo { criacao, modificacao, remocao, acesso, outro };

struct EventoArquivo {
    TipoEventoArquivo tipo = TipoEventoArquivo::outro;
    std::vector<std::filesystem::path> caminhos;  // absolute, inside the watched folder
    std::optional<std::string> erro;               // set for an error report (no paths then)
    bool reescaneado = false;                      // produced by the scan after a queue overflow
};

using RetornoObservador = std::function<void(const EventoArquivo&)>;

struct OpcoesObservador {
    // Folders (path relative to the watched folder, "/" separators) that are
    // neither watched nor scanned when this answers true. Empty: all folders.
    std::function<bool(const std::string& relativo)> ignorar_pasta;
};

class Observador {
public:
    // Watches the folder recursively and starts the reading thread. Fails with
    // the system's error text when the folder cannot be watched (it does not
    // exist, it is not a folder, it is a symbolic link, no inotify instance).
    static std::expected<std::unique_ptr<Observador>, std::string> criar(const std::filesystem::path& pasta,
                                                                         RetornoObservador retorno,
                                                                         OpcoesObservador opcoes = {});
    // Stops the thread (waits for it unless called on the thread itself).
    ~Observador();
    Observador(const Observador&) = delete;
    Observador& operator=(const Observador&) = delete;

    // Stops delivering events and ends the thread; idempotent.
    void parar();
    bool ativo() const { return ativo_.load(); }
    const std::filesystem::path& pasta() const { return pasta_; }
    // How many folders are watched at the moment (diagnostics and tests).
    std::size_t pastas_vigiadas() const;
    // How many queue overflows were handled by a scan.
    std::size_t reescaneamentos() const;

    struct Interno;

private:
    Observador() = default;
    std::filesystem::path pasta_;
    std::shared_ptr<Interno> interno_;
    std::thread fio_;
    std::atomic<bool> ativo_{false};
};

}  // namespace comum
