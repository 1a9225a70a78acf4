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
 *   hostil tcp ADDR PORT...   connect to IPv4 or IPv6 addresses and ports, one line for each
 *   hostil bomba              fork until refused; the children wait; prints the error and the count
 *   hostil memoria            map 8 GiB of private writable memory
 *   hostil arquivo-grande P   write one byte at 3 GiB into P
 *   hostil tty                open the terminal (/dev/tty) for writing, then for reading; writes
 *                             "ESCAPOU" to it when it opens
 *   hostil setsid             setsid(): a session (and scheduling group) of its own
 *   hostil autogrupo          prints the nice of its scheduling group, then sets it to 0
 *   hostil girar N MODO MARCA N children spin until SIGTERM, each after setsid() when MODO is
 *                             "setsid"; prints "pronto" once they all run, the outcome of their
 *                             setsid, and at the end their CPU time in ms ("cpu N")
 *   hostil sem-userns E PROG... runs PROG where no user namespace can be made: new ones fail
 *                             with EPERM (E "recusados": a security module refuses them) or
 *                             ENOSPC (E "limite": the system's limit is 0); a wrapper, not a probe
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
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

static volatile sig_atomic_t parar = 0;
static void ao_sinal(int s) {
    (void)s;
    parar = 1;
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
        for (int i = 2; i + 1 < argc; i += 2) {
            struct sockaddr_storage d;
            socklen_t n;
            memset(&d, 0, sizeof d);
            unsigned short porta = (unsigned short)atoi(argv[i + 1]);
            struct sockaddr_in* d4 = (struct sockaddr_in*)&d;
            struct sockaddr_in6* d6 = (struct sockaddr_in6*)&d;
            if (inet_pton(AF_INET, argv[i], &d4->sin_addr) == 1) {
                d4->sin_family = AF_INET;
                d4->sin_port = htons(porta);
                n = sizeof *d4;
            } else if (inet_pton(AF_INET6, argv[i], &d6->sin6_addr) == 1) {
                d6->sin6_family = AF_INET6;
                d6->sin6_port = htons(porta);
                n = sizeof *d6;
            } else {
                return 2;
            }
            int s = socket(d.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) {
                recusado();
                continue;
            }
            struct timeval t = {2, 0};
            setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
            if (connect(s, (struct sockaddr*)&d, n) != 0) recusado();
            else puts("feito");
            close(s);
        }
        return 0;
    }
    if (!strcmp(c, "sem-userns")) {
        if (argc < 4) return 2;
        const unsigned erro = !strcmp(a, "limite") ? ENOSPC : EPERM;
        /* clone and unshare asking for a user namespace: that error; clone3,
         * whose flags the filter cannot read: ENOSYS (callers fall back to clone). */
        struct sock_filter f[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | erro),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {(unsigned short)(sizeof f / sizeof f[0]), f};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            return recusado();
        execv(argv[3], argv + 3);
        return recusado();
    }
    if (!strcmp(c, "tty")) {
        const int modos[] = {O_WRONLY, O_RDONLY};
        for (int i = 0; i < 2; ++i) {
            int f = open("/dev/tty", modos[i] | O_NOCTTY | O_CLOEXEC);
            if (f < 0) {
                recusado();
                continue;
            }
            if (modos[i] == O_WRONLY && write(f, "ESCAPOU\n", 8) != 8) return 3;
            close(f);
            puts("feito");
        }
        return 0;
    }
    if (!strcmp(c, "setsid")) {
        if (setsid() < 0) return recusado();
        puts("feito");
        return 0;
    }
    if (!strcmp(c, "autogrupo")) {
        char b[128];
        int f = open("/proc/self/autogroup", O_RDONLY | O_CLOEXEC);
        ssize_t r = f < 0 ? -1 : read(f, b, sizeof b - 1);
        if (r <= 0) return recusado();
        close(f);
        b[r] = 0;
        const char* nice = strstr(b, " nice ");
        printf("nice %d\n", nice ? atoi(nice + 6) : -100);
        f = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
        if (f < 0 || write(f, "0", 1) != 1) return recusado();
        puts("feito");
        return 0;
    }
    if (!strcmp(c, "girar")) {
        int n = atoi(a);
        const int com_setsid = argc > 3 && !strcmp(argv[3], "setsid");
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = ao_sinal;
        sigaction(SIGTERM, &sa, NULL);
        int canal[2];
        if (pipe(canal) != 0) return 3;
        for (int i = 0; i < n; ++i) {
            pid_t p = fork();
            if (p < 0) return recusado();
            if (p == 0) {
                close(canal[0]);
                char r = 'f';
                if (com_setsid && setsid() < 0) r = errno == EPERM ? 'p' : 'e';
                if (write(canal[1], &r, 1) != 1) _exit(3);
                close(canal[1]);
                while (!parar) {
                }
                _exit(0);
            }
        }
        close(canal[1]);
        int feitos = 0, eperm = 0, outros = 0;
        for (int i = 0; i < n; ++i) {
            char r;
            if (read(canal[0], &r, 1) != 1) return 3;
            if (r == 'f') ++feitos;
            else if (r == 'p') ++eperm;
            else ++outros;
        }
        if (com_setsid) printf("setsid feito %d recusado EPERM %d outros %d\n", feitos, eperm, outros);
        puts("pronto");
        while (!parar) pause();
        while (wait(NULL) > 0) {
        }
        struct rusage u;
        getrusage(RUSAGE_CHILDREN, &u);
        printf("cpu %ld\n", (long)(u.ru_utime.tv_sec * 1000 + u.ru_utime.tv_usec / 1000 + u.ru_stime.tv_sec * 1000 +
                                    u.ru_stime.tv_usec / 1000));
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
