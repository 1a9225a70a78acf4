// The access tables and the check: which windows, showing which pages, may
// call which command key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "comum/ajustes.hpp"
#include "comum/url.hpp"
#include "lib/acesso.hpp"
#include "lib/comandos.hpp"

namespace {

// The components' keys the capability grants, written out here so that the
// test does not take them from the code it checks; the application's own
// commands are the dispatcher's.
const std::vector<std::string> CHAVES_PLUGINS = {
    "plugin:deep-link|get_current",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|remove_listener",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|set_focus",
    "plugin:window|start_dragging",
};

// Every key the capability grants, in byte order.
std::vector<std::string> chaves_concedidas() {
    // Starts from the dispatcher's own commands and appends the plugin keys written out above, so
    // the expected set is built without reading the table under test.
    std::vector<std::string> v = lib::comandos_despachados();
    v.insert(v.end(), CHAVES_PLUGINS.begin(), CHAVES_PLUGINS.end());
    // Sorted so the vector lines up with ChavesPermitidasERegras, which collects the table's
    // granted keys in the order the table stores them and compares the two vectors element by
    // element.
    std::sort(v.begin(), v.end());
    return v;
}

comum::Url frontend() {
    // Builds the front-end address from the configured host with a trailing slash. EXPECT is used
    // instead of ASSERT because gtest's ASSERT macros only work inside functions that return void;
    // the parser's error is streamed only when parsing failed.
    auto u = comum::analisar_url("https://" + ajustes::host_webapp() + "/");
    EXPECT_TRUE(u.has_value()) << (u ? "" : u.error());
    return *u;
}

// Fixture that builds the access table once per suite and shares it through a static pointer, so
// every TEST_F here reads the same table instead of regenerating it.
class Acesso : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The generated table is moved into heap storage so it outlives this call and stays
        // available to every test in the suite until TearDownTestSuite.
        auto t = lib::gerar_tabela_acesso(frontend());
        ASSERT_TRUE(t.has_value()) << t.error();
        tabela_ = new lib::TabelaAcesso(std::move(*t));
    }
    // Frees the shared table and clears the pointer so nothing can use a dangling table after the
    // suite ends.
    static void TearDownTestSuite() {
        delete tabela_;
        tabela_ = nullptr;
    }
    static const lib::TabelaAcesso& tabela() { return *tabela_; }
    static lib::TabelaAcesso* tabela_;
};
// Out-of-class definition of the static member; it stays null until SetUpTestSuite runs.
lib::TabelaAcesso* Acesso::tabela_ = nullptr;

// ---------------------------------------------------------------- the check

TEST_F(Acesso, TabelaDeCasosJanelaOrigemChave) {
    // Crosses every window with every page and every key; access is expected only when all three
    // are covered, so one wrong rule shows up in its exact combination.
    const std::string host = ajustes::host_webapp();
    struct Janela {
        std::string rotulo;
        bool coberta;
    };
    // "janela-" is covered because the glob janela-* also matches an empty suffix. "Principal" is
    // refused because label matching is case-sensitive, and "janela7" is refused because it lacks
    // the hyphen.
    const std::vector<Janela> janelas = {
        {"principal", true}, {"janela-", true},   {"janela-7", true},
        {"preview", false},  {"Principal", false}, {"janela7", false},
    };
    struct Pagina {
        std::string url;
        bool coberta;
    };
    // Only pages on the configured host over https and pages on the shell's own scheme are
    // covered; another host and an inline data: page are not.
    const std::vector<Pagina> paginas = {
        {"https://" + host + "/projects", true},
        {"https://outro.example.com/projects", false},
        {"data:text/html,<p>sem%20rede</p>", false},
        {"casca://localhost/", true},
    };
    // Every granted key is paired with true, then the nine keys below are paired with false.
    std::vector<std::pair<std::string, bool>> chaves;
    for (const auto& k : chaves_concedidas()) chaves.emplace_back(k, true);
    // Nine keys that must be refused everywhere: plugin commands outside the grant, a
    // plugin:window command not in the list, a mis-prefixed form, a permission identifier instead
    // of a command, a wrong-case name, an unknown name and the empty key.
    for (const char* k : {"plugin:opener|open_url", "plugin:window-state|save_window_state",
                          "plugin:global-shortcut|register", "plugin:window|close", "plugin:core:window|set_focus",
                          "allow-notificar", "NOTIFICAR", "comando_inexistente", ""})
        chaves.emplace_back(k, false);

    int permitidas = 0, casos = 0;
    for (const auto& j : janelas)
        for (const auto& p : paginas)
            for (const auto& [k, coberta] : chaves) {
                // The key's own flag is the third factor, so an ungranted key is refused even from
                // a covered window and page.
                const bool esperado = j.coberta && p.coberta && coberta;
                // The same label is passed as both the window label and the web view label, so
                // these cases do not depend on which of the two the check reads.
                EXPECT_EQ(lib::verificar_acesso(tabela(), k, p.url, j.rotulo, j.rotulo), esperado)
                    << "janela " << j.rotulo << ", página " << p.url << ", chave " << k;
                // The bool is counted as 0 or 1, which gives the number of combinations that
                // should be allowed.
                permitidas += esperado;
                ++casos;
            }
    const int concedidas = static_cast<int>(chaves_concedidas().size());
    // Three covered windows times two covered pages times each granted key. For example, with 40
    // granted keys that is 3 × 2 × 40 = 240 allowed cases.
    EXPECT_EQ(permitidas, 3 * 2 * concedidas);
    // Six windows times four pages times all keys, granted plus the nine refused. With 40 granted
    // keys that is 24 × 49 = 1176 cases, which confirms the loops ran over the whole cross
    // product.
    EXPECT_EQ(casos, 6 * 4 * (concedidas + 9));
}

// Checks that origins differing from the front end in only one part are refused: scheme, port, a
// host suffix or prefix, or the host placed inside the path.
TEST_F(Acesso, OrigensVizinhasDoAplicativoSaoRecusadas) {
    const auto f = frontend();
    const std::string host = ajustes::host_webapp();
    const std::string nome = f.hostname();
    // A port guaranteed to differ from the front end's: one above its explicit port when it has
    // one, otherwise 8443.
    const std::uint16_t outra_porta = f.porta ? static_cast<std::uint16_t>(*f.porta + 1) : 8443;
    struct Caso {
        std::string url;
        bool permitido;
    };
    // Path, query and fragment do not affect the result; scheme, host and port must all match. For
    // the shell's scheme only the scheme and the host "localhost" are compared, so the explicit
    // port 1234 is still accepted.
    const std::vector<Caso> casos = {
        {"https://" + host + "/", true},
        {"https://" + host + "/site/abc?x=1#y", true},
        {"https://" + host, true},  // the parser gives it the path "/"
        {"http://" + host + "/projects", false},
        {"https://" + nome + ":" + std::to_string(outra_porta) + "/projects", false},
        {"wss://" + host + "/", false},
        {"https://" + nome + ".evil.example/" , false},
        {"https://evil.example/" + host + "/", false},
        {"https://sub." + host + "/", false},
        {"about:blank", false},
        {"", false},
        {"not a url", false},
        {"casca://localhost/index.html", true},
        {"casca://localhost:1234/", true},  // the shell's own scheme: scheme and host only
        {"casca://outro/", false},
        {"http://localhost/", false},
        {"file:///etc/passwd", false},
    };
    // Each URL is tried once with an application command in "principal" and once with a plugin key
    // in "janela-3", so both kinds of key and both window globs get the same origin treatment.
    for (const auto& c : casos) {
        EXPECT_EQ(lib::verificar_acesso(tabela(), "notificar", c.url, "principal", "principal"), c.permitido)
            << c.url;
        EXPECT_EQ(lib::verificar_acesso(tabela(), "plugin:event|listen", c.url, "janela-3", "janela-3"),
                  c.permitido)
            << c.url;
    }
}

// An uppercase host is still accepted because the URL parser lowercases the host before it is
// compared with the table's rule.
TEST_F(Acesso, HostEmMaiusculasNormalizadoPeloParser) {
    std::string host = ajustes::host_webapp();
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_TRUE(lib::verificar_acesso(tabela(), "notificar", "https://" + host + "/x", "principal", "principal"));
}

// The window label alone decides access: with "preview" as the window, a covered web view label
// does not help, and with "principal" as the window, any web view label passes.
TEST_F(Acesso, SoORotuloDaJanelaDecideSemPadroesDeWebview) {
    const std::string url = "https://" + ajustes::host_webapp() + "/";
    // No rule has web view patterns: a covered web view label in an uncovered window does nothing.
    EXPECT_FALSE(lib::verificar_acesso(tabela(), "notificar", url, "preview", "principal"));
    EXPECT_TRUE(lib::verificar_acesso(tabela(), "notificar", url, "principal", "qualquer"));
}

// Builds a second table whose front end lives at a host under the reserved .invalid domain.
TEST_F(Acesso, PaginaRemotaCasaPeloPadraoDaRegra) {
    // A table whose front-end address is somewhere else: the web application's
    // pages are then remote and pass through the rule's URL pattern.
    auto longe = comum::analisar_url("https://frontend.invalid/");
    ASSERT_TRUE(longe);
    auto t = lib::gerar_tabela_acesso(*longe);
    ASSERT_TRUE(t) << t.error();
    const std::string host = ajustes::host_webapp();
    EXPECT_TRUE(lib::verificar_acesso(*t, "notificar", "https://" + host + "/a/b", "principal", "principal"));
    EXPECT_FALSE(lib::verificar_acesso(*t, "notificar", "http://" + host + "/a/b", "principal", "principal"));
    // The .invalid address is now the local origin and passes, but only from a covered window:
    // "preview" is still refused.
    EXPECT_TRUE(lib::verificar_acesso(*t, "notificar", "https://frontend.invalid/", "principal", "principal"));
    EXPECT_FALSE(lib::verificar_acesso(*t, "notificar", "https://frontend.invalid/", "preview", "preview"));
}

// Builds a table by hand from the manifests, the front-end address and the default capability with
// one deny permission added, to show that a deny entry overrides the grant the default capability
// already holds.
TEST(AcessoNegados, NegacaoVemAntesDaPermissao) {
    lib::TabelaAcesso t;
    t.manifestos = lib::manifestos();
    t.endereco_local = frontend();
    lib::Capacidade cap = lib::capacidade_padrao();
    cap.permissoes.push_back("deny-notificar");
    ASSERT_TRUE(lib::resolver_capacidade(t, cap));
    // The deny permission resolves to exactly one denied command key.
    ASSERT_EQ(t.negados.size(), 1u);
    ASSERT_TRUE(t.negados.contains("notificar"));
    const std::string url = "https://" + ajustes::host_webapp() + "/";
    EXPECT_FALSE(lib::verificar_acesso(t, "notificar", url, "principal", "principal"));
    // Only the denied command is affected; other application commands stay allowed from the same
    // page.
    EXPECT_TRUE(lib::verificar_acesso(t, "nova_janela", url, "principal", "principal"));
    // A deny rule needs only its origin: the window does not matter.
    EXPECT_FALSE(lib::verificar_acesso(t, "notificar", "casca://localhost/", "outra", "outra"));
}

// Each bad permission must make resolution fail with an error that contains the given fragment: an
// unknown permission, an unknown component, an unknown permission of a known component, or a
// permission that carries a scope.
TEST(AcessoNegados, CapacidadeComPermissaoDesconhecidaOuComEscopoNaoSeConstroi) {
    struct Caso {
        std::string permissao;
        std::string trecho;
    };
    for (const Caso& c : std::vector<Caso>{
             {"allow-inexistente", "allow-inexistente"},
             {"semcomponente:allow-x", "semcomponente"},
             {"global-shortcut:allow-nada", "allow-nada"},
             {"opener:default", "scope"},
             {"opener:allow-default-urls", "scope"},
         }) {
        lib::TabelaAcesso t;
        t.manifestos = lib::manifestos();
        lib::Capacidade cap = lib::capacidade_padrao();
        cap.permissoes.push_back(c.permissao);
        auto r = lib::resolver_capacidade(t, cap);
        ASSERT_FALSE(r) << c.permissao;
        EXPECT_NE(r.error().find(c.trecho), std::string::npos) << r.error();
    }
    lib::TabelaAcesso t;
    t.manifestos = lib::manifestos();
    lib::Capacidade cap = lib::capacidade_padrao();
    // A window pattern with a character class is rejected, matching the glob compiler, which
    // accepts only "*" as a wildcard.
    cap.janelas.push_back("janela-[0-9]");
    EXPECT_FALSE(lib::resolver_capacidade(t, cap));
    cap = lib::capacidade_padrao();
    // A remote pattern with a wildcard host is rejected, just as PadraoUrl::compilar rejects it.
    cap.remotos = {"https://*.example.com/*"};
    EXPECT_FALSE(lib::resolver_capacidade(t, cap));
}

TEST(AcessoTexto, Recusa) {
    // The refusal text embeds the command key verbatim, including a plugin key's colon and pipe.
    EXPECT_EQ(lib::texto_recusa("notificar"), "Command notificar not allowed by ACL");
    EXPECT_EQ(lib::texto_recusa("plugin:opener|open_url"), "Command plugin:opener|open_url not allowed by ACL");
}

// ---------------------------------------------------------------- patterns

TEST(PadraoGlob, Casamentos) {
    struct Caso {
        const char* padrao;
        const char* rotulo;
        bool casa;
    };
    // Matching is anchored at both ends and case-sensitive, and "*" matches any run, including an
    // empty one. "a*a" needs two literal a's, so "a" fails. "*x" against many x's ending in y
    // checks that matching still fails correctly after trying every split.
    const Caso casos[] = {
        {"janela-*", "janela-", true},    {"janela-*", "janela-12", true},  {"janela-*", "Janela-1", false},
        {"janela-*", "xjanela-1", false}, {"janela-*", "janela", false},    {"principal", "principal", true},
        {"principal", "principal2", false}, {"principal", "Principal", false}, {"*", "", true},
        {"*", "qualquer coisa", true},    {"", "", true},                   {"", "a", false},
        {"a*b*c", "aXbYc", true},         {"a*b*c", "abc", true},           {"a*b*c", "aXbY", false},
        {"a*a", "a", false},              {"a*a", "aa", true},              {"**", "x", true},
        {"*-*", "janela-2", true},        {"*x", "xxxxxxxxxxy", false},
    };
    for (const auto& c : casos) {
        auto p = lib::PadraoGlob::compilar(c.padrao);
        ASSERT_TRUE(p) << c.padrao;
        EXPECT_EQ(p->casa(c.rotulo), c.casa) << c.padrao << " / " << c.rotulo;
    }
    // Only "*" is special: "?", brackets, braces and a backslash escape are all rejected when the
    // pattern is compiled.
    for (const char* ruim : {"janela-?", "janela-[0-9]", "{a,b}", "a\\*"})
        EXPECT_FALSE(lib::PadraoGlob::compilar(ruim)) << ruim;
}

TEST(PadraoUrl, CompilacaoECasamento) {
    // Compiling lowercases the host for matching but keeps the pattern's original text unchanged
    // in texto.
    auto p = lib::PadraoUrl::compilar("https://App.Example.COM/api/*");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->host, "app.example.com");
    EXPECT_EQ(p->texto, "https://App.Example.COM/api/*");
    struct Caso {
        const char* url;
        bool casa;
    };
    // The path must start with "/api/", slash included, so "/apix" and "/" fail. An explicit port
    // 443 equals the https default and matches, while 444 does not; scheme and host must match
    // exactly.
    for (const Caso& c : std::vector<Caso>{
             {"https://app.example.com/api/", true},
             {"https://app.example.com/api/x/y?z#w", true},
             {"https://app.example.com:443/api/x", true},
             {"https://app.example.com:444/api/x", false},
             {"https://app.example.com/apix", false},
             {"https://app.example.com/", false},
             {"http://app.example.com/api/x", false},
             {"https://example.com/api/x", false},
         }) {
        auto u = comum::analisar_url(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(p->casa(*u), c.casa) << c.url;
    }
    // A pattern with an explicit port requires that port: the URL without a port means the https
    // default 443, which is not 8443.
    auto com_porta = lib::PadraoUrl::compilar("https://127.0.0.1:8443/*");
    ASSERT_TRUE(com_porta) << com_porta.error();
    EXPECT_TRUE(com_porta->casa(*comum::analisar_url("https://127.0.0.1:8443/x")));
    EXPECT_FALSE(com_porta->casa(*comum::analisar_url("https://127.0.0.1/x")));

    // Rejected forms: no scheme, empty host, no path, empty host before a path, wildcard host, a
    // space in the host, a port above 65535, a query, user information and a wildcard scheme.
    for (const char* ruim : {"app.example.com/*", "https://", "https://app.example.com", "https:///x",
                             "https://*.example.com/*", "https://exa mple.com/*", "https://a.com:99999/*",
                             "https://a.com/*?q", "https://u@a.com/*", "*://a.com/*"})
        EXPECT_FALSE(lib::PadraoUrl::compilar(ruim)) << ruim;
}

// ---------------------------------------------------------------- the tables

TEST_F(Acesso, ChavesPermitidasERegras) {
    const auto& t = tabela();
    std::vector<std::string> chaves;
    // The keys are collected in the table's own iteration order and must equal the sorted expected
    // list exactly.
    for (const auto& [k, _] : t.permitidos) chaves.push_back(k);
    EXPECT_EQ(chaves, chaves_concedidas());
    // 31 is the number of entries in CHAVES_PLUGINS: 1 deep-link, 4 event, 17 notification, 2
    // process, 4 updater and 3 window.
    EXPECT_EQ(std::count_if(chaves.begin(), chaves.end(), [](const std::string& k) { return k.starts_with("plugin:"); }),
              31);

    const std::string remoto = "https://" + ajustes::host_webapp() + "/*";
    for (const auto& [k, regras] : t.permitidos) {
        ASSERT_EQ(regras.size(), 2u) << k;
        EXPECT_TRUE(std::holds_alternative<lib::OrigemLocal>(regras[0].origem)) << k;
        ASSERT_TRUE(std::holds_alternative<lib::OrigemRemota>(regras[1].origem)) << k;
        EXPECT_EQ(std::get<lib::OrigemRemota>(regras[1].origem).url.texto, remoto);
        for (const auto& r : regras) {
            std::vector<std::string> janelas;
            for (const auto& g : r.janelas) janelas.push_back(g.texto);
            EXPECT_EQ(janelas, (std::vector<std::string>{"janela-*", "principal"})) << k;
            EXPECT_TRUE(r.webviews.empty()) << k;
            EXPECT_FALSE(r.escopo.has_value()) << k;
        }
    }
    // The default capability denies nothing and grants no scopes, so every scope table and its
    // cache stay empty.
    EXPECT_TRUE(t.negados.empty());
    EXPECT_TRUE(t.escopos_comando.empty());
    EXPECT_TRUE(t.escopos_globais.empty());
    EXPECT_TRUE(t.cache_escopos_comando.empty());
    EXPECT_TRUE(t.cache_escopos_globais.empty());
    EXPECT_TRUE(t.tem_manifesto_app);
}

TEST_F(Acesso, ManifestosEContagens) {
    struct Linha {
        const char* chave;
        std::size_t permissoes;
        std::optional<std::size_t> padrao;
    };
    // Expected permission counts and default-set sizes, in the manifests' key order. "__app-acl__"
    // comes first because '_' sorts before 'c'. "core" has no permissions of its own; its default
    // set of nine only points to other manifests' default sets.
    const std::vector<Linha> esperado = {
        {"__app-acl__", 36, std::nullopt}, {"core", 0, 9},           {"core:app", 32, 8},
        {"core:event", 8, 4},              {"core:image", 10, 5},    {"core:menu", 44, 22},
        {"core:path", 16, 8},              {"core:resources", 2, 1}, {"core:tray", 24, 12},
        {"core:webview", 36, 4},           {"core:window", 158, 28}, {"deep-link", 8, 1},
        {"global-shortcut", 10, 0},        {"notification", 34, 17}, {"opener", 7, 3},
        {"process", 4, 2},                 {"updater", 8, 4},        {"window-state", 6, 3},
    };
    const auto& m = tabela().manifestos;
    // The iterator walks the manifests in stored order alongside the expected rows, so both the
    // keys and their order are checked.
    ASSERT_EQ(m.size(), 18u);
    std::size_t total = 0;
    auto it = m.begin();
    for (const auto& l : esperado) {
        ASSERT_NE(it, m.end());
        EXPECT_EQ(it->first, l.chave);
        const auto& man = it->second;
        EXPECT_EQ(man.permissoes.size(), l.permissoes) << l.chave;
        ASSERT_EQ(man.conjunto_padrao.has_value(), l.padrao.has_value()) << l.chave;
        if (l.padrao) {
            EXPECT_EQ(man.conjunto_padrao->permissoes.size(), *l.padrao) << l.chave;
            EXPECT_EQ(man.conjunto_padrao->identificador, "default");
            EXPECT_EQ(man.conjunto_padrao->descricao, "");
            // Every entry of a default set names a permission or set that exists.
            for (const auto& ref : man.conjunto_padrao->permissoes) {
                // A reference containing a colon, such as "core:app:default", is split at the last
                // colon into the manifest key "core:app" and "default". A reference without a
                // colon must name a permission of the same manifest.
                auto p = ref.rfind(':');
                if (p == std::string::npos) {
                    EXPECT_TRUE(man.permissoes.contains(ref)) << l.chave << " → " << ref;
                } else {
                    auto outro = m.find(ref.substr(0, p));
                    ASSERT_NE(outro, m.end()) << ref;
                    EXPECT_EQ(ref.substr(p + 1), "default");
                    EXPECT_TRUE(outro->second.conjunto_padrao.has_value()) << ref;
                }
            }
        }
        // No manifest defines extra named sets or a global scope schema.
        EXPECT_TRUE(man.conjuntos.empty()) << l.chave;
        EXPECT_FALSE(man.esquema_escopo_global.has_value()) << l.chave;
        for (const auto& [id, p] : man.permissoes) EXPECT_EQ(id, p.identificador);
        total += man.permissoes.size();
        ++it;
    }
    // The sum of the per-manifest permission counts above.
    EXPECT_EQ(total, 443u);

    // Exactly one permission carries a scope: the opener's, with URL patterns.
    int com_escopo = 0;
    // Every scoped permission is counted; the only one allowed belongs to the opener, has a
    // non-empty allow scope and has a string "url" in each entry.
    for (const auto& [k, man] : m)
        for (const auto& [id, p] : man.permissoes)
            if (p.escopo_permitir || p.escopo_negar) {
                ++com_escopo;
                EXPECT_EQ(k, "opener");
                ASSERT_TRUE(p.escopo_permitir);
                EXPECT_FALSE(p.escopo_permitir->empty());
                for (const auto& v : *p.escopo_permitir) EXPECT_TRUE(v.at("url").is_string());
            }
    EXPECT_EQ(com_escopo, 1);
}

// The commands the dispatcher answers are exactly those that the
// application's manifest names and the capability grants: a command added to
// one place only is caught here.
TEST_F(Acesso, DespachanteEManifestosConcordam) {
    // The dispatcher's list is non-empty and equals comandos_app element by element, order
    // included.
    const std::vector<std::string> despachados = lib::comandos_despachados();
    ASSERT_FALSE(despachados.empty());
    EXPECT_EQ(lib::comandos_app(), despachados);

    const auto manifestos = lib::manifestos();
    std::set<std::string> no_manifesto;
    // Gathers every command named by the application's manifest, from both allow and deny lists.
    for (const auto& [id, p] : manifestos.at(lib::CHAVE_MANIFESTO_APP).permissoes) {
        no_manifesto.insert(p.comandos_permitidos.begin(), p.comandos_permitidos.end());
        no_manifesto.insert(p.comandos_negados.begin(), p.comandos_negados.end());
    }
    std::set<std::string> concedidos;
    // Application keys are the granted keys without the "plugin:" prefix.
    for (const auto& [k, _] : tabela().permitidos)
        if (!k.starts_with("plugin:")) concedidos.insert(k);

    const std::set<std::string> esperado(despachados.begin(), despachados.end());
    struct Caso {
        const char* fonte;
        const std::set<std::string>* nomes;
    } casos[] = {{"the application's manifest", &no_manifesto}, {"the capability's grants", &concedidos}};
    // Each source is checked in both directions against the dispatched set, so a command missing
    // from either side, or extra on either side, fails with a message naming the source.
    for (const auto& c : casos) {
        for (const auto& n : esperado) EXPECT_TRUE(c.nomes->contains(n)) << n << " is dispatched but not in " << c.fonte;
        for (const auto& n : *c.nomes) EXPECT_TRUE(esperado.contains(n)) << n << " is in " << c.fonte << " but not dispatched";
    }
}

TEST_F(Acesso, ManifestoDoAplicativo) {
    const auto& app = tabela().manifestos.at("__app-acl__");
    const std::vector<std::string> comandos = lib::comandos_despachados();
    // Two permissions per command, allow and deny; the counts table's 36 for "__app-acl__"
    // therefore means 18 dispatched commands.
    ASSERT_EQ(app.permissoes.size(), 2 * comandos.size());
    for (const auto& c : comandos) {
        std::string kebab = c;
        // The permission names use hyphens, so "abrir_preview_janela" becomes
        // "allow-abrir-preview-janela" and "deny-abrir-preview-janela".
        std::replace(kebab.begin(), kebab.end(), '_', '-');
        const auto& sim = app.permissoes.at("allow-" + kebab);
        const auto& nao = app.permissoes.at("deny-" + kebab);
        EXPECT_EQ(sim.comandos_permitidos, std::vector<std::string>{c});
        EXPECT_TRUE(sim.comandos_negados.empty());
        EXPECT_EQ(nao.comandos_negados, std::vector<std::string>{c});
        EXPECT_TRUE(nao.comandos_permitidos.empty());
        for (const auto* p : {&sim, &nao}) {
            // Generated permissions carry only their command lists: no version, description, scope
            // or platform filter.
            EXPECT_FALSE(p->versao || p->descricao || p->escopo_permitir || p->escopo_negar || p->plataformas)
                << p->identificador;
        }
    }
    // In the manifest's key order every "allow-" name sorts before every "deny-" name, so the
    // first and last entries pin the alphabetically first and last commands.
    EXPECT_EQ(app.permissoes.begin()->first, "allow-abrir-preview-janela");
    EXPECT_EQ(app.permissoes.rbegin()->first, "deny-reiniciar-app");
}

}  // namespace
