// The dynamic loader of a program: the kernel opens it for execution when it
// starts a dynamically linked program, so the sandbox must let exactly that
// file run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <elf.h>

#include "sandbox/perfil.hpp"

namespace sandbox {

namespace {

class Arquivo {
public:
    explicit Arquivo(const std::string& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Arquivo() {
        if (fd_ >= 0) ::close(fd_);
    }
    Arquivo(const Arquivo&) = delete;
    Arquivo& operator=(const Arquivo&) = delete;
    bool aberto() const { return fd_ >= 0; }
    // Exactly n bytes at the offset, or false.
    bool ler(std::uint64_t pos, void* dest, std::size_t n) const {
        if (pos > static_cast<std::uint64_t>(LLONG_MAX)) return false;
        std::size_t lido = 0;
        while (lido < n) {
            ssize_t r = ::pread(fd_, static_cast<char*>(dest) + lido, n - lido, static_cast<off_t>(pos + lido));
            if (r <= 0) return false;
            lido += static_cast<std::size_t>(r);
        }
        return true;
    }

private:
    int fd_;
};

// The text of PT_INTERP for one ELF class.
template <typename Cab, typename Prog>
std::optional<std::string> interpretador(const Arquivo& f) {
    Cab cab{};
    if (!f.ler(0, &cab, sizeof cab)) return std::nullopt;
    if (cab.e_phentsize != sizeof(Prog) || cab.e_phnum == 0 || cab.e_phnum > 4096) return std::nullopt;
    for (unsigned i = 0; i < cab.e_phnum; ++i) {
        Prog ph{};
        if (!f.ler(cab.e_phoff + std::uint64_t(i) * sizeof(Prog), &ph, sizeof ph)) return std::nullopt;
        if (ph.p_type != PT_INTERP) continue;
        // A loader path is a short absolute path ending with its NUL.
        if (ph.p_filesz < 2 || ph.p_filesz > PATH_MAX) return std::nullopt;
        std::string s(static_cast<std::size_t>(ph.p_filesz), '\0');
        if (!f.ler(ph.p_offset, s.data(), s.size())) return std::nullopt;
        if (s.back() != '\0') return std::nullopt;
        s.pop_back();
        if (s.empty() || s.front() != '/' || s.find('\0') != std::string::npos) return std::nullopt;
        return s;
    }
    return std::nullopt;
}

std::optional<std::string> resolver(const std::string& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return std::nullopt;
    std::string s(r);
    std::free(r);
    struct stat st {};
    if (::stat(s.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return s;
}

}  // namespace

std::optional<std::string> interpretador_elf(const std::string& programa) {
    Arquivo f(programa);
    if (!f.aberto()) return std::nullopt;
    unsigned char ident[EI_NIDENT];
    if (!f.ler(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
    // Only files of this machine's byte order are read; others cannot run here anyway.
    const unsigned char ordem = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (ident[EI_DATA] != ordem) return std::nullopt;
    if (ident[EI_CLASS] == ELFCLASS64) return interpretador<Elf64_Ehdr, Elf64_Phdr>(f);
    if (ident[EI_CLASS] == ELFCLASS32) return interpretador<Elf32_Ehdr, Elf32_Phdr>(f);
    return std::nullopt;
}

std::vector<std::string> carregadores(const std::vector<std::string>& programas) {
    // The loaders a program of this system names; a program in a runnable
    // folder (a package's own binary) names one of them too.
    static const char* const conhecidos[] = {
        "/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1", "/lib/ld-linux-armhf.so.3",
        "/lib/ld-linux.so.2",          "/libx32/ld-linux-x32.so.2",  "/lib64/ld64.so.2",
        "/lib/ld-musl-x86_64.so.1",    "/lib/ld-musl-aarch64.so.1",
    };
    std::vector<std::string> saida;
    auto juntar = [&](const std::string& caminho) {
        auto r = resolver(caminho);
        if (r && std::find(saida.begin(), saida.end(), *r) == saida.end()) saida.push_back(*r);
    };
    for (const auto& p : programas)
        if (auto i = interpretador_elf(p)) juntar(*i);
    for (const char* c : conhecidos) juntar(c);
    return saida;
}

}  // namespace sandbox
