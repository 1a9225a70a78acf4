#include "atualizacao/atualizacao.hpp"

#include <mutex>
#include <optional>

#include "atualizacao/pronta.hpp"
#include "casca/componentes/atualizador/atualizador.hpp"
#include "casca/componentes/notificacao/notificacao.hpp"
#include "comum/texto.hpp"
#include "menu/textos/textos.hpp"
#include "nativo/nativo.hpp"

namespace atualizacao {

namespace {

std::string com_versao(std::string texto, const std::string& versao) {
    const std::string marca = "{versao}";
    for (auto p = texto.find(marca); p != std::string::npos; p = texto.find(marca, p + versao.size()))
        texto.replace(p, marca.size(), versao);
    return texto;
}

void notificar(const std::string& chave_titulo, const std::string& chave_corpo, const std::string& versao) {
    // A notification that cannot be shown is ignored.
    (void)casca::notificacao::mostrar(menu::traduzir(chave_titulo), com_versao(menu::traduzir(chave_corpo), versao));
}

casca::Json evento(const std::string& versao) { return casca::Json{{"tipo", "atualizacao"}, {"versao", versao}}; }

}  // namespace

std::expected<void, std::string> verificar(casca::App& app, bool manual) {
    auto* pronta = app.estado<Pronta>();
    auto* componente = app.componente<casca::atualizador::Componente>();
    if (!pronta || !componente) return std::unexpected(std::string("o atualizador não está registrado"));

    // One check at a time gets past this point: a check that finds another
    // under way waits for it, and then sees what it installed.
    std::lock_guard instalacao(componente->trava_instalacao());

    {
        std::lock_guard lk(pronta->m);
        // An update that the page installed through the updater's own commands
        // waits for a restart as well.
        if (!pronta->versao) pronta->versao = componente->versao_em_espera();
        if (pronta->versao) {
            nativo::emitir_evento(app, evento(*pronta->versao));
            return {};
        }
    }

    auto atualizador = componente->criar_atualizador();
    if (!atualizador) return std::unexpected(atualizador.error());
    auto lancamento = atualizador->verificar();
    if (!lancamento) return std::unexpected(lancamento.error());
    if (!*lancamento) {
        if (manual) notificar("atualizado", "atualizado-corpo", atualizador->ajustes().versao_atual);
        return {};
    }
    if (auto ok = atualizador->baixar_e_instalar(**lancamento); !ok) return std::unexpected(ok.error());

    const std::string versao = (*lancamento)->versao;
    {
        std::lock_guard lk(pronta->m);
        pronta->versao = versao;
    }
    notificar("atualizacao-titulo", "atualizacao-corpo", versao);
    nativo::emitir_evento(app, evento(versao));
    return {};
}

void verificar_periodicamente(casca::App& app, std::chrono::milliseconds primeira,
                              std::chrono::milliseconds intervalo) {
    auto& rt = app.runtime();
    if (!rt.aguardar(primeira)) return;
    for (;;) {
        (void)verificar(app, false);  // a periodic check fails silently
        if (!rt.aguardar(intervalo)) return;
    }
}

std::future<void> agendar_verificacoes(casca::App& app) {
    // The task sleeps and waits on the network: it runs on the blocking pool,
    // not on one of the few task threads.
    return app.runtime().bloqueante([&app] { verificar_periodicamente(app); });
}

void procurar_atualizacao(casca::App& app) {
    (void)app.runtime().bloqueante([&app] {
        if (auto r = verificar(app, true); !r) comum::log_linha("[atualizacao] ", r.error());
    });
}

}  // namespace atualizacao
