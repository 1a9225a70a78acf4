// The system-call filter of the sandbox (seccomp, through libseccomp): what
// Landlock does not govern.
#include <fcntl.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "comum/sistema.hpp"
#include "sandbox/perfil.hpp"

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif

namespace sandbox {

namespace {

struct Liberar {
    void operator()(void* c) const { seccomp_release(c); }
};
using Contexto = std::unique_ptr<void, Liberar>;

// Compares the low 32 bits only: the kernel reads these arguments as int, so
// a value with high bits set would otherwise slip past an equality test.
scmp_arg_cmp igual32(unsigned arg, std::uint32_t valor) {
    return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFULL, valor};
}
scmp_arg_cmp mascara(unsigned arg, std::uint32_t bits, std::uint32_t valor) {
    return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, bits, valor};
}

}  // namespace

std::expected<void, std::string> instalar_filtro(int abi, bool unix_permitido) {
    Contexto ctx(seccomp_init(SCMP_ACT_ALLOW));
    if (!ctx) return std::unexpected(std::string("seccomp_init falhou"));
    // Calls of another architecture (32-bit calls of an x86-64 process) would
    // get past the rules below: they end the process.
    if (int r = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); r < 0)
        return std::unexpected(comum::erro_sistema("seccomp_attr_set", -r));

    std::string falha;
    auto regra = [&](std::uint32_t acao, int chamada, std::initializer_list<scmp_arg_cmp> cmp, const char* nome) {
        if (!falha.empty()) return;
        int r = seccomp_rule_add_array(ctx.get(), acao, chamada, static_cast<unsigned>(cmp.size()), cmp.begin());
        if (r < 0) falha = comum::erro_sistema(std::string("regra seccomp ") + nome, -r);
    };

    // Sockets: a web development server needs IPv4 and IPv6, netlink (the
    // list of interfaces) and Unix sockets between its own processes (the
    // development server's workers listen on them). Which Unix sockets it may
    // reach is settled by the mount namespace (named ones) and the Landlock
    // scopes (abstract ones); with neither, Unix sockets are refused.
    if (!unix_permitido) regra(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), {igual32(0, AF_UNIX)}, "socket");
    for (std::uint32_t familia = 0; familia < 64; ++familia) {
        if (familia == AF_UNIX || familia == AF_INET || familia == AF_INET6 || familia == AF_NETLINK) continue;
        regra(SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), {igual32(0, familia)}, "socket");
    }

    // Memory files: only sealed against running (a program written into one
    // would run from nowhere on disk).
    regra(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(memfd_create), {mascara(1, MFD_NOEXEC_SEAL, 0)}, "memfd_create");

    // io_uring carries its own socket, open and connect operations that no
    // filter sees; programs fall back to the plain calls.
    regra(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), {}, "io_uring_setup");
    regra(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_enter), {}, "io_uring_enter");
    regra(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_register), {}, "io_uring_register");

    // A session of its own would bring a scheduling group of its own at full
    // weight (and leave the sandbox's process group): the sandbox's session
    // is the one its first process made. EPERM is what setsid answers a
    // process group leader; Node.js's detached children start all the same.
    regra(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setsid), {}, "setsid");

    // Typing into the terminal the application was started from.
    regra(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), {igual32(1, TIOCSTI)}, "ioctl");
    regra(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), {igual32(1, TIOCLINUX)}, "ioctl");

    if (abi < 3) {
        // Landlock governs truncation only from version 3. A descriptor opened
        // for writing passed the write rule (ftruncate stays); truncation by
        // path, and an open that truncates without asking to write, are refused.
        regra(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(truncate), {}, "truncate");
        const std::uint32_t modo = O_ACCMODE | O_TRUNC;
        for (std::uint32_t sem_escrita : {std::uint32_t(O_RDONLY), std::uint32_t(O_ACCMODE)}) {
            regra(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(open), {mascara(1, modo, sem_escrita | O_TRUNC)}, "open");
            regra(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(openat), {mascara(2, modo, sem_escrita | O_TRUNC)}, "openat");
        }
        // Its flags lie in memory the filter cannot read; callers fall back to openat.
        regra(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), {}, "openat2");
    }
    if (!falha.empty()) return std::unexpected(falha);

    if (int r = seccomp_load(ctx.get()); r < 0) return std::unexpected(comum::erro_sistema("seccomp_load", -r));
    return {};
}

}  // namespace sandbox
