// Events that the backend reports: of a window, of the application, of a
// web view's downloads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace casca {

// NovoDocumento: the window's web view committed a new document (a same-page
// address change is none).
enum class TipoEventoJanela { PedidoFechar, Destruida, Foco, Movida, Redimensionada, NovoDocumento };

struct EventoJanela {
    TipoEventoJanela tipo{};
    bool foco = false;  // Foco: gained (true) or lost
    // PedidoFechar: a handler sets this to keep the window.
    mutable bool impedir = false;
    void impedir_fechamento() const { impedir = true; }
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
};

}  // namespace casca
