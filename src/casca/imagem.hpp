// Colours and images that the shell hands to the platform (window background,
// window icon).
#pragma once

#include <cstdint>
#include <vector>

namespace casca {

struct Cor {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// RGBA image, 4 bytes per pixel, rows top to bottom.
struct Imagem {
    std::vector<std::uint8_t> rgba;
    std::uint32_t largura = 0, altura = 0;
};

}  // namespace casca
