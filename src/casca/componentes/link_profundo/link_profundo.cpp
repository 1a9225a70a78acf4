/*
 * Collects links with the configured schemes from the launch arguments, answers get_current with
 * them, and turns links in arguments received later into an event for pages.
 */
#include "casca/componentes/link_profundo/link_profundo.hpp"

#include "casca/componentes/eventos/eventos.hpp"
#include "comum/url.hpp"

namespace casca::link_profundo {

namespace {
constexpr const char* SCRIPT = R"JS((function () {
  var C = window.__CASCA__;
  if (!C || C.deepLink) return;
  Object.defineProperty(C, 'deepLink', {
    value: Object.freeze({
      getCurrent: function () { return C.invoke('plugin:deep-link|get_current', {}); },
      onOpenUrl: function (f) {
        return C.event.listen('deep-link://new-url', function (e) { f(e.payload); });
      }
    }),
    enumerable: true
  });
})();)JS";
}  // namespace

std::vector<std::string> links_de_argumentos(const std::vector<std::string>& argumentos,
                                             const std::vector<std::string>& esquemas) {
    std::vector<std::string> links;
    // Index 0 is skipped as the program's path; matching links keep their order, and duplicates
    // are kept.
    for (std::size_t i = 1; i < argumentos.size(); ++i) {
        auto url = comum::analisar_url(argumentos[i]);
        if (!url) continue;
        for (const auto& e : esquemas)
            if (url->esquema == e) {
                links.push_back(url->href());
                break;
            }
    }
    return links;
}

LinkProfundo::LinkProfundo(std::vector<std::string> esquemas) : esquemas_(std::move(esquemas)) {}

std::string LinkProfundo::script_pagina() const { return SCRIPT; }

void LinkProfundo::iniciar(App& app) {
    auto links = links_de_argumentos(app.argumentos(), esquemas_);
    std::lock_guard lk(m_);
    // With no links the state is cleared, so get_current answers null instead of an empty list.
    if (links.empty())
        atuais_.reset();
    else
        atuais_ = std::move(links);
}

bool LinkProfundo::comando(App&, const std::string& cmd, ChamadaPagina& c) {
    if (cmd != "get_current") return false;
    // Reads a copy under the lock, so the reply is built without holding it.
    auto links = links_atuais();
    c.responder.resolver(links ? Json(*links) : Json(nullptr));
    return true;
}

std::optional<std::vector<std::string>> LinkProfundo::links_atuais() const {
    std::lock_guard lk(m_);
    return atuais_;
}

void LinkProfundo::receber_argumentos(App& app, const std::vector<std::string>& argumentos) {
    auto links = links_de_argumentos(argumentos, esquemas_);
    if (links.empty()) return;
    // Nothing is emitted when the arguments hold no links or the app has no event component.
    if (auto* ev = app.componente<eventos::Eventos>()) ev->emitir(app, EVENTO_NOVA_URL, Json(links));
}

std::unique_ptr<casca::Componente> componente() { return std::make_unique<LinkProfundo>(); }

}  // namespace casca::link_profundo
