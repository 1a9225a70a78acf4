// The access tables: which windows, showing which pages, may call which page
// command. They are built once with the application context, already resolved
// from the permission manifests and the application's single capability
// "padrao", and are read-only afterwards (any thread, no lock).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "comum/url.hpp"

namespace lib {

// The shell's own page scheme: pages at "casca://localhost/…" count as local.
inline constexpr const char* ESQUEMA_CASCA = "casca";
inline constexpr const char* HOST_CASCA = "localhost";

// Key of the application's own manifest among the component manifests.
inline constexpr const char* CHAVE_MANIFESTO_APP = "__app-acl__";

// ---------------------------------------------------------------- patterns

// Glob pattern over window and web view labels: the whole label,
// case-sensitive; "*" matches any run of characters, including none.
struct PadraoGlob {
    std::string texto;

    // Refuses the glob syntax that this matcher does not implement
    // ("?", "[", "]", "{", "}", "\"), so that no pattern silently means
    // something else than its writer meant.
    static std::expected<PadraoGlob, std::string> compilar(std::string_view texto);
    bool casa(std::string_view rotulo) const;
};

// URL pattern in the form the tables use: "scheme://host[:port]/path", where
// the path may contain "*" (any run of characters). Username, password, query
// and fragment of the address are not constrained; an absent port matches the
// scheme's default port only; the host matches exactly after the URL parser's
// normalisation (lower case, IDNA).
struct PadraoUrl {
    std::string texto;    // as written
    std::string esquema;  // compiled parts
    std::string host;
    std::optional<std::uint16_t> porta;
    PadraoGlob caminho;

    static std::expected<PadraoUrl, std::string> compilar(std::string_view texto);
    bool casa(const comum::Url& url) const;
};

// ---------------------------------------------------------------- manifests

enum class Plataforma { Linux, MacOS, Windows, Android, IOS };

// One permission of a component's manifest.
struct Permissao {
    std::optional<std::uint64_t> versao;  // positive when present
    std::string identificador;
    std::optional<std::string> descricao;
    std::vector<std::string> comandos_permitidos;
    std::vector<std::string> comandos_negados;
    std::optional<std::vector<nlohmann::json>> escopo_permitir;
    std::optional<std::vector<nlohmann::json>> escopo_negar;
    std::optional<std::vector<Plataforma>> plataformas;
};

// A named set of permissions (the default set, or a permission set).
struct ConjuntoPermissoes {
    std::string identificador;
    std::string descricao;
    std::vector<std::string> permissoes;
};

// One component's permission manifest.
struct Manifesto {
    std::optional<ConjuntoPermissoes> conjunto_padrao;
    std::map<std::string, Permissao> permissoes;
    std::map<std::string, ConjuntoPermissoes> conjuntos;
    std::optional<nlohmann::json> esquema_escopo_global;
};

// The 18 manifests: the application's "__app-acl__" and those of the shell's
// components, keyed by component key.
std::map<std::string, Manifesto> manifestos();

// The application's 18 page commands, in byte order.
const std::vector<std::string>& comandos_app();

// ---------------------------------------------------------------- rules

struct OrigemLocal {};
struct OrigemRemota {
    PadraoUrl url;
};
using Origem = std::variant<OrigemLocal, OrigemRemota>;

// One rule under which a command may (or, in the denied map, may not) be called.
struct RegraComando {
    Origem origem;
    std::vector<PadraoGlob> janelas;
    std::vector<PadraoGlob> webviews;
    std::optional<std::uint64_t> escopo;
};

// A resolved scope: the values a command is allowed and denied.
struct EscopoResolvido {
    std::vector<nlohmann::json> permitir;
    std::vector<nlohmann::json> negar;
};

struct TabelaAcesso {
    std::map<std::string, Manifesto> manifestos;
    std::map<std::string, std::vector<RegraComando>> permitidos;
    std::map<std::string, std::vector<RegraComando>> negados;
    std::map<std::uint64_t, EscopoResolvido> escopos_comando;
    std::map<std::string, EscopoResolvido> escopos_globais;
    // Scope values already built for a command or a component (state of the
    // shell's scope look-ups).
    std::map<std::uint64_t, nlohmann::json> cache_escopos_comando;
    std::map<std::string, nlohmann::json> cache_escopos_globais;
    bool tem_manifesto_app = false;
    // The front-end address: pages of its scheme, host and port count as local.
    comum::Url endereco_local;
};

// The capability, as written before it is resolved into rules.
struct Capacidade {
    std::string identificador;
    std::vector<std::string> janelas;   // window-label globs
    std::vector<std::string> webviews;  // web view label globs
    bool local = true;                  // covers local pages
    std::vector<std::string> remotos;   // URL patterns of the remote pages it covers
    std::vector<std::string> permissoes;  // "comp:perm", "comp:default", or the app's "perm"
};

// The application's capability "padrao".
Capacidade capacidade_padrao();

// Resolves a capability against the manifests into the allowed and denied maps
// of a table (the table's manifests must be filled). Fails on an unknown
// permission or set, or a pattern that does not compile.
std::expected<void, std::string> resolver_capacidade(TabelaAcesso& tabela, const Capacidade& cap);

// The whole table: the 18 manifests and the capability "padrao" resolved.
// frontend is the configuration's front-end address.
std::expected<TabelaAcesso, std::string> gerar_tabela_acesso(const comum::Url& frontend);

// ---------------------------------------------------------------- the check

// True when a page at url_pagina, in a web view labelled rotulo_webview inside
// the window rotulo_janela, may call the command key comando.
bool verificar_acesso(const TabelaAcesso& tabela, const std::string& comando, const std::string& url_pagina,
                      const std::string& rotulo_janela, const std::string& rotulo_webview);

// The rejection text of a refused call: "Command {} not allowed by ACL".
std::string texto_recusa(std::string_view comando);

}  // namespace lib
