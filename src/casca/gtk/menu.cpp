// The menu bar of a window: items, separators, submenus and the standard
// entries, with their accelerators in one accel group per window.

#include "casca/gtk/interno.hpp"
#include "casca/protegido.hpp"

namespace casca::gtk {

namespace {

// What one entry does when chosen. Owned by the entry's widget.
struct Acao {
    JanelaGtk* janela;  // the entry's widgets die with the window
    ItemMenu::Tipo tipo;
    std::string id;
    ItemPadrao padrao{};
    std::optional<DadosSobre> sobre;
};

// Passed to g_signal_connect_data as the destroy notify, so each Acao is deleted when its
// "activate" connection goes, which is with the entry's widget.
void liberar_acao(gpointer d, GClosure*) { delete static_cast<Acao*>(d); }

}  // namespace

struct Menus {
    // The "activate" handler of every item and standard entry. It uses a->janela only after viva()
    // says the window is still live.
    static void ativar(GtkMenuItem*, gpointer d) {
        auto* a = static_cast<Acao*>(d);
        JanelaGtk* j = a->janela;
        if (!j->viva()) return;
        // Holds a shared reference until the handler returns, so the window object outlives
        // entries such as FecharJanela or Sair that close it from inside this call.
        auto guarda = j->shared_from_this();
        protegido("falha no menu", [&] {
            // Plain items go to the application by their id, and nothing happens if there is no
            // app_. Standard entries are carried out here, in padrao.
            if (a->tipo == ItemMenu::Tipo::Item) {
                if (j->app_) j->app_->receber_menu(a->id);
            } else {
                padrao(*j, *a);
            }
        });
    }

    static void padrao(JanelaGtk& j, const Acao& a) {
        switch (a.padrao) {
            // Without DadosSobre the dialog is shown with only what GTK fills in by itself.
            case ItemPadrao::Sobre: sobre(j, a.sobre ? *a.sobre : DadosSobre{}); break;
            // entrada disables Servicos and connects no action to it, so this case is not reached
            // from a menu.
            case ItemPadrao::Servicos: break;
            case ItemPadrao::Esconder:
                if (j.backend_) j.backend_->esconder_app();
                break;
            case ItemPadrao::EsconderOutros:
            case ItemPadrao::MostrarTudo:
                if (j.backend_) j.backend_->mostrar_app();
                break;
            case ItemPadrao::Sair:
                if (j.app_) j.app_->sair(0);
                break;
            case ItemPadrao::FecharJanela: j.fechar(); break;
            case ItemPadrao::Desfazer:
            case ItemPadrao::Refazer:
            case ItemPadrao::Recortar:
            case ItemPadrao::Copiar:
            case ItemPadrao::Colar:
            // All six edit entries go to one call, with the entry kind telling the window which
            // command to run.
            case ItemPadrao::SelecionarTudo: j.comando_edicao(a.padrao); break;
            case ItemPadrao::TelaCheia: j.alternar_tela_cheia(); break;
            case ItemPadrao::Minimizar: j.minimizar(); break;
            case ItemPadrao::Zoom: j.alternar_maximizar(); break;
        }
    }

    static void sobre(JanelaGtk& j, const DadosSobre& d) {
        GtkWidget* dlg = gtk_about_dialog_new();
        GtkAboutDialog* ab = GTK_ABOUT_DIALOG(dlg);
        if (!d.nome.empty()) gtk_about_dialog_set_program_name(ab, d.nome.c_str());
        if (!d.versao.empty()) gtk_about_dialog_set_version(ab, d.versao.c_str());
        if (!d.site.empty()) gtk_about_dialog_set_website(ab, d.site.c_str());
        if (!d.direitos.empty()) gtk_about_dialog_set_copyright(ab, d.direitos.c_str());
        // Without a native window the dialog is not attached to a parent, so it is neither
        // transient for nor destroyed with this window.
        if (j.janela_) gtk_window_set_transient_for(GTK_WINDOW(dlg), j.win());
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dlg), TRUE);
        // Any response, closing included, destroys the dialog, so nothing else needs to keep or
        // free it.
        g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(dlg);
    }

    // GTK's own accelerators for the standard entries.
    static const char* atalho_padrao(ItemPadrao p) {
        // These strings are parsed by gtk_accelerator_parse. Entries falling to default (Sobre,
        // Servicos, Esconder, EsconderOutros, MostrarTudo, Zoom) get no accelerator.
        switch (p) {
            case ItemPadrao::Sair: return "<Control>q";
            case ItemPadrao::FecharJanela: return "<Control>w";
            case ItemPadrao::Desfazer: return "<Control>z";
            case ItemPadrao::Refazer: return "<Control><Shift>z";
            case ItemPadrao::Recortar: return "<Control>x";
            case ItemPadrao::Copiar: return "<Control>c";
            case ItemPadrao::Colar: return "<Control>v";
            case ItemPadrao::SelecionarTudo: return "<Control>a";
            case ItemPadrao::TelaCheia: return "F11";
            case ItemPadrao::Minimizar: return "<Control>m";
            default: return nullptr;
        }
    }

    // Builds one widget per ItemMenu, recursing into submenus, and every level shares the window's
    // accel group. It returns nullptr only for a tipo outside the cases, and callers then skip the
    // entry.
    static GtkWidget* entrada(JanelaGtk& j, const ItemMenu& i, GtkAccelGroup* grupo) {
        switch (i.tipo) {
            case ItemMenu::Tipo::Separador: return gtk_separator_menu_item_new();
            case ItemMenu::Tipo::Submenu: {
                GtkWidget* w = gtk_menu_item_new_with_label(i.rotulo.c_str());
                GtkWidget* sub = gtk_menu_new();
                gtk_menu_set_accel_group(GTK_MENU(sub), grupo);
                for (auto& f : i.filhos)
                    if (GtkWidget* e = entrada(j, f, grupo)) gtk_menu_shell_append(GTK_MENU_SHELL(sub), e);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
                return w;
            }
            case ItemMenu::Tipo::Item:
            case ItemMenu::Tipo::Padrao: {
                GtkWidget* w = gtk_menu_item_new_with_label(i.rotulo.c_str());
                if (i.tipo == ItemMenu::Tipo::Padrao && i.padrao == ItemPadrao::Servicos) {
                    gtk_widget_set_sensitive(w, FALSE);  // no such facility here: the label stays
                    return w;
                }
                // The Acao is owned by the signal connection made on the next line.
                auto* a = new Acao{&j, i.tipo, i.id, i.padrao, i.sobre};
                g_signal_connect_data(w, "activate", G_CALLBACK(ativar), a, liberar_acao, GConnectFlags{});
                guint tecla = 0;
                GdkModifierType mods{};
                if (i.tipo == ItemMenu::Tipo::Item && !i.atalho.empty()) {
                    std::string erro;
                    // An accelerator text that ler_atalho rejects is dropped without notice: the
                    // item still works from the menu but has no key.
                    if (!ler_atalho(i.atalho, tecla, mods, erro)) tecla = 0;
                } else if (i.tipo == ItemMenu::Tipo::Padrao) {
                    if (const char* t = atalho_padrao(i.padrao)) gtk_accelerator_parse(t, &tecla, &mods);
                }
                if (tecla) {
                    // Shown beside the label; the presses themselves are
                    // matched by the window (see tecla_pressionada).
                    if (GtkWidget* rotulo = gtk_bin_get_child(GTK_BIN(w)); rotulo && GTK_IS_ACCEL_LABEL(rotulo))
                        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(rotulo), tecla, mods);
                    // Recorded for tecla_pressionada. The widget pointer stays valid because
                    // aplicar_menu empties this list before it destroys the bar.
                    j.atalhos_menu_.push_back({tecla, mods, w});
                }
                return w;
            }
        }
        return nullptr;
    }
};

namespace {

// Caps Lock and any other modifier bits are masked off, so they never stop a match.
constexpr guint MODIFICADORES = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;

// Whether the pressed physical key is one that makes `tecla` in some group or
// shift level of the layout: Ctrl+Shift+2 is pressed as Ctrl + Shift + the "2"
// key, which then makes "@" on a US layout.
bool mesma_tecla_fisica(GdkKeymap* mapa, guint tecla, guint16 codigo) {
    GdkKeymapKey* chaves = nullptr;
    gint n = 0;
    bool achou = false;
    // The array of keymap entries is allocated by GDK and freed here with g_free. The loop stops
    // at the first matching keycode.
    if (gdk_keymap_get_entries_for_keyval(mapa, tecla, &chaves, &n)) {
        for (gint i = 0; i < n && !achou; ++i) achou = chaves[i].keycode == codigo;
        g_free(chaves);
    }
    return achou;
}

}  // namespace

// Menu accelerators of a window, matched by key rather than by the character
// that the layout makes of the key with its modifiers. First the character
// (lower-cased), then the physical key; the modifiers must be exactly those of
// the accelerator.
gboolean tecla_pressionada(GtkWidget*, GdkEventKey* ev, gpointer d) {
    auto* j = static_cast<JanelaGtk*>(d);
    // Returns FALSE so the key goes on to normal handling when no accelerators exist.
    if (!j->viva() || j->atalhos_menu_.empty()) return FALSE;
    GdkKeymap* mapa = gdk_keymap_get_for_display(gdk_window_get_display(ev->window));
    GdkModifierType estado = static_cast<GdkModifierType>(ev->state);
    // Adds the virtual bits, such as GDK_SUPER_MASK, that match the real modifiers, so the state
    // compares with what gtk_accelerator_parse stored.
    if (mapa) gdk_keymap_add_virtual_modifiers(mapa, &estado);
    const guint mods = estado & MODIFICADORES;
    // Example: Ctrl+Shift+Z arrives as keyval "Z" with Control|Shift. Lowered it is "z", which
    // equals Refazer's "<Control><Shift>z" with the same mods.
    const guint caractere = gdk_keyval_to_lower(ev->keyval);
    GtkWidget* alvo = nullptr;
    for (auto& a : j->atalhos_menu_)
        if (a.mods == mods && a.tecla == caractere) {
            alvo = a.item;
            break;
        }
    // Second pass, only when no character matched: the physical key, as with Ctrl+Shift+2 making
    // "@".
    if (!alvo && mapa)
        for (auto& a : j->atalhos_menu_)
            if (a.mods == mods && mesma_tecla_fisica(mapa, a.tecla, ev->hardware_keycode)) {
                alvo = a.item;
                break;
            }
    if (!alvo) return FALSE;
    // Emits "activate", so the entry runs through ativar just as a mouse click would. TRUE stops
    // further handling of the key.
    gtk_menu_item_activate(GTK_MENU_ITEM(alvo));
    return TRUE;
}

GtkWidget* montar_barra(JanelaGtk& j, const Menu& m, GtkAccelGroup* grupo) {
    GtkWidget* barra = gtk_menu_bar_new();
    for (auto& i : m.itens)
        if (GtkWidget* e = Menus::entrada(j, i, grupo)) gtk_menu_shell_append(GTK_MENU_SHELL(barra), e);
    return barra;
}

void JanelaGtk::aplicar_menu(const Menu* m) {
    // Always runs on the main thread and only for a live window with its box. Otherwise nothing
    // changes.
    if (!na_principal() || !viva_ || !janela_ || !caixa_) return;
    atalhos_menu_.clear();
    if (barra_) {
        gtk_widget_destroy(barra_);
        barra_ = nullptr;
    }
    if (atalhos_) {
        gtk_window_remove_accel_group(win(), atalhos_.get());
        atalhos_.reset();
    }
    // A null menu, or the option turned off, leaves the window with no bar and no accel group.
    if (!m || !opcoes_.barra_menu) return;
    // The key handler is connected once per window and serves every later menu, since it reads
    // atalhos_menu_ each time.
    if (!teclas_conectadas_) {
        sinais_.conectar(janela_.get(), "key-press-event", G_CALLBACK(tecla_pressionada), this);
        teclas_conectadas_ = true;
    }
    atalhos_ = Ref<GtkAccelGroup>::adotar(gtk_accel_group_new());
    gtk_window_add_accel_group(win(), atalhos_.get());
    barra_ = montar_barra(*this, *m, atalhos_.get());
    gtk_box_pack_start(GTK_BOX(caixa_), barra_, FALSE, FALSE, 0);
    // Moves the bar to the top of the box, ahead of what was packed before it.
    gtk_box_reorder_child(GTK_BOX(caixa_), barra_, 0);
    gtk_widget_show_all(barra_);
}

}  // namespace casca::gtk
