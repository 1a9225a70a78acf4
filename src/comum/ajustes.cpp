/*
 * Serves each build address from the selv_config constants, letting environment variables override
 * them only in a test build, and builds the per-user data folder from XDG_DATA_HOME or HOME.
 */
#include "comum/ajustes.hpp"

#include <cstdlib>

#include "selv_config.hpp"

namespace ajustes {
namespace {
std::string ler(const char* nome, const char* padrao) {
    // Being if constexpr, this drops the environment read from release builds at compile time; in
    // a test build an unset or empty variable keeps the built-in value.
    if constexpr (selv_config::BUILD_TESTE) {
        if (const char* v = std::getenv(nome); v && *v) return v;
    }
    return padrao;
}
}  // namespace

std::string host_webapp() { return ler("SELV_HOST_WEBAPP", selv_config::HOST_WEBAPP); }
std::string dominio_publico() { return ler("SELV_DOMINIO_PUBLICO", selv_config::DOMINIO_PUBLICO); }
std::string api_builder() { return ler("SELV_API_BUILDER", selv_config::API_BUILDER); }
std::string url_atualizacao() { return ler("SELV_URL_ATUALIZACAO", selv_config::URL_ATUALIZACAO); }
std::string chave_atualizacao() { return ler("SELV_CHAVE_ATUALIZACAO", selv_config::CHAVE_ATUALIZACAO); }
std::string host_node() { return ler("SELV_HOST_NODE", selv_config::HOST_NODE); }
bool build_teste() { return selv_config::BUILD_TESTE; }

std::string pasta_dados() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute path counts, so a relative or empty XDG_DATA_HOME falls through to HOME.
    if (xdg && *xdg == '/') return std::string(xdg) + "/" + IDENTIFICADOR;
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return std::string(home) + "/.local/share/" + IDENTIFICADOR;
    return {};
}

}  // namespace ajustes
