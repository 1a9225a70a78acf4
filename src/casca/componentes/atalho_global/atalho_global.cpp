/*
 * Registers global shortcuts for the application: through the backend's key grab, or, when the
 * backend says shortcuts go through the portal, through one SessaoPortal per shortcut. All
 * bookkeeping runs inside app.executar_na_principal, so registrados_ and sessoes_ are touched only
 * on the main thread. Entries are keyed by the texto() of the parsed Atalho, not by the raw text
 * given. On the application's exit, portal sessions are dropped and their shortcuts forgotten,
 * while key grabs stay recorded.
 */
#include "casca/componentes/atalho_global/atalho_global.hpp"

#include "casca/app.hpp"
#include "comum/ajustes.hpp"

namespace casca::atalho_global {

AtalhoGlobal::AtalhoGlobal(Handler f) : f_(std::move(f)) {}

std::expected<void, std::string> AtalhoGlobal::registrar(App& app, const std::string& texto,
                                                         const std::string& descricao, AoRecusar ao_recusar) {
    auto a = analisar_atalho(texto);
    if (!a) return std::unexpected(a.error());
    std::expected<void, std::string> r;
    // The lambda writes its outcome into r, which is returned after executar_na_principal. When
    // that call itself fails, its error is returned instead.
    auto feito = app.executar_na_principal([&] {
        const std::string chave = a->texto();
        // A shortcut whose portal request is still waiting counts as taken. A second registrar for
        // it during the wait is refused.
        if (registrados_.contains(chave) || sessoes_.contains(chave)) {
            r = std::unexpected("atalho global já registrado: " + texto);
            return;
        }
        const auto pressao = [this, &app, atalho = *a](bool pressionado) {
            if (f_) f_(app, atalho, pressionado ? EstadoAtalho::Pressionado : EstadoAtalho::Solto);
        };
        if (!app.backend().atalhos_pelo_portal()) {
            r = app.backend().registrar_atalho_global(texto, pressao);
            if (r) registrados_.emplace(chave, *a);
            return;
        }
        SessaoPortal::Pedido p{chave, descricao.empty() ? texto : descricao, gatilho_portal(*a), texto,
                               ajustes::IDENTIFICADOR};
        // The answer comes from the main loop, after this call has returned;
        // the session is dropped on a refusal (later, not from inside its own
        // callback).
        auto sessao = SessaoPortal::abrir(
            std::move(p),
            [this, &app, chave, atalho = *a, ao_recusar](std::expected<void, std::string> resposta) {
                // On acceptance the shortcut joins registrados_ while its session stays in
                // sessoes_, so registrado reports true from then on.
                if (resposta) {
                    registrados_.emplace(chave, atalho);
                    return;
                }
                app.postar([this, chave] { sessoes_.erase(chave); });
                if (ao_recusar) ao_recusar(resposta.error());
            },
            pressao);
        if (!sessao) {
            r = std::unexpected(sessao.error());
            return;
        }
        sessoes_.emplace(chave, std::move(*sessao));
    });
    if (!feito) return feito;
    return r;
}

void AtalhoGlobal::evento_app(App&, const EventoApp& e) {
    if (e.tipo != TipoEventoApp::Saida) return;
    // Only the shortcuts that have a portal session are erased from registrados_. Those registered
    // by a key grab stay.
    for (auto& [chave, sessao] : sessoes_) registrados_.erase(chave);
    sessoes_.clear();
}

bool AtalhoGlobal::registrado(const std::string& texto) const {
    auto a = analisar_atalho(texto);
    return a && registrados_.contains(a->texto());
}

std::unique_ptr<casca::Componente> componente(AtalhoGlobal::Handler f) {
    return std::make_unique<AtalhoGlobal>(std::move(f));
}

}  // namespace casca::atalho_global
