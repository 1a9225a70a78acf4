// Launch-argument filter and the clean-up of leftover development servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "comum/processo.hpp"
#include "fixtures/fixtures.hpp"
#include "lib/iniciar.hpp"

namespace fs = std::filesystem;

TEST(FiltroArgumentos, OpcoesLinksEVaziosFicamDeFora) {
    teste::PastaTemp t;
    teste::escrever(t / "doc.txt", "x");
    fs::create_directories(t / "pasta");
    fs::create_symlink(t / "doc.txt", t / "link.txt");
    std::vector<std::string> args = {
        "-psn_0_12345",
        "--flag",
        "selvarine://abrir/x",
        "selvarine:",
        (t / "pasta").string(),
        (t / "falta.txt").string(),
        "",
        (t / "doc.txt").string(),
        (t / "link.txt").string(),
        "selvarine",  // nine bytes without the colon are a path like any other
    };
    // A folder or a missing file stays: the reader tells the user why it
    // was not handed to the page.
    EXPECT_EQ(lib::arquivos_de_argumentos(args),
              (std::vector<std::string>{(t / "pasta").string(), (t / "falta.txt").string(), (t / "doc.txt").string(),
                                        (t / "link.txt").string(), "selvarine"}));
    EXPECT_TRUE(lib::arquivos_de_argumentos({}).empty());
}

namespace {

// A process in its own group whose command line is `linha`.
pid_t iniciar_em_grupo(const std::string& linha) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/bash", "bash", "-c", ("exec -a '" + linha + "' sleep 300").c_str(), (char*)nullptr);
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

// Waits (with a generous deadline) for the child to end; true when it did.
bool terminou(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool vivo(pid_t pid) {
    int st = 0;
    return waitpid(pid, &st, WNOHANG) == 0;
}

}  // namespace

TEST(ServidoresRestantes, ParaSoOsDoPreview) {
    teste::PastaTemp t;
    const std::string interna = (t / "interno").string();
    const std::string preview = (t / "preview").string();
    fs::create_directories(interna);
    pid_t nuxt = iniciar_em_grupo("node " + preview + "/node_modules/nuxt/bin/nuxt.mjs dev");
    pid_t outro = iniciar_em_grupo("node /srv/outro/nuxt.mjs dev");
    pid_t sem_nuxt = iniciar_em_grupo("node " + preview + "/servidor.mjs");
    // Give bash time to exec (its command line changes then).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    teste::escrever(fs::path(interna) / "processos.txt",
                    " " + std::to_string(nuxt) + " \n" + std::to_string(outro) + "\n+" + std::to_string(sem_nuxt) +
                        "\n-1\nabc\n\n4294967296\n");
    lib::parar_servidores_restantes(interna, preview);
    EXPECT_FALSE(fs::exists(fs::path(interna) / "processos.txt"));
    EXPECT_TRUE(terminou(nuxt));
    EXPECT_TRUE(vivo(outro));
    EXPECT_TRUE(vivo(sem_nuxt));
    kill(outro, SIGKILL);
    kill(sem_nuxt, SIGKILL);
    EXPECT_TRUE(terminou(outro));
    EXPECT_TRUE(terminou(sem_nuxt));
}

TEST(ServidoresRestantes, ArquivoAusenteVazioOuInvalido) {
    teste::PastaTemp t;
    // Missing: nothing happens.
    lib::parar_servidores_restantes(t.caminho().string(), (t / "preview").string());
    // Empty: deleted.
    teste::escrever(t / "processos.txt", "");
    lib::parar_servidores_restantes(t.caminho().string(), (t / "preview").string());
    EXPECT_FALSE(fs::exists(t / "processos.txt"));
    // Not UTF-8: kept as it is.
    teste::escrever(t / "processos.txt", "42\n\xff\xfe\n");
    lib::parar_servidores_restantes(t.caminho().string(), (t / "preview").string());
    ASSERT_TRUE(fs::exists(t / "processos.txt"));
    EXPECT_EQ(teste::ler(t / "processos.txt"), "42\n\xff\xfe\n");
}

// The line of a start that failed: framed in the UI language; the platform's
// "no display" translated, any other error as the shell gave it.
TEST(ErroAoIniciar, LinhaNoIdiomaDaInterface) {
    using menu::Idioma;
    struct Caso {
        Idioma idioma;
        std::string erro, linha;
    };
    const std::string sem_tela(casca::ERRO_SEM_TELA);
    const std::vector<Caso> casos = {
        {Idioma::Ingles, sem_tela, "Selvarine could not start: cannot open the display (GTK)"},
        {Idioma::Portugues, sem_tela, "erro ao iniciar a Selvarine: não foi possível abrir a tela (GTK)"},
        {Idioma::Espanhol, sem_tela, "no se pudo iniciar Selvarine: no se pudo abrir la pantalla (GTK)"},
        {Idioma::Ingles, "menu: item inválido {erro}", "Selvarine could not start: menu: item inválido {erro}"},
        {Idioma::Espanhol, "", "no se pudo iniciar Selvarine: "},
    };
    for (const auto& c : casos) EXPECT_EQ(lib::texto_erro_inicio(c.idioma, c.erro), c.linha) << c.erro;
}
