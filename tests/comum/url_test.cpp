#include "comum/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using comum::analisar_url;
using comum::Url;

TEST(UrlConformidade, CasosWhatwg) {
    const std::filesystem::path arquivo = SELV_PASTA_FONTES "/../shared/conformance/urltestdata.json";
    if (!std::filesystem::exists(arquivo)) GTEST_SKIP() << "conformance cases absent: " << arquivo;
    std::ifstream f(arquivo, std::ios::binary);
    const auto casos = nlohmann::json::parse(f);
    int rodados = 0, falhas = 0;
    for (const auto& caso : casos) {
        if (!caso.is_object()) continue;
        ++rodados;
        const std::string entrada = caso["input"];
        std::optional<Url> base;
        if (!caso["base"].is_null()) {
            auto b = analisar_url(caso["base"].get<std::string>());
            ASSERT_TRUE(b) << "base " << caso["base"];
            base = *b;
        }
        auto r = analisar_url(entrada, base ? &*base : nullptr);
        if (caso.value("failure", false)) {
            if (r) { ++falhas; ADD_FAILURE() << "expected failure: " << caso.dump() << " got " << r->href(); }
            continue;
        }
        if (!r) { ++falhas; ADD_FAILURE() << "unexpected failure " << r.error() << ": " << caso.dump(); continue; }
        const std::pair<const char*, std::string> campos[] = {
            {"href", r->href()}, {"protocol", r->protocolo()}, {"username", r->username()},
            {"password", r->password()}, {"host", r->host_api()}, {"hostname", r->hostname()},
            {"port", r->port()}, {"pathname", r->pathname()}, {"search", r->search()},
            {"hash", r->hash()}, {"origin", r->origem()}};
        bool ok = true;
        for (const auto& [chave, valor] : campos) {
            if (!caso.contains(chave)) continue;
            if (caso[chave].get<std::string>() != valor) {
                ok = false;
                ADD_FAILURE() << chave << ": want " << caso[chave] << " got " << nlohmann::json(valor) << " in " << caso.dump();
            }
        }
        if (!ok) ++falhas;
    }
    std::cout << rodados << " cases, " << falhas << " failing\n";
}
