// The screen capture into the page.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "casca/app.hpp"
#include "casca/janela.hpp"

namespace lib {

// Hides the application and starts an interactive capture on a worker thread.
void iniciar_captura(casca::App& app);
std::uint64_t obter_segundos();
// The capture itself, on the worker thread; once the tool is done the windows
// of `reexibir` are shown again (then the main window, as before).
void capturar_para_pagina(casca::App& app, const std::vector<std::weak_ptr<casca::Janela>>& reexibir = {});

}  // namespace lib
