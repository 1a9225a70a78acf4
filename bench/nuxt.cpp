// The Nuxt road of a preview beside the same work done by hand on the same
// project: time until the preview is ready ("pronto": packages installed,
// "nuxt dev" listening and its first request answered) and until the
// project's own page is served (not Nuxt's loading screen), cold (a fresh
// preview folder, nothing installed) and warm (the same project's next start).
// The rounds interleave the two roads (application, by hand, application, by
// hand) and each round prints the system's load. Prints figures only.
//
//   bench_nuxt [rounds, default 3]
//
// The application's road is the one of a start: the private Node.js, the
// package decision and installation with pnpm through corepack under the
// sandbox, and "nuxt dev" under the sandbox over HTTPS with the local
// certificate. By hand: the same pnpm install and "nuxt dev" with the same
// arguments, without the sandbox, trusting the system's certificate
// authorities as the application makes its programs do (NODE_EXTRA_CA_CERTS
// names the system's file whatever this process's environment says). Both
// use one pnpm store, filled before anything is timed, so neither downloads
// packages; package metadata is cached per project by the application (a
// fresh preview folder asks the registry for all of it), by hand in one cache
// that the filling warmed.
//
// With SELV_BENCH_DETALHE set, each round also times the application's cold
// and warm starts with the launcher's test switches: the sandbox's processes
// at the usual priority (not lowered), the namespaces without their own
// network (no pasta), and no namespaces at all, for what the priority, the
// network and the mounts each cost; and, five times each, alternately, the
// time from the server's start until it answers with and without them; and a
// cold start by hand whose metadata cache is as empty as a new preview
// folder's.
//
// Needs a test build and the Node.js tree and corepack cache that the Nuxt
// end-to-end test leaves in the build tree (cache-nuxt); run that test once
// first. A user who cannot write the build tree works in its home folder.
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

// By hand: pnpm install (when asked) and nuxt dev in the folder, no sandbox.
Medida a_mao(const fs::path& node, const fs::path& s, const fs::path& home, const fs::path& store,
             const fs::path& metadados, bool instalar) {
    Medida m;
    std::map<std::string, std::string> amb = {{"PATH", node.parent_path().string() + ":/usr/bin:/bin"},
                                              {"HOME", home.string()},
                                              {"LANG", "en_US.UTF-8"}};
    if (auto ca = preview_local::certificados_sistema()) amb["NODE_EXTRA_CA_CERTS"] = ca->string();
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
        (*o.ambiente)["pnpm_config_cache_dir"] = metadados.string();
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

// The application's road for project id in the preview folder p.
Medida aplicacao(const fs::path& p, const std::string& id) {
    Medida m;
    const fs::path s = p / "sites" / id;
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
    preview_local::guardar_caches_na_casa(cmd, preview_local::preparar_casa(id));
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
        std::printf("%-30s failed (application %s, by hand %s)\n", nome, app.ok ? "ok" : "failed",
                    mao.ok ? "ok" : "failed");
        return;
    }
    std::printf("%-30s install %5.1f s vs %5.1f s   pronto %5.1f s vs %5.1f s (%.2fx)   page %5.1f s vs %5.1f s (%.2fx)\n",
                nome, app.instalacao, mao.instalacao, app.pronto, mao.pronto, app.pronto / mao.pronto, app.pagina,
                mao.pagina, app.pagina / mao.pagina);
}

// The application alone, against a reference start of it.
void linha_variante(const char* nome, const Medida& m, const Medida& ref) {
    if (!m.ok || !ref.ok) {
        std::printf("%-30s failed\n", nome);
        return;
    }
    std::printf("%-30s install %5.1f s (%+5.2f s)   pronto %5.1f s (%+5.2f s)   page %5.1f s (%+5.2f s)\n", nome,
                m.instalacao, m.instalacao - ref.instalacao, m.pronto, m.pronto - ref.pronto, m.pagina,
                m.pagina - ref.pagina);
}

std::string carga() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

bool gravavel(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
    const int voltas = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const bool detalhe = std::getenv("SELV_BENCH_DETALHE") != nullptr;
    const fs::path arvore = CACHE / "node" / PASTA_NODE;
    const fs::path corepack = CACHE / "corepack";
    if (!fs::exists(arvore / "bin/node") || !fs::exists(corepack / "v1/pnpm/11.5.0")) {
        std::fprintf(stderr, "%s: no Node.js tree or pnpm in the cache; run the Nuxt end-to-end test first\n",
                     CACHE.c_str());
        return 1;
    }
    const char* home_usuario = std::getenv("HOME");
    const fs::path raiz = gravavel(SELV_PASTA_BINARIOS) || !home_usuario
                              ? fs::path(SELV_PASTA_BINARIOS) / "bench-nuxt"
                              : fs::path(home_usuario) / "bench-nuxt";
    // The sandbox launcher is looked for beside the running program: a
    // stand-in there runs the build's launcher as it is, or with one of its
    // test switches.
    const fs::path ao_lado = raiz / "bin/selv-sandbox";
    const fs::path lancador = fs::path(SELV_PASTA_BINARIOS) / "selv-sandbox";
    if (!std::getenv("SELV_BENCH_COPIA")) {
        // Run again from a copy of this program, beside its stand-in launcher.
        fs::remove_all(raiz);
        fs::create_directories(ao_lado.parent_path());
        fs::copy_file("/proc/self/exe", raiz / "bin/bench_nuxt");
        ::setenv("SELV_BENCH_COPIA", "1", 1);
        const std::string copia = (raiz / "bin/bench_nuxt").string();
        std::vector<char*> a = {const_cast<char*>(copia.c_str())};
        for (int i = 1; i < argc; ++i) a.push_back(argv[i]);
        a.push_back(nullptr);
        ::execv(copia.c_str(), a.data());
        std::perror("execv");
        return 1;
    }
    auto usar_lancador = [&](const char* chave) {
        escrever(ao_lado, std::string("#!/bin/sh\n") + (chave ? std::string(chave) + "=1 " : "") + "exec '" +
                              lancador.string() + "' \"$@\"\n");
        fs::permissions(ao_lado, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    };
    usar_lancador(nullptr);

    const fs::path dados = raiz / "dados", home = raiz / "home";
    fs::create_directories(home);
    ::setenv("XDG_DATA_HOME", dados.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    // Neither road may lean on this process's environment for the proxy's
    // authority: the application names the system's file itself, and so does
    // the road by hand here.
    ::unsetenv("NODE_EXTRA_CA_CERTS");
    auto cert = tls_local::carregar_ou_gerar((dados / "com.selvarine.desktop/interno/tls").string());
    if (!cert) {
        std::fprintf(stderr, "certificate: %s\n", cert.error().c_str());
        return 1;
    }
    // One pnpm store for both roads, filled by a first installation by hand
    // (not counted), which also warms the metadata cache of the road by hand.
    const fs::path store = raiz / "store", metadados_mao = raiz / "metadados-mao";
    fs::create_directories(store);
    // Both roads resolve only versions at least three days old: the registry
    // sometimes serves a fresh publish whose new dependency it does not have yet.
    const std::string config_pnpm = "minimumReleaseAge: 4320\n";
    escrever(home / ".config/pnpm/config.yaml", config_pnpm);
    fs::copy(corepack, raiz / "corepack-mao", fs::copy_options::recursive);
    const fs::path node_mao = arvore / "bin/node";
    {
        const fs::path s = raiz / "aquecimento";
        projeto(s);
        if (!a_mao(node_mao, s, home, store, metadados_mao, true).ok) {
            std::fprintf(stderr, "the first installation by hand did not serve the page\n");
            return 1;
        }
    }
    std::printf("bench_nuxt: %d rounds, user %u, %s; load at start %s\n", voltas, ::getuid(),
                std::getenv("NODE_EXTRA_CA_CERTS") ? "NODE_EXTRA_CA_CERTS set" : "NODE_EXTRA_CA_CERTS unset",
                carga().c_str());

    // A fresh preview folder for the application: the private Node.js and
    // pnpm in place (as after an earlier download), the store shared.
    const fs::path p = dados / "com.selvarine.desktop/preview";
    auto pasta_nova = [&](const std::string& id) {
        fs::remove_all(p);
        fs::create_directories(p / "node");
        fs::copy(arvore, p / "node" / PASTA_NODE, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy(corepack, p / ".corepack", fs::copy_options::recursive);
        fs::create_directory_symlink(store, p / ".pnpm-store");
        projeto(p / "sites" / id);
        for (const fs::path& c : {p / "casas" / id, p / ".casa-compartilhada"})
            escrever(c / ".config/pnpm/config.yaml", config_pnpm);
    };
    int numero = 0;
    auto novo_id = [&] {
        char id[32];
        std::snprintf(id, sizeof id, "%024x", 0xbe00 + numero++);
        return std::string(id);
    };

    std::vector<double> frio, quente, frio_pronto, quente_pronto;
    for (int v = 0; v < voltas; ++v) {
        const std::string carga_antes = carga();
        const std::string id = novo_id();
        pasta_nova(id);
        const fs::path s_mao = raiz / ("mao-" + std::to_string(v));
        projeto(s_mao);
        // Interleaved: application, by hand, application, by hand.
        Medida app_frio = aplicacao(p, id);
        Medida mao_frio = a_mao(node_mao, s_mao, home, store, metadados_mao, true);
        Medida app_quente = aplicacao(p, id);
        Medida mao_quente = a_mao(node_mao, s_mao, home, store, metadados_mao, false);
        std::printf("round %d (load %s before, %s after)\n", v + 1, carga_antes.c_str(), carga().c_str());
        linha("cold (application vs by hand)", app_frio, mao_frio);
        linha("warm (application vs by hand)", app_quente, mao_quente);
        std::fflush(stdout);
        if (app_frio.ok && mao_frio.ok) {
            frio.push_back(app_frio.pagina / mao_frio.pagina);
            frio_pronto.push_back(app_frio.pronto / mao_frio.pronto);
        }
        if (app_quente.ok && mao_quente.ok) {
            quente.push_back(app_quente.pagina / mao_quente.pagina);
            quente_pronto.push_back(app_quente.pronto / mao_quente.pronto);
        }

        if (detalhe) {
            // The same cold and warm starts with the launcher's test switches.
            for (const auto& [chave, nome] : {std::pair{"SELV_SANDBOX_PRIORIDADE_NORMAL", "at the usual priority"},
                                              std::pair{"SELV_SANDBOX_REDE_DO_HOST", "without pasta"},
                                              std::pair{"SELV_SANDBOX_SEM_ESPACOS", "without namespaces"}}) {
                const std::string id_v = novo_id();
                pasta_nova(id_v);
                usar_lancador(chave);
                Medida f = aplicacao(p, id_v);
                Medida q = aplicacao(p, id_v);
                usar_lancador(nullptr);
                linha_variante((std::string("cold, ") + nome).c_str(), f, app_frio);
                linha_variante((std::string("warm, ") + nome).c_str(), q, app_quente);
            }
            // By hand with a metadata cache as fresh as a new preview folder's.
            {
                const fs::path s_v = raiz / ("mao-fresca-" + std::to_string(v));
                projeto(s_v);
                Medida f = a_mao(node_mao, s_v, home, store, raiz / ("metadados-" + std::to_string(v)), true);
                if (f.ok && mao_frio.ok)
                    std::printf("%-30s install %5.1f s (%+5.2f s)   pronto %5.1f s   page %5.1f s; application %.2fx\n",
                                "cold by hand, fresh metadata", f.instalacao, f.instalacao - mao_frio.instalacao,
                                f.pronto, f.pagina, app_frio.ok ? app_frio.pagina / f.pagina : 0.0);
            }
            // Until the server answers, alternately without and with the namespaces.
            std::vector<double> sem, com;
            if (auto node = preview_local::obter_node(p, nullptr)) {
                const std::string id_v = "be00000000000000000000ff";
                projeto(p / "sites" / id_v);
                auto b = preview_local::preparar_pacotes(*node, p, p / "sites" / id_v, nullptr,
                                                         [&] { return preview_local::preparar_casa(id_v); });
                for (int i = 0; b && i < 5; ++i) {
                    usar_lancador("SELV_SANDBOX_SEM_ESPACOS");
                    if (double t = ate_responder(*node, *b, p / "sites" / id_v, id_v); t >= 0) sem.push_back(t);
                    usar_lancador(nullptr);
                    if (double t = ate_responder(*node, *b, p / "sites" / id_v, id_v); t >= 0) com.push_back(t);
                }
            }
            if (!sem.empty() && !com.empty())
                std::printf("%-30s %5.3f s vs %5.3f s without namespaces (%+.0f ms), median of %zu\n",
                            "warm, until the server answers", mediana(com), mediana(sem),
                            (mediana(com) - mediana(sem)) * 1000, com.size());
        }
        std::fflush(stdout);
    }
    std::printf("median of %d rounds: cold %.2fx (pronto %.2fx), warm %.2fx (pronto %.2fx), page against by hand; "
                "load at the end %s\n",
                voltas, mediana(frio), mediana(frio_pronto), mediana(quente), mediana(quente_pronto), carga().c_str());
    if (!std::getenv("SELV_BENCH_MANTER")) fs::remove_all(raiz);
    return 0;
}
