// Signed self-update ("updater"): reads the release description at the update
// endpoint, downloads the archive it names for this platform, verifies its
// minisign signature against the configured public key and installs the new
// program in place of the running one. It never relaunches the application.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casca/app.hpp"
#include "casca/componente.hpp"
#include "casca/ponte.hpp"

namespace casca::atualizador {

// The platform key of this build in the release description.
inline constexpr const char* PLATAFORMA = "linux-x86_64";
// The program that the update archive carries.
inline constexpr const char* NOME_PROGRAMA = "selvarine";

// Bounds of the answers, counted after decompression: the manifest is a short
// JSON document; the update archive is the program in a tar.gz.
inline constexpr std::size_t LIMITE_MANIFESTO = 4 * 1024 * 1024;
inline constexpr std::size_t LIMITE_ARQUIVO = 256 * 1024 * 1024;

// One GET of the updater: the address, the Accept header, the time allowed
// for the whole exchange, the extra trusted roots (PEM) and the bound of the answer.
struct PedidoBusca {
    std::string url;
    std::string aceitar;
    std::chrono::seconds tempo_limite{30};
    std::optional<std::string> raizes_extra_pem;
    // A larger answer ends the exchange with an error.
    std::size_t limite_resposta = LIMITE_MANIFESTO;
};

struct RespostaBusca {
    long status = 0;
    std::string corpo;
};

// The HTTP client that the application hands to the updater: the status and
// body of a 2xx answer; for anything else (no answer, TLS failure, timeout,
// another status) an error text that names the address and the failure.
using Buscar = std::function<std::expected<RespostaBusca, std::string>(const PedidoBusca&)>;

// The version that an install of this process put in place and that waits for
// a restart: shared by every updater of one component, so that no install goes
// back from it. Its lock is held across an install.
struct VersaoEmEspera {
    std::mutex m;
    std::optional<std::string> versao;
};

struct Ajustes {
    std::vector<std::string> endpoints;  // release description addresses, tried in order
    std::string chave_publica;           // minisign public key file, in base64
    std::string versao_atual;            // the running version, as the application gives it
    std::string plataforma = PLATAFORMA;
    // The program file that an install replaces; empty: the running program.
    std::filesystem::path destino;
    // The folder in which the archive is unpacked, one that only this user may
    // enter; empty: pasta_extracao_padrao().
    std::filesystem::path pasta_extracao;
    std::chrono::seconds tempo_descricao{30};
    std::chrono::seconds tempo_download{600};
    // Extra trusted roots (PEM) on top of the system's store.
    std::optional<std::string> raizes_extra_pem;
    Buscar buscar;
    // The installed version waiting for a restart; none: the updater keeps its own.
    std::shared_ptr<VersaoEmEspera> em_espera;
};

// The settings of the configuration record ({"endpoints": [...], "pubkey": "..."})
// with the running version; a test build also trusts the PEM file named by
// SELV_CA_EXTRA.
std::expected<Ajustes, std::string> ajustes_da_configuracao(const Json& config, std::string versao_atual);

// A release newer than the running version.
struct Lancamento {
    std::string versao;
    std::string versao_atual;
    std::string notas;
    std::string data;
    std::string url;         // the archive for this platform
    std::string assinatura;  // base64 of the minisign signature file
    Json bruto;              // the whole release description
};

// Reads a release description: the release when its version is greater than
// the running one (it must then carry an entry for the platform), none when it
// is not. The error names what is wrong.
std::expected<std::optional<Lancamento>, std::string> ler_descricao(std::string_view texto,
                                                                    const std::string& plataforma,
                                                                    const std::string& versao_atual);

// Whether versao is greater than atual in semantic-version order ("v" prefix allowed).
std::expected<bool, std::string> mais_nova(std::string_view versao, std::string_view atual);

// ---------------------------------------------------------------- signatures

struct ChavePublica {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> chave{};
};

// The key of a minisign public key file given in base64 (the configuration's form).
std::expected<ChavePublica, std::string> ler_chave_publica(std::string_view base64_arquivo);

// Verifies a minisign signature file (given in base64) over the data: the key id,
// the signature (prehashed with BLAKE2b-512 or over the plain data) and the
// global signature over the trusted comment. Answers the trusted comment.
std::expected<std::string, std::string> verificar_assinatura(std::string_view dados,
                                                             std::string_view assinatura_base64,
                                                             const ChavePublica& chave);

// The version that the release process signs with an archive: the trusted
// comment is a list of "name:value" fields separated by spaces or tabs, and
// exactly one of them is "version:" followed by the archive's semantic version
// (minisign -t "version:1.1.0"). Answers the version, without a "v" prefix.
std::expected<std::string, std::string> versao_do_comentario(std::string_view comentario);

// An archive whose signature verified, with the version signed with it; only
// verificar() makes one.
class ArquivoVerificado {
public:
    const std::string& bytes() const { return bytes_; }
    const std::string& versao() const { return versao_; }

private:
    friend std::expected<ArquivoVerificado, std::string> verificar(std::string, std::string_view,
                                                                   const ChavePublica&);
    ArquivoVerificado(std::string b, std::string v) : bytes_(std::move(b)), versao_(std::move(v)) {}
    std::string bytes_;
    std::string versao_;
};

std::expected<ArquivoVerificado, std::string> verificar(std::string dados, std::string_view assinatura_base64,
                                                        const ChavePublica& chave);

// ---------------------------------------------------------------- install

// Extracts the gzip-compressed tar archive into the folder (which must exist),
// refusing absolute names, ".." components, links and special files. Every
// entry is created afresh, relative to the folder's descriptor, never through
// a link. Returns the path of the program it holds.
std::expected<std::filesystem::path, std::string> extrair(const std::string& arquivo,
                                                          const std::filesystem::path& pasta);

// Where an install unpacks its archive when the settings name no folder: the
// user's runtime folder ($XDG_RUNTIME_DIR) when it is a folder of this user
// that nobody else may enter, else the folder "atualizacao" (mode 0700) in the
// application's data folder. Never the shared temporary folder, where other
// programs of the user, sandboxed ones included, may write.
std::expected<std::filesystem::path, std::string> pasta_extracao_padrao();

// Replaces the destination file with the program of a verified archive. The
// archive is extracted into a new folder made inside pasta_extracao (empty:
// pasta_extracao_padrao()); the program is kept open from its extraction on and
// copied from that descriptor beside the destination, where its SHA-256 must
// still be the one of the archive's entry; then it is flushed to disk and
// renamed over the destination. Whatever happens to the names in the unpack
// folder meanwhile, what is installed is what was verified, or nothing.
std::expected<void, std::string> instalar(const ArquivoVerificado& arquivo, const std::filesystem::path& destino,
                                          const std::filesystem::path& pasta_extracao = {});

// The path of the running program.
std::expected<std::filesystem::path, std::string> programa_atual();

// ---------------------------------------------------------------- the updater

class Atualizador {
public:
    static std::expected<Atualizador, std::string> criar(Ajustes a);

    // The newer release, none when there is none, or an error.
    std::expected<std::optional<Lancamento>, std::string> verificar() const;
    // Downloads the release's archive and verifies its signature, which must
    // carry the release's version.
    std::expected<ArquivoVerificado, std::string> baixar(const Lancamento& l) const;
    // Installs only a version newer than the running one and than one already
    // installed and waiting for a restart; the installed version then waits.
    std::expected<void, std::string> instalar(const ArquivoVerificado& a) const;
    std::expected<void, std::string> baixar_e_instalar(const Lancamento& l) const;

    const Ajustes& ajustes() const { return a_; }

private:
    Atualizador(Ajustes a, ChavePublica c) : a_(std::move(a)), chave_(c) {}
    Ajustes a_;
    ChavePublica chave_;
};

// ---------------------------------------------------------------- component

class Componente : public casca::Componente {
public:
    // The updater's entry of the application's configuration, read when first
    // needed, with the running version and the HTTP client.
    Componente(Json configuracao, std::string versao_atual, Buscar buscar);
    // Fixed settings.
    explicit Componente(Ajustes a);
    std::string nome() const override { return "updater"; }
    std::string script_pagina() const override;
    bool comando(App& app, const std::string& cmd, ChamadaPagina& c) override;

    // An updater from the component's settings.
    std::expected<Atualizador, std::string> criar_atualizador();
    // Held while an update is downloaded and installed, so that two installs
    // never run at the same time.
    std::mutex& trava_instalacao() { return estado_->instalacao; }
    // The version that an install of this component put in place, waiting for a restart.
    std::optional<std::string> versao_em_espera() const;

private:
    struct Pendente {
        Lancamento lancamento;
        std::optional<ArquivoVerificado> arquivo;
    };
    struct Configuracao {
        Json configuracao;
        std::string versao_atual;
        Buscar buscar;
    };
    struct Estado {
        std::mutex m;
        std::optional<Ajustes> ajustes;
        Configuracao configuracao;
        std::map<std::int64_t, std::shared_ptr<Pendente>> pendentes;
        std::int64_t proximo = 1;
        std::mutex instalacao;
        std::shared_ptr<VersaoEmEspera> em_espera = std::make_shared<VersaoEmEspera>();
    };
    std::shared_ptr<Estado> estado_;
};

}  // namespace casca::atualizador
