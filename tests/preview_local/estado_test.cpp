// The lock order, status events, paths and the port reservation.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "fixtures/fixtures.hpp"
#include "preview_local/apoio.hpp"
#include "preview_local/edicoes.hpp"
#include "preview_local/estado.hpp"
#include "preview_local/nuxt_dev.hpp"
#include "preview_local/pastas.hpp"

namespace fs = std::filesystem;
using namespace preview_local;
using teste::Json;

namespace {

// What a step does while the thread holds Estado's entry map: the stop drops
// the project's watcher with the map held, so the step runs in the teardown
// of a watcher given to a project that is then stopped. What the step throws
// is thrown again once the stop has returned.
void com_o_mapa(Estado& estado, const std::function<void()>& passo) {
    const std::string id = teste::novo_projeto();
    (void)estado.pedir_inicio(id, "", "");
    std::exception_ptr erro;
    bool rodou = false;
    static int marca = 0;
    std::shared_ptr<void> vigia(static_cast<void*>(&marca), [&](void*) {
        rodou = true;
        try {
            passo();
        } catch (...) {
            erro = std::current_exception();
        }
    });
    ASSERT_TRUE(estado.trocar_observador(id, std::move(vigia)));
    estado.parar(id);
    ASSERT_TRUE(rodou);
    if (erro) std::rethrow_exception(erro);
}

// The workspace's lock order, checked on every lock taken: a long-work lock
// (sync or installation, never both), then the entry map; the edits queue's
// lock alone. A lock asked for out of that order is refused before anything
// waits; the allowed orders go through, and the locks still exclude.
TEST(TravasDoPreview, OrdemVerificadaEmCadaTrava) {
    Estado e;
    FilaEdicoes fila;
    const std::string id = teste::novo_projeto();
    (void)e.pedir_inicio(id, "", "");
    auto mapa = [&] { (void)e.retrato(id); };
    auto tomar_fila = [&] { auto f = fila.trava.trancar(); };
    struct Caso {
        const char* nome;
        std::function<void()> passos;
        bool recusa;
    };
    const Caso casos[] = {
        {"mapa e depois sincronização", [&] { com_o_mapa(e, [&] { auto t = e.trancar_sincronizacao(); }); }, true},
        {"mapa e depois instalação", [&] { com_o_mapa(e, [&] { auto t = e.trancar_instalacao(); }); }, true},
        {"mapa e depois o mapa", [&] { com_o_mapa(e, mapa); }, true},
        {"sincronização e depois instalação", [&] {
             auto a = e.trancar_sincronizacao();
             auto b = e.trancar_instalacao();
         }, true},
        {"instalação e depois sincronização", [&] {
             auto a = e.trancar_instalacao();
             auto b = e.trancar_sincronizacao();
         }, true},
        {"sincronização e depois o mapa", [&] {
             auto a = e.trancar_sincronizacao();
             mapa();
         }, false},
        {"mapa solto, depois instalação", [&] {
             mapa();
             auto t = e.trancar_instalacao();
         }, false},
        {"fila e depois o mapa", [&] {
             auto f = fila.trava.trancar();
             mapa();
         }, true},
        {"fila e depois sincronização", [&] {
             auto f = fila.trava.trancar();
             auto t = e.trancar_sincronizacao();
         }, true},
        {"mapa e depois a fila", [&] { com_o_mapa(e, tomar_fila); }, true},
        {"instalação e depois a fila", [&] {
             auto t = e.trancar_instalacao();
             tomar_fila();
         }, true},
        {"fila solta, depois o mapa e a sincronização", [&] {
             tomar_fila();
             auto t = e.trancar_sincronizacao();
             mapa();
         }, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        if (c.recusa)
            EXPECT_THROW(c.passos(), std::logic_error);
        else
            EXPECT_NO_THROW(c.passos());
    }
    // After the refusals nothing is left held: another thread takes every lock.
    bool tomou = false;
    std::thread([&] {
        { auto a = e.trancar_sincronizacao(); mapa(); }
        { auto b = e.trancar_instalacao(); mapa(); }
        tomar_fila();
        tomou = true;
    }).join();
    EXPECT_TRUE(tomou);
    EXPECT_NO_THROW({ auto b = e.trancar_instalacao(); });
}

// Every status has the text that the web application reads.
TEST(StatusPreview, TextosDosStatus) {
    const std::pair<Status, const char*> casos[] = {
        {Status::parado, "parado"},         {Status::sincronizando, "sincronizando"},
        {Status::baixando, "baixando"},     {Status::instalando, "instalando"},
        {Status::ligando, "ligando"},       {Status::pronto, "pronto"},
        {Status::erro, "erro"},
    };
    for (const auto& [status, texto] : casos) EXPECT_STREQ(nome_status(status), texto);
}

TEST(StatusPreview, EventoSoParaJanelaPrincipalEExtras) {
    auto a = teste::criar_app_preview();
    const std::string id = teste::novo_projeto();
    Estado& estado = obter_estado(a.app());
    // A start that serves, then another one that fails.
    const Inicio primeiro = estado.pedir_inicio(id, "", "");
    ASSERT_TRUE(estado.guardar_processo(id, primeiro.geracao, teste::processo_servidor(), "https://127.0.0.1:4000/"));
    {
        InicioNaThread na_thread(id, primeiro.geracao);
        emitir_status(a.app(), id, Status::pronto, "https://127.0.0.1:4000/", "");
    }
    a.a.backend->bombear();
    estado.parar(id);
    const Inicio segundo = estado.pedir_inicio(id, "", "");
    {
        InicioNaThread na_thread(id, segundo.geracao);
        emitir_status(a.app(), id, Status::erro, "", "falhou \"x\"");
    }
    // A project without an entry still gets its event.
    const std::string sem = teste::novo_projeto();
    emitir_status(a.app(), sem, Status::sincronizando);
    a.a.backend->bombear();

    for (const char* r : {"principal", "janela-1"}) {
        auto scripts = a.janela(r)->scripts_avaliados();
        ASSERT_EQ(scripts.size(), 3u) << r;
        EXPECT_NE(scripts[0].find(R"({"erro":"","projeto":")" + id +
                                  R"(","status":"pronto","tipo":"previewLocal","url":"https://127.0.0.1:4000/"})"),
                  std::string::npos)
            << scripts[0];
        auto ev = teste::eventos(*a.janela(r));
        ASSERT_EQ(ev.size(), 3u);
        EXPECT_EQ(ev[1], Json({{"tipo", "previewLocal"}, {"projeto", id}, {"status", "erro"}, {"url", ""},
                               {"erro", "falhou \"x\""}}));
        EXPECT_EQ(ev[2]["projeto"], sem);
        EXPECT_EQ(ev[2]["url"], "");
        EXPECT_EQ(ev[2]["erro"], "");
    }
    EXPECT_TRUE(a.janela("preview")->scripts_avaliados().empty());
    EXPECT_TRUE(a.janela("outra")->scripts_avaliados().empty());

    EXPECT_STREQ(nome_status(obter_estado(a.app()).retrato(id)->status), "erro");
    EXPECT_FALSE(obter_estado(a.app()).retrato(sem));
}

TEST(StatusPreview, SemJanelasOStatusFicaGuardado) {
    casca::Construtor c;
    c.gerenciar<Estado>();
    auto a = teste::construir(c);
    const std::string id = teste::novo_projeto();
    const Inicio inicio = obter_estado(*a.app).pedir_inicio(id, "", "");
    InicioNaThread na_thread(id, inicio.geracao);
    emitir_status(*a.app, id, Status::baixando);
    a.backend->bombear();
    EXPECT_STREQ(nome_status(obter_estado(*a.app).retrato(id)->status), "baixando");
}

// Whether the process has been reaped (it is no longer this process's child).
bool colhido(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The state owns the servers it records: a server given to a project without
// an entry, one that an older overlapping start brings after a restart took
// over, and every one left when the state goes are stopped and reaped, never
// left running unrecorded.
TEST(DonoDasSessoes, NenhumServidorFicaSemRegistro) {
    const std::string id = teste::novo_projeto();
    const comum::Filho primeiro = teste::processo_servidor();
    const comum::Filho segundo = teste::processo_servidor();
    const comum::Filho sem_entrada = teste::processo_servidor();
    {
        Estado estado;
        EXPECT_FALSE(estado.guardar_processo(teste::novo_projeto(), 1, sem_entrada, "https://127.0.0.1:1/"));
        EXPECT_TRUE(colhido(sem_entrada.pid));

        const Inicio inicio = estado.pedir_inicio(id, "https://api", "tok");
        EXPECT_TRUE(inicio.comecou);
        EXPECT_STREQ(nome_status(inicio.status), "sincronizando");
        const auto religar = estado.comecar_a_religar(id);
        ASSERT_TRUE(religar);
        ASSERT_TRUE(estado.guardar_processo(id, *religar, segundo, "https://127.0.0.1:2/"));
        EXPECT_FALSE(estado.guardar_processo(id, inicio.geracao, primeiro, "https://127.0.0.1:1/"));
        EXPECT_TRUE(colhido(primeiro.pid));
        ASSERT_TRUE(estado.avancar_inicio(id, *religar, Status::pronto));
        auto r = estado.retrato(id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->processo, segundo.pid);
        EXPECT_EQ(r->url, "https://127.0.0.1:2/");
        EXPECT_FALSE(colhido(segundo.pid));

        // Serving: a start request answers with the address and starts nothing.
        const Inicio servindo = estado.pedir_inicio(id, "https://api", "tok-2");
        EXPECT_FALSE(servindo.comecou);
        EXPECT_STREQ(nome_status(servindo.status), "pronto");
        EXPECT_EQ(servindo.url, "https://127.0.0.1:2/");
    }
    EXPECT_TRUE(colhido(segundo.pid));
}

// A start's changes count only while the entry is still in that start: a
// stop, a restart or a stop followed by a newer start cut it off, and what it
// brings afterwards (a step, its server, its outcome) is refused, its server
// stopped and reaped.
TEST(DonoDasSessoes, CadaPassoDoInicioConfereOEstadoQueDeixa) {
    struct Caso {
        const char* nome;
        std::function<void(Estado&, const std::string&)> interromper;  // null: the start runs alone
        const char* status_final;
    };
    const Caso casos[] = {
        {"sozinho", nullptr, "pronto"},
        {"parado", [](Estado& e, const std::string& id) { e.parar(id); }, "parado"},
        {"religado", [](Estado& e, const std::string& id) { (void)e.comecar_a_religar(id); }, "ligando"},
        {"parado e iniciado de novo",
         [](Estado& e, const std::string& id) {
             e.parar(id);
             (void)e.pedir_inicio(id, "https://api", "tok");
         },
         "sincronizando"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        Estado estado;
        const std::string id = teste::novo_projeto();
        const Inicio inicio = estado.pedir_inicio(id, "https://api", "tok");
        ASSERT_TRUE(inicio.comecou);
        EXPECT_TRUE(estado.avancar_inicio(id, inicio.geracao, Status::sincronizando));
        if (c.interromper) c.interromper(estado, id);
        const bool proprio = !c.interromper;
        EXPECT_EQ(estado.inicio_vigente(id, inicio.geracao), proprio);
        EXPECT_EQ(estado.avancar_inicio(id, inicio.geracao, Status::instalando), proprio);
        const comum::Filho servidor = teste::processo_servidor();
        EXPECT_EQ(estado.guardar_processo(id, inicio.geracao, servidor, "https://127.0.0.1:1/"), proprio);
        EXPECT_EQ(colhido(servidor.pid), !proprio);
        EXPECT_EQ(estado.avancar_inicio(id, inicio.geracao, Status::pronto), proprio);
        // After its outcome a start has no step left.
        EXPECT_FALSE(estado.avancar_inicio(id, inicio.geracao, Status::erro));
        const auto r = estado.retrato(id);
        ASSERT_TRUE(r);
        EXPECT_STREQ(nome_status(r->status), c.status_final);
        EXPECT_EQ(r->processo.has_value(), proprio);
        EXPECT_EQ(r->url.empty(), !proprio);
    }

    // "pronto" needs a server; "parado" is never a step; "erro" ends a start
    // and the next request begins a new one.
    Estado estado;
    const std::string id = teste::novo_projeto();
    const Inicio inicio = estado.pedir_inicio(id, "https://api", "tok");
    EXPECT_FALSE(estado.avancar_inicio(id, inicio.geracao, Status::pronto));
    EXPECT_FALSE(estado.avancar_inicio(id, inicio.geracao, Status::parado));
    EXPECT_TRUE(estado.avancar_inicio(id, inicio.geracao, Status::erro));
    const Inicio de_novo = estado.pedir_inicio(id, "https://api", "tok");
    EXPECT_TRUE(de_novo.comecou);
    EXPECT_NE(de_novo.geracao, inicio.geracao);
}

using VariavelTemp = teste::VariavelAmbiente;

TEST(CaminhosPreview, PastaDeDadosEFallbackTemporario) {
    teste::ambiente_preview();
    const std::string id = "0123456789abcdef01234567";
    {
        teste::PastaTemp dados;
        VariavelTemp xdg("XDG_DATA_HOME", dados.caminho().c_str());
        const fs::path base = dados / "com.selvarine.desktop";
        EXPECT_EQ(resolver_pasta_interna(), base / "interno");
        EXPECT_TRUE(fs::is_directory(base / "interno"));
        EXPECT_EQ(resolver_arquivo_log(id), base / "interno" / "logs" / (id + ".log"));
        EXPECT_TRUE(fs::is_directory(base / "interno" / "logs"));
        EXPECT_FALSE(fs::exists(base / "interno" / "logs" / (id + ".log")));
        EXPECT_EQ(resolver_pasta_preview(), base / "preview");
        EXPECT_FALSE(fs::exists(base / "preview"));
        EXPECT_EQ(resolver_pasta_site(id), base / "preview" / "sites" / id);
        EXPECT_EQ(resolver_pasta_marcadas(id), base / "preview" / "marcadas" / id);
    }
    {
        // Neither XDG_DATA_HOME nor HOME names a folder: the temporary folder stands in.
        teste::PastaTemp tmp;
        VariavelTemp xdg("XDG_DATA_HOME", nullptr);
        VariavelTemp home("HOME", nullptr);
        VariavelTemp t("TMPDIR", tmp.caminho().c_str());
        EXPECT_EQ(resolver_pasta_interna(), tmp / "interno");
        EXPECT_TRUE(fs::is_directory(tmp / "interno"));
        EXPECT_EQ(resolver_arquivo_log(id), tmp / "interno" / "logs" / (id + ".log"));
        EXPECT_EQ(resolver_pasta_preview(), tmp / "preview");
        EXPECT_EQ(resolver_pasta_site(id), tmp / "preview" / "sites" / id);
        EXPECT_EQ(resolver_pasta_marcadas(id), tmp / "preview" / "marcadas" / id);
    }
}

TEST(PortaPreview, PortaReservadaPodeSerUsada) {
    auto p = reservar_porta();
    ASSERT_TRUE(p) << p.error();
    ASSERT_NE(*p, 0);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

TEST(ProcessoPreview, FecharSaidasFechaOsPipes) {
    comum::OpcoesProcesso o;
    o.argv = {"cat"};
    o.entrada = comum::Saida::pipe();
    o.saida = comum::Saida::pipe();
    o.erro = comum::Saida::pipe();
    auto f = comum::iniciar_processo(o);
    ASSERT_TRUE(f) << f.error();
    comum::Filho filho = *f;
    fechar_saidas(filho);
    EXPECT_EQ(filho.entrada, -1);
    EXPECT_EQ(filho.saida, -1);
    EXPECT_EQ(filho.erro, -1);
    // cat sees the end of its input and ends by itself.
    auto st = comum::esperar(filho.pid);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
}

}  // namespace
