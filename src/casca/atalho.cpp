/*
 * Parses accelerator texts into an Atalho and writes them back as one text. analisar_atalho splits
 * the text at every "+", trims each token and walks the tokens in order. The helper modificador
 * turns a lowercased token into a modifier bit, and tecla turns the last token into a key code. A
 * token out of place gives an error that quotes the whole text. texto() writes the set modifier
 * bits in a fixed order before the key, so the same combination gives the same text whatever order
 * it was typed in.
 */
#include "casca/atalho.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace casca {

namespace {

std::string minusculas(std::string_view s) {
    std::string r(s);
    // The lambda takes unsigned char so that bytes above 127 never reach tolower as negative
    // values, which it does not accept.
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
}

std::string_view aparado(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Expects lowercase input. It returns one bit, or 0 for anything that is not a modifier, and that
// 0 is what sends the caller on to the key lookup.
std::uint8_t modificador(const std::string& m) {
    if (m == "shift") return Atalho::Shift;
    if (m == "cmdorctrl" || m == "cmdorcontrol" || m == "commandorctrl" || m == "commandorcontrol" ||
        m == "ctrl" || m == "control" || m == "cmd" || m == "command")
        return Atalho::Controle;
    if (m == "alt" || m == "option") return Atalho::Alt;
    if (m == "super" || m == "meta") return Atalho::Super;
    return 0;
}

struct Nome {
    const char* texto;
    const char* codigo;
};
// Lowercase spellings searched in order, with several spellings sharing one code: "plus", "=" and
// "equal" all give "Equal".
constexpr Nome NOMES[] = {
    {"space", "Space"},         {"tab", "Tab"},
    {"enter", "Enter"},         {"return", "Enter"},
    {"escape", "Escape"},       {"esc", "Escape"},
    {"backspace", "Backspace"}, {"delete", "Delete"},
    {"del", "Delete"},          {"insert", "Insert"},
    {"home", "Home"},           {"end", "End"},
    {"pageup", "PageUp"},       {"pagedown", "PageDown"},
    {"up", "ArrowUp"},          {"arrowup", "ArrowUp"},
    {"down", "ArrowDown"},      {"arrowdown", "ArrowDown"},
    {"left", "ArrowLeft"},      {"arrowleft", "ArrowLeft"},
    {"right", "ArrowRight"},    {"arrowright", "ArrowRight"},
    {"plus", "Equal"},          {"=", "Equal"},
    {"equal", "Equal"},         {"minus", "Minus"},
    {"-", "Minus"},             {"comma", "Comma"},
    {",", "Comma"},             {"period", "Period"},
    {".", "Period"},            {"slash", "Slash"},
    {"/", "Slash"},             {"backslash", "Backslash"},
    {"\\", "Backslash"},        {"semicolon", "Semicolon"},
    {";", "Semicolon"},         {"quote", "Quote"},
    {"'", "Quote"},             {"backquote", "Backquote"},
    {"`", "Backquote"},         {"bracketleft", "BracketLeft"},
    {"[", "BracketLeft"},       {"bracketright", "BracketRight"},
    {"]", "BracketRight"},
};

std::optional<std::string> tecla(std::string_view t) {
    const auto letra = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    const auto digito = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    const auto maiuscula = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
    // Single characters are checked before lowercasing: "u" and "U" both give "KeyU", and "7"
    // gives "Digit7".
    if (t.size() == 1 && letra(t[0])) return std::string("Key") + maiuscula(t[0]);
    if (t.size() == 1 && digito(t[0])) return "Digit" + std::string(t);
    const std::string m = minusculas(t);
    // Only exactly "key" plus one letter matches, so "keyu" gives "KeyU" while "keyab" falls
    // through and is refused.
    if (m.size() == 4 && m.starts_with("key") && letra(m[3])) return std::string("Key") + maiuscula(m[3]);
    if (m.size() == 6 && m.starts_with("digit") && digito(m[5])) return "Digit" + m.substr(5);
    for (const auto& n : NOMES)
        if (m == n.texto) return std::string(n.codigo);
    // At most two digits follow the f, so stoi cannot overflow. "f05" gives 5 and then "F5", while
    // "f0" and "f25" fall outside 1 to 24 and are refused.
    if (m.size() >= 2 && m.size() <= 3 && m[0] == 'f' && std::all_of(m.begin() + 1, m.end(), digito)) {
        const int n = std::stoi(m.substr(1));
        if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    }
    return std::nullopt;
}

}  // namespace

std::string Atalho::texto() const {
    std::string s;
    if (modificadores & Shift) s += "shift+";
    if (modificadores & Controle) s += "control+";
    if (modificadores & Alt) s += "alt+";
    if (modificadores & Super) s += "super+";
    return s + tecla;
}

std::expected<Atalho, std::string> analisar_atalho(std::string_view texto) {
    const std::string citado = "\"" + std::string(texto) + "\"";
    std::vector<std::string_view> partes;
    for (std::size_t inicio = 0;;) {
        // Once no "+" is left, npos as the length takes the rest of the text. So "Ctrl+" ends with
        // an empty part, and an empty text is one empty part.
        const std::size_t mais = texto.find('+', inicio);
        partes.push_back(aparado(texto.substr(inicio, mais == std::string_view::npos ? mais : mais - inicio)));
        if (mais == std::string_view::npos) break;
        inicio = mais + 1;
    }
    Atalho a;
    for (std::size_t i = 0; i < partes.size(); ++i) {
        const std::string_view p = partes[i];
        if (p.empty()) return std::unexpected("atalho inválido: " + citado + " tem uma parte vazia");
        const bool ultima = i + 1 == partes.size();
        // A modifier as the last token leaves no key, so "Ctrl+Shift" is refused. Cmd and Ctrl
        // share one bit, so "Cmd+Ctrl+U" counts as a repeat.
        if (std::uint8_t m = modificador(minusculas(p))) {
            if (ultima) return std::unexpected("atalho sem tecla: " + citado);
            if (a.modificadores & m)
                return std::unexpected("modificador repetido no atalho " + citado + ": " + std::string(p));
            a.modificadores |= m;
            continue;
        }
        auto t = tecla(p);
        // A non-modifier before the last token is an error either way. The message depends on
        // whether the token would have been a valid key: "U+V" reports more than one key, while
        // "Foo+V" reports an unknown modifier.
        if (!ultima) {
            if (t) return std::unexpected("o atalho " + citado + " tem mais de uma tecla");
            return std::unexpected("modificador desconhecido no atalho " + citado + ": " + std::string(p));
        }
        if (!t) return std::unexpected("tecla desconhecida no atalho " + citado + ": " + std::string(p));
        // Only the last token sets tecla, and it must be a valid key to get here, so any
        // successful result carries a non-empty key.
        a.tecla = std::move(*t);
    }
    return a;
}

}  // namespace casca
