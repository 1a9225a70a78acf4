#include "atualizacao/apoio.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "comum/base64.hpp"
#include "comum/processo.hpp"
#include "lib/atualizador.hpp"

namespace teste {

namespace {

// Runs the command inside pasta with its output captured; a launch failure or a non-zero status
// throws, and the second case includes the captured error output.
void rodar(std::vector<std::string> argv, const std::filesystem::path& pasta) {
    comum::OpcoesProcesso o;
    o.argv = std::move(argv);
    o.pasta = pasta.string();
    o.saida = comum::Saida::pipe();
    o.erro = comum::Saida::pipe();
    auto r = comum::executar(o);
    if (!r) throw std::runtime_error(o.argv[0] + ": " + r.error());
    if (r->status != 0) throw std::runtime_error("minisign falhou: " + r->erro);
}

// A folder of mkdtemp (mode 0700) that lives as long as the program.
std::filesystem::path pasta_do_programa(const std::string& nome) {
    std::string modelo = (std::filesystem::temp_directory_path() / (nome + "-XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in modelo's own buffer, so modelo then names the
    // created folder.
    if (!mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp");
    // The list is allocated once and never freed, so the atexit handler can still read it at exit;
    // that handler removes every folder and ignores errors.
    static std::vector<std::filesystem::path>* pastas = [] {
        std::atexit([] {
            for (const auto& p : *pastas) {
                std::error_code ec;
                std::filesystem::remove_all(p, ec);
            }
        });
        return new std::vector<std::filesystem::path>;
    }();
    // Guards the push_back against callers on several threads.
    static std::mutex m;
    std::lock_guard lk(m);
    pastas->push_back(modelo);
    return modelo;
}

}  // namespace

const tls_local::Certificado& certificado() {
    // Generated fresh in a new folder on each test run, copied to the heap and never freed; a
    // failure throws.
    static tls_local::Certificado* c = [] {
        auto r = tls_local::carregar_ou_gerar(pasta_do_programa("selv-atualizacao-tls"));
        if (!r) throw std::runtime_error("certificado: " + r.error());
        return new tls_local::Certificado(*r);
    }();
    return *c;
}

const std::filesystem::path& pasta_extracao() {
    // One extraction folder is shared by every Ajustes built by ajustes.
    static const std::filesystem::path p = pasta_do_programa("selv-atualizacao-extracao");
    return p;
}

// -G makes the pair, -W leaves the secret key without a password, and both files are written in
// the key folder.
Chaves::Chaves() { rodar({"minisign", "-G", "-W", "-p", "chave.pub", "-s", "chave.key"}, pasta_.caminho()); }

std::string Chaves::publica_base64() const { return comum::base64_codificar(ler(pasta_ / "chave.pub")); }

std::string Chaves::assinar(const std::string& dados, const std::string& versao, bool legado) const {
    return assinar_com_comentario(dados, "version:" + versao, legado);
}

std::string Chaves::assinar_com_comentario(const std::string& dados, const std::string& comentario,
                                           bool legado) const {
    // Each call reuses the file names "dados" and "dados.minisig", overwriting the previous call's
    // files.
    escrever(pasta_ / "dados", dados);
    // -t puts the comment in as the trusted comment; assinar passes "version:" plus the version.
    std::vector<std::string> argv = {"minisign", "-S", "-s", "chave.key", "-m", "dados", "-x", "dados.minisig",
                                     "-t", comentario};
    if (legado) argv.push_back("-l");
    rodar(argv, pasta_.caminho());
    // Returns the whole .minisig file as base64.
    return comum::base64_codificar(ler(pasta_ / "dados.minisig"));
}

std::string tar_gz(const std::vector<Entrada>& entradas) {
    std::string saida;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // The write callback appends each compressed block to saida and reports all n bytes as
    // written.
    archive_write_open(
        a, &saida, nullptr,
        [](archive*, void* dados, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(dados)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entradas) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.nome.c_str());
        // Regular files get 0755 and their size; folders get 0755; symlinks get 0777 with conteudo
        // as their target; hard links are typed regular and use conteudo as the linked name, with
        // no data.
        switch (e.tipo) {
            case Entrada::Tipo::Arquivo:
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_perm(en, 0755);
                archive_entry_set_size(en, static_cast<la_int64_t>(e.conteudo.size()));
                break;
            case Entrada::Tipo::Pasta:
                archive_entry_set_filetype(en, AE_IFDIR);
                archive_entry_set_perm(en, 0755);
                break;
            case Entrada::Tipo::Link:
                archive_entry_set_filetype(en, AE_IFLNK);
                archive_entry_set_perm(en, 0777);
                archive_entry_set_symlink(en, e.conteudo.c_str());
                break;
            case Entrada::Tipo::LinkFisico:
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_perm(en, 0755);
                archive_entry_set_hardlink(en, e.conteudo.c_str());
                break;
        }
        if (archive_write_header(a, en) != ARCHIVE_OK)
            throw std::runtime_error(std::string("tar: ") + archive_error_string(a));
        // Only regular files carry data, because for links conteudo is the target.
        if (e.tipo == Entrada::Tipo::Arquivo && !e.conteudo.empty())
            archive_write_data(a, e.conteudo.data(), e.conteudo.size());
        archive_entry_free(en);
    }
    // Closing flushes the gzip trailer into saida before it is returned.
    archive_write_close(a);
    archive_write_free(a);
    return saida;
}

std::string pacote_com_programa(const std::string& programa) {
    return tar_gz({{"LEIAME.txt", "notas da versão"}, {"selvarine", programa}});
}

ServidorAtualizacao::ServidorAtualizacao()
    : srv_(certificado().caminho_cert.c_str(), certificado().caminho_chave.c_str()) {
    if (!srv_.is_valid()) throw std::runtime_error("servidor de atualização inválido");
    srv_.Get("/desktop/latest.json", [this](const httplib::Request&, httplib::Response& res) {
        ++pedidos_descricao_;
        std::lock_guard lk(m_);
        res.status = status_;
        res.set_content(corpo_, "application/json");
    });
    // The regex captures everything after /arquivos/ as the key into arquivos_; an unknown name
    // gets 404.
    srv_.Get(R"(/arquivos/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        ++pedidos_arquivo_;
        std::lock_guard lk(m_);
        auto it = arquivos_.find(req.matches[1]);
        if (it == arquivos_.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "application/gzip");
    });
    // Binds a free port on loopback only; a value of 0 or less means the bind failed.
    porta_ = srv_.bind_to_any_port("127.0.0.1");
    if (porta_ <= 0) throw std::runtime_error("bind do servidor de atualização");
    t_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServidorAtualizacao::~ServidorAtualizacao() {
    srv_.stop();
    if (t_.joinable()) t_.join();
}

void ServidorAtualizacao::descricao(int status, std::string corpo) {
    std::lock_guard lk(m_);
    status_ = status;
    corpo_ = std::move(corpo);
}

void ServidorAtualizacao::arquivo(const std::string& nome, std::string bytes) {
    std::lock_guard lk(m_);
    arquivos_[nome] = std::move(bytes);
}

// Only linux-x86_64 gets the given url and signature; darwin-aarch64 gets url plus ".app"
// (".../p.tar.gz" becomes ".../p.tar.gz.app") and the fixed signature "x".
Json ServidorAtualizacao::release(const std::string& versao, const std::string& url, const std::string& assinatura) {
    return Json{{"version", versao},
                {"notes", "correções"},
                {"pub_date", "2025-01-02T03:04:05Z"},
                {"platforms",
                 {{"darwin-aarch64", {{"url", url + ".app"}, {"signature", "x"}}},
                  {"linux-x86_64", {{"url", url}, {"signature", assinatura}}}}}};
}

casca::atualizador::Ajustes ajustes(const ServidorAtualizacao& s, const Chaves& c,
                                    const std::filesystem::path& destino) {
    casca::atualizador::Ajustes a;
    a.versao_atual = "1.0.0";
    a.endpoints = {s.url_descricao()};
    a.chave_publica = c.publica_base64();
    a.destino = destino;
    a.pasta_extracao = pasta_extracao();
    // The test certificate is passed as an extra root, so the updater's HTTPS client accepts the
    // local server.
    a.raizes_extra_pem = certificado().cert_pem;
    a.buscar = lib::buscar_para_atualizador;
    return a;
}

std::vector<std::string> listar(const std::filesystem::path& pasta) {
    std::vector<std::string> r;
    // Non-recursive and sorted, so comparisons do not depend on directory order.
    for (auto& e : std::filesystem::directory_iterator(pasta)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
}

}  // namespace teste
