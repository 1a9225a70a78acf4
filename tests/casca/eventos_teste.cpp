// The event system between pages: listen, emit, emit_to and unlisten, from
// the page scripts through the application and back into the pages.
#include <gtest/gtest.h>

#include <thread>

#include "casca/componentes/eventos/eventos.hpp"
#include "memoria.hpp"
#include "pagina_js.hpp"

using casca::Json;

namespace {

// Builds an app with three windows, each paired with a PaginaJs that runs the page-side script.
// Every page starts with an empty recebidos array for its listeners to fill.
struct EventosEntreJanelas : ::testing::Test {
    teste::AppMemoria m;
    std::map<std::string, std::unique_ptr<teste::PaginaJs>> paginas;

    void SetUp() override {
        casca::Construtor c;
        // Allows every page call, so the event commands are never refused by the access rule.
        c.acesso([](const casca::ChamadaPagina&) { return true; });
        m = teste::construir(c);
        for (std::string r : {"principal", "janela-2", "janela-3"}) {
            casca::OpcoesJanela o;
            o.rotulo = r;
            auto j = m.app->criar_janela(o);
            ASSERT_TRUE(j);
            // The page object is bound to the app under the window's label and given the window
            // handle, so its calls arrive from that window.
            auto p = std::make_unique<teste::PaginaJs>(*m.app, r);
            p->janela = *j;
            // recebidos must exist before any listener added by ouvir pushes into it.
            p->avaliar("var recebidos = [];");
            paginas[r] = std::move(p);
        }
    }
    teste::PaginaJs& pg(const std::string& r) { return *paginas.at(r); }
    // Every page evaluates what its window was sent.
    void entregar() {
        for (auto& [r, p] : paginas)
            if (auto j = m.backend->janela_memoria(r)) p->receber(*j);
    }
    // Returns the page's recebidos array as JSON text.
    std::string recebidos(const std::string& r) { return pg(r).avaliar("recebidos"); }
    // The listener records each delivery as [event, payload]. The promise from listen resolves to
    // an unlisten function, kept in the page's global parar, so a later parar() removes the
    // listener that page added last.
    void ouvir(const std::string& r, const std::string& ev) {
        pg(r).avaliar("__CASCA__.event.listen('" + ev + "', function (e) { recebidos.push([e.event, e.payload]); })"
                      ".then(function (parar) { globalThis.parar = parar; });");
    }
    // The event component of the app, used here to inspect and drive its listeners from the native
    // side.
    casca::eventos::Eventos& eventos() { return *m.app->componente<casca::eventos::Eventos>(); }
};

TEST_F(EventosEntreJanelas, EmitEEmitToChegamSoAQuemOuve) {
    ouvir("principal", "salvo");
    ouvir("janela-2", "salvo");
    // The labels come back as janela-2 and then principal, even though principal listened first.
    EXPECT_EQ(eventos().janelas_ouvindo("salvo"), (std::vector<std::string>{"janela-2", "principal"}));

    // The payload carries U+2028 and "</script>", both risky inside generated script text. Each
    // listener must still receive them unchanged.
    pg("janela-3").avaliar("__CASCA__.event.emit('salvo', {n: 1, texto: 'olá \\u2028 </script>'})");
    entregar();
    const std::string esperado = R"([["salvo",{"n":1,"texto":"olá \u2028 </script>"}]])";
    EXPECT_EQ(Json::parse(recebidos("principal")), Json::parse(esperado));
    EXPECT_EQ(Json::parse(recebidos("janela-2")), Json::parse(esperado));
    EXPECT_EQ(recebidos("janela-3"), "[]");
    // The emitting window does not listen, so no script at all was sent to it, not merely one that
    // the page ignored.
    EXPECT_TRUE(m.backend->janela_memoria("janela-3")->scripts_avaliados().empty());

    pg("principal").avaliar("__CASCA__.event.emitTo('janela-2', 'salvo', 7)");
    // emitTo also takes the target as an object with a label. janela-3 does not listen, so it
    // receives nothing.
    pg("principal").avaliar("__CASCA__.event.emitTo({label: 'janela-3'}, 'salvo', 8)");  // not listening
    entregar();
    // The second event is appended after the first. principal still has only its one entry,
    // because emitTo reached janela-2 alone.
    EXPECT_EQ(Json::parse(recebidos("janela-2")), Json::parse(R"([["salvo",{"n":1,"texto":"olá \u2028 </script>"}],["salvo",7]])"));
    EXPECT_EQ(Json::parse(recebidos("principal")).size(), 1u);
    EXPECT_EQ(recebidos("janela-3"), "[]");
}

TEST_F(EventosEntreJanelas, UnlistenParaAEntrega) {
    ouvir("principal", "x");
    ouvir("janela-2", "x");
    // Calls the unlisten function that ouvir kept on janela-2.
    pg("janela-2").avaliar("parar()");
    EXPECT_EQ(eventos().janelas_ouvindo("x"), std::vector<std::string>{"principal"});
    pg("principal").avaliar("__CASCA__.event.emit('x', null)");
    entregar();
    EXPECT_EQ(recebidos("principal"), R"([["x",null]])");
    EXPECT_EQ(recebidos("janela-2"), "[]");
    // After unlisten, nothing is sent to the window at all.
    EXPECT_TRUE(m.backend->janela_memoria("janela-2")->scripts_avaliados().empty());
}

TEST_F(EventosEntreJanelas, UmaJanelaNaoTiraOuvinteDeOutra) {
    ouvir("principal", "x");
    // The first listener id is 1.
    auto r = std::make_shared<teste::Resposta>();
    // Id 1 is principal's listener. The same id sent from janela-2 is answered with success, yet
    // principal keeps its listener, so an id only touches listeners of the window that sent it.
    m.app->receber_chamada(teste::chamada("plugin:event|unlisten", Json{{"event", "x"}, {"eventId", 1}}, r, "janela-2"));
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(eventos().janelas_ouvindo("x"), std::vector<std::string>{"principal"});
}

TEST_F(EventosEntreJanelas, ArgumentosRuinsSaoRecusados) {
    // The rejections read as those of the application's own commands.
    struct Caso {
        std::string cmd;
        Json args;
        std::string erro;
    };
    // Each case breaks one rule: a missing key, an empty name, a wrong type for event, target or
    // eventId, or a null eventId.
    for (auto& c : std::vector<Caso>{
             {"listen", Json::object(), "invalid args `event` for command `listen`: command listen missing required key event"},
             {"listen", Json{{"event", ""}}, "event name must not be empty"},
             {"emit", Json{{"event", 3}},
              "invalid args `event` for command `emit`: invalid type: integer `3`, expected a string"},
             {"emit_to", Json{{"event", "x"}},
              "invalid args `target` for command `emit_to`: command emit_to missing required key target"},
             {"emit_to", Json{{"event", "x"}, {"target", 5}},
              "invalid args `target` for command `emit_to`: invalid type: integer `5`, expected a window label"},
             {"unlisten", Json{{"event", "x"}, {"eventId", "1"}},
              "invalid args `eventId` for command `unlisten`: invalid type: string \"1\", expected an unsigned integer"},
             {"unlisten", Json{{"eventId", nullptr}},
              "invalid args `eventId` for command `unlisten`: invalid type: null, expected an unsigned integer"}}) {
        SCOPED_TRACE(c.cmd + " " + c.args.dump());
        auto r = std::make_shared<teste::Resposta>();
        m.app->receber_chamada(teste::chamada("plugin:event|" + c.cmd, c.args, r));
        // Each call must be answered exactly once.
        EXPECT_EQ(r->vezes, 1);
        EXPECT_FALSE(r->ok);
        // The answer body is the error message encoded as a JSON string.
        EXPECT_EQ(r->json, Json(c.erro).dump());
    }
    auto r = std::make_shared<teste::Resposta>();
    // A name under the plugin:event prefix that is not one of its commands gives the app's usual
    // "not found" answer.
    m.app->receber_chamada(teste::chamada("plugin:event|outro", Json::object(), r));
    EXPECT_EQ(r->json, R"("Command plugin:event|outro not found")");
}

TEST_F(EventosEntreJanelas, NativoOuveEmiteDeOutraThreadEJanelaDestruidaSai) {
    std::vector<Json> nativos;
    // The native listener sees the page's emit during that very call, since it is checked before
    // any entregar or bombear.
    const auto id = eventos().ouvir("pronto", [&](const Json& p) { nativos.push_back(p); });
    ouvir("principal", "pronto");
    ouvir("janela-3", "pronto");
    pg("janela-2").avaliar("__CASCA__.event.emit('pronto', [1, 2])");
    EXPECT_EQ(nativos, std::vector<Json>{Json::array({1, 2})});

    // From another thread the pages are reached on the main thread.
    std::thread t([&] { eventos().emitir(*m.app, "pronto", "de fora"); });
    t.join();
    entregar();
    EXPECT_EQ(Json::parse(recebidos("principal")).size(), 1u);  // only the page's emit so far
    // bombear runs the queued delivery on the test thread, which the backend took as its main
    // thread when it was built.
    m.backend->bombear();
    entregar();
    EXPECT_EQ(Json::parse(recebidos("principal")).back(), Json::parse(R"(["pronto","de fora"])"));

    // Destroying janela-3 drops its listener, so only principal is left listening.
    m.backend->janela_memoria("janela-3")->destruir();
    EXPECT_EQ(eventos().janelas_ouvindo("pronto"), std::vector<std::string>{"principal"});
    eventos().deixar_de_ouvir(id);
    eventos().emitir(*m.app, "pronto", 3);
    // The count stays 2 (the page's emit and the other thread's), because this third emit came
    // after deixar_de_ouvir.
    EXPECT_EQ(nativos.size(), 2u);
}

TEST_F(EventosEntreJanelas, OnceOuveUmaVez) {
    pg("principal").avaliar("__CASCA__.event.once('uma', function (e) { recebidos.push(e.payload); })");
    pg("janela-2").avaliar("__CASCA__.event.emit('uma', 1)");
    entregar();
    pg("janela-2").avaliar("__CASCA__.event.emit('uma', 2)");
    entregar();
    EXPECT_EQ(recebidos("principal"), "[1]");
    // Once the first delivery is made, no window is left listening for "uma", so the second emit
    // is not sent anywhere.
    EXPECT_TRUE(eventos().janelas_ouvindo("uma").empty());
}

TEST_F(EventosEntreJanelas, NomesDoPrototipoSaoNomesComoOutros) {
    // Names that an ordinary object would find on Object.prototype.
    const std::vector<std::string> nomes = {"__proto__", "constructor", "toString", "hasOwnProperty", "valueOf"};
    for (auto& n : nomes) ouvir("principal", n);
    // A window that listens for none of them receives them straight from the
    // native side (a stale or forged delivery): nothing happens, nothing throws.
    for (auto& n : nomes)
        EXPECT_EQ(pg("janela-2").avaliar("__CASCA__.event.__receber({event: '" + n + "', payload: 1}); 'ok'"),
                  "\"ok\"")
            << n;
    EXPECT_EQ(recebidos("janela-2"), "[]");
    for (auto& n : nomes) pg("janela-3").avaliar("__CASCA__.event.emit('" + n + "', '" + n + "')");
    entregar();
    Json esperado = Json::array();
    // Each name is expected once, as [name, name], in the order it was emitted.
    for (auto& n : nomes) esperado.push_back({n, n});
    EXPECT_EQ(Json::parse(recebidos("principal")), esperado);
    // The page's Object.prototype is untouched.
    EXPECT_EQ(pg("principal").avaliar("Object.getPrototypeOf({}) === Object.prototype && !('salvo' in {})"), "true");
}

// A new document in a window ends that window's listeners, because the old page's callbacks are
// gone.
TEST_F(EventosEntreJanelas, NovoDocumentoEncerraOsOuvintesDaJanela) {
    ouvir("principal", "salvo");
    ouvir("janela-2", "salvo");
    // The main window commits another document (a foreign page, say).
    casca::EventoJanela e;
    e.tipo = casca::TipoEventoJanela::NovoDocumento;
    m.app->receber_evento_janela(*m.backend->janela_memoria("principal"), e);
    EXPECT_EQ(eventos().janelas_ouvindo("salvo"), std::vector<std::string>{"janela-2"});
    pg("janela-3").avaliar("__CASCA__.event.emit('salvo', 1)");
    pg("janela-3").avaliar("__CASCA__.event.emitTo('principal', 'salvo', 2)");
    entregar();
    // After NovoDocumento, principal receives neither the broadcast nor the emitTo aimed at it by
    // name.
    EXPECT_TRUE(m.backend->janela_memoria("principal")->scripts_avaliados().empty());
    EXPECT_EQ(recebidos("janela-2"), R"([["salvo",1]])");
    // The new document (a fresh page) listens for itself and is reached again.
    auto nova = std::make_unique<teste::PaginaJs>(*m.app, "principal");
    nova->janela = paginas["principal"]->janela;
    nova->avaliar("var recebidos = [];");
    paginas["principal"] = std::move(nova);
    ouvir("principal", "salvo");
    pg("janela-3").avaliar("__CASCA__.event.emitTo('principal', 'salvo', 3)");
    entregar();
    // Only 3 arrives: the events sent while principal had no listener were not kept to be
    // delivered later.
    EXPECT_EQ(recebidos("principal"), R"([["salvo",3]])");
}

}  // namespace
