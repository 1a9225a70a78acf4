/*
 * Maps page command names to handlers and dispatches each page call through that table. Each
 * handler reads its arguments with the ler_* readers and rejects on the first bad one. It then
 * answers at once, hands the work to another module with a callback, or moves the call into a
 * runtime task that answers later. The responder helpers turn expected results into a resolve or a
 * reject, and comandos_despachados lists the table's names in key order.
 */
#include "lib/comandos.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>

#include "atualizacao/pronta.hpp"
#include "casca/componentes/notificacao/notificacao.hpp"
#include "comum/projeto.hpp"
#include "comum/texto.hpp"
#include "dock/dock.hpp"
#include "janela/janela.hpp"
#include "janela/sites.hpp"
#include "lib/captura.hpp"
#include "lib/preview_janela.hpp"
#include "preview_local/comandos.hpp"
#include "preview_local/ligar.hpp"
#include "nativo/nativo.hpp"
#include "selv_config.hpp"

namespace lib {

using casca::Json;

// ------------------------------------------------------------ answers and helpers

void responder_resultado(casca::Responder& r, const std::expected<void, std::string>& res) {
    if (res)
        r.resolver(nullptr);
    else
        r.rejeitar(res.error());
}

void responder_valor_json(casca::Responder& r, const std::expected<Json, Json>& res) {
    if (!res) {
        r.rejeitar(res.error());
        return;
    }
    // dump can throw, for example on a string with invalid UTF-8 under nlohmann's default
    // handling. That exception becomes a rejection instead of escaping the handler.
    try {
        r.resolver_texto(res->dump());
    } catch (const std::exception& e) {
        r.rejeitar(std::string(e.what()));
    }
}

std::expected<void, std::string> validar_projeto(const std::string& projeto) {
    return comum::validar_projeto(projeto);
}

std::string juntar_caminho(const std::string& pasta, std::string nome) {
    return comum::juntar_caminho(pasta, std::move(nome));
}

std::string cortar_caracteres(const std::string& s, std::size_t n) {
    // Invalid UTF-8 is repaired first, so the cut works on valid text.
    return comum::primeiros_caracteres(comum::utf8_com_perdas(s), n);
}

// ------------------------------------------------------------ the commands

namespace {

using Corpo = std::function<void(casca::App&, casca::ChamadaPagina&)>;

// Rejects with the first reader's error; true when the value is there.
template <class T>
bool ok(const std::expected<T, std::string>& v, casca::ChamadaPagina& c) {
    // Only the first failing reader rejects, and callers return at once, so a call is never
    // answered twice.
    if (v) return true;
    c.responder.rejeitar(v.error());
    return false;
}

void notificar(casca::App&, casca::ChamadaPagina& c) {
    auto titulo = ler_texto(c, "notificar", "titulo");
    if (!ok(titulo, c)) return;
    auto corpo = ler_texto_opcional(c, "notificar", "corpo");
    if (!ok(corpo, c)) return;
    std::optional<std::string> corpo_cortado;
    // The body is cut to 300 and the title to 120. A missing body stays nullopt rather than
    // becoming an empty string.
    if (*corpo) corpo_cortado = cortar_caracteres(**corpo, 300);
    (void)casca::notificacao::mostrar(cortar_caracteres(*titulo, 120), corpo_cortado);
    c.responder.resolver(nullptr);
}

void nova_janela(casca::App& app, casca::ChamadaPagina& c) {
    auto caminho = ler_texto_opcional(c, "nova_janela", "caminho");
    if (!ok(caminho, c)) return;
    std::optional<std::string> rota;
    // Only a non-empty path starting with '/' becomes a route, so "settings" or "" open a window
    // with no route.
    if (*caminho && !(*caminho)->empty() && (**caminho)[0] == '/') rota = **caminho;
    janela::abrir_nova_janela(app, rota);
    c.responder.resolver(nullptr);
}

void definir_badge(casca::App& app, casca::ChamadaPagina& c) {
    auto n = ler_u32(c, "definir_badge", "quantidade");
    if (!ok(n, c)) return;
    dock::definir_badge(app, *n);
    c.responder.resolver(nullptr);
}

// Resolves as soon as the capture has started; the picture itself is queued later by the capture
// code.
void capturar_tela(casca::App& app, casca::ChamadaPagina& c) {
    iniciar_captura(app);
    c.responder.resolver(nullptr);
}

void reiniciar_app(casca::App& app, casca::ChamadaPagina&) { app.reiniciar(); }

void guardar_sites(casca::App&, casca::ChamadaPagina& c) {
    auto v = casca::args::ler_valor(c, "guardar_sites", "sites", true);
    if (!ok(v, c)) return;
    // A conversion error is rejected under the same command and argument names as a reading error.
    auto sites = janela::sites_de_json(**v);
    if (!sites) {
        c.responder.rejeitar(casca::args::rejeicao("guardar_sites", "sites", sites.error()));
        return;
    }
    janela::guardar_sites(*sites);
    c.responder.resolver(nullptr);
}

void pegar_arquivos(casca::App& app, casca::ChamadaPagina& c) {
    std::vector<nativo::Arquivo> itens;
    if (auto* fila = app.estado<nativo::Fila>()) {
        std::lock_guard trava(fila->m);
        // Swapping under the lock empties the shared queue in one step, so each queued file goes
        // to exactly one call even when two calls race.
        itens.swap(fila->itens);
    }
    if (itens.empty()) {
        c.responder.resolver_texto("[]");
        return;
    }
    // Up to five files of 10 MiB in base64: the answer is written off the main
    // thread, which only carries it to the page once it is ready.
    auto f = app.runtime().bloqueante([itens = std::move(itens), r = c.responder]() mutable {
        // The job answers through its own copy of the responder; c.responder is used only if the
        // job is refused.
        r.resolver_texto(nativo::escrever_arquivos(itens));
    });
    // A future that is ready at once is either a finished job, whose get() returns quietly, or a
    // refused job, whose exception becomes the rejection.
    if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        try {
            f.get();
        } catch (...) {
            c.responder.rejeitar(Json("a aplicação está encerrando"));
        }
    }
}

void info_plataforma(casca::App&, casca::ChamadaPagina& c) {
    Json v = Json::object();
    v["desktop"] = true;
    v["plataforma"] = "macos";
    v["versao"] = selv_config::VERSAO;
    responder_valor_json(c.responder, v);
}

void gravar_saida_teste(casca::App&, casca::ChamadaPagina& c) { c.responder.resolver(nullptr); }

void atualizacao_pronta(casca::App& app, casca::ChamadaPagina& c) {
    std::optional<std::string> versao;
    // The version is copied out under the state's lock, so the answer is built after the lock is
    // released.
    if (auto* p = app.estado<atualizacao::Pronta>()) {
        std::lock_guard trava(p->m);
        versao = p->versao;
    }
    // The page gets the version string, or null when the state is absent or holds no version.
    if (versao)
        c.responder.resolver(*versao);
    else
        c.responder.resolver(nullptr);
}

void abrir_preview_janela(casca::App& app, casca::ChamadaPagina& c) {
    const std::string cmd = "abrir_preview_janela";
    auto url = ler_texto(c, cmd, "url");
    if (!ok(url, c)) return;
    auto titulo = ler_texto_opcional(c, cmd, "titulo");
    if (!ok(titulo, c)) return;
    auto largura = ler_numero_opcional(c, cmd, "largura");
    if (!ok(largura, c)) return;
    auto altura = ler_numero_opcional(c, cmd, "altura");
    if (!ok(altura, c)) return;
    auto flutuante = ler_booleano_opcional(c, cmd, "flutuante");
    if (!ok(flutuante, c)) return;
    // Each optional value is passed on as read, so omitted sizes and flags are left to
    // abrir_preview_janela.
    responder_resultado(c.responder, lib::abrir_preview_janela(app, *url, *titulo, *largura, *altura, *flutuante));
}

void preview_local_ligar(casca::App& app, casca::ChamadaPagina& c) {
    const std::string cmd = "preview_local_ligar";
    auto projeto = ler_texto(c, cmd, "projeto");
    if (!ok(projeto, c)) return;
    auto api = ler_texto(c, cmd, "api");  // read and dropped: the builder API address is fixed
    if (!ok(api, c)) return;
    auto token = ler_texto(c, cmd, "token");
    if (!ok(token, c)) return;
    auto r = preview_local::ligar(app, *projeto, *token);  // checks the project id first
    if (!r) {
        c.responder.rejeitar(r.error());
        return;
    }
    responder_valor_json(c.responder, *r);
}

void preview_local_desligar(casca::App& app, casca::ChamadaPagina& c) {
    auto projeto = ler_texto(c, "preview_local_desligar", "projeto");
    if (!ok(projeto, c)) return;
    preview_local::desligar(app, *projeto);  // an invalid id does nothing
    c.responder.resolver(nullptr);
}

void preview_local_abrir_pasta(casca::App& app, casca::ChamadaPagina& c) {
    auto projeto = ler_texto(c, "preview_local_abrir_pasta", "projeto");
    if (!ok(projeto, c)) return;
    responder_resultado(c.responder, preview_local::preview_local_abrir_pasta(app, *projeto));
}

// The editor and the terminal: each candidate program may take seconds to
// start or to fail, so the body runs off the main thread and answers later.
void preview_local_abrir_editor(casca::App& app, casca::ChamadaPagina& c) {
    auto projeto = ler_texto(c, "preview_local_abrir_editor", "projeto");
    if (!ok(projeto, c)) return;
    // The id is checked before scheduling, so a bad id is rejected at once rather than from the
    // worker.
    if (auto v = validar_projeto(*projeto); !v) {
        c.responder.rejeitar(v.error());
        return;
    }
    preview_local::agendar_abrir_editor(app, *projeto,
                                        [resp = c.responder](std::expected<std::string, std::string> r) mutable {
                                            if (r)
                                                resp.resolver(*r);
                                            else
                                                resp.rejeitar(r.error());
                                        });
}

void abrir_terminal(casca::App& app, casca::ChamadaPagina& c) {
    auto projeto = ler_texto(c, "abrir_terminal", "projeto");
    if (!ok(projeto, c)) return;
    auto ferramenta = ler_texto(c, "abrir_terminal", "ferramenta");
    if (!ok(ferramenta, c)) return;
    preview_local::agendar_abrir_terminal(app, *projeto, *ferramenta,
                                          [resp = c.responder](std::expected<void, std::string> r) mutable {
                                              responder_resultado(resp, r);
                                          });
}

// Task commands: the call moves into a task on the runtime, which reads the
// arguments and hands the body to the blocking pool; the blocking job answers
// when the body ends. No task thread waits for a body, so any number of these
// calls run at once.
using CorpoTarefa = std::function<void(casca::App&, const std::shared_ptr<casca::ChamadaPagina>&)>;

void em_tarefa(casca::App& app, casca::ChamadaPagina& c, CorpoTarefa f) {
    // The call is moved into a shared_ptr so that the task, the body and the answering callback
    // can all hold it after this handler returns, leaving c moved-from. If submission throws, the
    // call is rejected through the shared copy.
    auto chamada = std::make_shared<casca::ChamadaPagina>(std::move(c));
    try {
        (void)app.runtime().tarefa([&app, chamada, f = std::move(f)] { f(app, chamada); });
    } catch (const std::exception& e) {
        chamada->responder.rejeitar(std::string(e.what()));
    }
}

void responder_json(casca::ChamadaPagina& c, const std::expected<Json, std::string>& r) {
    if (!r) {
        c.responder.rejeitar(r.error());
        return;
    }
    responder_valor_json(c.responder, *r);
}

// Each callback holds the shared call, which keeps it alive until the blocking job answers.
preview_local::RespostaTarefa responder_chamada(const std::shared_ptr<casca::ChamadaPagina>& c) {
    return [c](std::expected<Json, std::string> r) { responder_json(*c, r); };
}

void preview_local_checar(casca::App& app, casca::ChamadaPagina& c) {
    // Arguments are read inside the task, off the dispatching thread; a bad argument still rejects
    // through the shared call.
    em_tarefa(app, c, [](casca::App& app, const std::shared_ptr<casca::ChamadaPagina>& c) {
        const std::string cmd = "preview_local_checar";
        auto projeto = ler_texto(*c, cmd, "projeto");
        if (!ok(projeto, *c)) return;
        auto rotas = ler_lista_textos(*c, cmd, "rotas");
        if (!ok(rotas, *c)) return;
        preview_local::futuro_checar(app, *projeto, *rotas, responder_chamada(c));
    });
}

void preview_local_sincronizar(casca::App& app, casca::ChamadaPagina& c) {
    em_tarefa(app, c, [](casca::App& app, const std::shared_ptr<casca::ChamadaPagina>& c) {
        auto projeto = ler_texto(*c, "preview_local_sincronizar", "projeto");
        if (!ok(projeto, *c)) return;
        preview_local::futuro_sincronizar(app, *projeto, responder_chamada(c));
    });
}

// A function-local static built on first use. std::map keeps the names sorted, and that is the
// order comandos_despachados returns.
const std::map<std::string, Corpo>& tabela() {
    static const std::map<std::string, Corpo> t = {
        {"notificar", notificar},
        {"nova_janela", nova_janela},
        {"definir_badge", definir_badge},
        {"capturar_tela", capturar_tela},
        {"reiniciar_app", reiniciar_app},
        {"guardar_sites", guardar_sites},
        {"pegar_arquivos", pegar_arquivos},
        {"info_plataforma", info_plataforma},
        {"gravar_saida_teste", gravar_saida_teste},
        {"atualizacao_pronta", atualizacao_pronta},
        {"abrir_preview_janela", abrir_preview_janela},
        {"preview_local_ligar", preview_local_ligar},
        {"preview_local_desligar", preview_local_desligar},
        {"preview_local_abrir_pasta", preview_local_abrir_pasta},
        {"preview_local_abrir_editor", preview_local_abrir_editor},
        {"abrir_terminal", abrir_terminal},
        {"preview_local_checar", preview_local_checar},
        {"preview_local_sincronizar", preview_local_sincronizar},
    };
    return t;
}

}  // namespace

// An unknown name returns false without touching the call. c is taken by value, and handlers that
// go through em_tarefa move from it.
bool despachar_comando(casca::App& app, casca::ChamadaPagina c) {
    const auto& t = tabela();
    auto it = t.find(c.comando);
    if (it == t.end()) return false;
    it->second(app, c);
    return true;
}

std::vector<std::string> comandos_despachados() {
    std::vector<std::string> nomes;
    for (const auto& [nome, _] : tabela()) nomes.push_back(nome);
    return nomes;
}

}  // namespace lib
