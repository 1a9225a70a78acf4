/*
 * Reads semantic version text into VersaoSemantica, writes it back as text, and orders two
 * versions. analisar_versao first takes off the build metadata after the first '+', then the
 * pre-release identifiers after the first '-' in what remains, and reads the rest as exactly three
 * dot-separated numbers. Every error message quotes the whole input. Comparison uses the three
 * numbers and then the pre-release list, and never looks at the build text.
 */
#include "comum/versao.hpp"

#include <algorithm>

namespace comum {

namespace {

bool eh_digito(char c) { return c >= '0' && c <= '9'; }
bool eh_numerico(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), eh_digito);
}
bool eh_identificador(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return eh_digito(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Accepts decimal digits only, with no leading zero except "0" itself. Before each step the loop
// checks that n*10+d stays within UINT64_MAX, so "18446744073709551616" is refused while
// "18446744073709551615" is accepted.
std::expected<std::uint64_t, std::string> numero_versao(std::string_view s, std::string_view texto) {
    if (!eh_numerico(s)) return std::unexpected("invalid version \"" + std::string(texto) + "\": expected a number");
    if (s.size() > 1 && s[0] == '0')
        return std::unexpected("invalid version \"" + std::string(texto) + "\": leading zero in a number");
    std::uint64_t n = 0;
    for (char c : s) {
        auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10)
            return std::unexpected("invalid version \"" + std::string(texto) + "\": number too large");
        n = n * 10 + d;
    }
    return n;
}

// Always returns at least one piece and keeps empty pieces: "1..2" gives "1", "", "2". The
// callers' non-empty checks therefore reject doubled, leading or trailing dots.
std::vector<std::string_view> dividir(std::string_view s, char sep) {
    std::vector<std::string_view> v;
    std::size_t i = 0;
    while (true) {
        auto p = s.find(sep, i);
        v.push_back(s.substr(i, p == std::string_view::npos ? std::string_view::npos : p - i));
        if (p == std::string_view::npos) break;
        i = p + 1;
    }
    return v;
}

// Leading zeros are refused on input, so when both identifiers are numeric the shorter string is
// the smaller number ("9" < "10"). Equal lengths compare digit by digit, which also avoids
// overflow on long numbers. A numeric identifier sorts before an alphanumeric one, and two
// alphanumerics compare by bytes.
std::strong_ordering comparar_identificador(const std::string& a, const std::string& b) {
    bool na = eh_numerico(a), nb = eh_numerico(b);
    if (na && nb) {
        if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
        return a.compare(b) <=> 0;
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::expected<VersaoSemantica, std::string> analisar_versao(std::string_view texto) {
    auto erro = [&](std::string_view m) {
        return std::unexpected("invalid version \"" + std::string(texto) + "\": " + std::string(m));
    };
    VersaoSemantica v;
    std::string_view resto = texto;
    // For example, "1.2.3-rc.1+exp.sha" gives build "exp.sha" and pre {"rc","1"}, leaving "1.2.3".
    // Because the build part is removed first, a '-' inside it never reaches the pre-release step.
    // Build identifiers may have leading zeros.
    if (auto mais = resto.find('+'); mais != std::string_view::npos) {
        std::string_view build = resto.substr(mais + 1);
        for (auto id : dividir(build, '.'))
            if (!eh_identificador(id)) return erro("invalid build metadata");
        v.build = std::string(build);
        resto = resto.substr(0, mais);
    }
    if (auto menos = resto.find('-'); menos != std::string_view::npos) {
        for (auto id : dividir(resto.substr(menos + 1), '.')) {
            if (!eh_identificador(id)) return erro("invalid pre-release");
            if (eh_numerico(id) && id.size() > 1 && id[0] == '0') return erro("leading zero in pre-release");
            v.pre.emplace_back(id);
        }
        resto = resto.substr(0, menos);
    }
    auto partes = dividir(resto, '.');
    if (partes.size() != 3) return erro("expected major.minor.patch");
    std::uint64_t* alvos[3] = {&v.maior, &v.menor, &v.correcao};
    for (int i = 0; i < 3; ++i) {
        auto n = numero_versao(partes[i], texto);
        if (!n) return std::unexpected(n.error());
        *alvos[i] = *n;
    }
    return v;
}

std::string VersaoSemantica::texto() const {
    std::string s = std::to_string(maior) + "." + std::to_string(menor) + "." + std::to_string(correcao);
    for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
    if (!build.empty()) s += "+" + build;
    return s;
}

std::strong_ordering VersaoSemantica::operator<=>(const VersaoSemantica& o) const {
    if (auto c = maior <=> o.maior; c != 0) return c;
    if (auto c = menor <=> o.menor; c != 0) return c;
    if (auto c = correcao <=> o.correcao; c != 0) return c;
    // A pre-release sorts before its release.
    if (pre.empty() || o.pre.empty()) {
        if (pre.empty() && o.pre.empty()) return std::strong_ordering::equal;
        return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i)
        if (auto c = comparar_identificador(pre[i], o.pre[i]); c != 0) return c;
    // When every shared identifier is equal, the longer list is greater, so "1.0.0-alpha" <
    // "1.0.0-alpha.1".
    return pre.size() <=> o.pre.size();
}

}  // namespace comum
