// Events that the backend reports: of a window, of the application, of a
// web view's downloads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace casca {

// NovoDocumento: the window's web view committed a new document (a same-page
// address change is none).
// CargaFalhou: a load of the top frame failed (a cancelled or refused one, a
// download and a rejected certificate are none); the web view shows its own
// error page unless a handler loads something else and marks it tratada.
// ProcessoTerminou: the web view's page process ended by itself (a crash, or
// its memory limit): the window keeps its last picture until something loads.
// Also sent to every window when the network process that all web views
// share ends (rede): their pages stay, but none of their requests is answered
// again until they load anew.
enum class TipoEventoJanela {
    PedidoFechar, Destruida, Foco, Movida, Redimensionada, NovoDocumento, CargaFalhou, ProcessoTerminou
};

struct EventoJanela {
    TipoEventoJanela tipo{};
    bool foco = false;  // Foco: gained (true) or lost
    // PedidoFechar: a handler sets this to keep the window.
    mutable bool impedir = false;
    void impedir_fechamento() const { impedir = true; }
    // CargaFalhou: the address that failed; ProcessoTerminou: empty.
    std::string url;
    // CargaFalhou: the error text; ProcessoTerminou: why ("falha", "memória").
    std::string motivo;
    // ProcessoTerminou: the network process ended, not the page's own.
    bool rede = false;
    // CargaFalhou: a handler sets this when it shows something in its place.
    mutable bool tratada = false;
};

enum class TipoEventoApp { Pronto, SaidaPedida, Saida, Reabrir, Abertos };

struct EventoApp {
    TipoEventoApp tipo{};
    bool ha_janelas_visiveis = false;  // Reabrir
    std::vector<std::string> urls;     // Abertos
    int codigo = 0;                    // Saida / SaidaPedida
};

// Download events of a web view.
struct PedidoDownload {
    std::string origem;   // source address
    std::string destino;  // proposed destination path; the handler may replace it
};
struct DownloadConcluido {
    std::string origem;
    std::optional<std::string> caminho;
    bool sucesso = false;
    std::string erro;  // a failed download: why, as the web view reports it
};

}  // namespace casca
