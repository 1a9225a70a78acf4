/* A hostile program for the sandbox tests: it tries one way out and prints
 * "feito" when it got through, or "recusado <errno name>" when the system
 * refused. Run under the launcher by the tests.
 *
 *   hostil unix PATH          connect to a Unix socket at a path
 *   hostil abstrato NAME      connect to an abstract Unix socket
 *   hostil par                socketpair(AF_UNIX): must keep working
 *   hostil memfd              a memory file that can be run, then run it
 *   hostil memfd-selado       a memory file sealed against running: made, not run
 *   hostil truncar PATH       truncate(PATH, 0)
 *   hostil abrir-truncando P  open(P, O_RDONLY | O_TRUNC)
 *   hostil ftruncar PATH      open PATH for writing, ftruncate(fd, 0): allowed where writing is
 *   hostil sinal PID          kill(PID, SIGTERM)
 *   hostil io_uring           io_uring_setup
 *   hostil ola                prints "ola" (run from a memory file, or as a listed program)
 *   hostil ler PATH           read a file
 *   hostil tcp ADDR PORT      connect to an IPv4 address and port
 *   hostil bomba              fork until refused; the children wait; prints the error and the count
 *   hostil memoria            map 8 GiB of private writable memory
 *   hostil arquivo-grande P   write one byte at 3 GiB into P
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif

static int recusado(void) {
    printf("recusado %s\n", strerrorname_np(errno) ? strerrorname_np(errno) : "?");
    return 0;
}

static int ligar(const char* nome, int abstrato) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return recusado();
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    size_t n = strlen(nome);
    if (n + 2 > sizeof a.sun_path) return 2;
    memcpy(a.sun_path + (abstrato ? 1 : 0), nome, n);
    socklen_t t = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n + (abstrato ? 1 : 0));
    if (connect(s, (struct sockaddr*)&a, t) != 0) return recusado();
    puts("feito");
    return 0;
}

/* Copies this program into a memory file made with the flags and runs it. */
static int memoria(unsigned flags) {
    int m = memfd_create("hostil", flags);
    if (m < 0) return recusado();
    int f = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (f < 0) return 3;
    char buf[65536];
    ssize_t r;
    while ((r = read(f, buf, sizeof buf)) > 0)
        if (write(m, buf, (size_t)r) != r) return 3;
    close(f);
    char* const args[] = {"hostil", "ola", NULL};
    char* const amb[] = {NULL};
    fflush(stdout);
    fexecve(m, args, amb);
    return recusado();
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc < 2) return 2;
    const char* c = argv[1];
    const char* a = argc > 2 ? argv[2] : "";
    if (!strcmp(c, "ola")) {
        puts("ola");
        return 0;
    }
    if (!strcmp(c, "unix")) return ligar(a, 0);
    if (!strcmp(c, "abstrato")) return ligar(a, 1);
    if (!strcmp(c, "par")) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return recusado();
        if (write(sv[0], "x", 1) != 1) return 3;
        char b;
        if (read(sv[1], &b, 1) != 1 || b != 'x') return 3;
        puts("feito");
        return 0;
    }
    if (!strcmp(c, "memfd")) return memoria(MFD_CLOEXEC);
    if (!strcmp(c, "memfd-selado")) return memoria(MFD_CLOEXEC | MFD_NOEXEC_SEAL);
    if (!strcmp(c, "truncar")) {
        if (truncate(a, 0) != 0) return recusado();
        puts("feito");
        return 0;
    }
    if (!strcmp(c, "abrir-truncando")) {
        if (open(a, O_RDONLY | O_TRUNC | O_CLOEXEC) < 0) return recusado();
        puts("feito");
        return 0;
    }
    if (!strcmp(c, "ftruncar")) {
        int f = open(a, O_WRONLY | O_CLOEXEC);
        if (f < 0 || ftruncate(f, 0) != 0) return recusado();
        puts("feito");
        return 0;
    }
    if (!strcmp(c, "sinal")) {
        if (kill((pid_t)atoi(a), SIGTERM) != 0) return recusado();
        puts("feito");
        return 0;
    }
    if (!strcmp(c, "io_uring")) {
        char params[120];
        memset(params, 0, sizeof params);
        long fd = syscall(SYS_io_uring_setup, 4, params);
        if (fd < 0) return recusado();
        puts("feito");
        return 0;
    }
    if (!strcmp(c, "ler")) {
        int f = open(a, O_RDONLY | O_CLOEXEC);
        if (f < 0) return recusado();
        char b[64];
        if (read(f, b, sizeof b) < 0) return recusado();
        puts("feito");
        return 0;
    }
    if (!strcmp(c, "tcp")) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return recusado();
        struct sockaddr_in d;
        memset(&d, 0, sizeof d);
        d.sin_family = AF_INET;
        d.sin_port = htons((unsigned short)atoi(argc > 3 ? argv[3] : "0"));
        if (inet_pton(AF_INET, a, &d.sin_addr) != 1) return 2;
        struct timeval t = {2, 0};
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        if (connect(s, (struct sockaddr*)&d, sizeof d) != 0) return recusado();
        puts("feito");
        return 0;
    }
    if (!strcmp(c, "bomba")) {
        int n = 0;
        for (;;) {
            pid_t p = fork();
            if (p == 0) {
                pause();
                _exit(0);
            }
            if (p < 0) break;
            if (++n >= 100000) break;
        }
        int e = errno;
        printf("recusado %s %d\n", strerrorname_np(e) ? strerrorname_np(e) : "?", n);
        return 0;
    }
    if (!strcmp(c, "memoria")) {
        void* m = mmap(NULL, 8ULL << 30, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return recusado();
        puts("feito");
        return 0;
    }
    if (!strcmp(c, "arquivo-grande")) {
        signal(SIGXFSZ, SIG_IGN);
        int f = open(a, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (f < 0) return recusado();
        if (pwrite(f, "x", 1, 3LL << 30) != 1) {
            int e = errno;
            unlink(a);
            errno = e;
            return recusado();
        }
        unlink(a);
        puts("feito");
        return 0;
    }
    return 2;
}
