// Downloads under way are written into a hidden folder of this process inside
// the download folder, and get their name there only once they have finished:
// a download cut short (the user logs out, the application or the web view's
// network process is killed) leaves nothing half-written under a real name.
// The folder is removed when the application ends; folders that a process
// which ended without that left behind are removed at the next start.
#pragma once

#include <expected>
#include <string>

namespace janela {

// Name of the folders: PREFIXO_PARCIAIS and six random characters. Each holds
// the file MARCA_PARCIAIS, locked (flock) by its process while it runs; a
// folder without it is not the application's and is never touched.
inline constexpr const char* PREFIXO_PARCIAIS = ".selvarine-baixando-";
inline constexpr const char* MARCA_PARCIAIS = ".selvarine-baixando";

// A new path for one download under way, in this process's folder inside
// pasta (made at its first use); an error text when it cannot be made.
std::expected<std::string, std::string> novo_parcial(const std::string& pasta);
// Moves a finished download to pasta/nome, or, when that name was taken in
// the meantime, to the next free numbered name; never replaces a file.
// Returns the path it now has.
std::expected<std::string, std::string> mover_parcial(const std::string& parcial, const std::string& destino,
                                                      const std::string& origem);
// Removes what is left of one download (the file and WebKit's ".wkdownload").
void remover_parcial(const std::string& parcial);
// Removes this process's folders (the application is ending).
void remover_parciais();
// Removes the folders in pasta that no running process holds; returns how many.
int limpar_parciais_deixados(const std::string& pasta);

}  // namespace janela
