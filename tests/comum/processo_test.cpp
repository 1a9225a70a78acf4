/*
 * Exercises the child-process helpers. executar runs argv to its end, writing optional input and
 * returning status, standard output and standard error; iniciar_processo only starts the child and
 * returns its pid and the parent's ends of the requested pipes, which the caller closes with
 * fechar and reaps with esperar or tentar_esperar. A child ended by a signal reports 128 plus the
 * signal number, and a failed start reports the system's error text and leaves no child. The tests
 * also cover the working folder, a replaced environment and PATH lookup, draining both outputs
 * together, children that ignore input, process groups, redirection to given descriptors,
 * descriptor leaks and concurrent use.
 */
#include "comum/processo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fixtures.hpp"

namespace {

// Options with only argv set; every other field keeps its default.
comum::OpcoesProcesso comando(std::vector<std::string> argv) {
    comum::OpcoesProcesso o;
    o.argv = std::move(argv);
    return o;
}

// Runs the script through sh -c, so exit codes, signals and redirections come from the shell.
comum::OpcoesProcesso shell(const std::string& script) { return comando({"sh", "-c", script}); }

TEST(Processo, CapturaSaidaErroEStatus) {
    struct Caso {
        std::string script;
        int status;
        std::string saida, erro;
    };
    // kill $$ makes the shell signal itself, so the status is 128 + signal number, e.g. 128 + 15 =
    // 143 for SIGTERM; the printf case shows the captured output keeps a null byte.
    const std::vector<Caso> casos = {
        {"echo ola", 0, "ola\n", ""},
        {"echo para-o-erro >&2; exit 3", 3, "", "para-o-erro\n"},
        {"printf 'a\\0b'; printf x >&2", 0, std::string("a\0b", 3), "x"},
        {"exit 255", 255, "", ""},
        {"kill -TERM $$", 128 + SIGTERM, "", ""},
        {"kill -KILL $$", 128 + SIGKILL, "", ""},
    };
    for (const auto& c : casos) {
        auto r = comum::executar(shell(c.script));
        ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error();
        EXPECT_EQ(r->status, c.status) << c.script;
        EXPECT_EQ(r->saida, c.saida) << c.script;
        EXPECT_EQ(r->erro, c.erro) << c.script;
    }
}

TEST(Processo, ProgramaInexistenteDaOTextoDoSistema) {
    // A bare name looked up on the PATH and an absolute path that does not exist both give the
    // strerror text of ENOENT.
    for (std::string programa : {"selv-programa-que-nao-existe", "/nao/existe/selv-programa"}) {
        auto r = comum::executar(comando({programa, "x"}));
        ASSERT_FALSE(r.has_value()) << programa;
        EXPECT_EQ(r.error(), std::strerror(ENOENT)) << programa;
    }
    // No child is left behind by a failed start.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // waitpid returning -1 with ECHILD means this process has no child at all, so neither failed
    // start left one to reap.
    EXPECT_EQ(errno, ECHILD);

    // A script without execute permission fails at start with EACCES instead of running.
    teste::PastaTemp pasta;
    auto sem_permissao = pasta / "script";
    teste::escrever(sem_permissao, "#!/bin/sh\necho nunca\n");
    ::chmod(sem_permissao.c_str(), 0644);
    auto r = comum::executar(comando({sem_permissao.string()}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::strerror(EACCES));

    // An empty argv and an empty program name are both start failures, whatever the text.
    EXPECT_FALSE(comum::executar(comando({})).has_value());
    EXPECT_FALSE(comum::executar(comando({""})).has_value());
}

TEST(Processo, PastaDeTrabalho) {
    teste::PastaTemp pasta;
    auto o = comando({"pwd"});
    o.pasta = pasta.caminho().string();
    auto r = comum::executar(o);
    ASSERT_TRUE(r.has_value()) << r.error();
    // pwd prints the resolved folder, so the temporary folder is compared in canonical form, in
    // case it lies behind a symbolic link.
    EXPECT_EQ(r->saida, std::filesystem::canonical(pasta.caminho()).string() + "\n");

    // A missing working folder makes the start itself fail with ENOENT rather than giving a child
    // with a nonzero status.
    o.pasta = (pasta / "nao-existe").string();
    auto falha = comum::executar(o);
    ASSERT_FALSE(falha.has_value());
    EXPECT_EQ(falha.error(), std::strerror(ENOENT));
}

TEST(Processo, AmbienteSubstituidoEPathDoFilho) {
    auto o = comando({"/usr/bin/env"});
    o.ambiente = std::map<std::string, std::string>{{"SELV_A", "1"}, {"SELV_B", "dois = 2"}};
    auto r = comum::executar(o);
    ASSERT_TRUE(r.has_value()) << r.error();
    // env prints exactly the given variables, in the map's key order; the value may hold spaces
    // and '='.
    EXPECT_EQ(r->saida, "SELV_A=1\nSELV_B=dois = 2\n");

    // An empty environment is still a replacement.
    o.ambiente = std::map<std::string, std::string>{};
    r = comum::executar(o);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->saida, "");

    // Without a replacement the child sees our variables.
    ::setenv("SELV_TESTE_HERDADO", "sim", 1);
    // No ambiente set, so the variable set just above in our process reaches the child.
    r = comum::executar(shell("printf %s \"$SELV_TESTE_HERDADO\""));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->saida, "sim");

    // A bare program name is looked up on the PATH given to the child.
    teste::PastaTemp pasta;
    auto script = pasta / "selv-programa-teste";
    teste::escrever(script, "#!/bin/sh\necho achado \"$1\"\n");
    ::chmod(script.c_str(), 0755);
    auto p = comando({"selv-programa-teste", "arg"});
    // Lookup uses the child's PATH, not ours: the missing first entry is passed over and the
    // second holds the script; with only the missing entry the start fails.
    p.ambiente = std::map<std::string, std::string>{{"PATH", "/nao/existe:" + pasta.caminho().string()}};
    r = comum::executar(p);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->saida, "achado arg\n");
    p.ambiente = std::map<std::string, std::string>{{"PATH", "/nao/existe"}};
    EXPECT_FALSE(comum::executar(p).has_value());
}

TEST(Processo, EntradaEscritaNoFilho) {
    // The input is written and then closed, so cat meets end-of-file and exits after echoing it.
    auto r = comum::executar(comando({"cat"}), "linha 1\nlinha 2\n");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->saida, "linha 1\nlinha 2\n");
    // Without input the child reads end-of-file at once.
    r = comum::executar(comando({"cat"}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->saida, "");
    EXPECT_EQ(r->status, 0);
}

TEST(Processo, GrandesSaidasNosDoisFluxosSemBloqueio) {
    // 4 MiB to standard error before anything on standard output, then 4 MiB
    // there: a reader that drained one pipe after the other would hang.
    auto r = comum::executar(shell("head -c 4194304 /dev/zero | tr '\\0' e >&2; head -c 4194304 /dev/zero | tr '\\0' s"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->erro, std::string(4194304, 'e'));
    EXPECT_EQ(r->saida, std::string(4194304, 's'));

    // Large input echoed back on both streams while it is still being written.
    std::string entrada;
    // Numbered lines, about 3 MB, so a lost or repeated chunk shows up in the comparison.
    for (int i = 0; entrada.size() < 3000000; ++i) entrada += std::to_string(i) + "\n";
    // tee writes each piece it reads to both outputs, so writing the input and reading both
    // outputs must all move forward together.
    r = comum::executar(shell("tee /dev/stderr"), entrada);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->saida, entrada);
    EXPECT_EQ(r->erro, entrada);
}

TEST(Processo, FilhoQueNaoLeAEntradaNaoDerrubaOProcesso) {
    // Our writes then fail with EPIPE; SIGPIPE must not end the test program.
    std::string muito(8 * 1024 * 1024, 'x');
    // The shell exits at once without reading; executar still returns its status 4.
    auto r = comum::executar(shell("exit 4"), muito);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 4);
    // head reads 10 bytes and exits, closing the pipe partway through the 8 MiB input.
    r = comum::executar(shell("head -c 10"), muito);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->saida, "xxxxxxxxxx");
}

TEST(Processo, GrupoDeProcessosProprio) {
    auto o = comando({"cat"});
    o.entrada = comum::Saida::pipe();
    o.saida = comum::Saida::nulo();
    o.novo_grupo = true;
    auto f = comum::iniciar_processo(o);
    ASSERT_TRUE(f.has_value()) << f.error();
    // In its own group the child's group id equals its pid and differs from ours.
    EXPECT_EQ(::getpgid(f->pid), f->pid);
    EXPECT_NE(::getpgid(f->pid), ::getpgid(0));
    // Only the input was asked as a pipe and the output went to null, so there is no parent end
    // for output or error and both are -1.
    EXPECT_EQ(f->saida, -1);
    EXPECT_EQ(f->erro, -1);
    // While cat still waits on its open input, tentar_esperar succeeds with an empty inner
    // optional.
    auto ainda = comum::tentar_esperar(f->pid);
    ASSERT_TRUE(ainda.has_value()) << ainda.error();
    EXPECT_FALSE(ainda->has_value());
    // fechar closes the descriptor and sets it to -1; cat then sees end-of-file and exits with
    // status 0.
    comum::fechar(f->entrada);
    EXPECT_EQ(f->entrada, -1);
    auto st = comum::esperar(f->pid);
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_EQ(*st, 0);

    // Without the option the child stays in our group.
    auto mesmo = comando({"cat"});
    mesmo.entrada = comum::Saida::pipe();
    auto g = comum::iniciar_processo(mesmo);
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_EQ(::getpgid(g->pid), ::getpgid(0));
    comum::fechar(g->entrada);
    EXPECT_EQ(comum::esperar(g->pid).value_or(-1), 0);
}

TEST(Processo, SinalAoGrupoInteiro) {
    // Orphans of this test are ours to reap, whatever the system's first process does.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // A shell in its own group with a grandchild: signalling the group ends both.
    auto o = shell("sleep 600 & echo pronto; wait");
    o.novo_grupo = true;
    o.saida = comum::Saida::pipe();
    auto f = comum::iniciar_processo(o);
    ASSERT_TRUE(f.has_value()) << f.error();
    char buf[16] = {};
    ASSERT_EQ(::read(f->saida, buf, 7), 7);  // the grandchild has been started
    comum::fechar(f->saida);
    // A negative pid sends SIGTERM to every process in the group whose id is the shell's pid.
    ASSERT_EQ(::kill(-f->pid, SIGTERM), 0);
    auto st = comum::esperar(f->pid);
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_EQ(*st, 128 + SIGTERM);
    // The grandchild got the signal too.
    int status = 0;
    pid_t neto = 0;
    // Polls up to 6000 × 5 ms = 30 s for the orphaned sleep, now our child through the subreaper
    // setting, to be reaped from that group.
    for (int i = 0; i < 6000 && neto == 0; ++i) {
        neto = ::waitpid(-f->pid, &status, WNOHANG);
        if (neto == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(neto, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // kill with signal 0 on the group fails once no member is left.
    EXPECT_NE(::kill(-f->pid, 0), 0);
}

TEST(Processo, SaidasParaUmDescritor) {
    teste::PastaTemp pasta;
    auto log = (pasta / "servidor.log").string();
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    // The duplicate shares the open file, and so its offset, with fd.
    int fd2 = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    auto o = shell("echo um; echo dois >&2; echo tres");
    o.saida = comum::Saida::descritor(fd2);
    o.erro = comum::Saida::descritor(fd);
    auto f = comum::iniciar_processo(o);
    ASSERT_TRUE(f.has_value()) << f.error();
    // Our copies are closed right after the start; the child goes on writing through its own.
    comum::fechar(fd);
    comum::fechar(fd2);
    EXPECT_EQ(comum::esperar(f->pid).value_or(-1), 0);
    // Two descriptors of one open file share its position: nothing is overwritten.
    EXPECT_EQ(teste::ler(log), "um\ndois\ntres\n");

    auto ruim = shell("true");
    // A negative descriptor is refused at start.
    ruim.saida = comum::Saida::descritor(-1);
    EXPECT_FALSE(comum::iniciar_processo(ruim).has_value());
}

TEST(Processo, DescritoresTrocadosEntreFluxos) {
    // The child's standard output goes to our descriptor 2 and its standard
    // error to our descriptor 1: placing one stream must not clobber the source
    // of the other. Our 1 and 2 point at two pipes for the duration.
    int p1[2], p2[2];
    ASSERT_EQ(::pipe2(p1, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(p2, O_CLOEXEC), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    // Saved copies at 3 or above bring back our 1 and 2 afterwards; flushing first keeps buffered
    // test output out of the pipes.
    int salvo1 = ::fcntl(1, F_DUPFD_CLOEXEC, 3), salvo2 = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(p1[1], 1);
    ::dup2(p2[1], 2);
    auto o = shell("echo para-saida; echo para-erro >&2");
    o.saida = comum::Saida::descritor(2);
    o.erro = comum::Saida::descritor(1);
    auto f = comum::iniciar_processo(o);
    ::dup2(salvo1, 1);
    ::dup2(salvo2, 2);
    ::close(salvo1);
    ::close(salvo2);
    ::close(p1[1]);
    ::close(p2[1]);
    // Checked only once 1 and 2 are restored, so a failure message reaches the real streams.
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(comum::esperar(f->pid).value_or(-1), 0);
    // Reads until end-of-file, which comes only when every write end is closed: ours above and the
    // child's when it exits.
    auto ler_tudo = [](int fd) {
        std::string s;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
        ::close(fd);
        return s;
    };
    // p1 stood behind our descriptor 1, which the child's standard error was sent to, so it holds
    // the error line.
    EXPECT_EQ(ler_tudo(p1[0]), "para-erro\n");
    EXPECT_EQ(ler_tudo(p2[0]), "para-saida\n");
}

TEST(Processo, NenhumDescritorVazaParaOFilho) {
    // A descriptor opened without close-on-exec (as some libraries do) and the
    // pipes of another running child: none of them reaches a new child.
    int vazado = ::open("/dev/null", O_RDONLY);
    // 3 or more, so it is not one of the standard streams.
    ASSERT_GE(vazado, 3);
    auto outro = comando({"cat"});
    outro.entrada = comum::Saida::pipe();
    outro.saida = comum::Saida::pipe();
    auto f = comum::iniciar_processo(outro);
    ASSERT_TRUE(f.has_value()) << f.error();

    // $$ is the shell that executar started, so /proc/$$/fd lists the descriptors the new child
    // itself holds.
    auto r = comum::executar(shell("ls /proc/$$/fd"));
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> abertos;
    std::string atual;
    for (char c : r->saida) {
        if (c == '\n') {
            abertos.push_back(atual);
            atual.clear();
        } else {
            atual += c;
        }
    }
    // Only 0, 1 and 2 may appear: neither the /dev/null descriptor nor the other cat's pipe ends.
    for (const auto& a : abertos) EXPECT_TRUE(a == "0" || a == "1" || a == "2") << "descriptor " << a;
    // An empty list would mean the listing was not read at all.
    EXPECT_FALSE(abertos.empty());

    ::close(vazado);
    comum::fechar(f->entrada);
    comum::fechar(f->saida);
    EXPECT_EQ(comum::esperar(f->pid).value_or(-1), 0);
}

TEST(Processo, EsperarErros) {
    // A pid that is no child of ours gives ECHILD.
    auto r = comum::esperar(999999999);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::strerror(ECHILD));
    EXPECT_FALSE(comum::tentar_esperar(999999999).has_value());

    auto f = comum::iniciar_processo(shell("exit 9"));
    ASSERT_TRUE(f.has_value()) << f.error();
    std::optional<int> fim;
    // Polls up to 20000 × 1 ms = 20 s for the shell to exit; tentar_esperar reaps it on the call
    // that reports 9.
    for (int i = 0; i < 20000 && !fim; ++i) {
        auto t = comum::tentar_esperar(f->pid);
        ASSERT_TRUE(t.has_value()) << t.error();
        fim = *t;
        if (!fim) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(fim.has_value());
    EXPECT_EQ(*fim, 9);
    // Reaped: a second wait has nothing to wait for.
    EXPECT_FALSE(comum::esperar(f->pid).has_value());
}

TEST(Processo, VariasThreadsAoMesmoTempo) {
    std::vector<std::thread> ts;
    std::vector<std::string> saidas(16);
    // Sixteen threads each send 100000 copies of their own letter ('a' + t) and then print their
    // number, so output crossed between concurrent children shows as a wrong letter or suffix.
    for (int t = 0; t < 16; ++t)
        ts.emplace_back([t, &saidas] {
            auto r = comum::executar(shell("cat; echo fim " + std::to_string(t)), std::string(100000, 'a' + t));
            // Each thread writes only its own slot, so the vector needs no lock.
            saidas[t] = r ? r->saida : "erro: " + r.error();
        });
    for (auto& th : ts) th.join();
    for (int t = 0; t < 16; ++t)
        EXPECT_EQ(saidas[t], std::string(100000, 'a' + t) + "fim " + std::to_string(t) + "\n");
}

}  // namespace
