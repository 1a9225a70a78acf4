// Windows of the web application: main window "principal", extra windows
// "janela-N", navigation, zoom, downloads and window events.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "casca/app.hpp"
#include "casca/eventos.hpp"
#include "casca/janela.hpp"

namespace janela {

// Per-window zoom factor (1.0 when a label is absent), kept between 0.5 and 2.0.
struct Zoom {
    std::mutex m;
    std::map<std::string, double> fatores;
};

std::string obter_url_base();  // "https://" + host, no trailing "/"
std::string script_inicio();   // page start script
std::string user_agent();

std::expected<std::shared_ptr<casca::Janela>, std::string> abrir_janela(casca::App& app, const std::string& rotulo,
                                                                        const std::string& endereco);
std::expected<std::shared_ptr<casca::Janela>, std::string> abrir_principal(casca::App& app);
void mostrar_principal(casca::App& app);  // any thread
// The current window: the first that has focus, else "principal", else none.
std::shared_ptr<casca::Janela> janela_atual(casca::App& app);
void focar(casca::Janela& j);
void abrir_nova_janela(casca::App& app, std::optional<std::string> rota);
void navegar(casca::App& app, const std::string& rota);
void abrir_no_navegador(casca::App& app);
void executar_script(casca::Janela* j, const std::string& script);
void ajustar_zoom(casca::App& app, bool somar, double passo);
void tratar_evento_janela(casca::App& app, casca::Janela& j, const casca::EventoJanela& e);
bool filtrar_navegacao(casca::App& app, const std::string& url);
void tratar_nova_janela(casca::App& app, const std::string& url);
void tratar_download_pedido(casca::Janela& j, casca::PedidoDownload& p);
void tratar_download_concluido(casca::App& app, casca::Janela& j, const casca::DownloadConcluido& d);

// Download naming: the free path in pasta for the proposed destination and source address.
std::string escolher_destino_download(const std::string& pasta, const std::string& destino_proposto,
                                      const std::string& origem);
std::string pasta_downloads();

// The address a new window loads: the web application when its host answers,
// else the offline page (defined with the offline page).
std::string resolver_destino(const std::string& endereco);
// The window settings of the main and extra windows.
casca::OpcoesJanela opcoes_janela(casca::App& app, const std::string& rotulo, const std::string& endereco);

}  // namespace janela
