// What a user reads outside the windows follows the UI language: the line of a
// start without a display, the notification of a download that failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "atualizacao/notificacoes.hpp"
#include "comum/processo.hpp"
#include "e2e/aplicacao.hpp"

// The process environment, copied below into each case so the program keeps the test's own
// variables apart from the ones a case overrides.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The lines of a text.
std::vector<std::string> linhas(const std::string& texto) {
    // Splits on '\n' without keeping a trailing empty line: "a\nb\n" gives {"a", "b"}, "a\n\nb"
    // gives {"a", "", "b"}, and "" gives nothing.
    std::vector<std::string> r;
    std::size_t i = 0;
    while (i < texto.size()) {
        auto f = texto.find('\n', i);
        // A last line with no newline runs to the end of the text.
        if (f == std::string::npos) f = texto.size();
        r.push_back(texto.substr(i, f - i));
        // Steps past the newline; after a final '\n' this makes i equal the size and ends the
        // loop.
        i = f + 1;
    }
    return r;
}

}  // namespace

// Started where there is no display at all: the real program says so on
// standard error, in the language of the user's locale, and ends with 1.
TEST(IdiomaE2E, SemTelaDizPorQueNoIdiomaDoSistema) {
    // One temporary folder holds a separate home for each case.
    teste::PastaTemp pasta;
    struct Caso {
        std::map<std::string, std::string> idioma;
        std::string linha;
    };
    const std::vector<Caso> casos = {
        {{{"LANG", "en_US.UTF-8"}}, "Selvarine could not start: cannot open the display (GTK)"},
        {{{"LANG", "pt_BR.UTF-8"}}, "erro ao iniciar a Selvarine: não foi possível abrir a tela (GTK)"},
        {{{"LANG", "es_ES.UTF-8"}}, "no se pudo iniciar Selvarine: no se pudo abrir la pantalla (GTK)"},
        // The first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set decides.
        {{{"LANG", "pt_BR.UTF-8"}, {"LC_MESSAGES", "en_GB.UTF-8"}},
         "Selvarine could not start: cannot open the display (GTK)"},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "es:en"}},
         "no se pudo iniciar Selvarine: no se pudo abrir la pantalla (GTK)"},
        {{{"LANG", "C.UTF-8"}}, "Selvarine could not start: cannot open the display (GTK)"},
    };
    // Numbers the homes, so the first case uses casa-1, the second casa-2, and no two cases share
    // data or a socket.
    int n = 0;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.linha);
        const fs::path casa = pasta / ("casa-" + std::to_string(++n));
        fs::create_directories(casa);
        std::map<std::string, std::string> amb;
        // Each entry is split at its first '=', so a value that itself holds '=' stays whole.
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            auto igual = s.find('=');
            if (igual != std::string::npos) amb[s.substr(0, igual)] = s.substr(igual + 1);
        }
        // Without a display variable the program cannot open a screen, and with the language
        // variables removed only the case's own ones decide the language.
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) amb.erase(v);
        amb["HOME"] = casa.string();
        amb["XDG_DATA_HOME"] = (casa / "dados").string();
        // A socket path inside this case's home, different for every case.
        amb["SELV_SOCKET_INSTANCIA"] = (casa / "instancia.sock").string();
        // Applied last, so the case's language variables win over anything copied above.
        for (const auto& [k, v] : c.idioma) amb[k] = v;
        comum::OpcoesProcesso o;
        o.argv = {std::string(SELV_PASTA_BINARIOS) + "/selvarine"};
        o.ambiente = amb;
        // Standard input is null; both outputs are piped, so r->erro holds what the program wrote
        // on standard error.
        o.entrada = comum::Saida::nulo();
        o.saida = comum::Saida::pipe();
        o.erro = comum::Saida::pipe();
        auto r = comum::executar(o);
        // r is false, with an error to print, when the program could not be run at all.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 1) << r->erro;
        const auto ls = linhas(r->erro);
        // Other lines may come before or after it on standard error, so only a whole line is
        // matched.
        EXPECT_NE(std::find(ls.begin(), ls.end(), c.linha), ls.end()) << r->erro;
    }
}

// A download whose folder cannot be made, on an English desktop: the whole
// notification is English, the folder's reason included.
TEST(IdiomaE2E, DownloadQueFalhaAvisaNoIdiomaDoSistema) {
    teste::ServidorNotificacoes desktop;
    teste::PastaTemp home;
    const std::string dados = (home / ".local/share").string();
    fs::create_directories(dados);
    fs::create_directories(home / ".config");
    // Because bloqueio is a file, the download folder named under it cannot be made.
    teste::escrever(home / "bloqueio", "a file, not a folder");
    teste::escrever(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/bloqueio/Downloads\"\n");
    e2e::WebApp web(dados);
    web.pagina("/projects", "<!doctype html><html><head><meta charset=utf-8><script>" + e2e::script_registro() +
                                R"JS(
window.addEventListener('load', function () {
  registrar('carregada', {});
  var a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['report'], { type: 'text/plain' }));
  a.download = 'report.txt';
  document.body.appendChild(a);
  a.click();
});
</script></head><body><h1>downloads</h1></body></html>)JS");
    // The other language variables are set empty so that LANG alone decides on English.
    e2e::Aplicacao app(home, {{"HOME", home.caminho().string()},
                              {"XDG_DATA_HOME", dados},
                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                              {"DBUS_SESSION_BUS_ADDRESS", desktop.endereco()},
                              {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "en_US.UTF-8"},
                              {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())}});
    ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();
    ASSERT_TRUE(e2e::esperar_ate([&] { return !desktop.recebidas().empty(); }, 60s)) << app.saida_erro();
    auto ns = desktop.recebidas();
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_EQ(ns[0].titulo, "Download failed");
    const std::string inicio = "report.txt was not saved: could not create the downloads folder " +
                               (home / "bloqueio/Downloads").string() + ": ";
    // rfind with position 0 tests whether the body starts with the prefix.
    EXPECT_EQ(ns[0].corpo.rfind(inicio, 0), 0u) << ns[0].corpo;
    // The text after the colon comes from the system, so only its presence is checked.
    EXPECT_GT(ns[0].corpo.size(), inicio.size()) << "the system's reason follows";
}
