/*
 * Tests the system layer's write helpers, error texts and path splitting. The main test fills a
 * small pipe or socket buffer, lets a writer thread block in its call, and interrupts it with
 * SIGUSR1 (installed without SA_RESTART) before every read: a single write(2) then ends short or
 * with EINTR, while escrever_tudo and enviar_tudo must still deliver every byte in order. Further
 * cases check the error these helpers return and leave in errno and how many SIGPIPEs they raise,
 * texto_erro and erro_sistema against strerror, and componentes_relativos splitting a relative
 * path or refusing an absolute one or one with '..'.
 */
#include "comum/sistema.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counters written from signal handlers, atomic so the handler and the test thread share them.
std::atomic<int> sinais_recebidos{0};
void contar_sinal(int) { sinais_recebidos.fetch_add(1); }
std::atomic<int> sigpipes_recebidos{0};
void contar_sigpipe(int) { sigpipes_recebidos.fetch_add(1); }

// A handler for SIGUSR1 installed without SA_RESTART, so that a signal ends a
// blocked write early (short, or EINTR when nothing went through yet).
class SinalSemReinicio {
public:
    // sa_flags of 0 leaves out SA_RESTART, so an interrupted call returns instead of resuming; the
    // previous action is kept for the destructor.
    SinalSemReinicio() {
        struct sigaction sa{};
        sa.sa_handler = contar_sinal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGUSR1, &sa, &antes_);
    }
    ~SinalSemReinicio() { ::sigaction(SIGUSR1, &antes_, nullptr); }

private:
    struct sigaction antes_{};
};

// SIGPIPE counted instead of ending the process, for the life of the object.
class SigpipeContado {
public:
    SigpipeContado() { antes_ = ::signal(SIGPIPE, contar_sigpipe); }
    ~SigpipeContado() { ::signal(SIGPIPE, antes_); }

private:
    sighandler_t antes_;
};

// Bytes that vary with position, so a dropped, repeated or reordered chunk fails the comparison.
std::string dados_de_teste(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// Two connected descriptors with a small buffer between them (a pipe or a
// Unix stream socket pair), the buffer already full: a blocking write waits
// from its first byte.
struct Canal {
    int ler = -1, escrever = -1;
    std::string ja_escrito;  // what fills the buffer
};

// Writes 512-byte blocks without blocking until write returns -1 (buffer full) or 0, records
// exactly the bytes accepted, a partial last block included, then restores the blocking flags.
void encher(Canal& c) {
    const int flags = ::fcntl(c.escrever, F_GETFL);
    ::fcntl(c.escrever, F_SETFL, flags | O_NONBLOCK);
    const std::string bloco(512, 'p');
    for (;;) {
        const ssize_t n = ::write(c.escrever, bloco.data(), bloco.size());
        if (n <= 0) break;
        c.ja_escrito.append(bloco, 0, static_cast<std::size_t>(n));
    }
    ::fcntl(c.escrever, F_SETFL, flags);
}

Canal pipe_cheio() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return {};
    ::fcntl(p[1], F_SETPIPE_SZ, 4096);
    Canal c{p[0], p[1], {}};
    encher(c);
    return c;
}

Canal socket_cheio() {
    int s[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) return {};
    // Small send and receive buffers keep the amount queued between the two ends low.
    int tam = 4096;
    ::setsockopt(s[1], SOL_SOCKET, SO_SNDBUF, &tam, sizeof tam);
    ::setsockopt(s[0], SOL_SOCKET, SO_RCVBUF, &tam, sizeof tam);
    Canal c{s[0], s[1], {}};
    encher(c);
    return c;
}

// Whether the thread sleeps inside write(2) or send(2), waiting for room.
bool esperando_para_escrever(pid_t tid) {
    const std::string tarefa = "/proc/self/task/" + std::to_string(tid);
    std::ifstream chamada(tarefa + "/syscall");
    long numero = -1;
    if (!(chamada >> numero) || (numero != SYS_write && numero != SYS_sendto)) return false;
    std::ifstream estado(tarefa + "/stat");
    std::string linha;
    std::getline(estado, linha);
    const auto p = linha.rfind(')');
    return p != std::string::npos && p + 2 < linha.size() && linha[p + 2] == 'S';
}

// Writes dados through the full canal in another thread and returns what
// arrives at the other end. Before each read the writer, asleep in its call,
// gets SIGUSR1: a call that has written nothing yet ends with EINTR, one that
// has written part of its bytes ends short.
std::string transferir(Canal& c, const std::string& dados,
                       const std::function<void(int, const std::string&)>& escrita) {
    // The writer publishes its thread id so its state can be inspected, and terminou stops the
    // signalling once its write call has returned.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> terminou{false};
    std::thread escritor([&] {
        tid = ::gettid();
        escrita(c.escrever, dados);
        // Closing the write end after the call gives the reader end-of-file, which ends the read
        // loop.
        terminou = true;
        ::close(c.escrever);
    });
    std::string recebido;
    char buf[4096];
    for (;;) {
        while (!terminou && (tid == 0 || !esperando_para_escrever(tid))) std::this_thread::yield();
        // The signal goes out only while the writer sleeps inside its call, so it lands in a
        // blocked write rather than between calls.
        if (!terminou) ::pthread_kill(escritor.native_handle(), SIGUSR1);
        // Each read frees up to 4096 bytes, letting the writer go one step further before the next
        // signal.
        const ssize_t n = ::read(c.ler, buf, sizeof buf);
        // A read cut by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        // 0 means the writer closed its end and all was drained.
        if (n <= 0) break;
        recebido.append(buf, static_cast<std::size_t>(n));
    }
    escritor.join();
    ::close(c.ler);
    return recebido;
}

TEST(Sistema, EscreverTudoAtravessaEscritasCurtasESinais) {
    struct Caso {
        const char* nome;
        std::function<Canal()> canal;
        std::function<void(int, const std::string&)> escrita;
        bool chega_tudo;
    };
    // The plain write cases show the signals do cut writes short, which gives the helper cases
    // their meaning; the helpers must deliver all 256 KiB.
    const std::vector<Caso> casos = {
        // The setting itself: one write(2) is cut short by the signals.
        {"um write num pipe", pipe_cheio,
         [](int fd, const std::string& d) { (void)!::write(fd, d.data(), d.size()); }, false},
        {"um write num socket", socket_cheio,
         [](int fd, const std::string& d) { (void)!::write(fd, d.data(), d.size()); }, false},
        {"escrever_tudo num pipe", pipe_cheio,
         [](int fd, const std::string& d) { EXPECT_TRUE(comum::escrever_tudo(fd, d).has_value()); }, true},
        {"escrever_tudo num socket", socket_cheio,
         [](int fd, const std::string& d) { EXPECT_TRUE(comum::escrever_tudo(fd, d).has_value()); }, true},
        {"enviar_tudo num socket", socket_cheio,
         [](int fd, const std::string& d) { EXPECT_TRUE(comum::enviar_tudo(fd, d).has_value()); }, true},
    };
    SinalSemReinicio sinal;
    const std::string dados = dados_de_teste(256 * 1024);
    for (const auto& c : casos) {
        Canal canal = c.canal();
        ASSERT_GE(canal.ler, 0) << c.nome;
        ASSERT_FALSE(canal.ja_escrito.empty()) << c.nome;
        sinais_recebidos = 0;
        const std::string recebido = transferir(canal, dados, c.escrita);
        // At least one signal must have reached the writer, or the case ran without interruptions.
        EXPECT_GT(sinais_recebidos.load(), 0) << c.nome;
        // The filler bytes come out first, then the data, in order.
        const std::string esperado = canal.ja_escrito + dados;
        if (c.chega_tudo) {
            EXPECT_EQ(recebido.size(), esperado.size()) << c.nome;
            EXPECT_TRUE(recebido == esperado) << c.nome;
        } else {
            EXPECT_LT(recebido.size(), esperado.size()) << c.nome;
        }
    }
}

TEST(Sistema, EscreverTudoDevolveOErroDaChamada) {
    struct Caso {
        const char* nome;
        std::function<std::expected<void, int>()> escrever;
        std::optional<int> erro;
        int sigpipes;
    };
    SigpipeContado sigpipe;
    int pipe_sem_leitor[2];
    ASSERT_EQ(::pipe2(pipe_sem_leitor, O_CLOEXEC), 0);
    ::close(pipe_sem_leitor[0]);
    int par[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par), 0);
    ::close(par[0]);
    int so_leitura[2];
    ASSERT_EQ(::pipe2(so_leitura, O_CLOEXEC), 0);
    // The pipe without a reader counts one SIGPIPE for escrever_tudo, while enviar_tudo to a
    // closed socket returns EPIPE and counts none; the empty write succeeds even on descriptor -1.
    const std::vector<Caso> casos = {
        {"pipe sem leitor", [&] { return comum::escrever_tudo(pipe_sem_leitor[1], "x"); }, EPIPE, 1},
        {"descritor inválido", [] { return comum::escrever_tudo(-1, "x"); }, EBADF, 0},
        {"ponta de leitura", [&] { return comum::escrever_tudo(so_leitura[0], "x"); }, EBADF, 0},
        {"nada a escrever", [] { return comum::escrever_tudo(-1, ""); }, std::nullopt, 0},
        {"enviar a um socket fechado", [&] { return comum::enviar_tudo(par[1], "x"); }, EPIPE, 0},
        {"enviar a um descritor que não é socket", [&] { return comum::enviar_tudo(so_leitura[1], "x"); }, ENOTSOCK,
         0},
    };
    for (const auto& c : casos) {
        // errno is cleared first so the check below shows the helper itself left the error there.
        errno = 0;
        sigpipes_recebidos = 0;
        auto r = c.escrever();
        EXPECT_EQ(sigpipes_recebidos.load(), c.sigpipes) << c.nome;
        if (!c.erro) {
            EXPECT_TRUE(r.has_value()) << c.nome;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.nome;
        EXPECT_EQ(r.error(), *c.erro) << c.nome;
        EXPECT_EQ(errno, *c.erro) << c.nome;
    }
    ::close(pipe_sem_leitor[1]);
    ::close(par[1]);
    ::close(so_leitura[0]);
    ::close(so_leitura[1]);
}

TEST(Sistema, TextosDeErro) {
    struct Caso {
        int erro;
        std::string texto;
    };
    const std::vector<Caso> casos = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {EPIPE, "Broken pipe"},
        {0, "Success"},
        {12345, "Unknown error 12345"},
        {-1, "Unknown error -1"},
    };
    // erro_sistema puts the context and ": " before the same text.
    for (const auto& c : casos) {
        EXPECT_EQ(comum::texto_erro(c.erro), c.texto) << c.erro;
        EXPECT_EQ(comum::erro_sistema("abrir /x", c.erro), "abrir /x: " + c.texto) << c.erro;
    }
    // The same text as strerror gives, for every value the system names.
    for (int e = 0; e < 140; ++e) EXPECT_EQ(comum::texto_erro(e), std::strerror(e)) << e;
    // Without a value: errno as it stands.
    errno = ENOTDIR;
    // With no code given, erro_sistema reads errno as set just above.
    EXPECT_EQ(comum::erro_sistema("pasta"), "pasta: Not a directory");
}

TEST(Sistema, ComponentesRelativos) {
    using Lista = std::vector<std::string_view>;
    struct Caso {
        std::string_view caminho, separadores;
        std::optional<Lista> partes;
    };
    // Empty segments and "." are dropped; any ".." segment or a leading separator refuses the
    // path; only the given separators split, so with "/" alone a backslash is an ordinary
    // character.
    const std::vector<Caso> casos = {
        {"", "/", Lista{}},
        {"a", "/", Lista{"a"}},
        {"a/b/c.txt", "/", Lista{"a", "b", "c.txt"}},
        {"./a//b/", "/", Lista{"a", "b"}},
        {".", "/", Lista{}},
        {"...", "/", Lista{"..."}},
        {"..a/b..", "/", Lista{"..a", "b.."}},
        {"a\\..\\b", "/", Lista{"a\\..\\b"}},
        {"/", "/", std::nullopt},
        {"/a", "/", std::nullopt},
        {"..", "/", std::nullopt},
        {"../a", "/", std::nullopt},
        {"a/..", "/", std::nullopt},
        {"a/../b", "/", std::nullopt},
        {"a/./../b", "/", std::nullopt},
        {"a\\b", "/\\", Lista{"a", "b"}},
        {"a\\..\\b", "/\\", std::nullopt},
        {"a/..\\b", "/\\", std::nullopt},
        {"\\a", "/\\", std::nullopt},
    };
    for (const auto& c : casos) {
        auto r = comum::componentes_relativos(c.caminho, c.separadores);
        EXPECT_EQ(r, c.partes) << c.caminho << " [" << c.separadores << "]";
    }
}

}  // namespace
