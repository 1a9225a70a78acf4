// The components: opener (with a default application of the test's own),
// notifications, process exit and restart, and the window commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "casca/componentes/janela_comp/janela_comp.hpp"
#include "casca/componentes/notificacao/notificacao.hpp"
#include "casca/componentes/opener/opener.hpp"
#include "casca/componentes/processo/processo.hpp"
#include "comum/processo.hpp"
#include "fixtures/fixtures.hpp"
#include "memoria.hpp"
#include "pagina_js.hpp"

// Used by the restart test to copy this process's environment into the child it spawns.
extern char** environ;

using casca::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- restart

// The restarted image of the restart test writes its argument list and the
// descriptors it holds, then ends before any test runs.
const bool reiniciado = [] {
    // Runs during static initialization, before any test. It acts only in the restarted image,
    // where `SELV_TESTE_REINICIADO` names the output file.
    const char* saida = std::getenv("SELV_TESTE_REINICIADO");
    if (!saida) return false;
    // `/proc/self/cmdline` holds the arguments, each ended by a NUL byte; the restart test
    // compares against exactly that form.
    std::ifstream c("/proc/self/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(c)), std::istreambuf_iterator<char>());
    std::string fds;
    std::error_code ec;
    // The `error_code` overload keeps a link that cannot be read from throwing. The iterator's own
    // open descriptor shows up as a path under `/proc`, which the restart test uses to confirm the
    // listing ran.
    for (auto& e : fs::directory_iterator("/proc/self/fd")) fds += fs::read_symlink(e.path(), ec).string() + " ";
    std::ofstream(saida) << args << "\n" << fds;
    // The temporary `ofstream` was flushed and closed at the end of the previous statement.
    // `_Exit(0)` then ends the image without running any test or static destructor.
    std::_Exit(0);
}();

// ---------------------------------------------------------------- default applications

// A folder with a default application for web addresses, folders and text
// files that writes what it is given to a log; set before GIO reads anything.
struct Aplicativos {
    fs::path raiz, registro;
    Aplicativos() {
        // `mkdtemp` rewrites the `XXXXXX` in place, so the template must be a writable array
        // rather than a string literal.
        char modelo[] = "/tmp/selv-casca-apps-XXXXXX";
        raiz = mkdtemp(modelo);
        registro = raiz / "abertos.log";
        fs::create_directories(raiz / "dados" / "applications");
        fs::create_directories(raiz / "config");
        const auto script = raiz / "abrir.sh";
        // The script appends each argument it receives as one line of the log. Every launch
        // therefore adds one line per address or path it was handed.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " << registro.string()
                              << "; done\n";
        // `owner_all` includes execute, which the launcher needs in order to run the script named
        // in `Exec`.
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(raiz / "dados" / "applications" / "selv-teste.desktop")
            << "[Desktop Entry]\nType=Application\nName=Teste\nExec=" << script.string()
            << " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
               "x-scheme-handler/mailto;inode/directory;text/plain;\n";
        // Lists the test entry as the default handler for web and mail schemes, folders and plain
        // text, so every open in these tests reaches the logging script.
        std::ofstream(raiz / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=selv-teste.desktop\n"
               "x-scheme-handler/https=selv-teste.desktop\nx-scheme-handler/mailto=selv-teste.desktop\n"
               "inode/directory=selv-teste.desktop\ntext/plain=selv-teste.desktop\n";
        // These variables must be in place before GIO first reads its application database.
        // `aplicativos_prontos` guarantees this by building the object at load time.
        setenv("XDG_DATA_HOME", (raiz / "dados").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (raiz / "config").c_str(), 1);
    }
    // Uses the `error_code` form so the destructor never throws.
    ~Aplicativos() {
        std::error_code ec;
        fs::remove_all(raiz, ec);
    }
    // Waits until the log holds n lines.
    std::vector<std::string> abertos(std::size_t n) {
        // Polls every 20 ms for up to 30 s. It returns whatever lines exist at the end, possibly
        // fewer than `n`, so callers assert the size themselves.
        const auto prazo = std::chrono::steady_clock::now() + 30s;
        std::vector<std::string> linhas;
        while (std::chrono::steady_clock::now() < prazo) {
            linhas.clear();
            // Re-reads the whole file each round because the launched processes append to it on
            // their own schedule. A log that does not exist yet reads as zero lines.
            std::ifstream f(registro);
            for (std::string l; std::getline(f, l);) linhas.push_back(l);
            if (linhas.size() >= n) break;
            std::this_thread::sleep_for(20ms);
        }
        return linhas;
    }
};

Aplicativos& aplicativos() {
    static Aplicativos a;
    return a;
}
// Forces `aplicativos()` to run during static initialization, so the XDG folders exist and are
// exported before any test touches GIO.
const bool aplicativos_prontos = (aplicativos(), true);

TEST(Opener, AbreEnderecoCaminhoERevelaPelaPasta) {
    auto& apps = aplicativos();
    // Removes the previous test's log so that only this test's launches are counted.
    fs::remove(apps.registro);
    ASSERT_TRUE(casca::opener::abrir_url("https://exemplo.test/ajuda?x=1"));
    teste::PastaTemp pasta;
    const auto arquivo = pasta / "nota.txt";
    teste::escrever(arquivo, "olá");
    ASSERT_TRUE(casca::opener::abrir_caminho(arquivo.string()));
    auto linhas = apps.abertos(2);
    ASSERT_EQ(linhas.size(), 2u);
    // The launches run as separate processes: their order is not fixed.
    std::sort(linhas.begin(), linhas.end());
    const std::string uri_arquivo = "file://" + arquivo.string();
    EXPECT_TRUE(linhas[0] == uri_arquivo || linhas[0] == arquivo.string()) << linhas[0];
    EXPECT_EQ(linhas[1], "https://exemplo.test/ajuda?x=1");

    // A path that does not exist and an empty address are both refused.
    EXPECT_FALSE(casca::opener::abrir_caminho((pasta / "nao-existe.txt").string()));
    EXPECT_FALSE(casca::opener::abrir_url(""));
}

// The browser takes web addresses only; nothing else is launched through it.
TEST(Opener, NavegadorSoRecebeEnderecosWeb) {
    auto& apps = aplicativos();
    fs::remove(apps.registro);
    // Only web addresses go to the browser. File, custom-scheme, script, data, mail and relative
    // texts are refused, as are an empty text and one starting with a digit.
    for (const char* recusado : {"file:///etc/passwd", "selvarine://projects/x", "javascript:alert(1)",
                                 "data:text/html,oi", "mailto:a@b.test", "esquema-proprio:x", "/relativo", "",
                                 "1http://x.test/"}) {
        auto r = casca::opener::abrir_no_navegador(recusado);
        EXPECT_FALSE(r) << recusado;
    }
    // The scheme is accepted regardless of letter case, and the address reaches the application
    // unchanged.
    ASSERT_TRUE(casca::opener::abrir_no_navegador("HTTP://exemplo.test/maiusculo"));
    auto linhas = apps.abertos(1);
    EXPECT_EQ(linhas, std::vector<std::string>{"HTTP://exemplo.test/maiusculo"});
}

TEST(Opener, RevelarSemGerenciadorDeArquivosAbreAPasta) {
    // The file-manager check only makes sense when a session bus address is set and not empty.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus) {
        // A file manager on the bus would take the request instead.
        comum::OpcoesProcesso o;
        o.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.ListActivatableNames"};
        auto r = comum::executar(o);
        // If `org.freedesktop.FileManager1` can be activated, reveal requests go to it and the log
        // would stay empty, so the test is skipped.
        if (r && r->saida.find("org.freedesktop.FileManager1") != std::string::npos)
            GTEST_SKIP() << "há um gerenciador de arquivos no barramento da sessão";
    }
    auto& apps = aplicativos();
    fs::remove(apps.registro);
    teste::PastaTemp pasta;
    const auto arquivo = pasta / "baixado.txt";
    teste::escrever(arquivo, "x");
    ASSERT_TRUE(casca::opener::revelar(arquivo.string()));
    auto linhas = apps.abertos(1);
    ASSERT_EQ(linhas.size(), 1u);
    // With no file manager, revealing a file opens the folder that contains it, not the file
    // itself.
    EXPECT_TRUE(linhas[0] == "file://" + pasta.caminho().string() || linhas[0] == pasta.caminho().string())
        << linhas[0];
}

TEST(Opener, CliqueNaPaginaLevaLinksAoNavegador) {
    auto& apps = aplicativos();
    fs::remove(apps.registro);
    casca::Construtor c;
    c.componente(casca::opener::componente());
    // Allows every call, so only the opener's own rules decide what gets opened.
    c.acesso([](const casca::ChamadaPagina&) { return true; });
    auto m = teste::construir(c);
    teste::PaginaJs p(*m.app, "principal");
    // The engine has no URL class: a small one for the script's needs.
    p.avaliar(R"JS(
      globalThis.URL = function (h) {
        var r = /^([a-zA-Z][a-zA-Z0-9+.-]*:)/.exec(h);
        if (!r) throw new TypeError('URL inválida');
        this.protocol = r[1].toLowerCase(); this.href = h;
      };
      function clicar(href, alvo, teclas, botao) {
        teclas = teclas || {};
        var a = { href: href, target: alvo || '' };
        var ev = { button: botao || 0, metaKey: !!teclas.meta, altKey: !!teclas.alt, ctrlKey: !!teclas.ctrl,
                   shiftKey: !!teclas.shift, defaultPrevented: false,
                   target: { closest: function () { return a; } },
                   preventDefault: function () { this.defaultPrevented = true; } };
        __ouvintes.forEach(function (o) { if (o.tipo === 'click') o.f(ev); });
        return ev.defaultPrevented;
      }
    )JS");
    // The page script must have installed exactly one capture-phase click listener among those the
    // page harness records.
    ASSERT_EQ(p.avaliar("__ouvintes.filter(function (o) { return o.tipo === 'click' && o.captura; }).length"), "1");
    struct Caso {
        std::string chamada;
        bool tomado;
    };
    // A click is taken only with the left button, no Meta or Alt key, a web or mail scheme, and
    // either a `_blank` target or Ctrl or Shift held. That makes five taken clicks here.
    const std::vector<Caso> casos = {
        {"clicar('https://exemplo.test/a', '_blank')", true},
        {"clicar('http://exemplo.test/b', '_blank')", true},
        {"clicar('mailto:x@exemplo.test', '_blank')", true},
        {"clicar('https://exemplo.test/c', '', {ctrl: true})", true},
        {"clicar('https://exemplo.test/d', '', {shift: true})", true},
        {"clicar('https://exemplo.test/e', '')", false},
        {"clicar('https://exemplo.test/f', '_blank', {meta: true})", false},
        {"clicar('https://exemplo.test/g', '_blank', {alt: true})", false},
        {"clicar('https://exemplo.test/h', '_blank', {}, 1)", false},
        {"clicar('javascript:alert(1)', '_blank')", false},
        {"clicar('file:///etc/passwd', '_blank')", false},
    };
    for (auto& k : casos) EXPECT_EQ(p.avaliar(k.chamada), k.tomado ? "true" : "false") << k.chamada;
    // Each taken click sends exactly one `open_url` command; a click that is not taken sends none.
    EXPECT_EQ(p.comandos, std::vector<std::string>(5, "plugin:opener|open_url"));
    auto linhas = apps.abertos(5);
    // Sorted because each launch is a separate process, so the lines can arrive in any order.
    std::sort(linhas.begin(), linhas.end());
    EXPECT_EQ(linhas, (std::vector<std::string>{"http://exemplo.test/b", "https://exemplo.test/a",
                                                "https://exemplo.test/c", "https://exemplo.test/d",
                                                "mailto:x@exemplo.test"}));

    // The command itself opens only the schemes the page may hand over.
    auto r = std::make_shared<teste::Resposta>();
    // The command applies its own scheme check, independent of the page script that normally
    // filters clicks.
    m.app->receber_chamada(teste::chamada("plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}}, r));
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->json, R"("Not allowed to open url file:///etc/passwd")");
    r = std::make_shared<teste::Resposta>();
    // An `open_url` call with no `url` argument is refused as well.
    m.app->receber_chamada(teste::chamada("plugin:opener|open_url", Json::object(), r));
    EXPECT_FALSE(r->ok);
}

// ---------------------------------------------------------------- notifications

struct Notificacoes : ::testing::Test {
    teste::AppMemoria m;
    void SetUp() override {
        casca::Construtor c;
        c.componente(casca::notificacao::componente());
        c.acesso([](const casca::ChamadaPagina&) { return true; });
        m = teste::construir(c);
    }
    std::shared_ptr<teste::Resposta> chamar(const std::string& cmd, Json args = Json::object()) {
        auto r = std::make_shared<teste::Resposta>();
        m.app->receber_chamada(teste::chamada("plugin:notification|" + cmd, std::move(args), r));
        return r;
    }
};

TEST_F(Notificacoes, ComandosSemServidor) {
    struct Caso {
        std::string cmd;
        bool ok;
        std::string json;
    };
    // All three channel commands fail with the same error: `SEM_CANAIS` encoded as a JSON string.
    const std::string sem_canais = Json(casca::notificacao::SEM_CANAIS).dump();
    const std::vector<Caso> casos = {
        {"is_permission_granted", true, "true"},  {"request_permission", true, R"("granted")"},
        {"permission_state", true, R"("granted")"}, {"check_permissions", true, R"("granted")"},
        {"get_pending", true, "[]"},               {"get_active", true, "[]"},
        {"register_listener", true, "null"},       {"remove_listener", true, "null"},
        {"register_action_types", true, "null"},   {"cancel", true, "null"},
        {"remove_active", true, "null"},           {"create_channel", false, sem_canais},
        {"delete_channel", false, sem_canais},     {"list_channels", false, sem_canais},
        {"inexistente", false, R"("Command plugin:notification|inexistente not found")"},
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.cmd);
        auto r = chamar(c.cmd);
        // Each command must answer exactly once.
        EXPECT_EQ(r->vezes, 1);
        EXPECT_EQ(r->ok, c.ok);
        EXPECT_EQ(r->json, c.json);
    }
    // Options of the wrong kind never reach libnotify.
    EXPECT_FALSE(chamar("notify", Json{{"options", Json{{"title", 5}}}})->ok);
    EXPECT_FALSE(chamar("batch", Json{{"notifications", "x"}})->ok);
}

TEST_F(Notificacoes, ScriptDaPaginaChamaOsComandos) {
    teste::PaginaJs p(*m.app, "principal");
    p.avaliar(R"JS(
      var r = {};
      var N = __CASCA__.notification;
      N.isPermissionGranted().then(function (v) { r.concedida = v; });
      N.requestPermission().then(function (v) { r.pedido = v; });
      N.channels().catch(function (e) { r.canais = e; });
      N.getActive().then(function (v) { r.ativas = v; });
    )JS");
    EXPECT_EQ(Json::parse(p.avaliar("r")),
              (Json{{"concedida", true}, {"pedido", "granted"}, {"canais", casca::notificacao::SEM_CANAIS},
                    {"ativas", Json::array()}}));
    // A read-only property of the page API.
    EXPECT_EQ(p.avaliar("(function () { 'use strict'; try { __CASCA__.notification = 1; return 'mudou'; }"
                        " catch (e) { return 'recusou'; } })()"),
              R"("recusou")");
}

TEST_F(Notificacoes, NotificacaoReal) {
    if (!casca::notificacao::servidor_disponivel())
        GTEST_SKIP() << "nenhum servidor de notificações no barramento da sessão";
    EXPECT_TRUE(casca::notificacao::mostrar("Selvarine", std::string("teste do casca")));
    EXPECT_TRUE(casca::notificacao::mostrar("só título", std::nullopt));
    // No title is given here; the active list shows that the application name fills it in.
    auto r = chamar("notify", Json{{"options", Json{{"body", "sem título"}, {"id", 77}}}});
    ASSERT_TRUE(r->ok) << r->json;
    auto ativas = chamar("get_active");
    auto lista = Json::parse(ativas->json);
    ASSERT_EQ(lista.size(), 1u);
    EXPECT_EQ(lista[0]["id"], 77);
    EXPECT_EQ(lista[0]["title"], "Selvarine");
    // Cancelling by id removes that notification from the active list.
    EXPECT_TRUE(chamar("cancel", Json{{"notifications", {77}}})->ok);
    EXPECT_EQ(chamar("get_active")->json, "[]");
}

// ---------------------------------------------------------------- process and window

TEST(Processo, SairComCodigoEArgumentoRuim) {
    struct Caso {
        Json args;
        bool aceito;
        int codigo;
    };
    // An integer code is used as given; a missing or null code means 0. A string, a fraction or
    // 2^32, which is beyond the code's range, is refused and requests no exit.
    for (auto& k : std::vector<Caso>{{Json{{"code", 7}}, true, 7},
                                     {Json::object(), true, 0},
                                     {Json{{"code", nullptr}}, true, 0},
                                     {Json{{"code", "7"}}, false, 0},
                                     {Json{{"code", 2.5}}, false, 0},
                                     {Json{{"code", 4294967296LL}}, false, 0}}) {
        SCOPED_TRACE(k.args.dump());
        casca::Construtor c;
        c.componente(casca::processo::componente());
        c.acesso([](const casca::ChamadaPagina&) { return true; });
        auto m = teste::construir(c);
        auto r = std::make_shared<teste::Resposta>();
        m.app->receber_chamada(teste::chamada("plugin:process|exit", k.args, r));
        EXPECT_EQ(r->ok, k.aceito);
        // The backend counts exit requests, so a refused argument must leave the count at zero.
        EXPECT_EQ(m.backend->saidas, k.aceito ? 1 : 0);
        if (k.aceito) {
            // Running the loop with an empty step returns the code that the exit request set.
            EXPECT_EQ(m.backend->laco([] {}), k.codigo);
        }
    }
}

// The child of the restart test: a process of its own that restarts itself.
TEST(Processo, FilhoQueReinicia) {
    // Runs only when the restart test has spawned this binary with `SELV_TESTE_REINICIAR` set.
    if (!std::getenv("SELV_TESTE_REINICIAR")) GTEST_SKIP() << "só roda como filho do teste de reinício";
    casca::Construtor c;
    c.componente(casca::processo::componente());
    c.acesso([](const casca::ChamadaPagina&) { return true; });
    auto m = teste::construir(c);
    // Hands the output path to the new image under the name its static initializer looks for.
    setenv("SELV_TESTE_REINICIADO", std::getenv("SELV_TESTE_REINICIAR"), 1);
    // A descriptor without close-on-exec that the new image must not inherit.
    const std::string marca = std::string(std::getenv("SELV_TESTE_REINICIAR")) + ".marca";
    // Opened without `O_CLOEXEC`, so only the restart itself can keep it from the new image. It
    // must be at least 3 because 0 to 2 are the standard streams.
    const int fd = ::open(marca.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 3);
    // Restart replaces the process image, so reaching the next line means it returned.
    m.app->receber_chamada(teste::chamada("plugin:process|restart", Json::object(), std::make_shared<teste::Resposta>()));
    FAIL() << "o reinício voltou";
}

TEST(Processo, ReiniciarExecutaDeNovoComOsMesmosArgumentos) {
    teste::PastaTemp pasta;
    const auto saida = pasta / "reiniciado.txt";
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    // The argument containing a space checks that each argument passes through as a separate,
    // unchanged entry.
    std::vector<std::string> args = {exe, "--gtest_filter=Processo.FilhoQueReinicia", "argumento com espaço"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> amb;
    // Drops any inherited `SELV_TESTE_REINICIAR` or `SELV_TESTE_REINICIADO`. Otherwise the child
    // would exit at load time or use a stale output path.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("SELV_TESTE_REINICIA")) amb.push_back(*e);
    amb.push_back("SELV_TESTE_REINICIAR=" + saida.string());
    std::vector<char*> envp;
    for (auto& a : amb) envp.push_back(a.data());
    envp.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string lido = teste::ler(saida);
    const auto quebra = lido.find('\n');
    ASSERT_NE(quebra, std::string::npos);
    std::string esperado;
    // Each argument is followed by a NUL, matching `/proc/self/cmdline`: {"a","b"} becomes
    // "a\0b\0".
    for (auto& a : args) esperado += a + '\0';
    EXPECT_EQ(lido.substr(0, quebra), esperado);
    // The descriptor the old image held open did not come along.
    const std::string fds = lido.substr(quebra + 1);
    EXPECT_NE(fds.find("/proc/"), std::string::npos) << fds;  // the listing itself was seen
    EXPECT_EQ(fds.find("reiniciado.txt.marca"), std::string::npos) << fds;
    // The marker file exists, so the child did open it; its absence from the listing therefore
    // means the descriptor was not inherited.
    EXPECT_TRUE(fs::exists(saida.string() + ".marca"));  // the child did open it
}

TEST(JanelaComp, AgeNaJanelaQueChamou) {
    casca::Construtor c;
    c.acesso([](const casca::ChamadaPagina&) { return true; });
    auto m = teste::construir(c);
    casca::OpcoesJanela o;
    o.rotulo = "janela-2";
    auto j = m.app->criar_janela(o);
    ASSERT_TRUE(j);
    auto jm = m.backend->janela_memoria("janela-2");
    // Minimized first, so the test can see that `set_focus` also restores the window.
    jm->minimizar();
    // Three toggles starting from the normal state go on, off, on, and leave the window maximized.
    for (std::string cmd : {"set_focus", "start_dragging", "internal_toggle_maximize", "internal_toggle_maximize",
                            "internal_toggle_maximize"}) {
        auto r = std::make_shared<teste::Resposta>();
        // The arguments name "principal", yet the commands must act on "janela-2", the window that
        // made the call.
        m.app->receber_chamada(teste::chamada("plugin:window|" + cmd, Json{{"label", "principal"}}, r, "janela-2", *j));
        EXPECT_TRUE(r->ok) << cmd;
    }
    EXPECT_EQ(jm->focos, 1);
    EXPECT_FALSE(jm->minimizada());
    EXPECT_EQ(jm->arrastos, 1);
    EXPECT_EQ(jm->maximizacoes, 3);
    EXPECT_TRUE(jm->geometria().maximizada);

    auto r = std::make_shared<teste::Resposta>();
    // A caller label with no window behind it is answered with "window not found".
    m.app->receber_chamada(teste::chamada("plugin:window|set_focus", Json::object(), r, "fantasma", nullptr));
    EXPECT_EQ(r->json, R"("window not found")");
    r = std::make_shared<teste::Resposta>();
    // `close` is not one of the window commands here, so it gets the unknown-command error.
    m.app->receber_chamada(teste::chamada("plugin:window|close", Json::object(), r, "janela-2", *j));
    EXPECT_EQ(r->json, R"("Command plugin:window|close not found")");
}

}  // namespace
