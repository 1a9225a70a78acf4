/*
 * Adapts the preview's HTTP client into the fetch function that the shell's updater expects. It
 * also builds that updater from the context's "updater" configuration entry and the package
 * version.
 */
#include "lib/atualizador.hpp"

#include "preview_local/http.hpp"
#include "tls_local/tls_local.hpp"

namespace lib {

std::expected<casca::atualizador::RespostaBusca, std::string> buscar_para_atualizador(
    const casca::atualizador::PedidoBusca& pedido) {
    tls_local::instalar_provedor();
    preview_local::ClienteHttp cliente(pedido.tempo_limite, pedido.raizes_extra_pem);
    preview_local::PedidoHttp http;
    http.url = pedido.url;
    http.limite_resposta = pedido.limite_resposta;
    if (!pedido.aceitar.empty()) http.cabecalhos.emplace_back("Accept", pedido.aceitar);
    auto r = cliente.enviar(http);
    // Transport errors pass through unchanged, so only a completed answer reaches the status check
    // below.
    if (!r) return std::unexpected(r.error());
    if (r->status < 200 || r->status > 299)
        return std::unexpected(pedido.url + " answered " + preview_local::texto_status(r->status));
    return casca::atualizador::RespostaBusca{r->status, std::move(r->corpo)};
}

std::unique_ptr<casca::atualizador::Componente> componente_atualizador(const Contexto& contexto) {
    const auto& componentes = contexto.configuracao.componentes;
    auto it = componentes.find("updater");
    // A missing "updater" entry gives a null JSON value, so the component is still built, with
    // empty settings.
    return std::make_unique<casca::atualizador::Componente>(it == componentes.end() ? nlohmann::json() : it->second,
                                                            contexto.pacote.versao.texto(), buscar_para_atualizador);
}

}  // namespace lib
