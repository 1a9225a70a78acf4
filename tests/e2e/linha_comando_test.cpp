// The program's own options on the real program: answered without a display
// and without reaching the instance that is running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "atualizacao/notificacoes.hpp"
#include "comum/processo.hpp"
#include "e2e/aplicacao.hpp"

// The process's environment block, walked entry by entry by sem_tela.
extern char** environ;

namespace fs = std::filesystem;
using e2e::Json;
using namespace std::chrono_literals;

namespace {

// The page fetches the files handed over through 'pegar_arquivos' on each 'selv:nativo' event and
// records their names under "arquivos". On load it records "carregada", which the test waits for
// before launching any second copy.
std::string pagina() {
    return "<!doctype html><html><head><meta charset=utf-8><script>" + e2e::script_registro() + R"JS(
window.addEventListener('selv:nativo', async function (e) {
  var r = await chamar('pegar_arquivos');
  registrar('arquivos', { detalhe: e.detail, nomes: r.ok ? r.valor.map(function (a) { return a.nome; }) : r });
});
window.addEventListener('load', function () { registrar('carregada', {}); });
</script></head><body><h1>linha de comando</h1></body></html>)JS";
}

// This process's environment without a display, with these values on top.
std::map<std::string, std::string> sem_tela(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> amb;
    // Each entry is split at its first '=', so a value that itself holds '=' stays whole. An entry
    // with no '=' is dropped.
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        auto igual = s.find('=');
        if (igual != std::string::npos) amb[s.substr(0, igual)] = s.substr(igual + 1);
    }
    // Dropping both display variables is what keeps each launched copy off any display.
    amb.erase("DISPLAY");
    amb.erase("WAYLAND_DISPLAY");
    // Values in extra are laid on after the erase, so they win over inherited ones, a display
    // among them.
    for (auto& [k, v] : extra) amb[k] = v;
    return amb;
}

}  // namespace

// Starts the running instance, then runs the binary once per option case with no display and
// checks its status and both outputs. A last plain launch naming the file checks that only it
// reached the page.
TEST(LinhaDeComandoE2E, AjudaVersaoEOpcaoDesconhecidaNaoTocamAInstancia) {
    teste::PastaTemp pasta;
    const std::string dados = (pasta / "dados").string();
    fs::create_directories(dados);
    e2e::WebApp web(dados);
    web.pagina("/projects", pagina());
    // With LANGUAGE and the LC_ variables empty, LANG is the locale that counts, so messages come
    // in the Portuguese the cases expect.
    const std::map<std::string, std::string> ambiente = {{"XDG_DATA_HOME", dados},
                                                         {"HOME", pasta.caminho().string()},
                                                         {"LANG", "pt_BR.UTF-8"},
                                                         {"LANGUAGE", ""},
                                                         {"LC_ALL", ""},
                                                         {"LC_MESSAGES", ""},
                                                         {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())}};
    e2e::Aplicacao app(pasta, ambiente);
    // The instance must be up and its page loaded before any second copy runs, or a hand-over
    // would have nowhere to go.
    ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();

    const fs::path nota = pasta / "nota.txt";
    teste::escrever(nota, "para a página");
    auto amb = ambiente;
    amb["SELV_SOCKET_INSTANCIA"] = (pasta / "instancia.sock").string();
    const std::string programa = std::string(SELV_PASTA_BINARIOS) + "/selvarine";

    struct Caso {
        std::vector<std::string> args;
        int status;
        std::string saida;       // standard output, whole
        std::string erro_inicio;  // standard error begins with it
    };
    // Help output is checked only for this first line and for naming --version, never compared
    // whole.
    const std::string ajuda_inicio = "Uso: selvarine [OPÇÃO] [ARQUIVO|LINK]...\n";
    const std::vector<Caso> casos = {
        {{"--version"}, 0, "Selvarine 1.0.0\n", ""},
        {{nota.string(), "--version"}, 0, "Selvarine 1.0.0\n", ""},
        {{"--help", nota.string()}, 0, "", ""},
        {{"-h"}, 0, "", ""},
        {{"--verbose", nota.string()}, 2, "", "selvarine: opção desconhecida: --verbose\n"},
        {{"-x", "selvarine://projects"}, 2, "", "selvarine: opção desconhecida: -x\n"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.args.front());
        comum::OpcoesProcesso o;
        o.argv = {programa};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.ambiente = sem_tela(amb);
        auto r = comum::executar(o);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, c.status) << r->saida << r->erro;
        // Cases whose first argument is --help or -h leave saida empty, because their output is
        // checked by these two searches instead.
        if (c.args.front() == "--help" || c.args.front() == "-h") {
            // rfind(prefix, 0) returns 0 only when the text begins with prefix. Any other
            // position, or npos, fails.
            EXPECT_EQ(r->saida.rfind(ajuda_inicio, 0), 0u) << r->saida;
            EXPECT_NE(r->saida.find("--version"), std::string::npos) << r->saida;
        } else {
            EXPECT_EQ(r->saida, c.saida);
        }
        // An empty erro_inicio means standard error must be empty. Otherwise only its start is
        // compared.
        if (c.erro_inicio.empty())
            EXPECT_EQ(r->erro, "");
        else
            EXPECT_EQ(r->erro.rfind(c.erro_inicio, 0), 0u) << r->erro;
    }

    // A plain second launch (on the display) with the same file does reach the
    // running instance; the hand-overs come in order, so it is the only one the page got.
    comum::OpcoesProcesso o;
    o.argv = {programa, nota.string()};
    o.ambiente = sem_tela(amb);
    // Only this launch gets a display back, and only when the test process has one.
    if (const char* d = std::getenv("DISPLAY")) (*o.ambiente)["DISPLAY"] = d;
    auto r = comum::executar(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 0) << r->erro;
    ASSERT_FALSE(web.esperar("arquivos", 60s).is_null()) << app.saida_erro();
    auto recebidos = web.registros("arquivos");
    // Exactly one record shows that none of the option cases, several of which also named
    // nota.txt, handed the file over.
    ASSERT_EQ(recebidos.size(), 1u) << Json(recebidos).dump();
    EXPECT_EQ(recebidos[0]["nomes"], Json::array({"nota.txt"}));
    // The instance must outlive both the option runs and the hand-over.
    EXPECT_TRUE(app.viva());
}

// Files named on the command line that the page cannot get: a file above the
// 10 MiB limit, a missing one, a folder and a sixth file. The page gets the
// five it can, and the user is told about each of the others, in the UI
// language, by a notification and on standard error.
TEST(LinhaDeComandoE2E, ArquivosRecusadosSaoDitosAoUsuario) {
    // Notifications from the application reach this server through the DBUS_SESSION_BUS_ADDRESS
    // given below.
    teste::ServidorNotificacoes desktop;
    teste::PastaTemp pasta;
    const std::string dados = (pasta / "dados").string();
    fs::create_directories(dados);
    e2e::WebApp web(dados);
    web.pagina("/projects", pagina());

    const fs::path grande = pasta / "grande.bin";
    {
        std::ofstream f(grande, std::ios::binary);
        f.write("x", 1);
    }
    // 200u << 20 is 209715200 bytes, twenty times the 10 MiB limit. resize_file grows the one-byte
    // file without writing data.
    fs::resize_file(grande, 200u << 20);  // sparse: 200 MB that take no room
    fs::create_directories(pasta / "uma pasta");
    std::vector<std::string> args = {grande.string(), (pasta / "falta.txt").string(), (pasta / "uma pasta").string()};
    std::vector<std::string> aceitos;
    // Six notes follow the three refused paths, and only the first five are expected. This assumes
    // the refused paths do not count toward the five, so the sixth note is the one left out.
    for (int i = 1; i <= 6; ++i) {
        const std::string nome = "nota-" + std::to_string(i) + ".txt";
        teste::escrever(pasta / nome, "nota " + std::to_string(i));
        args.push_back((pasta / nome).string());
        if (i <= 5) aceitos.push_back(nome);
    }
    e2e::Aplicacao app(pasta,
                       {{"XDG_DATA_HOME", dados},
                        {"HOME", pasta.caminho().string()},
                        {"DBUS_SESSION_BUS_ADDRESS", desktop.endereco()},
                        {"LANG", "pt_BR.UTF-8"},
                        {"LANGUAGE", ""},
                        {"LC_ALL", ""},
                        {"LC_MESSAGES", ""},
                        {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())}},
                       args);
    Json arquivos = web.esperar("arquivos", 90s);
    ASSERT_FALSE(arquivos.is_null()) << app.saida_erro();
    // The accepted names must arrive in command-line order.
    EXPECT_EQ(arquivos["nomes"], Json(aceitos));

    // Waits for at least one notification. The size check after it rejects a second one.
    ASSERT_TRUE(e2e::esperar_ate([&] { return !desktop.recebidas().empty(); }, 60s)) << app.saida_erro();
    auto ns = desktop.recebidas();
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_EQ(ns[0].titulo, "Arquivos não abertos");
    // All four refusals share one notification body, one line each, in argument order.
    EXPECT_EQ(ns[0].corpo,
              "grande.bin passa de 10 MiB\n"
              "falta.txt não existe\n"
              "uma pasta não é um arquivo\n"
              "nota-6.txt ficou de fora: no máximo 5 arquivos de cada vez");

    const std::string log = app.saida_erro();
    // Standard error names each refused argument by its full path, where the notification shows
    // only the file name.
    for (const std::string& linha :
         {"[nativo] " + grande.string() + " passa de 10 MiB\n", "[nativo] " + (pasta / "falta.txt").string() + " não existe\n",
          "[nativo] " + (pasta / "uma pasta").string() + " não é um arquivo\n",
          "[nativo] " + (pasta / "nota-6.txt").string() + " ficou de fora: no máximo 5 arquivos de cada vez\n"})
        EXPECT_NE(log.find(linha), std::string::npos) << linha << "\n" << log;
    EXPECT_TRUE(app.viva());
}
