// What the platform must provide to the shell.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "casca/bandeja.hpp"
#include "casca/janela.hpp"
#include "casca/menu.hpp"

namespace casca {

class App;

// The error of Backend::iniciar when no display can be opened: the application
// tells the user in the UI language.
inline constexpr std::string_view ERRO_SEM_TELA = "não foi possível abrir a tela (GTK)";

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
    // True where the session has no key grabs (Wayland): system-wide shortcuts
    // are then asked of the desktop portal instead of registrar_atalho_global
    // (main thread).
    virtual bool atalhos_pelo_portal() const { return false; }
    // The work area of every monitor (what the desktop's panels leave free),
    // main thread; empty when the backend cannot tell.
    virtual std::vector<Retangulo> areas_de_trabalho() const { return {}; }
};

}  // namespace casca
