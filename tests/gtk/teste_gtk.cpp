// The GTK backend with a real application, real web views and a local HTTP
// server. Runs under Xvfb with a D-Bus session:
//   dbus-run-session -- xvfb-run -a ./teste_gtk
#include <glib.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "casca/app.hpp"
#include "casca/componentes/eventos/eventos.hpp"
#include "casca/eventos.hpp"
#include "casca/gtk/backend.hpp"
#include "casca/imagem.hpp"
#include "casca/janela.hpp"
#include "casca/menu.hpp"
#include "casca/ponte.hpp"
#include "fixtures/fixtures.hpp"

using namespace casca;

namespace {

// Keeps the web views' data out of the user's home.
teste::PastaTemp& pasta_dados() {
    // A function-local static, created on the first call, gives one temporary folder that every
    // Cena of the process shares.
    static teste::PastaTemp p;
    return p;
}

// ------------------------------------------------------------ HTTP server

class Servidor {
public:
    // One GET handler takes every path. It checks "/lento" first, then the registered files, then
    // the pages, and answers 404 with "nada" for any other path.
    Servidor() {
        srv_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            // "/lento" first sets lento_chegou_ so a test can see that the request reached the
            // server. It then blocks its server thread until liberar_lento runs or 60 seconds
            // pass.
            if (req.path == "/lento") {
                {
                    std::unique_lock lk(m_);
                    lento_chegou_ = true;
                    cv_.notify_all();
                    // wait_for releases m_ while it waits, so pagina, arquivo, lento_chegou and
                    // liberar_lento can still take the lock from other threads.
                    cv_.wait_for(lk, std::chrono::seconds(60), [this] { return lento_liberado_; });
                }
                res.set_content("<html><body>lento</body></html>", "text/html");
                return;
            }
            std::lock_guard lk(m_);
            // Files are looked up before pages, so a path registered as both is served as a
            // download.
            if (auto a = arquivos_.find(req.path); a != arquivos_.end()) {
                // The name is whatever follows the last slash, e.g. "/baixar/relatorio.bin" gives
                // "relatorio.bin".
                auto nome = req.path.substr(req.path.rfind('/') + 1);
                res.set_header("Content-Disposition", "attachment; filename=\"" + nome + "\"");
                res.set_content(a->second, "application/octet-stream");
                return;
            }
            auto it = paginas_.find(req.path);
            if (it == paginas_.end()) {
                res.status = 404;
                res.set_content("nada", "text/plain");
                return;
            }
            res.set_content(it->second, "text/html; charset=utf-8");
        });
        // One request per connection: stopping never waits for an idle keep-alive.
        srv_.set_keep_alive_max_count(1);
        srv_.set_keep_alive_timeout(1);  // a connection opened ahead of time and never used
        // Binding in the constructor, before the thread starts, makes porta_ valid as soon as the
        // object exists, so url and url_outra work at once.
        porta_ = srv_.bind_to_any_port("127.0.0.1");
        t_ = std::thread([this] { srv_.listen_after_bind(); });
    }
    // liberar_lento runs before stop, so a "/lento" request that is still waiting returns at once
    // instead of holding its thread for up to 60 seconds. join then waits for listen_after_bind to
    // return.
    ~Servidor() {
        liberar_lento();
        srv_.stop();
        t_.join();
    }
    void pagina(const std::string& caminho, const std::string& html) {
        std::lock_guard lk(m_);
        paginas_[caminho] = html;
    }
    // Served as an attachment named after the path's last segment.
    void arquivo(const std::string& caminho, const std::string& conteudo) {
        std::lock_guard lk(m_);
        arquivos_[caminho] = conteudo;
    }
    std::string url(const std::string& caminho) const { return "http://127.0.0.1:" + std::to_string(porta_) + caminho; }
    // The same server under another origin.
    std::string url_outra(const std::string& caminho) const {
        return "http://localhost:" + std::to_string(porta_) + caminho;
    }
    // Read under the lock because a watcher thread polls it while the server thread writes it.
    bool lento_chegou() {
        std::lock_guard lk(m_);
        return lento_chegou_;
    }
    void liberar_lento() {
        std::lock_guard lk(m_);
        lento_liberado_ = true;
        cv_.notify_all();
    }

private:
    httplib::Server srv_;
    int porta_ = 0;
    std::thread t_;
    // m_ guards both maps and both flags; cv_ is paired with it for the "/lento" wait.
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::string> paginas_, arquivos_;
    // Both flags only go from false to true. Once liberar_lento has run, any later "/lento"
    // request is answered without waiting.
    bool lento_chegou_ = false, lento_liberado_ = false;
};

// ------------------------------------------------------------ a scene: app + loop

struct Acesso {
    // One access check as the Cena records it: the command name, the address of the page that
    // called, and the label of the window.
    std::string comando, url, rotulo;
};

// Builds one App on the GTK backend and routes each app callback to a std::function field, which a
// test sets before calling rodar. Unset fields are skipped. The lambdas capture this, so moving a
// Cena would leave them pointing at the old object.
class Cena {
public:
    // Its bool becomes the result of the app's comandos callback; tests return false for commands
    // they do not handle.
    std::function<bool(App&, ChamadaPagina&)> ao_comando;
    std::function<void(App&)> ao_iniciar;
    std::function<void(App&, Janela&, const EventoJanela&)> ao_evento;
    std::function<void(App&, const std::string&)> ao_menu;
    // The default lets every call through. The acesso callback records each call in acessos before
    // it asks this function.
    std::function<bool(const ChamadaPagina&)> permitir = [](const ChamadaPagina&) { return true; };
    std::vector<Acesso> acessos;  // main thread
    std::unique_ptr<App> app;

    // XDG_DATA_HOME is set before construir, so the backend sees the shared temporary folder. A
    // failed build throws, which fails the test that created the Cena.
    Cena() {
        setenv("XDG_DATA_HOME", pasta_dados().caminho().c_str(), 1);
        Construtor c;
        c.acesso([this](const ChamadaPagina& ch) {
             acessos.push_back({ch.comando, ch.url_pagina, ch.rotulo_janela});
             return permitir(ch);
         })
            .comandos([this](App& a, ChamadaPagina ch) { return ao_comando && ao_comando(a, ch); })
            .eventos_menu([this](App& a, const std::string& id) {
                if (ao_menu) ao_menu(a, id);
            })
            .eventos_janela([this](App& a, Janela& j, const EventoJanela& e) {
                if (ao_evento) ao_evento(a, j, e);
            })
            .preparar([this](App& a) -> std::expected<void, std::string> {
                if (ao_iniciar) ao_iniciar(a);
                return {};
            });
        auto r = c.construir(nullptr, gtk::criar_backend());
        if (!r) throw std::runtime_error(r.error());
        app = std::move(*r);
    }

    // Runs the loop until the test calls sair; 99 when the deadline passes first.
    int rodar(int segundos = 90) {
        // Prazo lives on rodar's stack and its address goes to the timer. The timer must therefore
        // have fired or been removed before rodar returns.
        struct Prazo {
            App* app;
        } prazo{app.get()};
        // The deadline is in whole seconds. With the default of 90, a stuck test ends after 90 s
        // with code 99.
        guint id = g_timeout_add_seconds(
            static_cast<guint>(segundos),
            [](gpointer d) -> gboolean {
                static_cast<Prazo*>(d)->app->sair(99);
                return G_SOURCE_REMOVE;
            },
            &prazo);
        // Each app event type is appended in order of arrival, so a test can check, for example,
        // that the last one was Saida.
        int codigo = executar(*app, [this](App&, const EventoApp& e) { eventos_app.push_back(e.tipo); });
        // When the deadline fired, the callback already returned G_SOURCE_REMOVE and the source is
        // gone, so it is not removed again. For any other code it is removed here, so it cannot
        // fire later with a dangling Prazo.
        if (codigo != 99) g_source_remove(id);
        // Work still posted to the loop refers to this scene: run it while the scene lives.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return codigo;
    }

    // Fills in default options (title "Teste", 640x480, the given label and address), then lets
    // ajustar override any of them. On error it records a non-fatal failure and returns nullptr
    // instead of throwing.
    std::shared_ptr<Janela> abrir(const std::string& endereco, const std::string& rotulo = "principal",
                                  std::function<void(OpcoesJanela&)> ajustar = {}) {
        OpcoesJanela o;
        o.rotulo = rotulo;
        o.endereco = endereco;
        o.titulo = "Teste";
        o.largura = 640;
        o.altura = 480;
        if (ajustar) ajustar(o);
        auto r = app->criar_janela(o);
        if (!r) {
            ADD_FAILURE() << "criar_janela: " << r.error();
            return nullptr;
        }
        return *r;
    }

    // Filled by rodar's event callback and never cleared, so a second rodar on the same Cena
    // appends to it.
    std::vector<TipoEventoApp> eventos_app;
};

// Returns the JSON payload when the call carries JSON, and a null Json when it holds something
// else, such as Bytes.
Json payload_json(const ChamadaPagina& c) {
    if (auto* j = std::get_if<Json>(&c.payload)) return *j;
    return Json();
}

// Page helper: reports an object to the test through the command "resultado".
constexpr const char* RELATAR = "function relatar(o){return window.__CASCA__.invoke('resultado', o);}";

// RELATAR goes in a script ahead of cabeca, so every script that a test adds to the head or body
// can call relatar.
std::string pagina(const std::string& cabeca, const std::string& corpo) {
    return std::string("<!doctype html><html><head><meta charset='utf-8'><script>") + RELATAR + "</script>" +
           cabeca + "</head><body>" + corpo + "</body></html>";
}

}  // namespace

// ------------------------------------------------------------ accelerators (no display needed)

TEST(Atalho, TextosDoMenuViramAtalhosGtk) {
    // Each case pairs a menu accelerator text with the GTK accelerator string that atalho_gtk must
    // return.
    struct Caso {
        const char* texto;
        const char* gtk;
    };
    // CmdOrCtrl and Cmd both become <Control>, and modifiers come out in a fixed order:
    // "Alt+Cmd+I" gives "<Control><Alt>i". "=" and "Plus" both give equal, KeyU loses its prefix
    // to give u, and ArrowLeft gives Left.
    const Caso casos[] = {
        {"CmdOrCtrl+Shift+N", "<Control><Shift>n"},
        {"CmdOrCtrl+=", "<Control>equal"},
        {"CmdOrCtrl+-", "<Control>minus"},
        {"CmdOrCtrl+0", "<Control>0"},
        {"CmdOrCtrl+[", "<Control>bracketleft"},
        {"CmdOrCtrl+]", "<Control>bracketright"},
        {"CmdOrCtrl+,", "<Control>comma"},
        {"Alt+Cmd+I", "<Control><Alt>i"},
        {"CmdOrCtrl+Alt+1", "<Control><Alt>1"},
        {"CmdOrCtrl+Backslash", "<Control>backslash"},
        {"CmdOrCtrl+Shift+2", "<Control><Shift>2"},
        {"CmdOrCtrl+Plus", "<Control>equal"},
        {"Ctrl+KeyU", "<Control>u"},
        {"Super+ArrowLeft", "<Super>Left"},
        {"CmdOrCtrl+'", "<Control>apostrophe"},
        {"CmdOrCtrl+`", "<Control>grave"},
        {"F11", "F11"},
        {"Shift+Escape", "<Shift>Escape"},
    };
    for (const auto& c : casos) {
        auto r = gtk::atalho_gtk(c.texto);
        // ASSERT stops at the first text that fails, before *r is read from an error result.
        ASSERT_TRUE(r.has_value()) << c.texto << ": " << r.error();
        EXPECT_EQ(*r, c.gtk) << c.texto;
    }
    // Each of these is rejected: an empty text, a modifier with no key, "++", a repeated modifier,
    // "!", an unknown modifier, an unknown key name, and an F key past F24.
    for (const char* ruim : {"", "CmdOrCtrl+", "CmdOrCtrl++", "Shift+Shift+U", "CmdOrCtrl+!", "Hyper+K",
                             "CmdOrCtrl+Nada", "CmdOrCtrl+F99"})
        EXPECT_FALSE(gtk::atalho_gtk(ruim).has_value()) << ruim;
    // Every key that an accelerator can name has a GTK key.
    const char* teclas[] = {"a", "z", "0", "9", "F1", "F24", "Space", "Tab", "Enter", "Escape", "Backspace",
                            "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Up", "Down", "Left",
                            "Right", "=", "-", ",", ".", "/", "\\", ";", "'", "`", "[", "]", "Plus"};
    // Only success is checked for these keys, not the exact GTK name.
    for (const char* t : teclas) {
        auto r = gtk::atalho_gtk(std::string("Ctrl+") + t);
        EXPECT_TRUE(r.has_value()) << t << ": " << r.error();
    }
}

// ------------------------------------------------------------ windows and page bridge

TEST(Tela, ScriptDeInicioRodaAntesDoPrimeiroScriptDaPagina) {
    Servidor s;
    // The page's first own script reads the property descriptor of window.__CASCA__ and tries to
    // overwrite it. It then reports whether the first start script had already marked <html>, what
    // the second start script recorded, and whether the API object survived.
    s.pagina("/a", pagina("<script>"
                          "var d = Object.getOwnPropertyDescriptor(window, '__CASCA__');"
                          "var antes = window.__CASCA__; window.__CASCA__ = 1;"
                          "relatar({cedo: document.documentElement.classList.contains('cedo'),"
                          " ordem: window.__ordem || [], configuravel: d.configurable, gravavel: d.writable,"
                          " intacto: window.__CASCA__ === antes});"
                          "</script>",
                          ""));
    Cena c;
    Json resultado;
    c.ao_iniciar = [&](App&) {
        c.abrir(s.url("/a"), "principal", [](OpcoesJanela& o) {
            // The first start script adds class "cedo" to <html>; if that element does not exist
            // yet, a MutationObserver waits for it. The second appends "segundo" and typeof
            // __CASCA__ to window.__ordem, so "object" there means the API existed before the
            // start scripts ran.
            o.scripts_inicio = {
                "(function(){var m=function(h){h.classList.add('cedo');};"
                "if(document.documentElement)return m(document.documentElement);"
                "new MutationObserver(function(_,o){if(document.documentElement){m(document.documentElement);"
                "o.disconnect();}}).observe(document,{childList:true});})();",
                "window.__ordem=(window.__ordem||[]).concat(['segundo', typeof window.__CASCA__]);",
            };
        });
    };
    // Only "resultado" is handled; returning false for any other command reports it as unhandled.
    c.ao_comando = [&](App& a, ChamadaPagina& ch) {
        if (ch.comando != "resultado") return false;
        resultado = payload_json(ch);
        ch.responder.resolver(nullptr);
        a.sair(0);
        return true;
    };
    ASSERT_EQ(c.rodar(), 0);
    EXPECT_EQ(resultado["cedo"], true);
    EXPECT_EQ(resultado["ordem"], Json::array({"segundo", "object"}));  // page API first
    EXPECT_EQ(resultado["configuravel"], false);
    EXPECT_EQ(resultado["gravavel"], false);
    EXPECT_EQ(resultado["intacto"], true);
    // Ending the loop with sair yields a Saida app event, and it is the last one that rodar
    // recorded.
    EXPECT_EQ(c.eventos_app.back(), TipoEventoApp::Saida);
}

// Each command tests one path of invoke: JSON round trip, rejection, a call with no arguments, an
// ArrayBuffer, a typed-array view, an answer from another thread, an unknown command, and a
// non-string name.
TEST(Tela, InvokeResolveRejeitaETrazBytes) {
    Servidor s;
    // The page chains its calls, so each command starts only after the previous promise has
    // settled. Every outcome goes into r, which is reported once at the end.
    s.pagina("/a", pagina("<script>"
                          "var C = window.__CASCA__, r = {};"
                          "C.invoke('eco', {a: 1, texto: 'ç😀'}).then(function (v) { r.eco = v; })"
                          ".then(function () { return C.invoke('falha', {}); })"
                          ".then(function () { r.falha = 'resolveu'; }, function (e) { r.falha = e; })"
                          ".then(function () { return C.invoke('sem_args'); }).then(function (v) { r.sem_args = v; })"
                          ".then(function () { return C.invoke('bytes', new Uint8Array([0, 1, 2, 255]).buffer); })"
                          ".then(function (v) { r.bytes = v; })"
                          ".then(function () { return C.invoke('bytes', new Uint8Array([9, 8, 7, 6, 5]).subarray(1, 3)); })"
                          ".then(function (v) { r.visao = v; })"
                          ".then(function () { return C.invoke('de_outra_thread', {}); })"
                          ".then(function (v) { r.thread = v; })"
                          ".then(function () { return C.invoke('desconhecido', {}); })"
                          ".catch(function (e) { r.desconhecido = e; })"
                          ".then(function () { return C.invoke(42); }).catch(function (e) { r.nome_ruim = e; })"
                          ".then(function () { relatar(r); });"
                          "</script>",
                          ""));
    Cena c;
    Json resultado;
    std::vector<Bytes> recebidos;
    std::vector<std::thread> threads;
    c.ao_iniciar = [&](App&) { c.abrir(s.url("/a")); };
    c.ao_comando = [&](App& a, ChamadaPagina& ch) {
        if (ch.comando == "eco") {
            ch.responder.resolver(Json{{"recebido", payload_json(ch)}, {"lista", {1, 2}}});
        } else if (ch.comando == "falha") {
            // The value given to rejeitar reaches the page as the rejection reason, here the
            // string "ruim".
            ch.responder.rejeitar(Json("ruim"));
        } else if (ch.comando == "sem_args") {
            ch.responder.resolver(payload_json(ch));
        } else if (ch.comando == "bytes") {
            // A payload sent as an ArrayBuffer or a typed-array view arrives as Bytes. The view
            // subarray(1, 3) of [9, 8, 7, 6, 5] carries only [8, 7], so the answer is 2, not 5.
            auto* b = std::get_if<Bytes>(&ch.payload);
            if (!b) {
                ch.responder.rejeitar(Json("não eram bytes"));
                return true;
            }
            recebidos.push_back(*b);
            ch.responder.resolver(static_cast<int>(b->size()));
        } else if (ch.comando == "de_outra_thread") {
            // The Responder is copied into the thread, and the handler returns true at once. The
            // promise settles only when the thread sends raw JSON text 50 ms later.
            threads.emplace_back([r = ch.responder] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the answer comes after the call returned
                Responder(r).resolver_texto("{\"de\":\"thread\"}");
            });
        } else if (ch.comando == "resultado") {
            resultado = payload_json(ch);
            ch.responder.resolver(nullptr);
            a.sair(0);
        } else {
            return false;
        }
        return true;
    };
    int codigo = c.rodar();
    // The threads are joined before any ASSERT can return, so no std::thread is destroyed while
    // still joinable.
    for (auto& t : threads) t.join();
    ASSERT_EQ(codigo, 0);
    EXPECT_EQ(resultado["eco"], (Json{{"recebido", {{"a", 1}, {"texto", "ç😀"}}}, {"lista", {1, 2}}}));
    EXPECT_EQ(resultado["falha"], "ruim");
    // invoke with no second argument gives an empty object, which the handler echoes back.
    EXPECT_EQ(resultado["sem_args"], Json::object());
    EXPECT_EQ(resultado["bytes"], 4);
    EXPECT_EQ(resultado["visao"], 2);
    ASSERT_EQ(recebidos.size(), 2u);
    EXPECT_EQ(recebidos[0], (Bytes{0, 1, 2, 255}));
    EXPECT_EQ(recebidos[1], (Bytes{8, 7}));
    EXPECT_EQ(resultado["thread"], Json({{"de", "thread"}}));
    // "desconhecido" reaches ao_comando, which returns false, and the page gets this text as the
    // rejection.
    EXPECT_EQ(resultado["desconhecido"], "Command desconhecido not found");
    // invoke(42) passes a non-string name; only the fact that it is rejected with a string is
    // checked.
    EXPECT_TRUE(resultado["nome_ruim"].is_string());
}

TEST(Tela, MensagensMalFormadasSaoRecusadasSemDerrubarNada) {
    Servidor s;
    // Forged requests straight on the DOM channel: the answers of ids 2 to 4 must be rejections.
    s.pagina("/a", pagina("<script>"
                          "var respostas = {};"
                          "document.addEventListener('casca-resposta', function (ev) {"
                          "  var d = ev.detail, q = d.indexOf('\\n'); respostas[d.slice(0, q)] = d.slice(q + 1);"
                          "  if (!window.__feito && respostas['9002'] && respostas['9003'] && respostas['9004']"
                          "      && respostas['9005'] && respostas['9006'])"
                          "    window.__feito = true, window.__CASCA__.invoke('vivo', {}).then(function () { relatar(respostas); });"
                          "});"
                          "function forjar(t) { document.dispatchEvent(new CustomEvent('casca-pedido', "
                          "{detail: t, cancelable: true})); }"
                          "forjar(42); forjar('sem quebra'); forjar('x\\n{}');"
                          "forjar('9002\\nnão é json'); forjar('9003\\n{\"cmd\": 5}');"
                          "forjar('9004\\n{\"cmd\": \"x\", \"bytes\": 7}');"
                          // Nesting far deeper than any real call, in the arguments and bare.
                          "forjar('9005\\n{\"cmd\": \"x\", \"args\": ' + '['.repeat(1000000) + ']'.repeat(1000000) + '}');"
                          "forjar('9006\\n' + '{\"a\":'.repeat(200000));"
                          "</script>",
                          ""));
    Cena c;
    Json resultado;
    std::vector<std::string> comandos;
    c.ao_iniciar = [&](App&) { c.abrir(s.url("/a")); };
    c.ao_comando = [&](App& a, ChamadaPagina& ch) {
        // Records every command that reached the app. Only "vivo" and "resultado" may appear, so
        // no forged request was dispatched.
        comandos.push_back(ch.comando);
        if (ch.comando == "vivo") {
            ch.responder.resolver(true);
        } else if (ch.comando == "resultado") {
            resultado = payload_json(ch);
            ch.responder.resolver(nullptr);
            a.sair(0);
        }
        return true;
    };
    ASSERT_EQ(c.rodar(), 0);
    EXPECT_EQ(comandos, (std::vector<std::string>{"vivo", "resultado"}));
    for (const char* id : {"9002", "9003", "9004", "9005", "9006"}) {
        ASSERT_TRUE(resultado[id].is_string()) << id;
        // A body that starts with "0" is a rejection, e.g. "0\"mensagem inválida: ...\"".
        EXPECT_EQ(resultado[id].get<std::string>().substr(0, 1), "0") << id;
    }
    // Both deep messages, one with 1 000 000 nested arrays in args and one with 200 000 open
    // objects, fail on the same depth limit with the same text.
    for (const char* id : {"9005", "9006"})
        EXPECT_EQ(resultado[id], "0\"mensagem inválida: JSON aninhado demais (mais de 512 níveis)\"") << id;
}

TEST(Tela, QuadroInternoNaoConsegueChamar) {
    Servidor s;
    // A frame of another origin tries every road it has, then tells the page.
    s.pagina("/quadro", "<!doctype html><html><body><script>"
                        "var r = {api: typeof window.__CASCA__, webkit: typeof window.webkit};"
                        "try { window.webkit.messageHandlers.casca.postMessage('{\"cmd\":\"do_quadro\"}'); r.post = 'ok'; }"
                        " catch (e) { r.post = 'falhou'; }"
                        "document.dispatchEvent(new CustomEvent('casca-pedido', {detail: "
                        "'1\\n{\"cmd\":\"do_quadro\",\"args\":{}}', cancelable: true}));"
                        "try { parent.document.title; r.pai = 'acessivel'; } catch (e) { r.pai = 'bloqueado'; }"
                        "parent.postMessage(r, '*');"
                        "</script></body></html>");
    s.pagina("/a", pagina("<script>"
                          "window.addEventListener('message', function (ev) { relatar(ev.data); });"
                          "</script>",
                          "<iframe src='" + s.url_outra("/quadro") + "'></iframe>"));
    Cena c;
    Json resultado;
    std::vector<std::string> comandos;
    c.ao_iniciar = [&](App&) { c.abrir(s.url("/a")); };
    c.ao_comando = [&](App& a, ChamadaPagina& ch) {
        comandos.push_back(ch.comando);
        if (ch.comando == "resultado") {
            resultado = payload_json(ch);
            ch.responder.resolver(nullptr);
            // Anything the frame managed to send would have arrived before this.
            a.postar([&a] { a.sair(0); });
        }
        return true;
    };
    ASSERT_EQ(c.rodar(), 0);
    // Only "resultado" arrived, so neither the frame's postMessage nor its forged DOM event
    // reached the app.
    EXPECT_EQ(comandos, std::vector<std::string>{"resultado"});
    EXPECT_EQ(resultado["api"], "undefined");
    EXPECT_EQ(resultado["webkit"], "undefined");
    EXPECT_EQ(resultado["post"], "falhou");
    EXPECT_EQ(resultado["pai"], "bloqueado");
}

TEST(Tela, VerificacaoVeEnderecoDoWebViewENaoONovoEnderecoAindaNaoCarregado) {
    Servidor s;
    // replaceState changes the page's address to /a?x=1 without a load, and the payload names
    // another url. The access check must report the first.
    s.pagina("/a", pagina("<script>history.replaceState(null, '', '/a?x=1');"
                          "window.__CASCA__.invoke('primeira', {url: 'https://forjado.example/'});</script>",
                          ""));
    Cena c;
    std::shared_ptr<Janela> j;
    std::string url_na_primeira;
    std::atomic<bool> esperando{false};
    std::thread vigia;
    // The label "janela-7" lets the test check that the access check receives the window's own
    // label.
    c.ao_iniciar = [&](App&) { j = c.abrir(s.url("/a"), "janela-7"); };
    c.ao_comando = [&](App& a, ChamadaPagina& ch) {
        if (ch.comando == "primeira") {
            url_na_primeira = j->url_atual();
            ch.responder.resolver(nullptr);
            // Start a navigation to another origin that stays pending on the server,
            // and call from the old document while it is pending: the web view
            // already reports the new address then.
            EXPECT_TRUE(j->navegar(s.url_outra("/lento")).has_value());
            esperando = true;
            // The watcher polls lento_chegou every 10 ms for up to 60 s. It then posts to the main
            // thread a check of url_atual and a script that calls from the old document, which is
            // still shown while /lento is held.
            vigia = std::thread([&s, &esperando, &a, jj = j] {
                auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!s.lento_chegou() && std::chrono::steady_clock::now() < fim)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                a.postar([jj, &s] {
                    EXPECT_EQ(jj->url_atual(), s.url_outra("/lento"));
                    jj->avaliar_script("window.__CASCA__.invoke('durante', {});");
                });
            });
        } else if (ch.comando == "durante") {
            ch.responder.resolver(nullptr);
            s.liberar_lento();
            a.sair(0);
        }
        return true;
    };
    int codigo = c.rodar();
    // /lento is released again after the loop in case the run ended before "durante", e.g. at the
    // deadline, so the server thread is not left waiting.
    s.liberar_lento();
    // A thread exists only if "primeira" arrived, hence the joinable check.
    if (vigia.joinable()) vigia.join();
    ASSERT_EQ(codigo, 0);
    ASSERT_EQ(c.acessos.size(), 2u);
    EXPECT_EQ(c.acessos[0].comando, "primeira");
    EXPECT_EQ(c.acessos[0].url, s.url("/a?x=1"));  // the web view's address, not the message's
    EXPECT_EQ(c.acessos[0].url, url_na_primeira);
    EXPECT_EQ(c.acessos[0].rotulo, "janela-7");
    EXPECT_EQ(c.acessos[1].comando, "durante");
    EXPECT_EQ(c.acessos[1].url, s.url("/a?x=1"));  // still the document that called
}

TEST(Tela, AcessoNegadoRejeitaComTextoDaVerificacao) {
    Servidor s;
    s.pagina("/a", pagina("<script>window.__CASCA__.invoke('notificar', {titulo: 'x'})"
                          ".then(function () { relatar({r: 'resolveu'}); }, function (e) { relatar({r: e}); });"
                          "</script>",
                          ""));
    Cena c;
    Json resultado;
    bool chamou_notificar = false;
    // Only "resultado" passes. A denied call never reaches ao_comando but is still recorded in
    // acessos.
    c.permitir = [](const ChamadaPagina& ch) { return ch.comando == "resultado"; };
    c.ao_iniciar = [&](App&) { c.abrir(s.url("/a")); };
    c.ao_comando = [&](App& a, ChamadaPagina& ch) {
        if (ch.comando == "notificar") chamou_notificar = true;
        if (ch.comando == "resultado") {
            resultado = payload_json(ch);
            ch.responder.resolver(nullptr);
            a.sair(0);
        }
        return true;
    };
    ASSERT_EQ(c.rodar(), 0);
    EXPECT_FALSE(chamou_notificar);
    // The page receives this text as the reason its call was rejected.
    EXPECT_EQ(resultado["r"], "Command notificar not allowed by ACL");
}

TEST(Tela, FiltroDeNavegacaoRecusaENovaJanelaVaiAoTratador) {
    Servidor s;
    // On load, the page calls window.open and clicks a target=_blank link, both of which are
    // new-window requests. It then reports whether window.open returned null.
    s.pagina("/a", pagina("<script>"
                          "window.addEventListener('load', function () {"
                          "  var w = window.open('" + s.url("/popup") + "');"
                          "  document.getElementById('alvo').click();"
                          "  relatar({nulo: w === null});"
                          "});</script>",
                          "<a id='alvo' target='_blank' href='" + s.url("/blank") + "'>x</a>"
                          "<a id='proibido' href='" + s.url("/proibido") + "'>y</a>"));
    Cena c;
    Json resultado;
    std::vector<std::string> filtradas, novas;
    std::shared_ptr<Janela> j;
    bool clicou = false;
    // Once both new-window requests came, follow the refused link, then ask the
    // page where it is.
    auto talvez_clicar = [&] {
        // Runs at most once, and only after both the report and the two new-window requests are
        // in, since they can arrive in either order.
        if (clicou || !resultado.contains("nulo") || novas.size() < 2) return;
        clicou = true;
        j->avaliar_script("document.getElementById('proibido').click(); window.__CASCA__.invoke('clicou', {});");
    };
    c.ao_iniciar = [&](App&) {
        j = c.abrir(s.url("/a"), "principal", [&](OpcoesJanela& o) {
            // Every address the filter sees is recorded, and any address containing "/proibido" is
            // refused.
            o.filtro_navegacao = [&](const std::string& u) {
                filtradas.push_back(u);
                return u.find("/proibido") == std::string::npos;
            };
            o.nova_janela = [&](const std::string& u) {
                novas.push_back(u);
                talvez_clicar();
            };
        });
    };
    c.ao_comando = [&](App& a, ChamadaPagina& ch) {
        ch.responder.resolver(nullptr);
        if (ch.comando == "resultado") {
            resultado = payload_json(ch);
            talvez_clicar();
        } else if (ch.comando == "clicou") {
            // Posted, so the script runs after this handler returns. By then the refused click has
            // been handled, and location.href must still be /a.
            a.postar([j] { j->avaliar_script("window.__CASCA__.invoke('onde', {href: location.href});"); });
        } else if (ch.comando == "onde") {
            resultado["onde"] = payload_json(ch)["href"];
            a.sair(0);
        }
        return true;
    };
    ASSERT_EQ(c.rodar(), 0);
    EXPECT_EQ(resultado["nulo"], true);
    EXPECT_EQ(resultado["onde"], s.url("/a"));
    EXPECT_NE(std::find(filtradas.begin(), filtradas.end(), s.url("/a")), filtradas.end());
    EXPECT_NE(std::find(filtradas.begin(), filtradas.end(), s.url("/proibido")), filtradas.end());
    std::sort(novas.begin(), novas.end());
    EXPECT_EQ(novas, (std::vector<std::string>{s.url("/blank"), s.url("/popup")}));
    EXPECT_EQ(c.app->janelas().size(), 1u);  // no web view was created for them
}

TEST(Tela, PedidoDeFecharPodeSerImpedidoEJanelaMortaNaoFazNada) {
    Servidor s;
    s.pagina("/a", pagina("<script>window.__CASCA__.invoke('pronta', {});</script>", ""));
    Cena c;
    std::shared_ptr<Janela> j;
    std::vector<TipoEventoJanela> eventos;
    int pedidos = 0;
    bool visivel_apos_impedir = false, viva_apos_impedir = false;
    c.ao_iniciar = [&](App&) { j = c.abrir(s.url("/a")); };
    c.ao_evento = [&](App& a, Janela& jj, const EventoJanela& e) {
        // Focus, move, resize and new-document events are left out, so eventos holds only close
        // requests and the destruction, in an exact order.
        if (e.tipo == TipoEventoJanela::Foco || e.tipo == TipoEventoJanela::Movida ||
            e.tipo == TipoEventoJanela::Redimensionada || e.tipo == TipoEventoJanela::NovoDocumento)
            return;
        eventos.push_back(e.tipo);
        EXPECT_EQ(&jj, j.get());
        // The first request is blocked. The posted task then reads whether the window is still
        // alive and visible, and closes it again; this time pedidos becomes 2, so the close is not
        // blocked.
        if (e.tipo == TipoEventoJanela::PedidoFechar && ++pedidos == 1) {
            e.impedir_fechamento();
            a.postar([&, jp = j] {
                visivel_apos_impedir = jp->visivel();
                viva_apos_impedir = jp->viva();
                jp->fechar();  // the second request goes through
            });
        }
        // The exit is posted, so sair runs after the destruction event has been handled.
        if (e.tipo == TipoEventoJanela::Destruida) a.postar([&a] { a.sair(0); });
    };
    c.ao_comando = [&](App&, ChamadaPagina& ch) {
        ch.responder.resolver(nullptr);
        if (ch.comando == "pronta") j->fechar();
        return true;
    };
    ASSERT_EQ(c.rodar(), 0);
    EXPECT_TRUE(viva_apos_impedir);
    EXPECT_TRUE(visivel_apos_impedir);
    EXPECT_EQ(eventos, (std::vector<TipoEventoJanela>{TipoEventoJanela::PedidoFechar, TipoEventoJanela::PedidoFechar,
                                                     TipoEventoJanela::Destruida}));
    EXPECT_FALSE(j->viva());
    EXPECT_TRUE(c.app->janelas().empty());
    // Every operation on the gone window is harmless.
    EXPECT_FALSE(j->navegar(s.url("/a")).has_value());
    j->mostrar();
    j->avaliar_script("1");
    j->definir_zoom(2.0);
    j->aplicar_geometria(Geometria{}, 63);
    j->comando_edicao(ItemPadrao::Copiar);
    j->fechar();
    j->destruir();
    EXPECT_EQ(j->url_atual(), "");
    EXPECT_FALSE(j->tem_foco().has_value());
    EXPECT_EQ(j->rotulo(), "principal");
}

TEST(Tela, RespostaDepoisQueAJanelaSumiuNaoDerrubaNada) {
    Servidor s;
    s.pagina("/a", pagina("<script>window.__CASCA__.invoke('adiado', {});</script>", ""));
    Cena c;
    std::shared_ptr<Janela> j;
    // Holds a copy of the responder beyond the call, so it can be answered after the window is
    // gone.
    std::optional<Responder> guardado;
    c.ao_iniciar = [&](App&) { j = c.abrir(s.url("/a")); };
    c.ao_evento = [&](App& a, Janela&, const EventoJanela& e) {
        if (e.tipo != TipoEventoJanela::Destruida) return;
        a.postar([&] {
            // The answer is sent from another thread after the window was destroyed. The thread is
            // joined before guardado is reset.
            std::thread t([r = *guardado] { Responder(r).resolver(Json{{"tarde", true}}); });
            t.join();
            guardado.reset();
            a.postar([&a] { a.sair(0); });  // after the answer posted by the thread has run
        });
    };
    c.ao_comando = [&](App&, ChamadaPagina& ch) {
        if (ch.comando != "adiado") return false;
        guardado = ch.responder;
        // Destroying the window inside the command handler, before any answer, leaves the call
        // pending.
        j->destruir();
        return true;
    };
    ASSERT_EQ(c.rodar(), 0);
    EXPECT_FALSE(j->viva());
}

TEST(Tela, AvaliarScriptDeOutraThread) {
    Servidor s;
    s.pagina("/a", pagina("<script>window.__CASCA__.invoke('carregou', {});</script>", ""));
    Cena c;
    std::shared_ptr<Janela> j;
    std::thread t;
    Json visto;
    c.ao_iniciar = [&](App&) { j = c.abrir(s.url("/a")); };
    c.ao_comando = [&](App& a, ChamadaPagina& ch) {
        ch.responder.resolver(nullptr);
        if (ch.comando == "carregou") {
            // avaliar_script is called off the main thread. The command that the script triggers
            // must still be handled on the main thread, which na_thread_principal checks below.
            t = std::thread([jj = j] {
                jj->avaliar_script("window.__CASCA__.invoke('do_script', {n: 6 * 7, titulo: document.title});");
            });
        } else if (ch.comando == "do_script") {
            visto = payload_json(ch);
            EXPECT_TRUE(a.na_thread_principal());
            a.sair(0);
        }
        return true;
    };
    int codigo = c.rodar();
    // A thread was started only if "carregou" arrived, hence the joinable check.
    if (t.joinable()) t.join();
    ASSERT_EQ(codigo, 0);
    // The page computed 6 * 7, so 42 proves that the script ran in the page.
    EXPECT_EQ(visto["n"], 42);
}

TEST(Tela, AtalhoDoMenuComXdotoolChegaAoApp) {
    Servidor s;
    // On load, the page focuses the input, reports each new value with "digitado", and then sends
    // "pronta".
    s.pagina("/a", pagina("<script>"
                          "window.addEventListener('load', function () {"
                          "  var e = document.getElementById('campo'); e.focus();"
                          "  e.addEventListener('input', function () {"
                          "    window.__CASCA__.invoke('digitado', {v: e.value}); });"
                          "  window.__CASCA__.invoke('pronta', {});"
                          "});</script>",
                          "<input id='campo'>"));
    Cena c;
    std::shared_ptr<Janela> j;
    std::vector<std::string> menus, valores;
    std::vector<std::thread> teclas;
    bool focada = false, pronta = false, teclou = false;
    // Each xdotool command runs on its own thread, so the main loop keeps handling the keys it
    // produces. The arguments go to a shell, so "&&" chains a second xdotool call. The exit status
    // is discarded.
    auto teclar = [&](App& a, std::string args) {
        teclas.emplace_back([args] { (void)!std::system(("xdotool " + args).c_str()); });
        (void)a;
    };
    // Typing starts once, and only after the window has focus and the page has reported ready.
    auto talvez_comecar = [&](App& a) {
        if (!focada || !pronta || teclou) return;
        teclou = true;
        teclar(a, "type --delay 20 abc");
    };
    c.ao_iniciar = [&](App& a) {
        Menu m;
        // "novo" carries Ctrl+Shift+N, and the standard Close Window entry is what turns Ctrl+W
        // into a close request further down.
        m.itens.push_back(ItemMenu::submenu("arquivo", "Arquivo",
                                            {ItemMenu::item("novo", "Novo", "CmdOrCtrl+Shift+N"),
                                             ItemMenu::separador(),
                                             ItemMenu::item("mais", "Mais zoom", "CmdOrCtrl+=")}));
        m.itens.push_back(ItemMenu::submenu("janela", "Janela",
                                            {ItemMenu::de_padrao(ItemPadrao::FecharJanela, "Fechar")}));
        m.itens.push_back(ItemMenu::submenu(
            "editar", "Editar",
            {ItemMenu::de_padrao(ItemPadrao::Desfazer, "Desfazer"), ItemMenu::de_padrao(ItemPadrao::Copiar, "Copiar"),
             ItemMenu::de_padrao(ItemPadrao::SelecionarTudo, "Selecionar tudo"),
             ItemMenu::de_padrao(ItemPadrao::Servicos, "Serviços")}));
        auto r = a.instalar_menu(m);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        j = c.abrir(s.url("/a"));
        j->focar();
    };
    bool pediu_fechar = false;
    c.ao_evento = [&](App& a, Janela&, const EventoJanela& e) {
        // foco true means the window gained focus rather than lost it.
        if (e.tipo == TipoEventoJanela::Foco && e.foco) {
            focada = true;
            talvez_comecar(a);
        }
        if (e.tipo == TipoEventoJanela::PedidoFechar) {  // Ctrl+W, the standard Close Window entry
            pediu_fechar = true;
            // The close is blocked, so the window stays open. sair(0) is reached only if Ctrl+W
            // got through the menu.
            e.impedir_fechamento();
            a.sair(0);
        }
    };
    c.ao_comando = [&](App& a, ChamadaPagina& ch) {
        ch.responder.resolver(nullptr);
        if (ch.comando == "pronta") {
            pronta = true;
            j->focar();  // the window is mapped by now
            talvez_comecar(a);
        } else if (ch.comando == "digitado") {
            auto v = payload_json(ch)["v"].get<std::string>();
            valores.push_back(v);
            // Typing works with the menu bar in place; then Ctrl+A (the standard
            // Select All entry) and a letter replace the whole text.
            if (v == "abc") teclar(a, "key ctrl+a && xdotool type z");
            if (v == "z") teclar(a, "key ctrl+shift+n");
        }
        return true;
    };
    c.ao_menu = [&](App& a, const std::string& id) {
        menus.push_back(id);
        if (id == "novo") teclar(a, "key ctrl+w");
    };
    int codigo = c.rodar();
    // Every xdotool thread is joined before the checks, even when the run ended at the deadline.
    for (auto& t : teclas) t.join();
    ASSERT_EQ(codigo, 0) << "valores digitados: " << valores.size();
    EXPECT_EQ(menus, std::vector<std::string>{"novo"});
    EXPECT_TRUE(pediu_fechar);
    ASSERT_FALSE(valores.empty());
    // A final value of "z" rather than "abcz" shows that Ctrl+A selected the whole text.
    EXPECT_EQ(valores.back(), "z");
    EXPECT_NE(std::find(valores.begin(), valores.end(), "abc"), valores.end());
}

TEST(Tela, JanelasEmOrdemDeCriacaoEMenuSoOndePedido) {
    Servidor s;
    s.pagina("/a", pagina("", "a"));
    Cena c;
    std::vector<std::string> rotulos;
    c.ao_iniciar = [&](App& a) {
        c.abrir(s.url("/a"), "principal");
        c.abrir(s.url("/a"), "janela-2", [](OpcoesJanela& o) { o.barra_menu = false; });
        c.abrir(s.url("/a"), "janela-3");
        // A label that is already in use must make creation fail.
        auto dup = a.criar_janela(OpcoesJanela{.rotulo = "janela-2"});
        EXPECT_FALSE(dup.has_value());
        Menu m;
        m.itens.push_back(ItemMenu::submenu("x", "X", {ItemMenu::item("y", "Y", "CmdOrCtrl+Y")}));
        EXPECT_TRUE(a.instalar_menu(m).has_value());
        Menu ruim;
        // One accelerator that atalho_gtk rejects makes the whole menu fail to install.
        ruim.itens.push_back(ItemMenu::submenu("x", "X", {ItemMenu::item("y", "Y", "CmdOrCtrl+Nada")}));
        EXPECT_FALSE(a.instalar_menu(ruim).has_value());
        // The labels are read before janela-2 is destroyed, so all three appear in creation order.
        for (auto& j : a.janelas()) rotulos.push_back(j->rotulo());
        a.janela("janela-2")->destruir();
        // The exit is posted so it runs after preparar returns; rodar then returns the 7 given to
        // sair.
        a.postar([&a] { a.sair(7); });
    };
    ASSERT_EQ(c.rodar(), 7);
    EXPECT_EQ(rotulos, (std::vector<std::string>{"principal", "janela-2", "janela-3"}));
    std::vector<std::string> depois;
    for (auto& j : c.app->janelas()) depois.push_back(j->rotulo());
    // The remaining windows keep their creation order after one in the middle is destroyed.
    EXPECT_EQ(depois, (std::vector<std::string>{"principal", "janela-3"}));
}

TEST(Tela, DownloadVaiAoDestinoQueOTratadorEscolhe) {
    Servidor s;
    teste::PastaTemp pasta;
    // Giving the length 18 keeps the embedded NUL byte: "conteúdo" is 9 bytes, the NUL is 1, and
    // "binário" is 8. The 70 000 'x' bytes follow it.
    const std::string conteudo = std::string("conteúdo\0binário", 18) + std::string(70000, 'x');
    s.arquivo("/baixar/relatorio.bin", conteudo);
    s.pagina("/a", pagina("<script>window.addEventListener('load', function () {"
                          "location.href = '/baixar/relatorio.bin'; });</script>",
                          ""));
    Cena c;
    PedidoDownload pedido;
    std::optional<DownloadConcluido> fim;
    const std::string destino = (pasta / "salvo.bin").string();
    c.ao_iniciar = [&](App&) {
        c.abrir(s.url("/a"), "principal", [&](OpcoesJanela& o) {
            // The handler sees the suggested destination, which ends in the attachment's file
            // name, and replaces it. pedido keeps the copy made before the change.
            o.download_pedido = [&](Janela& j, PedidoDownload& p) {
                EXPECT_EQ(j.rotulo(), "principal");
                pedido = p;
                p.destino = destino;
            };
            o.download_concluido = [&](Janela&, const DownloadConcluido& d) {
                fim = d;
                // sair runs from the completion handler, so the file must be complete by then;
                // teste::ler compares it byte for byte.
                c.app->sair(0);
            };
        });
    };
    ASSERT_EQ(c.rodar(), 0);
    EXPECT_EQ(pedido.origem, s.url("/baixar/relatorio.bin"));
    EXPECT_TRUE(pedido.destino.ends_with("/relatorio.bin")) << pedido.destino;
    ASSERT_TRUE(fim.has_value());
    EXPECT_TRUE(fim->sucesso);
    EXPECT_EQ(fim->origem, s.url("/baixar/relatorio.bin"));
    EXPECT_EQ(fim->caminho, destino);
    EXPECT_EQ(teste::ler(destino), conteudo);
}

TEST(Tela, ErroTlsConfiavelPeloTratadorCarregaDeNovo) {
    teste::PastaTemp pasta;
    const auto chave = (pasta / "chave.pem").string(), cert = (pasta / "cert.pem").string(),
               der = (pasta / "cert.der").string();
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + chave + " -out " + cert +
                      " 2>/dev/null && openssl x509 -in " + cert + " -outform DER -out " + der;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string der_txt = teste::ler(der);
    const std::vector<std::uint8_t> der_esperado(der_txt.begin(), der_txt.end());

    httplib::SSLServer srv(cert.c_str(), chave.c_str());
    ASSERT_TRUE(srv.is_valid());
    // Same keep-alive limits as Servidor, so stop does not wait on an idle connection.
    srv.set_keep_alive_max_count(1);
    srv.set_keep_alive_timeout(1);
    srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(pagina("<script>window.__CASCA__.invoke('seguro', {proto: location.protocol});</script>", ""),
                        "text/html; charset=utf-8");
    });
    int porta = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    const std::string url = "https://127.0.0.1:" + std::to_string(porta) + "/";

    Cena c;
    std::vector<std::pair<std::string, bool>> consultas;
    Json visto;
    c.ao_iniciar = [&](App&) {
        // The window opens with an empty address, so the trust handler is in place before navegar
        // starts the HTTPS load.
        auto j = c.abrir("");
        j->definir_confianca_tls([&](const std::string& host, const std::vector<std::uint8_t>& d) {
            bool igual = d == der_esperado;
            consultas.emplace_back(host, igual);
            return igual && host == "127.0.0.1";
        });
        EXPECT_TRUE(j->navegar(url).has_value());
    };
    c.ao_comando = [&](App& a, ChamadaPagina& ch) {
        ch.responder.resolver(nullptr);
        if (ch.comando == "seguro") {
            visto = payload_json(ch);
            EXPECT_EQ(ch.url_pagina, url);
            a.sair(0);
        }
        return true;
    };
    int codigo = c.rodar();
    // The server is stopped and its thread joined before any ASSERT can return.
    srv.stop();
    t.join();
    ASSERT_EQ(codigo, 0);
    ASSERT_FALSE(consultas.empty());
    EXPECT_EQ(consultas[0], (std::pair<std::string, bool>{"127.0.0.1", true}));
    EXPECT_EQ(visto["proto"], "https:");
}

TEST(Tela, GeometriaZoomEVisibilidade) {
    Servidor s;
    s.pagina("/a", pagina("", "a"));
    Cena c;
    std::shared_ptr<Janela> j;
    Geometria alvo;
    alvo.x = 50;
    alvo.y = 60;
    alvo.largura = 420;
    alvo.altura = 310;
    bool aplicada = false;
    Geometria vista;
    double zoom = 0;
    bool escondida = true, mostrada = false;
    // Everything here runs inside preparar, and zoom and visibility are read right after each is
    // set, before any event arrives.
    c.ao_iniciar = [&](App& a) {
        j = c.abrir(s.url("/a"), "principal", [](OpcoesJanela& o) {
            o.posicao = std::pair{10, 20};
            o.largura = 300;
            o.altura = 200;
            o.cor_fundo = Cor{20, 22, 30, 255};
            o.titulo_visivel = false;
            o.titulo = "Oculto";
        });
        j->definir_zoom(1.5);
        zoom = j->zoom();
        a.esconder_app();
        escondida = j->visivel();
        a.mostrar_app();
        mostrada = j->visivel();
        j->aplicar_geometria(alvo, 1 | 2);
        aplicada = true;
    };
    c.ao_evento = [&](App& a, Janela& jj, const EventoJanela& e) {
        // aplicada skips the move and resize events that come before the new geometry is applied.
        // Events with intermediate values are also passed over until one reports exactly the
        // target.
        if (!aplicada || (e.tipo != TipoEventoJanela::Movida && e.tipo != TipoEventoJanela::Redimensionada)) return;
        auto g = jj.geometria();
        if (g.x == alvo.x && g.y == alvo.y && g.largura == alvo.largura && g.altura == alvo.altura) {
            vista = g;
            a.sair(0);
        }
    };
    ASSERT_EQ(c.rodar(), 0);
    EXPECT_DOUBLE_EQ(zoom, 1.5);
    EXPECT_FALSE(escondida);
    EXPECT_TRUE(mostrada);
    EXPECT_TRUE(vista.visivel);
    EXPECT_FALSE(vista.maximizada);
    // The title text stays "Oculto" even though the window was created with titulo_visivel false.
    EXPECT_EQ(j->titulo(), "Oculto");
}

// A failed load shows WebKit's error page under the failed address, which a
// hostile page chooses (the shell's own page scheme, which nothing serves,
// among them). No call from that page carries an address.
TEST(Tela, PaginaDeErroNaoTemEnderecoParaAVerificacao) {
    Servidor s;
    s.pagina("/a", pagina("<script>window.__CASCA__.invoke('pronta', {});</script>", ""));
    // Addresses whose load fails with WebKit's error page shown under them.
    for (const std::string& alvo : {std::string("casca://localhost/projects"), std::string("casca://localhost:8/?x"),
                                    std::string("esquema-proprio://127.0.0.1/")}) {
        SCOPED_TRACE(alvo);
        // Each address gets a fresh Cena, so acessos and the window list start empty each time.
        Cena c;
        std::shared_ptr<Janela> j;
        bool tentou = false;
        Json da_erro;
        c.ao_iniciar = [&](App&) { j = c.abrir(s.url("/a")); };
        c.ao_evento = [&](App& a, Janela&, const EventoJanela& e) {
            // The error page is the document the web view shows under the failed address.
            if (e.tipo != TipoEventoJanela::NovoDocumento || tentou || j->url_atual() != alvo) return;
            tentou = true;
            // Posted, so the script runs after the event handler returns.
            a.postar([&] {
                j->avaliar_script("window.__CASCA__.invoke('da_pagina_de_erro', {"
                                  " texto: document.body ? document.body.textContent.slice(0, 200) : ''});");
            });
        };
        c.ao_comando = [&](App& a, ChamadaPagina& ch) {
            ch.responder.resolver(nullptr);
            if (ch.comando == "pronta") {
                // The navigation starts only after the first page has called, so acessos[0] comes
                // from /a and acessos[1] from the error page.
                EXPECT_TRUE(j->navegar(alvo).has_value());
            } else if (ch.comando == "da_pagina_de_erro") {
                da_erro = payload_json(ch);
                a.sair(0);
            }
            return true;
        };
        ASSERT_EQ(c.rodar(), 0);
        EXPECT_EQ(j->url_atual(), alvo) << da_erro.dump();
        ASSERT_EQ(c.acessos.size(), 2u);
        EXPECT_EQ(c.acessos[0].url, s.url("/a"));
        EXPECT_EQ(c.acessos[1].comando, "da_pagina_de_erro");
        EXPECT_EQ(c.acessos[1].url, "") << "the error page must have no address to be checked against";
    }
}

// A load of the top frame that its server leaves unanswered past the
// window's limit is reported as failed, once. A handler may load something
// else in its place; unhandled, the load goes on and the late answer shows.
TEST(Tela, CargaSemRespostaNoPrazoFalha) {
    // Two runs. When handled, the handler loads /b in place of the failed load. When unhandled, it
    // releases /lento, so the original load completes late.
    for (const bool tratar : {true, false}) {
        SCOPED_TRACE(tratar ? "handled" : "unhandled");
        Servidor s;
        s.pagina("/b", pagina("", "b"));
        Cena c;
        std::vector<EventoJanela> falhas;
        std::string documento;
        c.ao_iniciar = [&](App&) {
            // /lento is held by the server. With prazo_resposta at 1 s, the window reports
            // CargaFalhou with motivo "sem resposta em 1 s".
            c.abrir(s.url("/lento"), "principal", [](OpcoesJanela& o) { o.prazo_resposta = std::chrono::seconds(1); });
        };
        c.ao_evento = [&](App& a, Janela& j, const EventoJanela& e) {
            if (e.tipo == TipoEventoJanela::CargaFalhou) {
                falhas.push_back(e);
                if (tratar) {
                    e.tratada = true;
                    EXPECT_TRUE(j.navegar(s.url("/b")).has_value());
                } else {
                    s.liberar_lento();
                }
            } else if (e.tipo == TipoEventoJanela::NovoDocumento && !falhas.empty()) {
                documento = j.url_atual();
                a.sair(0);
            }
        };
        ASSERT_EQ(c.rodar(), 0);
        // Exactly one failure is reported, even when the load goes on after it.
        ASSERT_EQ(falhas.size(), 1u);
        EXPECT_EQ(falhas[0].url, s.url("/lento"));
        EXPECT_EQ(falhas[0].motivo, "sem resposta em 1 s");
        EXPECT_EQ(documento, s.url(tratar ? "/b" : "/lento"));
    }
}

// A page's listeners end with its document. The next page of the window
// (another origin, which also tries to catch deliveries through
// Object.prototype) receives nothing.
TEST(Tela, OuvintesNaoPassamParaOProximoDocumento) {
    Servidor s;
    // /a registers a listener for "segredo" and calls "ouvindo" once the listen promise has
    // settled.
    s.pagina("/a", pagina("<script>__CASCA__.event.listen('segredo', function () {})"
                          ".then(function () { return __CASCA__.invoke('ouvindo', {}); });</script>",
                          ""));
    // /b plants a fake listener list for "segredo" on Object.prototype. Any delivery whose lookup
    // falls through to it pushes the payload into roubado.
    s.pagina("/b", pagina("<script>window.roubado = [];"
                          "Object.prototype.segredo = [{ cb: function (e) { roubado.push(e.payload); } }];"
                          "__CASCA__.invoke('b_pronta', {});</script>",
                          ""));
    Cena c;
    std::shared_ptr<Janela> j;
    Json visto;
    std::vector<std::string> ouvindo_depois;
    c.ao_iniciar = [&](App&) { j = c.abrir(s.url("/a")); };
    c.ao_comando = [&](App& a, ChamadaPagina& ch) {
        ch.responder.resolver(nullptr);
        // Gets the app's events component. janelas_ouvindo lists the labels of the windows that
        // have a listener for an event.
        auto* ev = a.componente<eventos::Eventos>();
        if (ch.comando == "ouvindo") {
            EXPECT_EQ(ev->janelas_ouvindo("segredo"), std::vector<std::string>{"principal"});
            // The next document is loaded from another origin through url_outra.
            EXPECT_TRUE(j->navegar(s.url_outra("/b")).has_value());
        } else if (ch.comando == "b_pronta") {
            ouvindo_depois = ev->janelas_ouvindo("segredo");
            // Both a broadcast and an emit aimed at "principal" are sent, and neither may reach
            // /b.
            ev->emitir(a, "segredo", "chave");
            ev->emitir_para(a, "principal", "segredo", "chave");
            // Evaluated after anything the emits sent to the page.
            j->avaliar_script("__CASCA__.invoke('visto', {roubado: roubado});");
        } else if (ch.comando == "visto") {
            visto = payload_json(ch);
            a.sair(0);
        }
        return true;
    };
    ASSERT_EQ(c.rodar(), 0);
    EXPECT_TRUE(ouvindo_depois.empty());
    EXPECT_EQ(visto["roubado"], Json::array());
}


// ------------------------------------------------------------ big answers

namespace {

// The web view inside the GTK window with that title.
WebKitWebView* web_view_da_janela(const std::string& titulo) {
    // Visits each top-level window whose title matches and walks its widget tree depth-first with
    // an explicit stack, stopping at the first WebKitWebView. Returns nullptr when there is none.
    // Both GLists are freed, while the widgets are only borrowed.
    WebKitWebView* achado = nullptr;
    GList* janelas = gtk_window_list_toplevels();
    for (GList* l = janelas; l && !achado; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        const char* t = gtk_window_get_title(w);
        // Windows with no title are skipped, since comparing with a null const char* is not
        // allowed.
        if (!t || titulo != t) continue;
        std::vector<GtkWidget*> pilha{GTK_WIDGET(w)};
        while (!pilha.empty() && !achado) {
            GtkWidget* x = pilha.back();
            pilha.pop_back();
            if (WEBKIT_IS_WEB_VIEW(x)) {
                achado = WEBKIT_WEB_VIEW(x);
            } else if (GTK_IS_CONTAINER(x)) {
                GList* filhos = gtk_container_get_children(GTK_CONTAINER(x));
                for (GList* f = filhos; f; f = f->next) pilha.push_back(GTK_WIDGET(f->data));
                g_list_free(filhos);
            }
        }
    }
    g_list_free(janelas);
    return achado;
}

// A text that JSON escapes in several ways and that is not ASCII.
std::string texto_grande(std::size_t n, const std::string& marca) {
    // The block holds a quote, a backslash, a newline, a tab and non-ASCII characters. It is
    // repeated until the text has at least n bytes, and the marker is added at both ends, so the
    // result is a little over n bytes.
    const std::string bloco = "aspas\" barra\\ nl\n tab\t ç😀 ";
    std::string t = marca;
    while (t.size() < n) t += bloco;
    return t + marca;
}

}  // namespace

// An answer of about 300 000 bytes goes to the page by way of a one-time address rather than
// inline. The test checks that only the web view that asked can read it, only once, and that a
// made-up address is refused.
TEST(Tela, RespostaGrandeChegaInteiraUmaVezSoEAoWebViewQuePediu) {
    Servidor s;
    const std::string grande = texto_grande(300000, "início");
    const std::string rejeicao = texto_grande(200000, "erro");
    // After the two big calls, the page fetches an address of the answer scheme with an invented
    // token of 32 zeros and records whether it was refused.
    s.pagina("/a", pagina("<script>"
                          "var C = window.__CASCA__, r = {};"
                          "C.invoke('grande_espiada', {}).then(function (v) { r.espiada = v; })"
                          ".then(function () { return C.invoke('grande_falha', {}); })"
                          ".then(function () { r.falha = 'resolveu'; }, function (e) { r.falha = e; })"
                          ".then(function () { return fetch('casca-resposta://corpo/' + '0'.repeat(32)); })"
                          ".then(function () { r.adivinhado = 'aberto'; }, function () { r.adivinhado = 'recusado'; })"
                          ".then(function () { relatar(r); });"
                          "</script>",
                          ""));
    // Another script of the bridge's own world, beside its relay: it sees the
    // reply that carries the answer's address, holds it until the test has had
    // another web view try that address, and once the page has its answer
    // tries the address again.
    const char* espia = R"JS((function () {
  var canal = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.casca;
  if (!canal) return;
  var enviar = canal.postMessage.bind(canal), endereco = null;
  canal.postMessage = function (m) {
    var p = enviar(m);
    if (m.indexOf('"grande_espiada"') < 0) return p;
    return p.then(function (r) {
      endereco = r.slice(2);
      return enviar(JSON.stringify({ cmd: 'endereco', args: { resposta: r } })).then(function () { return r; });
    });
  };
  document.addEventListener('casca-resposta', function () {
    if (!endereco) return;
    var e = endereco;
    endereco = null;
    fetch(e, { cache: 'no-store' }).then(function (r) { return r.ok ? 'leu' : 'status ' + r.status; },
                                         function () { return 'recusado'; })
      .then(function (v) { enviar(JSON.stringify({ cmd: 'de_novo', args: { resultado: v } })); });
  });
})();)JS";
    Cena c;
    Json resultado, de_novo, outra;
    std::string resposta;
    std::optional<Responder> endereco;
    std::shared_ptr<Janela> a, b;
    c.ao_iniciar = [&](App&) {
        // The window opens with an empty address, so the spy script can be added to its content
        // manager before /a first loads.
        a = c.abrir("", "principal", [](OpcoesJanela& o) { o.titulo = "A"; });
        WebKitWebView* w = web_view_da_janela("A");
        ASSERT_NE(w, nullptr);
        // The spy is injected into the top frame at document start, in the "casca-ponte" world,
        // the same world as the bridge.
        WebKitUserScript* sc = webkit_user_script_new_for_world(espia, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                "casca-ponte", nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(w), sc);
        webkit_user_script_unref(sc);
        ASSERT_TRUE(a->navegar(s.url("/a")).has_value());
    };
    // Exits only once both the page's report and the spy's second attempt are in; they can arrive
    // in either order.
    auto talvez_sair = [&](App& app) {
        if (!resultado.is_null() && !de_novo.is_null()) app.sair(0);
    };
    c.ao_comando = [&](App& app, ChamadaPagina& ch) {
        if (ch.comando == "grande_espiada") {
            ch.responder.resolver(Json{{"texto", grande}});
        } else if (ch.comando == "grande_falha") {
            ch.responder.rejeitar(Json(rejeicao));
        } else if (ch.comando == "endereco") {
            // Another web view of the same origin, told the address, fetches it first.
            resposta = payload_json(ch).value("resposta", "");
            // "endereco" is left unanswered for now. The spy waits on it, so the page does not get
            // its "grande_espiada" reply until web view B has tried the address.
            endereco = ch.responder;
            // substr(2) drops the two-character "@1" prefix, leaving the address. Json(...).dump()
            // turns it into a quoted JavaScript string literal for B's script.
            s.pagina("/b", pagina("<script>fetch(" + Json(resposta.substr(2)).dump() +
                                      ").then(function (r) { return r.ok ? 'leu' : 'status ' + r.status; },"
                                      " function () { return 'recusado'; })"
                                      ".then(function (v) { window.__CASCA__.invoke('outra', {resultado: v}); });"
                                      "</script>",
                                  ""));
            b = c.abrir(s.url("/b"), "outra", [](OpcoesJanela& o) { o.titulo = "B"; });
        } else if (ch.comando == "outra") {
            outra = payload_json(ch);
            ch.responder.resolver(nullptr);
            if (endereco) endereco->resolver(nullptr);  // now the relay of A fetches it
        } else if (ch.comando == "de_novo") {
            de_novo = payload_json(ch);
            ch.responder.resolver(nullptr);
            talvez_sair(app);
        } else if (ch.comando == "resultado") {
            resultado = payload_json(ch);
            ch.responder.resolver(nullptr);
            talvez_sair(app);
        } else {
            return false;
        }
        return true;
    };
    ASSERT_EQ(c.rodar(), 0);
    // The reply carried only an address with a token of 128 random bits.
    ASSERT_TRUE(resposta.starts_with("@1casca-resposta://corpo/")) << resposta.substr(0, 100);
    // After the prefix the token must be 32 lowercase hexadecimal digits.
    const std::string token = resposta.substr(std::string("@1casca-resposta://corpo/").size());
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // The web view that asked got exactly the answer, and the rejection.
    // (compared as booleans: the texts are too long to print)
    EXPECT_TRUE(resultado["espiada"] == Json({{"texto", grande}})) << resultado["espiada"].dump().size();
    EXPECT_TRUE(resultado["falha"] == rejeicao) << resultado["falha"].dump().size();
    // Nobody else read it: not another web view first, not the same one again,
    // not a page guessing.
    EXPECT_EQ(outra["resultado"], "recusado");
    EXPECT_EQ(de_novo["resultado"], "recusado");
    EXPECT_EQ(resultado["adivinhado"], "recusado");
}

TEST(Tela, RespostaGrandeNaoBuscadaSomeComODocumento) {
    Servidor s;
    s.pagina("/a", pagina("<script>window.__CASCA__.invoke('grande', {});</script>", ""));
    s.pagina("/c", pagina("", "outra página"));
    // In the bridge's own world: the first document keeps the address of its
    // big answer and never fetches it; the next document of the same web view
    // tries it once it has loaded.
    const char* espia = R"JS((function () {
  var canal = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.casca;
  if (!canal) return;
  var enviar = canal.postMessage.bind(canal);
  var guardado = sessionStorage.getItem('endereco');
  if (guardado) {
    sessionStorage.removeItem('endereco');
    window.addEventListener('load', function () {
      fetch(guardado, { cache: 'no-store' }).then(function (r) { return r.ok ? 'leu' : 'status ' + r.status; },
                                                  function () { return 'recusado'; })
        .then(function (v) { enviar(JSON.stringify({ cmd: 'na_outra_pagina', args: { resultado: v } })); });
    });
    return;
  }
  canal.postMessage = function (m) {
    var p = enviar(m);
    if (m.indexOf('"grande"') < 0) return p;
    return p.then(function (r) {
      sessionStorage.setItem('endereco', r.slice(2));
      enviar(JSON.stringify({ cmd: 'endereco', args: { resposta: r } }));
      return new Promise(function () {});
    });
  };
})();)JS";
    Cena c;
    Json depois;
    std::string resposta;
    std::shared_ptr<Janela> a;
    c.ao_iniciar = [&](App&) {
        // Same setup as the previous test: an empty window, then the spy script, then the first
        // load.
        a = c.abrir("", "principal", [](OpcoesJanela& o) { o.titulo = "A"; });
        WebKitWebView* w = web_view_da_janela("A");
        ASSERT_NE(w, nullptr);
        WebKitUserScript* sc = webkit_user_script_new_for_world(espia, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                "casca-ponte", nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(w), sc);
        webkit_user_script_unref(sc);
        ASSERT_TRUE(a->navegar(s.url("/a")).has_value());
    };
    c.ao_comando = [&](App& app, ChamadaPagina& ch) {
        if (ch.comando == "grande") {
            ch.responder.resolver(Json{{"texto", texto_grande(300000, "x")}});
        } else if (ch.comando == "endereco") {
            // The first document has already saved the address in sessionStorage, and the spy's
            // promise never settles, so that document never fetches the answer before the
            // navigation to /c.
            resposta = payload_json(ch).value("resposta", "");
            ch.responder.resolver(nullptr);
            EXPECT_TRUE(a->navegar(s.url("/c")).has_value());
        } else if (ch.comando == "na_outra_pagina") {
            depois = payload_json(ch);
            ch.responder.resolver(nullptr);
            app.sair(0);
        } else {
            return false;
        }
        return true;
    };
    ASSERT_EQ(c.rodar(), 0);
    EXPECT_TRUE(resposta.starts_with("@1casca-resposta://corpo/")) << resposta.substr(0, 100);
    // The next document of the same web view reads the saved address from sessionStorage and
    // fetches it after load; it must be refused.
    EXPECT_EQ(depois["resultado"], "recusado");
}

namespace {

// This process's private memory that it has written to (kB), from
// /proc/self/smaps_rollup, once the allocator has given back what it could.
long memoria_privada() {
    (void)malloc_trim(0);
    // Reads the Private_Dirty line; strtol after the 14-character label skips the spaces and
    // parses the number of kB. Returns -1 if the file cannot be read or has no such line.
    std::ifstream f("/proc/self/smaps_rollup");
    std::string linha;
    while (std::getline(f, linha))
        if (linha.rfind("Private_Dirty:", 0) == 0) return std::strtol(linha.c_str() + 14, nullptr, 10);
    return -1;
}

}  // namespace

// A big answer that is ready only after the web view has committed the next
// document: the document that asked is gone, so the answer is not kept for
// anybody (it would stay until some later navigation).
TEST(Tela, RespostaGrandeProntaDepoisDaTrocaDeDocumentoNaoFica) {
    Servidor s;
    s.pagina("/a", pagina("<script>window.__CASCA__.invoke('grande', {});</script>", ""));
    s.pagina("/c", pagina("<script>window.addEventListener('load', function () {"
                          " window.__CASCA__.invoke('chegou', {}); });</script>",
                          "outra página"));
    Cena c;
    std::shared_ptr<Janela> a;
    std::optional<Responder> pendente;
    long antes = -1, depois = -1;
    c.ao_iniciar = [&](App&) {
        a = c.abrir("", "principal", [](OpcoesJanela& o) { o.titulo = "A"; });
        ASSERT_TRUE(a->navegar(s.url("/a")).has_value());
    };
    c.ao_comando = [&](App& app, ChamadaPagina& ch) {
        if (ch.comando == "grande") {
            // The responder is kept, and /c starts loading while the call is still pending.
            pendente = ch.responder;  // answered once the next document is there
            EXPECT_TRUE(a->navegar(s.url("/c")).has_value());
        } else if (ch.comando == "chegou") {
            ch.responder.resolver(nullptr);
            // Memory is measured just before and just after answering. The text lives in an inner
            // scope, so its own buffer is freed before the second measurement.
            antes = memoria_privada();
            {
                // 64u << 20 is 67 108 864 bytes. Putting '"' at both ends makes the whole text one
                // JSON string literal.
                std::string texto(64u << 20, 'x');
                texto.front() = texto.back() = '"';
                pendente->resolver_texto(std::move(texto));
                pendente.reset();
            }
            depois = memoria_privada();
            app.sair(0);
        } else {
            return false;
        }
        return true;
    };
    ASSERT_EQ(c.rodar(), 0);
    // antes is -1 when the measurement fails, which stops the test here instead of comparing. The
    // limit of 32 * 1024 kB is half of the 64 MiB answer.
    ASSERT_GT(antes, 0);
    // The 64 MB answer is not held: well under half of it stays.
    EXPECT_LT(depois - antes, 32 * 1024) << "before " << antes << " kB, after " << depois << " kB";
}
