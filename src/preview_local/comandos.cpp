/*
 * Commands of the local preview for a project's downloaded site: opening its folder, a code editor
 * or a terminal (plain shell, claude or codex) in it, checking routes against the local server,
 * syncing, and a watch that restarts a server stuck on its loading page. Desktop programs are
 * started by iniciar_programa, which tries candidates in order and judges each by its exit status
 * within a grace time. The slow commands run on the runtime's blocking pool through no_bloqueante,
 * whose job calls the given responder itself; a job the pool refuses is answered from its future
 * instead. Checks and syncs read the project's URL and mode from obter_estado.
 */
#include "preview_local/comandos.hpp"

#include "preview_local/nuxt_dev.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include "casca/app.hpp"
#include "casca/componentes/opener/opener.hpp"
#include "casca/runtime.hpp"
#include "comum/processo.hpp"
#include "comum/sistema.hpp"
#include "comum/texto.hpp"
#include "comum/projeto.hpp"
#include "preview_local/edicoes.hpp"
#include "preview_local/estado.hpp"
#include "comum/http.hpp"
#include "preview_local/ligar.hpp"
#include "preview_local/pastas.hpp"
#include "preview_local/sincronizacao.hpp"
#include "tls_local/tls_local.hpp"

namespace preview_local {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* TAG = "[preview local] ";
// At most this many routes of one check are requested; the rest of the list is ignored.
constexpr std::size_t MAXIMO_ROTAS = 40;
// A longer route fails rota_valida and is skipped, leaving no item for it.
constexpr std::size_t MAXIMO_BYTES_ROTA = 300;
// The body kept for a failing route (status 400 or more) is cut to this many characters.
constexpr std::size_t MAXIMO_CORPO = 20000;
// The log text returned by a check is cut to this many characters.
constexpr std::size_t MAXIMO_LOG = 50000;
// Retries of a route whose body still carries MARCA_CARREGANDO: with 15, a route gets up to 16
// requests.
constexpr int MAXIMO_TENTATIVAS = 15;

// How long a started editor or terminal may keep running before we take it as
// started: most of them hand the window to a running instance and exit at once,
// some stay in the foreground for as long as the window lives.
constexpr std::chrono::milliseconds PRAZO_EDITOR{5000};
constexpr std::chrono::milliseconds PRAZO_TERMINAL{2000};

// rotulo is what a successful editor command returns to the caller; programa is argv[0] of the
// attempt.
struct Editor {
    const char* rotulo;
    const char* programa;
};
// Tried in this order and the first that starts wins, so Cursor is preferred when several are
// installed.
constexpr std::array<Editor, 4> EDITORES{{
    {"Cursor", "cursor"},
    {"VS Code", "code"},
    {"Windsurf", "windsurf"},
    {"Zed", "zed"},
}};

// Validates the project name, then requires its site folder to exist; any stat failure counts as
// not downloaded.
std::expected<fs::path, std::string> pasta_site_baixada(const std::string& projeto) {
    if (auto v = comum::validar_projeto(projeto); !v) return std::unexpected(v.error());
    fs::path pasta = resolver_pasta_site(projeto);
    struct stat st{};
    if (::stat(pasta.c_str(), &st) != 0) return std::unexpected(std::string("site ainda não baixado"));
    return pasta;
}

// Starts a desktop program detached from our output and judges whether it
// started: it exited with 0 within the grace time, or it is still running at
// its end (a job of the runtime's blocking pool then reaps it when it ends).
bool iniciar_programa(casca::Runtime& runtime, std::vector<std::string> argv, const fs::path& pasta,
                      std::chrono::milliseconds prazo) {
    comum::OpcoesProcesso o;
    o.argv = std::move(argv);
    o.pasta = pasta.string();
    o.entrada = comum::Saida::nulo();
    o.saida = comum::Saida::nulo();
    o.erro = comum::Saida::nulo();
    o.novo_grupo = true;  // not in our group: our signals and exit leave it alone
    auto filho = comum::iniciar_processo(o);
    // A launch failure returns false, so the caller moves on to its next candidate.
    if (!filho) return false;
    const pid_t pid = filho->pid;
    const auto fim = std::chrono::steady_clock::now() + prazo;
    for (;;) {
        // No value means the wait failed; an engaged value holds the exit status. A program that
        // hands off and exits 0 after 300 ms counts as started; one exiting with 1 does not; one
        // still running when the grace time ends leaves the loop.
        auto st = comum::tentar_esperar(pid);
        if (!st) return false;
        if (*st) return **st == 0;
        if (std::chrono::steady_clock::now() >= fim) break;
        // Polls every 20 ms, so a 5000 ms grace time makes about 250 checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The program may stay open for as long as the application runs: the job
    // looks once a second and gives up when the application closes, leaving
    // the program running (in its own group). A refused job leaves it unreaped
    // until we exit.
    (void)runtime.bloqueante([&runtime, pid] {
        while (runtime.aguardar(std::chrono::seconds(1))) {
            auto st = comum::tentar_esperar(pid);
            if (!st || *st) return;
        }
    });
    // True even when the pool refused the reaping job: the program itself is running.
    return true;
}

// The user's login shell when it understands POSIX shell text, else /bin/sh.
std::string shell_posix() {
    std::string shell;
    // The password database comes first; SHELL is read only when that gives no shell.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell) shell = pw->pw_shell;
    if (shell.empty())
        if (const char* s = std::getenv("SHELL")) shell = s;
    static constexpr std::array<std::string_view, 7> POSIX{"sh", "bash", "zsh", "dash", "ksh", "mksh", "yash"};
    // Only an absolute path without whitespace is kept, since it goes into a "#!" line and an
    // argv.
    bool ok = !shell.empty() && shell[0] == '/' && shell.find_first_of(" \t\r\n") == std::string::npos;
    if (ok) {
        std::string_view nome = shell;
        // ok already requires a leading "/", so rfind finds one: "/usr/bin/zsh" gives "zsh" and is
        // kept, "/usr/bin/fish" falls back to /bin/sh.
        nome = nome.substr(nome.rfind('/') + 1);
        ok = false;
        for (auto p : POSIX) ok = ok || nome == p;
    }
    return ok ? shell : std::string("/bin/sh");
}

// Text between single quotes for a POSIX shell: every "'" becomes '\''.
std::string entre_aspas(std::string_view s) {
    // Example: it's becomes 'it'\''s', which the shell reads back as it's.
    std::string r = "'";
    for (char ch : s) {
        if (ch == '\'')
            r += "'\\''";
        else
            r += ch;
    }
    r += '\'';
    return r;
}

// A body read as text: invalid UTF-8 counts as an unreadable body.
std::optional<std::string> corpo_texto(const comum::RespostaHttp& r) {
    if (!comum::utf8_valido(r.corpo)) return std::nullopt;
    return r.corpo;
}

bool esperar(casca::App& app, std::chrono::milliseconds d) { return app.runtime().aguardar(d); }

std::uint64_t tamanho_arquivo(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    // A missing or unreadable log counts as empty, so a later read starts at its beginning.
    return ec ? 0 : n;
}

std::string ler_log_desde(const fs::path& p, std::uint64_t inicio) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return {};
    std::string tudo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return {};
    // A log shorter than the saved start, say 800 bytes against 1200, gives an empty text instead
    // of an out-of-range substring.
    if (inicio > tudo.size()) inicio = tudo.size();
    // Lossy decoding comes before the cut, so the limit counts characters of valid text.
    return comum::primeiros_caracteres(comum::utf8_com_perdas(std::string_view(tudo).substr(inicio)), MAXIMO_LOG);
}

bool rota_valida(const std::string& r) {
    // "/blog/a" passes; "blog" and "/a/../b" fail, and so does "/a..b", since any ".." in the text
    // is refused.
    return !r.empty() && r[0] == '/' && r.find("..") == std::string::npos && r.size() <= MAXIMO_BYTES_ROTA;
}

// Runs a body on the blocking pool; the job itself answers when the body ends.
template <class T>
void no_bloqueante(casca::App& app, std::function<std::expected<T, std::string>()> corpo,
                   std::function<void(std::expected<T, std::string>)> responder) {
    using Resultado = std::expected<T, std::string>;
    // Shared so that the copy of responder_uma_vez inside the job and the one kept here call one
    // function object.
    auto resposta = std::make_shared<std::function<void(Resultado)>>(std::move(responder));
    auto responder_uma_vez = [resposta](Resultado r) {
        try {
            (*resposta)(std::move(r));
        } catch (...) {
            // The call is answered or lost; nothing may escape a pool thread.
        }
    };
    auto trabalho = [corpo = std::move(corpo), responder_uma_vez] {
        // Stays as the answer when the body throws something that is not a std::exception.
        Resultado r = std::unexpected(std::string("tarefa interrompida"));
        try {
            r = corpo();
        } catch (const std::exception& e) {
            r = std::unexpected(std::string(e.what()));
        } catch (...) {
        }
        responder_uma_vez(std::move(r));
    };
    std::future<void> f;
    try {
        f = app.runtime().bloqueante(std::move(trabalho));
    } catch (const std::exception& e) {
        // bloqueante itself threw: the job was never queued, so the caller is answered here with
        // the reason.
        responder_uma_vez(std::unexpected(std::string(e.what())));
        return;
    }
    // Work that the runtime refused never runs: its future already holds the
    // reason. Work that ran has answered by itself and its future holds nothing.
    if (f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        try {
            f.get();
        } catch (const std::exception& e) {
            responder_uma_vez(std::unexpected(std::string(e.what())));
        }
    }
}

}  // namespace

// ------------------------------------------------------------ folder, editor, terminal

std::expected<void, std::string> preview_local_abrir_pasta(casca::App&, const std::string& projeto) {
    auto pasta = pasta_site_baixada(projeto);
    if (!pasta) return std::unexpected(pasta.error());
    // The path goes through lossy UTF-8 decoding before it reaches the opener.
    return casca::opener::abrir_caminho(comum::utf8_com_perdas(pasta->string()));
}

std::expected<std::string, std::string> preview_local_abrir_editor(casca::App& app, const std::string& projeto) {
    auto pasta = pasta_site_baixada(projeto);
    if (!pasta) return std::unexpected(pasta.error());
    // Each editor is judged with PRAZO_EDITOR; one still running after that time also counts as
    // started.
    const Editor* vencedor = nullptr;
    for (const Editor& e : EDITORES) {
        if (iniciar_programa(app.runtime(), {e.programa, pasta->string()}, *pasta, PRAZO_EDITOR)) {
            vencedor = &e;
            break;
        }
    }
    if (!vencedor)
        return std::unexpected(std::string("nenhum editor de código encontrado (VS Code, Cursor, Windsurf ou Zed)"));
    // The edit watch starts only after an editor started; if the watch fails, the error is
    // returned although the editor is open.
    if (auto v = vigiar_edicoes(app, projeto); !v) return std::unexpected(v.error());
    return std::string(vencedor->rotulo);
}

std::optional<std::string> localizar_ferramenta(const std::string& nome) {
    comum::OpcoesProcesso o;
    // Run through the login shell with -l so the PATH of the user's profile is searched; the name
    // is quoted so it stays one word.
    o.argv = {shell_posix(), "-lc", "command -v " + entre_aspas(nome)};
    o.erro = comum::Saida::nulo();
    auto r = comum::executar(std::move(o));
    if (!r || r->status != 0) return std::nullopt;
    std::string saida = comum::utf8_com_perdas(r->saida);
    // Only the first line of the output is kept, trimmed; an empty result means the tool was not
    // found.
    std::string primeira = saida.substr(0, saida.find('\n'));
    std::string achado(comum::aparar(primeira));
    if (achado.empty()) return std::nullopt;
    return achado;
}

// For pasta_site "/s" and ultima_linha "exec codex" this gives "#!/bin/zsh -l", "cd '/s' || exit
// 1", "clear", "exec codex", when zsh is the login shell.
std::string texto_script_terminal(const std::string& pasta_site, const std::string& ultima_linha) {
    // The folder's bytes go in as they are (a replaced byte would name another
    // folder); quoting keeps every byte literal.
    std::string t = "#!" + shell_posix() + " -l\n";
    t += "cd " + entre_aspas(pasta_site) + " || exit 1\n";
    t += "clear\n";
    t += ultima_linha + "\n";
    return t;
}

std::expected<void, std::string> abrir_terminal(casca::App& app, const std::string& projeto,
                                                const std::string& ferramenta, const Localizador& localizar) {
    auto pasta = pasta_site_baixada(projeto);
    if (!pasta) return std::unexpected(pasta.error());

    std::string ultima;
    if (ferramenta == "terminal") {
        // Kept literal: the script's shell expands $SHELL when it runs.
        ultima = "exec \"$SHELL\" -l";
    } else if (ferramenta == "claude" || ferramenta == "codex") {
        // A given localizar replaces the shell lookup; a missing tool yields the code "sem-claude"
        // or "sem-codex".
        auto achada = localizar ? localizar(ferramenta) : localizar_ferramenta(ferramenta);
        if (!achada) return std::unexpected("sem-" + ferramenta);
        ultima = "exec " + ferramenta;
    } else {
        return std::unexpected(std::string("ferramenta inválida"));
    }

    // One script per project in the internal folder; the project name was already validated by
    // pasta_site_baixada.
    const std::string script =
        comum::juntar_caminho(resolver_pasta_interna().string(), "terminal-" + projeto + ".command");
    {
        // Replaced, never appended to: a file (or link) left there is removed
        // first and the new one is created private, without following links.
        (void)::unlink(script.c_str());
        int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0) return std::unexpected(comum::texto_erro(errno));
        const std::string texto = texto_script_terminal(pasta->string(), ultima);
        if (auto w = comum::escrever_tudo(fd, texto); !w) {
            ::close(fd);
            return std::unexpected(comum::texto_erro(w.error()));
        }
        if (::close(fd) != 0) return std::unexpected(comum::texto_erro(errno));
    }
    // The creation mode is reduced by the file-creation mask, so the file is made executable
    // explicitly.
    if (::chmod(script.c_str(), 0700) != 0) return std::unexpected(comum::texto_erro(errno));

    const std::string dir = pasta->string();
    // Tried in order, each judged with PRAZO_TERMINAL; every one runs the same script, which
    // changes to the folder itself.
    const std::vector<std::vector<std::string>> terminais = {
        {"x-terminal-emulator", "-e", script},
        {"gnome-terminal", "--working-directory=" + dir, "--", script},
        {"konsole", "--workdir", dir, "-e", script},
        {"xfce4-terminal", "--working-directory=" + dir, "-x", script},
        {"xterm", "-e", script},
    };
    bool aberto = false;
    for (const auto& argv : terminais) {
        if (iniciar_programa(app.runtime(), argv, *pasta, PRAZO_TERMINAL)) {
            aberto = true;
            break;
        }
    }
    if (!aberto) return std::unexpected(std::string("não deu para abrir o Terminal"));
    if (auto v = vigiar_edicoes(app, projeto); !v) return std::unexpected(v.error());
    return {};
}

void agendar_abrir_editor(casca::App& app, const std::string& projeto,
                          std::function<void(std::expected<std::string, std::string>)> responder) {
    // app is captured by reference, so it must outlive the queued job.
    no_bloqueante<std::string>(app, [&app, projeto] { return preview_local_abrir_editor(app, projeto); },
                               std::move(responder));
}

void agendar_abrir_terminal(casca::App& app, const std::string& projeto, const std::string& ferramenta,
                            std::function<void(std::expected<void, std::string>)> responder) {
    no_bloqueante<void>(app, [&app, projeto, ferramenta] { return abrir_terminal(app, projeto, ferramenta); },
                        std::move(responder));
}

// ------------------------------------------------------------ check and sync

std::expected<Json, std::string> preview_local_checar(casca::App& app, const std::string& projeto,
                                                      const std::vector<std::string>& rotas,
                                                      const TemposChecar& tempos) {
    if (auto v = comum::validar_projeto(projeto); !v) return std::unexpected(v.error());
    auto sync = sincronizar_projeto(app, projeto);
    if (!sync) return std::unexpected(sync.error());
    // A restart requested by the sync is done here before the check, waiting for it.
    if (sync->reiniciar) religar_projeto(app, projeto);

    // Read after the possible restart, so the requests go to the server now running.
    const auto retrato = obter_estado(app).retrato(projeto);
    if (!retrato || retrato->url.empty()) return std::unexpected(std::string("preview local desligado"));
    const std::string url = retrato->url;
    const fs::path log = resolver_arquivo_log(projeto);
    // The log size is taken before the requests, so only lines written during the check are
    // returned.
    const std::uint64_t inicio_log = tamanho_arquivo(log);

    auto cliente = criar_cliente_local(app, static_cast<long>(tempos.tempo_limite.count()));
    if (!cliente) return std::unexpected(std::string("cliente local"));

    esperar(app, tempos.antes);

    Json itens = Json::array();
    const std::size_t n = std::min(rotas.size(), MAXIMO_ROTAS);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& rota = rotas[i];
        if (!rota_valida(rota)) continue;
        const auto resto = rota.find_first_not_of('/');
        // Leading slashes are dropped and the rest is appended to url: "//a/b" gives url + "a/b",
        // "/" gives url alone.
        const std::string alvo = url + (resto == std::string::npos ? std::string() : rota.substr(resto));
        long status = 0;
        std::string corpo;
        // A failed request leaves status 0 and an empty body for this route.
        auto r = cliente->enviar(comum::PedidoHttp{"GET", alvo, {}, {}});
        if (r) {
            int tentativas = 0;
            for (;;) {
                status = r->status;
                // An invalid UTF-8 body counts as empty, so the loading marker is not found and
                // the retries end.
                corpo = corpo_texto(*r).value_or(std::string());
                if (corpo.find(MARCA_CARREGANDO) == std::string::npos || tentativas >= MAXIMO_TENTATIVAS) break;
                if (!esperar(app, tempos.entre_tentativas)) break;  // the application is closing
                ++tentativas;
                r = cliente->enviar(comum::PedidoHttp{"GET", alvo, {}, {}});
                if (!r) {
                    status = 0;
                    corpo.clear();
                    break;
                }
            }
        }
        // A body is sent only for status 400 or more; status 0 (no answer) also gives an empty
        // body.
        itens.push_back({{"corpo", status >= 400 ? comum::primeiros_caracteres(corpo, MAXIMO_CORPO) : std::string()},
                         {"rota", rota},
                         {"status", status}});
    }

    // The wait gives the server time to write log lines caused by the requests.
    esperar(app, tempos.antes_do_log);
    return Json{{"logs", ler_log_desde(log, inicio_log)}, {"rotas", std::move(itens)}};
}

std::expected<Json, std::string> preview_local_sincronizar(casca::App& app, const std::string& projeto) {
    if (auto v = comum::validar_projeto(projeto); !v) return std::unexpected(v.error());
    // No value means the site is not switched on; an empty URL is answered with zero changes and
    // no sync.
    const auto url = obter_estado(app).marcar_uso(projeto);
    if (!url) return std::unexpected(std::string("site não ligado"));
    if (url->empty()) return Json{{"mudou", 0}};
    auto sync = sincronizar_projeto(app, projeto);
    if (!sync) return std::unexpected(sync.error());
    // Restart and watch run on the pool, so this answer does not wait for them.
    if (sync->reiniciar)
        iniciar_thread_religar(app, projeto);
    else if (sync->alteracoes > 0)
        iniciar_thread_vigia(app, projeto);
    const auto retrato = obter_estado(app).retrato(projeto);
    const std::string modo = retrato ? retrato->modo : std::string();
    return Json{{"modo", modo}, {"mudou", sync->alteracoes}, {"reiniciando", sync->reiniciar}};
}

void futuro_checar(casca::App& app, const std::string& projeto, const std::vector<std::string>& rotas,
                   RespostaTarefa responder) {
    // Validated here too, so an invalid name is answered at once without queueing a job.
    if (auto v = comum::validar_projeto(projeto); !v) {
        responder(std::unexpected(v.error()));
        return;
    }
    no_bloqueante<Json>(app, [&app, projeto, rotas] { return preview_local_checar(app, projeto, rotas); },
                        std::move(responder));
}

void futuro_sincronizar(casca::App& app, const std::string& projeto, RespostaTarefa responder) {
    if (auto v = comum::validar_projeto(projeto); !v) {
        responder(std::unexpected(v.error()));
        return;
    }
    no_bloqueante<Json>(app, [&app, projeto] { return preview_local_sincronizar(app, projeto); },
                        std::move(responder));
}

// ------------------------------------------------------------ watchdog and restart

void vigiar_carregamento(casca::App& app, const std::string& id, const TemposVigia& tempos) {
    // Returns at once when the application closes during the first wait.
    if (!esperar(app, tempos.inicial)) return;
    const auto inicio = std::chrono::steady_clock::now();
    for (;;) {
        const auto retrato = obter_estado(app).retrato(id);
        // The watch ends when the project is gone, is not in "nuxt" mode, or has no URL.
        if (!retrato || retrato->modo != "nuxt" || retrato->url.empty()) return;
        const std::string url = retrato->url;
        auto cliente = criar_cliente_local(app, static_cast<long>(tempos.tempo_limite.count()));
        if (!cliente) return;
        auto r = cliente->enviar(comum::PedidoHttp{"GET", url, {}, {}});
        // A failed request or an unreadable body ends the watch without a restart.
        if (!r) return;
        auto corpo = corpo_texto(*r);
        if (!corpo) return;
        if (corpo->find(MARCA_CARREGANDO) == std::string::npos) return;
        // The restart happens only when the loading page has lasted longer than limite_preso since
        // the first request.
        if (std::chrono::steady_clock::now() - inicio > tempos.limite_preso) {
            comum::log_linha(TAG, id + ": preso reiniciando, religando");
            religar_projeto(app, id);
            return;
        }
        if (!esperar(app, tempos.entre_pedidos)) return;
    }
}

void rodar_thread_vigia(casca::App& app, const std::string& id) { vigiar_carregamento(app, id); }

void rodar_thread_religar(casca::App& app, const std::string& id) { religar_projeto(app, id); }

void iniciar_thread_vigia(casca::App& app, const std::string& id) {
    // The job's future is discarded; an exception from queueing is logged with the project id.
    try {
        (void)app.runtime().bloqueante([&app, id] { rodar_thread_vigia(app, id); });
    } catch (const std::exception& e) {
        comum::log_linha(TAG, id + ": " + e.what());
    }
}

void iniciar_thread_religar(casca::App& app, const std::string& id) {
    try {
        (void)app.runtime().bloqueante([&app, id] { rodar_thread_religar(app, id); });
    } catch (const std::exception& e) {
        comum::log_linha(TAG, id + ": " + e.what());
    }
}

}  // namespace preview_local
