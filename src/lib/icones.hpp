// The application icon as the build drew it from icons/selvarine.svg, built
// into the program as a GLib resource (cmake/icones.cmake).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lib {

// The built-in icon file of that name: "janela-<size>.png" (16, 24, 48, 64,
// 128, 256), "janela-32.rgba" (32 × 32 RGBA pixels, rows top to bottom) or
// "bandeja-44.png". Its bytes live as long as the program. A name the build
// did not embed is a fault of the build: the program stops with a line on
// standard error.
std::span<const std::uint8_t> icone_embutido(std::string_view nome);

}  // namespace lib
