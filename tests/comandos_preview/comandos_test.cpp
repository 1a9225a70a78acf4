// The preview commands against real processes and servers: fake editors and
// terminals first on PATH (shell scripts that record their arguments), a
// preview page over HTTPS with the application's own certificate, and the
// builder-API fixture for the syncs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "comum/ajustes.hpp"
#include "comum/processo.hpp"
#include "lib/comandos.hpp"
#include "preview_local/apoio.hpp"
#include "preview_local/comandos.hpp"
#include "preview_local/estado.hpp"
#include "preview_local/pastas.hpp"
#include "preview_local/ligar.hpp"

using namespace preview_local;
using teste::Json;
namespace fs = std::filesystem;

namespace {

// Drives the local-preview commands (folder, editor, terminal, route check, sync, loading
// watchdog) and the command dispatcher against real child processes and a live HTTPS page.
// ProgramasFalsos replaces PATH with a temporary folder of shell scripts that append their name
// and arguments to one log, so tests read back which programs ran and in what order. PaginaPreview
// serves chosen routes and records each requested path. The Comandos fixture points
// SELV_API_BUILDER at the fake builder API, builds session entries with sessao and stops all
// sessions afterwards. Dispatcher tests collect asynchronous answers in a mutex-guarded Resposta
// and poll for them.
const std::string SEM_EDITOR = "nenhum editor de código encontrado (VS Code, Cursor, Windsurf ou Zed)";

// Reads the whole file as raw bytes; a file that does not exist yields an empty string, so
// registro() is empty when no fake program has run yet.
std::string ler_arquivo(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces any previous content (trunc), which the terminal test relies on to plant an old script
// that must be overwritten.
void gravar(const fs::path& p, const std::string& texto) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << texto;
}

// Splits on '\n' with getline, so a trailing newline adds no empty last entry: "a\nb\n" gives
// {"a", "b"}.
std::vector<std::string> linhas(const std::string& t) {
    std::vector<std::string> r;
    std::stringstream ss(t);
    for (std::string l; std::getline(ss, l);) r.push_back(l);
    return r;
}

// A folder of fake desktop programs that becomes the whole PATH while the test runs.
class ProgramasFalsos {
public:
    // mkdtemp fills in the XXXXXX in place, so the template string itself becomes the unique
    // folder name.
    ProgramasFalsos() {
        std::string modelo = (fs::temp_directory_path() / "selv-bin-XXXXXX").string();
        if (!mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp");
        pasta_ = modelo;
        registro_ = pasta_ / "registro.txt";
        // PATH becomes only the fake folder, so any real tool a script body needs must be called
        // by absolute path (hence /bin/sleep below); an unset PATH is restored as an empty string.
        if (const char* p = std::getenv("PATH")) path_antigo_ = p;
        ::setenv("PATH", pasta_.c_str(), 1);
    }
    // Restores PATH before deleting the folder; errors from remove_all go to ec, so a destructor
    // never throws.
    ~ProgramasFalsos() {
        ::setenv("PATH", path_antigo_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(pasta_, ec);
    }
    // A program that records its name and arguments (one per line), then runs corpo.
    void criar(const std::string& nome, const std::string& corpo = "exit 0") {
        // Each run appends the program name, then every argument, one per line: "code /path/site"
        // records {"code", "/path/site"}. The body runs after the record is written, so even a
        // failing program shows up in order.
        fs::path p = pasta_ / nome;
        gravar(p, "#!/bin/sh\nprintf '%s\\n' '" + nome + "' \"$@\" >> '" + registro_.string() + "'\n" + corpo + "\n");
        ::chmod(p.c_str(), 0755);
    }
    // Reads the shared log fresh each call, so it sees lines appended by programs still running in
    // the background.
    std::vector<std::string> registro() const { return linhas(ler_arquivo(registro_)); }
    const fs::path& pasta() const { return pasta_; }

private:
    fs::path pasta_, registro_;
    std::string path_antigo_;
};

// The preview page: a cpp-httplib HTTPS server with the local certificate.
class PaginaPreview {
public:
    // Uses the application's own certificate and key, so the code under test must accept that
    // certificate to reach the page.
    explicit PaginaPreview(std::function<void(httplib::SSLServer&)> rotas)
        : srv_(teste::ambiente_preview().cert.caminho_cert.c_str(),
               teste::ambiente_preview().cert.caminho_chave.c_str()) {
        if (!srv_.is_valid()) throw std::runtime_error("servidor da página inválido");
        // The logger runs on server threads for every finished request; the mutex lets caminhos()
        // read the list while requests are still arriving.
        srv_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lk(m_);
            caminhos_.push_back(req.path);
        });
        rotas(srv_);
        // Binds to a free loopback port before listening, so url() is known at once and no two
        // pages collide.
        porta_ = srv_.bind_to_any_port("127.0.0.1");
        t_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PaginaPreview() { parar(); }
    // stop() makes listen_after_bind return, and joining lets the page be destroyed early (as in
    // the stopped-server test) without leaving its thread running.
    void parar() {
        srv_.stop();
        if (t_.joinable()) t_.join();
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(porta_) + "/"; }
    std::vector<std::string> caminhos() {
        std::lock_guard lk(m_);
        return caminhos_;
    }
    // Counts exact path matches, so "/quase" and "//quase" are different entries here.
    std::size_t contar(const std::string& caminho) {
        auto c = caminhos();
        return std::count(c.begin(), c.end(), caminho);
    }

private:
    httplib::SSLServer srv_;
    int porta_ = 0;
    std::thread t_;
    std::mutex m_;
    std::vector<std::string> caminhos_;
};

// Skips unless this is a test build; otherwise every test runs with SELV_API_BUILDER set to the
// fake API below.
class Comandos : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ajustes::build_teste()) GTEST_SKIP() << "needs a test build (SELV_API_BUILDER)";
        ::setenv("SELV_API_BUILDER", api.base().c_str(), 1);
    }
    // Stops every preview session the test started, so server processes do not outlive the test;
    // skipped when the app was never created.
    void TearDown() override {
        if (a.a.app) obter_estado(a.app()).parar_todas();
    }
    // An entry for the project as a started preview would leave it: synced
    // with its modo, then serving at url (a stand-in server process recorded
    // there) or stopped.
    void sessao(const std::string& id, const std::string& modo, const std::string& url) {
        // Goes through the same steps a real start takes: request the start, finish the sync with
        // the given modo, then stop it or mark it as serving at url.
        Estado& estado = obter_estado(a.app());
        estado.pedir_inicio(id, api.base(), "tok");
        estado.concluir_sincronizacao(id, {}, modo, "", {});
        if (url.empty())
            estado.parar(id);
        else
            teste::sessao_servindo(estado, id, api.base(), teste::processo_servidor(), url);
    }
    // Creates the project's site folder with one page, which is what the commands treat as
    // "already downloaded".
    fs::path site_baixado(const std::string& id) {
        fs::path p = resolver_pasta_site(id);
        fs::create_directories(p);
        gravar(p / "index.html", "<p>oi</p>");
        return p;
    }
    // Scripts one API diff with only a modo and no files, so a sync of this project changes
    // nothing.
    void sync_vazio(const std::string& id) { api.roteiro(id, {teste::diferenca({{"modo", "html"}})}); }
    std::size_t n_eventos() { return teste::eventos(*a.janela("principal")).size(); }

    // Declared before a, so the fake API is built first and destroyed last, after the application
    // that uses it.
    teste::ApiFalsa api;
    teste::AppPreview a = teste::criar_app_preview();
};

// ------------------------------------------------------------ common checks

TEST_F(Comandos, IdInvalidoESiteNaoBaixado) {
    // The fake programs exist so that any attempt to launch them would show up in the log checked
    // at the end.
    ProgramasFalsos bin;
    bin.criar("code");
    bin.criar("x-terminal-emulator");
    // Refused ids: empty, too short, 24 characters with a non-hex letter, and 24 hex characters
    // plus a trailing space.
    for (const std::string id : {"", "abc", "0123456789abcdef0123456g", "0123456789abcdef01234567 "}) {
        EXPECT_EQ(preview_local_abrir_pasta(a.app(), id).error(), "projeto inválido") << id;
        EXPECT_EQ(preview_local_abrir_editor(a.app(), id).error(), "projeto inválido") << id;
        EXPECT_EQ(abrir_terminal(a.app(), id, "terminal").error(), "projeto inválido") << id;
        EXPECT_EQ(preview_local_checar(a.app(), id, {"/"}).error(), "projeto inválido") << id;
        EXPECT_EQ(preview_local_sincronizar(a.app(), id).error(), "projeto inválido") << id;
        // The task halves answer an invalid id at once, before any work is handed on.
        std::vector<std::expected<Json, std::string>> respostas;
        // The callbacks are expected to run inside these calls, which is why respostas is checked
        // right after without waiting.
        futuro_checar(a.app(), id, {"/"}, [&](std::expected<Json, std::string> r) { respostas.push_back(r); });
        futuro_sincronizar(a.app(), id, [&](std::expected<Json, std::string> r) { respostas.push_back(r); });
        ASSERT_EQ(respostas.size(), 2u) << id;
        for (const auto& r : respostas) EXPECT_EQ(r.error(), "projeto inválido") << id;
    }
    // A well-formed id whose folder was never created: each opening command must stop before
    // launching anything.
    const std::string id = teste::novo_projeto();
    EXPECT_EQ(preview_local_abrir_pasta(a.app(), id).error(), "site ainda não baixado");
    EXPECT_EQ(preview_local_abrir_editor(a.app(), id).error(), "site ainda não baixado");
    EXPECT_EQ(abrir_terminal(a.app(), id, "terminal").error(), "site ainda não baixado");
    EXPECT_TRUE(bin.registro().empty()) << "nothing may be started for a folder that is not there";
}

// ------------------------------------------------------------ editor

TEST_F(Comandos, EditorPrimeiroQueAbreNaOrdem) {
    struct Caso {
        std::vector<std::pair<std::string, std::string>> programas;  // name, body
        std::expected<std::string, std::string> esperado;
        std::vector<std::string> chamados;  // programs run, in order
    };
    // Candidates are tried in the order cursor, code, windsurf, zed, stopping at the first that
    // exits 0; a missing program is not recorded, so in the third case only cursor and zed appear.
    const std::vector<Caso> casos = {
        {{{"code", "exit 0"}}, "VS Code", {"code"}},
        {{{"cursor", "exit 0"}, {"code", "exit 0"}}, "Cursor", {"cursor"}},
        {{{"cursor", "exit 3"}, {"zed", "exit 0"}}, "Zed", {"cursor", "zed"}},
        {{{"cursor", "exit 1"}, {"code", "exit 2"}, {"windsurf", "exit 0"}, {"zed", "exit 0"}},
         "Windsurf",
         {"cursor", "code", "windsurf"}},
        {{{"cursor", "exit 1"}, {"code", "exit 1"}, {"windsurf", "exit 1"}, {"zed", "exit 1"}},
         std::unexpected(SEM_EDITOR),
         {"cursor", "code", "windsurf", "zed"}},
        {{}, std::unexpected(SEM_EDITOR), {}},
    };
    for (std::size_t i = 0; i < casos.size(); ++i) {
        const auto& c = casos[i];
        ProgramasFalsos bin;
        for (const auto& [nome, corpo] : c.programas) bin.criar(nome, corpo);
        const std::string id = teste::novo_projeto();
        fs::path pasta = site_baixado(id);
        sessao(id, "html", "");
        // Each case gets its own fake folder and project, so logs and sessions never carry over
        // between cases.
        EXPECT_EQ(preview_local_abrir_editor(a.app(), id), c.esperado) << "case " << i;
        std::vector<std::string> esperado_registro;
        // Every recorded launch is the program name followed by the site folder as its only
        // argument.
        for (const auto& n : c.chamados) {
            esperado_registro.push_back(n);
            esperado_registro.push_back(pasta.string());
        }
        EXPECT_EQ(bin.registro(), esperado_registro) << "case " << i;
    }
}

// No sessao here: the editor is still launched, and the missing session only surfaces as the error
// afterwards.
TEST_F(Comandos, EditorAbreEDepoisFalhaSemSessao) {
    ProgramasFalsos bin;
    bin.criar("code");
    const std::string id = teste::novo_projeto();
    fs::path pasta = site_baixado(id);
    EXPECT_EQ(preview_local_abrir_editor(a.app(), id).error(), "site não ligado");
    EXPECT_EQ(bin.registro(), (std::vector<std::string>{"code", pasta.string()}));
}

TEST_F(Comandos, EditorIniciaObservadorDeEdicoes) {
    ProgramasFalsos bin;
    bin.criar("code");
    const std::string id = teste::novo_projeto();
    site_baixado(id);
    sessao(id, "html", "");
    ASSERT_EQ(preview_local_abrir_editor(a.app(), id), "VS Code");
    // Opening the editor also starts the edit watcher on the session entry.
    EXPECT_NE(obter_estado(a.app()).retrato(id)->observador, nullptr);
}

// ------------------------------------------------------------ terminal

TEST_F(Comandos, TerminalEscreveScriptPrivadoEAbre) {
    ProgramasFalsos bin;
    bin.criar("x-terminal-emulator");
    const std::string id = teste::novo_projeto();
    fs::path pasta = site_baixado(id);
    sessao(id, "html", "");
    fs::path script = resolver_pasta_interna() / ("terminal-" + id + ".command");
    // Old content proves the script is rewritten rather than appended to.
    gravar(script, "texto antigo que deve sumir\n");

    // The error text is fetched by a second call only when the first failed, for the failure
    // message.
    ASSERT_TRUE(abrir_terminal(a.app(), id, "terminal")) << abrir_terminal(a.app(), id, "terminal").error();
    struct stat st{};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    // Only the owner may read, write or run the script (0700).
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto l = linhas(ler_arquivo(script));
    ASSERT_EQ(l.size(), 4u);
    // Script layout: a login shell line, a cd that exits on failure, clear, then an exec of the
    // user's login shell.
    EXPECT_TRUE(l[0].starts_with("#!/") && l[0].ends_with(" -l")) << l[0];
    EXPECT_EQ(l[1], "cd '" + pasta.string() + "' || exit 1");
    EXPECT_EQ(l[2], "clear");
    EXPECT_EQ(l[3], "exec \"$SHELL\" -l");
    auto reg = bin.registro();
    // Launched as "x-terminal-emulator -e <script>".
    ASSERT_GE(reg.size(), 3u);
    EXPECT_EQ(reg[0], "x-terminal-emulator");
    EXPECT_EQ(reg[1], "-e");
    EXPECT_EQ(reg[2], script.string());
    EXPECT_NE(obter_estado(a.app()).retrato(id)->observador, nullptr);
}

// gnome-terminal exits 1 and is passed over; xterm then keeps running, and abrir_terminal must
// return success without waiting for it to end.
TEST_F(Comandos, TerminalProximoEmuladorEUmQueFicaAberto) {
    ProgramasFalsos bin;
    const fs::path liberar = bin.pasta() / "liberar";
    bin.criar("gnome-terminal", "exit 1");
    // Stays in the foreground like xterm until the test lets it go.
    bin.criar("xterm", "i=0; while [ ! -e '" + liberar.string() +
                           "' ] && [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i+1)); done; echo fim >> '" +
                           (bin.pasta() / "registro.txt").string() + "'");
    const std::string id = teste::novo_projeto();
    site_baixado(id);
    sessao(id, "html", "");
    EXPECT_TRUE(abrir_terminal(a.app(), id, "terminal"));
    auto reg = bin.registro();
    ASSERT_FALSE(reg.empty());
    EXPECT_EQ(reg.front(), "gnome-terminal");
    EXPECT_NE(std::find(reg.begin(), reg.end(), "xterm"), reg.end());
    // "fim" is only written once the loop ends, so its absence here means abrir_terminal returned
    // while xterm was still running.
    EXPECT_EQ(std::find(reg.begin(), reg.end(), "fim"), reg.end()) << "xterm ended before its window closed";
    gravar(liberar, "");
    // Polls up to 30 seconds for xterm to finish after the release file appears.
    auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < fim) {
        auto r = bin.registro();
        if (std::find(r.begin(), r.end(), "fim") != r.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto r = bin.registro();
    EXPECT_NE(std::find(r.begin(), r.end(), "fim"), r.end());
}

// The terminal script writes its own pid, then loops until the release file exists (2400 × 0.05 s
// at most).
TEST_F(Comandos, ProgramaAbertoEColhidoAoFecharENaoPrendeOEncerramento) {
    ProgramasFalsos bin;
    const fs::path pid_arq = bin.pasta() / "pid";
    const fs::path liberar = bin.pasta() / "liberar";
    // A terminal whose window stays open until the test lets it go (or two minutes pass).
    bin.criar("x-terminal-emulator", "echo $$ > '" + pid_arq.string() + "'; i=0; while [ ! -e '" + liberar.string() +
                                         "' ] && [ $i -lt 2400 ]; do /bin/sleep 0.05; i=$((i+1)); done");
    const std::string id = teste::novo_projeto();
    site_baixado(id);
    sessao(id, "html", "");
    auto pid_do_programa = [&] {
        ::unlink(pid_arq.c_str());
        EXPECT_TRUE(abrir_terminal(a.app(), id, "terminal"));
        return static_cast<pid_t>(std::stol(ler_arquivo(pid_arq)));
    };
    // Polls cond every 20 ms for up to 30 seconds and returns its final value.
    auto ate = [](auto cond) {
        const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!cond() && std::chrono::steady_clock::now() < fim) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return cond();
    };

    // Closed while the application runs: reaped, no zombie is left.
    pid_t pid = pid_do_programa();
    // While the process is alive or a zombie, its /proc entry exists; it vanishes only once the
    // process has been reaped.
    const fs::path proc = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(fs::exists(proc));
    gravar(liberar, "");
    EXPECT_TRUE(ate([&] { return !fs::exists(proc); })) << "the closed program was not reaped";

    // Still open when the application closes: the runtime's shutdown does not
    // wait for it, and the program runs on.
    ::unlink(liberar.c_str());
    pid = pid_do_programa();
    // Shutdown runs on another thread so a hang shows up as a timeout rather than blocking the
    // test.
    auto encerrar = std::async(std::launch::async, [&] { a.app().runtime().encerrar(); });
    ASSERT_EQ(encerrar.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "shutdown waited for the program";
    // A value with no status inside means the program is still running after shutdown.
    auto st = comum::tentar_esperar(pid);
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_FALSE(st->has_value()) << "the program did not run on";
    gravar(liberar, "");
    // Releasing it lets the loop end normally, so the wait returns exit status 0.
    EXPECT_EQ(comum::esperar(pid), 0);
}

TEST_F(Comandos, TerminalErros) {
    ProgramasFalsos bin;
    const std::string id = teste::novo_projeto();
    site_baixado(id);
    sessao(id, "html", "");
    fs::path script = resolver_pasta_interna() / ("terminal-" + id + ".command");
    // Tool names are matched exactly: wrong case, empty, unknown or with a trailing space are all
    // refused.
    for (const std::string f : {"Terminal", "", "bash", "claude ", "CODEX"})
        EXPECT_EQ(abrir_terminal(a.app(), id, f).error(), "ferramenta inválida") << f;
    // Whether claude or codex is installed here is not the test's to decide:
    // the lookup answers "not found" (the real lookup has its own test below).
    const Localizador nenhuma = [](const std::string&) { return std::optional<std::string>(); };
    // A missing tool gives "sem-" plus its name, and no script is written for it.
    for (const std::string f : {"claude", "codex"}) EXPECT_EQ(abrir_terminal(a.app(), id, f, nenhuma).error(), "sem-" + f);
    EXPECT_FALSE(fs::exists(script)) << "no script for a refused tool";
    // No terminal emulator at all.
    EXPECT_EQ(abrir_terminal(a.app(), id, "terminal").error(), "não deu para abrir o Terminal");
    EXPECT_TRUE(fs::exists(script));
    bin.criar("x-terminal-emulator", "exit 1");
    bin.criar("xterm", "exit 4");
    // Two emulators that both exit non-zero still give the same single error.
    EXPECT_EQ(abrir_terminal(a.app(), id, "terminal").error(), "não deu para abrir o Terminal");

    // A tool that the lookup finds runs by its bare name.
    bin.criar("x-terminal-emulator");
    const Localizador achada = [](const std::string& n) { return std::optional<std::string>("/opt/bin/" + n); };
    ASSERT_TRUE(abrir_terminal(a.app(), id, "codex", achada));
    // Although the lookup returns a full path, the script runs the tool by its bare name.
    EXPECT_EQ(linhas(ler_arquivo(script)).back(), "exec codex");
}

TEST_F(Comandos, LocalizarFerramenta) {
    // Uses the real lookup on this machine; sh must resolve to an absolute path ending in /sh.
    auto sh = localizar_ferramenta("sh");
    ASSERT_TRUE(sh);
    EXPECT_TRUE(sh->starts_with("/") && sh->ends_with("/sh")) << *sh;
    EXPECT_FALSE(localizar_ferramenta("selv-nao-existe-de-jeito-nenhum"));
    // The name is quoted: shell text in it is not run.
    const fs::path marca = fs::temp_directory_path() / ("selv-injecao-" + std::to_string(::getpid()));
    // If the name reached a shell unquoted, touch would create marca.
    EXPECT_FALSE(localizar_ferramenta("x; touch " + marca.string()));
    EXPECT_FALSE(fs::exists(marca));
}

// The cd line keeps every byte of the folder literal: quotes, $(…), spaces, a line feed.
TEST_F(Comandos, ScriptComPastaHostilFazCdSemExecutarNada) {
    // Each name is a real folder; the script is run with /bin/sh, and pwd -P must print exactly
    // that folder.
    const fs::path base = teste::ambiente_preview().raiz / "hostil";
    const fs::path marca = base / "injetado";
    const std::vector<std::string> nomes = {
        "it's here",
        "a'; touch '" + marca.string() + "'; '",
        "$(touch " + marca.string() + ")",
        "`touch " + marca.string() + "`",
        "linha\nnova' \\'x",
        "bytes \xff\xfe inválidos",
    };
    for (const auto& nome : nomes) {
        fs::path pasta = base / nome;
        fs::create_directories(pasta);
        fs::path saida = base / "pwd.txt";
        fs::path script = base / "s.sh";
        gravar(script, texto_script_terminal(pasta.string(), "pwd -P > '" + saida.string() + "'"));
        auto l = linhas(texto_script_terminal(pasta.string(), "x"));
        // A line feed in the folder name stretches the cd line over more lines, so clear moves
        // down by that many: one newline puts it at index 3.
        EXPECT_EQ(l[2 + std::count(nome.begin(), nome.end(), '\n')], "clear");
        auto r = comum::executar(comum::OpcoesProcesso{{"/bin/sh", script.string()}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 0) << nome << r->erro;
        EXPECT_EQ(ler_arquivo(saida), fs::canonical(pasta).string() + "\n") << nome;
        EXPECT_FALSE(fs::exists(marca)) << nome;
    }
}

// ------------------------------------------------------------ route check

TEST_F(Comandos, ChecarRotasStatusCorposELog) {
    const std::string id = teste::novo_projeto();
    const fs::path log = resolver_arquivo_log(id);
    gravar(log, "antes da checagem\n");
    std::string longo;
    // 25000 copies of "ç"; the 404 body is expected cut to the first 20000 of them, measured in
    // bytes as 20000 × "ç".size().
    for (int i = 0; i < 25000; ++i) longo += "ç";
    std::atomic<int> quase{0};
    PaginaPreview pagina([&](httplib::SSLServer& s) {
        s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
            // Writes to the project log while serving, so the check's "logs" holds only what was
            // added after the check began.
            std::ofstream(log, std::ios::app) << "GET / servido\n";
            res.set_content("<p>selv</p>", "text/html");
        });
        s.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(longo, "text/html");
        });
        s.Get("/carregando", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<div id=selv-loading></div>", "text/html");
        });
        s.Get("/quase", [&](const httplib::Request&, httplib::Response& res) {
            // Answers "still loading" twice, then a 500: the check retries and reports the third
            // answer.
            if (quase++ < 2) {
                res.set_content("selv-loading", "text/html");
            } else {
                res.status = 500;
                res.set_content("falhou", "text/plain");
            }
        });
        s.Get("/binario", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content(std::string("\xff\xfe selv"), "application/octet-stream");
        });
    });
    sync_vazio(id);
    sessao(id, "html", pagina.url());
    TemposChecar t;
    t.antes = std::chrono::milliseconds(1);
    t.entre_tentativas = std::chrono::milliseconds(5);
    t.antes_do_log = std::chrono::milliseconds(1);
    // "//quase" keeps its double slash in the result, while the page records the request as
    // "/quase".
    auto r = preview_local_checar(a.app(), id, {"/", "/x", "/carregando", "//quase", "/binario"}, t);
    ASSERT_TRUE(r) << r.error();
    // One API request for the project shows the check ran a sync before requesting routes.
    EXPECT_EQ(api.pedidos(id).size(), 1u) << "the check syncs first";
    const Json& rotas = (*r)["rotas"];
    ASSERT_EQ(rotas.size(), 5u);
    // A 200 answer is reported with an empty body.
    EXPECT_EQ(rotas[0], Json({{"corpo", ""}, {"rota", "/"}, {"status", 200}}));
    EXPECT_EQ(rotas[1]["status"], 404);
    EXPECT_EQ(rotas[1]["corpo"], longo.substr(0, 20000 * std::string("ç").size()));
    // Still building after 15 retries: 16 requests, last status, no body at 200.
    EXPECT_EQ(rotas[2], Json({{"corpo", ""}, {"rota", "/carregando"}, {"status", 200}}));
    // /carregando never stops loading: one first request plus 15 retries gives 16, and the last
    // status is reported.
    EXPECT_EQ(pagina.contar("/carregando"), 16u);
    EXPECT_EQ(rotas[3], Json({{"corpo", "falhou"}, {"rota", "//quase"}, {"status", 500}}));
    EXPECT_EQ(pagina.contar("/quase"), 3u);
    // The 503 binary body comes back empty, unlike the 404 and 500 text bodies.
    EXPECT_EQ(rotas[4], Json({{"corpo", ""}, {"rota", "/binario"}, {"status", 503}}));
    EXPECT_EQ((*r)["logs"], "GET / servido\n");
    // "logs" at offset 1, right after the opening brace, means it is the first member, sorted
    // before "rotas".
    EXPECT_EQ(r->dump().find("\"logs\""), 1u) << "members in name order";
}

TEST_F(Comandos, ChecarSoAsPrimeiras40RotasEPulaAsInvalidas) {
    const std::string id = teste::novo_projeto();
    PaginaPreview pagina([](httplib::SSLServer& s) {
        s.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    });
    sync_vazio(id);
    sessao(id, "html", pagina.url());
    // Refused routes: no leading slash, a ".." segment, 301 bytes, empty, and "/..".
    std::vector<std::string> rotas = {"sem-barra", "/a/../b", "/" + std::string(300, 'a'), "", "/.."};
    std::string limite = "/" + std::string(299, 'b');  // exactly 300 bytes
    rotas.push_back(limite);
    // Entries now run to index 44, with "/rN" sitting at index N.
    for (int i = 6; i < 45; ++i) rotas.push_back("/r" + std::to_string(i));
    TemposChecar t;
    t.antes = t.entre_tentativas = t.antes_do_log = std::chrono::milliseconds(1);
    auto r = preview_local_checar(a.app(), id, rotas, t);
    ASSERT_TRUE(r) << r.error();
    const Json& itens = (*r)["rotas"];
    // Only the first 40 entries (indices 0 to 39) are looked at; the five invalid ones are
    // skipped, leaving the 300-byte route and /r6 to /r39.
    ASSERT_EQ(itens.size(), 35u);  // entries 5..39
    EXPECT_EQ(itens[0]["rota"], limite);
    EXPECT_EQ(itens[1]["rota"], "/r6");
    EXPECT_EQ(itens.back()["rota"], "/r39");
    EXPECT_EQ(pagina.contar("/r40"), 0u);
    // No extra requests were made beyond the 35 routes checked.
    EXPECT_EQ(pagina.caminhos().size(), 35u);
}

TEST_F(Comandos, ChecarPreviewParadoOuDesligado) {
    // A server that went away: status 0, empty body.
    const std::string id = teste::novo_projeto();
    std::string url;
    {
        // The page is destroyed at the end of this block, leaving a URL nobody serves.
        PaginaPreview pagina([](httplib::SSLServer&) {});
        url = pagina.url();
    }
    sync_vazio(id);
    sessao(id, "html", url);
    TemposChecar t;
    t.antes = t.entre_tentativas = t.antes_do_log = std::chrono::milliseconds(1);
    auto r = preview_local_checar(a.app(), id, {"/a"}, t);
    ASSERT_TRUE(r) << r.error();
    // An unreachable page gives status 0 and an empty body instead of an error for the whole
    // check.
    EXPECT_EQ((*r)["rotas"], Json::parse(R"([{"corpo":"","rota":"/a","status":0}])"));

    // Stopped: the sync runs, then the check refuses.
    const std::string parado = teste::novo_projeto();
    sync_vazio(parado);
    sessao(parado, "html", "");
    EXPECT_EQ(preview_local_checar(a.app(), parado, {"/"}, t).error(), "preview local desligado");
    // The sync request is still made before the stopped session is refused.
    EXPECT_EQ(api.pedidos(parado).size(), 1u);
    // Never started: the sync's own error.
    EXPECT_EQ(preview_local_checar(a.app(), teste::novo_projeto(), {"/"}, t).error(), "site não ligado");
}

// ------------------------------------------------------------ sync and workers

TEST_F(Comandos, SincronizarSemSessaoEParado) {
    // A project never started is refused at once.
    EXPECT_EQ(preview_local_sincronizar(a.app(), teste::novo_projeto()).error(), "site não ligado");
    const std::string id = teste::novo_projeto();
    sync_vazio(id);
    sessao(id, "html", "");
    auto antes = std::chrono::steady_clock::now();
    auto r = preview_local_sincronizar(a.app(), id);
    ASSERT_TRUE(r) << r.error();
    // A stopped session answers {"mudou":0} without asking the API, but still refreshes
    // ultimo_uso.
    EXPECT_EQ(r->dump(), R"({"mudou":0})");
    EXPECT_TRUE(api.pedidos(id).empty());
    EXPECT_GE(obter_estado(a.app()).retrato(id)->ultimo_uso, antes);
}

TEST_F(Comandos, SincronizarComMudancasSemReinicio) {
    const std::string id = teste::novo_projeto();
    api.roteiro(id, {teste::diferenca({{"modo", "html"},
                                       {"files", {{"index.html", teste::b64("<p>novo</p>")}, {"a.css", teste::b64("p{}")}}}})});
    site_baixado(id);  // a new folder of the site would ask for a restart
    sessao(id, "html", "https://127.0.0.1:1/");
    auto r = preview_local_sincronizar(a.app(), id);
    ASSERT_TRUE(r) << r.error();
    // Two files written, and no restart asked for, since neither file needs one.
    EXPECT_EQ(r->dump(), R"({"modo":"html","mudou":2,"reiniciando":false})");
    EXPECT_EQ(ler_arquivo(resolver_pasta_site(id) / "index.html"), "<p>novo</p>");
}

TEST_F(Comandos, SincronizarPedindoReinicioReliga) {
    const std::string id = teste::novo_projeto();
    // A package.json change makes this sync ask for a restart; a second diff is scripted after it.
    api.roteiro(id, {teste::diferenca({{"modo", "html"}, {"files", {{"package.json", teste::b64("{}")}}}}),
                     teste::diferenca({{"modo", "html"}, {"files", {{"index.html", teste::b64("<p>x</p>")}}}})});
    sessao(id, "html", "https://127.0.0.1:1/");
    std::size_t antes = n_eventos();
    auto r = preview_local_sincronizar(a.app(), id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"modo":"html","mudou":1,"reiniciando":true})");
    // The restart is seen as a "ligando" event and then "pronto", both newer than antes.
    EXPECT_TRUE(teste::esperar_evento(a, id, "ligando", antes));
    EXPECT_TRUE(teste::esperar_evento(a, id, "pronto", antes));
}

TEST_F(Comandos, VigiaTerminaQuandoAPaginaFicaPronta) {
    std::atomic<int> n{0};
    PaginaPreview pagina([&](httplib::SSLServer& s) {
        s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
            // Three loading answers, then a ready page: the watchdog stops at the fourth request.
            res.set_content(n++ < 3 ? "<b>selv-loading</b>" : "<p>pronto</p>", "text/html");
        });
    });
    TemposVigia t{std::chrono::milliseconds(1), std::chrono::milliseconds(5), std::chrono::seconds(20),
                  std::chrono::seconds(8)};
    const std::string id = teste::novo_projeto();
    sessao(id, "nuxt", pagina.url());
    std::size_t antes = n_eventos();
    vigiar_carregamento(a.app(), id, t);
    EXPECT_EQ(pagina.contar("/"), 4u);
    // Lets queued work on the app run before counting events.
    teste::esperar_ate(a, [] { return true; });
    EXPECT_EQ(n_eventos(), antes) << "no restart";

    // Not a Nuxt preview, or not serving: ends at its first look.
    const std::string html = teste::novo_projeto();
    sessao(html, "html", pagina.url());
    vigiar_carregamento(a.app(), html, t);
    const std::string parado = teste::novo_projeto();
    sessao(parado, "nuxt", "");
    vigiar_carregamento(a.app(), parado, t);
    // An html session, a stopped nuxt session and an unknown project each end without any request,
    // so the count stays 4.
    vigiar_carregamento(a.app(), teste::novo_projeto(), t);
    EXPECT_EQ(pagina.contar("/"), 4u);
}

TEST_F(Comandos, VigiaReligaPreviewPreso) {
    PaginaPreview pagina([](httplib::SSLServer& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("selv-loading", "text/html"); });
    });
    // The page stays in building: the watchdog restarts once the limit has
    // passed, however slow or fast each request is, and not before.
    const auto limite = std::chrono::milliseconds(300);
    // With 10 ms between looks and a 300 ms limit, the watchdog keeps looking until the page has
    // been loading longer than the limit, then restarts.
    TemposVigia t{std::chrono::milliseconds(1), std::chrono::milliseconds(10), limite, std::chrono::seconds(8)};
    const std::string id = teste::novo_projeto();
    sync_vazio(id);
    sessao(id, "nuxt", pagina.url());
    std::size_t antes = n_eventos();
    // The restart notice goes to stderr, captured to check its exact text.
    testing::internal::CaptureStderr();
    const auto inicio = std::chrono::steady_clock::now();
    vigiar_carregamento(a.app(), id, t);
    const auto duracao = std::chrono::steady_clock::now() - inicio;
    std::string erro = testing::internal::GetCapturedStderr();
    EXPECT_NE(erro.find("[preview local] " + id + ": preso reiniciando, religando\n"), std::string::npos) << erro;
    EXPECT_GE(pagina.contar("/"), 1u);
    // The restart comes only after the limit has passed.
    EXPECT_GT(duracao, limite);
    EXPECT_TRUE(teste::esperar_evento(a, id, "ligando", antes));
}

// ------------------------------------------------------------ dispatcher

struct Resposta {
    // Guards valor, which the responder sets from a runtime thread while the test polls.
    std::mutex m;
    // Empty until answered; then success flag and the JSON text of the answer.
    std::optional<std::pair<bool, std::string>> valor;
};

// Builds a page call for the "principal" window whose responder stores the answer in r; r is
// shared so it outlives the call.
casca::ChamadaPagina chamada(const std::string& cmd, Json args, std::shared_ptr<Resposta> r) {
    casca::ChamadaPagina c;
    c.comando = cmd;
    c.payload = std::move(args);
    c.rotulo_janela = "principal";
    c.responder = casca::Responder([r](bool ok, std::string json) {
        std::lock_guard lk(r->m);
        r->valor = std::make_pair(ok, std::move(json));
    });
    return c;
}

// Several checks whose route requests hang, more than the runtime has task
// threads: every one of them reaches its body, and a sync sent afterwards
// answers while they all still wait.
TEST_F(Comandos, ComandosDeTarefaNaoEsperamUnsPelosOutros) {
    std::mutex m;
    std::condition_variable cv;
    int presos = 0;
    bool soltar = false;
    PaginaPreview pagina([&](httplib::SSLServer& s) {
        s.Get("/lenta", [&](const httplib::Request&, httplib::Response& res) {
            // Each /lenta request counts itself and blocks until soltar is set, for up to 60
            // seconds.
            std::unique_lock lk(m);
            ++presos;
            cv.notify_all();
            cv.wait_for(lk, std::chrono::seconds(60), [&] { return soltar; });
            res.set_content("ok", "text/plain");
        });
    });
    auto liberar = [&] {
        std::lock_guard lk(m);
        soltar = true;
        cv.notify_all();
    };
    constexpr int CHECAGENS = 4;
    std::vector<std::shared_ptr<Resposta>> checagens;
    for (int i = 0; i < CHECAGENS; ++i) {
        const std::string id = teste::novo_projeto();
        sync_vazio(id);
        sessao(id, "html", pagina.url());
        checagens.push_back(std::make_shared<Resposta>());
        ASSERT_TRUE(lib::despachar_comando(
            a.app(), chamada("preview_local_checar", {{"projeto", id}, {"rotas", {"/lenta"}}}, checagens.back())));
    }
    // Waits until all four checks have their route request blocked on the page.
    const bool todas_presas = teste::esperar_ate(a, [&] {
        std::lock_guard lk(m);
        return presos == CHECAGENS;
    });
    EXPECT_TRUE(todas_presas) << "only " << presos << " checks reached their route";

    const std::string id = teste::novo_projeto();
    api.roteiro(id, {teste::diferenca({{"modo", "html"}, {"files", {{"index.html", teste::b64("<p>x</p>")}}}})});
    site_baixado(id);
    // This sync needs no page, so it can answer while every check still waits.
    sessao(id, "html", "https://127.0.0.1:1/");
    auto sync = std::make_shared<Resposta>();
    ASSERT_TRUE(lib::despachar_comando(a.app(), chamada("preview_local_sincronizar", {{"projeto", id}}, sync)));
    const bool sync_respondeu = teste::esperar_ate(a, [&] {
        std::lock_guard lk(sync->m);
        return sync->valor.has_value();
    });
    {
        std::lock_guard lk(m);
        // The checks were all still blocked when the sync answered.
        EXPECT_EQ(presos, CHECAGENS);
        EXPECT_FALSE(soltar);
    }
    // Released before the assertion so a failure does not leave the page threads waiting 60
    // seconds.
    liberar();
    ASSERT_TRUE(sync_respondeu) << "the sync waited behind the checks";
    EXPECT_EQ(sync->valor->second, R"({"modo":"html","mudou":1,"reiniciando":false})");
    for (auto& c : checagens) {
        ASSERT_TRUE(teste::esperar_ate(a, [&] {
            std::lock_guard lk(c->m);
            return c->valor.has_value();
        }));
        // Each check succeeds once its route is released.
        EXPECT_TRUE(c->valor->first) << c->valor->second;
    }
}

// The editor candidates run off the calling (main) thread: the dispatcher
// returns while the first candidate is still starting, and the call is
// answered later with the editor that started.
TEST_F(Comandos, EditorAbreForaDaThreadQueDespacha) {
    ProgramasFalsos bin;
    const fs::path liberar = bin.pasta() / "liberar";
    // Cursor takes its time and then fails; VS Code opens.
    bin.criar("cursor", "i=0; while [ ! -e '" + liberar.string() +
                            "' ] && [ $i -lt 600 ]; do /bin/sleep 0.05; i=$((i+1)); done; exit 1");
    bin.criar("code");
    const std::string id = teste::novo_projeto();
    site_baixado(id);
    sessao(id, "html", "");
    auto r = std::make_shared<Resposta>();
    ASSERT_TRUE(lib::despachar_comando(a.app(), chamada("preview_local_abrir_editor", {{"projeto", id}}, r)));
    {
        std::lock_guard lk(r->m);
        // The dispatcher returned with no answer yet, so the editor launch does not run on the
        // calling thread.
        EXPECT_FALSE(r->valor.has_value()) << "answered inside the dispatcher call";
    }
    // Cursor was started and is still running: nothing has been answered.
    ASSERT_TRUE(teste::esperar_ate(a, [&] { return !bin.registro().empty(); }));
    gravar(liberar, "");
    ASSERT_TRUE(teste::esperar_ate(a, [&] {
        std::lock_guard lk(r->m);
        return r->valor.has_value();
    }));
    std::lock_guard lk(r->m);
    EXPECT_TRUE(r->valor->first);
    // The answer is the editor name as a JSON string.
    EXPECT_EQ(r->valor->second, R"("VS Code")");
}

TEST_F(Comandos, DespachanteLeArgumentosEResponde) {
    struct Caso {
        std::string cmd;
        Json args;
        bool ok;
        std::string json;
    };
    const std::string id = teste::novo_projeto();
    sync_vazio(id);
    sessao(id, "html", "");
    // Covers a success, a bad id, missing and mistyped arguments, a stopped check, an id one
    // character too long, a site not downloaded and a missing ferramenta; each answer text must
    // match exactly.
    const std::vector<Caso> casos = {
        {"preview_local_sincronizar", {{"projeto", id}}, true, R"({"mudou":0})"},
        {"preview_local_sincronizar", {{"projeto", "x"}}, false, R"("projeto inválido")"},
        {"preview_local_sincronizar", Json::object(), false,
         R"("invalid args `projeto` for command `preview_local_sincronizar`: command preview_local_sincronizar missing required key projeto")"},
        {"preview_local_checar", {{"projeto", id}, {"rotas", {"/"}}}, false, R"("preview local desligado")"},
        {"preview_local_checar", {{"projeto", id}, {"rotas", "/"}}, false,
         R"("invalid args `rotas` for command `preview_local_checar`: invalid type: string \"/\", expected a sequence")"},
        {"preview_local_abrir_pasta", {{"projeto", id + "0"}}, false, R"("projeto inválido")"},
        {"preview_local_abrir_editor", {{"projeto", teste::novo_projeto()}}, false, R"("site ainda não baixado")"},
        {"abrir_terminal", {{"projeto", id}}, false,
         R"("invalid args `ferramenta` for command `abrir_terminal`: command abrir_terminal missing required key ferramenta")"},
    };
    for (const auto& c : casos) {
        auto r = std::make_shared<Resposta>();
        // despachar_comando returning true means the command was accepted; the outcome arrives
        // through the responder.
        ASSERT_TRUE(lib::despachar_comando(a.app(), chamada(c.cmd, c.args, r))) << c.cmd;
        ASSERT_TRUE(teste::esperar_ate(a, [&] {
            std::lock_guard lk(r->m);
            return r->valor.has_value();
        })) << c.cmd;
        std::lock_guard lk(r->m);
        EXPECT_EQ(r->valor->first, c.ok) << c.cmd << " " << c.args.dump();
        EXPECT_EQ(r->valor->second, c.json) << c.cmd << " " << c.args.dump();
    }
}

}  // namespace
