// The Nuxt road of a preview beside the same work done by hand on the same
// project: time until the preview is ready ("pronto": packages installed,
// "nuxt dev" listening and its first request answered) and until the
// project's own page is served (not Nuxt's loading screen). Three starts:
// cold (a fresh preview folder, nothing installed), a new project after it
// (nothing installed for it, the package metadata the cold start fetched
// still cached), and warm (the first project's next start). The rounds
// interleave the two roads (application, by hand, application, by hand; the
// first road alternates between rounds) and each round prints the system's
// load. Prints figures only.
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
// packages. Each round gives each road an empty package metadata cache, as a
// new preview folder has, which its cold start fills and its new project
// reads.
//
// With SELV_BENCH_DETALHE set, each round also times the application's cold
// and warm starts with the launcher's test switches: the sandbox's processes
// at the usual priority (not lowered), the namespaces without their own
// network (no pasta), and no namespaces at all, for what the priority, the
// network and the mounts each cost; and, five times each, alternately, the
// time from the server's start until it answers with and without them.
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

// A Nuxt 4 project as sites are made: Tailwind through its Vite plugin,
// @nuxt/image with sharp, a server route the page asks, a dynamic route.
void projeto(const fs::path& s) {
    escrever(s / "package.json",
             R"({"name":"bench","private":true,"type":"module","dependencies":{"nuxt":"4.7.1","@nuxt/image":"2.2.1",)"
             R"("sharp":"0.35.6","tailwindcss":"4.3.5","@tailwindcss/vite":"4.3.5"}})");
    escrever(s / "nuxt.config.ts",
             "import tailwindcss from '@tailwindcss/vite'\n"
             "export default defineNuxtConfig({\n"
             "  devtools: { enabled: false },\n"
             "  modules: ['@nuxt/image'],\n"
             "  css: ['~/assets/main.css'],\n"
             "  vite: { plugins: [tailwindcss()] },\n"
             "})\n");
    escrever(s / "app/assets/main.css", "@import \"tailwindcss\";\n");
    escrever(s / "app/app.vue", "<template><NuxtPage /></template>\n");
    escrever(s / "app/pages/index.vue",
             "<script setup lang=\"ts\">\nconst { data } = await useFetch('/api/ola')\n</script>\n"
             "<template><main class=\"mx-auto max-w-3xl p-8\"><h1 class=\"text-3xl font-bold\">" + TEXTO +
                 "</h1><NuxtImg src=\"/logo.svg\" width=\"64\" height=\"64\" />"
                 "<p class=\"text-gray-600\">{{ data?.mensagem }}</p>"
                 "<NuxtLink to=\"/posts/primeiro\">primeiro</NuxtLink></main></template>\n");
    escrever(s / "app/pages/posts/[slug].vue",
             "<script setup lang=\"ts\">\nconst route = useRoute()\n</script>\n"
             "<template><article class=\"prose p-8\"><h1>{{ route.params.slug }}</h1></article></template>\n");
    escrever(s / "server/api/ola.ts", "export default defineEventHandler(() => ({ mensagem: 'olá do servidor' }))\n");
    escrever(s / "public/logo.svg",
             "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\"><circle cx=\"32\" cy=\"32\" r=\"30\" "
             "fill=\"#0a7\"/></svg>\n");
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
    // The private Node.js is in place: a download here would time the
    // network, not the start.
    bool baixou = false;
    auto node = preview_local::obter_node(p, [&] { baixou = true; });
    if (!node) {
        std::fprintf(stderr, "node: %s\n", node.error().c_str());
        return m;
    }
    if (baixou) {
        std::fprintf(stderr, "the application downloaded Node.js during a timed start; not counted\n");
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
    // (not counted).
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
        escrever(p / "node" / PASTA_NODE / preview_local::MARCA_NODE_COMPLETO, "v22.23.4\n");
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

    std::vector<double> frio, novo, quente, frio_pronto, novo_pronto, quente_pronto;
    auto guardar = [](const Medida& app, const Medida& mao, std::vector<double>& pagina, std::vector<double>& pronto) {
        if (!app.ok || !mao.ok) return;
        pagina.push_back(app.pagina / mao.pagina);
        pronto.push_back(app.pronto / mao.pronto);
    };
    for (int v = 0; v < voltas; ++v) {
        const std::string carga_antes = carga();
        const std::string id = novo_id();
        pasta_nova(id);
        const fs::path s_mao = raiz / ("mao-" + std::to_string(v));
        const fs::path metadados = raiz / ("metadados-" + std::to_string(v));
        projeto(s_mao);
        // Interleaved: application, by hand, application, by hand. Cold: both
        // roads' metadata caches as empty as a new preview folder's.
        // Which road goes first alternates from round to round: whatever sits
        // between this machine and the registry may keep what the first asked.
        const bool app_primeiro = v % 2 == 0;
        Medida app_frio, mao_frio;
        if (app_primeiro) app_frio = aplicacao(p, id);
        mao_frio = a_mao(node_mao, s_mao, home, store, metadados, true);
        if (!app_primeiro) app_frio = aplicacao(p, id);
        Medida app_quente = aplicacao(p, id);
        Medida mao_quente = a_mao(node_mao, s_mao, home, store, metadados, false);
        // A new project (nothing installed for it) after that one: both
        // roads' metadata caches as the cold start left them.
        const std::string id_novo = novo_id();
        projeto(p / "sites" / id_novo);
        escrever(p / "casas" / id_novo / ".config/pnpm/config.yaml", config_pnpm);
        fs::remove_all(p / "node_modules");
        const fs::path s_mao_novo = raiz / ("mao-novo-" + std::to_string(v));
        projeto(s_mao_novo);
        Medida app_novo, mao_novo;
        if (app_primeiro) app_novo = aplicacao(p, id_novo);
        mao_novo = a_mao(node_mao, s_mao_novo, home, store, metadados, true);
        if (!app_primeiro) app_novo = aplicacao(p, id_novo);
        std::printf("round %d, %s first (load %s before, %s after)\n", v + 1,
                    app_primeiro ? "application" : "by hand", carga_antes.c_str(), carga().c_str());
        linha("cold (application vs by hand)", app_frio, mao_frio);
        linha("new project", app_novo, mao_novo);
        linha("warm", app_quente, mao_quente);
        std::fflush(stdout);
        guardar(app_frio, mao_frio, frio, frio_pronto);
        guardar(app_novo, mao_novo, novo, novo_pronto);
        guardar(app_quente, mao_quente, quente, quente_pronto);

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
    std::printf("median of %d rounds, page (pronto) against by hand: cold %.2fx (%.2fx), new project %.2fx (%.2fx), "
                "warm %.2fx (%.2fx); load at the end %s\n",
                voltas, mediana(frio), mediana(frio_pronto), mediana(novo), mediana(novo_pronto), mediana(quente),
                mediana(quente_pronto), carga().c_str());
    if (!std::getenv("SELV_BENCH_MANTER")) fs::remove_all(raiz);
    return 0;
}
