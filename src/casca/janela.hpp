// Windows with their web view: the options a window is created with and the
// handle the application drives it through.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "casca/eventos.hpp"
#include "casca/imagem.hpp"
#include "casca/menu.hpp"

namespace casca {

class Janela;

struct OpcoesJanela {
    std::string rotulo;
    std::string endereco;  // first address loaded
    std::string titulo;
    bool titulo_visivel = true;
    int largura = 800, altura = 600;
    std::optional<std::pair<int, int>> tamanho_minimo;
    std::optional<std::pair<int, int>> posicao;  // none: centred
    std::optional<Cor> cor_fundo;                // window and web view background
    bool redimensionavel = true;
    bool sempre_no_topo = false;
    bool barra_menu = true;  // the application menu bar is drawn in this window
    std::vector<std::string> scripts_inicio;  // document start, top frame only
    std::optional<std::string> user_agent;
    // Navigation filter: false refuses the navigation.
    std::function<bool(const std::string& url)> filtro_navegacao;
    // New-window requests (window.open, target=_blank): always refused by the shell
    // after the handler has run.
    std::function<void(const std::string& url)> nova_janela;
    std::function<void(Janela&, PedidoDownload&)> download_pedido;
    std::function<void(Janela&, const DownloadConcluido&)> download_concluido;
    // The longest wait for the server's answer to a load of the top frame:
    // past it the load counts as failed (CargaFalhou, which a handler may
    // answer by loading something else; else the load goes on waiting).
    // None: the load waits as long as the server takes.
    std::optional<std::chrono::seconds> prazo_resposta;
};

// Geometry and flags that the window-state component saves.
struct Geometria {
    int x = 0, y = 0, largura = 0, altura = 0;
    bool maximizada = false, visivel = true, decorada = true, tela_cheia = false;
};

// A rectangle of the screen, in the coordinates of window positions.
struct Retangulo {
    int x = 0, y = 0, largura = 0, altura = 0;
};

// Handle of a window with its web view. Operations on a destroyed window do
// nothing (or answer an error). UI calls must come from the main thread; the
// app's postar() carries work there.
class Janela {
public:
    virtual ~Janela() = default;
    virtual const std::string& rotulo() const = 0;
    virtual bool viva() const = 0;

    virtual void mostrar() = 0;
    virtual void esconder() = 0;
    virtual void minimizar() = 0;
    virtual void desminimizar() = 0;
    virtual void focar() = 0;  // keyboard focus
    virtual bool visivel() const = 0;
    virtual bool minimizada() const = 0;
    virtual std::optional<bool> tem_foco() const = 0;
    virtual void definir_titulo(const std::string& t) = 0;
    virtual std::string titulo() const = 0;
    virtual void definir_sempre_no_topo(bool v) = 0;
    virtual bool sempre_no_topo() const = 0;
    virtual void alternar_maximizar() = 0;
    virtual void alternar_tela_cheia() = 0;
    virtual void iniciar_arrasto() = 0;
    virtual Geometria geometria() const = 0;
    virtual void aplicar_geometria(const Geometria& g, unsigned mascara) = 0;
    virtual void fechar() = 0;    // close request (goes through the close event)
    virtual void destruir() = 0;  // destroy without asking

    virtual std::expected<void, std::string> navegar(const std::string& url) = 0;
    virtual std::string url_atual() const = 0;
    virtual void recarregar() = 0;
    virtual void voltar() = 0;
    virtual void avancar() = 0;
    virtual void avaliar_script(const std::string& script) = 0;  // any thread
    virtual void definir_zoom(double fator) = 0;
    virtual double zoom() const = 0;
    virtual void comando_edicao(ItemPadrao p) = 0;  // Undo..Select All in the web view
    // Trust for a server certificate (DER bytes) that a TLS error reported:
    // the handler answers true to allow that certificate for that host and load again.
    virtual void definir_confianca_tls(
        std::function<bool(const std::string& host, const std::vector<std::uint8_t>& der)> f) = 0;
    // Trusts one certificate (PEM) for these hosts up front, so that requests
    // the page makes itself (fetch, frames, images) to them are accepted too,
    // not only whole-page loads that go through the handler above.
    virtual void confiar_certificado(const std::string& pem, const std::vector<std::string>& hosts) {
        (void)pem;
        (void)hosts;
    }
};

}  // namespace casca
