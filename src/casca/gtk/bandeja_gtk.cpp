// The tray icon on libayatana-appindicator3: a StatusNotifierItem where the
// desktop has a watcher for it, else the library's own fallback.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>

#include "casca/gtk/interno.hpp"
#include "casca/protegido.hpp"

namespace casca::gtk {

namespace {

// What one tray entry does when chosen. Owned by the entry's widget.
struct AcaoBandeja {
    App* app;
    ItemMenu::Tipo tipo;
    std::string id;
    ItemPadrao padrao{};
};

void liberar_acao(gpointer d, GClosure*) { delete static_cast<AcaoBandeja*>(d); }

void ativar(GtkMenuItem*, gpointer d) {
    auto* a = static_cast<AcaoBandeja*>(d);
    if (!a->app) return;
    protegido("falha no menu da bandeja", [&] {
        if (a->tipo == ItemMenu::Tipo::Item)
            a->app->receber_menu(a->id);
        else if (a->tipo == ItemMenu::Tipo::Padrao && a->padrao == ItemPadrao::Sair)
            a->app->sair(0);
    });
}

// The tray of the process: built once, kept until the process ends.
struct Bandeja {
    Ref<GObject> indicador;
    Ref<GtkWidget> menu;
};
std::unique_ptr<Bandeja> g_bandeja;

std::expected<GtkWidget*, std::string> montar_menu(App* app, const std::vector<ItemMenu>& itens) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& i : itens) {
        GtkWidget* w = nullptr;
        switch (i.tipo) {
            case ItemMenu::Tipo::Separador: w = gtk_separator_menu_item_new(); break;
            case ItemMenu::Tipo::Item:
            case ItemMenu::Tipo::Padrao: {
                w = gtk_menu_item_new_with_label(i.rotulo.c_str());
                auto* a = new AcaoBandeja{app, i.tipo, i.id, i.padrao};
                g_signal_connect_data(w, "activate", G_CALLBACK(ativar), a, liberar_acao, GConnectFlags{});
                guint tecla = 0;
                GdkModifierType mods{};
                if (i.tipo == ItemMenu::Tipo::Item && !i.atalho.empty()) {
                    std::string erro;
                    if (!ler_atalho(i.atalho, tecla, mods, erro)) {
                        g_object_ref_sink(menu);
                        g_object_unref(menu);
                        return std::unexpected(erro);
                    }
                } else if (i.tipo == ItemMenu::Tipo::Padrao && i.padrao == ItemPadrao::Sair) {
                    gtk_accelerator_parse("<Control>q", &tecla, &mods);
                }
                // Shown only: the tray's entries are chosen with the pointer.
                GtkWidget* rotulo = gtk_bin_get_child(GTK_BIN(w));
                if (tecla && rotulo && GTK_IS_ACCEL_LABEL(rotulo))
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(rotulo), tecla, mods);
                break;
            }
            case ItemMenu::Tipo::Submenu:
                g_object_ref_sink(menu);
                g_object_unref(menu);
                return std::unexpected(std::string("a bandeja não tem submenus"));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    return menu;
}

}  // namespace

std::expected<void, std::string> BackendGtk::criar_bandeja(const OpcoesBandeja& o) {
    if (!na_principal()) return std::unexpected(std::string("a bandeja só é criada na thread principal"));
    if (o.id.empty()) return std::unexpected(std::string("bandeja sem id"));
    // The icon must load before anything is shown.
    GError* erro = nullptr;
    GdkPixbuf* imagem = gdk_pixbuf_new_from_file(o.icone.c_str(), &erro);
    if (!imagem) {
        std::string texto = "ícone da bandeja ilegível (" + o.icone + ")";
        if (erro) {
            texto += ": ";
            texto += erro->message;
            g_error_free(erro);
        }
        return std::unexpected(texto);
    }
    g_object_unref(imagem);

    auto menu = montar_menu(app_, o.menu);
    if (!menu) return std::unexpected(menu.error());
    auto b = std::make_unique<Bandeja>();
    b->menu = Ref<GtkWidget>::adotar(*menu);

    // The indicator names its icon by theme name inside a folder of its own.
    const std::filesystem::path caminho(o.icone);
    const std::string pasta = caminho.parent_path().string();
    const std::string nome = caminho.stem().string();
    AppIndicator* ind = app_indicator_new_with_path(o.id.c_str(), nome.c_str(),
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, pasta.c_str());
    if (!ind) return std::unexpected(std::string("o indicador da bandeja não foi criado"));
    b->indicador = Ref<GObject>::adotar(G_OBJECT(ind));
    if (!o.dica.empty()) app_indicator_set_title(ind, o.dica.c_str());
    app_indicator_set_menu(ind, GTK_MENU(b->menu.get()));
    // The indicator's hosts show the menu on a left click as well as on a right
    // click; there is no click handler of the icon itself.
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    g_bandeja = std::move(b);  // a tray built before goes away
    return {};
}

}  // namespace casca::gtk
