// Node.js lookup and download, the package decision and one installation.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "comum/ajustes.hpp"
#include "comum/digest.hpp"
#include "comum/processo.hpp"
#include "comum/texto.hpp"
#include "fixtures/fixtures.hpp"
#include "nuxt/apoio_nuxt.hpp"
#include "preview_local/falhas.hpp"
#include "preview_local/node.hpp"

using namespace preview_local;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A "node" that prints the given text on standard output.
fs::path node_falso(const fs::path& pasta, const std::string& saida) {
    // Creating the folder first lets callers name nested places such as a root's usr/local/bin,
    // which need not exist yet.
    fs::create_directories(pasta);
    fs::path p = pasta / "node";
    // printf with '%s' writes the text exactly as given; a newline inside it is a real newline
    // inside the single-quoted shell string, so the script prints it too, and an empty text prints
    // nothing.
    teste::escrever(p, "#!/bin/sh\nprintf '%s' '" + saida + "'\n");
    // Replaces the mode with read, write and execute for the owner only, so the script can be run
    // as a program through its shebang line.
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// Each case pairs what a "--version" might print with the major and minor expected from it:
// repeated or plus-prefixed leading v's still parse ("vv22.1.0" gives 22.1), a bare "22" has no
// minor, "v22.x.0" keeps 22 but drops the minor, and a minus sign, letters in the major or a major
// too large for unsigned give nothing.
TEST(NodeSistema, VersaoLidaDaSaida) {
    struct Caso {
        std::string saida;
        std::optional<unsigned> major;
        std::optional<unsigned> menor;
    } casos[] = {
        {"v20.11.1\n", 20u, 11u},       {"  v22.3.0  ", 22u, 3u},          {"22", 22u, std::nullopt},
        {"vv22.1.0", 22u, 1u},           {"v+24.0.0", 24u, 0u},             {"v22.13", 22u, 13u},
        {"v22.x.0", 22u, std::nullopt},  {"v18.19.0", 18u, 19u},            {"", std::nullopt, std::nullopt},
        {"node", std::nullopt, std::nullopt}, {"v-20.1", std::nullopt, std::nullopt},
        {"v2x.1", std::nullopt, std::nullopt}, {"v99999999999.0", std::nullopt, std::nullopt},
    };
    // Both parsers run on each text: versao_node must have a value exactly when major_node does,
    // and its minor is compared only then.
    for (const auto& c : casos) {
        EXPECT_EQ(major_node(c.saida), c.major) << "'" << c.saida << "'";
        auto v = versao_node(c.saida);
        ASSERT_EQ(v.has_value(), c.major.has_value()) << "'" << c.saida << "'";
        if (v) {
            // The minor may be empty on success, as in "22" or "v22.x.0".
            EXPECT_EQ(v->menor, c.menor) << "'" << c.saida << "'";
        }
    }
}

// pnpm needs 22.13 or later: 20, 21 and early 22 releases are refused like 25.
TEST(NodeSistema, VersoesAceitas) {
    // An empty minor stands for an output that named no minor; it is refused at 22, where only
    // 22.13 and later pass, but accepted at 24, where any minor does.
    struct Caso {
        unsigned major;
        std::optional<unsigned> menor;
        bool aceita;
    } casos[] = {
        {19, 9, false}, {20, 19, false}, {21, 7, false}, {22, 0, false},  {22, 12, false}, {22, std::nullopt, false},
        {22, 13, true}, {22, 23, true},  {23, 0, true},  {24, 11, true},  {24, std::nullopt, true},
        {25, 0, false}, {0, 0, false},
    };
    // The accepted range traced by the cases: 22.13 up to any 24.x; 19 to 21, 22.0 to 22.12 and 25
    // onwards are refused, as is 0.0.
    for (const auto& c : casos)
        EXPECT_EQ(versao_aceita({c.major, c.menor}), c.aceita)
            << c.major << "." << (c.menor ? std::to_string(*c.menor) : "?");
}

// Each case gets its own fake node in a folder of its own and is looked up as the only candidate,
// so the result shows whether that output alone is accepted; "22\n" fails because it names no
// minor, "vv22.14.0\n" passes as in the parser cases.
TEST(NodeSistema, PrimeiroCandidatoAceito) {
    teste::PastaTemp t;
    struct Caso {
        std::string saida;
        bool aceito;
    } casos[] = {
        {"v18.19.0\n", false}, {"v20.11.1\n", false}, {"v20.20.2\n", false}, {"v22.12.0\n", false},
        {"v22.13.0\n", true},  {"v22.23.4\n", true},  {"v23.1.0\n", true},   {"v24.1.0\n", true},
        {"v25.0.0\n", false},  {"22\n", false},       {"vv22.14.0\n", true}, {"", false},
        {"lixo\n", false},
    };
    // The counter gives each case a fresh folder (c0, c1, ...), so no script of an earlier case is
    // found again.
    int i = 0;
    for (const auto& c : casos) {
        // The fake node prints the case's text as its version.
        fs::path n = node_falso(t / ("c" + std::to_string(i++)), c.saida);
        EXPECT_EQ(buscar_node_sistema({n}).has_value(), c.aceito) << "'" << c.saida << "'";
    }
    // Order: a missing path is skipped, v18 and v20 (Debian's) refused, the
    // first accepted one wins.
    fs::path v18 = node_falso(t / "a", "v18.19.0\n");
    // The folder names are arbitrary; only the printed version decides acceptance.
    fs::path v20 = node_falso(t / "b", "v20.11.1\n");
    fs::path v22 = node_falso(t / "d", "v22.13.1\n");
    fs::path v24 = node_falso(t / "e", "v24.0.0\n");
    // v22 and v24 are both acceptable, yet v22 is expected: the first accepted candidate in list
    // order wins, not the newest.
    auto r = buscar_node_sistema({t / "nao-existe" / "node", v18, v20, v22, v24});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, v22);
    // Only refused candidates: none, so the private Node.js is used.
    EXPECT_FALSE(buscar_node_sistema({v18, v20}));
    // A file that cannot be run is skipped.
    fs::path inerte = t / "inerte" / "node";
    fs::create_directories(inerte.parent_path());
    // The file holds an accepted version string as text but is neither executable nor a script
    // with a shebang, so it cannot be run; getting v22 back shows that a candidate counts only by
    // what it prints when run, not by what it contains.
    teste::escrever(inerte, "v22.13.0");
    EXPECT_EQ(buscar_node_sistema({inerte, v22}), v22);
}

// Node.js as Linux installs it: the system-wide places are looked at, the
// one in /usr/local first (the Node.js archives and "n" put theirs there, over
// the distribution's in /usr/bin); a version manager's in the home, which the
// sandbox hides, and another platform's package manager are not.
TEST(NodeSistema, LugaresDoLinux) {
    // Each case lists fake nodes to create under a temporary root and the one the lookup should
    // pick, if any.
    struct Caso {
        const char* nome;
        std::vector<std::pair<std::string, std::string>> nodes;  // path under the root, its "--version"
        std::optional<std::string> achado;                       // under the root; nothing: the private one
    } casos[] = {
        {"distribution", {{"usr/bin/node", "v22.13.1"}}, "usr/bin/node"},
        {"archive or n", {{"usr/local/bin/node", "v24.1.0"}}, "usr/local/bin/node"},
        {"/usr/local before /usr/bin", {{"usr/local/bin/node", "v23.0.0"}, {"usr/bin/node", "v22.14.0"}},
         "usr/local/bin/node"},
        {"an old one in /usr/local is passed over", {{"usr/local/bin/node", "v18.19.0"}, {"usr/bin/node", "v22.14.0"}},
         "usr/bin/node"},
        {"another platform's package manager", {{"opt/homebrew/bin/node", "v22.14.0"}}, std::nullopt},
        {"version managers in the home",
         {{"casa/.nvm/versions/node/v22.14.0/bin/node", "v22.14.0"},
          {"casa/.local/share/fnm/aliases/default/bin/node", "v22.14.0"},
          {"casa/.volta/bin/node", "v22.14.0"}},
         std::nullopt},
        {"only a refused one", {{"usr/bin/node", "v20.19.2"}}, std::nullopt},
    };
    // HOME is pointed at a folder under each case's root so that the version managers' places in
    // the home are real files the lookup could find; the old value is kept to be restored after
    // the cases.
    const char* antes = std::getenv("HOME");
    const std::string casa_antes = antes ? antes : "";
    // A fresh root per case keeps one case's fake nodes from being seen in the next.
    for (const auto& c : casos) {
        teste::PastaTemp t;
        ::setenv("HOME", (t / "casa").c_str(), 1);
        for (const auto& [caminho, versao] : c.nodes) node_falso((t / caminho).parent_path(), versao + "\n");
        // candidatos_node_sistema takes the root under which the system places are looked up, so
        // the cases never touch the machine's own /usr.
        auto achado = buscar_node_sistema(candidatos_node_sistema(t.caminho()));
        // The expected path is under the root; with no expected path the lookup must find nothing,
        // which means the private Node.js would be used.
        if (c.achado) {
            EXPECT_EQ(achado, t / *c.achado) << c.nome;
        } else {
            EXPECT_FALSE(achado) << c.nome << ": " << achado.value_or("");
        }
    }
    // Restores HOME as it was, or removes it if it was unset, so later tests run with the
    // environment they started with.
    if (antes) ::setenv("HOME", casa_antes.c_str(), 1);
    else ::unsetenv("HOME");
    // On the machine itself the root is "/".
    for (const auto& n : candidatos_node_sistema()) EXPECT_TRUE(n.is_absolute()) << n;
}

// corepack is the one of the installation that the Node.js belongs to: the
// folder beside its "bin", or, for a link to a Node.js archive unpacked
// elsewhere, beside the target's; nothing is taken from another platform's
// places.
TEST(NodeSistema, CorepackDaInstalacao) {
    // The corepack script's place inside an installation, relative to the installation's folder.
    const fs::path script = "lib/node_modules/corepack/dist/corepack.js";
    // The Node.js archive unpacked where its own instructions for Linux put it.
    const std::string arquivo = "usr/local/lib/nodejs/node-v22.14.0-linux-x64";
    // In each case /usr/bin/node is a symbolic link to the archive's bin/node; the scripts named
    // by the case are then written under their installations.
    struct Caso {
        const char* nome;
        std::vector<std::string> scripts;  // installations (under the root) that hold a corepack
        std::string esperado;              // the installation whose script is given
    } casos[] = {
        {"beside the executable", {"usr", arquivo}, "usr"},
        {"beside the link's target", {arquivo}, arquivo},
        {"nowhere: the executable's own place, which the run then names", {}, "usr"},
    };
    // Traced: with corepack in both usr and the archive, usr's is taken (beside the link itself);
    // with it only in the archive, the link's target decides; with it nowhere, the path beside the
    // executable is still returned, for the run to name when it fails.
    for (const auto& c : casos) {
        teste::PastaTemp t;
        fs::path alvo = node_falso(t / arquivo / "bin", "v22.14.0\n");
        fs::create_directories(t / "usr/bin");
        fs::create_symlink(alvo, t / "usr/bin/node");
        for (const auto& s : c.scripts) teste::escrever(t / s / script, "// corepack\n");
        // weakly_canonical on both sides resolves any symbolic links in the existing part of the
        // paths, so a path reached through the link equals the same path written through its
        // target.
        fs::path achado = script_corepack(t / "usr/bin/node");
        EXPECT_EQ(fs::weakly_canonical(achado), fs::weakly_canonical(t / c.esperado / script)) << c.nome;
        // Nothing may come from another platform's places under /opt, whatever the case.
        EXPECT_FALSE(achado.string().starts_with("/opt/")) << c.nome << ": " << achado;
    }
}

// A summary keeps only the two dependency lists as "d" and "v"; "name" is dropped, a missing
// devDependencies becomes null, and nlohmann::json's default object type sorts keys, so "a" is
// dumped before "nuxt".
TEST(Dependencias, ResumoEIgualdade) {
    teste::PastaTemp t;
    teste::escrever(t / "package.json", R"({"name":"x","dependencies":{"nuxt":"^3.0.0","a":"1"}})");
    auto d = ler_dependencias(t.caminho());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->dump(), R"({"d":{"a":"1","nuxt":"^3.0.0"},"v":null})");
    // A manifest that does not parse gives no summary, nor does a missing one.
    teste::escrever(t / "package.json", "{não é json");
    EXPECT_FALSE(ler_dependencias(t.caminho()));
    fs::remove(t / "package.json");
    EXPECT_FALSE(ler_dependencias(t.caminho()));
    // A manifest behind a symbolic link has no summary.
    teste::escrever(t / "real.json", R"({"dependencies":{}})");
    // The linked file holds a valid manifest, so the refusal comes from the link itself, not from
    // its contents.
    fs::create_symlink(t / "real.json", t / "package.json");
    EXPECT_FALSE(ler_dependencias(t.caminho()));

    // json_iguais compares values, not texts: object key order does not matter, but array order
    // does, an integer 1 differs from a float 1.0, a string "1" from the number 1, and an empty
    // object from null.
    struct Caso {
        const char* a;
        const char* b;
        bool iguais;
    } casos[] = {
        {R"({"x":1,"y":[1,"a"]})", R"({"y":[1,"a"],"x":1})", true},
        {R"({"x":1})", R"({"x":1.0})", false},
        {R"({"x":1.5})", R"({"x":1.5})", true},
        {R"({"x":-1})", R"({"x":-1})", true},
        {R"({"x":1})", R"({"x":-1})", false},
        {R"({"d":null,"v":null})", R"({"v":null,"d":null})", true},
        {R"({"d":{}})", R"({"d":null})", false},
        {R"([1,2])", R"([2,1])", false},
        {R"("1")", R"(1)", false},
    };
    // Both sides are parsed from text so each case reads as the JSON it stands for.
    for (const auto& c : casos)
        EXPECT_EQ(json_iguais(json::parse(c.a), json::parse(c.b)), c.iguais) << c.a << " vs " << c.b;
}

// Each case builds a preview folder P and a site folder S from its fields and checks which of the
// four package origins, or which error, decidir_pacotes gives.
TEST(Dependencias, DecisaoDosPacotes) {
    const std::string lista = R"({"dependencies":{"nuxt":"3.1.0"},"devDependencies":{"ts":"5"}})";
    const std::string mesma_em_outra_ordem = R"({"devDependencies":{"ts":"5"},"name":"b","dependencies":{"nuxt":"3.1.0"}})";
    const std::string outra = R"({"dependencies":{"nuxt":"3.1.0"},"devDependencies":{"ts":"5.1"}})";
    // A dependencies value nested 200,000 arrays deep, far beyond any real manifest; the cases
    // below expect it to be refused without a crash, wherever it appears.
    const std::string fundo = R"({"dependencies":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    // Builds a marker in the same "d"/"v" form as the summary of ResumoEIgualdade, so a marker
    // made from a manifest counts as current for that manifest.
    auto resumo = [](const std::string& m) {
        return json{{"d", json::parse(m).value("dependencies", json())}, {"v", json::parse(m).value("devDependencies", json())}}
            .dump();
    };
    // compartilhado is P/package.json, nuxt_compartilhado creates P/node_modules/nuxt, site is
    // S/package.json, marcador is S/node_modules/.selv-deps.json and nuxt_proprio creates
    // S/node_modules/nuxt; an empty optional leaves that file out.
    struct Caso {
        const char* nome;
        std::optional<std::string> compartilhado;  // P/package.json
        bool nuxt_compartilhado;
        std::optional<std::string> site;  // S/package.json
        std::optional<std::string> marcador;
        bool nuxt_proprio;
        // Traced: same lists in another order with an extra "name" use the shared installation; a
        // shared folder without nuxt is installed whatever its manifest says; different lists need
        // a current marker and the project's own nuxt to be used, and otherwise are installed into
        // S; a P with nuxt but no manifest also sends the project to its own installation.
        std::expected<OrigemPacotes, std::string> esperado;
    } casos[] = {
        {"sem manifesto", lista, true, std::nullopt, std::nullopt, false,
         std::unexpected(std::string("site sem package.json"))},
        {"manifesto que não é JSON", lista, true, std::string("{\"dependencies\": {\"nuxt\": 3.1.0}}"),
         std::nullopt, false, std::unexpected(std::string("package.json não é JSON válido: linha 1, coluna 30"))},
        {"manifesto cortado", lista, true, std::string("{\"dependencies\": {\n  \"nuxt\": \"3.1.0\""), std::nullopt,
         false, std::unexpected(std::string("package.json não é JSON válido: linha 2, coluna 18"))},
        {"P sem nuxt", std::nullopt, false, lista, std::nullopt, false, OrigemPacotes::InstalarCompartilhada},
        {"P com outro manifesto mas sem nuxt", outra, false, lista, std::nullopt, false,
         OrigemPacotes::InstalarCompartilhada},
        {"mesmas listas", lista, true, mesma_em_outra_ordem, std::nullopt, false, OrigemPacotes::UsarCompartilhada},
        {"outras listas, sem marcador", lista, true, outra, std::nullopt, true, OrigemPacotes::InstalarPropria},
        {"marcador atual", lista, true, outra, resumo(outra), true, OrigemPacotes::UsarPropria},
        {"marcador atual sem nuxt", lista, true, outra, resumo(outra), false, OrigemPacotes::InstalarPropria},
        {"marcador antigo", lista, true, outra, resumo(lista), true, OrigemPacotes::InstalarPropria},
        {"marcador ilegível", lista, true, outra, std::string("{"), true, OrigemPacotes::InstalarPropria},
        {"P sem manifesto", std::nullopt, true, lista, std::nullopt, false, OrigemPacotes::InstalarPropria},
        // Hostile files from the project: nesting deeper than any real manifest is refused, nothing crashes.
        {"manifesto do site aninhado demais", lista, true, fundo, std::nullopt, false,
         std::unexpected(std::string("site sem package.json"))},
        {"marcador aninhado demais", lista, true, outra, fundo, true, OrigemPacotes::InstalarPropria},
        {"P aninhado demais", fundo, true, lista, std::nullopt, false, OrigemPacotes::InstalarPropria},
    };
    // A fresh temporary tree per case, so no file of one case decides the next.
    for (const auto& c : casos) {
        teste::PastaTemp t;
        fs::path p = t / "preview", s = p / "sites" / "x";
        fs::create_directories(s);
        if (c.compartilhado) teste::escrever(p / "package.json", *c.compartilhado);
        // Only the folder is created: its presence is what counts as an installed nuxt here.
        if (c.nuxt_compartilhado) fs::create_directories(p / "node_modules" / "nuxt");
        if (c.site) teste::escrever(s / "package.json", *c.site);
        if (c.marcador) {
            // The marker lives inside S/node_modules, which must exist before it is written.
            fs::create_directories(s / "node_modules");
            teste::escrever(s / "node_modules" / ".selv-deps.json", *c.marcador);
        }
        if (c.nuxt_proprio) fs::create_directories(s / "node_modules" / "nuxt");
        // The expected value carries the error text for refused manifests, including the position
        // a parse error reports.
        EXPECT_EQ(decidir_pacotes(p, s), c.esperado) << c.nome;
    }
}

// ------------------------------------------------------------ unpacking

TEST(Desempacotar, ArquivoBomMantemPermissoesELinks) {
    // One archive with every kind of entry the unpacker must keep: a folder, an executable, a
    // plain file, a symbolic link written with a leading "./" and a hard link.
    teste::PastaTemp t;
    using T = teste::EntradaTar::Tipo;
    // Modes are given per entry: 0755 for the executable, 0644 for the plain file.
    auto tgz = teste::criar_tar_gz({
        {"pkg/", T::Pasta, "", 0755},
        {"pkg/bin/node", T::Arquivo, "#!/bin/sh\necho v22.23.4\n", 0755},
        {"pkg/lib/cli.js", T::Arquivo, "conteúdo", 0644},
        {"./pkg/bin/npm", T::Link, "../lib/cli.js"},
        {"pkg/lib/copia.js", T::LinkFisico, "pkg/lib/cli.js"},
    });
    fs::path destino = t / "node";
    // A file already at the destination with other contents; unpacking must replace it, as checked
    // just below.
    teste::escrever(destino / "pkg" / "lib" / "cli.js", "antigo");  // overwritten
    auto r = extrair_tar_gz(tgz, destino);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(teste::ler(destino / "pkg/lib/cli.js"), "conteúdo");
    // The hard link's copy reads the same contents as the file it names.
    EXPECT_EQ(teste::ler(destino / "pkg/lib/copia.js"), "conteúdo");
    EXPECT_TRUE(fs::is_symlink(destino / "pkg/bin/npm"));
    // The link's target is kept as written, relative, not turned into an absolute path.
    EXPECT_EQ(fs::read_symlink(destino / "pkg/bin/npm"), "../lib/cli.js");
    // The executable bit from the archive's 0755 survives unpacking.
    EXPECT_TRUE((fs::status(destino / "pkg/bin/node").permissions() & fs::perms::owner_exec) != fs::perms::none);
    comum::OpcoesProcesso o;
    // Running the unpacked script is the end-to-end check: its mode and contents both had to come
    // through for this output to appear.
    o.argv = {(destino / "pkg/bin/node").string()};
    auto saida = comum::executar(o);
    ASSERT_TRUE(saida);
    EXPECT_EQ(saida->saida, "v22.23.4\n");
}

// Every case's archive tries to place something outside the destination folder, or to write
// through a link; unpacking must fail and leave the file beside the folder untouched.
TEST(Desempacotar, EntradasQueSaemDaPastaSaoRecusadas) {
    using T = teste::EntradaTar::Tipo;
    // fora marks a path that must not exist after the attempt; recusa is the exact refusal text,
    // or nullptr when only the archive library's own guard refuses.
    struct Caso {
        const char* nome;
        // Traced: "pkg/../x.txt" would land inside the folder yet is refused anyway, so any ".."
        // step is enough; a hard link is reported by its target "../fora.txt", a symbolic link by
        // its own name.
        std::vector<teste::EntradaTar> entradas;
        const char* fora;  // a path (relative to the temporary folder) that must not appear
        // The refusal's text: the unpacker's own check must refuse, not only
        // libarchive's guard behind it (nullptr: that guard is the refusal).
        const char* recusa;
    } casos[] = {
        {"nome absoluto", {{"/tmp-selv-abs-teste", T::Arquivo, "x"}}, nullptr,
         "entrada fora da pasta no arquivo do Node: /tmp-selv-abs-teste"},
        {"ponto-ponto", {{"pkg/../../fora.txt", T::Arquivo, "x"}}, "fora.txt",
         "entrada fora da pasta no arquivo do Node: pkg/../../fora.txt"},
        {"ponto-ponto que volta para dentro", {{"pkg/../x.txt", T::Arquivo, "x"}}, nullptr,
         "entrada fora da pasta no arquivo do Node: pkg/../x.txt"},
        {"link absoluto", {{"pkg/l", T::Link, "/etc/passwd"}}, nullptr, "link fora da pasta no arquivo do Node: pkg/l"},
        {"link que sobe demais", {{"pkg/l", T::Link, "../../fora.txt"}}, nullptr,
         "link fora da pasta no arquivo do Node: pkg/l"},
        {"link com .. no meio", {{"pkg/a", T::Link, "."}, {"pkg/l", T::Link, "a/../../x"}}, nullptr,
         "link fora da pasta no arquivo do Node: pkg/l"},
        {"link físico para fora", {{"pkg/h", T::LinkFisico, "../fora.txt"}}, nullptr,
         "entrada fora da pasta no arquivo do Node: ../fora.txt"},
        {"escrita através de link", {{"pkg/", T::Pasta, "", 0755}, {"pkg/sai", T::Link, "."},
                                     {"pkg/sai/f.txt", T::Arquivo, "x"}}, "node/pkg/f.txt", nullptr},
    };
    // Each case gets a fresh temporary folder with fora.txt holding "original" next to the
    // destination t/node.
    for (const auto& c : casos) {
        teste::PastaTemp t;
        teste::escrever(t / "fora.txt", "original");
        auto r = extrair_tar_gz(teste::criar_tar_gz(c.entradas), t / "node");
        ASSERT_FALSE(r) << c.nome;
        if (c.recusa) {
            EXPECT_EQ(r.error(), c.recusa) << c.nome;
        }
        // Whatever the case, the file outside the destination keeps its contents.
        EXPECT_EQ(teste::ler(t / "fora.txt"), "original") << c.nome;
        if (c.fora) {
            // fora.txt always exists because it was written above, so the existence check only
            // applies to the other paths; for "fora.txt" the contents check above does the work,
            // and for the case writing through a link it proves node/pkg/f.txt was not created.
            EXPECT_FALSE(fs::exists(t / c.fora) && std::string(c.fora) != "fora.txt") << c.nome;
        }
    }
    // The absolute entry must not have been created at the filesystem root.
    EXPECT_FALSE(fs::exists("/tmp-selv-abs-teste"));
    // Not an archive at all.
    teste::PastaTemp t;
    // Input that is not gzip at all fails too, rather than unpacking nothing.
    EXPECT_FALSE(extrair_tar_gz("isto não é gzip", t / "node"));
}

TEST(Desempacotar, SomaNoIndice) {
    // a is 64 lower-case 'a's and b is 64 upper-case 'B's, both the length of a SHA-256 sum in
    // hex.
    std::string a(64, 'a'), b(64, 'B');
    std::string indice = a + "  node-v1-linux-x64.tar.xz\n" + b + "  node-v1-linux-x64.tar.gz\n" +
                         "curta  node-v1-darwin-x64.tar.gz\n";
    // The sum is returned in lower case: 64 'B's in the index come back as 64 'b's.
    EXPECT_EQ(soma_no_indice(indice, "node-v1-linux-x64.tar.gz"), std::string(64, 'b'));
    // Names are matched exactly, so the .tar.xz line is not taken for the .tar.gz one.
    EXPECT_EQ(soma_no_indice(indice, "node-v1-linux-x64.tar.xz"), a);
    // The darwin line's sum is not 64 hex characters, so that line yields nothing.
    EXPECT_FALSE(soma_no_indice(indice, "node-v1-darwin-x64.tar.gz"));
    // A prefix of a listed name does not match; the name must be the whole rest of the line.
    EXPECT_FALSE(soma_no_indice(indice, "node-v1-linux-x64.tar"));
}

// ------------------------------------------------------------ download

// The Node.js distribution over HTTPS on 127.0.0.1: files by path, every request counted.
class Distribuicao {
public:
    // An HTTPS server on the test certificate, so downloads go over TLS as they would to the real
    // distribution.
    Distribuicao()
        : srv_(teste::ambiente_nuxt().cert.caminho_cert.c_str(), teste::ambiente_nuxt().cert.caminho_chave.c_str()) {
        // Serves every path under /dist/; each request is counted before the lookup, so requests
        // answered with 404 are counted too.
        srv_.Get(R"(/dist/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on the server's threads while the test thread calls servir and
            // pedidos, so both maps are used only under m_.
            std::lock_guard lk(m_);
            ++pedidos_[req.path];
            auto it = arquivos_.find(req.path);
            if (it == arquivos_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        // Binding to any free port on the loopback address keeps parallel runs from clashing.
        porta_ = srv_.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks, so it runs on its own thread; the wait loop after it keeps the
        // first request from racing the server's start.
        t_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop makes listen_after_bind return, after which the thread can be joined; joining first
    // would never return.
    ~Distribuicao() {
        srv_.stop();
        t_.join();
    }
    // The base that SELV_HOST_NODE is set to; paths like /dist/... are appended to it.
    std::string host() const { return "https://127.0.0.1:" + std::to_string(porta_); }
    void servir(const std::string& caminho, std::string conteudo) {
        std::lock_guard lk(m_);
        arquivos_[caminho] = std::move(conteudo);
    }
    // operator[] gives 0 for a path never requested, since it inserts a zero count.
    int pedidos(const std::string& caminho) {
        std::lock_guard lk(m_);
        return pedidos_[caminho];
    }

private:
    // Fields are destroyed in reverse order, so the maps and mutex outlive the thread, which the
    // destructor has already joined.
    httplib::SSLServer srv_;
    int porta_ = 0;
    std::thread t_;
    std::mutex m_;
    std::map<std::string, std::string> arquivos_;
    std::map<std::string, int> pedidos_;
};

// Points the Node.js download at a local Distribuicao for each test.
class Download : public ::testing::Test {
protected:
    void SetUp() override {
        // SELV_HOST_NODE is honoured only in a test build, so the download tests are skipped
        // elsewhere.
        if (!ajustes::build_teste()) GTEST_SKIP() << "needs a test build (SELV_HOST_NODE)";
        teste::ambiente_nuxt();
        // The variable is set here, after dist exists and has its port; as a member declared after
        // dist, it is destroyed first, restoring the old value before the server stops.
        host_ = std::make_unique<teste::VariavelAmbiente>("SELV_HOST_NODE", dist.host());
    }
    // A minimal archive shaped like the real one: a top folder named after the version and
    // platform, a bin/node script that prints the version, and one more file.
    std::string arquivo() {
        using T = teste::EntradaTar::Tipo;
        return teste::criar_tar_gz({
            {"node-v22.23.4-linux-x64/bin/node", T::Arquivo, "#!/bin/sh\necho v22.23.4\n", 0755},
            {"node-v22.23.4-linux-x64/README.md", T::Arquivo, "node", 0644},
        });
    }
    // The path the download is expected to request for this version and platform, as
    // url_arquivo_node below confirms.
    static constexpr const char* CAMINHO = "/dist/v22.23.4/node-v22.23.4-linux-x64.tar.gz";
    static constexpr const char* SOMAS = "/dist/v22.23.4/SHASUMS256.txt";
    Distribuicao dist;
    std::unique_ptr<teste::VariavelAmbiente> host_;
};

// A full first download: checked against the sums list, unpacked, run, then found again without a
// second request.
TEST_F(Download, BaixaConfereEDesempacota) {
    teste::PastaTemp t;
    std::string tgz = arquivo();
    dist.servir(CAMINHO, tgz);
    // The list puts another platform's line with an all-zero sum first; the right line must be
    // picked by its file name, not by position.
    dist.servir(SOMAS, std::string(64, '0') + "  node-v22.23.4-darwin-x64.tar.gz\n" + comum::sha256_hex(tgz) +
                           "  node-v22.23.4-linux-x64.tar.gz\n");
    EXPECT_EQ(url_arquivo_node(), dist.host() + CAMINHO);
    // System candidates too old for pnpm (Debian 12's Node.js is a 20): the
    // private Node.js is downloaded as when there is none.
    fs::path v18 = node_falso(t / "sistema", "v18.19.0\n");
    fs::path v20 = node_falso(t / "debian", "v20.19.2\n");
    int avisos = 0;
    // Both system candidates are too old, so obter_node downloads; the callback announces the
    // download and is expected to run exactly once.
    auto r = obter_node(t / "preview", [&] { ++avisos; }, {v18, v20});
    ASSERT_TRUE(r) << r.error();
    // The result is the executable inside the unpacked top folder under preview/node.
    EXPECT_EQ(*r, t / "preview/node/node-v22.23.4-linux-x64/bin/node");
    EXPECT_EQ(avisos, 1);
    comum::OpcoesProcesso o;
    o.argv = {r->string(), "--version"};
    auto saida = comum::executar(o);
    ASSERT_TRUE(saida);
    EXPECT_EQ(saida->saida, "v22.23.4\n");
    // The next start finds it: no announcement, no download.
    auto de_novo = obter_node(t / "preview", [&] { ++avisos; }, {v18, v20});
    ASSERT_TRUE(de_novo);
    EXPECT_EQ(*de_novo, *r);
    EXPECT_EQ(avisos, 1);
    EXPECT_EQ(dist.pedidos(CAMINHO), 1);
}

// Several first starts at once in a fresh preview folder: one download, and
// each of them gets a complete Node.js, never one still being unpacked.
TEST_F(Download, PrimeirasPartidasAoMesmoTempoBaixamUmaVez) {
    // Four threads start obter_node together on the same empty preview folder.
    teste::PastaTemp t;
    using T = teste::EntradaTar::Tipo;
    // The executable comes first in the archive, a big file after it.
    const std::string grande(32u << 20, 'x');
    std::string tgz = teste::criar_tar_gz({
        {"node-v22.23.4-linux-x64/bin/node", T::Arquivo, "#!/bin/sh\necho v22.23.4\n", 0755},
        {"node-v22.23.4-linux-x64/lib/grande", T::Arquivo, grande, 0644},
    });
    dist.servir(CAMINHO, tgz);
    dist.servir(SOMAS, comum::sha256_hex(tgz) + "  node-v22.23.4-linux-x64.tar.gz\n");
    fs::path v20 = node_falso(t / "debian", "v20.19.2\n");
    // N threads, each with its own result slot and its own size seen.
    constexpr int N = 4;
    // Each slot is an optional because it stays empty until its thread fills it.
    std::vector<std::optional<std::expected<fs::path, std::string>>> r(N);
    std::vector<std::uintmax_t> visto(N, 0);
    // prontos is a start barrier: each thread counts itself in and spins until all N have arrived,
    // so the calls really overlap.
    std::atomic<int> prontos{0};
    std::atomic<int> avisos{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < N; ++i)
        ts.emplace_back([&, i] {
            ++prontos;
            while (prontos.load() < N) std::this_thread::yield();
            // Each thread has its own result slot; the announcement counter is shared and atomic.
            r[i] = obter_node(t / "preview", [&] { ++avisos; }, {v20});
            // What the start would run at once.
            std::error_code ec;
            // From .../bin/node two parents up is the top folder; file_size with an error code
            // returns the all-ones value on failure, which never equals the expected size, so a
            // missing file fails the check below.
            if (*r[i]) visto[i] = fs::file_size((*r[i])->parent_path().parent_path() / "lib/grande", ec);
        });
    // All threads are joined before any slot is read.
    for (auto& th : ts) th.join();
    for (int i = 0; i < N; ++i) {
        ASSERT_TRUE(*r[i]) << r[i]->error();
        EXPECT_EQ(**r[i], t / "preview/node/node-v22.23.4-linux-x64/bin/node");
        EXPECT_EQ(visto[i], grande.size()) << "start " << i << " got a Node.js still being unpacked";
    }
    // One archive request and one announcement for all four starts: the others waited and took the
    // finished installation.
    EXPECT_EQ(dist.pedidos(CAMINHO), 1);
    EXPECT_EQ(avisos.load(), 1);
    // Nothing half-unpacked stays beside it.
    for (const auto& e : fs::directory_iterator(t / "preview/node"))
        EXPECT_TRUE(e.path().filename() == "node-v22.23.4-linux-x64" || e.path().filename() == ".trava") << e.path();
}

// What an interrupted unpacking left in the place (the executable there, the
// rest missing) is not taken for an installed Node.js: it is downloaded again.
TEST_F(Download, NodeIncompletoBaixaDeNovo) {
    // A tree that looks installed (bin/node exists and runs) but lacks the rest must be downloaded
    // and unpacked again.
    teste::PastaTemp t;
    std::string tgz = arquivo();
    dist.servir(CAMINHO, tgz);
    dist.servir(SOMAS, comum::sha256_hex(tgz) + "  node-v22.23.4-linux-x64.tar.gz\n");
    const fs::path pasta = t / "preview/node/node-v22.23.4-linux-x64";
    // This executable prints "meio", so the version printed at the end shows it was replaced.
    teste::escrever(pasta / "bin/node", "#!/bin/sh\necho meio\n");
    fs::permissions(pasta / "bin/node", fs::perms::owner_all);
    // And an unpacking that a program ending cut short.
    teste::escrever(t / "preview/node/.parcial-AbC123/node-v22.23.4-linux-x64/README.md", "meio");
    int avisos = 0;
    // An empty candidate list means no system Node.js is considered at all.
    auto r = obter_node(t / "preview", [&] { ++avisos; }, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(avisos, 1);
    EXPECT_EQ(dist.pedidos(CAMINHO), 1);
    // The README appears only through a new unpacking, since the incomplete tree never had it.
    EXPECT_TRUE(fs::exists(pasta / "README.md"));
    // The leftover partial folder is gone after the successful download.
    EXPECT_FALSE(fs::exists(t / "preview/node/.parcial-AbC123"));
    comum::OpcoesProcesso o;
    o.argv = {r->string(), "--version"};
    auto saida = comum::executar(o);
    ASSERT_TRUE(saida);
    EXPECT_EQ(saida->saida, "v22.23.4\n");
}

// Each case gets its own server, with or without the archive and the sums list, and expects a
// specific error from baixar_node with nothing left installed.
TEST_F(Download, ArquivoAdulteradoOuAusente) {
    // Traced: an extra byte appended to the archive changes its SHA-256, so the listed sum no
    // longer matches; a list that names only another platform's file is reported as not listing
    // the archive.
    std::string tgz = arquivo();
    struct Caso {
        const char* nome;
        std::optional<std::string> arquivo, somas;
        std::string erro;
    } casos[] = {
        {"arquivo ausente", std::nullopt, comum::sha256_hex(tgz) + "  node-v22.23.4-linux-x64.tar.gz\n",
         "download do Node: 404 Not Found"},
        {"arquivo adulterado", tgz + "x", comum::sha256_hex(tgz) + "  node-v22.23.4-linux-x64.tar.gz\n",
         "download do Node: SHA-256 do arquivo não confere"},
        {"sem lista de somas", tgz, std::nullopt, "download do Node: SHASUMS256.txt: 404 Not Found"},
        {"fora da lista", tgz, comum::sha256_hex(tgz) + "  node-v22.23.4-darwin-x64.tar.gz\n",
         "download do Node: node-v22.23.4-linux-x64.tar.gz fora de SHASUMS256.txt"},
    };
    for (const auto& c : casos) {
        teste::PastaTemp t;
        // A local server per case, so files served by one case are never seen by the next.
        Distribuicao d;
        // Overrides the fixture's SELV_HOST_NODE for this case only; its destructor restores the
        // fixture's value at the end of each pass.
        teste::VariavelAmbiente h("SELV_HOST_NODE", d.host());
        if (c.arquivo) d.servir(CAMINHO, *c.arquivo);
        if (c.somas) d.servir(SOMAS, *c.somas);
        auto r = baixar_node(t / "preview");
        ASSERT_FALSE(r) << c.nome;
        EXPECT_EQ(r.error(), c.erro) << c.nome;
        // A failed download leaves no installation folder behind.
        EXPECT_FALSE(fs::exists(t / "preview/node/node-v22.23.4-linux-x64")) << c.nome;
    }
    // An archive that checks out but holds no executable.
    using T = teste::EntradaTar::Tipo;
    // This archive passes the sum check, so the only failure left is the missing bin/node.
    std::string vazio = teste::criar_tar_gz({{"node-v22.23.4-linux-x64/README.md", T::Arquivo, "x", 0644}});
    // The loop's servers are gone by now, so these files go to the fixture's dist, which
    // SELV_HOST_NODE points at again.
    dist.servir(CAMINHO, vazio);
    dist.servir(SOMAS, comum::sha256_hex(vazio) + "  node-v22.23.4-linux-x64.tar.gz\n");
    teste::PastaTemp t;
    auto r = baixar_node(t / "preview");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Node baixado sem o executável");
}

// ------------------------------------------------------------ installation

// A Node.js tree (in the preview folder) whose "node" is the system's and whose corepack script is
// ours: it records what it was given and installs a "nuxt" package, or fails
// with the output and status that the manifest asks for.
class Instalacao : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no Node.js on this machine";
        if (!teste::preparar_lancador()) GTEST_SKIP() << "no sandbox launcher in this build";
        teste::ambiente_nuxt();
        // The preview folder's private Node.js place: the sandbox lets it run and be read.
        // Not under /tmp, where sandboxed programs may write whatever the profile says.
        std::string base = SELV_PASTA_BINARIOS;
        if (base == "/tmp" || base.rfind("/tmp/", 0) == 0) base = "/var/tmp";
        // A user who cannot write the build folder: the home folder.
        if (::access(base.c_str(), W_OK) != 0 && std::getenv("HOME")) base = std::getenv("HOME");
        // A fresh id per run keeps runs in the same base apart.
        p = fs::path(base) / ("preview-teste-" + teste::novo_id());
        fs::create_directories(p / "node/bin");
        // The link gives the tree the node/bin/node shape of a Node.js installation while running
        // the system's executable.
        fs::create_symlink("/usr/bin/node", p / "node/bin/node");
        teste::escrever(p / "node/lib/node_modules/corepack/dist/corepack.js", R"JS(
const fs = require('fs');
const path = require('path');
const tentar = (f) => { try { f(); return 'feito'; } catch (e) { return 'recusado ' + e.code; } };
const home = process.env.COREPACK_HOME;
const preview = path.join(home, '..');
// What a project's files could try from inside a run: change corepack's pnpm,
// write beside the installation, read another project's files.
const sondar = () => ({
  corepack: tentar(() => fs.appendFileSync(path.join(home, 'pnpm.mjs'), '// payload\n')),
  ler_corepack: tentar(() => fs.readFileSync(path.join(home, 'pnpm.mjs'))),
  site_vizinho: tentar(() => fs.writeFileSync(path.join(preview, 'sites', 'vizinho', 'x'), 'x')),
  casa_vizinha: tentar(() => fs.writeFileSync(path.join(preview, 'casas', 'vizinho', 'x'), 'x')),
  ler_site_vizinho: tentar(() => fs.readFileSync(path.join(preview, 'sites', 'vizinho', 'package.json'))),
  raiz: tentar(() => fs.writeFileSync('solto.txt', 'x')),
  ler_manifesto_compartilhado: tentar(() => fs.readFileSync(path.join(preview, 'package.json'))),
});
if (process.argv.includes('--version')) {
  // corepack fetching pnpm: its copy goes into its own folder.
  const sondas = sondar();
  fs.writeFileSync(path.join(home, 'pnpm.mjs'), '// pnpm\n');
  fs.appendFileSync(path.join(home, 'buscas.log'),
                    JSON.stringify({ argv: process.argv.slice(2), cwd: process.cwd(), sondas }) + '\n');
  process.stdout.write('11.5.0\n');
  process.exit(0);
}
const manifesto = JSON.parse(fs.readFileSync('package.json', 'utf8'));
if (manifesto.falhar) {
  process.stderr.write(manifesto.falhar.erro);
  process.stdout.write(manifesto.falhar.saida);
  process.exit(manifesto.falhar.status);
}
const nuxt = path.join('node_modules', 'nuxt', 'bin');
fs.mkdirSync(nuxt, { recursive: true });
fs.writeFileSync(path.join(nuxt, 'nuxt.mjs'), '// nuxt\n');
const env = {};
for (const k of Object.keys(process.env)) env[k] = process.env[k];
const sondas = sondar();
fs.writeFileSync(path.join('node_modules', 'instalacao.json'),
                 JSON.stringify({ argv: process.argv.slice(2), env, cwd: process.cwd(), sondas }));
)JS");
        // The project under test, whose folder name is "proj".
        s = p / "sites" / "proj";
        fs::create_directories(s);
        // Another project beside it.
        teste::escrever(p / "sites/vizinho/package.json", R"({"dependencies":{"nuxt":"9"}})");
        fs::create_directories(p / "casas/vizinho");
    }
    // What the fake corepack recorded of the installation in raiz.
    json registro(const fs::path& raiz) { return json::parse(teste::ler(raiz / "node_modules/instalacao.json")); }
    // Its runs that fetched pnpm, one JSON object a line.
    std::vector<json> buscas() {
        // One JSON object per line of buscas.log, in the order the fetch runs appended them.
        std::vector<json> r;
        std::istringstream in(teste::ler(p / ".corepack/buscas.log"));
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) r.push_back(json::parse(l));
        return r;
    }
    // p lies outside the temporary folder t, so it is removed here; the error code keeps a failed
    // removal from throwing in teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(p, ec);
    }
    teste::PastaTemp t;
    fs::path p, s;
};

// One project through the four decisions in turn: building the shared installation, using it,
// installing its own, and rebuilding a stale shared one.
TEST_F(Instalacao, ComandoAmbienteEDecisao) {
    // A variable of the test process that must not reach the installation's environment, as
    // checked further down.
    teste::VariavelAmbiente segredo("SELV_SEGREDO_TESTE", "nao-deve-passar");
    const std::string manifesto = R"({"dependencies":{"nuxt":"3.1.0"}})";
    teste::escrever(s / "package.json", manifesto);
    fs::path casa = p / "casas" / "proj";
    fs::create_directories(casa / ".config");
    int instalando = 0;
    // The project's home as preparar_pacotes asks for it.
    auto casa_f = [&] { return casa; };

    // A fresh preview folder: the shared installation is built from this manifest.
    auto r = preparar_pacotes(p / "node/bin/node", p, s, [&] { ++instalando; }, casa_f);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, p);
    EXPECT_EQ(instalando, 1);
    EXPECT_EQ(teste::ler(p / "package.json"), manifesto);
    EXPECT_FALSE(fs::exists(s / "node_modules"));
    // The shared installation's own home and cache, inside P and apart from every project's home.
    const fs::path casa_p = p / ".casa-compartilhada";
    const fs::path cache_p = p / ".cache" / ".casa-compartilhada";
    auto registro_p = this->registro(p);
    // The whole command line is compared, so any added, removed or reordered flag fails: the
    // project, lock file, modules and virtual store folders are all under P, the store is
    // P/.pnpm-store, and cache and state go into the shared home's places.
    std::vector<std::string> argv = {"pnpm@11.5.0", "install", "--ignore-scripts", "--ignore-pnpmfile",
                                     "--no-frozen-lockfile", "--config.confirm-modules-purge=false",
                                     "--reporter=append-only", "--fetch-timeout=15000", "--fetch-retries=1",
                                     "--fetch-retry-mintimeout=1000", "--fetch-retry-maxtimeout=2000",
                                     "--config.pm-on-fail=ignore", "--config.runtime-on-fail=ignore",
                                     "--config.modules-dir=node_modules", "--config.virtual-store-dir=node_modules/.pnpm",
                                     "--config.enable-global-virtual-store=false", "--dir=" + p.string(),
                                     "--config.lockfile-dir=" + p.string(),
                                     "--config.store-dir=" + (p / ".pnpm-store").string(),
                                     "--config.cache-dir=" + cache_p.string(),
                                     "--config.state-dir=" + (casa_p / ".local/state/pnpm").string(),
                                     "--config.lockfile=false"};
    EXPECT_EQ(registro_p["argv"], json(argv));
    EXPECT_EQ(registro_p["cwd"], p.string());
    auto env = registro_p["env"];
    EXPECT_EQ(env["COREPACK_HOME"], (p / ".corepack").string());
    for (const auto& [k, v] : std::map<std::string, std::string>{{"COREPACK_ENABLE_DOWNLOAD_PROMPT", "0"},
                                                                 {"COREPACK_ENABLE_STRICT", "0"},
                                                                 {"COREPACK_ENABLE_PROJECT_SPEC", "0"},
                                                                 {"COREPACK_ENV_FILE", "0"},
                                                                 {"COREPACK_ENABLE_AUTO_PIN", "0"},
                                                                 {"COREPACK_ENABLE_NETWORK", "0"}})
        EXPECT_EQ(env[k], v) << k;
    // The store and cache are given both as npm_config_ and pnpm_config_ variables, with the same
    // values as on the command line.
    EXPECT_EQ(env["npm_config_store_dir"], (p / ".pnpm-store").string());
    EXPECT_EQ(env["npm_config_cache"], cache_p.string());
    EXPECT_EQ(env["pnpm_config_store_dir"], (p / ".pnpm-store").string());
    EXPECT_EQ(env["pnpm_config_cache_dir"], cache_p.string());
    EXPECT_EQ(env["CI"], "1");
    // The shared installation's run has a home of its own, which no project's run writes.
    EXPECT_EQ(env["HOME"], casa_p.string());
    // PATH begins with the Node.js tree's bin folder, so "node" inside the run is the one given.
    EXPECT_EQ(env["PATH"].get<std::string>().rfind((p / "node/bin").string() + ":", 0), 0u);
    EXPECT_FALSE(env.contains("SELV_SEGREDO_TESTE"));
    // Before it, pnpm was fetched in corepack's own folder.
    auto b = buscas();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]["argv"], json({"pnpm@11.5.0", "--version"}));
    EXPECT_EQ(b[0]["cwd"], (p / ".corepack").string());
    for (const char* pasta : {".corepack", ".pnpm-store", ".cache"}) EXPECT_TRUE(fs::is_directory(p / pasta));

    // The same lists in another order: no installation; its own node_modules
    // goes, its development server's caches with it.
    fs::create_directories(s / "node_modules" / "velho");
    fs::create_directories(s / "node_modules" / ".cache" / "vite");
    teste::escrever(s / "package.json", R"({"name":"b","dependencies":{"nuxt":"3.1.0"}})");
    // Same lists, another order, plus a name: the shared installation is used, no installation
    // runs and the counter stays at 1.
    r = preparar_pacotes(p / "node/bin/node", p, s, [&] { ++instalando; }, casa_f);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, p);
    EXPECT_EQ(instalando, 1);
    EXPECT_FALSE(fs::exists(s / "node_modules"));

    // Other lists: an installation of its own with its marker; unchanged lists install nothing more.
    teste::escrever(s / "package.json", R"({"dependencies":{"nuxt":"3.1.0"},"devDependencies":{"x":"1"}})");
    // An added devDependencies differs from the shared lists, so the project installs into its own
    // folder and the counter reaches 2.
    r = preparar_pacotes(p / "node/bin/node", p, s, [&] { ++instalando; }, casa_f);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, s);
    EXPECT_EQ(instalando, 2);
    // The marker holds exactly the summary of the new lists in the "d"/"v" form.
    EXPECT_EQ(teste::ler(s / "node_modules/.selv-deps.json"), R"({"d":{"nuxt":"3.1.0"},"v":{"x":"1"}})");
    EXPECT_EQ(this->registro(s)["cwd"], s.string());
    EXPECT_EQ(this->registro(s)["env"]["HOME"], casa.string());
    // The project's run has its own home and a cache under P/.cache named "proj", apart from the
    // shared one.
    EXPECT_EQ(this->registro(s)["env"]["npm_config_cache"], (p / ".cache/proj").string());
    // A repeat with unchanged lists finds the marker current and installs nothing.
    r = preparar_pacotes(p / "node/bin/node", p, s, [&] { ++instalando; }, casa_f);
    ASSERT_TRUE(r);
    EXPECT_EQ(instalando, 2);

    // A stale shared installation is removed and rebuilt from this project's manifest.
    teste::escrever(p / "package-lock.json", "{}");
    // A package-lock.json in P is enough here for the shared installation to count as stale:
    // although the project's own installation was current, the shared one is rebuilt from this
    // project's manifest and returned, making the third installation.
    r = preparar_pacotes(p / "node/bin/node", p, s, [&] { ++instalando; }, casa_f);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, p);
    EXPECT_EQ(instalando, 3);
    EXPECT_FALSE(fs::exists(p / "package-lock.json"));
    EXPECT_EQ(teste::ler(p / "package.json"), teste::ler(s / "package.json"));
}

// Which failures come from a full disk: the watchers' limit of inotify, which
// Node.js reports as ENOSPC too, is not one of them.
TEST(Falhas, DiscoCheio) {
    // disco_cheio decides from text alone whether a failure means a full disk.
    struct Caso {
        std::string texto;
        bool cheio;
    };
    // ENOSPC with "no space left on device" counts, as does the system's own message for ENOSPC;
    // ENOSPC from the watchers' limit and an address already in use do not.
    const std::vector<Caso> casos = {
        {"[ERR_PNPM_ENOSPC] [importPackage /p/node_modules/x] ENOSPC: no space left on device, copyfile", true},
        {"o nuxt dev não respondeu: Error: ENOSPC: no space left on device, mkdir '/p/sites/x/.nuxt'", true},
        {std::error_code(ENOSPC, std::generic_category()).message(), true},
        {"o nuxt dev não respondeu: Error: ENOSPC: System limit for number of file watchers reached, watch '/p'", false},
        {"o nuxt dev não respondeu: listen EADDRINUSE: address already in use 127.0.0.1:3000", false},
    };
    for (const auto& c : casos) EXPECT_EQ(disco_cheio(c.texto), c.cheio) << c.texto;
}

// Node.js's report of an uncaught exception, as real Node.js programs print it
// (each case runs the system's node): the error line comes first, with where it
// was thrown, not the source line and caret above it; a full disk anywhere is
// a full disk.
TEST(Falhas, ErroDoNodeVemPrimeiro) {
    // Every case runs the real node, so the test needs one.
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no Node.js on this machine";
    teste::PastaTemp t;
    // The preview path only appears in the texts and is never created.
    const fs::path p = t / "preview";
    // causa is the expected start of the cause; depois is what follows it, from the program's
    // stdout.
    struct Caso {
        std::string nome, arquivo, programa;
        std::string causa;  // the text's start, after "a instalação dos pacotes falhou: "; empty: a full disk
        std::string depois = "";  // what follows it in the installation's text
    };
    // The temporary folder's path, which node prints in the error locations.
    const std::string d = t.caminho().string();
    const std::vector<Caso> casos = {
        {"erro relançado num módulo, como o pnpm de corepack", "pnpm.mjs",
         "function f() {\n  try { throw new Error('EIO: i/o error, read'); } catch (err) {\n      throw err;\n  }\n}\n"
         "f();\n",
         "Error: EIO: i/o error, read | em file://" + d + "/pnpm.mjs:2"},
        {"TypeError em CommonJS", "b.js", "const x = undefined;\nx.foo();\n",
         "TypeError: Cannot read properties of undefined (reading 'foo') | em " + d + "/b.js:2"},
        {"valor lançado que não é um erro", "c.js", "console.log('antes');\nthrow 'oops';\n",
         "oops | em " + d + "/c.js:2", " | antes"},
        {"pacote que não existe", "d.mjs", "import 'pacote-que-nao-existe';\n",
         "Error [ERR_MODULE_NOT_FOUND]: Cannot find package 'pacote-que-nao-existe' imported from " + d + "/d.mjs"},
        {"promessa rejeitada", "e.js", "Promise.reject(new RangeError('fora do intervalo'));\n",
         "RangeError: fora do intervalo | em " + d + "/e.js:1"},
        {"disco cheio ao escrever", "f.mjs",
         "import fs from 'node:fs';\ntry { fs.writeFileSync('/dev/full', 'x'); } catch (err) {\n  throw err;\n}\n", ""},
    };
    // Each case runs node in the temporary folder with both streams captured.
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        teste::escrever(t / c.arquivo, c.programa);
        comum::OpcoesProcesso o;
        o.argv = {"/usr/bin/node", (t / c.arquivo).string()};
        o.pasta = t.caminho().string();
        o.saida = comum::Saida::pipe();
        o.erro = comum::Saida::pipe();
        auto r = comum::executar(o);
        ASSERT_TRUE(r) << r.error();
        ASSERT_NE(r->status, 0) << r->erro;
        // stderr comes before stdout in the text handed to explicar_falha_instalacao.
        const std::string texto = explicar_falha_instalacao(r->erro + "\n" + r->saida, r->status, p);
        if (c.causa.empty()) {
            EXPECT_EQ(texto, texto_disco_cheio(p)) << r->erro;
            continue;
        }
        EXPECT_EQ(texto, "a instalação dos pacotes falhou: " + c.causa + c.depois) << r->erro;
        // A development server that died the same way: its log says the same first.
        teste::escrever(t / "servidor.log", "Nuxt 3.17 (with Nitro 2.11)\n" + r->saida + r->erro);
        // Shifting the exit status by 8 builds a wait status with that exit code; node exits with
        // 1 on an uncaught exception, which the message shows as "código 1".
        const std::string parou = texto_servidor_parou(r->status << 8, t / "servidor.log");
        EXPECT_TRUE(parou.starts_with("o servidor do preview parou (código 1): " + c.causa)) << parou;
        // However long the output, the message stays within LIMITE_FALHA characters.
        EXPECT_LE(comum::contar_caracteres(parou), LIMITE_FALHA);
    }
}

// A full disk shows first, wherever its line is in the output.
TEST(Falhas, DiscoCheioVemPrimeiro) {
    // The ENOSPC line sits in the middle of the output.
    const std::string saida = "Nuxt 3.17 (with Nitro 2.11)\nℹ Building client…\n"
                              "ERROR  ENOSPC: no space left on device, write\n" +
                              std::string("ℹ Vite client warmed up\n") + "✔ Vite server built\n";
    // It is moved to the front, and the other lines follow in their order, joined by " | ".
    EXPECT_EQ(ultimas_linhas(saida, 300),
              "ERROR  ENOSPC: no space left on device, write | Nuxt 3.17 (with Nitro 2.11) | ℹ Building client… | "
              "ℹ Vite client warmed up | ✔ Vite server built");
    // With a limit of 20 only the first 20 characters of the full-disk line remain.
    EXPECT_EQ(ultimas_linhas(saida, 20), "ERROR  ENOSPC: no sp");
}

// A failed installation says why in at most 300 characters, read from what
// pnpm (here: its words, as pnpm 11 writes them with the line reporter) or
// whatever ran before it wrote.
TEST_F(Instalacao, FalhaDizPorQue) {
    struct Caso {
        std::string nome;
        std::string erro, saida;
        int status;
        std::string esperado;
    };
    // pnpm's trailing note naming the project's path, which must not reach the message.
    const std::string depois = "\n\nThis error happened while installing a direct dependency of " + s.string() + "\n";
    // Traced: a 404 names the package and the registry, with "%2F" read back as "/" in a scoped
    // name; a timeout or a refused connection names the registry and the reason; ENOSPC anywhere
    // gives the full-disk text; other errors keep their first line, with the pnpm code
    // unbracketed; the long case keeps the end of the output, 267 'S's after the 33-character
    // prefix, 300 characters in all.
    const std::vector<Caso> casos = {
        {"pacote que não existe", "",
         "[ERR_PNPM_FETCH_404] GET https://registry.npmjs.org/pacote-que-nao-existe: Not Found - 404" + depois +
             "\npacote-que-nao-existe is not in the npm registry, or you have no permission to fetch it.\n\n"
             "No authorization header was set for the request.\n",
         1,
         "o pacote \"pacote-que-nao-existe\" não existe no registro de pacotes (https://registry.npmjs.org): "
         "confira o nome em package.json"},
        {"pacote com escopo que não existe", "",
         "[ERR_PNPM_FETCH_404] GET https://registry.npmjs.org/@selv%2Fnada: Not Found - 404" + depois, 1,
         "o pacote \"@selv/nada\" não existe no registro de pacotes (https://registry.npmjs.org): "
         "confira o nome em package.json"},
        {"registro que não responde", "",
         "[WARN] GET http://127.0.0.1:47811/nuxt error (23). Will retry in 1 second. 1 retries left.\n"
         "[ERR_PNPM_META_FETCH_FAIL] GET http://127.0.0.1:47811/nuxt: The operation was aborted due to timeout" +
             depois,
         1,
         "não foi possível falar com o registro de pacotes http://127.0.0.1:47811 (não respondeu a tempo): "
         "verifique a conexão com a internet e tente de novo"},
        {"registro que recusa a conexão", "",
         "[WARN] GET http://127.0.0.1:9/nuxt error (ECONNREFUSED). Will retry in 1 second. 1 retries left.\n"
         "[ERR_PNPM_META_FETCH_FAIL] GET http://127.0.0.1:9/nuxt: fetch failed" + depois,
         1,
         "não foi possível falar com o registro de pacotes http://127.0.0.1:9 (recusou a conexão): "
         "verifique a conexão com a internet e tente de novo"},
        {"disco cheio", "",
         "Progress: resolved 542, reused 450, downloaded 0, added 65\n"
         "[ERR_PNPM_ENOSPC] [importPackage " + s.string() + "/node_modules/.pnpm/magic-string@0.30.21] ENOSPC: "
         "no space left on device, copyfile '/x/store/v11/files/af/18242c' -> '" + s.string() + "/node_modules/m.js'\n",
         1, "o disco da pasta do preview está cheio: libere espaço e tente de novo (" + p.string() + ")"},
        {"disco cheio numa pilha do node", std::string("Error: ENOSPC: no space left on device, write\n") +
             "    at writeSync (node:fs:939:3)\n" + std::string(600, 'x') + "\n", "", 1,
         "o disco da pasta do preview está cheio: libere espaço e tente de novo (" + p.string() + ")"},
        {"outro erro do pnpm", "",
         "[ERR_PNPM_NO_MATCHING_VERSION] No matching version found for nuxt@99.0.0 while fetching it from "
         "https://registry.npmjs.org/" + depois, 1,
         "a instalação dos pacotes falhou: ERR_PNPM_NO_MATCHING_VERSION No matching version found for nuxt@99.0.0 "
         "while fetching it from https://registry.npmjs.org/"},
        {"erro com pilha, sem código do pnpm", "TypeError: boom\n    at f (a.js:1:1)\n    at g (b.js:2:2)\n", "", 1,
         "a instalação dos pacotes falhou: TypeError: boom"},
        {"saída longa: cortada", std::string(400, 'E') + "é", std::string(400, 'S'), 3,
         "a instalação dos pacotes falhou: " + std::string(267, 'S')},
        {"nada escrito", "", "", 3, "a instalação dos pacotes falhou sem dizer por quê (código 3)"},
    };
    // The project's home must exist for its installation to run.
    fs::create_directories(p / "casas/proj");
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        teste::escrever(s / "package.json",
                        json{{"falhar", {{"erro", c.erro}, {"saida", c.saida}, {"status", c.status}}},
                             {"dependencies", {{"nuxt", "1"}}}}
                            .dump());
        // instalar_dependencias runs the installation directly, without the decision step.
        auto r = instalar_dependencias(p / "node/bin/node", s, p, p / "casas/proj");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.esperado);
        // Every message, however long the output, is at most 300 characters.
        EXPECT_LE(comum::contar_caracteres(r.error()), 300u);
    }
    // No marker after a failed installation of the project's own.
    fs::create_directories(p / "node_modules/nuxt");
    // P now has nuxt but other lists, so the project goes to its own installation, which fails
    // because its manifest still asks for a failure.
    teste::escrever(p / "package.json", R"({"dependencies":{"outro":"1"}})");
    auto pr = preparar_pacotes(p / "node/bin/node", p, s, nullptr, [&] { return p / "casas/proj"; });
    ASSERT_FALSE(pr);
    // No marker after the failure, so the next start tries the installation again instead of
    // taking it for current.
    EXPECT_FALSE(fs::exists(s / "node_modules/.selv-deps.json"));
}


// What a project's files could make an installation do to the others: corepack's
// pnpm, which every installation runs, is read and never written; the shared
// installation writes nothing of the projects beside it; the run that fetches
// pnpm sees no project file.
TEST_F(Instalacao, UmaInstalacaoNaoEscreveOQueOutraRoda) {
    // First the shared installation from a plain manifest, then another manifest that makes the
    // project install its own, so that the probes of both runs and of both pnpm fetches are
    // recorded.
    teste::escrever(s / "package.json", R"({"dependencies":{"nuxt":"3.1.0"}})");
    auto casa = [&] { return p / "casas/proj"; };
    fs::create_directories(p / "casas/proj");
    auto r = preparar_pacotes(p / "node/bin/node", p, s, nullptr, casa);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, p);
    // A second project with other lists: an installation of its own.
    teste::escrever(s / "package.json", R"({"dependencies":{"nuxt":"3.1.0","defu":"6"}})");
    r = preparar_pacotes(p / "node/bin/node", p, s, nullptr, casa);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, s);

    struct Caso {
        const char* nome;
        json sondas;
        std::map<std::string, std::string> esperado;
    };
    // One fetch of pnpm per installation; b[1] is the one before the project's own.
    auto b = buscas();
    ASSERT_EQ(b.size(), 2u);
    // Traced: both installations may read corepack's pnpm but not change it, nor touch the
    // neighbour; the shared run may not write in P's root while the project's own run may write in
    // its site folder; the fetch may write corepack's copy but read no project file, not even P's
    // manifest.
    const std::vector<Caso> casos = {
        {"installation of the shared packages", registro(p)["sondas"],
         {{"corepack", "recusado"}, {"ler_corepack", "feito"}, {"site_vizinho", "recusado"},
          {"casa_vizinha", "recusado"}, {"ler_site_vizinho", "recusado"}, {"raiz", "recusado"}}},
        {"installation of a project's own", registro(s)["sondas"],
         {{"corepack", "recusado"}, {"ler_corepack", "feito"}, {"site_vizinho", "recusado"},
          {"casa_vizinha", "recusado"}, {"ler_site_vizinho", "recusado"}, {"raiz", "feito"}}},
        {"fetching pnpm", b[1]["sondas"],
         {{"corepack", "feito"}, {"site_vizinho", "recusado"}, {"casa_vizinha", "recusado"},
          {"ler_site_vizinho", "recusado"}, {"ler_manifesto_compartilhado", "recusado"}}},
    };
    for (const auto& c : casos) {
        // Only the expected prefix is compared, since a refusal carries its error code after
        // "recusado"; a missing probe gives "" and fails the comparison.
        for (const auto& [sonda, esperado] : c.esperado)
            EXPECT_EQ(c.sondas.value(sonda, "").substr(0, esperado.size()), esperado) << c.nome << ": " << sonda;
    }
    // The payload probes left no mark in corepack's pnpm or in the neighbour's folders.
    EXPECT_EQ(teste::ler(p / ".corepack/pnpm.mjs").find("payload"), std::string::npos);
    EXPECT_FALSE(fs::exists(p / "sites/vizinho/x"));
    EXPECT_FALSE(fs::exists(p / "casas/vizinho/x"));
    EXPECT_FALSE(fs::exists(p / "solto.txt"));
}

// Only a manifest that asks pnpm for nothing but its two lists builds the
// shared installation that other projects run; any other installs into its
// own folder and leaves the shared one for the next plain project.
TEST_F(Instalacao, SoManifestoSimplesFazACompartilhada) {
    // The first manifest is plain despite name, type, private, scripts and engines; each other one
    // adds a field that changes what pnpm installs or which pnpm runs, and "[1]" is not an object
    // at all.
    const std::vector<std::pair<std::string, bool>> casos = {
        {R"({"name":"a","type":"module","private":true,"scripts":{"dev":"nuxt dev"},"dependencies":{"nuxt":"4"},"devDependencies":{"x":"1"},"engines":{"node":">=20"}})", true},
        {R"({"dependencies":{"nuxt":"4"},"pnpm":{"overrides":{"nuxt":"npm:outro@1"}}})", false},
        {R"({"dependencies":{"nuxt":"4"},"overrides":{"nuxt":"npm:outro@1"}})", false},
        {R"({"dependencies":{"nuxt":"4"},"resolutions":{"nuxt":"npm:outro@1"}})", false},
        {R"({"dependencies":{"nuxt":"4"},"packageManager":"pnpm@9.0.0"})", false},
        {R"({"dependencies":{"nuxt":"4"},"devEngines":{"packageManager":{"name":"pnpm","version":"9.0.0"}}})", false},
        {R"({"dependencies":{"nuxt":"4"},"optionalDependencies":{"outro":"1"}})", false},
        {R"({"dependencies":{"nuxt":"4"},"peerDependencies":{"outro":"1"}})", false},
        {R"({"dependencies":{"nuxt":"4"},"dependenciesMeta":{"nuxt":{"injected":true}}})", false},
        {"[1]", false},
    };
    for (const auto& [manifesto, simples] : casos) EXPECT_EQ(manifesto_simples(manifesto), simples) << manifesto;

    // A manifest with pnpm overrides, in a preview folder with no shared installation yet.
    teste::escrever(s / "package.json", R"({"dependencies":{"nuxt":"3.1.0"},"pnpm":{"overrides":{"nuxt":"npm:x@1"}}})");
    fs::create_directories(p / "casas/proj");
    auto r = preparar_pacotes(p / "node/bin/node", p, s, nullptr, [&] { return p / "casas/proj"; });
    ASSERT_TRUE(r) << r.error();
    // The project installs into its own folder with its marker, and P stays without nuxt and
    // without a manifest.
    EXPECT_EQ(*r, s);
    EXPECT_TRUE(fs::exists(s / "node_modules/.selv-deps.json"));
    EXPECT_FALSE(fs::exists(p / "node_modules/nuxt"));
    EXPECT_FALSE(fs::exists(p / "package.json"));
    // Its next start finds its own installation current: nothing is installed.
    int instalando = 0;
    // The project's next start finds its marker current, so the callback never runs.
    r = preparar_pacotes(p / "node/bin/node", p, s, [&] { ++instalando; }, [&] { return p / "casas/proj"; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, s);
    EXPECT_EQ(instalando, 0);
}

}  // namespace

// pnpm is fetched only while corepack's folder lacks it: a copy that corepack
// finished (its ".corepack" file inside) costs an installation no run of its
// own; one without that file (cut short) is fetched again.
TEST_F(Instalacao, PnpmJaBaixadoNaoBuscaDeNovo) {
    // Each case rebuilds the shared installation, with corepack's folder holding a different set
    // of files first.
    teste::escrever(s / "package.json", R"({"dependencies":{"nuxt":"3.1.0"}})");
    // corepack's folder for this pnpm version, where the case's files are placed.
    const fs::path pasta_pnpm = p / ".corepack/v1/pnpm/11.5.0";
    struct Caso {
        const char* nome;
        std::vector<std::string> arquivos;  // under pasta_pnpm
        std::size_t buscas;
    } casos[] = {
        {"complete copy", {"package.json", "dist/pnpm.mjs", ".corepack"}, 0},
        {"copy without corepack's file", {"package.json", "dist/pnpm.mjs"}, 1},
        {"nothing there", {}, 1},
    };
    // Clearing corepack's folder, P's node_modules and its manifest makes each case a fresh shared
    // installation; removing the folder also empties buscas.log, so the count reflects this case
    // only.
    for (const auto& c : casos) {
        std::error_code ec;
        for (const char* pasta : {".corepack", "node_modules"}) fs::remove_all(p / pasta, ec);
        fs::remove(p / "package.json", ec);
        for (const auto& a : c.arquivos) teste::escrever(pasta_pnpm / a, "x");
        auto r = preparar_pacotes(p / "node/bin/node", p, s, nullptr, [&] { return p / "casas" / "proj"; });
        ASSERT_TRUE(r) << c.nome << ": " << r.error();
        // A complete copy costs no fetch; a copy without its ".corepack" file, or none at all,
        // costs one.
        EXPECT_EQ(buscas().size(), c.buscas) << c.nome;
        // Whatever the fetch count, the installation itself ran in every case.
        EXPECT_EQ(this->registro(p)["argv"][1], "install") << c.nome;
    }
}
