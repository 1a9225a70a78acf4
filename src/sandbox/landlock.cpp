// Landlock through its system calls: Debian 12's headers know only the first
// two versions of the interface, so the structures and later bits are ours and
// the kernel is asked for its version at run time.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "comum/sistema.hpp"
#include "sandbox/perfil.hpp"

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

namespace sandbox {

namespace {

constexpr unsigned CRIAR_VERSAO = 1U << 0;  // LANDLOCK_CREATE_RULESET_VERSION
constexpr int REGRA_CAMINHO = 1;           // LANDLOCK_RULE_PATH_BENEATH

struct AtributosConjunto {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;  // ABI 4
    std::uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) RegraCaminho {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

class Descritor {
public:
    explicit Descritor(int fd) : fd_(fd) {}
    ~Descritor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descritor(const Descritor&) = delete;
    Descritor& operator=(const Descritor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

using comum::erro_sistema;

}  // namespace

std::expected<int, int> abi_landlock() {
    long r = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, CRIAR_VERSAO);
    if (r < 0) return std::unexpected(errno);
    return static_cast<int>(r);
}

std::expected<void, std::string> aplicar_plano(const Plano& plano, int abi) {
    if (plano.tratado_fs == 0 && plano.tratado_rede == 0 && plano.escopos == 0) {
        // A profile that restricts nothing: the kernel refuses an empty rule set.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return std::unexpected(erro_sistema("prctl(PR_SET_NO_NEW_PRIVS)", errno));
        return {};
    }
    AtributosConjunto attr{plano.tratado_fs, plano.tratado_rede, plano.escopos};
    // The structure as the kernel's version knows it: it refuses fields it does not.
    const std::size_t tamanho = abi >= 6   ? sizeof(AtributosConjunto)
                                : abi >= 4 ? offsetof(AtributosConjunto, scoped)
                                           : sizeof(std::uint64_t);
    long criado = ::syscall(SYS_landlock_create_ruleset, &attr, tamanho, 0U);
    if (criado < 0) return std::unexpected(erro_sistema("landlock_create_ruleset", errno));
    Descritor conjunto(static_cast<int>(criado));

    for (const auto& r : plano.regras) {
        int fd = ::open(r.caminho.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) {
            // A rule for a path that does not exist (yet) grants nothing.
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) continue;
            return std::unexpected(erro_sistema("abrir " + r.caminho, errno));
        }
        Descritor d(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(erro_sistema("stat " + r.caminho, errno));
        std::uint64_t a = r.acesso & plano.tratado_fs;
        if (!S_ISDIR(st.st_mode)) a &= acesso::SO_ARQUIVO;
        // A folder named alone (the user's home folder's own entry): Landlock
        // rules reach every folder below, so even its listing right would show
        // the names of the whole tree. Left out: the folder stays unlistable,
        // its metadata stays readable (Landlock never restricts that).
        else if (r.literal) continue;
        if (!a) continue;
        RegraCaminho regra{a, fd};
        if (::syscall(SYS_landlock_add_rule, conjunto.get(), REGRA_CAMINHO, &regra, 0U) != 0)
            return std::unexpected(erro_sistema("landlock_add_rule " + r.caminho, errno));
    }

    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return std::unexpected(erro_sistema("prctl(PR_SET_NO_NEW_PRIVS)", errno));
    if (::syscall(SYS_landlock_restrict_self, conjunto.get(), 0U) != 0)
        return std::unexpected(erro_sistema("landlock_restrict_self", errno));
    return {};
}

}  // namespace sandbox
