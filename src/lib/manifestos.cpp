// The permission manifests: the application's own ("__app-acl__", one allow
// and one deny permission per page command) and those of the shell's
// components. A component manifest has one "allow-" and one "deny-"
// permission per command of the component (the command name with "_" turned
// into "-"), plus the extra permissions a component defines (the opener's
// default URL scope), and a default set.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/acesso.hpp"

namespace lib {
namespace {

// Only '_' changes; letters keep their case. Example: "open_url" gives "open-url".
std::string kebab(std::string_view nome) {
    std::string s(nome);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// The identifier uses the kebab form, but comandos_permitidos keeps the command as written, with
// underscores. Example: "emit_to" gives "allow-emit-to" allowing "emit_to". When com_descricao is
// false, descricao keeps its default value.
Permissao permitir(std::string_view cmd, bool com_descricao) {
    Permissao p;
    p.identificador = "allow-" + kebab(cmd);
    if (com_descricao)
        p.descricao = "Enables the " + std::string(cmd) + " command without any pre-configured scope.";
    p.comandos_permitidos = {std::string(cmd)};
    return p;
}

// Mirrors permitir: "deny-" plus the kebab name, with the raw command placed in comandos_negados.
Permissao negar(std::string_view cmd, bool com_descricao) {
    Permissao p;
    p.identificador = "deny-" + kebab(cmd);
    if (com_descricao)
        p.descricao = "Denies the " + std::string(cmd) + " command without any pre-configured scope.";
    p.comandos_negados = {std::string(cmd)};
    return p;
}

// The key is copied out before p is moved, so both the map key and the stored permission keep the
// identifier. std::map::emplace does not replace an existing key, so when two identifiers are
// equal the first one stays.
void acrescentar(Manifesto& m, Permissao p) {
    auto id = p.identificador;
    m.permissoes.emplace(std::move(id), std::move(p));
}

// Every set built here is named "default" and has an empty second field; only the list of
// permission identifiers differs.
ConjuntoPermissoes padrao(std::vector<std::string> permissoes) {
    return ConjuntoPermissoes{"default", "", std::move(permissoes)};
}

// The default set that allows every command of the list.
std::vector<std::string> permitir_todos(std::initializer_list<const char*> cmds) {
    // Example: {"emit", "emit_to"} gives {"allow-emit", "allow-emit-to"}, the same identifiers
    // that permitir creates, so this default set grants every command of the list.
    std::vector<std::string> v;
    for (auto c : cmds) v.push_back("allow-" + kebab(c));
    return v;
}

// n distinct command names give 2n permissions, one allow and one deny each, both with
// descriptions. The default set is stored as given.
Manifesto de_comandos(std::initializer_list<const char*> cmds, std::optional<ConjuntoPermissoes> conjunto) {
    Manifesto m;
    for (auto c : cmds) {
        acrescentar(m, permitir(c, true));
        acrescentar(m, negar(c, true));
    }
    m.conjunto_padrao = std::move(conjunto);
    return m;
}

// ---------------------------------------------------------------- command lists

constexpr std::initializer_list<const char*> CMD_APP_CASCA = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_activation_policy",
    "set_app_theme",
    "set_dock_visibility",
    "shell_version",
    "theme",
    "version",
};

// Each name is a command as the permission lists carry it; kebab makes the identifier from it.
constexpr std::initializer_list<const char*> CMD_EVENTO = {"emit", "emit_to", "listen", "unlisten"};

constexpr std::initializer_list<const char*> CMD_IMAGEM = {"from_bytes", "from_path", "new", "rgba", "size"};

constexpr std::initializer_list<const char*> CMD_MENU = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};

// Path helpers; all of them are granted by the core:path default set below.
constexpr std::initializer_list<const char*> CMD_CAMINHO = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
};

// A single command, so its manifest holds just "allow-close" and "deny-close".
constexpr std::initializer_list<const char*> CMD_RECURSOS = {"close"};

constexpr std::initializer_list<const char*> CMD_BANDEJA = {
    "get_by_id",
    "new",
    "rect",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};

constexpr std::initializer_list<const char*> CMD_WEBVIEW = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};

// Only part of this list reaches the core:window default set below. The others, the setters among
// them, exist as permissions but must be granted on their own.
constexpr std::initializer_list<const char*> CMD_JANELA = {
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
    "inner_position",
    "inner_size",
    "internal_on_mousedown",
    "internal_on_mousemove",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_skip_taskbar",
    "is_visible",
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};

// Of these, only "get_current" is in the deep-link default set.
constexpr std::initializer_list<const char*> CMD_LINK = {"get_current", "is_registered", "register", "unregister"};

constexpr std::initializer_list<const char*> CMD_ATALHO = {
    "is_registered", "register", "register_all", "unregister", "unregister_all",
};

constexpr std::initializer_list<const char*> CMD_NOTIFICACAO = {
    "batch",
    "cancel",
    "check_permissions",
    "create_channel",
    "delete_channel",
    "get_active",
    "get_pending",
    "is_permission_granted",
    "list_channels",
    "notify",
    "permission_state",
    "register_action_types",
    "register_listener",
    "remove_active",
    "remove_listener",
    "request_permission",
    "show",
};

// open_path has allow/deny permissions, but the opener's default set does not include it.
constexpr std::initializer_list<const char*> CMD_ABRIDOR = {"open_path", "open_url", "reveal_item_in_dir"};

constexpr std::initializer_list<const char*> CMD_PROCESSO = {"exit", "restart"};

constexpr std::initializer_list<const char*> CMD_ATUALIZADOR = {"check", "download", "download_and_install",
                                                                 "install"};

constexpr std::initializer_list<const char*> CMD_ESTADO_JANELA = {"filename", "restore_state",
                                                                   "save_window_state"};

// A std::vector, unlike the lists above, so comandos_app can return a reference to this object.
// The commands the page may call are listed here, and their manifest is built without
// descriptions.
const std::vector<std::string> COMANDOS_APP = {
    "abrir_preview_janela",
    "abrir_terminal",
    "atualizacao_pronta",
    "capturar_tela",
    "definir_badge",
    "gravar_saida_teste",
    "guardar_sites",
    "info_plataforma",
    "notificar",
    "nova_janela",
    "pegar_arquivos",
    "preview_local_abrir_editor",
    "preview_local_abrir_pasta",
    "preview_local_checar",
    "preview_local_desligar",
    "preview_local_ligar",
    "preview_local_sincronizar",
    "reiniciar_app",
};

// Permissions only: no default set is assigned here, unlike the components' manifests.
Manifesto manifesto_app() {
    Manifesto m;
    for (const auto& c : COMANDOS_APP) {
        acrescentar(m, permitir(c, false));
        acrescentar(m, negar(c, false));
    }
    return m;
}

Manifesto manifesto_abridor() {
    // The default set names "allow-default-urls" before that permission exists. The set holds only
    // identifiers, so adding the permission afterwards is enough.
    Manifesto m = de_comandos(CMD_ABRIDOR, padrao({"allow-open-url", "allow-reveal-item-in-dir",
                                                   "allow-default-urls"}));
    Permissao urls;
    urls.identificador = "allow-default-urls";
    urls.descricao = "Allows opening the default URL schemes (mailto, tel, http and https) in the browser.";
    // Each scope entry is a JSON object with one "url" pattern; these four are the only scopes
    // defined in this file.
    urls.escopo_permitir = std::vector<nlohmann::json>{
        {{"url", "mailto:*"}},
        {{"url", "tel:*"}},
        {{"url", "http://*"}},
        {{"url", "https://*"}},
    };
    acrescentar(m, std::move(urls));
    return m;
}

}  // namespace

// Returns the same static vector that manifesto_app reads, so callers see exactly the commands
// that have permissions.
const std::vector<std::string>& comandos_app() { return COMANDOS_APP; }

// Returns one manifest per key: the application's under CHAVE_MANIFESTO_APP, and each component's
// under its name.
std::map<std::string, Manifesto> manifestos() {
    std::map<std::string, Manifesto> m;
    m.emplace(CHAVE_MANIFESTO_APP, manifesto_app());

    Manifesto nucleo;
    // "core" has no permissions of its own; its default set only names the "default" sets of the
    // core:<x> manifests built below.
    nucleo.conjunto_padrao = padrao({"core:path:default", "core:event:default", "core:window:default",
                                     "core:webview:default", "core:app:default", "core:image:default",
                                     "core:resources:default", "core:menu:default", "core:tray:default"});
    m.emplace("core", std::move(nucleo));

    // Only read-only queries and listener registration are granted by default; hide, show, the
    // theme setter and data-store removal need their own grant.
    m.emplace("core:app", de_comandos(CMD_APP_CASCA, padrao({"allow-version", "allow-name", "allow-shell-version",
                                                             "allow-identifier", "allow-bundle-type", "allow-theme",
                                                             "allow-register-listener",
                                                             "allow-remove-listener"})));
    m.emplace("core:event", de_comandos(CMD_EVENTO, padrao(permitir_todos(CMD_EVENTO))));
    m.emplace("core:image", de_comandos(CMD_IMAGEM, padrao(permitir_todos(CMD_IMAGEM))));
    m.emplace("core:menu", de_comandos(CMD_MENU, padrao(permitir_todos(CMD_MENU))));
    m.emplace("core:path", de_comandos(CMD_CAMINHO, padrao(permitir_todos(CMD_CAMINHO))));
    m.emplace("core:resources", de_comandos(CMD_RECURSOS, padrao(permitir_todos(CMD_RECURSOS))));
    m.emplace("core:tray", de_comandos(CMD_BANDEJA, padrao(permitir_todos(CMD_BANDEJA))));
    // Four of the eighteen webview commands are in the default set; creating, moving, resizing and
    // closing are not.
    m.emplace("core:webview",
              de_comandos(CMD_WEBVIEW, padrao({"allow-get-all-webviews", "allow-webview-position",
                                               "allow-webview-size", "allow-internal-toggle-devtools"})));
    // Besides queries, the default set grants the three internal_* commands.
    m.emplace("core:window",
              de_comandos(CMD_JANELA,
                          padrao({"allow-get-all-windows",      "allow-scale-factor",
                                  "allow-inner-position",       "allow-outer-position",
                                  "allow-inner-size",           "allow-outer-size",
                                  "allow-is-fullscreen",        "allow-is-minimized",
                                  "allow-is-maximized",         "allow-is-focused",
                                  "allow-is-decorated",         "allow-is-resizable",
                                  "allow-is-maximizable",       "allow-is-minimizable",
                                  "allow-is-closable",          "allow-is-visible",
                                  "allow-is-enabled",           "allow-title",
                                  "allow-current-monitor",      "allow-primary-monitor",
                                  "allow-monitor-from-point",   "allow-available-monitors",
                                  "allow-cursor-position",      "allow-theme",
                                  "allow-is-always-on-top",     "allow-internal-toggle-maximize",
                                  "allow-internal-on-mousedown", "allow-internal-on-mousemove"})));
    m.emplace("deep-link", de_comandos(CMD_LINK, padrao({"allow-get-current"})));
    // An empty default set: every shortcut command must be granted by name.
    m.emplace("global-shortcut", de_comandos(CMD_ATALHO, padrao({})));
    m.emplace("notification", de_comandos(CMD_NOTIFICACAO, padrao(permitir_todos(CMD_NOTIFICACAO))));
    m.emplace("opener", manifesto_abridor());
    m.emplace("process", de_comandos(CMD_PROCESSO, padrao(permitir_todos(CMD_PROCESSO))));
    m.emplace("updater", de_comandos(CMD_ATUALIZADOR, padrao(permitir_todos(CMD_ATUALIZADOR))));
    m.emplace("window-state", de_comandos(CMD_ESTADO_JANELA, padrao(permitir_todos(CMD_ESTADO_JANELA))));
    return m;
}

}  // namespace lib
