/*
 * Builds the command that runs a project's program under the launcher "selv-sandbox".
 * programa_sandbox finds the launcher, gerar_perfil writes the profile text from the read, write
 * and exec paths, and montar_command_sandbox puts both in argv with a small environment of its
 * own. Every path reaches the profile through escapar_caminho. confiar_certificados_sistema and
 * definir_path then add variables to a command's environment, creating it when it is absent.
 */
#include "preview_local/sandbox.hpp"

#include <pwd.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <cstdlib>
#include <system_error>

#include "comum/texto.hpp"
#include "preview_local/pastas.hpp"

namespace fs = std::filesystem;

namespace preview_local {

// For proprio = /usr/bin/selvarine, instalado is /usr/libexec/selvarine/selv-sandbox and ao_lado
// is /usr/bin/selv-sandbox. When neither exists, a parent folder named "bin" picks instalado.
fs::path programa_sandbox() {
    std::error_code ec;
    fs::path proprio = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc/self/exe only the bare name is returned.
    if (ec || proprio.empty()) return fs::path("selv-sandbox");
    // Installed: PREFIX/bin/selvarine runs PREFIX/libexec/selvarine/selv-sandbox.
    // In a build tree the launcher lies beside the program.
    const fs::path instalado = proprio.parent_path().parent_path() / "libexec/selvarine/selv-sandbox";
    const fs::path ao_lado = proprio.parent_path() / "selv-sandbox";
    if (fs::is_regular_file(instalado, ec)) return instalado;
    if (fs::is_regular_file(ao_lado, ec)) return ao_lado;
    return proprio.parent_path().filename() == "bin" ? instalado : ao_lado;
}

std::string escapar_caminho(const fs::path& caminho) {
    std::string texto = comum::utf8_com_perdas(caminho.native());
    std::string saida;
    saida.reserve(texto.size() + 8);
    // Backslashes first, so the ones added before quotes are not doubled.
    for (char c : texto) {
        if (c == '\\') saida += "\\\\";
        else saida += c;
    }
    std::string final;
    final.reserve(saida.size() + 8);
    for (char c : saida) {
        if (c == '"') final += "\\\"";
        else final += c;
    }
    return final;
}

void anexar_subpath(std::string& texto, const fs::path& caminho) {
    texto += " (subpath \"";
    texto += escapar_caminho(caminho);
    texto += "\")";
}

std::string pasta_usuario() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    // sysconf gives -1 when no size is set; 16384 bytes are used then. A failed lookup, or a
    // buffer too small, gives an empty string.
    long tamanho = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(tamanho > 0 ? static_cast<std::size_t>(tamanho) : 16384, '\0');
    passwd pw{};
    passwd* achado = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &achado) == 0 && achado && achado->pw_dir)
        return achado->pw_dir;
    return {};
}

std::string gerar_perfil(const fs::path& programa, const fs::path& raiz, const std::vector<fs::path>& escrita,
                         const std::vector<fs::path>& leitura, const fs::path& casa,
                         const std::string& home_usuario, const std::vector<fs::path>& execucao,
                         const std::vector<fs::path>& leitura_pastas) {
    const std::string home = escapar_caminho(fs::path(home_usuario));
    const std::string r = escapar_caminho(raiz);

    std::string pecas_leitura;
    for (const auto& p : leitura) pecas_leitura += " (literal \"" + escapar_caminho(p) + "\")";
    for (const auto& p : leitura_pastas) anexar_subpath(pecas_leitura, p);

    std::string pecas_escrita;
    if (!escrita.empty()) {
        pecas_escrita = " (subpath \"" + escapar_caminho(escrita.front()) + "\")";
        for (std::size_t i = 1; i < escrita.size(); ++i) anexar_subpath(pecas_escrita, escrita[i]);
    }
    anexar_subpath(pecas_escrita, casa);

    std::error_code ec;
    // Resolving links lets the exec rule match the program both as given and at its real place. On
    // failure the given path is written twice.
    fs::path resolvido = fs::canonical(programa, ec);
    if (ec || resolvido.empty()) resolvido = programa;

    std::string t;
    t += "(version 1)\n";
    t += "(allow default)\n";
    // Reading below the user's home is denied, except the home folder entry itself and metadata
    // below it. The project root and the read list are allowed on their own line after that.
    t += "(deny file-read* (subpath \"" + home + "\"))\n";
    t += "(allow file-read* (literal \"" + home + "\"))\n";
    t += "(allow file-read-metadata (subpath \"" + home + "\"))\n";
    t += "(allow file-read* (subpath \"" + r + "\")" + pecas_leitura + ")\n";
    t += "(deny file-write*)\n";
    // Writes go only to the write list, casa, the system temporary folders, /dev/null, /dev/tty
    // and /dev/fd entries.
    t += "(allow file-write*" + pecas_escrita +
         " (subpath \"/private/var/folders\") (subpath \"/private/tmp\") (literal \"/dev/null\") (literal "
         "\"/dev/tty\") (regex #\"^/dev/fd/\"))\n";
    t += "(deny process-exec)\n";
    // r is already escaped, so the suffixes "/node_modules" and "/node" are added to escaped text.
    t += "(allow process-exec (literal \"" + escapar_caminho(programa) + "\") (literal \"" +
         escapar_caminho(resolvido) + "\") (subpath \"" + r + "/node_modules\") (subpath \"" + r + "/node\")";
    for (const auto& p : execucao) anexar_subpath(t, p);
    t += ")\n";
    t += "(deny lsopen)\n";
    t += "(deny appleevent-send)\n";
    t += "(deny mach-lookup (global-name \"com.apple.coreservices.launchservicesd\") (global-name "
         "\"com.apple.coreservices.quarantine-resolver\") (global-name \"com.apple.lsd.mapdb\") (global-name "
         "\"com.apple.lsd.modifydb\") (global-name-regex #\"^com\\.apple\\.pasteboard\") (global-name "
         "\"com.apple.securityd\") (global-name \"com.apple.SecurityServer\"))";
    return t;
}

comum::OpcoesProcesso montar_comando_sandbox(const fs::path& programa, const fs::path& raiz,
                                             const std::vector<fs::path>& escrita,
                                             const std::vector<fs::path>& leitura, const fs::path& casa,
                                             const std::vector<fs::path>& execucao,
                                             const std::vector<fs::path>& leitura_pastas) {
    comum::OpcoesProcesso c;
    // The whole profile travels as a single argument after "-p". The program path comes last, so
    // callers append its own arguments after it.
    c.argv = {programa_sandbox().string(), "-p",
              gerar_perfil(programa, raiz, escrita, leitura, casa, pasta_usuario(), execucao, leitura_pastas),
              programa.string()};
    std::map<std::string, std::string> ambiente;
    // HOME points at the sandbox home, not the user's, and the environment is replaced rather than
    // inherited.
    ambiente["HOME"] = casa.string();
    ambiente["XDG_CONFIG_HOME"] = (casa / ".config").string();
    ambiente["TMPDIR"] = pasta_temporaria().string();
    ambiente["LANG"] = "en_US.UTF-8";
    c.ambiente = std::move(ambiente);
    return c;
}

fs::path preparar_casa(const std::string& id) {
    // For id "x" this is {preview}/casas/x. create_directories also makes casas and x.
    fs::path casa = resolver_pasta_preview() / "casas" / id;
    std::error_code ec;
    fs::create_directories(casa / ".config", ec);  // a failure shows up later in the sandboxed program
    return casa;
}
fs::path preparar_casa(casca::App&, const std::string& id) { return preparar_casa(id); }

std::optional<fs::path> certificados_sistema() {
    std::vector<fs::path> candidatos;
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) candidatos.emplace_back(f);
    if (const char* f = X509_get_default_cert_file(); f && *f) candidatos.emplace_back(f);
    // Candidates are tried in this order: SSL_CERT_FILE, then OpenSSL's built-in default, then
    // these fixed places.
    for (const char* f : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                          "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem", "/etc/pki/tls/cacert.pem"})
        candidatos.emplace_back(f);
    for (const auto& c : candidatos) {
        std::error_code ec;
        // file_size returns -1 as unsigned on error, which passes "> 0". The !ec check rejects it.
        if (fs::is_regular_file(c, ec) && fs::file_size(c, ec) > 0 && !ec) return c;
    }
    return std::nullopt;
}

void confiar_certificados_sistema(comum::OpcoesProcesso& comando) {
    auto arquivo = certificados_sistema();
    if (!arquivo) return;
    // The environment is optional: an absent one starts empty, so only this variable is added.
    if (!comando.ambiente) comando.ambiente.emplace();
    (*comando.ambiente)["NODE_EXTRA_CA_CERTS"] = arquivo->string();
}

// node = /opt/n/bin/node with PATH = /usr/bin gives "/opt/n/bin:/usr/bin". With PATH unset it
// gives "/opt/n/bin:".
std::string montar_path(const fs::path& node) {
    std::string p = comum::utf8_com_perdas(node.parent_path().native());
    p += ":";
    if (const char* atual = std::getenv("PATH"); atual && comum::utf8_valido(atual)) p += atual;
    return p;
}

void definir_path(comum::OpcoesProcesso& comando, const fs::path& node) {
    if (!comando.ambiente) comando.ambiente.emplace();
    (*comando.ambiente)["PATH"] = montar_path(node);
}

}  // namespace preview_local
