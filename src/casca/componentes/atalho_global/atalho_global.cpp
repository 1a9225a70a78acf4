#include "casca/componentes/atalho_global/atalho_global.hpp"

#include <algorithm>
#include <optional>
#include <cctype>
#include <vector>

namespace casca::atalho_global {

namespace {

std::string minusculas(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
}

std::string aparado(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::uint8_t modificador(const std::string& m) {
    if (m == "shift") return Shift;
    if (m == "cmdorctrl" || m == "cmdorcontrol" || m == "commandorctrl" || m == "commandorcontrol" ||
        m == "ctrl" || m == "control" || m == "cmd" || m == "command")
        return Controle;
    if (m == "alt" || m == "option") return Alt;
    if (m == "super" || m == "meta") return Super;
    return 0;
}

struct Nome {
    const char* texto;
    const char* codigo;
};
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

std::optional<std::string> tecla(const std::string& t) {
    if (t.size() == 1 && std::isalpha(static_cast<unsigned char>(t[0])))
        return std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
    if (t.size() == 1 && std::isdigit(static_cast<unsigned char>(t[0]))) return "Digit" + t;
    const std::string m = minusculas(t);
    if (m.size() == 4 && m.starts_with("key") && std::isalpha(static_cast<unsigned char>(m[3])))
        return std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(m[3])));
    if (m.size() == 6 && m.starts_with("digit") && std::isdigit(static_cast<unsigned char>(m[5])))
        return "Digit" + m.substr(5);
    for (const auto& n : NOMES)
        if (m == n.texto) return std::string(n.codigo);
    if (m.size() >= 2 && m.size() <= 3 && m[0] == 'f' &&
        std::all_of(m.begin() + 1, m.end(), [](unsigned char c) { return std::isdigit(c); })) {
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
    std::vector<std::string> partes;
    std::size_t inicio = 0;
    for (;;) {
        const std::size_t mais = texto.find('+', inicio);
        partes.push_back(aparado(texto.substr(inicio, mais == std::string_view::npos ? mais : mais - inicio)));
        if (mais == std::string_view::npos) break;
        inicio = mais + 1;
    }
    Atalho a;
    for (std::size_t i = 0; i < partes.size(); ++i) {
        const std::string& p = partes[i];
        if (p.empty()) return std::unexpected("atalho inválido: \"" + std::string(texto) + "\" tem uma parte vazia");
        const bool ultima = i + 1 == partes.size();
        if (std::uint8_t m = modificador(minusculas(p))) {
            if (ultima) return std::unexpected("atalho sem tecla: \"" + std::string(texto) + "\"");
            if (a.modificadores & m)
                return std::unexpected("modificador repetido no atalho \"" + std::string(texto) + "\": " + p);
            a.modificadores |= m;
            continue;
        }
        if (!ultima) {
            if (tecla(p)) return std::unexpected("o atalho \"" + std::string(texto) + "\" tem mais de uma tecla");
            return std::unexpected("modificador desconhecido no atalho \"" + std::string(texto) + "\": " + p);
        }
        auto t = tecla(p);
        if (!t) return std::unexpected("tecla desconhecida no atalho \"" + std::string(texto) + "\": " + p);
        a.tecla = std::move(*t);
    }
    return a;
}

AtalhoGlobal::AtalhoGlobal(Handler f) : f_(std::move(f)) {}

std::expected<void, std::string> AtalhoGlobal::registrar(App& app, const std::string& texto) {
    auto a = analisar_atalho(texto);
    if (!a) return std::unexpected(a.error());
    if (registrados_.contains(a->texto())) return std::unexpected("atalho global já registrado: " + texto);
    std::expected<void, std::string> r;
    app.executar_na_principal([&] {
        r = app.backend().registrar_atalho_global(texto, [this, &app, atalho = *a](bool pressionado) {
            if (f_) f_(app, atalho, pressionado ? EstadoAtalho::Pressionado : EstadoAtalho::Solto);
        });
    });
    if (!r) return r;
    registrados_.emplace(a->texto(), *a);
    return {};
}

bool AtalhoGlobal::registrado(const std::string& texto) const {
    auto a = analisar_atalho(texto);
    return a && registrados_.contains(a->texto());
}

std::unique_ptr<casca::Componente> componente(AtalhoGlobal::Handler f) {
    return std::make_unique<AtalhoGlobal>(std::move(f));
}

}  // namespace casca::atalho_global
