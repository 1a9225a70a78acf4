#include "preview_local/pastas.hpp"

#include <cstdlib>
#include <system_error>

#include "comum/ajustes.hpp"

namespace preview_local {

namespace fs = std::filesystem;

namespace {

// The per-user data folder, or the temporary folder when it cannot be named.
fs::path pasta_base() {
    std::string dados = ajustes::pasta_dados();
    if (dados.empty()) return pasta_temporaria();
    return fs::path(dados);
}

void criar_pastas(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);  // 0777 before the file-creation mask; errors are the writer's to report
}

}  // namespace

fs::path pasta_temporaria() {
    if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    if (!ec && !p.empty()) return p;
    return fs::path("/tmp");
}

fs::path resolver_pasta_interna() {
    fs::path p = pasta_base() / "interno";
    criar_pastas(p);
    return p;
}

fs::path resolver_arquivo_log(const std::string& id) {
    fs::path logs = resolver_pasta_interna() / "logs";
    criar_pastas(logs);
    return logs / (id + ".log");
}

fs::path resolver_pasta_preview() { return pasta_base() / "preview"; }

fs::path resolver_pasta_site(const std::string& id) { return resolver_pasta_preview() / "sites" / id; }

fs::path resolver_pasta_marcadas(const std::string& id) { return resolver_pasta_preview() / "marcadas" / id; }

}  // namespace preview_local
