// The Nuxt road of a preview beside the same work done by hand on the same
// project: time until the preview is ready ("pronto": packages installed,
// "nuxt dev" listening and its first request answered) and until the
// project's own page is served (not Nuxt's loading screen), cold (nothing
// installed in the folder) and warm (installation present). Prints figures only.
//
//   bench_nuxt [runs, default 1]
//
// The application's road is the one of a start: the private Node.js, the
// package decision and installation with pnpm through corepack under the
// sandbox, and "nuxt dev" under the sandbox over HTTPS with the local
// certificate. By hand: the same pnpm install and "nuxt dev" with the same
// arguments, without the sandbox. Both use the same pnpm store and metadata
// cache, so neither downloads packages; the registry is still asked whether
// the cached metadata is current.
//
// A warm start is also timed with the launcher's namespaces left out (a test
// build's switch) and with them, for what they cost; and, five times each,
// alternately, the time from the server's start until it answers.
//
// Needs a test build and the cache that the Nuxt end-to-end test leaves in
// the build tree (cache-nuxt: the Node.js tree and the corepack cache with
// pnpm); run that test once first.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "comum/processo.hpp"
#include "preview_local/node.hpp"
#include "preview_local/nuxt_dev.hpp"
#include "preview_local/pastas.hpp"
#include "preview_local/sandbox.hpp"
#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

const fs::path CACHE = fs::path(SELV_PASTA_BINARIOS) / "cache-nuxt";
const std::string PASTA_NODE = "node-v22.23.4-linux-x64";
const std::string TEXTO = "Página própria do benchmark";

double s_desde(Relogio::time_point t) { return std::chrono::duration<double>(Relogio::now() - t).count(); }

void escrever(const fs::path& p, const std::string& t) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << t;
}

void projeto(const fs::path& s) {
    escrever(s / "package.json", R"({"name":"bench","private":true,"type":"module","dependencies":{"nuxt":"4.7.1"}})");
    escrever(s / "nuxt.config.ts", "export default defineNuxtConfig({ devtools: { enabled: false } })\n");
    escrever(s / "app/app.vue", "<template><NuxtPage /></template>\n");
    escrever(s / "app/pages/index.vue", "<template><main><h1>" + TEXTO + "</h1></main></template>\n");
}

// Polls the address until its answer holds the page's own text.
bool esperar_pagina(const std::string& url, std::chrono::seconds prazo) {
    auto cliente = preview_local::criar_cliente_local(30);
    if (!cliente) return false;
    auto fim = Relogio::now() + prazo;
    while (Relogio::now() < fim) {
        auto r = preview_local::sondar_url(cliente, url);
        if (r && r->status == 200 && r->corpo.find(TEXTO) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

struct Medida {
    double instalacao = 0, pronto = 0, pagina = 0;  // seconds from the start
    bool ok = false;
};

std::string autoridade() {
    const char* ca = std::getenv("NODE_EXTRA_CA_CERTS");
    return ca && *ca ? ca : "";
}

// By hand: pnpm install (when asked) and nuxt dev in the folder, no sandbox.
Medida a_mao(const fs::path& node, const fs::path& s, const fs::path& home, const fs::path& store, bool instalar) {
    Medida m;
    std::map<std::string, std::string> amb = {{"PATH", node.parent_path().string() + ":/usr/bin:/bin"},
                                              {"HOME", home.string()},
                                              {"LANG", "en_US.UTF-8"}};
    const auto t0 = Relogio::now();
    if (instalar) {
        comum::OpcoesProcesso o;
        o.argv = {node.string(), (node.parent_path() / "../lib/node_modules/corepack/dist/corepack.js").string(),
                  "pnpm@11.5.0", "install", "--ignore-scripts", "--no-frozen-lockfile",
                  "--config.confirm-modules-purge=false", "--reporter=silent"};
        o.pasta = s.string();
        o.ambiente = amb;
        (*o.ambiente)["COREPACK_HOME"] = (home.parent_path() / "corepack-mao").string();
        (*o.ambiente)["COREPACK_ENABLE_DOWNLOAD_PROMPT"] = "0";
        (*o.ambiente)["pnpm_config_store_dir"] = store.string();
        (*o.ambiente)["pnpm_config_cache_dir"] = (store.parent_path() / "instalacao.cache").string();
        (*o.ambiente)["CI"] = "1";
        auto r = comum::executar(o);
        if (!r || r->status != 0) {
            std::fprintf(stderr, "install by hand failed: %s\n", r ? (r->erro + r->saida).c_str() : r.error().c_str());
            return m;
        }
    }
    m.instalacao = s_desde(t0);
    auto porta = preview_local::reservar_porta();
    auto cert = tls_local::obter_certificado();
    if (!porta || !cert) return m;
    comum::OpcoesProcesso o;
    o.argv = {node.string(), (s / "node_modules/nuxt/bin/nuxt.mjs").string(), "dev", "--port", std::to_string(*porta),
              "--host", "127.0.0.1", "--no-qr", "--https", "--https.cert", cert->get().caminho_cert, "--https.key",
              cert->get().caminho_chave};
    o.pasta = s.string();
    o.ambiente = amb;
    (*o.ambiente)["NUXT_TELEMETRY_DISABLED"] = "1";
    o.saida = comum::Saida::nulo();
    o.erro = comum::Saida::nulo();
    o.novo_grupo = true;
    auto filho = comum::iniciar_processo(o);
    if (!filho) return m;
    const std::string url = "https://127.0.0.1:" + std::to_string(*porta) + "/";
    if (preview_local::aguardar_porta(*porta, *filho, std::chrono::seconds(180))) {
        (void)preview_local::sondar_url(preview_local::criar_cliente_local(90), url);
        m.pronto = s_desde(t0);
        m.ok = esperar_pagina(url, std::chrono::seconds(180));
        m.pagina = s_desde(t0);
    }
    preview_local::encerrar_processo(*filho);
    return m;
}

// The application's road for project id in the preview folder p. With
// manter_caches, the project's node_modules (which, on the shared
// installation, holds only the development server's caches: Vite's, Nuxt's,
// jiti's) is put aside before the package step, which removes it, and back
// after it: what a start would cost if it kept them.
Medida aplicacao(const fs::path& p, const std::string& id, bool manter_caches = false) {
    Medida m;
    const fs::path s = p / "sites" / id;
    const fs::path guardado = p / ("caches-" + id);
    manter_caches = manter_caches && fs::exists(s / "node_modules");
    if (manter_caches) fs::rename(s / "node_modules", guardado);
    const auto t0 = Relogio::now();
    auto node = preview_local::obter_node(p, nullptr);
    if (!node) {
        std::fprintf(stderr, "node: %s\n", node.error().c_str());
        return m;
    }
    auto b = preview_local::preparar_pacotes(*node, p, s, nullptr, [&] { return preview_local::preparar_casa(id); });
    if (!b) {
        std::fprintf(stderr, "packages: %s\n", b.error().c_str());
        return m;
    }
    const fs::path base = *b;
    if (manter_caches) fs::rename(guardado, s / "node_modules");
    m.instalacao = s_desde(t0);
    auto r = preview_local::iniciar_servidor_dev(*node, base / "node_modules/nuxt/bin/nuxt.mjs", base, s, id, nullptr);
    if (!r) {
        std::fprintf(stderr, "nuxt dev: %s\n", r.error().c_str());
        return m;
    }
    m.pronto = s_desde(t0);
    m.ok = esperar_pagina(r->url, std::chrono::seconds(180));
    m.pagina = s_desde(t0);
    preview_local::encerrar_processo(r->processo);
    return m;
}

// From the start of "nuxt dev" under the launcher, as a start runs it, until
// the server answers the readiness check (the installation already there);
// negative when it did not.
double ate_responder(const fs::path& node, const fs::path& base, const fs::path& s, const std::string& id) {
    auto porta = preview_local::reservar_porta();
    auto cert = tls_local::obter_certificado();
    if (!porta || !cert) return -1;
    std::vector<fs::path> execucao;
    if (base == s) execucao.push_back(s / "node_modules");
    auto cmd = preview_local::montar_comando_sandbox(node, preview_local::resolver_pasta_preview(), {s},
                                                     {cert->get().caminho_cert, cert->get().caminho_chave},
                                                     preview_local::preparar_casa(id), execucao);
    cmd.novo_grupo = true;
    for (std::string a : {(base / "node_modules/nuxt/bin/nuxt.mjs").string(), std::string("dev"),
                          std::string("--port"), std::to_string(*porta), std::string("--host"),
                          std::string("127.0.0.1"), std::string("--no-qr"), std::string("--https"),
                          std::string("--https.cert"), cert->get().caminho_cert, std::string("--https.key"),
                          cert->get().caminho_chave})
        cmd.argv.push_back(std::move(a));
    cmd.pasta = s.string();
    auto& amb = *cmd.ambiente;
    amb["PATH"] = preview_local::montar_path(node);
    amb["NODE_ENV"] = "development";
    amb["NUXT_TELEMETRY_DISABLED"] = "1";
    amb["NUXT_IGNORE_LOCK"] = "1";
    amb["NODE_OPTIONS"] = "--max-old-space-size=2048";
    cmd.entrada = comum::Saida::nulo();
    cmd.saida = comum::Saida::nulo();
    cmd.erro = comum::Saida::nulo();
    const auto t0 = Relogio::now();
    auto filho = comum::iniciar_processo(cmd);
    if (!filho) return -1;
    const bool ok = preview_local::aguardar_porta(*porta, *filho, std::chrono::seconds(180));
    const double t = s_desde(t0);
    preview_local::encerrar_processo(*filho);
    return ok ? t : -1;
}

double mediana(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void linha(const char* nome, const Medida& app, const Medida& mao) {
    if (!app.ok || !mao.ok) {
        std::printf("%-34s failed (application %s, by hand %s)\n", nome, app.ok ? "ok" : "failed",
                    mao.ok ? "ok" : "failed");
        return;
    }
    std::printf("%-38s install %5.1f s vs %5.1f s   pronto %5.1f s vs %5.1f s (%.2fx)   page %5.1f s vs %5.1f s (%.2fx)\n",
                nome, app.instalacao, mao.instalacao, app.pronto, mao.pronto, app.pronto / mao.pronto, app.pagina,
                mao.pagina, app.pagina / mao.pagina);
}

}  // namespace

int main(int argc, char** argv) {
    const int voltas = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const fs::path arvore = CACHE / "node" / PASTA_NODE;
    const fs::path corepack = CACHE / "corepack";
    if (!fs::exists(arvore / "bin/node") || !fs::exists(corepack / "v1/pnpm/11.5.0")) {
        std::fprintf(stderr, "%s: no Node.js tree or pnpm in the cache; run the Nuxt end-to-end test first\n",
                     CACHE.c_str());
        return 1;
    }
    // The sandbox launcher is looked for beside the running program: the
    // launcher itself, or a stand-in that runs it without its namespaces (a
    // test build's switch), for what the namespaces cost.
    std::error_code ec_lancador;
    const fs::path ao_lado = fs::read_symlink("/proc/self/exe", ec_lancador).parent_path() / "selv-sandbox";
    const fs::path lancador = fs::path(SELV_PASTA_BINARIOS) / "selv-sandbox";
    auto usar_lancador = [&](bool espacos) {
        if (ao_lado == lancador) return espacos;  // the bench runs from the build folder itself: no stand-in
        std::error_code ec;
        fs::remove(ao_lado, ec);
        if (espacos) {
            fs::create_symlink(lancador, ao_lado, ec);
        } else {
            escrever(ao_lado, "#!/bin/sh\nSELV_SANDBOX_SEM_ESPACOS=1 exec '" + lancador.string() + "' \"$@\"\n");
            fs::permissions(ao_lado, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        }
        return true;
    };
    usar_lancador(true);

    const fs::path raiz = fs::path(SELV_PASTA_BINARIOS) / "bench-nuxt";
    fs::remove_all(raiz);
    const fs::path dados = raiz / "dados", home = raiz / "home";
    fs::create_directories(home);
    ::setenv("XDG_DATA_HOME", dados.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    auto cert = tls_local::carregar_ou_gerar((dados / "com.selvarine.desktop/interno/tls").string());
    if (!cert) {
        std::fprintf(stderr, "certificate: %s\n", cert.error().c_str());
        return 1;
    }
    // One pnpm store and one metadata cache for both roads: the packages are
    // downloaded once, before anything is timed (by the first cold run by
    // hand, which is not counted).
    const fs::path store = CACHE / "instalacao.pnpm-store";  // the end-to-end test's store
    fs::create_directories(store);
    const std::string npmrc = autoridade().empty() ? "" : "cafile=" + autoridade() + "\n";
    // Both roads resolve only versions at least three days old: the registry
    // sometimes serves a fresh publish whose new dependency it does not have yet.
    const std::string config_pnpm = "minimumReleaseAge: 4320\n";
    escrever(home / ".npmrc", npmrc);
    escrever(home / ".config/pnpm/config.yaml", config_pnpm);
    fs::copy(corepack, raiz / "corepack-mao", fs::copy_options::recursive);
    const fs::path node_mao = arvore / "bin/node";
    {
        const fs::path s = raiz / "aquecimento";
        projeto(s);
        (void)a_mao(node_mao, s, home, store, true);
    }

    for (int v = 0; v < voltas; ++v) {
        // By hand, cold then warm.
        const fs::path s_mao = raiz / ("mao-" + std::to_string(v));
        projeto(s_mao);
        Medida mao_frio = a_mao(node_mao, s_mao, home, store, true);
        Medida mao_quente = a_mao(node_mao, s_mao, home, store, false);

        // The application: a fresh preview folder with the private Node.js in
        // place and the same store.
        const fs::path p = dados / "com.selvarine.desktop/preview";
        fs::remove_all(p);
        fs::create_directories(p / "node");
        fs::copy(arvore, p / "node" / PASTA_NODE, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy(corepack, p / ".corepack", fs::copy_options::recursive);
        fs::create_directory_symlink(store, p / ".pnpm-store");
        fs::create_directory_symlink(CACHE / "instalacao.cache", p / ".cache");
        char id[32];
        std::snprintf(id, sizeof id, "%024x", 0xbe00 + v);
        projeto(p / "sites" / id);
        escrever(p / "casas" / id / ".npmrc", npmrc);
        escrever(p / "casas" / id / ".config/pnpm/config.yaml", config_pnpm);
        Medida app_frio = aplicacao(p, id);
        Medida app_quente = aplicacao(p, id);
        // Warm starts with and without the development server's caches.
        Medida app_com_caches = aplicacao(p, id, true);
        // Warm starts without the sandbox's own namespaces, then with them again.
        Medida sem_espacos = usar_lancador(false) ? aplicacao(p, id) : Medida{};
        usar_lancador(true);
        Medida com_espacos = aplicacao(p, id);

        // Until the server answers, alternately without and with the
        // namespaces: what they add to a warm start's "pronto".
        std::vector<double> sem, com;
        if (auto node = preview_local::obter_node(p, nullptr)) {
            auto b = preview_local::preparar_pacotes(*node, p, p / "sites" / id, nullptr,
                                                     [&] { return preview_local::preparar_casa(id); });
            for (int i = 0; b && i < 5; ++i) {
                if (usar_lancador(false))
                    if (double t = ate_responder(*node, *b, p / "sites" / id, id); t >= 0) sem.push_back(t);
                usar_lancador(true);
                if (double t = ate_responder(*node, *b, p / "sites" / id, id); t >= 0) com.push_back(t);
            }
        }

        std::printf("run %d\n", v + 1);
        linha("cold (application vs by hand)", app_frio, mao_frio);
        linha("warm (application vs by hand)", app_quente, mao_quente);
        linha("warm, caches kept (vs by hand)", app_com_caches, mao_quente);
        if (sem_espacos.ok && com_espacos.ok)
            std::printf("%-38s pronto %5.3f s vs %5.3f s without them (%+.0f ms)   page %5.3f s vs %5.3f s (%+.0f ms)\n",
                        "warm, the sandbox's namespaces", com_espacos.pronto, sem_espacos.pronto,
                        (com_espacos.pronto - sem_espacos.pronto) * 1000, com_espacos.pagina, sem_espacos.pagina,
                        (com_espacos.pagina - sem_espacos.pagina) * 1000);
        if (!sem.empty() && !com.empty())
            std::printf("%-38s %5.3f s vs %5.3f s without them (%+.0f ms), median of %zu; best %5.3f s vs %5.3f s\n",
                        "warm, until the server answers", mediana(com), mediana(sem),
                        (mediana(com) - mediana(sem)) * 1000, com.size(), *std::min_element(com.begin(), com.end()),
                        *std::min_element(sem.begin(), sem.end()));
        std::fflush(stdout);
    }
    if (!std::getenv("SELV_BENCH_MANTER")) fs::remove_all(raiz);
    return 0;
}
