// The menu bar and the reaction to menu choices.
#include "menu/menu.hpp"

#include <utility>

#include "atualizacao/atualizacao.hpp"
#include "casca/componentes/opener/opener.hpp"
#include "comum/ajustes.hpp"
#include "janela/janela.hpp"
#include "janela/recuperacao.hpp"
#include "nativo/nativo.hpp"
#include "selv_config.hpp"

namespace menu {

namespace {

using casca::ItemMenu;
using casca::ItemPadrao;

// Used untranslated as the first submenu's title and as the "mostrar-principal" label.
constexpr const char* PRODUTO = "Selvarine";

std::string site_publico() { return "https://" + ajustes::dominio_publico(); }

casca::DadosSobre dados_sobre() {
    casca::DadosSobre d;
    d.nome = PRODUTO;
    d.versao = selv_config::VERSAO;
    d.site = site_publico();
    d.direitos = "© Selvarine";
    return d;
}

// Builds the entries with the labels of one language.
class Montador {
public:
    explicit Montador(Idioma i) : idioma_(i) {}

    // The id is what tratar_evento_menu later receives; the visible text comes from traduzir with
    // the key in this builder's language.
    ItemMenu item(std::string_view id, std::string_view chave, std::string_view atalho = {}) const {
        return ItemMenu::item(std::string(id), traduzir(idioma_, chave), std::string(atalho));
    }
    // An item whose id is its text key.
    ItemMenu item(std::string_view id_e_chave) const { return item(id_e_chave, id_e_chave); }
    ItemMenu padrao(ItemPadrao p, std::string_view chave) const {
        return ItemMenu::de_padrao(p, traduzir(idioma_, chave));
    }
    // The submenu's label key is its id, so ids such as "arquivo" must also be text keys.
    ItemMenu submenu(std::string_view id, std::vector<ItemMenu> filhos) const {
        return ItemMenu::submenu(std::string(id), traduzir(idioma_, id), std::move(filhos));
    }

private:
    Idioma idioma_;
};

// Choices answered by the public site in the default browser.
struct PaginaAjuda {
    std::string_view id;
    std::string_view caminho;
};
constexpr PaginaAjuda AJUDA[] = {
    {"ajuda-central", "/help"},
    {"ajuda-docs", "/docs"},
    {"ajuda-termos", "/docs/terms-of-service"},
    {"ajuda-privacidade", "/docs/privacy-policy"},
};

// Choices that run a script in the current page.
struct ScriptMenu {
    std::string_view id;
    std::string_view script;
};
// Run in the current window by janela::executar_script; they have no native behaviour.
constexpr ScriptMenu SCRIPTS[] = {
    {"voltar", "window.history.back()"},
    {"avancar", "window.history.forward()"},
    {"copiar-link", "navigator.clipboard.writeText(window.location.href)"},
};

// Choices that navigate to a route of the web application.
struct RotaMenu {
    std::string_view id;
    std::string_view rota;
};
// "preferencias" is the id of the item labelled by the "conta" key, so that item navigates to
// "/profile/edit".
constexpr RotaMenu ROTAS[] = {
    {"assinatura", "/profile/subscription"},
    {"preferencias", "/profile/edit"},
    {"novo-site", "/new"},
};

}  // namespace

// Builds the bar in a fixed order: product, file, edit, view, site, go-to, window and help. It
// never fails in the code here, although the return type allows an error.
std::expected<casca::Menu, std::string> montar_menu(Idioma i) {
    const Montador m(i);
    casca::Menu barra;

    {
        auto sobre = m.padrao(ItemPadrao::Sobre, "sobre");
        sobre.sobre = dados_sobre();
        std::vector<ItemMenu> f;
        f.push_back(std::move(sobre));
        f.push_back(ItemMenu::separador());
        f.push_back(m.item("procurar-atualizacao"));
        f.push_back(ItemMenu::separador());
        f.push_back(m.item("preferencias", "conta", "CmdOrCtrl+,"));
        f.push_back(m.item("assinatura"));
        f.push_back(ItemMenu::separador());
        f.push_back(m.padrao(ItemPadrao::Servicos, "servicos"));
        f.push_back(ItemMenu::separador());
        f.push_back(m.padrao(ItemPadrao::Esconder, "ocultar"));
        f.push_back(m.padrao(ItemPadrao::EsconderOutros, "ocultar-outros"));
        f.push_back(m.padrao(ItemPadrao::MostrarTudo, "mostrar-tudo"));
        f.push_back(ItemMenu::separador());
        f.push_back(m.padrao(ItemPadrao::Sair, "encerrar"));
        barra.itens.push_back(ItemMenu::submenu("selvarine", PRODUTO, std::move(f)));
    }
    barra.itens.push_back(m.submenu("arquivo", {
                                                   m.item("novo-site", "novo-site", "CmdOrCtrl+N"),
                                                   m.item("nova-janela", "nova-janela", "CmdOrCtrl+Shift+N"),
                                                   m.item("buscar-sites", "buscar-sites", "CmdOrCtrl+K"),
                                                   ItemMenu::separador(),
                                                   m.item("abrir-navegador", "abrir-navegador", "CmdOrCtrl+Shift+O"),
                                                   m.item("copiar-link", "copiar-link", "CmdOrCtrl+Shift+C"),
                                                   ItemMenu::separador(),
                                                   m.padrao(ItemPadrao::FecharJanela, "fechar-janela"),
                                               }));
    barra.itens.push_back(m.submenu("editar", {
                                                  m.padrao(ItemPadrao::Desfazer, "desfazer"),
                                                  m.padrao(ItemPadrao::Refazer, "refazer"),
                                                  ItemMenu::separador(),
                                                  m.padrao(ItemPadrao::Recortar, "recortar"),
                                                  m.padrao(ItemPadrao::Copiar, "copiar"),
                                                  m.padrao(ItemPadrao::Colar, "colar"),
                                                  m.padrao(ItemPadrao::SelecionarTudo, "selecionar-tudo"),
                                              }));
    barra.itens.push_back(m.submenu("ver", {
                                               m.item("recarregar", "recarregar", "CmdOrCtrl+R"),
                                               ItemMenu::separador(),
                                               m.item("zoom-mais", "aumentar", "CmdOrCtrl+="),
                                               m.item("zoom-menos", "diminuir", "CmdOrCtrl+-"),
                                               m.item("zoom-real", "tamanho-real", "CmdOrCtrl+0"),
                                               ItemMenu::separador(),
                                               m.padrao(ItemPadrao::TelaCheia, "tela-cheia"),
                                           }));
    barra.itens.push_back(m.submenu("site", {
                                                m.item("aba-preview", "aba-preview", "CmdOrCtrl+Alt+1"),
                                                m.item("aba-codigo", "aba-codigo", "CmdOrCtrl+Alt+2"),
                                                m.item("aba-ajustes", "aba-ajustes", "CmdOrCtrl+Alt+3"),
                                                ItemMenu::separador(),
                                                m.item("alternar-chat", "alternar-chat", "CmdOrCtrl+Backslash"),
                                                m.item("preview-janela", "preview-janela", "CmdOrCtrl+Alt+P"),
                                                m.item("capturar", "capturar", "CmdOrCtrl+Shift+2"),
                                                ItemMenu::separador(),
                                                m.item("abrir-pasta"),
                                                m.item("abrir-editor", "abrir-editor", "CmdOrCtrl+Shift+E"),
                                                m.item("abrir-claude", "abrir-claude", "CmdOrCtrl+Shift+L"),
                                                m.item("abrir-codex"),
                                                m.item("abrir-terminal", "abrir-terminal", "CmdOrCtrl+Shift+T"),
                                                ItemMenu::separador(),
                                                m.item("publicar", "publicar", "CmdOrCtrl+Shift+P"),
                                            }));
    {
        std::vector<ItemMenu> f;
        // Every NAVEGACAO entry becomes an item here, and agir matches the same table first, so
        // these ids always navigate.
        for (const auto& n : NAVEGACAO) f.push_back(m.item(n.id, n.chave, n.atalho));
        f.push_back(ItemMenu::separador());
        f.push_back(m.item("voltar", "voltar", "CmdOrCtrl+["));
        f.push_back(m.item("avancar", "avancar", "CmdOrCtrl+]"));
        barra.itens.push_back(m.submenu("ir-para", std::move(f)));
    }
    barra.itens.push_back(m.submenu("janela", {
                                                  m.padrao(ItemPadrao::Minimizar, "minimizar"),
                                                  m.padrao(ItemPadrao::Zoom, "zoom"),
                                                  ItemMenu::separador(),
                                                  ItemMenu::item("mostrar-principal", PRODUTO),
                                              }));
    barra.itens.push_back(m.submenu("ajuda", {
                                                 m.item("ajuda-central", "central-ajuda"),
                                                 m.item("ajuda-docs", "documentacao"),
                                                 ItemMenu::separador(),
                                                 m.item("ajuda-termos", "termos"),
                                                 m.item("ajuda-privacidade", "privacidade"),
                                             }));
    return barra;
}

// The app is not consulted; the language comes from idioma().
std::expected<casca::Menu, std::string> montar_menu(casca::App& app) {
    (void)app;
    return montar_menu(idioma());
}

namespace {
// The first match wins, in this order: NAVEGACAO, AJUDA, ROTAS, SCRIPTS, the fixed ids, and
// finally the page. An id present in two tables takes the earlier one.
void agir(casca::App& app, const std::string& id, const IniciarCaptura& capturar) {
    for (const auto& n : NAVEGACAO) {
        if (n.id == id) {
            janela::navegar(app, std::string(n.rota));
            return;
        }
    }
    for (const auto& a : AJUDA) {
        if (a.id == id) {
            (void)casca::opener::abrir_url(site_publico() + std::string(a.caminho));
            return;
        }
    }

    // The current window is fetched only once the navigation and help tables have not matched, and
    // is shared by every later branch.
    auto atual = nativo::obter_janela_atual(app);
    for (const auto& r : ROTAS) {
        if (r.id == id) {
            janela::navegar(app, std::string(r.rota));
            return;
        }
    }
    for (const auto& s : SCRIPTS) {
        if (s.id == id) {
            janela::executar_script(atual.get(), std::string(s.script));
            return;
        }
    }
    if (id == "recarregar") {
        // The web view itself: a page that is not there (an error page, a
        // page whose process ended) cannot reload itself.
        janela::recarregar(atual.get());
    } else if (id == "nova-janela") {
        janela::abrir_nova_janela(app, std::nullopt);
    } else if (id == "zoom-mais") {
        // Each zoom choice steps by 0.1.
        janela::ajustar_zoom(app, true, 0.1);
    } else if (id == "zoom-menos") {
        janela::ajustar_zoom(app, true, -0.1);
    } else if (id == "zoom-real") {
        janela::ajustar_zoom(app, false, 0.0);
    } else if (id == "abrir-navegador") {
        janela::abrir_no_navegador(app);
    } else if (id == "mostrar-principal") {
        janela::mostrar_principal(app);
    } else if (id == "capturar") {
        // An empty capture callback makes "capturar" do nothing.
        if (capturar) capturar(app);
    } else if (id == "procurar-atualizacao") {
        atualizacao::procurar_atualizacao(app);
    } else if (atual) {
        // Everything else is performed by the page.
        nativo::disparar_evento_pagina(atual, casca::Json{{"acao", id}, {"tipo", "menu"}});
    }
}
}  // namespace

// Any exception from agir is swallowed, so a failing action leaves no trace.
void tratar_evento_menu(casca::App& app, const std::string& id, const IniciarCaptura& capturar) {
    try {
        agir(app, id, capturar);
    } catch (...) {
        // A menu choice never takes the event loop down.
    }
}

}  // namespace menu
