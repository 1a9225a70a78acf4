// The fixed addresses of the build. A test build lets environment variables of
// the same name (SELV_HOST_WEBAPP, …) replace them at start; a release build
// never reads the environment for them.
#pragma once

#include <string>

namespace ajustes {

std::string host_webapp();        // "app.selvarine.com" (a test build may add ":port")
std::string dominio_publico();    // "selvarine.com"
std::string api_builder();        // "https://api.selvarine.com"
std::string url_atualizacao();    // update manifest address
std::string chave_atualizacao();  // minisign public key file, base64
std::string host_node();          // Node.js distribution host
bool build_teste();

// The application's identifier.
inline constexpr const char* IDENTIFICADOR = "com.selvarine.desktop";
// Per-user data folder: $XDG_DATA_HOME (else $HOME/.local/share) joined with
// the identifier; empty when neither variable names a folder.
std::string pasta_dados();

}  // namespace ajustes
