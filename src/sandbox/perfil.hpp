// The sandbox launcher's reading of a profile and the Landlock rules that
// stand for it.
//
// The launcher reads the subset of the profile language that the application
// writes: "(version 1)", "(allow default)", a "(deny file-read* (subpath H))"
// followed by file-read* allowances, "(deny file-write*)" followed by
// file-write* allowances, "(deny process-exec)" followed by process-exec
// allowances, the macOS-only denials (lsopen, appleevent-send, mach-lookup)
// which have nothing to restrict on Linux, and blanket network denials
// ("network*", "network-outbound", "network-bind"). Anything else is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

struct Filtro {
    std::string caminho;
    bool subpath = false;  // false: literal (the entry itself)
};

struct Perfil {
    bool leitura_restrita = false;  // a file-read* denial is present
    std::string pasta_negada;       // the folder whose reading it denies
    std::vector<Filtro> leitura;
    bool escrita_restrita = false;  // "(deny file-write*)"
    std::vector<Filtro> escrita;
    bool execucao_restrita = false;  // "(deny process-exec)"
    std::vector<Filtro> execucao;
    bool rede_bind_negada = false;
    bool rede_connect_negada = false;
};

// Reads the profile text; the error names what is wrong.
std::expected<Perfil, std::string> ler_perfil(std::string_view texto);

// The Linux paths that a profile path stands for: the macOS temporary folders
// "/private/tmp" (and below) become "/tmp" (and below), "/private/var/folders"
// (the per-user temporary folders) becomes tmpdir (when one is given; what is
// below it names macOS folders and is dropped). Other paths are unchanged.
std::vector<std::string> caminhos_linux(const std::string& caminho, const std::string& tmpdir);

// Landlock access bits (the later ones are not in every system's headers).
namespace acesso {
inline constexpr std::uint64_t EXECUTE = 1ULL << 0;
inline constexpr std::uint64_t WRITE_FILE = 1ULL << 1;
inline constexpr std::uint64_t READ_FILE = 1ULL << 2;
inline constexpr std::uint64_t READ_DIR = 1ULL << 3;
inline constexpr std::uint64_t REMOVE_DIR = 1ULL << 4;
inline constexpr std::uint64_t REMOVE_FILE = 1ULL << 5;
inline constexpr std::uint64_t MAKE_CHAR = 1ULL << 6;
inline constexpr std::uint64_t MAKE_DIR = 1ULL << 7;
inline constexpr std::uint64_t MAKE_REG = 1ULL << 8;
inline constexpr std::uint64_t MAKE_SOCK = 1ULL << 9;
inline constexpr std::uint64_t MAKE_FIFO = 1ULL << 10;
inline constexpr std::uint64_t MAKE_BLOCK = 1ULL << 11;
inline constexpr std::uint64_t MAKE_SYM = 1ULL << 12;
inline constexpr std::uint64_t REFER = 1ULL << 13;     // ABI 2
inline constexpr std::uint64_t TRUNCATE = 1ULL << 14;  // ABI 3
inline constexpr std::uint64_t NET_BIND_TCP = 1ULL << 0;     // ABI 4
inline constexpr std::uint64_t NET_CONNECT_TCP = 1ULL << 1;  // ABI 4
// Scopes (ABI 6): what a process may reach outside its own domain.
inline constexpr std::uint64_t ESCOPO_UNIX_ABSTRATO = 1ULL << 0;
inline constexpr std::uint64_t ESCOPO_SINAL = 1ULL << 1;

inline constexpr std::uint64_t LEITURA = READ_FILE | READ_DIR;
// What may be asked of a rule on a file that is not a folder.
inline constexpr std::uint64_t SO_ARQUIVO = EXECUTE | WRITE_FILE | READ_FILE | TRUNCATE;
// Writing at a given ABI: every change of the tree.
std::uint64_t escrita(int abi);
}  // namespace acesso

struct RegraLandlock {
    std::string caminho;
    std::uint64_t acesso = 0;
    bool literal = false;  // named by a literal: applied to files only, a folder is left out
};

struct Plano {
    std::uint64_t tratado_fs = 0;   // access kinds that the sandbox restricts
    std::uint64_t tratado_rede = 0;
    std::uint64_t escopos = 0;      // ABI 6: abstract Unix sockets and signals kept inside
    std::vector<RegraLandlock> regras;
};

// The Landlock rules for a profile at the kernel's ABI; an error when the
// profile asks for what that ABI cannot enforce. The loaders are the dynamic
// loader files that may run (see carregadores): the kernel checks the right to
// run on the loader of every dynamically linked program it starts.
std::expected<Plano, std::string> montar_plano(const Perfil& perfil, const std::string& tmpdir, int abi,
                                               const std::vector<std::string>& carregadores = {});

// The loader path (PT_INTERP) that an ELF program names, or nothing (not ELF,
// statically linked, unreadable, malformed).
std::optional<std::string> interpretador_elf(const std::string& programa);

// The dynamic loader files, resolved and existing, of the given programs and
// of the system's usual loader paths; no duplicates.
std::vector<std::string> carregadores(const std::vector<std::string>& programas);

// Moves this process into a mount namespace of its own (with a user namespace
// of its own when it is not root) where the home folder and /run are empty
// and read-only but for the given paths inside them, and the sockets of /tmp and its
// folders that hold sockets are hidden (the sandbox's own folders and
// files, mounted back at the same places) and the resolver's configuration:
// the Unix sockets of the session and the system cannot be named from there.
// The folders hidden, or the reason it could not be done.
std::expected<std::vector<std::string>, std::string> isolar_sockets(const std::vector<std::string>& mantidos,
                                                                    const std::string& home);

// What the launcher reads from the program's own arguments, where the
// profile cannot say it: a development server names the port it listens on
// ("--port N"), a package installation the word "install".
struct Execucao {
    enum class Tipo { Servidor, Instalacao, Outro } tipo = Tipo::Outro;
    int porta = 0;  // Servidor: the TCP port it listens on, on the loopback address
};
Execucao ler_execucao(const std::vector<std::string>& argumentos);

// Reading inside a read root that holds runnable folders of the profile (the
// preview folder with its Node.js and its shared packages) is narrowed to
// those folders and the files directly in the root (its package manifest):
// the other folders there (other projects' sites and homes) stay closed. The
// sandbox's own written folders stay readable through their write rules.
// listar gives the plain files directly in a folder.
void restringir_raizes(Perfil& perfil, const std::function<std::vector<std::string>(const std::string&)>& listar);

// The mounts of the sandbox's own mount namespace.
struct Espaco {
    std::string home;                     // the user's home: hidden but for the kept paths
    std::vector<std::string> mantidos;    // paths that stay visible where they are
    std::vector<std::string> escrita;     // writable folders: mounted again without execution
    std::vector<std::string> executaveis; // runnable folders inside writable ones: read-only, runnable
    std::vector<std::string> caches;      // folders inside those that stay writable, without execution
    std::string tamanho_tmp = "256m";     // the private /tmp
};

// The mounts for a plan: the plan's folders kept, its writable folders
// without execution, and the runnable folders inside them read-only, except
// during a package installation, which writes the installation it may not run.
Espaco planejar_espaco(const Plano& plano, const Perfil& perfil, const Execucao& execucao, int abi,
                       const std::string& home);

// In a fresh user, mount and PID namespace (this process its first process):
// the mounts of the plan, a private /tmp, the home and /run hidden, a /proc
// of the namespace's own processes. The reason when it could not be done.
std::expected<void, std::string> montar_espaco(const Espaco& espaco);

// The system-call filter that every sandboxed program runs under: no new Unix
// sockets of families other than Unix, IPv4, IPv6 and netlink, no memory file
// that could be run, no io_uring (its operations would
// get past the filter), no terminal input injection, no session of its own; below Landlock ABI 3
// (which governs truncation) no truncation by path either. Unix sockets are
// refused unless unix_permitido (when something else settles what they reach).
std::expected<void, std::string> instalar_filtro(int abi, bool unix_permitido);

// The kernel's Landlock ABI, or the errno of the failed question
// (ENOSYS: not built in; EOPNOTSUPP: built in but turned off).
std::expected<int, int> abi_landlock();

// Restricts this process to the plan (no new privileges, then the Landlock
// domain). Paths that do not exist are left out.
std::expected<void, std::string> aplicar_plano(const Plano& plano, int abi);

}  // namespace sandbox
