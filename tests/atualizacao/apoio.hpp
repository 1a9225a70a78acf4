// Shared pieces of the update tests: a minisign key pair made with the minisign
// program, gzip-compressed tar archives built entry by entry, and a release
// server over HTTPS on 127.0.0.1.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "casca/componentes/atualizador/atualizador.hpp"
#include "fixtures/fixtures.hpp"
#include "tls_local/tls_local.hpp"

namespace teste {

using Json = nlohmann::json;

// One certificate for the whole program (its PEM is what the updater trusts).
const tls_local::Certificado& certificado();

// A minisign key pair, generated without a password in its own folder.
class Chaves {
public:
    Chaves();
    // The public key file in base64 (the configuration's form).
    std::string publica_base64() const;
    // The signature file of the data, in base64 (the release description's
    // form), as the release process signs an archive of this version: its
    // trusted comment is "version:" and the version.
    std::string assinar(const std::string& dados, const std::string& versao, bool legado = false) const;
    // The same with any trusted comment.
    std::string assinar_com_comentario(const std::string& dados, const std::string& comentario,
                                       bool legado = false) const;

private:
    PastaTemp pasta_;
};

struct Entrada {
    enum class Tipo { Arquivo, Pasta, Link, LinkFisico };
    std::string nome;
    std::string conteudo;  // Arquivo: the bytes; Link/LinkFisico: the target
    Tipo tipo = Tipo::Arquivo;
};
// A tar.gz archive with these entries, in order.
std::string tar_gz(const std::vector<Entrada>& entradas);
// An archive with the program "selvarine" holding this text.
std::string pacote_com_programa(const std::string& programa);

// The release server: /desktop/latest.json answers the release description
// that the test sets; /arquivos/<name> serves archives.
class ServidorAtualizacao {
public:
    ServidorAtualizacao();
    ~ServidorAtualizacao();
    std::string base() const { return "https://127.0.0.1:" + std::to_string(porta_); }
    std::string url_descricao() const { return base() + "/desktop/latest.json"; }
    void descricao(int status, std::string corpo);
    void arquivo(const std::string& nome, std::string bytes);
    // A release description of this version whose linux-x86_64 entry names
    // the archive and carries the signature.
    static Json release(const std::string& versao, const std::string& url, const std::string& assinatura);
    int pedidos_descricao() const { return pedidos_descricao_; }
    int pedidos_arquivo() const { return pedidos_arquivo_; }

private:
    httplib::SSLServer srv_;
    int porta_ = 0;
    std::thread t_;
    std::mutex m_;
    int status_ = 404;
    std::string corpo_;
    std::map<std::string, std::string> arquivos_;
    std::atomic<int> pedidos_descricao_{0}, pedidos_arquivo_{0};
};

// A private folder (mode 0700) for the installs of this test program, removed at its end.
const std::filesystem::path& pasta_extracao();

// Settings that point at the server, trust its certificate, unpack in
// pasta_extracao() and install into destino.
casca::atualizador::Ajustes ajustes(const ServidorAtualizacao& s, const Chaves& c,
                                    const std::filesystem::path& destino);

// The names in a folder (not recursive), sorted.
std::vector<std::string> listar(const std::filesystem::path& pasta);

}  // namespace teste
