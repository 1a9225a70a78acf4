// selv-sandbox: runs a program under the profile that the application writes
// for it, enforced with Landlock.
//
//   selv-sandbox -p PROFILE PROGRAM [ARGS...]
//
// Nothing is run when the profile cannot be read or enforced; the exit status
// is then 126 with one line on standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sandbox/perfil.hpp"

namespace {

constexpr int NAO_EXECUTADO = 126;

int recusar(const std::string& texto) {
    std::fprintf(stderr, "selv-sandbox: %s\n", texto.c_str());
    return NAO_EXECUTADO;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[1], "-p") != 0)
        return recusar("uso: selv-sandbox -p PERFIL PROGRAMA [ARGUMENTOS...]");

    auto perfil = sandbox::ler_perfil(argv[2]);
    if (!perfil) return recusar("perfil inválido: " + perfil.error());

    auto abi = sandbox::abi_landlock();
    if (!abi) {
        if (abi.error() == ENOSYS || abi.error() == EOPNOTSUPP)
            return recusar("Landlock indisponível neste sistema; o programa não foi executado");
        return recusar(std::string("Landlock indisponível (") + std::strerror(abi.error()) +
                       "); o programa não foi executado");
    }

    const char* tmp = std::getenv("TMPDIR");
    auto plano = sandbox::montar_plano(*perfil, tmp ? tmp : "", *abi);
    if (!plano) return recusar(plano.error() + "; o programa não foi executado");

    if (auto r = sandbox::aplicar_plano(*plano, *abi); !r)
        return recusar("não foi possível aplicar o Landlock: " + r.error() + "; o programa não foi executado");

    ::execvp(argv[3], argv + 3);
    int e = errno;
    std::fprintf(stderr, "selv-sandbox: não foi possível executar %s: %s\n", argv[3], std::strerror(e));
    return e == ENOENT ? 127 : NAO_EXECUTADO;
}
