// The screen capture into the page.
#pragma once

#include <cstdint>

#include "casca/casca.hpp"

namespace lib {

// Hides the application and starts an interactive capture on a worker thread.
void iniciar_captura(casca::App& app);
std::uint64_t obter_segundos();
// The capture itself, on the worker thread.
void capturar_para_pagina(casca::App& app);

}  // namespace lib
