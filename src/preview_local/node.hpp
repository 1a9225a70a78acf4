// Node.js and the npm packages of a Nuxt project: a Node.js of the system (22.13
// up to 24) or a private one downloaded into the preview folder, and the choice
// between the preview folder's shared installation and an installation of the
// project's own, installed with pnpm through corepack inside the sandbox.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace preview_local {

// The private Node.js: version, platform and archive type of the download.
inline constexpr const char* VERSAO_NODE = "v22.23.4";
inline constexpr const char* PLATAFORMA_NODE = "linux-x64";

// The places where a Node.js of the system is looked for, in order, under the
// root folder: /usr/local/bin/node, /usr/bin/node.
std::vector<std::filesystem::path> candidatos_node_sistema(const std::filesystem::path& raiz = "/");

// The corepack script that an installation runs with the Node.js:
// lib/node_modules/corepack/dist/corepack.js beside the folder of the
// executable, else beside the folder of the executable a link leads to, else
// the first (which the run then names as missing).
std::filesystem::path script_corepack(const std::filesystem::path& node);

// The version in the output of "node --version": white space trimmed, every
// leading "v" removed, the part before the first "." read as an unsigned
// 32-bit decimal number (the major; nothing when that is not a number), the
// part between the first and the second "." read the same way (the minor;
// absent when missing or not a number).
struct VersaoNode {
    unsigned major = 0;
    std::optional<unsigned> menor;
};
std::optional<VersaoNode> versao_node(std::string_view saida);
std::optional<unsigned> major_node(std::string_view saida);
// 22.13 and later 22 releases, 23 and 24.
bool versao_aceita(const VersaoNode& versao);

// The first candidate that exists and whose "--version" gives an accepted version.
std::optional<std::filesystem::path> buscar_node_sistema(const std::vector<std::filesystem::path>& candidatos);

// P/node/node-{version}-{platform}/bin/node
std::filesystem::path caminho_node_privado(const std::filesystem::path& pasta_preview);
// The archive's address and the address of its list of SHA-256 sums on the
// distribution host.
std::string url_arquivo_node();
std::string url_somas_node();

// Unpacks a gzip-compressed tar archive held in memory into the folder
// (created with its parents): folders, regular files (permission bits kept)
// and symbolic links; existing files are overwritten. An entry with an
// absolute name or a ".." component, a link whose target leaves the folder, or
// an entry written through a symbolic link is refused and ends the unpacking
// with an error text.
std::expected<void, std::string> extrair_tar_gz(std::string_view dados, const std::filesystem::path& destino);

// The SHA-256 (lower-case hex) given for the file name in a SHASUMS256.txt
// text, or nothing.
std::optional<std::string> soma_no_indice(std::string_view indice, std::string_view nome);

// Downloads the private Node.js from the distribution host, checks the
// archive against the host's SHA-256 list, unpacks it into a temporary folder
// under P/node and moves it into its place, complete, with its mark.
// Returns the executable's path.
std::expected<std::filesystem::path, std::string> baixar_node(const std::filesystem::path& pasta_preview);

// The file that a complete private Node.js holds in its folder: the download
// writes it last, before the folder is moved into its place.
inline constexpr const char* MARCA_NODE_COMPLETO = ".selv-completo";
bool node_privado_completo(const std::filesystem::path& pasta_preview);

// Stages 1 and 2: the first accepted Node.js of the candidates, else the
// private one (downloaded when missing or incomplete; antes_de_baixar runs
// just before a download). One download runs at a time (a lock file in
// P/node, also between programs): a start that waited uses what the other
// one downloaded.
std::expected<std::filesystem::path, std::string> obter_node(
    const std::filesystem::path& pasta_preview, const std::function<void()>& antes_de_baixar,
    const std::vector<std::filesystem::path>& candidatos = candidatos_node_sistema());

// The dependency summary of a folder: {"d": dependencies or null, "v":
// devDependencies or null}, or nothing when "package.json" cannot be read
// under the folder (symbolic links refused) or is not JSON.
std::optional<nlohmann::json> ler_dependencias(const std::filesystem::path& raiz);
// Equality of JSON values in which an integer never equals a floating-point
// number (objects compare by members regardless of order).
bool json_iguais(const nlohmann::json& a, const nlohmann::json& b);

// Where a project's packages come from.
enum class OrigemPacotes {
    InstalarCompartilhada,  // P has no "nuxt": build the shared installation from the project's manifest
    UsarCompartilhada,      // the project's lists equal P's: the project's own node_modules goes
    UsarPropria,            // the project's own installation matches its marker
    InstalarPropria,        // install into the project's folder and write the marker
};
// The decision for the project's folder S in the preview folder P (after a
// stale shared installation has been removed). Error: "site sem package.json".
std::expected<OrigemPacotes, std::string> decidir_pacotes(const std::filesystem::path& pasta_preview,
                                                          const std::filesystem::path& pasta_site);

// One pnpm installation in the install root (Node.js executable, install
// root, cache base, sandbox home). Error: the system's error text when the
// installer cannot be started, else why pnpm failed, as explicar_falha_instalacao
// reads its output (at most 300 characters).
std::expected<void, std::string> instalar_dependencias(const std::filesystem::path& node,
                                                       const std::filesystem::path& raiz,
                                                       const std::filesystem::path& base_cache,
                                                       const std::filesystem::path& casa);

// The pnpm that every installation runs, through corepack.
inline constexpr const char* VERSAO_PNPM = "11.5.0";

// The arguments after the corepack script of one installation in raiz (cache:
// its package metadata cache; casa: its sandbox home; compartilhada: the
// preview folder's own installation, which keeps no lock file).
std::vector<std::string> argumentos_pnpm(const std::filesystem::path& raiz, const std::filesystem::path& base_cache,
                                         const std::filesystem::path& cache, const std::filesystem::path& casa,
                                         bool compartilhada);

// Fetches pnpm into corepack's folder (B/.corepack) when it is not there yet,
// in a sandboxed run that writes only that folder and sees no project file.
// Installations and development servers read that folder, never write it.
std::expected<void, std::string> preparar_pnpm(const std::filesystem::path& node,
                                               const std::filesystem::path& base_cache);

// Whether a manifest asks pnpm for nothing but its two lists (no "pnpm"
// member, overrides, resolutions, package manager, optional or peer
// dependencies…): only such a manifest builds the shared installation.
bool manifesto_simples(std::string_view manifesto);

// The sandbox home of the shared installation's run: P/.casa-compartilhada,
// which no project's run writes.
std::filesystem::path casa_compartilhada(const std::filesystem::path& pasta_preview);

// Stage 3 (the caller holds trava_instalacao): decides and installs; returns
// the base folder whose node_modules holds the Nuxt package. instalando runs
// before an installation starts; casa gives the sandbox home when needed.
std::expected<std::filesystem::path, std::string> preparar_pacotes(
    const std::filesystem::path& node, const std::filesystem::path& pasta_preview,
    const std::filesystem::path& pasta_site, const std::function<void()>& instalando,
    const std::function<std::filesystem::path()>& casa);

}  // namespace preview_local
