// The desktop shell: application object, windows with web views, page bridge,
// managed state, menus and events. Only src/casca/gtk knows GTK/WebKitGTK; the
// rest of the program talks to the shell through these types. Each concept has
// its own header; this one gathers them.
#pragma once

#include "casca/app.hpp"
#include "casca/backend.hpp"
#include "casca/bandeja.hpp"
#include "casca/componente.hpp"
#include "casca/eventos.hpp"
#include "casca/imagem.hpp"
#include "casca/janela.hpp"
#include "casca/menu.hpp"
#include "casca/ponte.hpp"
