// The desktop shell: application object, windows with web views, page bridge,
// managed state, menus and events. Only src/casca/gtk knows GTK/WebKitGTK; the
// rest of the program talks to the shell through these types.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "casca/runtime.hpp"

namespace casca {

using Json = nlohmann::json;

struct Cor {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// RGBA image, 4 bytes per pixel, rows top to bottom.
struct Imagem {
    std::vector<std::uint8_t> rgba;
    std::uint32_t largura = 0, altura = 0;
};

// ---------------------------------------------------------------- menus

enum class ItemPadrao {
    Sobre,
    Servicos,
    Esconder,
    EsconderOutros,
    MostrarTudo,
    Sair,
    FecharJanela,
    Desfazer,
    Refazer,
    Recortar,
    Copiar,
    Colar,
    SelecionarTudo,
    TelaCheia,
    Minimizar,
    Zoom,
};

// Metadata of the standard About entry.
struct DadosSobre {
    std::string nome;
    std::string versao;
    std::string site;
    std::string direitos;
};

struct ItemMenu {
    enum class Tipo { Item, Separador, Padrao, Submenu };
    Tipo tipo = Tipo::Item;
    std::string id;        // Item: the id the menu event carries
    std::string rotulo;    // visible label
    std::string atalho;    // "CmdOrCtrl+Shift+N"; empty: none
    ItemPadrao padrao{};   // Padrao only
    std::optional<DadosSobre> sobre;  // Padrao Sobre only
    std::vector<ItemMenu> filhos;     // Submenu only

    static ItemMenu item(std::string id, std::string rotulo, std::string atalho = {});
    static ItemMenu separador();
    static ItemMenu de_padrao(ItemPadrao p, std::string rotulo);
    static ItemMenu submenu(std::string id, std::string rotulo, std::vector<ItemMenu> filhos);
};

// A menu bar is the list of its top-level submenus.
struct Menu {
    std::vector<ItemMenu> itens;
};

// The tray icon: what the backend draws. Its menu's items reach the app's menu
// handlers (App::receber_menu) by id; a standard Sair item ends the application.
struct OpcoesBandeja {
    std::string id;
    std::string icone;          // path of a PNG file
    bool icone_modelo = false;  // a template image (tinted by the desktop where it can)
    std::string dica;           // tooltip / title
    std::vector<ItemMenu> menu;
    bool menu_clique_esquerdo = true;
};

// ---------------------------------------------------------------- events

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
    std::string erro;  // a failed download: why, as the web view reports it
};

// ---------------------------------------------------------------- windows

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

// ---------------------------------------------------------------- page bridge

// One-shot answer of a page call. Thread-safe; the first answer wins.
class Responder {
public:
    using Funcao = std::function<void(bool ok, std::string json)>;
    Responder() = default;
    explicit Responder(Funcao f);
    void resolver(const Json& valor);              // value written as JSON text
    void resolver_texto(std::string json);         // already written JSON text
    void rejeitar(const Json& erro);               // rejection value
    bool respondido() const;

private:
    struct Estado {
        std::mutex m;
        Funcao f;
        bool feito = false;
    };
    std::shared_ptr<Estado> e_;
};

using Bytes = std::vector<std::uint8_t>;

struct ChamadaPagina {
    std::string comando;
    std::variant<Json, Bytes> payload;  // Json: the argument object; Bytes: raw payload
    std::string rotulo_janela;
    std::string url_pagina;  // as the web view reports it
    std::shared_ptr<Janela> janela;
    Responder responder;
};

// ---------------------------------------------------------------- backend

class App;

// What the platform must provide. src/casca/gtk implements it on GTK 3 + WebKitGTK.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::expected<void, std::string> iniciar(App& app) = 0;
    // Runs the event loop until sair(); the first thing it does is call pronto.
    virtual int laco(std::function<void()> pronto) = 0;
    virtual void sair(int codigo) = 0;
    virtual void postar(std::function<void()> f) = 0;  // any thread
    virtual bool na_thread_principal() const = 0;
    virtual std::expected<std::shared_ptr<Janela>, std::string> criar_janela(const OpcoesJanela& o) = 0;
    virtual std::vector<std::shared_ptr<Janela>> janelas() const = 0;  // creation order
    virtual std::expected<void, std::string> instalar_menu(const Menu& m) = 0;
    virtual void esconder_app() = 0;
    virtual void mostrar_app() = 0;
    // The tray icon, kept by the backend until the process ends (main thread).
    virtual std::expected<void, std::string> criar_bandeja(const OpcoesBandeja& o) {
        (void)o;
        return std::unexpected(std::string("bandeja indisponível neste backend"));
    }
    // A system-wide shortcut (accelerator text of the menus, "CmdOrCtrl+Shift+U");
    // f runs on the main thread with true for a press, false for a release
    // (main thread).
    virtual std::expected<void, std::string> registrar_atalho_global(const std::string& atalho,
                                                                     std::function<void(bool pressionado)> f) {
        (void)atalho;
        (void)f;
        return std::unexpected(std::string("atalhos globais indisponíveis neste backend"));
    }
    virtual void remover_atalho_global(const std::string& atalho) { (void)atalho; }
    // The work area of every monitor (what the desktop's panels leave free),
    // main thread; empty when the backend cannot tell.
    virtual std::vector<Retangulo> areas_de_trabalho() const { return {}; }
};

// ---------------------------------------------------------------- components

class Componente {
public:
    virtual ~Componente() = default;
    virtual std::string nome() const = 0;                 // "notification", "opener", …
    virtual std::string script_pagina() const { return {}; }  // added to every page
    virtual void iniciar(App&) {}
    // A call of "plugin:NOME|cmd". Answers through c.responder. Returns false
    // when the component has no such command.
    virtual bool comando(App&, const std::string& cmd, ChamadaPagina& c) { (void)cmd; (void)c; return false; }
    virtual void evento_janela(App&, Janela&, const EventoJanela&) {}
    virtual void evento_app(App&, const EventoApp&) {}
    virtual void janela_criada(App&, Janela&) {}
};

// ---------------------------------------------------------------- application

using Comandos = std::function<bool(App&, ChamadaPagina)>;
using Preparar = std::function<std::expected<void, std::string>(App&)>;
using EventosMenu = std::function<void(App&, const std::string& id)>;
using EventosJanela = std::function<void(App&, Janela&, const EventoJanela&)>;
using EventosApp = std::function<void(App&, const EventoApp&)>;

// Decides whether a page call may go on (the access check).
using VerificarAcesso = std::function<bool(const ChamadaPagina&)>;

class App {
public:
    ~App();

    // Any thread.
    void postar(std::function<void()> f);
    bool na_thread_principal() const;
    // Runs f on the main thread and waits for it (directly when already there).
    void executar_na_principal(const std::function<void()>& f);

    // Main thread.
    std::vector<std::shared_ptr<Janela>> janelas() const;
    std::shared_ptr<Janela> janela(std::string_view rotulo) const;
    std::expected<std::shared_ptr<Janela>, std::string> criar_janela(OpcoesJanela o);
    std::expected<void, std::string> instalar_menu(const Menu& m);
    void esconder_app();
    void mostrar_app();
    void sair(int codigo = 0);
    // Starts the program again with the same arguments and ends this process.
    // The program run is the file this process was started from (where an
    // update installs the new version), not the running image.
    [[noreturn]] void reiniciar();

    // Managed state: one value per type.
    template <class T>
    T* estado() const {
        auto it = estados_.find(std::type_index(typeid(T)));
        return it == estados_.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second).get();
    }

    template <class C>
    C* componente() const {
        for (auto& c : componentes_)
            if (auto p = dynamic_cast<C*>(c.get())) return p;
        return nullptr;
    }

    // The icon of every window, as the application gave it to the builder.
    const std::optional<Imagem>& icone_janela() const { return icone_janela_; }
    Runtime& runtime() { return runtime_; }
    const std::vector<std::string>& argumentos() const { return argumentos_; }
    Backend& backend() { return *backend_; }

    // Menu events fan out to every registered handler, in registration order.
    void ouvir_menu(EventosMenu f);

    // Called by the backend.
    void receber_chamada(ChamadaPagina c);
    void receber_menu(const std::string& id);
    void receber_evento_janela(Janela& j, const EventoJanela& e);
    void receber_evento_app(const EventoApp& e);
    std::string scripts_pagina() const;  // page API and component scripts

private:
    friend class Construtor;
    friend int executar(App& app, EventosApp f);
    App() = default;
    std::unique_ptr<Backend> backend_;
    std::shared_ptr<const void> dados_aplicacao_;
    std::optional<Imagem> icone_janela_;
    std::vector<std::unique_ptr<Componente>> componentes_;
    std::map<std::type_index, std::any> estados_;
    Comandos comandos_;
    Preparar preparar_;
    std::vector<EventosMenu> menus_;
    EventosJanela eventos_janela_;
    EventosApp eventos_app_;
    VerificarAcesso acesso_;
    std::vector<std::string> argumentos_;
    std::string caminho_programa_;  // the program file, as it was when the app was built
    bool saida_entregue_ = false;  // the exit event reached the handlers
    Runtime runtime_;
};

class Construtor {
public:
    Construtor& componente(std::unique_ptr<Componente> c);
    // Registers a managed state, built empty (each type once).
    template <class T>
    Construtor& gerenciar() {
        estados_.emplace(std::type_index(typeid(T)), std::make_shared<T>());
        return *this;
    }
    Construtor& comandos(Comandos f);
    Construtor& preparar(Preparar f);
    Construtor& eventos_menu(EventosMenu f);
    Construtor& eventos_janela(EventosJanela f);
    Construtor& acesso(VerificarAcesso f);
    Construtor& argumentos(std::vector<std::string> a);
    // The default icon of the windows (title bars, task switchers).
    Construtor& icone_janela(Imagem i);

    // dados: the application's own data (its context), kept alive as long as
    // the application; the shell never looks into it.
    std::expected<std::unique_ptr<App>, std::string> construir(std::shared_ptr<const void> dados,
                                                               std::unique_ptr<Backend> backend);

private:
    std::vector<std::unique_ptr<Componente>> componentes_;
    std::map<std::type_index, std::any> estados_;
    Comandos comandos_;
    Preparar preparar_;
    std::vector<EventosMenu> menus_;
    EventosJanela eventos_janela_;
    VerificarAcesso acesso_;
    std::vector<std::string> argumentos_;
    std::optional<Imagem> icone_janela_;
};

// The path of the running program's file ("/proc/self/exe" resolved); empty
// when it cannot be read.
std::string caminho_programa_atual();

// Runs the loop; the run events go to f. Returns the exit code.
int executar(App& app, EventosApp f);

}  // namespace casca
