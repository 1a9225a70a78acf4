// Shared pieces of the Nuxt preview tests: one data folder and local
// certificate for the whole program, tar.gz archives built in memory, and the
// sandbox launcher beside the test program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tls_local/tls_local.hpp"

namespace teste {

struct AmbienteNuxt {
    std::filesystem::path raiz;   // removed when the program ends
    std::filesystem::path dados;  // $XDG_DATA_HOME
    tls_local::Certificado cert;  // the application's own identity (also served by the fixtures)
};
const AmbienteNuxt& ambiente_nuxt();

// {data}/com.selvarine.desktop/preview
std::filesystem::path pasta_preview_teste();

struct EntradaTar {
    std::string nome;
    enum class Tipo { Arquivo, Pasta, Link, LinkFisico } tipo = Tipo::Arquivo;
    std::string conteudo;  // Arquivo: bytes; Link and LinkFisico: the target
    unsigned modo = 0644;
};
std::string criar_tar_gz(const std::vector<EntradaTar>& entradas);

// Makes the launcher reachable where the application looks for it (beside
// the running program); false when the build has no launcher.
bool preparar_lancador();

// A fresh project id (24 hex digits).
std::string novo_id();

// Whether a process still exists (a zombie counts as ended).
bool processo_vivo(int pid);

}  // namespace teste
