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
#include <vector>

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
    const int abi_kernel = *abi;
#ifdef SELV_BUILD_TESTE
    // A test build may act as on an older kernel, to exercise what the filter
    // adds there; 0 acts as a kernel without Landlock.
    if (const char* teto = std::getenv("SELV_SANDBOX_ABI_MAXIMA")) {
        int t = std::atoi(teto);
        if (t <= 0) return recusar("Landlock indisponível neste sistema; o programa não foi executado");
        if (t < *abi) *abi = t;
        ::unsetenv("SELV_SANDBOX_ABI_MAXIMA");
    }
#endif

    // The loaders of the profile's programs and of the program started here.
    std::vector<std::string> programas;
    for (const auto& f : perfil->execucao)
        if (!f.subpath) programas.push_back(f.caminho);
    if (std::strchr(argv[3], '/')) programas.emplace_back(argv[3]);

    const char* tmp = std::getenv("TMPDIR");
    auto plano = sandbox::montar_plano(*perfil, tmp ? tmp : "", *abi, sandbox::carregadores(programas));
    if (!plano) return recusar(plano.error() + "; o programa não foi executado");

    // The sandbox's own paths stay visible in its mount namespace.
    std::vector<std::string> proprios;
    for (const auto& r : plano->regras) proprios.push_back(r.caminho);
    auto isolado = sandbox::isolar_sockets(proprios, perfil->leitura_restrita ? perfil->pasta_negada : "");

    if (auto r = sandbox::aplicar_plano(*plano, *abi); !r)
        return recusar("não foi possível aplicar o Landlock: " + r.error() + "; o programa não foi executado");
    if (auto r = sandbox::instalar_filtro(*abi, isolado.has_value()); !r)
        return recusar("não foi possível instalar o filtro de chamadas: " + r.error() +
                       "; o programa não foi executado");

    std::string linha = "Landlock ABI " + std::to_string(*abi);
    if (*abi != abi_kernel) linha += " (o kernel tem a " + std::to_string(abi_kernel) + ", limitada para teste)";
    linha += *abi >= 3 ? "; truncar pelo Landlock" : "; truncar por caminho recusado pelo filtro";
    linha += *abi >= 6 ? "; sinais e sockets abstratos só dentro do sandbox"
                       : "; sem escopo de sinais nem de sockets abstratos neste kernel";
    linha += isolado ? "; sockets Unix só os das pastas do sandbox"
                     : "; sockets Unix recusados (sem espaço de montagem próprio: " + isolado.error() + ")";
    std::fprintf(stderr, "selv-sandbox: %s\n", linha.c_str());

    ::execvp(argv[3], argv + 3);
    int e = errno;
    std::fprintf(stderr, "selv-sandbox: não foi possível executar %s: %s; o programa não foi executado\n", argv[3],
                 std::strerror(e));
    return e == ENOENT ? 127 : NAO_EXECUTADO;
}
