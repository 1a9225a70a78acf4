// The user's saved sites ("sites-offline.json" in the data folder), which the
// page keeps up to date and the offline page lists.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casca/ponte.hpp"

namespace janela {

struct Site {
    std::string nome;
    std::string url;
    std::string editado;
    bool operator==(const Site&) const = default;
};

// The file keeps at most this many sites.
inline constexpr std::size_t MAXIMO_SITES = 200;

// Reads a list of Site from a JSON value already parsed (the page command's
// argument). Each element is an object with the string members "nome", "url"
// and "editado" (others ignored), or an array of exactly three strings. The
// error is the JSON reader's description of what was found and what was
// expected ("invalid type: integer `5`, expected a string", "missing field
// `url`", …); the dispatcher puts it into its invalid-arguments text.
std::expected<std::vector<Site>, std::string> sites_de_json(const casca::Json& valor);

// Reads the file's text: one JSON array of Site in either form, JSON white
// space around tokens, nothing after the array, no member of a site twice.
// Any fault gives none (there is no partial result).
std::optional<std::vector<Site>> ler_texto_sites(std::string_view texto);

// Writes the list as the file holds it: a compact array of objects with the
// members "nome", "url", "editado" in that order; no trailing line break.
std::string escrever_texto_sites(const std::vector<Site>& sites);
// A JSON string literal: quotation mark and backslash escaped, \b \f \n \r \t,
// other control characters as \u00xx, everything else as its bytes ("/" too);
// a byte that is no UTF-8 becomes U+FFFD, so that the text always reads back.
std::string literal_json(std::string_view texto);

// The data folder joined with "sites-offline.json"; none when the data folder
// cannot be named.
std::optional<std::filesystem::path> obter_caminho_sites_offline();

// The saved sites; an empty list when the file is missing, unreadable or malformed.
std::vector<Site> ler_sites_offline();
std::vector<Site> ler_sites_offline(const std::filesystem::path& arquivo);

// Body of the page command `guardar_sites`: keeps the first 200 sites and
// replaces the file (its folder is created when missing). Failures leave the
// old file in place and are not reported to the page.
void guardar_sites(const std::vector<Site>& sites);
// The same for a given file, with the failure as a value.
std::expected<void, std::string> gravar_sites(const std::filesystem::path& arquivo, const std::vector<Site>& sites);

}  // namespace janela
