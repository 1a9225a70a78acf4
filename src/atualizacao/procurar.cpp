#include "atualizacao/atualizacao.hpp"

#include "comum/texto.hpp"

namespace atualizacao {

// Until the update flow is in place, a manual check only says it cannot run.
void procurar_atualizacao(casca::App& app) {
    (void)app;
    comum::log_linha("[atualizacao] ", "verificação de atualizações indisponível");
}

}  // namespace atualizacao
