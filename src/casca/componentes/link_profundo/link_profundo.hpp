// Deep links ("deep-link"): links of the application's URL schemes. The desktop
// hands them over on the command line (the .desktop file registers the
// scheme): the first launch's links are kept as the launch links, later ones
// arrive through the single-instance socket and are emitted to the whole
// application as the event "deep-link://new-url" (payload: a JSON array of
// URL texts).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "casca/app.hpp"
#include "casca/componente.hpp"
#include "casca/ponte.hpp"

namespace casca::link_profundo {

inline constexpr const char* EVENTO_NOVA_URL = "deep-link://new-url";

// The arguments (the program's path first, not looked at) that parse as URLs
// of one of the schemes, as the URL parser writes them, in order.
std::vector<std::string> links_de_argumentos(const std::vector<std::string>& argumentos,
                                             const std::vector<std::string>& esquemas);

class LinkProfundo : public casca::Componente {
public:
    explicit LinkProfundo(std::vector<std::string> esquemas = {"selvarine"});
    std::string nome() const override { return "deep-link"; }
    std::string script_pagina() const override;
    void iniciar(App& app) override;
    // "get_current": the launch links, or null when there were none.
    bool comando(App& app, const std::string& cmd, ChamadaPagina& c) override;

    // A copy of the launch links (none when the launch had no link), taken
    // under the component's lock.
    std::optional<std::vector<std::string>> links_atuais() const;
    // Links of a later launch: emitted as "deep-link://new-url" when there are any.
    void receber_argumentos(App& app, const std::vector<std::string>& argumentos);
    const std::vector<std::string>& esquemas() const { return esquemas_; }

private:
    std::vector<std::string> esquemas_;
    mutable std::mutex m_;
    std::optional<std::vector<std::string>> atuais_;
};

std::unique_ptr<casca::Componente> componente();

using Componente = LinkProfundo;

}  // namespace casca::link_profundo
