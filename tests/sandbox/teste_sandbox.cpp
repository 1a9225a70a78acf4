// The sandbox: the profile text and command that the application builds, the
// launcher's reading of profiles, and the launcher enforcing a profile with
// Landlock on the running kernel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comum/processo.hpp"
#include "fixtures/fixtures.hpp"
#include "preview_local/sandbox.hpp"
#include "sandbox/perfil.hpp"
#include "selv_config.hpp"

namespace fs = std::filesystem;
using namespace preview_local;

namespace {

// Path of the launcher binary in the build folder; the Lancador tests run this path directly,
// putting it in place of the argv[0] that montar_comando_sandbox chooses.
const std::string LANCADOR = SELV_PASTA_BINARIOS "/selv-sandbox";

// The fixed tail that ends every profile in these tests. Running programs is denied except the
// node program, listed twice (as given and as resolved, which are the same string for this path),
// and the node_modules and node folders under the root. A fixed list of global service names is
// also denied for lookup.
const std::string CAUDA =
    "(deny process-exec)\n"
    "(allow process-exec (literal \"/opt/node/bin/node\") (literal \"/opt/node/bin/node\") (subpath "
    "\"/dados/preview/node_modules\") (subpath \"/dados/preview/node\"))\n"
    "(deny lsopen)\n"
    "(deny appleevent-send)\n"
    "(deny mach-lookup (global-name \"com.apple.coreservices.launchservicesd\") (global-name "
    "\"com.apple.coreservices.quarantine-resolver\") (global-name \"com.apple.lsd.mapdb\") (global-name "
    "\"com.apple.lsd.modifydb\") (global-name-regex #\"^com\\.apple\\.pasteboard\") (global-name "
    "\"com.apple.securityd\") (global-name \"com.apple.SecurityServer\"))";

}  // namespace

// One write folder, no extra read files, a sandbox home and a user home. The user's home is denied
// for reading except its own entry and metadata below it, the root stays readable, and writing is
// denied except in the write list, the sandbox home, two temporary folders and a few device paths.
TEST(PerfilSandbox, TextoDoProjetoDeExemplo) {
    std::string p = gerar_perfil("/opt/node/bin/node", "/dados/preview", {"/dados/preview/sites/abc"}, {},
                                 "/dados/preview/casas/abc", "/home/ana");
    EXPECT_EQ(p,
              "(version 1)\n"
              "(allow default)\n"
              "(deny file-read* (subpath \"/home/ana\"))\n"
              "(allow file-read* (literal \"/home/ana\"))\n"
              "(allow file-read-metadata (subpath \"/home/ana\"))\n"
              "(allow file-read* (subpath \"/dados/preview\"))\n"
              "(deny file-write*)\n"
              "(allow file-write* (subpath \"/dados/preview/sites/abc\") (subpath \"/dados/preview/casas/abc\") "
              "(subpath \"/private/var/folders\") (subpath \"/private/tmp\") (literal \"/dev/null\") (literal "
              "\"/dev/tty\") (regex #\"^/dev/fd/\"))\n" +
                  CAUDA);
    // Counting the lines: version, allow default, three home lines, root read, deny write and
    // allow write make 8, and the tail adds 5, giving 13 lines and so 12 line ends.
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 12);  // thirteen lines, no line end after the last
}

// Extra read files follow the root as literals, in the given order. The write folders come first
// in the write rule, then the sandbox home, then the system temporary folders.
TEST(PerfilSandbox, ListasDeLeituraEEscritaEmOrdem) {
    std::string p = gerar_perfil("/opt/node/bin/node", "/dados/preview", {"/e/1", "/e/2", "/e/3"},
                                 {"/l/a.json", "/l/b.json"}, "/casa", "/home/ana");
    EXPECT_NE(p.find("(allow file-read* (subpath \"/dados/preview\") (literal \"/l/a.json\") (literal "
                     "\"/l/b.json\"))\n"),
              std::string::npos);
    EXPECT_NE(p.find("(allow file-write* (subpath \"/e/1\") (subpath \"/e/2\") (subpath \"/e/3\") (subpath "
                     "\"/casa\") (subpath \"/private/var/folders\")"),
              std::string::npos);
}

TEST(PerfilSandbox, AspasEBarrasSaoEscapadas) {
    // Only a quote and a backslash get a backslash in front, so /a"b\c becomes /a\"b\\c.
    EXPECT_EQ(escapar_caminho("/a\"b\\c"), "/a\\\"b\\\\c");
    EXPECT_EQ(escapar_caminho(std::string("/x\xff")), "/x\xEF\xBF\xBD");  // invalid UTF-8 replaced

    // Every path argument is escaped, including the node path in both exec literals and the
    // node_modules subpath built from the root.
    std::string p = gerar_perfil("/p\"q/node", "/r\\s", {"/w\"x"}, {"/l\\\"m"}, "/c", "/home/u\"v\\w");
    EXPECT_NE(p.find("(deny file-read* (subpath \"/home/u\\\"v\\\\w\"))"), std::string::npos);
    EXPECT_NE(p.find("(allow file-read* (subpath \"/r\\\\s\") (literal \"/l\\\\\\\"m\"))"), std::string::npos);
    EXPECT_NE(p.find("(allow file-write* (subpath \"/w\\\"x\")"), std::string::npos);
    EXPECT_NE(p.find("(literal \"/p\\\"q/node\") (literal \"/p\\\"q/node\") (subpath \"/r\\\\s/node_modules\")"),
              std::string::npos);

    std::string s;
    // anexar_subpath appends a leading space and the escaped subpath filter to the string it is
    // given.
    anexar_subpath(s, "/a\"b");
    EXPECT_EQ(s, " (subpath \"/a\\\"b\")");

    // The launcher reads back exactly the paths that were written.
    auto lido = sandbox::ler_perfil(p);
    ASSERT_TRUE(lido) << lido.error();
    // The parser undoes the escaping, so the parsed paths equal the raw inputs byte for byte.
    EXPECT_EQ(lido->pasta_negada, "/home/u\"v\\w");
    // Three read entries: the home literal, the root subpath, then the extra read file.
    ASSERT_EQ(lido->leitura.size(), 3u);
    EXPECT_EQ(lido->leitura[2].caminho, "/l\\\"m");
    EXPECT_EQ(lido->escrita.front().caminho, "/w\"x");
}

// A program reached through a symbolic link gets two exec literals, the link and its resolved
// target, so it may start by either name.
TEST(PerfilSandbox, ProgramaPorLigacaoSimbolicaPodeCorrerPelosDoisCaminhos) {
    teste::PastaTemp t;
    fs::create_directories(t / "instalacao/bin");
    teste::escrever(t / "instalacao/bin/node", "#!/bin/sh\n");
    fs::create_directories(t / "bin");
    fs::create_symlink(t / "instalacao/bin/node", t / "bin/node");
    std::string p = gerar_perfil(t / "bin/node", "/r", {"/w"}, {}, "/c", "/h");
    // The expected target is canonicalised too, because the temporary folder's own path may itself
    // pass through links.
    std::string real = fs::canonical(t / "instalacao/bin/node").string();
    EXPECT_NE(p.find("(allow process-exec (literal \"" + (t / "bin/node").string() + "\") (literal \"" + real +
                     "\")"),
              std::string::npos)
        << p;
}

// SEGREDO_DA_APP is set only to show that the caller's environment does not pass into the
// command's environment map.
TEST(ComandoSandbox, LancadorPerfilEAmbienteVazio) {
    teste::VariavelAmbiente home("HOME", "/home/dona");
    teste::VariavelAmbiente tmp("TMPDIR", "/var/tmp/app");
    teste::VariavelAmbiente segredo("SEGREDO_DA_APP", "nao-passa");
    auto c = montar_comando_sandbox("/opt/node/bin/node", "/dados/preview", {"/dados/preview/sites/abc"},
                                    {"/dados/preview/package.json"}, "/dados/preview/casas/abc");
    ASSERT_EQ(c.argv.size(), 4u);
    // The launcher is looked up beside the running executable, not through SELV_PASTA_BINARIOS.
    EXPECT_EQ(fs::path(c.argv[0]), fs::read_symlink("/proc/self/exe").parent_path() / "selv-sandbox");
    EXPECT_EQ(c.argv[1], "-p");
    // The profile's denied folder comes from the caller's HOME (/home/dona), not from the sandbox
    // home passed as the last argument.
    EXPECT_EQ(c.argv[2], gerar_perfil("/opt/node/bin/node", "/dados/preview", {"/dados/preview/sites/abc"},
                                      {"/dados/preview/package.json"}, "/dados/preview/casas/abc", "/home/dona"));
    EXPECT_EQ(c.argv[3], "/opt/node/bin/node");
    ASSERT_TRUE(c.ambiente.has_value());
    std::map<std::string, std::string> esperado{{"HOME", "/dados/preview/casas/abc"},
                                                {"XDG_CONFIG_HOME", "/dados/preview/casas/abc/.config"},
                                                {"TMPDIR", "/var/tmp/app"},
                                                {"LANG", "en_US.UTF-8"}};
    // HOME and XDG_CONFIG_HOME point into the sandbox home, TMPDIR is copied from the caller, and
    // LANG is fixed; nothing else is present.
    EXPECT_EQ(*c.ambiente, esperado);

    definir_path(c, "/opt/node/bin/node");
    // definir_path adds PATH alone, taking the map from 4 entries to 5.
    EXPECT_EQ(c.ambiente->size(), 5u);
    EXPECT_EQ(c.ambiente->at("PATH"), montar_path("/opt/node/bin/node"));
}

TEST(ComandoSandbox, SemHomeOSlotFicaVazioOuVemDaContaDoUtilizador) {
    teste::VariavelAmbiente home("HOME", nullptr);
    // With HOME unset, the denied folder comes from pasta_usuario, and the check accepts whatever
    // that returns, even when it is empty.
    std::string conta = pasta_usuario();  // the account database's home, or empty
    auto c = montar_comando_sandbox("/n", "/r", {"/w"}, {}, "/c");
    EXPECT_NE(c.argv[2].find("(deny file-read* (subpath \"" + escapar_caminho(conta) + "\"))"), std::string::npos);
}

TEST(ComandoSandbox, Path) {
    struct Caso {
        const char* node;
        const char* path;  // nullptr: unset
        std::string esperado;
    };
    // montar_path joins the program's folder, a colon and the caller's PATH. For example,
    // /opt/node/bin/node with /usr/bin:/bin gives /opt/node/bin:/usr/bin:/bin. An unset PATH
    // leaves a trailing colon, and a bare name gives an empty folder and so a leading colon. A
    // PATH that is not valid UTF-8 is dropped whole, while an invalid program folder is repaired
    // in place.
    const Caso casos[] = {
        {"/opt/node/bin/node", "/usr/bin:/bin", "/opt/node/bin:/usr/bin:/bin"},
        {"/opt/node/bin/node", nullptr, "/opt/node/bin:"},
        {"node", "/usr/bin", ":/usr/bin"},
        {"/opt/node/bin/node", "/usr/\xff", "/opt/node/bin:"},
        {"/n\xff/node", "/bin", "/n\xEF\xBF\xBD:/bin"},
    };
    for (const auto& c : casos) {
        // The guard lives for one iteration, so each case sees only its own PATH.
        teste::VariavelAmbiente path("PATH", c.path);
        EXPECT_EQ(montar_path(c.node), c.esperado) << c.node;
    }
}

TEST(ComandoSandbox, CasaDoProjetoComConfig) {
    teste::PastaTemp t;
    teste::VariavelAmbiente dados("XDG_DATA_HOME", t.caminho().string());
    // The sandbox home for a project id sits under XDG_DATA_HOME in a fixed subfolder, with
    // .config created inside it.
    fs::path casa = preparar_casa("0123456789abcdef01234567");
    EXPECT_EQ(casa, t.caminho() / "com.selvarine.desktop/preview/casas/0123456789abcdef01234567");
    EXPECT_TRUE(fs::is_directory(casa / ".config"));
    EXPECT_EQ(preparar_casa("0123456789abcdef01234567"), casa);  // asked again: still fine
}

// ---- the launcher's reading of profiles ----

TEST(LeituraPerfil, PerfilGeradoELido) {
    // The same inputs as the command test, parsed back the way the launcher reads them.
    std::string p = gerar_perfil("/opt/node/bin/node", "/dados/preview", {"/dados/preview/sites/abc"},
                                 {"/dados/preview/package.json"}, "/dados/preview/casas/abc", "/home/ana");
    auto r = sandbox::ler_perfil(p);
    ASSERT_TRUE(r) << r.error();
    // leitura_restrita is set by the presence of a deny file-read* rule.
    EXPECT_TRUE(r->leitura_restrita);
    EXPECT_EQ(r->pasta_negada, "/home/ana");
    // Formats each filter as "S" (subpath) or "L" (literal) plus its path, so whole lists compare
    // in order.
    auto nomes = [](const std::vector<sandbox::Filtro>& v) {
        std::vector<std::string> s;
        for (auto& f : v) s.push_back((f.subpath ? "S " : "L ") + f.caminho);
        return s;
    };
    EXPECT_EQ(nomes(r->leitura),
              (std::vector<std::string>{"L /home/ana", "S /dados/preview", "L /dados/preview/package.json"}));
    EXPECT_TRUE(r->escrita_restrita);
    // The ^/dev/fd/ regex in the generated write rule is accepted but is not among the write
    // filters, which hold 6 entries.
    EXPECT_EQ(nomes(r->escrita),
              (std::vector<std::string>{"S /dados/preview/sites/abc", "S /dados/preview/casas/abc",
                                        "S /private/var/folders", "S /private/tmp", "L /dev/null", "L /dev/tty"}));
    EXPECT_TRUE(r->execucao_restrita);
    // The duplicate program literal is kept as written; the parser does not merge entries.
    EXPECT_EQ(nomes(r->execucao),
              (std::vector<std::string>{"L /opt/node/bin/node", "L /opt/node/bin/node",
                                        "S /dados/preview/node_modules", "S /dados/preview/node"}));
    // The generated profile has no network rule, so neither network flag is set.
    EXPECT_FALSE(r->rede_bind_negada);
    EXPECT_FALSE(r->rede_connect_negada);
}

TEST(LeituraPerfil, Rede) {
    const struct {
        const char* regra;
        bool bind, connect;
    } casos[] = {{"(deny network*)", true, true},
                 {"(deny network-outbound)", false, true},
                 {"(deny network-bind)", true, false}};
    for (const auto& c : casos) {
        // A line starting with ";" is skipped as a comment.
        auto r = sandbox::ler_perfil(std::string("(version 1)\n(allow default)\n; comment\n") + c.regra);
        ASSERT_TRUE(r) << c.regra << ": " << r.error();
        EXPECT_EQ(r->rede_bind_negada, c.bind) << c.regra;
        EXPECT_EQ(r->rede_connect_negada, c.connect) << c.regra;
    }
}

TEST(LeituraPerfil, PerfisRecusados) {
    // Each text is paired with a part of the error it must produce. The version line must come
    // first, followed by allow default. An allow for reading, writing or running must follow its
    // deny. Denied reading takes exactly one subpath, denied writing takes no filters, any allow
    // of the network is refused, and a write regex other than the generated one is refused.
    const std::pair<const char*, const char*> casos[] = {
        {"", "perfil vazio"},
        {"(version 2)", "(version 1)"},
        {"(allow default)", "(version 1)"},
        {"(version 1)\n(allow default", "falta"},
        {"(version 1))", "esperava"},
        {"(version 1)\n(allow (default))", "não reconhecida"},
        {"(version 1)\n(allow file-read* (subpath \"/x))", "aspas"},
        {"(version 1)\n(allow file-read* (subpath \"/x\\n\"))", "escape"},
        {"(version 1)\n(deny default)", "(allow default)"},
        {"(version 1)\n(allow file-write* (subpath \"/x\"))", "antes da recusa"},
        {"(version 1)\n(allow file-read* (subpath \"/x\"))", "antes da recusa"},
        {"(version 1)\n(allow process-exec (literal \"/x\"))", "antes da recusa"},
        {"(version 1)\n(deny file-write*)\n(allow file-write* (regex #\"^/home/\"))", "filtro de escrita"},
        {"(version 1)\n(deny file-write*)\n(allow file-write*)", "sem caminhos"},
        {"(version 1)\n(deny file-write* (subpath \"/x\"))", "não leva filtros"},
        {"(version 1)\n(deny file-read* (literal \"/x\"))", "subpath"},
        {"(version 1)\n(deny file-read* (subpath \"/x\"))\n(allow file-read* (subpath /x))", "filtro de leitura"},
        {"(version 1)\n(deny file-read* (subpath \"/x\"))\n(allow file-read* (prefix \"/x\"))", "filtro de leitura"},
        {"(version 1)\n(allow network*)", "rede"},
        {"(version 1)\n(deny network* (remote tcp \"*:80\"))", "rede"},
        {"(version 1)\n(allow file-link*)", "não reconhecida"},
        {"(version 1)\n(permit default)", "não reconhecida"},
        {"(version 1)\nallow", "esperava"},
        {"(version 1)\n(deny mach-lookup (path \"/x\"))", "serviço"},
    };
    for (const auto& [texto, erro] : casos) {
        auto r = sandbox::ler_perfil(texto);
        ASSERT_FALSE(r) << texto;
        // The check matches a substring, so the wording around each key part may change freely.
        EXPECT_NE(r.error().find(erro), std::string::npos) << texto << " -> " << r.error();
    }
}

TEST(LeituraPerfil, PastasTemporariasDoMacOS) {
    using V = std::vector<std::string>;
    // A path is mapped only when /private/tmp is followed by "/" or ends there; /private/tmpx is
    // left as it is. The rest of the path is kept, so /private/tmp/a/b becomes /tmp/a/b.
    EXPECT_EQ(sandbox::caminhos_linux("/private/tmp", "/run/user/1000/tmp"), V{"/tmp"});
    EXPECT_EQ(sandbox::caminhos_linux("/private/tmp/a/b", ""), V{"/tmp/a/b"});
    EXPECT_EQ(sandbox::caminhos_linux("/private/tmpx", ""), V{"/private/tmpx"});
    // /private/var/folders maps to the given temporary folder only when it is that exact path and
    // the folder is not empty; deeper paths, or an empty folder, give nothing.
    EXPECT_EQ(sandbox::caminhos_linux("/private/var/folders", "/run/user/1000/tmp"), V{"/run/user/1000/tmp"});
    EXPECT_EQ(sandbox::caminhos_linux("/private/var/folders", ""), V{});
    EXPECT_EQ(sandbox::caminhos_linux("/private/var/folders/xy/T", "/t"), V{});
    EXPECT_EQ(sandbox::caminhos_linux("/dados/x", "/t"), V{"/dados/x"});
}

TEST(LeituraPerfil, PlanoConformeAVersaoDoLandlock) {
    // montar_plano takes the parsed profile, the temporary folder that stands for
    // /private/var/folders, the Landlock version, and optionally the loader files.
    auto perfil = sandbox::ler_perfil(gerar_perfil("/n", "/r", {"/w"}, {}, "/c", "/home/ana"));
    ASSERT_TRUE(perfil);
    using namespace sandbox::acesso;
    // Returns the access mask of the rule for that exact path, or 0 when the plan has no such
    // rule.
    auto regra = [](const sandbox::Plano& p, const std::string& c) -> std::uint64_t {
        for (auto& r : p.regras)
            if (r.caminho == c) return r.acesso;
        return 0;
    };

    auto v1 = sandbox::montar_plano(*perfil, "/var/tmp/app", 1);
    ASSERT_TRUE(v1);
    // Rights that version 1 does not know are left out of the handled set, since asking for them
    // there would fail.
    EXPECT_EQ(v1->tratado_fs & (REFER | TRUNCATE), 0u);  // unknown to version 1: never asked for
    EXPECT_EQ(v1->tratado_rede, 0u);

    auto v3 = sandbox::montar_plano(*perfil, "/var/tmp/app", 3);
    ASSERT_TRUE(v3);
    // At version 3 the handled set is read, execute and the write rights that version knows.
    EXPECT_EQ(v3->tratado_fs, LEITURA | EXECUTE | escrita(3));
    EXPECT_EQ(regra(*v3, "/w"), LEITURA | escrita(3));
    // /private/tmp became /tmp, and the folder passed for /private/var/folders became a write rule
    // too.
    EXPECT_EQ(regra(*v3, "/tmp"), LEITURA | escrita(3));
    EXPECT_EQ(regra(*v3, "/var/tmp/app"), LEITURA | escrita(3));
    EXPECT_EQ(regra(*v3, "/r"), LEITURA);
    // The root's node_modules may run but gets no read rule of its own; reading it comes from the
    // root's LEITURA rule.
    EXPECT_EQ(regra(*v3, "/r/node_modules"), EXECUTE);
    // The program itself may run and be read as a file, which is what mapping it needs.
    EXPECT_EQ(regra(*v3, "/n"), EXECUTE | READ_FILE);
    // System folders such as /usr/lib and /etc are added as read-only even though the profile does
    // not list them.
    EXPECT_EQ(regra(*v3, "/usr/lib"), LEITURA);
    EXPECT_EQ(regra(*v3, "/etc"), LEITURA);
    // No system folder may run, nor be read where programs live.
    for (const char* pasta : {"/usr", "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/libexec"})
        EXPECT_EQ(regra(*v3, pasta), 0u) << pasta;
    // Only the program and the two folders under the root may carry EXECUTE; no other rule in the
    // plan may run.
    for (auto& r : v3->regras) EXPECT_TRUE(!(r.acesso & EXECUTE) || r.caminho == "/n" || r.caminho == "/r/node_modules" ||
                                           r.caminho == "/r/node") << r.caminho;
    // Below version 6 no scopes are asked for.
    EXPECT_EQ(v3->escopos, 0u);
    EXPECT_EQ(regra(*v3, "/home/ana"), READ_DIR | READ_FILE);  // the literal entry; left out when it is a folder
    // Every /private path was translated, so none reaches the kernel.
    for (auto& r : v3->regras) EXPECT_FALSE(r.caminho.starts_with("/private")) << r.caminho;

    // The folder whose reading is denied takes the system's folders inside it with it.
    auto em_usr = sandbox::ler_perfil("(version 1)\n(deny file-read* (subpath \"/usr\"))");
    ASSERT_TRUE(em_usr);
    // When the denied folder holds system folders, they lose their added read rule, while /etc
    // outside it keeps its own.
    auto p = sandbox::montar_plano(*em_usr, "", 3);
    ASSERT_TRUE(p);
    EXPECT_EQ(regra(*p, "/usr/lib"), 0u);
    EXPECT_EQ(regra(*p, "/usr/share"), 0u);
    EXPECT_EQ(regra(*p, "/etc"), LEITURA);

    // The loader files may run and be read; from version 6 the scopes keep
    // abstract sockets and signals inside.
    auto v6 = sandbox::montar_plano(*perfil, "", 6, {"/lib/ld.so"});
    ASSERT_TRUE(v6);
    // Loaders passed as the fourth argument get the same rights as the program: execute and read.
    EXPECT_EQ(regra(*v6, "/lib/ld.so"), EXECUTE | READ_FILE);
    EXPECT_EQ(v6->escopos, ESCOPO_UNIX_ABSTRATO | ESCOPO_SINAL);
    // Version 5 takes the same loaders but still gets no scopes.
    auto v5 = sandbox::montar_plano(*perfil, "", 5, {"/lib/ld.so"});
    ASSERT_TRUE(v5);
    EXPECT_EQ(v5->escopos, 0u);

    auto rede = sandbox::ler_perfil("(version 1)\n(deny network-outbound)");
    ASSERT_TRUE(rede);
    auto sem = sandbox::montar_plano(*rede, "", 3);
    // A network deny needs version 4, so at version 3 the plan fails instead of dropping the rule
    // without a word.
    ASSERT_FALSE(sem);
    EXPECT_NE(sem.error().find("rede"), std::string::npos);
    auto com = sandbox::montar_plano(*rede, "", 4);
    ASSERT_TRUE(com);
    // network-outbound handles only TCP connect, so binding stays free.
    EXPECT_EQ(com->tratado_rede, NET_CONNECT_TCP);
}

// ---- the launcher program ----

TEST(Lancador, RecusaSemExecutarNada) {
    teste::PastaTemp t;
    fs::path marca = t / "correu";
    // No arguments, an unknown option, an unrecognised rule and an unclosed parenthesis: each must
    // stop before touch runs.
    const std::vector<std::vector<std::string>> casos = {
        {LANCADOR},
        {LANCADOR, "-x", "(version 1)", "/bin/touch", marca.string()},
        {LANCADOR, "-p", "(version 1)\n(allow file-link*)", "/bin/touch", marca.string()},
        {LANCADOR, "-p", "(version 1", "/bin/touch", marca.string()},
    };
    for (const auto& argv : casos) {
        comum::OpcoesProcesso o;
        o.argv = argv;
        auto r = comum::executar(o);
        ASSERT_TRUE(r) << r.error();
        // 126 is the status for a refusal made before the program starts, with the message on
        // standard error under the launcher's prefix.
        EXPECT_EQ(r->status, 126) << argv.size();
        EXPECT_TRUE(r->erro.starts_with("selv-sandbox: ")) << r->erro;
        EXPECT_FALSE(fs::exists(marca));
    }
}

namespace {
// Declared ahead so the tests placed before its definition can call it.
bool landlock_disponivel(std::string& porque);
}

TEST(Lancador, PerfilSemRestricoesCorre) {
    std::string porque;
    if (!landlock_disponivel(porque)) GTEST_SKIP() << porque;
    comum::OpcoesProcesso o;
    // With nothing restricted, the arguments must arrive unchanged; "b c" stays a single argument,
    // as the output shows.
    o.argv = {LANCADOR, "-p", "(version 1)\n(allow default)", "/bin/echo", "a", "b c"};
    auto r = comum::executar(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 0) << r->erro;
    EXPECT_EQ(r->saida, "a b c\n");
}

namespace {

bool landlock_disponivel(std::string& porque) {
    // abi_landlock yields the version or an errno, which becomes the reason for the skip.
    auto abi = sandbox::abi_landlock();
    if (!abi) {
        porque = std::string("Landlock indisponível neste kernel: ") + std::strerror(abi.error());
        return false;
    }
    return true;
}

// A folder outside the temporary folders (which every profile may write),
// removed with the object.
class PastaForaDoTmp {
public:
    PastaForaDoTmp() {
        // The build folder, unless it lies in /tmp (a clone there): then /var/tmp,
        // which no profile maps (the tests point TMPDIR into the folder itself).
        std::string base = SELV_PASTA_BINARIOS;
        // rfind with position 0 can only match at the start, so this is a prefix test for /tmp/.
        if (base == "/tmp" || base.rfind("/tmp/", 0) == 0) base = "/var/tmp";
        std::string modelo = base + "/sandbox-teste-XXXXXX";
        // mkdtemp rewrites the XXXXXX in the string's own buffer, so after success modelo holds
        // the name of the folder it created.
        if (!mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp");
        p_ = modelo;
    }
    ~PastaForaDoTmp() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(p_, ec);
    }
    fs::path operator/(const std::string& n) const { return p_ / n; }

private:
    fs::path p_;
};

// A shell command that prints the one line of a file with the shell's own
// reading (no other program may run in the sandbox); it fails when the file
// cannot be opened.
std::string ler_sh(const fs::path& arq) {
    // The `|| [ -n "$l" ]` keeps a last line that has no line end. The redirection fails when the
    // file cannot be opened, so the whole command fails. printf adds no line end, so two reads
    // join; for example "conteudo-da-raiz" followed by "ok" prints conteudo-da-raizok.
    return "{ IFS= read -r l || [ -n \"$l\" ]; } < '" + arq.string() + "' && printf %s \"$l\"";
}

struct Cenario {
    // Declared first, so it is built before the paths below that are derived from it; member order
    // matters here.
    PastaForaDoTmp base;
    fs::path home = base / "home";      // the user's home: reading denied
    fs::path raiz = home / "preview";   // sandbox root, inside the home as the data folder is
    fs::path dentro = raiz / "sites/abc";
    fs::path casa = raiz / "casas/abc";
    fs::path fora = base / "fora";      // neither listed nor temporary
    fs::path tmp = base / "tmp";        // the application's temporary folder
    Cenario() {
        // node_modules/.bin is created so a runnable script can sit under the root, next to one in
        // the writable site folder.
        for (auto& p : {dentro, casa / ".config", fora, tmp, raiz / "node_modules/.bin"}) fs::create_directories(p);
        teste::escrever(home / "segredo.txt", "segredo-da-home");
        teste::escrever(fora / "legivel.txt", "conteudo-de-fora");
        teste::escrever(raiz / "pacote.txt", "conteudo-da-raiz");
        for (auto& s : {dentro / "prog.sh", raiz / "node_modules/.bin/prog.sh"}) {
            teste::escrever(s, "#!/bin/sh\necho correu\n");
            // owner_all makes both scripts executable, so a refusal to run them can only come from
            // the sandbox.
            fs::permissions(s, fs::perms::owner_all);
        }
    }
    // Runs sh -c SCRIPT under the profile of this scenario (extra profile lines appended).
    comum::Resultado correr(const std::string& script, const std::string& extra = {}) {
        // HOME becomes the denied folder of the profile, and TMPDIR is what the command copies
        // into its environment.
        teste::VariavelAmbiente h("HOME", home.string());
        teste::VariavelAmbiente t("TMPDIR", tmp.string());
        auto c = montar_comando_sandbox("/bin/sh", raiz, {dentro}, {}, casa);
        c.argv[0] = LANCADOR;
        // argv[2] is the profile text, so extra adds rules after the generated ones.
        c.argv[2] += extra;
        c.argv.push_back("-c");
        c.argv.push_back(script);
        // The node path only sets the first folder of PATH (/usr/bin), where the shell finds its
        // commands.
        definir_path(c, "/usr/bin/node");
        auto r = comum::executar(c);
        EXPECT_TRUE(r) << r.error();
        // On failure an empty result is returned, so the caller's checks fail instead of reading a
        // missing value.
        return r ? *r : comum::Resultado{};
    }
};

}  // namespace

TEST(Lancador, LandlockImpoeOPerfil) {
    std::string porque;
    if (!landlock_disponivel(porque)) GTEST_SKIP() << porque;
    Cenario c;

    // Writing where the profile allows it: the listed folder, the sandbox home,
    // the sandbox's own temporary folder (not the application's).
    auto r = c.correr("echo ok > '" + (c.dentro / "a.txt").string() + "' && echo ok > '" +
                      (c.casa / ".config/b.txt").string() + "' && echo ok > \"$TMPDIR/c.txt\" && echo ok > /dev/null && " +
                      ler_sh(c.raiz / "pacote.txt") + " && " + ler_sh("/tmp/c.txt"));
    // Inside, TMPDIR is /tmp, the sandbox's own, so c.txt is readable back as /tmp/c.txt yet never
    // appears in the application's folder.
    EXPECT_EQ(r.status, 0) << r.erro;
    EXPECT_EQ(teste::ler(c.dentro / "a.txt"), "ok\n");
    EXPECT_EQ(teste::ler(c.casa / ".config/b.txt"), "ok\n");
    // pacote.txt is readable under the root, and the file written to the sandbox's /tmp reads back
    // as "ok".
    EXPECT_EQ(r.saida, "conteudo-da-raizok");
    EXPECT_FALSE(fs::exists(c.tmp / "c.txt"));

    // Writing anywhere else is refused.
    for (const auto& alvo : {c.fora / "x.txt", c.home / "x.txt", c.raiz / "x.txt", c.tmp / "x.txt"}) {
        // An unlisted folder, the denied home, the read-only root and the application's unmapped
        // temporary folder.
        auto w = c.correr("echo x > '" + alvo.string() + "'");
        EXPECT_NE(w.status, 0) << alvo;
        EXPECT_FALSE(fs::exists(alvo)) << alvo;
    }

    // Reading the home (outside the root) and folders not listed is refused.
    for (const auto& alvo : {c.home / "segredo.txt", c.fora / "legivel.txt"}) {
        // The home is denied and fora is outside every rule, so both reads must fail with no
        // output.
        auto l = c.correr(ler_sh(alvo));
        EXPECT_NE(l.status, 0) << alvo;
        EXPECT_EQ(l.saida, "") << alvo;
    }

    // The home's own listing stays closed too: a rule on it would open the
    // listing of every folder below it (the pattern stays unexpanded).
    auto lista = c.correr("set -- '" + c.home.string() + "'/*; [ -e \"$1\" ] && echo \"$1\"");
    // When the listing is refused the pattern stays literal, `[ -e ]` fails, and nothing is
    // printed.
    EXPECT_NE(lista.status, 0);
    EXPECT_EQ(lista.saida, "");

    // Programs run from the root's node_modules, not from a writable folder.
    auto e1 = c.correr("'" + (c.raiz / "node_modules/.bin/prog.sh").string() + "'");
    // node_modules under the root carries EXECUTE in the plan.
    EXPECT_EQ(e1.status, 0) << e1.erro;
    EXPECT_EQ(e1.saida, "correu\n");
    auto e2 = c.correr("'" + (c.dentro / "prog.sh").string() + "'");
    // The site folder is writable but has no EXECUTE, so a script written there cannot start.
    EXPECT_NE(e2.status, 0);
    EXPECT_EQ(e2.saida, "");
}

TEST(Lancador, AmbienteDoProcessoSandboxado) {
    std::string porque;
    if (!landlock_disponivel(porque)) GTEST_SKIP() << porque;
    Cenario c;
    teste::VariavelAmbiente segredo("TOKEN_DA_APP", "nao-passa");
    teste::VariavelAmbiente h("HOME", c.home.string());
    teste::VariavelAmbiente t("TMPDIR", c.tmp.string());
    // /usr/bin/env prints the sandboxed environment, so the check sees exactly what the program
    // receives.
    auto cmd = montar_comando_sandbox("/usr/bin/env", c.raiz, {c.dentro}, {}, c.casa);
    cmd.argv[0] = LANCADOR;
    definir_path(cmd, "/opt/node/bin/node");
    auto r = comum::executar(cmd);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 0) << r->erro;
    std::set<std::string> linhas;
    std::istringstream in(r->saida);
    for (std::string l; std::getline(in, l);) linhas.insert(l);
    // TOKEN_DA_APP is absent, and TMPDIR is /tmp even though the caller's TMPDIR was c.tmp; five
    // variables in all.
    EXPECT_EQ(linhas, (std::set<std::string>{"HOME=" + c.casa.string(), "XDG_CONFIG_HOME=" + (c.casa / ".config").string(),
                                             "TMPDIR=/tmp", "LANG=en_US.UTF-8",
                                             "PATH=" + montar_path("/opt/node/bin/node")}));
}

TEST(Lancador, RecusaDeRede) {
    auto abi = sandbox::abi_landlock();
    if (!abi) GTEST_SKIP() << "Landlock indisponível neste kernel";
    // Network rules need Landlock version 4, matching the plan's refusal below that.
    if (*abi < 4) GTEST_SKIP() << "o Landlock deste kernel (versão " << *abi << ") não restringe a rede";
    // bash is used for its /dev/tcp redirection, which opens a TCP connection without any other
    // program.
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "sem /bin/bash para abrir a ligação";

    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    // Port 0 left in the address lets the kernel choose a free port, which getsockname then reads
    // back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 8), 0);
    socklen_t n = sizeof a;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
    const std::string ligar = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(a.sin_port)) + " && echo ligado";

    Cenario c;
    auto correr_bash = [&](const std::string& extra) {
        teste::VariavelAmbiente h("HOME", c.home.string());
        teste::VariavelAmbiente t("TMPDIR", c.tmp.string());
        auto cmd = montar_comando_sandbox("/bin/bash", c.raiz, {c.dentro}, {}, c.casa);
        cmd.argv[0] = LANCADOR;
        cmd.argv[2] += extra;
        // --noprofile and --norc keep bash from reading startup files that the sandbox would
        // refuse.
        cmd.argv.insert(cmd.argv.end(), {"--noprofile", "--norc", "-c", ligar});
        auto r = comum::executar(cmd);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : comum::Resultado{};
    };
    // The application's profile leaves the network open, but the host's
    // loopback services lie outside the sandbox's own network; a profile
    // that denies the network is refused by Landlock before that.
    auto livre = correr_bash("");
    // With the network open the connection still fails, with "Connection refused", because the
    // listener is on the host's loopback.
    EXPECT_NE(livre.status, 0);
    EXPECT_NE(livre.erro.find("Connection refused"), std::string::npos) << livre.erro;
    auto negada = correr_bash("\n(deny network-outbound)");
    EXPECT_NE(negada.status, 0);
    EXPECT_EQ(negada.saida, "");
    // The deny rule stops the connect before the lack of a listener matters, so the error is
    // "Permission denied".
    EXPECT_NE(negada.erro.find("Permission denied"), std::string::npos) << negada.erro;
    ::close(s);
}

// ---- what the launcher adds beyond the profile's file rules ----

namespace {

// A helper program that runs one probe named by its first argument and prints "feito" or
// "recusado" plus an errno name.
const std::string HOSTIL = SELV_PASTA_BINARIOS "/sandbox_hostil";

// Runs PROGRAM ARGS under the application's profile of the scenario, in its
// site folder; extra profile lines appended; abi_maxima makes a test build of
// the launcher act as on a kernel of that Landlock version (0: none).
comum::Resultado no_sandbox(Cenario& c, const std::string& programa, const std::vector<std::string>& args,
                            const std::string& extra = {}, std::optional<int> abi_maxima = std::nullopt) {
    teste::VariavelAmbiente h("HOME", c.home.string());
    teste::VariavelAmbiente t("TMPDIR", c.tmp.string());
    auto cmd = montar_comando_sandbox(programa, c.raiz, {c.dentro}, {}, c.casa);
    cmd.argv[0] = LANCADOR;
    cmd.argv[2] += extra;
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // The working folder is the site folder, so relative paths used by the programs land there.
    cmd.pasta = c.dentro.string();
    definir_path(cmd, programa);
    // Set only in the command's environment map, so the variable reaches the launcher and never
    // the test process itself.
    if (abi_maxima) (*cmd.ambiente)["SELV_SANDBOX_ABI_MAXIMA"] = std::to_string(*abi_maxima);
    auto r = comum::executar(cmd);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : comum::Resultado{};
}

// A listening Unix socket of the test (by path, or abstract when the name
// does not begin with "/"); no connection may ever reach it.
class Escuta {
public:
    explicit Escuta(const std::string& nome) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const bool abstrato = !nome.starts_with("/");
        // Two bytes are reserved: the leading zero of an abstract name, or the ending zero of a
        // path.
        if (nome.size() + 2 > sizeof a.sun_path) throw std::runtime_error("nome de socket longo demais: " + nome);
        // The address was zero-filled, so for an abstract name sun_path[0] stays zero and the name
        // starts at index 1.
        std::memcpy(a.sun_path + (abstrato ? 1 : 0), nome.data(), nome.size());
        // The length covers the name exactly, plus the leading zero when abstract, and no ending
        // zero. For example, a 14-character abstract name gives offsetof plus 15.
        auto n = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nome.size() + (abstrato ? 1 : 0));
        // Throws when the socket, bind or listen failed, so a test never runs without its
        // listener.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("socket de escuta: " + std::string(std::strerror(errno)));
    }
    ~Escuta() { ::close(fd_); }
    bool alguem_ligou() const {
        // The socket is non-blocking, so accept4 returns -1 at once when nothing is waiting, and
        // any connection found is closed.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
        return c >= 0;
    }

private:
    int fd_ = -1;
};

// A process of the test's own (outside every sandbox), waiting to be signalled.
class Vitima {
public:
    Vitima() {
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child only waits in pause, so it stays alive until a signal ends it.
            for (;;) ::pause();
        }
    }
    ~Vitima() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    bool viva() const {
        int st = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs.
        return ::waitpid(pid_, &st, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

TEST(Lancador, SaidasQueOPerfilNaoCobre) {
    std::string porque;
    if (!landlock_disponivel(porque)) GTEST_SKIP() << porque;
    // Safe to dereference here, since landlock_disponivel has just succeeded.
    const int abi = *sandbox::abi_landlock();
    const bool build_teste = selv_config::BUILD_TESTE;
    Cenario c;
    // Unix sockets of other programs: in the user's home, in /tmp and in /run
    // (where the session bus, the display and the agents keep theirs), and an
    // abstract one; the sandbox's own in its site folder.
    const std::string sufixo = std::to_string(::getpid());
    const std::string na_home = (c.home / "app.sock").string();
    const std::string no_tmp = "/tmp/selv-teste-" + sufixo + ".sock";
    const std::string pasta_tmp = "/tmp/selv-teste-" + sufixo;  // a folder of sockets, as the display's
    const std::string na_pasta_tmp = pasta_tmp + "/agente";
    fs::create_directories(pasta_tmp);
    const std::string no_run = "/run/selv-teste-" + sufixo + ".sock";
    const std::string proprio = (c.dentro / "app.sock").string();
    const std::string nome_abstrato = "selv-teste-" + sufixo;
    std::vector<std::unique_ptr<Escuta>> de_fora;
    for (const auto& n : {na_home, no_tmp, na_pasta_tmp, nome_abstrato}) de_fora.push_back(std::make_unique<Escuta>(n));
    // /run takes a listener only when the test may write there.
    const bool com_run = ::access("/run", W_OK) == 0;
    if (com_run) de_fora.push_back(std::make_unique<Escuta>(no_run));
    Escuta do_sandbox(proprio);
    struct Apagar {
        std::vector<std::string> v;
        ~Apagar() {
            for (auto& p : v) {
                std::error_code ec;
                fs::remove_all(p, ec);
            }
        }
    } apagar{{no_tmp, no_run, pasta_tmp}};
    Vitima vitima;
    const fs::path da_raiz = c.raiz / "pacote.txt";  // readable, not writable
    const fs::path meu = c.dentro / "meu.txt";       // writable

    struct Caso {
        std::vector<std::string> args;
        int abi_maxima;  // 0: the kernel's own
        std::string esperado;
    };
    // Each case names a probe, a forced Landlock version (0: none) and the expected output line.
    // Outside sockets look missing (ENOENT), the host's abstract socket refuses, and the victim's
    // pid is not found. The sandbox's own socket and a socket pair work. memfd, io_uring and
    // truncating a read-only file are refused.
    std::vector<Caso> casos = {
        {{"unix", na_home}, 0, "recusado ENOENT\n"},
        {{"unix", no_tmp}, 0, "recusado ENOENT\n"},
        // Other namespaces: the host's abstract sockets and processes are not
        // there, whatever the kernel's Landlock version.
        {{"abstrato", nome_abstrato}, 0, "recusado ECONNREFUSED\n"},
        {{"sinal", std::to_string(vitima.pid())}, 0, "recusado ESRCH\n"},
        {{"unix", na_pasta_tmp}, 0, "recusado ENOENT\n"},
        {{"unix", proprio}, 0, "feito\n"},
        {{"par"}, 0, "feito\n"},
        {{"memfd"}, 0, "recusado EPERM\n"},
        {{"memfd-selado"}, 0, "recusado EACCES\n"},
        {{"io_uring"}, 0, "recusado ENOSYS\n"},
        {{"truncar", da_raiz.string()}, 0, "recusado EACCES\n"},
        {{"abrir-truncando", da_raiz.string()}, 0, "recusado EACCES\n"},
    };
    // Truncation is governed from Landlock 3, so a writable file may only be cut on such kernels.
    if (abi >= 3) casos.push_back({{"truncar", meu.string()}, 0, "feito\n"});
    if (com_run) casos.push_back({{"unix", no_run}, 0, "recusado ENOENT\n"});
    if (build_teste) {
        // As on Debian 12's own kernel (Landlock 2, which does not govern
        // truncation): the filter refuses truncation by path, even where
        // writing is allowed; a descriptor opened for writing may be cut.
        for (const auto& alvo : {da_raiz, meu}) {
            casos.push_back({{"truncar", alvo.string()}, 2, "recusado EACCES\n"});
            casos.push_back({{"abrir-truncando", alvo.string()}, 2, "recusado EACCES\n"});
        }
        casos.push_back({{"ftruncar", meu.string()}, 2, "feito\n"});
        casos.push_back({{"unix", na_home}, 2, "recusado ENOENT\n"});
        casos.push_back({{"abstrato", nome_abstrato}, 2, "recusado ECONNREFUSED\n"});
    }
    for (const auto& caso : casos) {
        // The file is rewritten before each case, so each truncation probe starts from the same
        // content.
        teste::escrever(meu, "conteudo");
        auto r = no_sandbox(c, HOSTIL, caso.args, {},
                            caso.abi_maxima ? std::optional<int>(caso.abi_maxima) : std::nullopt);
        EXPECT_EQ(r.saida, caso.esperado) << caso.args[0] << " (ABI " << caso.abi_maxima << "): " << r.erro;
        // The launcher reports the lower of the kernel's version and the forced one. For example,
        // a kernel at 6 forced to 2 must print "Landlock ABI 2".
        const int abi_efetiva = caso.abi_maxima ? std::min(abi, caso.abi_maxima) : abi;
        EXPECT_TRUE(r.erro.starts_with("selv-sandbox: Landlock ABI " + std::to_string(abi_efetiva)))
            << r.erro;
    }
    // Checked after all cases, so no probe reached an outside socket or killed the victim at any
    // point.
    for (const auto& e : de_fora) EXPECT_FALSE(e->alguem_ligou());
    EXPECT_TRUE(do_sandbox.alguem_ligou());
    EXPECT_TRUE(vitima.viva());
    // The truncation probes on the read-only file left its content untouched.
    EXPECT_EQ(teste::ler(da_raiz), "conteudo-da-raiz");
}

TEST(Lancador, SoCorremOsProgramasDoPerfilEOCarregador) {
    std::string porque;
    if (!landlock_disponivel(porque)) GTEST_SKIP() << porque;
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "sem /usr/bin/node";
    Cenario c;
    // A program written into the project, and the same one in the root's node_modules.
    fs::copy_file(HOSTIL, c.dentro / "copiado");
    fs::copy_file(HOSTIL, c.raiz / "node_modules/.bin/hostil");
    // The loader that node needs, found from its program headers.
    auto carregador = sandbox::interpretador_elf("/usr/bin/node");
    ASSERT_TRUE(carregador);
    // Runs each argv with spawnSync and prints one line per case: "erro" plus the code when
    // spawning failed, otherwise the status and the standard output as JSON.
    teste::escrever(c.dentro / "sondar.js", R"JS(
const { spawnSync } = require('node:child_process');
for (const [programa, ...args] of JSON.parse(process.argv[2])) {
  const r = spawnSync(programa, args);
  const saida = r.stdout ? r.stdout.toString() : '';
  console.log(r.error ? 'erro ' + r.error.code : 'status ' + r.status + ' ' + JSON.stringify(saida));
}
)JS");
    struct Caso {
        std::vector<std::string> argv;
        std::string esperado;
        std::string listado;  // the result when the profile also lists HOSTIL as runnable
    };
    std::vector<Caso> casos = {
        {{"/bin/sh", "-c", "echo fora"}, "erro EACCES", ""},
        {{"/usr/bin/env", "echo", "fora"}, "erro EACCES", ""},
        {{(c.dentro / "copiado").string(), "ola"}, "erro EACCES", ""},
        // The loader may run (every dynamic program needs it) but cannot read a
        // system program to map it.
        {{*carregador, "/bin/sh", "-c", "echo fora"}, "status 127 \"\"", ""},
        {{(c.raiz / "node_modules/.bin/hostil").string(), "ola"}, "status 0 \"ola\\n\"", ""},
        // A build tree under /tmp is out of sight: the sandbox's /tmp is its own.
        {{HOSTIL, "ola"}, HOSTIL.starts_with("/tmp/") ? "erro ENOENT" : "erro EACCES", "status 0 \"ola\\n\""},
    };
    if (fs::exists("/usr/bin/python3")) casos.push_back({{"/usr/bin/python3", "-c", "print('fora')"}, "erro EACCES", ""});
    nlohmann::json lista = nlohmann::json::array();
    for (const auto& k : casos) lista.push_back(k.argv);

    // The second pass appends an exec rule for HOSTIL; only a case with a non-empty listado
    // changes its expected line.
    for (const bool listado : {false, true}) {
        const std::string extra = listado ? "\n(allow process-exec (literal \"" + HOSTIL + "\"))" : "";
        // sondar.js is found relative to the working folder, the site folder.
        auto r = no_sandbox(c, "/usr/bin/node", {"sondar.js", lista.dump()}, extra);
        ASSERT_EQ(r.status, 0) << r.erro;
        std::istringstream in(r.saida);
        for (const auto& k : casos) {
            std::string linha;
            std::getline(in, linha);
            // Lines are read in case order, since sondar.js prints exactly one line per case.
            EXPECT_EQ(linha, listado && !k.listado.empty() ? k.listado : k.esperado) << k.argv[0];
        }
    }
}

TEST(Lancador, NodeCorreComFilhosEEscreveNoSite) {
    std::string porque;
    if (!landlock_disponivel(porque)) GTEST_SKIP() << porque;
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "sem /usr/bin/node";
    Cenario c;
    // A child through pipes (spawn), one through an IPC channel (fork): both
    // ride on socketpair(); each writes in the site folder.
    teste::escrever(c.dentro / "eco.js", R"JS(
process.on('message', (m) => { require('node:fs').writeFileSync('ipc.txt', m); process.send('eco:' + m); process.exit(0); });
)JS");
    teste::escrever(c.dentro / "pai.js", R"JS(
const { spawn, fork } = require('node:child_process');
const fs = require('node:fs');
const filho = spawn(process.execPath, ['-e',
  "process.stdin.on('data', (d) => { require('node:fs').writeFileSync('tubo.txt', d); process.stdout.write('eco:' + d); })"],
  { stdio: ['pipe', 'pipe', 'inherit'] });
let saida = '';
filho.stdout.on('data', (d) => { saida += d; });
filho.on('exit', (codigo) => {
  const ipc = fork('eco.js');
  ipc.on('message', (m) => {
    fs.writeFileSync('pai.txt', saida + ' ' + m);
    console.log('tubo ' + codigo + ' ' + saida + ' ipc ' + m);
  });
  ipc.send('ola');
});
filho.stdin.end('ola');
)JS");
    // The relative file names in the scripts resolve in the site folder, the working folder that
    // no_sandbox sets.
    auto r = no_sandbox(c, "/usr/bin/node", {"pai.js"});
    EXPECT_EQ(r.status, 0) << r.erro;
    EXPECT_EQ(r.saida, "tubo 0 eco:ola ipc eco:ola\n");
    EXPECT_EQ(teste::ler(c.dentro / "tubo.txt"), "ola");
    EXPECT_EQ(teste::ler(c.dentro / "ipc.txt"), "ola");
    EXPECT_EQ(teste::ler(c.dentro / "pai.txt"), "eco:ola eco:ola");
    // Standard error must begin with the launcher's version line for the kernel's own version,
    // since no version is forced here.
    EXPECT_TRUE(r.erro.starts_with("selv-sandbox: Landlock ABI " + std::to_string(*sandbox::abi_landlock())))
        << r.erro;
}

TEST(Lancador, SemLandlockDizPorque) {
    // Forcing a version needs the variable that only a test build of the launcher reads.
    if (!selv_config::BUILD_TESTE) GTEST_SKIP() << "needs a test build of the launcher";
    Cenario c;
    // Acting as on a kernel without Landlock: nothing runs, and the one line
    // on standard error says why.
    auto sem = no_sandbox(c, HOSTIL, {"ola"}, {}, 0);
    EXPECT_EQ(sem.status, 126);
    EXPECT_EQ(sem.saida, "");
    EXPECT_EQ(sem.erro, "selv-sandbox: Landlock indisponível neste sistema; o programa não foi executado\n");
}

TEST(Carregador, InterpreteDoPrograma) {
    auto sh = sandbox::interpretador_elf("/bin/sh");
    ASSERT_TRUE(sh);
    // The loader is given as an absolute path to a regular file.
    EXPECT_TRUE(sh->starts_with("/")) << *sh;
    EXPECT_TRUE(fs::is_regular_file(*sh)) << *sh;
    // The loader list names it resolved, once.
    auto lista = sandbox::carregadores({"/bin/sh", "/bin/sh"});
    // The same program listed twice yields its loader once, in resolved form.
    EXPECT_EQ(std::count(lista.begin(), lista.end(), fs::canonical(*sh).string()), 1);
    // Every entry is already canonical.
    for (const auto& l : lista) EXPECT_EQ(fs::canonical(l).string(), l);

    // Files that are not a dynamic program of this machine, or lie about their
    // program headers, give no loader.
    teste::PastaTemp t;
    // The test's own executable serves as a valid ELF file that each case corrupts.
    std::string elf = teste::ler(fs::read_symlink("/proc/self/exe"));
    ASSERT_GT(elf.size(), 64u);
    // Returns a copy of that file with bytes overwritten at one offset; each case changes the
    // header field named by its label.
    auto com = [&](std::size_t pos, std::string bytes) {
        std::string e = elf;
        e.replace(pos, bytes.size(), bytes);
        return e;
    };
    const std::pair<const char*, std::string> casos[] = {
        {"texto", "#!/bin/sh\necho\n"},
        {"vazio", ""},
        {"cabecalho cortado", elf.substr(0, 40)},
        {"classe desconhecida", com(4, std::string(1, '\x07'))},
        {"ordem de bytes trocada", com(5, std::string(1, '\x02'))},
        {"cabecalhos fora do arquivo", com(32, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8))},
        {"tamanho de cabecalho errado", com(54, std::string("\x10\x00", 2))},
    };
    for (const auto& [nome, conteudo] : casos) {
        teste::escrever(t / "f", conteudo);
        EXPECT_FALSE(sandbox::interpretador_elf((t / "f").string())) << nome;
    }
    // A path that does not exist also yields no loader.
    EXPECT_FALSE(sandbox::interpretador_elf((t / "nao-existe").string()));
}
