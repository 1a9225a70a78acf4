// Deep links and a second launch of the application.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "casca/app.hpp"
#include "casca/componentes/link_profundo/link_profundo.hpp"
#include "casca/ponte.hpp"
#include "comum/url.hpp"

namespace lib {

// The route of the web application that a link opens: "/" + host + the path
// without its leading "/"s + "?" and the query when there is one. Fragment,
// user, password and port are not used.
std::string converter_link_em_rota(const comum::Url& url);

// Navigates, in order, to the route of every link whose scheme is exactly
// "selvarine"; links that do not parse or have another scheme are skipped.
void navegar_links(casca::App& app, const std::vector<std::string>& links);
// The routes that the "selvarine:" links of a launch line (program path first)
// would load, in order: those that navegar_links would follow.
std::vector<std::string> rotas_navegaveis(const std::vector<std::string>& argumentos);

// The listener of "deep-link://new-url": the payload is a JSON array of URL texts.
void tratar_link_profundo(casca::App& app, const casca::Json& payload);

// A copy of the launch links (none when there were none), under the component's lock.
std::optional<std::vector<std::string>> obter_links_atuais(const casca::link_profundo::LinkProfundo& c);

// Setup step: listen for new links, then open the launch links.
void conectar_links_profundos(casca::App& app);

// A second launch reached this instance: show the main window and hand the
// files among its arguments (the program's path first) to the page.
void tratar_segunda_instancia(casca::App& app, std::vector<std::string> argumentos, std::string pasta);

}  // namespace lib
