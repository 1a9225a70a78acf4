// The update flow: periodic and manual checks for a new release.
#pragma once

#include "casca/casca.hpp"

namespace atualizacao {

// Starts a manual update check in the background and returns at once.
void procurar_atualizacao(casca::App& app);

}  // namespace atualizacao
