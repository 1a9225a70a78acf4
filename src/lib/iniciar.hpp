// Start-up, the setup hook and the run events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "casca/app.hpp"
#include "casca/eventos.hpp"
#include "menu/menu.hpp"

namespace lib {

// The program's entry: assembles the application and runs its event loop.
[[noreturn]] void iniciar_app();
std::expected<void, std::string> preparar_app(casca::App& app);
void tratar_evento_app(casca::App& app, const casca::EventoApp& e);
// The line a user reads when the application cannot start, in the language:
// "erro-iniciar" with the error, itself translated when it is the platform's
// "no display".
std::string texto_erro_inicio(menu::Idioma idioma, const std::string& erro);

// The arguments that the user meant as files for the page: every one but
// options, "selvarine:" links and empty ones. The native bridge's reader
// takes the regular files among them and tells the user about the others.
std::vector<std::string> arquivos_de_argumentos(const std::vector<std::string>& argumentos);

// Stops development servers that an earlier run left behind: reads and deletes
// pasta_interna/processos.txt and sends SIGTERM to the group of every listed
// process whose command line holds the preview folder and "nuxt".
void parar_servidores_restantes(const std::string& pasta_interna, const std::string& pasta_preview);

}  // namespace lib
