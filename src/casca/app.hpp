// The application object and its builder: windows, menus, managed state,
// components, the page-call road and the event loop.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "casca/backend.hpp"
#include "casca/componente.hpp"
#include "casca/eventos.hpp"
#include "casca/imagem.hpp"
#include "casca/janela.hpp"
#include "casca/menu.hpp"
#include "casca/ponte.hpp"
#include "casca/runtime.hpp"

namespace casca {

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
    // What f throws is caught on the main thread and comes back as its text;
    // "aplicação encerrando" when the runtime shuts down before the main loop
    // took f (f then never runs).
    [[nodiscard]] std::expected<void, std::string> executar_na_principal(const std::function<void()>& f);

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
    // The same icon at other sizes, PNG files.
    const std::vector<std::vector<std::uint8_t>>& icones_janela_png() const { return icones_janela_png_; }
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
    std::vector<std::vector<std::uint8_t>> icones_janela_png_;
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
    // The same icon at other sizes, as PNG files: the desktop picks the size
    // it draws from all of them.
    Construtor& icones_janela_png(std::vector<std::vector<std::uint8_t>> png);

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
    std::vector<std::vector<std::uint8_t>> icones_janela_png_;
};

// The path of the running program's file ("/proc/self/exe" resolved); empty
// when it cannot be read.
std::string caminho_programa_atual();

// Runs the loop; the run events go to f. Returns the exit code.
int executar(App& app, EventosApp f);

}  // namespace casca
