// The program's own options on the real program: answered without a display
// and without reaching the instance that is running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "comum/processo.hpp"
#include "e2e/aplicacao.hpp"

extern char** environ;

namespace fs = std::filesystem;
using e2e::Json;
using namespace std::chrono_literals;

namespace {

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
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        auto igual = s.find('=');
        if (igual != std::string::npos) amb[s.substr(0, igual)] = s.substr(igual + 1);
    }
    amb.erase("DISPLAY");
    amb.erase("WAYLAND_DISPLAY");
    for (auto& [k, v] : extra) amb[k] = v;
    return amb;
}

}  // namespace

TEST(LinhaDeComandoE2E, AjudaVersaoEOpcaoDesconhecidaNaoTocamAInstancia) {
    teste::PastaTemp pasta;
    const std::string dados = (pasta / "dados").string();
    fs::create_directories(dados);
    e2e::WebApp web(dados);
    web.pagina("/projects", pagina());
    const std::map<std::string, std::string> ambiente = {{"XDG_DATA_HOME", dados},
                                                         {"HOME", pasta.caminho().string()},
                                                         {"LANG", "pt_BR.UTF-8"},
                                                         {"LANGUAGE", ""},
                                                         {"LC_ALL", ""},
                                                         {"LC_MESSAGES", ""},
                                                         {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())}};
    e2e::Aplicacao app(pasta, ambiente);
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
        if (c.args.front() == "--help" || c.args.front() == "-h") {
            EXPECT_EQ(r->saida.rfind(ajuda_inicio, 0), 0u) << r->saida;
            EXPECT_NE(r->saida.find("--version"), std::string::npos) << r->saida;
        } else {
            EXPECT_EQ(r->saida, c.saida);
        }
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
    if (const char* d = std::getenv("DISPLAY")) (*o.ambiente)["DISPLAY"] = d;
    auto r = comum::executar(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 0) << r->erro;
    ASSERT_FALSE(web.esperar("arquivos", 60s).is_null()) << app.saida_erro();
    auto recebidos = web.registros("arquivos");
    ASSERT_EQ(recebidos.size(), 1u) << Json(recebidos).dump();
    EXPECT_EQ(recebidos[0]["nomes"], Json::array({"nota.txt"}));
    EXPECT_TRUE(app.viva());
}
