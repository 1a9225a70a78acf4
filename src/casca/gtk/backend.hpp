// The GTK 3 + WebKitGTK backend of the shell. This header names no GTK type, so
// any module may create the backend without seeing GTK.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "casca/backend.hpp"

namespace casca::gtk {

std::unique_ptr<casca::Backend> criar_backend();

// Turns an accelerator text of the menus ("CmdOrCtrl+Shift+N", "Alt+Cmd+I",
// "CmdOrCtrl+=") into the accelerator text that gtk_accelerator_parse reads
// ("<Control><Shift>n", "<Control>equal"), or an error text naming the fault.
std::expected<std::string, std::string> atalho_gtk(std::string_view texto);

}  // namespace casca::gtk
