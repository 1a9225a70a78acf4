// UI texts, language choice, the menu bar and the reaction to menu choices.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "casca/app.hpp"
#include "casca/janela.hpp"
#include "casca/memoria.hpp"
#include "casca/menu.hpp"
#include "casca/ponte.hpp"
#include "comum/processo.hpp"
#include "fixtures/fixtures.hpp"
#include "janela/janela.hpp"
#include "menu/menu.hpp"
#include "nativo/nativo.hpp"

namespace {

using casca::ItemMenu;
using casca::ItemPadrao;
using menu::Idioma;
using Tipo = casca::ItemMenu::Tipo;

// ------------------------------------------------------------------ texts

// The 66 texts of the menus and notifications first, then those of failures a
// user reads; every key once, every text in the three languages.
TEST(Textos, TabelaCom66ChavesUnicasEAsDasFalhas) {
    // The set catches repeated keys, and each entry must have non-empty Portuguese, English and
    // Spanish texts. Index 65 closes the first 66 entries, and exactly eleven failure keys follow
    // in a fixed order.
    std::set<std::string_view> chaves;
    for (const auto& t : menu::TEXTOS) {
        EXPECT_TRUE(chaves.insert(t.chave).second) << "repeated key " << t.chave;
        EXPECT_FALSE(t.pt.empty() || t.en.empty() || t.es.empty()) << t.chave;
    }
    EXPECT_EQ(chaves.size(), menu::TEXTOS.size());
    ASSERT_GE(menu::TEXTOS.size(), 66u);
    EXPECT_EQ(menu::TEXTOS.front().chave, "sobre");
    EXPECT_EQ(menu::TEXTOS[65].chave, "captura-permissao");
    std::vector<std::string_view> depois;
    for (std::size_t i = 66; i < menu::TEXTOS.size(); ++i) depois.push_back(menu::TEXTOS[i].chave);
    EXPECT_EQ(depois, (std::vector<std::string_view>{"download-falhou-titulo", "download-falhou-corpo",
                                                     "download-sem-pasta", "erro-iniciar", "sem-tela",
                                                     "arquivos-recusados", "arquivo-grande", "arquivo-ausente",
                                                     "arquivo-nao-regular", "arquivo-ilegivel", "arquivo-excedente"}));
}

// Each row is checked in all three languages. The {nome}, {erro}, {pasta} and {versao}
// placeholders are kept verbatim in every translation.
TEST(Textos, LinhasExatas) {
    struct Caso {
        const char* chave;
        const char* pt;
        const char* en;
        const char* es;
    };
    const Caso casos[] = {
        // What a user reads outside the menus: failures of downloads and of the start.
        {"download-falhou-titulo", "Falha no download", "Download failed", "Error en la descarga"},
        {"download-falhou-corpo", "{nome} não foi salvo: {erro}", "{nome} was not saved: {erro}",
         "{nome} no se guardó: {erro}"},
        {"download-sem-pasta", "não foi possível criar a pasta de downloads {pasta}: {erro}",
         "could not create the downloads folder {pasta}: {erro}",
         "no se pudo crear la carpeta de descargas {pasta}: {erro}"},
        {"erro-iniciar", "erro ao iniciar a Selvarine: {erro}", "Selvarine could not start: {erro}",
         "no se pudo iniciar Selvarine: {erro}"},
        {"sem-tela", "não foi possível abrir a tela (GTK)", "cannot open the display (GTK)",
         "no se pudo abrir la pantalla (GTK)"},
        {"conta", "Minha conta…", "My Account…", "Mi cuenta…"},
        {"assinatura", "Assinatura e créditos", "Subscription & Credits", "Suscripción y créditos"},
        {"tela-cheia", "Tela Cheia", "Enter Full Screen", "Pantalla completa"},
        {"ir-para", "Ir para", "Go", "Ir"},
        {"download-corpo", "{nome} está na pasta Downloads", "{nome} is in your Downloads folder",
         "{nome} está en la carpeta Descargas"},
        {"abrir-terminal", "Abrir Terminal na pasta do site", "Open Terminal in Site Folder",
         "Abrir Terminal en la carpeta del sitio"},
        {"atualizacao-corpo", "A versão {versao} da Selvarine entra quando você reabrir o app.",
         "Selvarine {versao} will be applied when you reopen the app.",
         "La versión {versao} de Selvarine se aplicará al reabrir la app."},
        {"atualizado", "Você está na versão mais nova", "You're up to date", "Tienes la versión más reciente"},
        {"captura-permissao", "Libere a Selvarine em Ajustes do Sistema > Privacidade > Gravação de Tela.",
         "Allow Selvarine in System Settings > Privacy > Screen Recording.",
         "Permite Selvarine en Ajustes del Sistema > Privacidad > Grabación de pantalla."},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(menu::traduzir(Idioma::Portugues, c.chave), c.pt);
        EXPECT_EQ(menu::traduzir(Idioma::Ingles, c.chave), c.en);
        EXPECT_EQ(menu::traduzir(Idioma::Espanhol, c.chave), c.es);
    }
    // The ellipsis is the single character U+2026.
    EXPECT_EQ(menu::traduzir(Idioma::Ingles, "publicar"), "Publish\u2026");
}

// A lookup must match a key exactly. A different case ("Sobre"), a trailing space or a trailing
// NUL byte (a 6-character string_view) misses, and the input comes back unchanged in every
// language, the empty key included. The one-argument traduzir uses menu::idioma(), so it must
// agree with the explicit form.
TEST(Textos, ChaveDesconhecidaVoltaComoEstava) {
    for (Idioma i : {Idioma::Portugues, Idioma::Espanhol, Idioma::Ingles}) {
        EXPECT_EQ(menu::traduzir(i, "nao-existe"), "nao-existe");
        EXPECT_EQ(menu::traduzir(i, ""), "");
        EXPECT_EQ(menu::traduzir(i, "Sobre"), "Sobre");
        EXPECT_EQ(menu::traduzir(i, "sobre "), "sobre ");
        EXPECT_EQ(menu::traduzir(i, std::string_view("sobre\0", 6)), std::string("sobre\0", 6));
    }
    // The process language is one of the three and stays the same.
    EXPECT_EQ(menu::traduzir("sobre"), menu::traduzir(menu::idioma(), "sobre"));
    EXPECT_EQ(menu::traduzir("xyz"), "xyz");
}

// ------------------------------------------------------------------ language

TEST(Idioma, EscolhaPeloAmbiente) {
    using Amb = std::map<std::string, std::string>;
    // amb holds the variables that are set for one case; any variable missing from the map reads
    // as unset.
    struct Caso {
        Amb amb;
        Idioma esperado;
    };
    // As the rows show, the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set and not
    // empty decides. A value starting with "pt" (in any case) gives Portuguese, "es" gives
    // Spanish, and anything else, "C" or the one-letter "p" included, gives English. For example,
    // LANGUAGE="fr:pt_BR" gives English although LANG is pt_BR, because only "fr" is looked at.
    const Caso casos[] = {
        {{{"LANG", "pt_BR.UTF-8"}}, Idioma::Portugues},
        {{{"LANG", "pt_PT"}}, Idioma::Portugues},
        {{{"LANG", "PT"}}, Idioma::Portugues},
        {{{"LANG", "es_ES"}}, Idioma::Espanhol},
        {{{"LANG", "es-419"}}, Idioma::Espanhol},
        {{{"LANG", "en_US"}}, Idioma::Ingles},
        {{{"LANG", "en_GB.UTF-8"}}, Idioma::Ingles},
        {{{"LANG", "fr_FR"}}, Idioma::Ingles},
        {{{"LANG", "C"}}, Idioma::Ingles},
        {{{"LANG", "p"}}, Idioma::Ingles},
        {{}, Idioma::Ingles},
        {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}}, Idioma::Ingles},
        // Only the first preferred language counts.
        {{{"LANGUAGE", "fr:pt_BR"}, {"LANG", "pt_BR.UTF-8"}}, Idioma::Ingles},
        {{{"LANGUAGE", "pt_BR:en"}, {"LANG", "en_US.UTF-8"}}, Idioma::Portugues},
        {{{"LANGUAGE", "es"}}, Idioma::Espanhol},
        // The first variable that is set and not empty wins.
        {{{"LANGUAGE", ""}, {"LC_ALL", "es_MX.UTF-8"}, {"LANG", "pt_BR.UTF-8"}}, Idioma::Espanhol},
        {{{"LC_ALL", "pt_BR"}, {"LC_MESSAGES", "es_ES"}}, Idioma::Portugues},
        {{{"LC_MESSAGES", "es_ES"}, {"LANG", "pt_BR"}}, Idioma::Espanhol},
        {{{"LC_ALL", "C"}, {"LANG", "pt_BR"}}, Idioma::Ingles},
    };
    for (const auto& c : casos) {
        // The lambda stands in for getenv: it returns nullptr for an unset variable and the stored
        // text otherwise.
        auto ler = [&](const char* nome) -> const char* {
            auto it = c.amb.find(nome);
            return it == c.amb.end() ? nullptr : it->second.c_str();
        };
        std::string desc;
        for (auto& [k, v] : c.amb) desc += k + "=" + v + " ";
        EXPECT_EQ(menu::escolher_idioma(menu::idiomas_preferidos(ler)), c.esperado) << desc;
        // The scripts' messages choose the same way, from the same environment.
        comum::OpcoesProcesso o;
        // The same environment is handed to bash, which sources scripts/idioma.sh and calls
        // idioma_ui. Its stdout must be the same code that codigo_idioma gives for the C++ choice,
        // followed by a newline. PATH is added to the case's variables.
        o.argv = {"/bin/bash", "-c", "source \"$1\" && idioma_ui", "bash",
                  std::string(SELV_PASTA_FONTES) + "/scripts/idioma.sh"};
        o.ambiente = c.amb;
        (*o.ambiente)["PATH"] = "/usr/bin:/bin";
        o.saida = comum::Saida::pipe();
        o.erro = comum::Saida::pipe();
        auto r = comum::executar(o);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 0) << r->erro;
        EXPECT_EQ(r->saida, std::string(menu::codigo_idioma(c.esperado)) + "\n") << "scripts/idioma.sh: " << desc;
    }
}

// LANGUAGE is non-empty, so the "es_ES" returned for every other variable is never used. The split
// on ":" keeps the empty entry between the two colons: "fr:pt_BR::en" gives four entries. An empty
// list gives English, and so does a list whose first entry is empty, even with "pt" after it.
TEST(Idioma, ListaDeLANGUAGE) {
    auto ler = [](const char* nome) -> const char* {
        return std::string_view(nome) == "LANGUAGE" ? "fr:pt_BR::en" : "es_ES";
    };
    EXPECT_EQ(menu::idiomas_preferidos(ler), (std::vector<std::string>{"fr", "pt_BR", "", "en"}));
    EXPECT_EQ(menu::escolher_idioma({}), Idioma::Ingles);
    EXPECT_EQ(menu::escolher_idioma({"", "pt"}), Idioma::Ingles);
    EXPECT_EQ(menu::codigo_idioma(Idioma::Portugues), "pt");
    EXPECT_EQ(menu::codigo_idioma(Idioma::Espanhol), "es");
    EXPECT_EQ(menu::codigo_idioma(Idioma::Ingles), "en");
}

// ------------------------------------------------------------------ menu bar

std::vector<std::string> ids_dos_itens(const std::vector<ItemMenu>& itens) {
    std::vector<std::string> ids;
    for (const auto& i : itens) {
        if (i.tipo == Tipo::Item) ids.push_back(i.id);
        if (i.tipo == Tipo::Submenu) {
            auto filhos = ids_dos_itens(i.filhos);
            ids.insert(ids.end(), filhos.begin(), filhos.end());
        }
    }
    return ids;
}

// One entry as a short text: "item id|label|accelerator", "-", "std N|label".
std::string resumo(const ItemMenu& i) {
    switch (i.tipo) {
        case Tipo::Item: return i.id + "|" + i.rotulo + "|" + i.atalho;
        case Tipo::Separador: return "-";
        case Tipo::Padrao: return "std " + std::to_string(static_cast<int>(i.padrao)) + "|" + i.rotulo;
        case Tipo::Submenu: return "sub " + i.id;
    }
    return "?";
}

// Summarises one level only: a nested submenu appears as "sub id" and its children are not
// expanded.
std::vector<std::string> resumos(const ItemMenu& sub) {
    std::vector<std::string> r;
    for (const auto& f : sub.filhos) r.push_back(resumo(f));
    return r;
}

// Builds the same text resumo gives a Padrao entry, so expected lists can name the enum value
// instead of its number.
std::string padrao(ItemPadrao p, const char* rotulo) {
    return "std " + std::to_string(static_cast<int>(p)) + "|" + rotulo;
}

// The eight submenus hold 14+8+7+7+15+7+4+5 = 67 direct entries in all. Only 35 of them are ids of
// their own; the rest are separators and standard entries.
TEST(MenuBar, OitoSubmenusEmOrdem) {
    auto barra = menu::montar_menu(Idioma::Portugues);
    ASSERT_TRUE(barra);
    std::vector<std::string> ids, rotulos;
    for (const auto& s : barra->itens) {
        EXPECT_EQ(s.tipo, Tipo::Submenu);
        ids.push_back(s.id);
        rotulos.push_back(s.rotulo);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"selvarine", "arquivo", "editar", "ver", "site", "ir-para", "janela",
                                             "ajuda"}));
    EXPECT_EQ(rotulos, (std::vector<std::string>{"Selvarine", "Arquivo", "Editar", "Ver", "Site", "Ir para",
                                                 "Janela", "Ajuda"}));
    std::vector<std::size_t> tamanhos;
    for (const auto& s : barra->itens) tamanhos.push_back(s.filhos.size());
    EXPECT_EQ(tamanhos, (std::vector<std::size_t>{14, 8, 7, 7, 15, 7, 4, 5}));

    EXPECT_EQ(ids_dos_itens(barra->itens),
              (std::vector<std::string>{
                  "procurar-atualizacao", "preferencias", "assinatura", "novo-site", "nova-janela", "buscar-sites",
                  "abrir-navegador", "copiar-link", "recarregar", "zoom-mais", "zoom-menos", "zoom-real",
                  "aba-preview", "aba-codigo", "aba-ajustes", "alternar-chat", "preview-janela", "capturar",
                  "abrir-pasta", "abrir-editor", "abrir-claude", "abrir-codex", "abrir-terminal", "publicar",
                  "ir-sites", "ir-templates", "ir-biblioteca", "ir-parceiros", "voltar", "avancar",
                  "mostrar-principal", "ajuda-central", "ajuda-docs", "ajuda-termos", "ajuda-privacidade"}));
}

// An entry without an accelerator ends in "|" because its accelerator is the empty string. The
// "preferencias" id carries the "My Account…" label.
TEST(MenuBar, EntradasComRotulosEAtalhos) {
    auto barra = menu::montar_menu(Idioma::Ingles);
    ASSERT_TRUE(barra);
    const auto& s = barra->itens;
    EXPECT_EQ(resumos(s[0]), (std::vector<std::string>{
                                 padrao(ItemPadrao::Sobre, "About Selvarine"), "-",
                                 "procurar-atualizacao|Check for Updates…|", "-",
                                 "preferencias|My Account…|CmdOrCtrl+,", "assinatura|Subscription & Credits|", "-",
                                 padrao(ItemPadrao::Servicos, "Services"), "-",
                                 padrao(ItemPadrao::Esconder, "Hide Selvarine"),
                                 padrao(ItemPadrao::EsconderOutros, "Hide Others"),
                                 padrao(ItemPadrao::MostrarTudo, "Show All"), "-",
                                 padrao(ItemPadrao::Sair, "Quit Selvarine")}));
    EXPECT_EQ(resumos(s[1]), (std::vector<std::string>{
                                 "novo-site|New Site|CmdOrCtrl+N", "nova-janela|New Window|CmdOrCtrl+Shift+N",
                                 "buscar-sites|Search Sites…|CmdOrCtrl+K", "-",
                                 "abrir-navegador|Open in Browser|CmdOrCtrl+Shift+O",
                                 "copiar-link|Copy Page Link|CmdOrCtrl+Shift+C", "-",
                                 padrao(ItemPadrao::FecharJanela, "Close Window")}));
    EXPECT_EQ(resumos(s[2]), (std::vector<std::string>{
                                 padrao(ItemPadrao::Desfazer, "Undo"), padrao(ItemPadrao::Refazer, "Redo"), "-",
                                 padrao(ItemPadrao::Recortar, "Cut"), padrao(ItemPadrao::Copiar, "Copy"),
                                 padrao(ItemPadrao::Colar, "Paste"), padrao(ItemPadrao::SelecionarTudo, "Select All")}));
    EXPECT_EQ(resumos(s[3]), (std::vector<std::string>{
                                 "recarregar|Reload|CmdOrCtrl+R", "-", "zoom-mais|Zoom In|CmdOrCtrl+=",
                                 "zoom-menos|Zoom Out|CmdOrCtrl+-", "zoom-real|Actual Size|CmdOrCtrl+0", "-",
                                 padrao(ItemPadrao::TelaCheia, "Enter Full Screen")}));
    EXPECT_EQ(resumos(s[4]), (std::vector<std::string>{
                                 "aba-preview|Preview|CmdOrCtrl+Alt+1", "aba-codigo|Code|CmdOrCtrl+Alt+2",
                                 "aba-ajustes|Settings|CmdOrCtrl+Alt+3", "-",
                                 "alternar-chat|Show or Hide Chat|CmdOrCtrl+Backslash",
                                 "preview-janela|Open Preview in Window|CmdOrCtrl+Alt+P",
                                 "capturar|Capture Screen to Chat|CmdOrCtrl+Shift+2", "-",
                                 "abrir-pasta|Open Site Folder|", "abrir-editor|Edit in My Code Editor|CmdOrCtrl+Shift+E",
                                 "abrir-claude|Open in Claude Code|CmdOrCtrl+Shift+L", "abrir-codex|Open in Codex|",
                                 "abrir-terminal|Open Terminal in Site Folder|CmdOrCtrl+Shift+T", "-",
                                 "publicar|Publish…|CmdOrCtrl+Shift+P"}));
    EXPECT_EQ(resumos(s[5]), (std::vector<std::string>{
                                 "ir-sites|My Sites|CmdOrCtrl+1", "ir-templates|Templates|CmdOrCtrl+2",
                                 "ir-biblioteca|Library|CmdOrCtrl+3", "ir-parceiros|Partners|CmdOrCtrl+4", "-",
                                 "voltar|Back|CmdOrCtrl+[", "avancar|Forward|CmdOrCtrl+]"}));
    EXPECT_EQ(resumos(s[6]), (std::vector<std::string>{padrao(ItemPadrao::Minimizar, "Minimize"),
                                                       padrao(ItemPadrao::Zoom, "Zoom"), "-",
                                                       "mostrar-principal|Selvarine|"}));
    EXPECT_EQ(resumos(s[7]), (std::vector<std::string>{"ajuda-central|Help Center|", "ajuda-docs|Documentation|", "-",
                                                       "ajuda-termos|Terms of Service|",
                                                       "ajuda-privacidade|Privacy Policy|"}));

    // The About entry carries the product's metadata.
    ASSERT_TRUE(s[0].filhos[0].sobre);
    EXPECT_EQ(s[0].filhos[0].sobre->nome, "Selvarine");
    EXPECT_EQ(s[0].filhos[0].sobre->versao, SELV_VERSAO_PROJETO);
    EXPECT_EQ(s[0].filhos[0].sobre->site, "https://selvarine.com");
    EXPECT_FALSE(s[0].filhos[0].sobre->direitos.empty());
}

// The first submenu and the "mostrar-principal" entry (Janela's fourth child) keep "Selvarine" in
// every language.
TEST(MenuBar, RotulosFixosEmTodosOsIdiomas) {
    for (Idioma i : {Idioma::Portugues, Idioma::Espanhol, Idioma::Ingles}) {
        auto barra = menu::montar_menu(i);
        ASSERT_TRUE(barra);
        EXPECT_EQ(barra->itens[0].rotulo, "Selvarine");
        EXPECT_EQ(barra->itens[6].filhos[3].rotulo, "Selvarine");
        // Every label is a translation: none is left as a bare text key.
        std::set<std::string_view> chaves;
        for (const auto& t : menu::TEXTOS) chaves.insert(t.chave);
        for (const auto& s : barra->itens) {
            EXPECT_FALSE(chaves.contains(s.rotulo)) << s.rotulo;
            for (const auto& f : s.filhos) {
                if (f.tipo != Tipo::Separador) {
                    EXPECT_FALSE(f.rotulo.empty()) << f.id;
                    EXPECT_FALSE(chaves.contains(f.rotulo)) << f.rotulo;
                }
            }
        }
    }
    EXPECT_EQ(menu::montar_menu(Idioma::Espanhol)->itens[5].filhos[0].rotulo, "Mis sitios");
    EXPECT_EQ(menu::montar_menu(Idioma::Portugues)->itens[4].filhos[6].rotulo, "Capturar da tela para o chat");
}

// ------------------------------------------------------------------ menu choices

using teste::Escuta;

class EventoMenu : public ::testing::Test {
protected:
    // The host variable is set before the app is built and before obter_url_base reads it. It
    // points at the fixture's listener, whose port already exists because members are built before
    // SetUp.
    void SetUp() override {
        ::setenv("SELV_HOST_WEBAPP", ("127.0.0.1:" + std::to_string(escuta_.porta())).c_str(), 1);
        auto b = std::make_unique<teste::BackendMemoria>();
        backend = b.get();
        auto app = casca::Construtor().gerenciar<janela::Zoom>().construir(nullptr, std::move(b));
        ASSERT_TRUE(app) << app.error();
        this->app = std::move(*app);
        base = janela::obter_url_base();
    }
    // Unset so the next test's SetUp sees only the value it sets itself.
    void TearDown() override { ::unsetenv("SELV_HOST_WEBAPP"); }

    std::shared_ptr<teste::JanelaMemoria> abrir(const std::string& rotulo) {
        auto j = backend->criar_janela(casca::OpcoesJanela{.rotulo = rotulo, .endereco = base + "/projects"});
        return std::static_pointer_cast<teste::JanelaMemoria>(*j);
    }
    // The test is the main thread: a choice runs to its end, posted work included.
    void escolher(const std::string& id) {
        // The starter checks that it receives this fixture's app and counts how many times it is
        // called.
        menu::tratar_evento_menu(*app, id, [this](casca::App& a) {
            EXPECT_EQ(&a, app.get());
            ++capturas;
        });
        backend->bombear();
    }

    Escuta escuta_;
    int capturas = 0;
    teste::BackendMemoria* backend = nullptr;
    std::unique_ptr<casca::App> app;
    std::string base;
};

// The exact script a page-bound menu choice is expected to evaluate, with the payload {"acao": id,
// "tipo": "menu"}.
std::string evento_menu(const std::string& id) {
    return nativo::script_evento(casca::Json{{"acao", id}, {"tipo", "menu"}});
}

// Fifteen ids, the three tray ids ("bandeja-*") among them, go to the page of the current window
// as events, one script per choice and in order, with no navigation. With no window focused, the
// current one is "principal"; once janela-2 has focus, only it gets the next choice.
TEST_F(EventoMenu, IdsDaPaginaVaoParaAJanelaAtual) {
    auto principal = abrir("principal");
    auto extra = abrir("janela-2");
    const std::vector<std::string> ids = {"buscar-sites",   "aba-preview",  "aba-codigo",   "aba-ajustes",
                                          "alternar-chat",  "preview-janela", "abrir-pasta", "abrir-editor",
                                          "abrir-claude",   "abrir-codex",  "abrir-terminal", "publicar",
                                          "bandeja-abrir",  "bandeja-novo", "bandeja-capturar"};
    // No window has focus: "principal" is the current window.
    for (const auto& id : ids) escolher(id);
    ASSERT_EQ(principal->scripts.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(principal->scripts[i], evento_menu(ids[i]));
    EXPECT_NE(principal->scripts.back().find(R"({"acao":"bandeja-capturar","tipo":"menu"})"), std::string::npos);
    EXPECT_TRUE(extra->scripts.empty());

    // The focused window gets it.
    extra->focar();
    escolher("publicar");
    EXPECT_EQ(extra->scripts, std::vector<std::string>{evento_menu("publicar")});
    EXPECT_EQ(principal->scripts.size(), ids.size());
    EXPECT_TRUE(principal->navegacoes.empty() && extra->navegacoes.empty());
}

// Of the two capture ids, only "capturar" reaches the starter; "bandeja-capturar" is sent to the
// page like the other page ids.
TEST_F(EventoMenu, CapturaUsaOIniciadorDaAplicacao) {
    // "capturar" starts the application's capture and nothing else: no page
    // event, no navigation; the page's own ids never start one.
    auto principal = abrir("principal");
    escolher("capturar");
    EXPECT_EQ(capturas, 1);
    escolher("bandeja-capturar");
    EXPECT_EQ(capturas, 1);
    EXPECT_EQ(principal->scripts, std::vector<std::string>{evento_menu("bandeja-capturar")});
    EXPECT_TRUE(principal->navegacoes.empty());

    // Without a starter the choice is dropped.
    menu::tratar_evento_menu(*app, "capturar", nullptr);
    backend->bombear();
    EXPECT_EQ(principal->scripts.size(), 1u);
}

// With no window, none of these choices opens one or records a zoom factor, and the empty id is
// accepted without effect.
TEST_F(EventoMenu, SemJanelaNadaAcontece) {
    for (const char* id : {"publicar", "voltar", "avancar", "recarregar", "copiar-link", "zoom-mais", "zoom-real",
                           "abrir-navegador", "bandeja-novo", ""})
        escolher(id);
    EXPECT_TRUE(backend->criadas().empty());
    auto* zoom = app->estado<janela::Zoom>();
    ASSERT_TRUE(zoom);
    EXPECT_TRUE(zoom->fatores.empty());
}

// Each of these ids navigates the current window to base + route, in order. No script is sent, and
// no window besides "principal" is created.
TEST_F(EventoMenu, RotasDaAplicacao) {
    auto principal = abrir("principal");
    const std::pair<const char*, const char*> casos[] = {
        {"ir-sites", "/projects"},         {"ir-templates", "/templates"},
        {"ir-biblioteca", "/library"},     {"ir-parceiros", "/partners"},
        {"assinatura", "/profile/subscription"}, {"preferencias", "/profile/edit"},
        {"novo-site", "/new"},
    };
    std::vector<std::string> esperado;
    for (const auto& [id, rota] : casos) {
        escolher(id);
        esperado.push_back(base + rota);
    }
    EXPECT_EQ(principal->navegacoes, esperado);
    EXPECT_TRUE(principal->scripts.empty());
    EXPECT_EQ(backend->criadas().size(), 1u);
}

// Back, forward and copy-link become page scripts, while reload calls the window's own reload, so
// three scripts come from four choices.
TEST_F(EventoMenu, ScriptsNaPaginaEZoom) {
    auto principal = abrir("principal");
    for (const char* id : {"recarregar", "voltar", "avancar", "copiar-link"}) escolher(id);
    EXPECT_EQ(principal->scripts,
              (std::vector<std::string>{"window.history.back()", "window.history.forward()",
                                        "navigator.clipboard.writeText(window.location.href)"}));
    // Reload is the web view's own: it works where the page is not there.
    EXPECT_EQ(principal->recarregamentos, 1);

    // The factor moves in steps of 0.1 from 1.0: 1.1, 1.2, back to 1.1, and "zoom-real" sets
    // exactly 1.0, hence EXPECT_EQ instead of EXPECT_DOUBLE_EQ.
    escolher("zoom-mais");
    escolher("zoom-mais");
    escolher("zoom-menos");
    escolher("zoom-real");
    ASSERT_EQ(principal->zooms.size(), 4u);
    EXPECT_DOUBLE_EQ(principal->zooms[0], 1.1);
    EXPECT_DOUBLE_EQ(principal->zooms[1], 1.2);
    EXPECT_DOUBLE_EQ(principal->zooms[2], 1.1);
    EXPECT_EQ(principal->zooms[3], 1.0);
}

// The main window's address is only required to start with base + "/projects". A new window gets
// the next label, "janela-2", at exactly that address.
TEST_F(EventoMenu, NovaJanelaEMostrarPrincipal) {
    // With no window at all, "mostrar-principal" builds the main window and focuses it.
    escolher("mostrar-principal");
    ASSERT_EQ(backend->criadas().size(), 1u);
    EXPECT_EQ(backend->criadas()[0]->rotulo(), "principal");
    EXPECT_TRUE(backend->criadas()[0]->opcoes.endereco.starts_with(base + "/projects"));
    EXPECT_GE(backend->criadas()[0]->focos, 1);

    escolher("nova-janela");
    ASSERT_EQ(backend->criadas().size(), 2u);
    EXPECT_EQ(backend->criadas()[1]->rotulo(), "janela-2");
    EXPECT_EQ(backend->criadas()[1]->opcoes.endereco, base + "/projects");
}

// The default browser of this test program: a desktop entry whose program
// writes the address it gets into a file (set before anything asks GIO).
class NavegadorDeTeste : public ::testing::Environment {
public:
    // The file name holds the process id, so test processes running at the same time write to
    // different files.
    void SetUp() override {
        navegador_ = std::make_unique<teste::NavegadorDoProcesso>(registro());
    }
    void TearDown() override { navegador_.reset(); }
    static std::filesystem::path registro() { return std::filesystem::temp_directory_path() / nome_registro(); }

private:
    static std::string nome_registro() { return "selv-navegador-" + std::to_string(::getpid()) + ".txt"; }
    std::unique_ptr<teste::NavegadorDoProcesso> navegador_;
};
// Registered during static initialisation, so the browser is in place before any test runs;
// googletest takes ownership of the environment object.
const auto* const navegador = ::testing::AddGlobalTestEnvironment(new NavegadorDeTeste);

// The file is removed first so that earlier lines cannot count. Each choice waits until its own
// line is written before the next is made, so the four addresses arrive in the order chosen. Help
// opens the public site without creating a window.
TEST_F(EventoMenu, AjudaAbreOSitePublicoSemJanela) {
    std::filesystem::remove(NavegadorDeTeste::registro());
    std::size_t escolhidos = 0;
    for (const char* id : {"ajuda-central", "ajuda-docs", "ajuda-termos", "ajuda-privacidade"}) {
        escolher(id);
        // One at a time, so that the file keeps the order of the choices.
        teste::esperar_linhas(NavegadorDeTeste::registro(), ++escolhidos);
    }
    auto linhas = teste::esperar_linhas(NavegadorDeTeste::registro(), 4);
    std::filesystem::remove(NavegadorDeTeste::registro());
    EXPECT_EQ(linhas, (std::vector<std::string>{"https://selvarine.com/help", "https://selvarine.com/docs",
                                                "https://selvarine.com/docs/terms-of-service",
                                                "https://selvarine.com/docs/privacy-policy"}));
    EXPECT_TRUE(backend->criadas().empty());
}

}  // namespace
