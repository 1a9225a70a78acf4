// The sandbox of the programs that the preview workspace runs on a project's
// code (package installation, development server): the launcher command, the
// profile text it enforces, the project's own home folder and the PATH of
// sandboxed processes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comum/processo.hpp"

namespace casca {
class App;
}

namespace preview_local {

// The launcher program "selv-sandbox": PREFIX/libexec/selvarine/selv-sandbox
// for the program PREFIX/bin/selvarine, else the one beside the program (a
// build tree). When neither exists, the path where it is missing.
std::filesystem::path programa_sandbox();

// A path as profile text: lossy UTF-8, backslashes doubled, then every double
// quote preceded by a backslash.
std::string escapar_caminho(const std::filesystem::path& caminho);

// Appends one write entry (` (subpath "PATH")`, path escaped) to the text.
void anexar_subpath(std::string& texto, const std::filesystem::path& caminho);

// The user's home folder of this process: HOME, else the account database,
// else empty.
std::string pasta_usuario();

// The profile text for one run. escrita must hold at least one path; casa is
// the sandbox home and goes last among the write entries; home_usuario fills
// the HOME slot (already as plain text, escaped here). Programs may run from
// the program's own path (as given and resolved), ROOT/node_modules,
// ROOT/node and the folders of execucao (each a subpath, in order, after
// ROOT/node). The folders of leitura_pastas may be read whole (each a subpath
// after the read list's files), not written.
std::string gerar_perfil(const std::filesystem::path& programa, const std::filesystem::path& raiz,
                         const std::vector<std::filesystem::path>& escrita,
                         const std::vector<std::filesystem::path>& leitura, const std::filesystem::path& casa,
                         const std::string& home_usuario, const std::vector<std::filesystem::path>& execucao = {},
                         const std::vector<std::filesystem::path>& leitura_pastas = {});

// The command ready for arguments: the launcher with "-p", the profile and the
// program path; the environment holds only HOME, XDG_CONFIG_HOME, TMPDIR and
// LANG. Callers add arguments, working folder, PATH and their own variables.
comum::OpcoesProcesso montar_comando_sandbox(const std::filesystem::path& programa,
                                             const std::filesystem::path& raiz,
                                             const std::vector<std::filesystem::path>& escrita,
                                             const std::vector<std::filesystem::path>& leitura,
                                             const std::filesystem::path& casa,
                                             const std::vector<std::filesystem::path>& execucao = {},
                                             const std::vector<std::filesystem::path>& leitura_pastas = {});

// {preview}/casas/{id}, with its ".config" folder created (errors ignored).
std::filesystem::path preparar_casa(casca::App& app, const std::string& id);
std::filesystem::path preparar_casa(const std::string& id);

// The system's certificate authorities as one PEM file (the file OpenSSL
// reads by default, else the usual places of the distributions), or nothing.
std::optional<std::filesystem::path> certificados_sistema();
// Makes the Node.js programs of the command trust the system's certificate
// authorities besides their own (a TLS-inspecting proxy that the system
// trusts): "NODE_EXTRA_CA_CERTS" names the system's file.
void confiar_certificados_sistema(comum::OpcoesProcesso& comando);

// The folder of the Node.js executable, ":", and this process's PATH (empty
// when unset or not valid UTF-8).
std::string montar_path(const std::filesystem::path& node);
// Sets "PATH" = montar_path(node) in the command's environment.
void definir_path(comum::OpcoesProcesso& comando, const std::filesystem::path& node);

}  // namespace preview_local
