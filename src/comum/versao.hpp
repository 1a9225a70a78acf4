// Semantic versions (major.minor.patch, optional pre-release and build
// metadata): reading and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace comum {

struct VersaoSemantica {
    std::uint64_t maior = 0, menor = 0, correcao = 0;
    std::vector<std::string> pre;  // pre-release identifiers
    std::string build;             // build metadata (ignored in comparisons)

    std::string texto() const;
    // Precedence: numbers, then a pre-release sorts before the release;
    // identifiers compared one by one (numeric < alphanumeric).
    std::strong_ordering operator<=>(const VersaoSemantica& o) const;
    bool operator==(const VersaoSemantica& o) const { return (*this <=> o) == 0; }
};

std::expected<VersaoSemantica, std::string> analisar_versao(std::string_view texto);

}  // namespace comum
