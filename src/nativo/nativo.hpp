// The native bridge: files for the page and page events.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "casca/app.hpp"
#include "casca/eventos.hpp"
#include "casca/janela.hpp"
#include "casca/ponte.hpp"

namespace nativo {

struct Arquivo {
    std::string nome;
    std::string tipo;
    std::string base64;
    std::string origem;  // "arquivo" or "captura"
};

// Files waiting for the page; keeps the last 5.
struct Fila {
    std::mutex m;
    std::vector<Arquivo> itens;
    // Under m: the window whose page was last told about the files, and whether
    // the files must wait for the page that a navigation under way brings.
    std::string avisada;
    bool esperar_pagina = false;
    bool pagina_carregando = false;  // that page came before its files: tell it once it has loaded

    // Hand-overs being read, oldest first, by one reader at a time off the
    // main thread (so that their files reach the queue in hand-over order).
    std::mutex m_leitura;
    std::deque<std::vector<std::string>> leituras;
    bool lendo = false;
};

// The current window: the first that has focus, else "principal", else none.
std::shared_ptr<casca::Janela> obter_janela_atual(casca::App& app);
// The script that dispatches "selv:nativo" with the detail object.
std::string script_evento(const casca::Json& detalhe);
// Evaluates the event script in that window (any thread; carried to the main thread).
void disparar_evento_pagina(const std::shared_ptr<casca::Janela>& j, const casca::Json& detalhe);
// Sends to the current window; dropped when there is none.
void emitir_evento(casca::App& app, casca::Json detalhe);
// Reads the files off the main thread (the runtime's blocking pool) and then
// queues them on the main thread; returns at once.
void receber_caminhos(casca::App& app, const std::vector<std::string>& caminhos);
// The files of the next hand-overs wait for the page that a navigation now
// under way loads: they are announced to that page, not to the one leaving.
void esperar_proxima_pagina(casca::App& app);
// Window events: a new document in the window whose page was told about files
// that are still queued (or that waits for one) is told again once it has loaded.
void tratar_evento_janela(casca::App& app, casca::Janela& j, const casca::EventoJanela& e);
// The event script run when the document has loaded (at once when it already has).
std::string script_evento_apos_carga(const casca::Json& detalhe);

}  // namespace nativo

namespace nativo {

// The MIME type for a file name (extension after the last ".", lower-cased).
std::string tipo_mime(const std::string& nome);
// Why a path was not handed to the page.
enum class MotivoRecusa { Ausente, NaoArquivo, Grande, Ilegivel, Excedente };
struct Recusa {
    std::string caminho;
    MotivoRecusa motivo;
};
// Reads up to 5 of the paths (each at most 10 MiB) as records; the paths left
// out go to recusas, when given, in path order.
std::vector<Arquivo> ler_arquivos(const std::vector<std::string>& caminhos, std::vector<Recusa>* recusas = nullptr);
// What the user reads about one path left out, in the UI language; nome is
// the path or its file name.
std::string texto_recusa(const std::string& nome, MotivoRecusa motivo);
// Tells the user which paths were left out and why: one log line each on
// standard error, and one notification for the whole hand-over.
void avisar_recusas(const std::vector<Recusa>& recusas);
// Queues the records (the last 5 stay), shows the main window and sends {"tipo":"arquivos"}.
void enfileirar_arquivos(casca::App& app, std::vector<Arquivo> arquivos);
// The records as the page gets them: a JSON array of {nome, tipo, base64, origem}.
std::string escrever_arquivos(const std::vector<Arquivo>& arquivos);

inline constexpr std::size_t LIMITE_ARQUIVO = 10485760;
inline constexpr std::size_t MAXIMO_FILA = 5;

}  // namespace nativo
