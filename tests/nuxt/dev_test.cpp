// The development server under the sandbox, with a project whose "nuxt.mjs"
// is a small Node.js HTTPS server that does what the real one is asked to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "casca/memoria.hpp"
#include "comum/texto.hpp"
#include "fixtures/fixtures.hpp"
#include "nuxt/apoio_nuxt.hpp"
#include "preview_local/estado.hpp"
#include "preview_local/node.hpp"
#include "preview_local/nuxt_dev.hpp"
#include "preview_local/sandbox.hpp"

using namespace preview_local;
namespace fs = std::filesystem;

namespace {

// Serves HTTPS on the port, host, certificate and key of its arguments, logs
// its arguments, some variables and every request, and starts a second
// process of its group. With a file "sair-logo" in its folder it ends at once.
constexpr const char* NUXT_FALSO = R"JS(
import https from 'node:https';
import fs from 'node:fs';
import { spawn } from 'node:child_process';
const a = process.argv.slice(2);
const val = (k) => a[a.indexOf(k) + 1];
console.log('argv ' + JSON.stringify(a));
const env = {};
for (const k of ['NODE_ENV', 'NUXT_TELEMETRY_DISABLED', 'NUXT_IGNORE_LOCK', 'NODE_OPTIONS', 'SELV_SEGREDO_TESTE', 'LANG',
                 'NODE_EXTRA_CA_CERTS'])
  env[k] = process.env[k] ?? null;
console.log('env ' + JSON.stringify(env));
console.error('aviso no stderr');
if (fs.existsSync('sair-logo')) process.exit(7);
const neto = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)', 'neto:' + process.cwd()], { stdio: 'ignore' });
fs.writeFileSync('neto.pid', String(neto.pid));
https.createServer({ cert: fs.readFileSync(val('--https.cert')), key: fs.readFileSync(val('--https.key')) },
  (req, res) => { console.log('pedido ' + req.method + ' ' + req.url); res.end('ok'); })
  .listen(Number(val('--port')), val('--host'), () => console.log('ouvindo'));
)JS";

bool landlock_disponivel() { return ::syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1u) >= 0; }

std::vector<std::string> linhas(const fs::path& p) {
    std::ifstream f(p);
    std::vector<std::string> r;
    for (std::string l; std::getline(f, l);) r.push_back(l);
    return r;
}

bool esperar(const std::function<bool()>& cond, std::chrono::seconds prazo = std::chrono::seconds(30)) {
    auto fim = std::chrono::steady_clock::now() + prazo;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > fim) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class Dev : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no Node.js on this machine";
        if (!teste::preparar_lancador()) GTEST_SKIP() << "no sandbox launcher in this build";
        teste::ambiente_nuxt();
        p = teste::pasta_preview_teste();
        entrada = p / "node_modules/nuxt/bin/nuxt.mjs";
        teste::escrever(entrada, NUXT_FALSO);
        id = teste::novo_id();
        s = p / "sites" / id;
        fs::create_directories(s);
    }
    void TearDown() override {
        if (servidor && servidor->processo.pid > 0) encerrar_processo(servidor->processo);
    }
    fs::path processos() { return p.parent_path() / "interno" / "processos.txt"; }
    fs::path log() { return p.parent_path() / "interno" / "logs" / (id + ".log"); }

    fs::path p, s, entrada;
    std::string id;
    std::optional<ServidorDev> servidor;
};

TEST_F(Dev, LigaRegistraServeEEncerraOGrupo) {
    if (!landlock_disponivel()) GTEST_SKIP() << "Landlock missing: see SemLandlock";
    teste::VariavelAmbiente segredo("SELV_SEGREDO_TESTE", "nao-deve-passar");
    // The server's own requests trust the system's certificate authorities,
    // also when the application's environment names none.
    teste::VariavelAmbiente sem_ca("NODE_EXTRA_CA_CERTS", nullptr);
    const auto arquivo_sistema = certificados_sistema();
    ASSERT_TRUE(arquivo_sistema) << "this machine has no system certificate file";
    const std::string sistema = arquivo_sistema->string();
    teste::escrever(log(), "de uma execução anterior\n");
    int ligando = 0;
    auto r = iniciar_servidor_dev("/usr/bin/node", entrada, p, s, id, [&] { ++ligando; });
    ASSERT_TRUE(r) << r.error();
    servidor = *r;
    EXPECT_EQ(ligando, 1);
    const pid_t pid = r->processo.pid;
    EXPECT_EQ(::getpgid(pid), pid);  // leader of its own group

    // The address answers over HTTPS with the local certificate.
    ASSERT_EQ(r->url.rfind("https://127.0.0.1:", 0), 0u);
    ASSERT_EQ(r->url.back(), '/');
    const std::string porta = r->url.substr(18, r->url.size() - 19);
    auto cliente = criar_cliente_local(20);
    ASSERT_TRUE(cliente);
    auto resposta = sondar_url(cliente, r->url);
    ASSERT_TRUE(resposta);
    EXPECT_EQ(resposta->corpo, "ok");

    // Its process id was appended to "processos.txt".
    auto registrados = linhas(processos());
    EXPECT_NE(std::find(registrados.begin(), registrados.end(), std::to_string(pid)), registrados.end());

    // Both streams went to the truncated log, the start's own request among them.
    ASSERT_TRUE(esperar([&] {
        auto l = teste::ler(log());
        return l.rfind("pedido GET /") != l.find("pedido GET /") && l.find("ouvindo") != std::string::npos;
    }));
    std::string texto = teste::ler(log());
    EXPECT_EQ(texto.find("de uma execução anterior"), std::string::npos);
    EXPECT_NE(texto.find("aviso no stderr"), std::string::npos);
    // Two requests: the start's own and this test's.
    std::size_t pedidos = 0;
    for (auto i = texto.find("pedido GET /"); i != std::string::npos; i = texto.find("pedido GET /", i + 1)) ++pedidos;
    EXPECT_EQ(pedidos, 2u);
    EXPECT_NE(texto.find(R"(argv ["dev","--port",")" + porta +
                         R"(","--host","127.0.0.1","--no-qr","--https","--https.cert",")" +
                         teste::ambiente_nuxt().cert.caminho_cert + R"(","--https.key",")" +
                         teste::ambiente_nuxt().cert.caminho_chave + R"("])"),
              std::string::npos)
        << texto;
    EXPECT_NE(texto.find(R"(env {"NODE_ENV":"development","NUXT_TELEMETRY_DISABLED":"1","NUXT_IGNORE_LOCK":"1",)"
                         R"("NODE_OPTIONS":"--max-old-space-size=2048","SELV_SEGREDO_TESTE":null,"LANG":"en_US.UTF-8",)"
                         R"("NODE_EXTRA_CA_CERTS":)" + nlohmann::json(sistema).dump() + "}"),
              std::string::npos)
        << texto;

    // The stop reaches the whole group and returns once the leader has ended.
    ASSERT_TRUE(esperar([&] { return fs::exists(s / "neto.pid"); }));
    // The sandbox numbers its processes on its own: the grandchild is found
    // on the host by its command line.
    const std::string marca = "neto:" + s.string();
    auto neto_vivo = [&] {
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::ifstream f(e.path() / "cmdline", std::ios::binary);
            std::string c((std::istreambuf_iterator<char>(f)), {});
            if (c.find(marca) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(esperar(neto_vivo));
    encerrar_processo(servidor->processo);
    EXPECT_EQ(servidor->processo.pid, -1);
    EXPECT_FALSE(teste::processo_vivo(pid));
    EXPECT_TRUE(esperar([&] { return !neto_vivo(); }));
}

TEST_F(Dev, ServidorQueTerminaLogoNaoResponde) {
    if (!landlock_disponivel()) GTEST_SKIP() << "Landlock missing: see SemLandlock";
    teste::escrever(s / "sair-logo", "");
    const auto antes = linhas(processos()).size();
    auto r = iniciar_servidor_dev("/usr/bin/node", entrada, p, s, id, nullptr);
    ASSERT_FALSE(r);
    // The error says what the server last wrote, within 300 characters.
    EXPECT_EQ(r.error().rfind("o nuxt dev não respondeu: ", 0), 0u) << r.error();
    EXPECT_TRUE(r.error().ends_with(" | aviso no stderr")) << r.error();
    EXPECT_LE(comum::contar_caracteres(r.error()), 300u);
    EXPECT_EQ(linhas(processos()).size(), antes + 1);
    EXPECT_NE(teste::ler(log()).find("aviso no stderr"), std::string::npos);
}

TEST_F(Dev, IniciarNuxtDevComInstalacaoCompartilhada) {
    if (!landlock_disponivel()) GTEST_SKIP() << "Landlock missing: see SemLandlock";
    const std::string manifesto = R"({"dependencies":{"nuxt":"3.1.0"}})";
    teste::escrever(p / "package.json", manifesto);
    teste::escrever(s / "package.json", manifesto);
    casca::Construtor c;
    c.gerenciar<Estado>();
    auto a = teste::construir(c);
    casca::OpcoesJanela o;
    o.rotulo = "principal";
    ASSERT_TRUE(a.app->criar_janela(o));
    // The system's Node.js may be too old to be taken (Debian 12's is a 20);
    // a link to it stands where the private Node.js goes, so that no download
    // is needed: the stand-in "nuxt.mjs" runs on any Node.js.
    const fs::path privado = caminho_node_privado(p);
    if (!fs::exists(privado)) {
        fs::create_directories(privado.parent_path());
        fs::create_symlink("/usr/bin/node", privado);
    }
    // As a finished download leaves it.
    teste::escrever(privado.parent_path().parent_path() / MARCA_NODE_COMPLETO, "v22.23.4\n");

    auto r = iniciar_nuxt_dev(*a.app, id);
    ASSERT_TRUE(r) << r.error();
    servidor = *r;
    EXPECT_FALSE(fs::exists(s / "node_modules"));
    a.backend->bombear();
    std::string eventos;
    for (const auto& sc : a.backend->janela_memoria("principal")->scripts_avaliados()) eventos += sc;
    EXPECT_NE(eventos.find(R"("status":"ligando")"), std::string::npos);
    EXPECT_EQ(eventos.find(R"("status":"instalando")"), std::string::npos);
    EXPECT_EQ(eventos.find(R"("status":"baixando")"), std::string::npos);
    encerrar_processo(servidor->processo);

    // Without a manifest the start ends before anything runs.
    fs::remove(s / "package.json");
    auto sem = iniciar_nuxt_dev(*a.app, id);
    ASSERT_FALSE(sem);
    EXPECT_EQ(sem.error(), "site sem package.json");
}

// Tries to run each program named in the file "programas" (one path a line)
// and logs "exec PATH ok OUTPUT" or "exec PATH ERRORCODE", then serves.
constexpr const char* NUXT_QUE_EXECUTA = R"JS(
import https from 'node:https';
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
const a = process.argv.slice(2);
const val = (k) => a[a.indexOf(k) + 1];
for (const p of fs.readFileSync('programas', 'utf8').split('\n').filter(Boolean)) {
  const r = spawnSync(p, ['correu'], { encoding: 'utf8' });
  console.log('exec ' + p + ' ' + (r.error ? r.error.code : 'ok ' + r.stdout.trim()));
}
https.createServer({ cert: fs.readFileSync(val('--https.cert')), key: fs.readFileSync(val('--https.key')) },
  (req, res) => res.end('ok')).listen(Number(val('--port')), val('--host'));
)JS";

// The development server's sandbox lets the packages' programs run from the
// node_modules that holds them: the preview folder's for the shared
// installation, the site folder's for a project's own; never from the rest of
// the site folder, nor from a site's node_modules that is not the base.
TEST_F(Dev, ProgramasDosPacotesCorremDaInstalacaoEmUso) {
    if (!landlock_disponivel()) GTEST_SKIP() << "Landlock missing: see SemLandlock";
    // Real executables, as esbuild's is: copies of the system's echo.
    auto programa = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        fs::copy_file("/bin/echo", p, fs::copy_options::overwrite_existing);
        fs::permissions(p, fs::perms::owner_all);
        return p;
    };
    const fs::path esbuild_site = programa(s / "node_modules/.pnpm/@esbuild+linux-x64@0.25.0/bin/esbuild");
    const fs::path esbuild_p = programa(p / "node_modules/.pnpm/@esbuild+linux-x64@0.25.0/bin/esbuild");
    const fs::path solto = programa(s / "server/prog");
    const fs::path falso_nm = programa(s / "server/node_modules/prog");  // not the site's own node_modules
    teste::escrever(s / "programas", esbuild_site.string() + "\n" + esbuild_p.string() + "\n" + solto.string() +
                                         "\n" + falso_nm.string() + "\n");
    const fs::path entrada_propria = s / "node_modules/nuxt/bin/nuxt.mjs";
    teste::escrever(entrada_propria, NUXT_QUE_EXECUTA);
    teste::escrever(entrada, NUXT_QUE_EXECUTA);

    struct Caso {
        const char* nome;
        fs::path entrada, base;
        std::map<fs::path, bool> corre;
    } casos[] = {
        {"own installation", entrada_propria, s,
         {{esbuild_site, true}, {esbuild_p, true}, {solto, false}, {falso_nm, false}}},
        {"shared installation", entrada, p,
         {{esbuild_site, false}, {esbuild_p, true}, {solto, false}, {falso_nm, false}}},
    };
    for (const auto& c : casos) {
        auto r = iniciar_servidor_dev("/usr/bin/node", c.entrada, c.base, s, id, nullptr);
        ASSERT_TRUE(r) << c.nome << ": " << r.error() << "\n" << teste::ler(log());
        servidor = *r;
        const std::string texto = teste::ler(log());
        for (const auto& [prog, corre] : c.corre) {
            const std::string esperado = "exec " + prog.string() + (corre ? " ok correu" : " EACCES");
            EXPECT_NE(texto.find(esperado + "\n"), std::string::npos) << c.nome << ": " << esperado << "\n" << texto;
        }
        encerrar_processo(servidor->processo);
        servidor.reset();
    }
}

// The profile text: the extra folders close the execution rule, after the
// root's own node_modules and node; reading and writing are unchanged.
TEST(PerfilDev, PastasDeExecucaoExtra) {
    const std::string sem = gerar_perfil("/n/bin/node", "/d/preview", {"/d/preview/sites/a"}, {}, "/d/c", "/home/u");
    const std::string com = gerar_perfil("/n/bin/node", "/d/preview", {"/d/preview/sites/a"}, {}, "/d/c", "/home/u",
                                         {"/d/preview/sites/a/node_modules", "/x/\"q"});
    const std::string regra = "(allow process-exec (literal \"/n/bin/node\") (literal \"/n/bin/node\") (subpath "
                              "\"/d/preview/node_modules\") (subpath \"/d/preview/node\")";
    EXPECT_NE(sem.find(regra + ")\n"), std::string::npos) << sem;
    EXPECT_NE(com.find(regra + " (subpath \"/d/preview/sites/a/node_modules\") (subpath \"/x/\\\"q\"))\n"),
              std::string::npos)
        << com;
    // Only that line differs.
    auto sem_regra = [&](std::string t) {
        auto i = t.find("(allow process-exec");
        return t.erase(i, t.find('\n', i) - i);
    };
    EXPECT_EQ(sem_regra(sem), sem_regra(com));
}

// Finds its caches where Nuxt and Node.js would (NODE_COMPILE_CACHE, Vite's
// cacheDir in the user settings file under XDG_CONFIG_HOME), says whether the
// mark of an earlier start is in each, leaves its own mark, tries the other
// project's caches (paths in the file "vizinho"), then serves.
constexpr const char* NUXT_COM_CACHES = R"JS(
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';
const a = process.argv.slice(2);
const val = (k) => a[a.indexOf(k) + 1];
const tentar = (f) => { try { f(); return 'feito'; } catch (e) { return 'recusado ' + e.code; } };
const rc = fs.readFileSync(path.join(process.env.XDG_CONFIG_HOME, '.nuxtrc'), 'utf8');
const vite = JSON.parse(rc.match(/^vite\.cacheDir=(.*)$/m)[1]);
const pastas = { compilacao: process.env.NODE_COMPILE_CACHE, vite };
const r = { pastas, anterior: {}, sondas: {} };
for (const [nome, pasta] of Object.entries(pastas)) {
  r.anterior[nome] = fs.existsSync(path.join(pasta, 'marca'));
  r.sondas['escrever_' + nome] = tentar(() => {
    fs.mkdirSync(pasta, { recursive: true });
    fs.writeFileSync(path.join(pasta, 'marca'), 'x');
  });
}
const vizinho = fs.readFileSync('vizinho', 'utf8').split('\n').filter(Boolean);
vizinho.forEach((p, i) => {
  r.sondas['ler_vizinho_' + i] = tentar(() => fs.readFileSync(p));
  r.sondas['escrever_vizinho_' + i] = tentar(() => fs.appendFileSync(p, 'x'));
});
console.log('CACHES ' + JSON.stringify(r));
https.createServer({ cert: fs.readFileSync(val('--https.cert')), key: fs.readFileSync(val('--https.key')) },
  (req, res) => res.end('ok')).listen(Number(val('--port')), val('--host'));
)JS";

// The caches that the development server keeps between starts (Node.js's
// compile cache, Vite's optimised dependencies) lie in the project's own
// sandbox home, outside its node_modules (which a start on the shared
// installation removes): a second start finds what the first left there, and
// no project's server reads or writes another project's caches.
TEST_F(Dev, CachesFicamNaCasaDoProjetoESoDele) {
    if (!landlock_disponivel()) GTEST_SKIP() << "Landlock missing: see SemLandlock";
    teste::escrever(entrada, NUXT_COM_CACHES);
    const fs::path casa = p / "casas" / id;
    const fs::path vizinho = p / "casas" / "vizinho";
    const std::vector<fs::path> do_vizinho = {vizinho / ".cache/node-compile-cache/v22/cache",
                                              vizinho / ".cache/vite/client/deps/_metadata.json",
                                              vizinho / ".config/.nuxtrc"};
    std::string lista;
    for (const auto& f : do_vizinho) {
        teste::escrever(f, "do vizinho");
        lista += f.string() + "\n";
    }
    teste::escrever(s / "vizinho", lista);

    for (int partida = 0; partida < 2; ++partida) {
        auto r = iniciar_servidor_dev("/usr/bin/node", entrada, p, s, id, nullptr);
        ASSERT_TRUE(r) << r.error() << "\n" << teste::ler(log());
        servidor = *r;
        std::string linha;
        ASSERT_TRUE(esperar([&] {
            const std::string t = teste::ler(log());
            const auto i = t.find("CACHES ");
            if (i == std::string::npos || t.find('\n', i) == std::string::npos) return false;
            linha = t.substr(i + 7, t.find('\n', i) - i - 7);
            return true;
        })) << teste::ler(log());
        encerrar_processo(servidor->processo);
        servidor.reset();
        const auto c = nlohmann::json::parse(linha);
        EXPECT_EQ(c["pastas"]["compilacao"], (casa / ".cache/node-compile-cache").string()) << linha;
        EXPECT_EQ(c["pastas"]["vite"], (casa / ".cache/vite").string()) << linha;
        for (const char* nome : {"compilacao", "vite"}) {
            EXPECT_EQ(c["anterior"][nome], partida == 1) << nome << " at start " << partida << ": " << linha;
            EXPECT_EQ(c["sondas"][std::string("escrever_") + nome], "feito") << linha;
        }
        for (std::size_t i = 0; i < do_vizinho.size(); ++i)
            for (const char* acao : {"ler_vizinho_", "escrever_vizinho_"})
                EXPECT_EQ(c["sondas"].value(acao + std::to_string(i), "").rfind("recusado ", 0), 0u)
                    << acao << do_vizinho[i] << ": " << linha;
    }
    for (const auto& f : do_vizinho) EXPECT_EQ(teste::ler(f), "do vizinho") << f;
}

TEST_F(Dev, SemLandlock) {
    if (landlock_disponivel()) GTEST_SKIP() << "Landlock is available on this kernel";
    auto r = iniciar_servidor_dev("/usr/bin/node", entrada, p, s, id, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "o nuxt dev não respondeu: selv-sandbox: Landlock indisponível neste sistema; o programa não foi executado");
    EXPECT_NE(teste::ler(log()).find("selv-sandbox: Landlock"), std::string::npos);
}

TEST_F(Dev, MotivoDoLancadorChegaAoErro) {
    if (!landlock_disponivel()) GTEST_SKIP() << "Landlock missing: see SemLandlock";
    // The launcher cannot run the program: its own line is the reason.
    auto sem_node = iniciar_servidor_dev(p / "nao-existe" / "node", entrada, p, s, id, nullptr);
    ASSERT_FALSE(sem_node);
    EXPECT_EQ(sem_node.error(), "o nuxt dev não respondeu: selv-sandbox: não foi possível executar " +
                                    (p / "nao-existe" / "node").string() +
                                    ": No such file or directory; o programa não foi executado");

    // A server that ends by itself with the same status as a refusal: its own
    // words are the reason; the launcher's line about the Landlock version is not.
    teste::escrever(entrada, "console.error('falhou'); process.exit(126);\n");
    auto proprio = iniciar_servidor_dev("/usr/bin/node", entrada, p, s, id, nullptr);
    ASSERT_FALSE(proprio);
    EXPECT_EQ(proprio.error(), "o nuxt dev não respondeu: falhou");
    EXPECT_NE(teste::ler(log()).find("selv-sandbox: Landlock ABI "), std::string::npos);
}

}  // namespace
