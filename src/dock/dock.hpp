// The launcher badge (the dock tile's badge label on other desktops).
#pragma once

#include <cstdint>
#include <string>

#include "casca/app.hpp"

namespace dock {

// "" for 0, the decimal number for 1 to 99, "99+" above.
std::string rotulo_badge(std::uint32_t quantidade);
// Sets the badge; off the main thread only writes its log line.
void definir_badge(casca::App& app, std::uint32_t quantidade);

}  // namespace dock
