#include "casca/componentes/atalho_global/atalho_global.hpp"

#include "casca/app.hpp"

namespace casca::atalho_global {

AtalhoGlobal::AtalhoGlobal(Handler f) : f_(std::move(f)) {}

std::expected<void, std::string> AtalhoGlobal::registrar(App& app, const std::string& texto) {
    auto a = analisar_atalho(texto);
    if (!a) return std::unexpected(a.error());
    if (registrados_.contains(a->texto())) return std::unexpected("atalho global já registrado: " + texto);
    std::expected<void, std::string> r;
    auto feito = app.executar_na_principal([&] {
        r = app.backend().registrar_atalho_global(texto, [this, &app, atalho = *a](bool pressionado) {
            if (f_) f_(app, atalho, pressionado ? EstadoAtalho::Pressionado : EstadoAtalho::Solto);
        });
    });
    if (!feito) return feito;
    if (!r) return r;
    registrados_.emplace(a->texto(), *a);
    return {};
}

bool AtalhoGlobal::registrado(const std::string& texto) const {
    auto a = analisar_atalho(texto);
    return a && registrados_.contains(a->texto());
}

std::unique_ptr<casca::Componente> componente(AtalhoGlobal::Handler f) {
    return std::make_unique<AtalhoGlobal>(std::move(f));
}

}  // namespace casca::atalho_global
