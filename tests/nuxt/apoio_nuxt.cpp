/*
 * Builds the shared setup for the Nuxt preview tests. The first call to ambiente_nuxt makes a
 * temporary root folder, points XDG_DATA_HOME at its data folder, and gets a certificate from
 * tls_local::carregar_ou_gerar, whose path goes into SELV_CA_EXTRA. The root is removed when the
 * program exits. pasta_preview_teste goes through ambiente_nuxt, so it triggers this setup too.
 * The other helpers build gzip tar archives in memory, link the sandbox launcher beside the test
 * program, and check whether a process is alive.
 */
#include "nuxt/apoio_nuxt.hpp"

#include "fixtures/fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace teste {

namespace fs = std::filesystem;

const AmbienteNuxt& ambiente_nuxt() {
    // The lambda runs once under static initialization, and the object is never deleted, so it is
    // still valid inside the atexit handler.
    static AmbienteNuxt* a = [] {
        auto* r = new AmbienteNuxt;
        std::string modelo = (fs::temp_directory_path() / "selv-nuxt-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in the string's own buffer, so afterward modelo holds the
        // created path.
        if (!mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp");
        r->raiz = modelo;
        r->dados = r->raiz / "dados";
        fs::create_directories(r->dados);
        ::setenv("XDG_DATA_HOME", r->dados.c_str(), 1);
        auto c = tls_local::carregar_ou_gerar((r->dados / "com.selvarine.desktop" / "interno" / "tls").string());
        if (!c) throw std::runtime_error("certificado: " + c.error());
        r->cert = *c;
        // The fixture distribution server serves this certificate.
        ::setenv("SELV_CA_EXTRA", r->cert.caminho_cert.c_str(), 1);
        // The handler calls ambiente_nuxt again and gets the object already built; removal errors
        // land in ec and are ignored.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(ambiente_nuxt().raiz, ec);
        });
        return r;
    }();
    return *a;
}

fs::path pasta_preview_teste() { return ambiente_nuxt().dados / "com.selvarine.desktop" / "preview"; }

std::string criar_tar_gz(const std::vector<EntradaTar>& entradas) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // The output buffer is fixed at 4 << 20 = 4194304 bytes; usado receives the count written, and
    // only that many bytes are returned.
    std::vector<char> buf(4 << 20);
    size_t usado = 0;
    if (archive_write_open_memory(a, buf.data(), buf.size(), &usado) != ARCHIVE_OK)
        throw std::runtime_error("tar em memória");
    for (const auto& en : entradas) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, en.nome.c_str());
        archive_entry_set_perm(e, en.modo);
        switch (en.tipo) {
            case EntradaTar::Tipo::Arquivo:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(en.conteudo.size()));
                break;
            case EntradaTar::Tipo::Pasta:
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case EntradaTar::Tipo::Link:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, en.conteudo.c_str());
                break;
            case EntradaTar::Tipo::LinkFisico:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, en.conteudo.c_str());
                break;
        }
        archive_write_header(a, e);
        if (en.tipo == EntradaTar::Tipo::Arquivo && !en.conteudo.empty())
            archive_write_data(a, en.conteudo.data(), en.conteudo.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), usado);
}

bool preparar_lancador() {
    fs::path lancador = fs::path(SELV_PASTA_BINARIOS) / "selv-sandbox";
    if (!fs::exists(lancador)) return false;
    std::error_code ec;
    fs::path proprio = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    fs::path ao_lado = proprio.parent_path() / "selv-sandbox";
    // An existing entry is left as is; a failed link only sets ec, and the exists check below
    // decides the result.
    if (!fs::exists(ao_lado)) fs::create_symlink(lancador, ao_lado, ec);
    return fs::exists(ao_lado);
}

std::string novo_id() { return novo_projeto(); }

bool processo_vivo(int pid) {
    // Signal 0 only probes; a failure with any errno other than ESRCH, such as EPERM, still means
    // the process exists.
    if (::kill(pid, 0) != 0) return errno != ESRCH;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string linha;
    std::getline(f, linha);
    // The state field comes two characters after the last ')', because the command name may itself
    // contain ')'; for "12 (a) b) Z", p is the ')' after b, and linha[p + 2] is 'Z'.
    auto p = linha.rfind(')');
    if (p == std::string::npos || p + 2 >= linha.size()) return false;
    return linha[p + 2] != 'Z';
}

}  // namespace teste
