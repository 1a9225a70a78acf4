/*
 * Compiles label globs and URL patterns, resolves the capability into per-command rule lists, and
 * answers whether a page may call a command. gerar_tabela_acesso loads the manifests first.
 * resolver_capacidade then walks the capability's permission references through Resolvedor, which
 * expands sets recursively into permissions, and files one rule per covered origin under each
 * allowed or denied command key. verificar_acesso parses the page address and decides whether it
 * is local. Any denied rule whose origin matches refuses the call; otherwise it needs an allowed
 * rule whose origin matches and whose window or web view globs match a label.
 */
#include "lib/acesso.hpp"

#include <algorithm>
#include <set>

#include "comum/ajustes.hpp"

namespace lib {

// ---------------------------------------------------------------- glob

std::expected<PadraoGlob, std::string> PadraoGlob::compilar(std::string_view texto) {
    // "*" is the only metacharacter; any other glob syntax is refused, naming the character.
    for (char c : texto) {
        if (c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\')
            return std::unexpected("unsupported character '" + std::string(1, c) + "' in pattern \"" +
                                   std::string(texto) + "\"");
    }
    return PadraoGlob{std::string(texto)};
}

// Backtracking example: pattern "*-x" and label "a-b-x". The star first absorbs "a", the first "-"
// matches, and "b" fails against "x". The star then absorbs up to "a-b", and "-x" matches, ending
// with i 5 and j 3, so the result is true.
bool PadraoGlob::casa(std::string_view s) const {
    // Greedy match with backtracking to the last "*": linear in practice.
    const std::string& p = texto;
    std::size_t i = 0, j = 0;
    std::size_t estrela = std::string::npos, marca = 0;
    while (i < s.size()) {
        // A "*" records its position and the first character it could absorb, and starts by
        // absorbing none.
        if (j < p.size() && p[j] == '*') {
            estrela = j++;
            marca = i;
        } else if (j < p.size() && p[j] == s[i]) {
            ++i;
            ++j;
        } else if (estrela != std::string::npos) {
            // On a mismatch after a "*", that "*" absorbs one more character and the rest of the
            // pattern is retried from just after it.
            j = estrela + 1;
            i = ++marca;
        } else {
            return false;
        }
    }
    while (j < p.size() && p[j] == '*') ++j;
    return j == p.size();
}

// ---------------------------------------------------------------- URL pattern

std::expected<PadraoUrl, std::string> PadraoUrl::compilar(std::string_view texto) {
    auto erro = [&](std::string_view motivo) {
        return std::unexpected("invalid URL pattern \"" + std::string(texto) + "\": " + std::string(motivo));
    };
    auto sep = texto.find("://");
    // sep == 0 is an empty scheme, as in "://h/".
    if (sep == std::string_view::npos || sep == 0) return erro("no scheme");
    std::string_view esquema = texto.substr(0, sep);
    std::string_view resto = texto.substr(sep + 3);
    auto barra = resto.find('/');
    if (barra == std::string_view::npos) return erro("no path");
    std::string_view autoridade = resto.substr(0, barra);
    std::string_view caminho = resto.substr(barra);
    if (autoridade.empty()) return erro("no host");
    // "@" would bring user info and "*" a host wildcard, and neither is supported.
    if (autoridade.find_first_of("*@") != std::string_view::npos) return erro("unsupported host form");
    if (caminho.find_first_of("?#") != std::string_view::npos) return erro("unsupported query or fragment");
    if (esquema.find('*') != std::string_view::npos) return erro("unsupported wildcard in scheme");

    // The URL parser validates and normalises scheme, host and port.
    auto url = comum::analisar_url(std::string(esquema) + "://" + std::string(autoridade) + "/");
    if (!url) return erro(url.error());
    // A scheme whose addresses can lack a host is refused.
    if (!url->host || url->host->empty()) return erro("no host");
    auto glob = PadraoGlob::compilar(caminho);
    if (!glob) return erro(glob.error());

    PadraoUrl p;
    p.texto = std::string(texto);
    p.esquema = url->esquema;
    p.host = *url->host;
    p.porta = url->porta;
    p.caminho = std::move(*glob);
    return p;
}

// Only the parsed pathname is globbed, so the query and fragment never affect the result. An
// address without a host never matches.
bool PadraoUrl::casa(const comum::Url& url) const {
    return url.esquema == esquema && url.host && *url.host == host && url.porta == porta &&
           caminho.casa(url.pathname());
}

// ---------------------------------------------------------------- capability

Capacidade capacidade_padrao() {
    Capacidade c;
    c.identificador = "padrao";
    // No web view globs are given, so access rests on these window labels alone.
    c.janelas = {"principal", "janela-*"};
    c.local = true;
    c.remotos = {"https://" + ajustes::host_webapp() + "/*"};
    for (const auto& cmd : comandos_app()) {
        // Example: command "guardar_sites" becomes "allow-guardar-sites". Having no ":", it
        // resolves against the application's manifest.
        std::string id = "allow-" + cmd;
        std::replace(id.begin(), id.end(), '_', '-');
        c.permissoes.push_back(std::move(id));
    }
    c.permissoes.insert(c.permissoes.end(), {
                                                "core:event:default",
                                                "core:window:allow-internal-toggle-maximize",
                                                "core:window:allow-set-focus",
                                                "core:window:allow-start-dragging",
                                                "deep-link:default",
                                                "notification:default",
                                                "process:default",
                                                "updater:default",
                                            });
    return c;
}

namespace {

// The command key under which a page calls command cmd of the component
// whose manifest key is comp.
std::string chave_comando(const std::string& comp, const std::string& cmd) {
    // Examples: the application's "guardar_sites" stays as it is. "core:window" with "set_focus"
    // gives "plugin:window|set_focus", and "notification" gives "plugin:notification|…".
    if (comp == CHAVE_MANIFESTO_APP) return cmd;
    std::string_view nome = comp;
    if (nome.starts_with("core:")) nome.remove_prefix(5);
    return "plugin:" + std::string(nome) + "|" + cmd;
}

// Collects the permissions a capability reaches, each with its component. visitados stops cycles
// between sets and keeps any reference from being expanded twice. saida points into manifestos, so
// the pointers hold only while that map is unchanged.
struct Resolvedor {
    const std::map<std::string, Manifesto>& manifestos;
    std::set<std::string> visitados;
    std::vector<std::pair<std::string, const Permissao*>> saida;  // (component, permission)

    // ref: "comp:name", or a bare name relative to the component base
    // (the application's manifest at the top level).
    std::expected<void, std::string> resolver(const std::string& ref, const std::string& base) {
        // Splits at the last ":": "core:window:allow-set-focus" gives comp "core:window" and nome
        // "allow-set-focus". A bare "allow-x" keeps the base.
        std::string comp = base, nome = ref;
        if (auto p = ref.rfind(':'); p != std::string::npos) {
            comp = ref.substr(0, p);
            nome = ref.substr(p + 1);
        }
        auto chave = comp + ":" + nome;
        // A reference already visited succeeds without adding anything.
        if (!visitados.insert(chave).second) return {};
        auto m = manifestos.find(comp);
        if (m == manifestos.end()) return std::unexpected("permission " + ref + " not found: no manifest " + comp);
        const ConjuntoPermissoes* conjunto = nullptr;
        // "default" names the manifest's default set when it has one; otherwise the name is looked
        // up among the sets, then among the permissions.
        if (nome == "default" && m->second.conjunto_padrao) conjunto = &*m->second.conjunto_padrao;
        if (auto s = m->second.conjuntos.find(nome); !conjunto && s != m->second.conjuntos.end())
            conjunto = &s->second;
        if (conjunto) {
            // A set's members resolve relative to the set's component, and the first failure ends
            // the whole resolution.
            for (const auto& r : conjunto->permissoes)
                if (auto ok = resolver(r, comp); !ok) return ok;
            return {};
        }
        auto perm = m->second.permissoes.find(nome);
        if (perm == m->second.permissoes.end()) return std::unexpected("permission " + ref + " not found");
        saida.emplace_back(comp, &perm->second);
        return {};
    }
};

}  // namespace

std::expected<void, std::string> resolver_capacidade(TabelaAcesso& tabela, const Capacidade& cap) {
    Resolvedor r{tabela.manifestos, {}, {}};
    for (const auto& ref : cap.permissoes)
        if (auto ok = r.resolver(ref, CHAVE_MANIFESTO_APP); !ok) return ok;

    auto globs = [](std::vector<std::string> textos) -> std::expected<std::vector<PadraoGlob>, std::string> {
        // Duplicates are dropped after sorting, so each glob is compiled once.
        std::sort(textos.begin(), textos.end());
        textos.erase(std::unique(textos.begin(), textos.end()), textos.end());
        std::vector<PadraoGlob> v;
        for (const auto& t : textos) {
            auto g = PadraoGlob::compilar(t);
            if (!g) return std::unexpected(g.error());
            v.push_back(std::move(*g));
        }
        return v;
    };
    auto janelas = globs(cap.janelas);
    if (!janelas) return std::unexpected(janelas.error());
    auto webviews = globs(cap.webviews);
    if (!webviews) return std::unexpected(webviews.error());

    std::vector<RegraComando> regras;
    // All rules share the same window and web view globs and differ only in origin: one rule for
    // local pages when cap.local is set, plus one per remote pattern.
    if (cap.local) regras.push_back(RegraComando{OrigemLocal{}, *janelas, *webviews, std::nullopt});
    for (const auto& remoto : cap.remotos) {
        auto p = PadraoUrl::compilar(remoto);
        if (!p) return std::unexpected(p.error());
        regras.push_back(RegraComando{OrigemRemota{std::move(*p)}, *janelas, *webviews, std::nullopt});
    }

    std::set<std::string> permitidos, negados;
    for (const auto& [comp, perm] : r.saida) {
        // The check hands no scope to a command: a scoped permission in a
        // capability would be silently widened, so it cannot be built.
        if (perm->escopo_permitir || perm->escopo_negar)
            return std::unexpected("permission " + comp + ":" + perm->identificador +
                                   " carries a scope, which these tables do not support");
        // The sets merge the command keys of several permissions, so each key gets this
        // capability's rules once.
        for (const auto& c : perm->comandos_permitidos) permitidos.insert(chave_comando(comp, c));
        for (const auto& c : perm->comandos_negados) negados.insert(chave_comando(comp, c));
    }
    // Every failure returns before this point, so a failed resolution leaves the table's rule maps
    // unchanged. A success appends, so resolving twice repeats the rules.
    for (const auto& k : permitidos) {
        auto& v = tabela.permitidos[k];
        v.insert(v.end(), regras.begin(), regras.end());
    }
    for (const auto& k : negados) {
        auto& v = tabela.negados[k];
        v.insert(v.end(), regras.begin(), regras.end());
    }
    return {};
}

std::expected<TabelaAcesso, std::string> gerar_tabela_acesso(const comum::Url& frontend) {
    TabelaAcesso t;
    // The manifests go in first, as resolver_capacidade requires.
    t.manifestos = manifestos();
    t.tem_manifesto_app = t.manifestos.contains(CHAVE_MANIFESTO_APP);
    t.endereco_local = frontend;
    if (auto ok = resolver_capacidade(t, capacidade_padrao()); !ok) return std::unexpected(ok.error());
    return t;
}

// ---------------------------------------------------------------- the check

namespace {

bool eh_local(const TabelaAcesso& t, const comum::Url& u) {
    if (!u.host) return false;
    // The shell's own scheme and host count as local on any port.
    if (u.esquema == ESQUEMA_CASCA && *u.host == HOST_CASCA) return true;
    const auto& f = t.endereco_local;
    // Otherwise the scheme, host and port must equal the front-end's. A front-end address without
    // a host leaves only the shell's pages local.
    return f.host && u.esquema == f.esquema && *u.host == *f.host && u.porta == f.porta;
}

bool origem_casa(const Origem& o, bool local, const comum::Url& u) {
    // Local pages match only local rules and other pages only remote patterns, so a remote pattern
    // naming the front-end's address never applies.
    if (std::holds_alternative<OrigemLocal>(o)) return local;
    return !local && std::get<OrigemRemota>(o).url.casa(u);
}

// An empty pattern list matches no label.
bool algum_casa(const std::vector<PadraoGlob>& padroes, const std::string& rotulo) {
    return std::any_of(padroes.begin(), padroes.end(), [&](const PadraoGlob& p) { return p.casa(rotulo); });
}

}  // namespace

bool verificar_acesso(const TabelaAcesso& tabela, const std::string& comando, const std::string& url_pagina,
                      const std::string& rotulo_janela, const std::string& rotulo_webview) {
    auto url = comum::analisar_url(url_pagina);
    if (!url) return false;  // no address, no origin: nothing matches
    const bool local = eh_local(tabela, *url);

    // A matching denied rule refuses on origin alone, whatever the labels.
    if (auto n = tabela.negados.find(comando); n != tabela.negados.end())
        for (const auto& r : n->second)
            if (origem_casa(r.origem, local, *url)) return false;

    auto p = tabela.permitidos.find(comando);
    // A command key missing from the allowed map is refused.
    if (p == tabela.permitidos.end()) return false;
    for (const auto& r : p->second) {
        if (!origem_casa(r.origem, local, *url)) continue;
        // Either label is enough: a web view glob or a window glob.
        if (algum_casa(r.webviews, rotulo_webview) || algum_casa(r.janelas, rotulo_janela)) return true;
    }
    return false;
}

std::string texto_recusa(std::string_view comando) {
    return "Command " + std::string(comando) + " not allowed by ACL";
}

}  // namespace lib
