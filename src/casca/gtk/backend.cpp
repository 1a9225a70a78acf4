// The backend: GTK start, the GLib main loop, work posted from other threads,
// the shared web context, the window list and the menu bar of every window.
#include "casca/gtk/backend.hpp"

#include <glib-unix.h>
#include <signal.h>


#include "casca/gtk/interno.hpp"
#include "casca/protegido.hpp"
#include "comum/ajustes.hpp"

namespace casca::gtk {

// ------------------------------------------------------------ threads

namespace {
std::atomic<std::thread::id> g_principal{};

gboolean rodar_postado(gpointer dados) {
    auto* f = static_cast<std::function<void()>*>(dados);
    protegido("falha em tarefa da thread principal", *f);
    return G_SOURCE_REMOVE;
}

void liberar_postado(gpointer dados) { delete static_cast<std::function<void()>*>(dados); }
}  // namespace

bool na_principal() { return g_principal.load() == std::this_thread::get_id(); }
void marcar_principal() { g_principal.store(std::this_thread::get_id()); }

void postar_principal(std::function<void()> f) {
    if (!f) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, rodar_postado, new std::function<void()>(std::move(f)), liberar_postado);
}

// ------------------------------------------------------------ signals

void Sinais::conectar(gpointer objeto, const char* sinal, GCallback cb, gpointer dados) {
    gulong id = g_signal_connect(objeto, sinal, cb, dados);
    if (id) ids_.emplace_back(Ref<GObject>::compartilhar(G_OBJECT(objeto)), id);
}

void Sinais::desconectar() {
    for (auto& [obj, id] : ids_)
        if (obj && g_signal_handler_is_connected(obj.get(), id)) g_signal_handler_disconnect(obj.get(), id);
    ids_.clear();
}

// ------------------------------------------------------------ backend

namespace {
void ao_iniciar_download(WebKitWebContext*, WebKitDownload* d, gpointer dados) {
    conectar_download(*static_cast<BackendGtk*>(dados), d);
}
}  // namespace

namespace {
GdkPixbuf* pixbuf_rgba(const Imagem& img) {
    const auto w = static_cast<int>(img.largura), h = static_cast<int>(img.altura);
    if (w <= 0 || h <= 0 || img.rgba.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
    GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4);
    g_bytes_unref(bytes);
    return p;
}

// A PNG file's image; null when the bytes are no image.
GdkPixbuf* pixbuf_png(const std::vector<std::uint8_t>& png) {
    GdkPixbufLoader* leitor = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!leitor) return nullptr;
    GdkPixbuf* p = nullptr;
    if (gdk_pixbuf_loader_write(leitor, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(leitor, nullptr))
        p = gdk_pixbuf_loader_get_pixbuf(leitor);
    else
        gdk_pixbuf_loader_close(leitor, nullptr);
    if (p) g_object_ref(p);
    g_object_unref(leitor);
    return p;
}

// The application's default window icon, at every size it has, becomes the
// icon of every window (title bars, task switchers, window lists); an image
// that cannot be read is left out.
void aplicar_icone_padrao(App& app) {
    GList* lista = nullptr;
    if (app.icone_janela())
        if (GdkPixbuf* p = pixbuf_rgba(*app.icone_janela())) lista = g_list_append(lista, p);
    for (const auto& png : app.icones_janela_png())
        if (GdkPixbuf* p = pixbuf_png(png)) lista = g_list_append(lista, p);
    if (!lista) return;
    gtk_window_set_default_icon_list(lista);
    g_list_free_full(lista, g_object_unref);
}
}  // namespace

BackendGtk::~BackendGtk() {
    // No event reaches the application from here on: it is being taken down.
    auto lista = std::move(janelas_);
    for (auto& j : lista) j->encerrar();
    lista.clear();
    if (contexto_ && sinal_download_ && g_signal_handler_is_connected(contexto_.get(), sinal_download_))
        g_signal_handler_disconnect(contexto_.get(), sinal_download_);
    if (loop_) g_main_loop_unref(loop_);
}

std::expected<void, std::string> BackendGtk::iniciar(App& app) {
    // The program name and class (WM_CLASS, the Wayland app id) are the
    // application's id, the name of its desktop file: desktops match them.
    // (GTK sets the class from the name at start, capitalised: it is set again after.)
    g_set_prgname(ajustes::IDENTIFICADOR);
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string(ERRO_SEM_TELA));
    gdk_set_program_class(ajustes::IDENTIFICADOR);
    marcar_principal();
    // The windows are dark (the web application's own colours): the dark variant
    // of the theme keeps the menu bar readable on them.
    if (GtkSettings* ajustes_gtk = gtk_settings_get_default())
        g_object_set(ajustes_gtk, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    app_ = &app;
    aplicar_icone_padrao(app);
    std::string pasta = ajustes::pasta_dados();
    if (pasta.empty()) {
        dados_ = Ref<WebKitWebsiteDataManager>::adotar(webkit_website_data_manager_new_ephemeral());
    } else {
        std::string base = pasta + "/webkit";
        std::string cache = base + "/cache";
        dados_ = Ref<WebKitWebsiteDataManager>::adotar(webkit_website_data_manager_new(
            "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    }
    if (!dados_) return std::unexpected(std::string("não foi possível criar os dados do WebKit"));
    contexto_ = Ref<WebKitWebContext>::adotar(webkit_web_context_new_with_website_data_manager(dados_.get()));
    if (!contexto_) return std::unexpected(std::string("não foi possível criar o contexto do WebKit"));
    instalar_esquema_respostas(contexto_.get());
    sinal_download_ =
        g_signal_connect(contexto_.get(), "download-started", G_CALLBACK(ao_iniciar_download), this);
    return {};
}

int BackendGtk::laco(std::function<void()> pronto) {
    marcar_principal();
    if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
    saida_pedida_ = false;
    // The start work runs first, before the loop handles any input.
    auto* inicio = new std::function<void()>(std::move(pronto));
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer d) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(d);
            if (*f) rodar_postado(f);
            return G_SOURCE_REMOVE;
        },
        inicio, liberar_postado);
    // Logout, kill and Ctrl+C end the application by the same road as Quit:
    // the loop ends and the exit event runs (previews stopped, state saved).
    // The watches go with the loop, so a second signal during the exit work
    // has its default effect.
    std::vector<guint> sinais;
    for (int sinal : {SIGTERM, SIGINT, SIGHUP})
        sinais.push_back(g_unix_signal_add(
            sinal,
            [](gpointer d) -> gboolean {
                static_cast<BackendGtk*>(d)->sair(0);
                return G_SOURCE_CONTINUE;
            },
            this));
    g_main_loop_run(loop_);
    for (guint id : sinais) g_source_remove(id);
    int codigo = codigo_.load();
    if (app_) {
        EventoApp e;
        e.tipo = TipoEventoApp::Saida;
        e.codigo = codigo;
        protegido("falha no evento de saída", [&] { app_->receber_evento_app(e); });
    }
    return codigo;
}

void BackendGtk::sair(int codigo) {
    codigo_ = codigo;
    saida_pedida_ = true;
    if (loop_) g_main_loop_quit(loop_);
}

void BackendGtk::postar(std::function<void()> f) { postar_principal(std::move(f)); }

bool BackendGtk::na_thread_principal() const { return na_principal(); }

std::expected<std::shared_ptr<Janela>, std::string> BackendGtk::criar_janela(const OpcoesJanela& o) {
    if (!contexto_) return std::unexpected(std::string("o backend não foi iniciado"));
    if (!na_principal()) return std::unexpected(std::string("janelas só são criadas na thread principal"));
    for (auto& j : janelas_)
        if (j->viva() && j->rotulo() == o.rotulo)
            return std::unexpected("já existe uma janela com o rótulo " + o.rotulo);
    auto j = std::make_shared<JanelaGtk>(*this, o);
    if (auto r = j->construir(); !r) return std::unexpected(r.error());
    janelas_.push_back(j);
    if (menu_ && o.barra_menu) j->aplicar_menu(&*menu_);
    return std::shared_ptr<Janela>(j);
}

std::vector<std::shared_ptr<Janela>> BackendGtk::janelas() const {
    std::vector<std::shared_ptr<Janela>> r;
    for (auto& j : janelas_)
        if (j->viva()) r.push_back(j);
    return r;
}

std::expected<void, std::string> BackendGtk::instalar_menu(const Menu& m) {
    if (!na_principal()) return std::unexpected(std::string("o menu só é instalado na thread principal"));
    // Every accelerator must parse before anything is drawn.
    std::function<std::expected<void, std::string>(const std::vector<ItemMenu>&)> validar =
        [&](const std::vector<ItemMenu>& itens) -> std::expected<void, std::string> {
        for (auto& i : itens) {
            if (i.tipo == ItemMenu::Tipo::Item && !i.atalho.empty()) {
                guint t;
                GdkModifierType mm;
                std::string erro;
                if (!ler_atalho(i.atalho, t, mm, erro)) return std::unexpected(erro);
            }
            if (i.tipo == ItemMenu::Tipo::Submenu)
                if (auto r = validar(i.filhos); !r) return r;
        }
        return {};
    };
    if (auto r = validar(m.itens); !r) return r;
    menu_ = m;
    for (auto& j : janelas_)
        if (j->viva()) j->aplicar_menu(&*menu_);
    return {};
}

void BackendGtk::esconder_app() {
    for (auto& j : janelas()) j->esconder();
}

void BackendGtk::mostrar_app() {
    for (auto& j : janelas()) j->mostrar();
}

void BackendGtk::remover(JanelaGtk* j) {
    std::erase_if(janelas_, [j](const std::shared_ptr<JanelaGtk>& p) { return p.get() == j; });
}

std::shared_ptr<JanelaGtk> BackendGtk::janela_do_web_view(WebKitWebView* w) const {
    for (auto& j : janelas_)
        if (j->viva() && j->web_view() == w) return j;
    return nullptr;
}

std::unique_ptr<casca::Backend> criar_backend() { return std::make_unique<BackendGtk>(); }

}  // namespace casca::gtk
