// Deep links: the link-to-route rule, the listener, the launch links and a
// second launch handed to this instance.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <filesystem>

#include "casca/componentes/eventos/eventos.hpp"
#include "casca/componentes/link_profundo/link_profundo.hpp"
#include "casca/memoria.hpp"
#include "fixtures/fixtures.hpp"
#include "janela/janela.hpp"
#include "lib/links.hpp"
#include "nativo/nativo.hpp"

namespace fs = std::filesystem;
using casca::Json;

namespace {

TEST(LinkEmRota, Tabela) {
    struct Caso {
        const char* link;
        const char* rota;
    };
    const Caso casos[] = {
        {"selvarine://projects/abc?x=1", "/projects/abc?x=1"},
        {"selvarine://new", "/new"},
        {"selvarine:///new", "/new"},            // empty host
        {"selvarine:new", "/new"},               // no host at all
        {"selvarine://h//a//b", "/h/a//b"},      // only the leading slashes go
        {"selvarine://h?q=1", "/h?q=1"},
        {"selvarine://h?", "/h?"},               // an empty query keeps its "?"
        {"selvarine://h/p#fragmento", "/h/p"},   // the fragment is dropped
        {"selvarine://eu:senha@h:8080/p", "/h/p"},  // user, password and port too
        {"SELVARINE://Projects/x", "/Projects/x"},  // the host as the URL holds it
        {"selvarine://h/", "/h"},
        {"selvarine:///?a=b", "/?a=b"},
        {"selvarine:", "/"},
        {"selvarine://h/a%20b?c=%C3%A9", "/h/a%20b?c=%C3%A9"},
    };
    for (const auto& c : casos) {
        auto url = comum::analisar_url(c.link);
        ASSERT_TRUE(url) << c.link << ": " << url.error();
        EXPECT_EQ(lib::converter_link_em_rota(*url), c.rota) << c.link;
    }
}

TEST(LinksDeArgumentos, SoOsDoEsquemaEmOrdem) {
    const std::vector<std::string> args = {"selvarine://programa-nao-conta", "--opcao", "selvarine://a/1",
                                           "https://exemplo.com/x", "/tmp", "SELVARINE:novo", "selvarine",
                                           "outro://b", "selvarine://[::1"};
    EXPECT_EQ(casca::link_profundo::links_de_argumentos(args, {"selvarine"}),
              (std::vector<std::string>{"selvarine://a/1", "selvarine:novo"}));
}

using teste::Escuta;

// An application on the in-memory backend with the deep-link component and
// the shell's event system; the test thread is its main thread.
class Links : public ::testing::Test {
protected:
    // Builds the app with the deep-link component, Zoom and Fila state and an access rule that
    // admits every page call. The raw backend pointer is taken before the unique_ptr moves into
    // construir, so it stays usable only while app lives. iniciar runs on the built app, and the
    // base URL is read last, after host has set SELV_HOST_WEBAPP.
    void montar(std::vector<std::string> args) {
        auto b = std::make_unique<teste::BackendMemoria>();
        backend = b.get();
        casca::Construtor c;
        c.componente(std::make_unique<casca::link_profundo::Componente>())
            .gerenciar<janela::Zoom>()
            .gerenciar<nativo::Fila>()
            .acesso([](const casca::ChamadaPagina&) { return true; })
            .argumentos(std::move(args));
        auto r = c.construir(nullptr, std::move(b));
        ASSERT_TRUE(r) << r.error();
        app = std::move(*r);
        links = app->componente<casca::link_profundo::LinkProfundo>();
        links->iniciar(*app);
        base = janela::obter_url_base();
    }
    // The result of criar_janela is dereferenced unchecked, and the cast assumes the in-memory
    // backend made the window.
    std::shared_ptr<teste::JanelaMemoria> abrir_principal() {
        auto j = backend->criar_janela(casca::OpcoesJanela{.rotulo = "principal", .endereco = base + "/projects"});
        return std::static_pointer_cast<teste::JanelaMemoria>(*j);
    }
    // Sends the plugin call as a page would and requires exactly one successful reply. The reply's
    // JSON text is parsed as the return value.
    Json get_current() {
        auto r = std::make_shared<teste::Resposta>();
        app->receber_chamada(teste::chamada("plugin:deep-link|get_current", Json::object(), r));
        std::lock_guard lk(r->m);
        EXPECT_EQ(r->vezes, 1);
        EXPECT_TRUE(r->ok) << r->json;
        return Json::parse(r->json);
    }

    // Members are built in declaration order, so the listener, and with it its port, exists before
    // host reads escuta.porta().
    Escuta escuta;
    teste::VariavelAmbiente host{"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(escuta.porta())};
    teste::BackendMemoria* backend = nullptr;
    std::unique_ptr<casca::App> app;
    casca::link_profundo::LinkProfundo* links = nullptr;
    std::string base;
};

// Only strings of the scheme reach the window; the https link, the text that is no URL and the
// number 7 are skipped. The uppercase scheme still counts, and the three navigations keep the
// array's order.
TEST_F(Links, OuvinteNavegaParaCadaLinkDoEsquemaEmOrdem) {
    montar({"selvarine"});
    auto j = abrir_principal();
    lib::tratar_link_profundo(*app, Json::array({"selvarine://a/1?x=2", "https://exemplo.com/b", "SELVARINE://c",
                                                 "não é url", 7, "selvarine:d"}));
    EXPECT_EQ(j->navegacoes, (std::vector<std::string>{base + "/a/1?x=2", base + "/c", base + "/d"}));
    // Anything else as the payload is dropped without harm.
    lib::tratar_link_profundo(*app, Json("selvarine://e"));
    // The object payload leaves the count at the three navigations of the array above.
    lib::tratar_link_profundo(*app, Json::object({{"url", "selvarine://e"}}));
    EXPECT_EQ(j->navegacoes.size(), 3u);
}

// With no window open, the link opens a new window labelled "janela-2" whose address is the link's
// route on the base URL.
TEST_F(Links, LinkSemJanelaAbreJanelaExtraNaRota) {
    montar({"selvarine"});
    lib::tratar_link_profundo(*app, Json::array({"selvarine://projects/9"}));
    auto extra = backend->janela_memoria("janela-2");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->opcoes.endereco, base + "/projects/9");
}

// The program path, "--x" and the other scheme are not launch links. get_current and
// obter_links_atuais both see the same two, in argument order.
TEST_F(Links, LinksDoLancamentoGetCurrentENovosLinks) {
    montar({"/usr/bin/selvarine", "--x", "selvarine://projects/abc?x=1", "outro://y", "selvarine://new"});
    auto j = abrir_principal();
    EXPECT_EQ(get_current(), Json::array({"selvarine://projects/abc?x=1", "selvarine://new"}));
    auto copia = lib::obter_links_atuais(*links);
    ASSERT_TRUE(copia);
    EXPECT_EQ(copia->size(), 2u);

    // The setup step: listen, then open the launch links in order (the last one stays shown).
    lib::conectar_links_profundos(*app);
    EXPECT_EQ(j->navegacoes, (std::vector<std::string>{base + "/projects/abc?x=1", base + "/new"}));

    // A later launch's links arrive through the event and are navigated to.
    links->receber_argumentos(*app, {"/usr/bin/selvarine", "/etc/hostname", "selvarine://later/x#f", "selvarine://y"});
    EXPECT_EQ(j->navegacoes, (std::vector<std::string>{base + "/projects/abc?x=1", base + "/new",
                                                       base + "/later/x", base + "/y"}));
    // Arguments without links emit nothing.
    links->receber_argumentos(*app, {"/usr/bin/selvarine", "/etc/hostname"});
    EXPECT_EQ(j->navegacoes.size(), 4u);
    // The launch links stay what they were.
    EXPECT_EQ(get_current(), Json::array({"selvarine://projects/abc?x=1", "selvarine://new"}));
}

// With no launch link, get_current answers JSON null rather than an empty array,
// obter_links_atuais is empty, and connecting navigates nowhere.
TEST_F(Links, SemLinksNoLancamento) {
    montar({"/usr/bin/selvarine", "/etc/hostname"});
    auto j = abrir_principal();
    EXPECT_TRUE(get_current().is_null());
    EXPECT_FALSE(lib::obter_links_atuais(*links));
    lib::conectar_links_profundos(*app);
    EXPECT_TRUE(j->navegacoes.empty());
}

TEST_F(Links, PaginaRecebeNovaUrlQuandoOuve) {
    montar({"selvarine"});
    auto j = abrir_principal();
    auto r = std::make_shared<teste::Resposta>();
    app->receber_chamada(teste::chamada("plugin:event|listen", Json{{"event", "deep-link://new-url"}}, r,
                                        "principal", j));
    ASSERT_TRUE(r->ok) << r->json;
    links->receber_argumentos(*app, {"selvarine", "selvarine://z"});
    backend->bombear();
    bool entregue = false;
    for (const auto& s : j->scripts_avaliados())
        if (s.find("deep-link://new-url") != std::string::npos && s.find("selvarine://z") != std::string::npos)
            entregue = true;
    EXPECT_TRUE(entregue);
}

// ---------------------------------------------------------------- second launch

TEST_F(Links, SegundaInstanciaSemArquivosSoMostraAPrincipal) {
    // A second launch with no file arguments only brings back the hidden main window and focuses
    // it. The flag and the link are not files, so nothing is queued and no script reaches the
    // page.
    montar({"selvarine"});
    auto j = abrir_principal();
    j->esconder();
    lib::tratar_segunda_instancia(*app, {"/usr/bin/selvarine", "--flag", "selvarine://x"}, "/");
    backend->bombear();
    EXPECT_TRUE(j->visivel());
    EXPECT_GT(j->focos, 0);
    EXPECT_TRUE(app->estado<nativo::Fila>()->itens.empty());
    EXPECT_TRUE(j->scripts_avaliados().empty()) << "no page event without files";
}

// Seven readable files are offered, but only the first five, a1 to a5, are expected in the queue,
// in argument order.
TEST_F(Links, SegundaInstanciaComSeteArquivosEntregaCinco) {
    montar({"selvarine"});
    auto j = abrir_principal();
    teste::PastaTemp pasta;
    std::vector<std::string> args = {"/usr/bin/selvarine"};
    for (int i = 1; i <= 7; ++i) {
        teste::escrever(pasta / ("a" + std::to_string(i) + ".txt"), "conteúdo " + std::to_string(i));
        // Relative names: they belong to the second launch's working folder.
        args.push_back("a" + std::to_string(i) + ".txt");
    }
    // The folder is passed as an absolute path; it is still rejected because it is not a regular
    // file.
    args.push_back(pasta.caminho().string());  // a folder is no file
    // The last argument is the second launch's working folder, against which the relative names
    // a1.txt to a7.txt are resolved.
    lib::tratar_segunda_instancia(*app, args, pasta.caminho().string());
    // The files are read off the main thread, which then queues them.
    auto* fila = app->estado<nativo::Fila>();
    // The queue is read under its own mutex because the reading thread may still be filling it.
    auto na_fila = [&] {
        std::lock_guard t(fila->m);
        return fila->itens.size();
    };
    // Polls for at most 30 seconds, pumping the backend every 5 ms so the main-thread half of the
    // work can run. A final pump after the loop flushes the page event that follows the queueing.
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (na_fila() < 5 && std::chrono::steady_clock::now() < fim) {
        backend->bombear();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    backend->bombear();
    ASSERT_EQ(na_fila(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fila->itens[i].nome, "a" + std::to_string(i + 1) + ".txt");
    // The page is told through a script that carries both "selv:nativo" and "arquivos".
    bool evento = false;
    for (const auto& s : j->scripts_avaliados())
        if (s.find("selv:nativo") != std::string::npos && s.find("arquivos") != std::string::npos) evento = true;
    EXPECT_TRUE(evento);
}

}  // namespace
