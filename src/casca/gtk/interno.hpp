// Inside of the GTK backend: reference handles, the window and the backend
// classes. Only files of this folder include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "casca/app.hpp"
#include "casca/backend.hpp"
#include "casca/bandeja.hpp"
#include "casca/eventos.hpp"
#include "casca/janela.hpp"
#include "casca/menu.hpp"

namespace casca::gtk {

// ------------------------------------------------------------ threads

// The thread that runs the GLib main loop.
bool na_principal();
void marcar_principal();
// Runs f on the main loop (any thread). f never lets an exception out.
void postar_principal(std::function<void()> f);

// ------------------------------------------------------------ references

// Owns one reference of a GObject.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller owns (a floating one is sunk).
    static Ref adotar(T* p) {
        Ref r;
        if (p && g_object_is_floating(p)) g_object_ref_sink(p);
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own.
    static Ref compartilhar(T* p) {
        Ref r;
        if (p) r.p_ = static_cast<T*>(g_object_ref(p));
        return r;
    }
    ~Ref() { reset(); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (auto p = std::exchange(p_, nullptr)) g_object_unref(p);
    }

private:
    T* p_ = nullptr;
};

// Signal handlers connected to objects that the owner keeps alive; all are
// disconnected together (and by the destructor).
class Sinais {
public:
    Sinais() = default;
    Sinais(const Sinais&) = delete;
    Sinais& operator=(const Sinais&) = delete;
    ~Sinais() { desconectar(); }
    void conectar(gpointer objeto, const char* sinal, GCallback cb, gpointer dados);
    void desconectar();

private:
    std::vector<std::pair<Ref<GObject>, gulong>> ids_;
};

// ------------------------------------------------------------ windows

class BackendGtk;

class JanelaGtk final : public Janela, public std::enable_shared_from_this<JanelaGtk> {
public:
    JanelaGtk(BackendGtk& b, const OpcoesJanela& o);
    ~JanelaGtk() override;

    // Builds the GTK objects; called once right after construction.
    std::expected<void, std::string> construir();
    // Draws the menu bar (or removes it when m is null).
    void aplicar_menu(const Menu* m);
    // Silences the window and destroys it without events (backend shutting down).
    void encerrar();
    WebKitWebView* web_view() const { return web_; }

    const std::string& rotulo() const override { return rotulo_; }
    bool viva() const override { return viva_.load(); }
    void mostrar() override;
    void esconder() override;
    void minimizar() override;
    void desminimizar() override;
    void focar() override;
    bool visivel() const override;
    bool minimizada() const override;
    std::optional<bool> tem_foco() const override;
    void definir_titulo(const std::string& t) override;
    std::string titulo() const override;
    void definir_sempre_no_topo(bool v) override;
    bool sempre_no_topo() const override;
    void alternar_maximizar() override;
    void alternar_tela_cheia() override;
    void iniciar_arrasto() override;
    Geometria geometria() const override;
    void aplicar_geometria(const Geometria& g, unsigned mascara) override;
    void fechar() override;
    void destruir() override;
    std::expected<void, std::string> navegar(const std::string& url) override;
    std::string url_atual() const override;
    void recarregar() override;
    void voltar() override;
    void avancar() override;
    void avaliar_script(const std::string& script) override;
    void definir_zoom(double fator) override;
    double zoom() const override;
    void comando_edicao(ItemPadrao p) override;
    void definir_confianca_tls(
        std::function<bool(const std::string& host, const std::vector<std::uint8_t>& der)> f) override;
    void confiar_certificado(const std::string& pem, const std::vector<std::string>& hosts) override;

    // The page address that calls are checked against: the address of the
    // document the web view has committed (see ponte.cpp); empty for a document
    // that no server gave under that address (WebKit's error page for a failed
    // load), which no check lets call.
    const std::string& url_pagina() const { return url_pagina_; }

private:
    friend struct Chamadas;  // signal callbacks (janela.cpp)
    friend struct Ponte;     // page bridge (ponte.cpp)
    friend void instalar_ponte(JanelaGtk&, WebKitUserContentManager*, const std::string&);
    friend void conectar_endereco(JanelaGtk&, WebKitWebView*);
    friend void conectar_download(BackendGtk&, WebKitDownload*);
    friend GtkWidget* montar_barra(JanelaGtk&, const Menu&, GtkAccelGroup*);
    friend struct Menus;     // menu bar (menu.cpp)
    friend gboolean tecla_pressionada(GtkWidget*, GdkEventKey*, gpointer);

    void evento(const EventoJanela& e);
    void ui(std::function<void()> f);
    GtkWindow* win() const;
    void ao_destruir();
    void soltar_gtk();

    BackendGtk* backend_;
    App* app_;
    OpcoesJanela opcoes_;
    std::string rotulo_;
    std::string titulo_;
    std::atomic<bool> viva_{false};
    bool silenciosa_ = false;

    Ref<GtkWidget> janela_;
    GtkWidget* caixa_ = nullptr;  // owned by janela_
    GtkWidget* barra_ = nullptr;  // owned by caixa_
    Ref<GtkAccelGroup> atalhos_;
    // The menu bar's accelerators: key (lower case), modifiers, item.
    struct AtalhoMenu {
        guint tecla;
        GdkModifierType mods;
        GtkWidget* item;  // owned by barra_
    };
    std::vector<AtalhoMenu> atalhos_menu_;
    bool teclas_conectadas_ = false;
    Ref<WebKitUserContentManager> conteudo_;
    WebKitWebView* web_ = nullptr;  // owned by caixa_, kept by web_ref_
    Ref<GtkWidget> web_ref_;
    Sinais sinais_;

    // State the window reports through its events, kept for reads after its end.
    Geometria geo_;
    bool minimizada_ = false;
    bool sempre_no_topo_ = false;

    std::string url_pagina_;
    bool carga_provisoria_ = false;
    // The address of the last load that failed, until the next commit: WebKit
    // then shows its own error page under that address.
    std::optional<std::string> falha_pendente_;
    // The address whose certificate was refused, until its load-failed signal.
    std::optional<std::string> falha_tls_;
    // The timeout of the top frame's load that waits for its answer (0: none).
    guint prazo_carga_ = 0;
    void desarmar_prazo();

    std::function<bool(const std::string&, const std::vector<std::uint8_t>&)> confianca_tls_;
};

// ------------------------------------------------------------ backend

// The watch on WebKit's network process (janela.cpp).
struct VigiaRede;
void soltar_vigia_rede(VigiaRede* v);

class BackendGtk final : public Backend {
public:
    BackendGtk() = default;
    ~BackendGtk() override;

    std::expected<void, std::string> iniciar(App& app) override;
    int laco(std::function<void()> pronto) override;
    void sair(int codigo) override;
    void postar(std::function<void()> f) override;
    bool na_thread_principal() const override;
    std::expected<std::shared_ptr<Janela>, std::string> criar_janela(const OpcoesJanela& o) override;
    std::vector<std::shared_ptr<Janela>> janelas() const override;
    std::expected<void, std::string> instalar_menu(const Menu& m) override;
    void esconder_app() override;
    void mostrar_app() override;
    // Tray (bandeja_gtk.cpp) and global shortcut (atalho_gtk.cpp).
    std::expected<void, std::string> criar_bandeja(const OpcoesBandeja& o) override;
    std::expected<void, std::string> registrar_atalho_global(const std::string& atalho,
                                                             std::function<void(bool)> f) override;
    void remover_atalho_global(const std::string& atalho) override;
    bool atalhos_pelo_portal() const override;
    // Monitors (monitores.cpp).
    std::vector<Retangulo> areas_de_trabalho() const override;

    App* app() const { return app_; }
    WebKitWebContext* contexto() const { return contexto_.get(); }
    const Menu* menu() const { return menu_ ? &*menu_ : nullptr; }
    void remover(JanelaGtk* j);
    std::shared_ptr<JanelaGtk> janela_do_web_view(WebKitWebView* w) const;

private:
    App* app_ = nullptr;
    Ref<WebKitWebsiteDataManager> dados_;
    Ref<WebKitWebContext> contexto_;
    gulong sinal_download_ = 0;
    GMainLoop* loop_ = nullptr;
    std::atomic<int> codigo_{0};
    std::atomic<bool> saida_pedida_{false};
    std::vector<std::shared_ptr<JanelaGtk>> janelas_;
    std::optional<Menu> menu_;
    // WebKit's network process, watched for its end (janela.cpp).
    std::unique_ptr<VigiaRede, void (*)(VigiaRede*)> vigia_rede_{nullptr, soltar_vigia_rede};
    friend void vigiar_processo_rede(BackendGtk& b);
    friend void vigiar_processo_rede_fim(BackendGtk& b);
};

// Finds WebKit's network process, once it runs, and watches it: when it ends
// every window gets ProcessoTerminou with rede (janela.cpp).
void vigiar_processo_rede(BackendGtk& b);
// The watched network process has ended: the watch goes.
void vigiar_processo_rede_fim(BackendGtk& b);

// Downloads of the shared web context (janela.cpp).
void conectar_download(BackendGtk& b, WebKitDownload* d);

// Page bridge (ponte.cpp): user scripts and the message handler of a new web view.
void instalar_ponte(JanelaGtk& j, WebKitUserContentManager* ucm, const std::string& scripts_app);
// The URI scheme from which the bridge's relay fetches big answers.
void instalar_esquema_respostas(WebKitWebContext* contexto);
// Follows same-document address changes of the web view for the access check.
void conectar_endereco(JanelaGtk& j, WebKitWebView* w);
// Compositing by the kind of page the web view shows (composicao.cpp).
void conectar_composicao(WebKitWebView* w);
// Loads an address in the top frame, with the compositing its kind of page gets.
void carregar_endereco(WebKitWebView* w, const char* uri);

// Menu bar widgets of one window (menu.cpp).
GtkWidget* montar_barra(JanelaGtk& j, const Menu& m, GtkAccelGroup* grupo);
// The window's key presses that choose a menu entry (menu.cpp).
gboolean tecla_pressionada(GtkWidget* w, GdkEventKey* ev, gpointer janela);

// Accelerator text to key and modifiers (atalho.cpp).
bool ler_atalho(std::string_view texto, guint& tecla, GdkModifierType& mods, std::string& erro);

}  // namespace casca::gtk
