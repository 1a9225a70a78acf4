// What the page is told when a preview cannot start or stops: short
// Portuguese texts (at most LIMITE_FALHA characters) that say why, taken from
// what pnpm, the development server or the system reported.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace preview_local {

inline constexpr std::size_t LIMITE_FALHA = 300;

// The text for a failed package installation, from pnpm's captured output
// (standard error and standard output, in that order) and its exit status:
// a full disk, a package the registry does not have, a registry that cannot
// be reached, else pnpm's own error line or the last lines it wrote.
// pasta_preview is the folder named when the disk is full.
std::string explicar_falha_instalacao(std::string_view saida, int status,
                                      const std::filesystem::path& pasta_preview);

// Whether a failure text (pnpm's, the system's, an unpacker's) comes from a
// full disk.
bool disco_cheio(std::string_view texto);
// "o disco da pasta do preview está cheio…" naming the folder.
std::string texto_disco_cheio(const std::filesystem::path& pasta_preview);

// The last lines of a program's output that say something, joined by " | "
// within limite characters: colour codes, carriage returns, empty lines,
// stack frames ("at …") and the sandbox launcher's line about the Landlock
// version are left out. The cause comes first: when the output holds Node.js's
// report of an uncaught exception, its error line and " | em " where it was
// thrown, unless that is inside Node.js (the report's other lines are left out); else a line that shows a
// full disk. Empty when nothing is left.
std::string ultimas_linhas(std::string_view saida, std::size_t limite);
// The same, read from the end of a log file (empty when it cannot be read).
std::string ultimas_linhas_do_arquivo(const std::filesystem::path& arquivo, std::size_t limite);

// Why a site folder has no dependency summary: "package.json não é JSON
// válido: linha L, coluna C" when its manifest can be read but is not JSON,
// else "site sem package.json" (missing, unreadable, behind a symbolic link,
// nested deeper than any real manifest).
std::string texto_sem_manifesto(const std::filesystem::path& raiz);

// A development server that ended after it was ready: how it ended (the
// status word of waitpid) and its log's last lines.
std::string texto_servidor_parou(int estado_wait, const std::filesystem::path& log);

}  // namespace preview_local
