/*
 * Turns "selvarine" links into routes of the web application and navigates the window there. The
 * links come from three places: the deep-link component's launch list, its new-URL event, and a
 * second launch's command line. converter_link_em_rota does the conversion for all of them, and
 * navegar_links and rotas_navegaveis apply the same exact-scheme filter. conectar_links_profundos
 * registers the event listener first and only then opens the launch links.
 * tratar_segunda_instancia shows the window and waits for the next page when a link will replace
 * it. It then resolves relative paths against the second launch's folder and hands the files to
 * the page.
 */
#include "lib/links.hpp"

#include <filesystem>

#include "casca/componentes/eventos/eventos.hpp"
#include "comum/texto.hpp"
#include "janela/janela.hpp"
#include "lib/iniciar.hpp"
#include "nativo/nativo.hpp"

namespace lib {

// Example: a Url with host "site", pathname "//abc" and query "x=1" gives "/" + "site", then "abc"
// once the leading slashes are gone, joined by "/", then "?x=1": "/site/abc?x=1".
std::string converter_link_em_rota(const comum::Url& url) {
    std::string rota = "/";
    if (url.host) rota += *url.host;
    std::string caminho = url.pathname();
    // When the path is only slashes (or empty), find_first_not_of gives npos and the whole text is
    // erased, so no trailing "/" is added.
    const auto inicio = caminho.find_first_not_of('/');
    caminho.erase(0, inicio == std::string::npos ? caminho.size() : inicio);
    if (!caminho.empty()) {
        // Without a host the route is still "/", so this check keeps it from becoming "//abc".
        if (!rota.ends_with('/')) rota += '/';
        rota += caminho;
    }
    if (url.consulta) {
        rota += '?';
        rota += *url.consulta;
    }
    return rota;
}

void navegar_links(casca::App& app, const std::vector<std::string>& links) {
    for (const auto& texto : links) {
        auto url = comum::analisar_url(texto);
        // The scheme must equal "selvarine" exactly; texts the parser rejects are dropped without
        // a log line.
        if (!url || url->esquema != "selvarine") continue;
        janela::navegar(app, converter_link_em_rota(*url));
    }
}

std::vector<std::string> rotas_navegaveis(const std::vector<std::string>& argumentos) {
    std::vector<std::string> rotas;
    // Index 0 is the program's path and is never read as a link.
    for (std::size_t i = 1; i < argumentos.size(); ++i) {
        auto url = comum::analisar_url(argumentos[i]);
        if (!url || url->esquema != "selvarine") continue;
        std::string rota = converter_link_em_rota(*url);
        // A route is kept only if the base URL followed by it parses again, so a route that cannot
        // form a full address is left out of the result.
        if (comum::analisar_url(janela::obter_url_base() + rota)) rotas.push_back(std::move(rota));
    }
    return rotas;
}

void tratar_link_profundo(casca::App& app, const casca::Json& payload) {
    // Anything other than a JSON array is logged, with invalid UTF-8 replaced rather than thrown
    // on, and nothing is navigated.
    if (!payload.is_array()) {
        comum::log_linha("[deep-link] ", "evento sem lista de links: " +
                                             payload.dump(-1, ' ', false, casca::Json::error_handler_t::replace));
        return;
    }
    std::vector<std::string> links;
    // Non-string elements of the array are skipped silently; the strings keep their order.
    for (const auto& v : payload)
        if (v.is_string()) links.push_back(v.get<std::string>());
    navegar_links(app, links);
}

std::optional<std::vector<std::string>> obter_links_atuais(const casca::link_profundo::LinkProfundo& c) {
    return c.links_atuais();
}

void conectar_links_profundos(casca::App& app) {
    // The lambda holds app by reference, so app must outlive the listener. The payload is copied
    // into the posted task because that task runs after this call has returned.
    if (auto* ev = app.componente<casca::eventos::Eventos>())
        ev->ouvir(casca::link_profundo::EVENTO_NOVA_URL, [&app](const casca::Json& payload) {
            // Native listeners may be called from any thread; navigation is the main thread's.
            if (app.na_thread_principal())
                tratar_link_profundo(app, payload);
            else
                app.postar([&app, payload] { tratar_link_profundo(app, payload); });
        });
    // Without the deep-link component there are no launch links to open; the listener above may
    // still have been registered.
    auto* links = app.componente<casca::link_profundo::LinkProfundo>();
    if (!links) return;
    // obter_links_atuais gives nothing when the launch carried no links, and then nothing is
    // navigated.
    if (auto atuais = obter_links_atuais(*links)) navegar_links(app, *atuais);
}

// argumentos is taken by value so its elements can be moved into the list below instead of copied.
void tratar_segunda_instancia(casca::App& app, std::vector<std::string> argumentos, std::string pasta) {
    janela::mostrar_principal(app);
    // A link among the arguments loads its route in the window: the files go
    // to that page, not to the one it replaces.
    if (!rotas_navegaveis(argumentos).empty()) nativo::esperar_proxima_pagina(app);
    // A relative path names a file of the second launch's working folder, not
    // of this process's: it is taken from there before the filter looks at it.
    std::vector<std::string> resto;
    // Starting at 1 leaves the program's path out of what is handed to arquivos_de_argumentos.
    for (std::size_t i = 1; i < argumentos.size(); ++i) {
        std::string& a = argumentos[i];
        // A relative path is a non-empty argument that starts neither with '-' nor with '/' and is
        // not a "selvarine:" link. Example: "notas.md" with pasta "/home/u/proj" becomes
        // "/home/u/proj/notas.md". When pasta is not absolute, the argument is passed on
        // unchanged.
        const bool caminho_relativo = !a.empty() && a[0] != '-' && a[0] != '/' && !a.starts_with("selvarine:");
        if (caminho_relativo && pasta.starts_with('/'))
            resto.push_back((std::filesystem::path(pasta) / a).string());
        else
            resto.push_back(std::move(a));
    }
    nativo::receber_caminhos(app, arquivos_de_argumentos(resto));
}

}  // namespace lib
