#include "preview_local/node.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include "comum/ajustes.hpp"
#include "comum/digest.hpp"
#include "comum/json.hpp"
#include "comum/processo.hpp"
#include "comum/sistema.hpp"
#include "comum/texto.hpp"
#include "preview_local/caminhos_seguros.hpp"
#include "preview_local/falhas.hpp"
#include "comum/http.hpp"
#include "preview_local/sandbox.hpp"
#include "tls_local/tls_local.hpp"

namespace preview_local {

namespace fs = std::filesystem;

namespace {

bool existe(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;  // links followed
}

void remover_tudo(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// A stale installation (a "package-lock.json" beside it) is removed whole.
void remover_instalacao_velha(const fs::path& raiz) {
    if (!existe(raiz / "package-lock.json")) return;
    remover_tudo(raiz / "node_modules");
    std::error_code ec;
    fs::remove(raiz / "package-lock.json", ec);
}

std::string nome_arquivo_node() {
    return std::string("node-") + VERSAO_NODE + "-" + PLATAFORMA_NODE + ".tar.gz";
}

std::string base_distribuicao() {
    std::string host = ajustes::host_node();
    if (host.find("://") == std::string::npos) host = "https://" + host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host + "/dist/" + VERSAO_NODE + "/";
}

// A relative archive name with no absolute start and no ".." component.
bool nome_seguro(std::string_view nome) { return !nome.empty() && comum::componentes_relativos(nome).has_value(); }

// A symbolic link's target stays inside the folder: relative, ".." only as
// leading components (resolved against the link's own folder, which is a real
// folder because nothing is written through a link), and not climbing above
// the folder's top.
bool alvo_seguro(std::string_view nome, std::string_view alvo) {
    if (alvo.empty() || alvo.front() == '/') return false;
    // Depth of the folder holding the link.
    const auto partes = comum::componentes_relativos(nome);
    if (!partes) return false;
    int profundidade = static_cast<int>(partes->size()) - 1;
    bool descendo = false;
    std::size_t i = 0;
    while (i <= alvo.size()) {
        std::size_t f = alvo.find('/', i);
        if (f == std::string_view::npos) f = alvo.size();
        auto p = alvo.substr(i, f - i);
        i = f + 1;
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            if (descendo) return false;
            if (--profundidade < 0) return false;
        } else {
            descendo = true;
        }
    }
    return true;
}

struct LiberarLeitura {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct LiberarEscrita {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string erro_archive(archive* a, const char* padrao) {
    // A full disk is said as the system says it, whatever the unpacker's own words.
    if (archive_errno(a) == ENOSPC) return comum::texto_erro(ENOSPC);
    const char* e = archive_error_string(a);
    return e && *e ? std::string(e) : std::string(padrao);
}

std::optional<std::string> raizes_extra() {
    if (!ajustes::build_teste()) return std::nullopt;
    const char* arq = std::getenv("SELV_CA_EXTRA");
    if (!arq || !*arq) return std::nullopt;
    std::ifstream f(arq, std::ios::binary);
    if (!f) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(f), {});
}

using comum::texto_erro;

}  // namespace

std::vector<fs::path> candidatos_node_sistema(const fs::path& raiz) {
    // The Node.js archives and "n" install into /usr/local, over the
    // distribution's package in /usr/bin. A version manager's Node.js lies in
    // the home, which the sandbox of the installation hides with its corepack.
    return {raiz / "usr/local/bin/node", raiz / "usr/bin/node"};
}

fs::path script_corepack(const fs::path& node) {
    const auto na_instalacao = [](const fs::path& executavel) {
        fs::path pasta_node = executavel.parent_path();
        if (pasta_node.empty()) pasta_node = ".";
        return pasta_node / ".." / "lib" / "node_modules" / "corepack" / "dist" / "corepack.js";
    };
    const fs::path corepack = na_instalacao(node);
    if (existe(corepack)) return corepack;
    // A link to a Node.js archive unpacked elsewhere (/usr/bin/node to
    // /usr/local/lib/nodejs/node-v22…/bin/node).
    std::error_code ec;
    const fs::path alvo = fs::canonical(node, ec);
    if (!ec)
        if (fs::path daquele = na_instalacao(alvo); existe(daquele)) return daquele;
    // None: the run names the missing script.
    return corepack;
}

std::optional<VersaoNode> versao_node(std::string_view saida) {
    std::string texto = comum::utf8_com_perdas(saida);
    std::string_view v = comum::aparar(texto);
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    const auto ponto = v.find('.');
    VersaoNode r;
    if (!comum::ler_u32(v.substr(0, ponto), r.major)) return std::nullopt;
    if (ponto != std::string_view::npos) {
        std::string_view resto = v.substr(ponto + 1);
        unsigned menor = 0;
        if (comum::ler_u32(resto.substr(0, resto.find('.')), menor)) r.menor = menor;
    }
    return r;
}

std::optional<unsigned> major_node(std::string_view saida) {
    auto v = versao_node(saida);
    if (!v) return std::nullopt;
    return v->major;
}

// pnpm, which every installation runs, needs Node.js 22.13 or later; a 22
// whose minor version cannot be read is not known to be new enough.
bool versao_aceita(const VersaoNode& v) {
    if (v.major == 23 || v.major == 24) return true;
    return v.major == 22 && v.menor && *v.menor >= 13;
}

std::optional<fs::path> buscar_node_sistema(const std::vector<fs::path>& candidatos) {
    for (const auto& c : candidatos) {
        if (!existe(c)) continue;
        comum::OpcoesProcesso o;
        o.argv = {c.string(), "--version"};
        o.entrada = comum::Saida::nulo();
        o.erro = comum::Saida::nulo();
        auto r = comum::executar(o);
        if (!r) continue;
        auto versao = versao_node(r->saida);
        if (versao && versao_aceita(*versao)) return c;
    }
    return std::nullopt;
}

fs::path caminho_node_privado(const fs::path& pasta_preview) {
    return pasta_preview / "node" / (std::string("node-") + VERSAO_NODE + "-" + PLATAFORMA_NODE) / "bin" / "node";
}

std::string url_arquivo_node() { return base_distribuicao() + nome_arquivo_node(); }
std::string url_somas_node() { return base_distribuicao() + "SHASUMS256.txt"; }

std::optional<std::string> soma_no_indice(std::string_view indice, std::string_view nome) {
    std::size_t i = 0;
    while (i < indice.size()) {
        std::size_t f = indice.find('\n', i);
        if (f == std::string_view::npos) f = indice.size();
        std::string_view linha = comum::aparar(indice.substr(i, f - i));
        i = f + 1;
        // "{64 hex}  {name}" (a "*" before the name marks binary mode).
        auto esp = linha.find_first_of(" \t");
        if (esp != 64) continue;
        std::string_view resto = linha.substr(esp);
        while (!resto.empty() && (resto.front() == ' ' || resto.front() == '\t')) resto.remove_prefix(1);
        if (!resto.empty() && resto.front() == '*') resto.remove_prefix(1);
        if (resto != nome) continue;
        std::string soma(linha.substr(0, 64));
        bool hex = true;
        for (char& c : soma) {
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
        }
        if (hex) return soma;
    }
    return std::nullopt;
}

std::expected<void, std::string> extrair_tar_gz(std::string_view dados, const fs::path& destino) {
    std::error_code ec;
    fs::create_directories(destino, ec);
    if (ec) return std::unexpected(ec.message());
    // The folder's own path without links, so that the check against writing
    // through a link looks only at what the archive creates below it.
    fs::path base = fs::canonical(destino, ec);
    if (ec) return std::unexpected(ec.message());

    std::unique_ptr<archive, LiberarLeitura> leitor(archive_read_new());
    std::unique_ptr<archive, LiberarEscrita> disco(archive_write_disk_new());
    if (!leitor || !disco) return std::unexpected(std::string("sem memória para desempacotar"));
    archive_read_support_filter_gzip(leitor.get());
    archive_read_support_format_tar(leitor.get());
    archive_write_disk_set_options(disco.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                    ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(leitor.get(), dados.data(), dados.size()) != ARCHIVE_OK)
        return std::unexpected(erro_archive(leitor.get(), "arquivo do Node ilegível"));

    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(leitor.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(erro_archive(leitor.get(), "arquivo do Node ilegível"));
        const char* nome_c = archive_entry_pathname(e);
        std::string nome = nome_c ? nome_c : "";
        if (!nome_seguro(nome)) return std::unexpected("entrada fora da pasta no arquivo do Node: " + nome);
        auto tipo = archive_entry_filetype(e);
        const char* destino_link = archive_entry_hardlink(e);
        if (destino_link) {
            if (!nome_seguro(destino_link))
                return std::unexpected("entrada fora da pasta no arquivo do Node: " + std::string(destino_link));
            archive_entry_set_hardlink(e, (base / destino_link).c_str());
        } else if (tipo == AE_IFLNK) {
            const char* alvo = archive_entry_symlink(e);
            if (!alvo || !alvo_seguro(nome, alvo))
                return std::unexpected("link fora da pasta no arquivo do Node: " + nome);
        } else if (tipo != AE_IFDIR && tipo != AE_IFREG) {
            continue;  // devices, pipes and sockets are not unpacked
        }
        archive_entry_set_pathname(e, (base / nome).c_str());
        r = archive_write_header(disco.get(), e);
        if (r < ARCHIVE_WARN) return std::unexpected(erro_archive(disco.get(), "falha ao desempacotar"));
        if (archive_entry_size(e) > 0 && tipo == AE_IFREG && !destino_link) {
            const void* bloco = nullptr;
            size_t tamanho = 0;
            la_int64_t pos = 0;
            for (;;) {
                r = archive_read_data_block(leitor.get(), &bloco, &tamanho, &pos);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) return std::unexpected(erro_archive(leitor.get(), "arquivo do Node ilegível"));
                if (archive_write_data_block(disco.get(), bloco, tamanho, pos) < ARCHIVE_WARN)
                    return std::unexpected(erro_archive(disco.get(), "falha ao desempacotar"));
            }
        }
        if (archive_write_finish_entry(disco.get()) < ARCHIVE_WARN)
            return std::unexpected(erro_archive(disco.get(), "falha ao desempacotar"));
    }
    if (archive_write_close(disco.get()) < ARCHIVE_WARN)
        return std::unexpected(erro_archive(disco.get(), "falha ao desempacotar"));
    return {};
}

std::expected<fs::path, std::string> baixar_node(const fs::path& pasta_preview) {
    tls_local::instalar_provedor();
    comum::ClienteHttp cliente(std::chrono::seconds(600), raizes_extra());
    auto resposta = cliente.enviar(comum::PedidoHttp{.url = url_arquivo_node(), .limite_resposta = comum::LIMITE_ARQUIVO_GRANDE});
    if (!resposta) return std::unexpected(resposta.error());
    if (resposta->status < 200 || resposta->status > 299)
        return std::unexpected("download do Node: " + comum::texto_status(resposta->status));

    // The archive is unpacked only when its SHA-256 is the one that the
    // distribution lists for it.
    auto somas = cliente.enviar(comum::PedidoHttp{"GET", url_somas_node(), {}, {}});
    if (!somas) return std::unexpected(somas.error());
    if (somas->status < 200 || somas->status > 299)
        return std::unexpected("download do Node: SHASUMS256.txt: " + comum::texto_status(somas->status));
    auto esperada = soma_no_indice(somas->corpo, nome_arquivo_node());
    if (!esperada) return std::unexpected("download do Node: " + nome_arquivo_node() + " fora de SHASUMS256.txt");
    if (comum::sha256_hex(resposta->corpo) != *esperada)
        return std::unexpected("download do Node: SHA-256 do arquivo não confere");

    // Unpacked beside its place and moved there whole: a Node.js in its place
    // is always complete, and one that runs is never written over.
    const fs::path pasta_node = pasta_preview / "node";
    std::error_code ec;
    fs::create_directories(pasta_node, ec);
    if (ec) return std::unexpected(ec.message());
    std::string modelo = (pasta_node / ".parcial-XXXXXX").string();
    if (!::mkdtemp(modelo.data())) return std::unexpected(texto_erro(errno));
    const fs::path parcial = modelo;
    struct Limpar {
        fs::path p;
        ~Limpar() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } limpar{parcial};
    if (auto r = extrair_tar_gz(resposta->corpo, parcial); !r) return std::unexpected(r.error());
    const fs::path nome = caminho_node_privado(pasta_preview).parent_path().parent_path().filename();
    if (!existe(parcial / nome / "bin" / "node")) return std::unexpected(std::string("Node baixado sem o executável"));
    {
        std::ofstream f(parcial / nome / MARCA_NODE_COMPLETO, std::ios::binary | std::ios::trunc);
        f << VERSAO_NODE << "\n";
        f.close();
        if (!f) return std::unexpected(texto_erro(errno ? errno : EIO));
    }
    // What an earlier, interrupted unpacking left in the place goes first.
    fs::remove_all(pasta_node / nome, ec);
    if (ec) return std::unexpected(ec.message());
    if (::rename((parcial / nome).c_str(), (pasta_node / nome).c_str()) != 0) return std::unexpected(texto_erro(errno));
    return caminho_node_privado(pasta_preview);
}

std::expected<fs::path, std::string> obter_node(const fs::path& pasta_preview,
                                                const std::function<void()>& antes_de_baixar,
                                                const std::vector<fs::path>& candidatos) {
    if (auto n = buscar_node_sistema(candidatos)) return *n;
    fs::path privado = caminho_node_privado(pasta_preview);
    if (node_privado_completo(pasta_preview)) return privado;
    // One download at a time, also between programs: a second start waits for
    // the first one's Node.js and then uses it.
    std::error_code ec;
    fs::create_directories(pasta_preview / "node", ec);
    if (ec) return std::unexpected(ec.message());
    int fd = ::open((pasta_preview / "node" / ".trava").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(texto_erro(errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        std::string e = texto_erro(errno);
        ::close(fd);
        return std::unexpected(e);
    }
    std::expected<fs::path, std::string> r = privado;
    if (!node_privado_completo(pasta_preview)) {
        // Unpackings are made only under this lock: one still there was cut
        // short (the program ended during it).
        for (const auto& e : fs::directory_iterator(pasta_preview / "node", ec))
            if (e.path().filename().string().starts_with(".parcial-")) {
                std::error_code ec2;
                fs::remove_all(e.path(), ec2);
            }
        if (antes_de_baixar) antes_de_baixar();
        r = baixar_node(pasta_preview);
    }
    ::close(fd);  // releases the lock
    return r;
}

bool node_privado_completo(const fs::path& pasta_preview) {
    const fs::path exe = caminho_node_privado(pasta_preview);
    return existe(exe) && existe(exe.parent_path().parent_path() / MARCA_NODE_COMPLETO);
}

std::optional<nlohmann::json> ler_dependencias(const fs::path& raiz) {
    auto bytes = ler_arquivo_na_raiz(raiz, "package.json");
    if (!bytes) return std::nullopt;
    auto lido = comum::json::ler(*bytes);
    if (!lido) return std::nullopt;
    nlohmann::json j = std::move(*lido);
    nlohmann::json d = nullptr, v = nullptr;
    if (j.is_object()) {
        if (auto it = j.find("dependencies"); it != j.end()) d = *it;
        if (auto it = j.find("devDependencies"); it != j.end()) v = *it;
    }
    // nlohmann keeps members sorted by name: "d", then "v".
    return nlohmann::json{{"d", d}, {"v", v}};
}

bool json_iguais(const nlohmann::json& a, const nlohmann::json& b) {
    using T = nlohmann::json::value_t;
    auto inteiro = [](const nlohmann::json& j) {
        return j.type() == T::number_integer || j.type() == T::number_unsigned;
    };
    if (inteiro(a) && inteiro(b)) return a == b;  // compared by value
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto jt = b.find(it.key());
                if (jt == b.end() || !json_iguais(*it, *jt)) return false;
            }
            return true;
        }
        case T::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_iguais(a[i], b[i])) return false;
            return true;
        }
        default:
            return a == b;
    }
}

namespace {

// The project's own installation matches its lists: its marker equals them
// and it holds the Nuxt package.
bool propria_atual(const fs::path& s, const nlohmann::json& d) {
    auto texto = ler_arquivo_na_raiz(s, "node_modules/.selv-deps.json");
    if (!texto) return false;
    auto marcador = comum::json::ler(*texto);
    return marcador && json_iguais(*marcador, d) && existe(s / "node_modules" / "nuxt");
}

}  // namespace

std::expected<OrigemPacotes, std::string> decidir_pacotes(const fs::path& p, const fs::path& s) {
    auto d = ler_dependencias(s);
    if (!d) return std::unexpected(texto_sem_manifesto(s));
    if (!existe(p / "node_modules" / "nuxt")) return OrigemPacotes::InstalarCompartilhada;
    if (auto compartilhada = ler_dependencias(p); compartilhada && json_iguais(*compartilhada, *d))
        return OrigemPacotes::UsarCompartilhada;
    return propria_atual(s, *d) ? OrigemPacotes::UsarPropria : OrigemPacotes::InstalarPropria;
}

namespace {

// corepack's settings for every run: the one pnpm the application asks for,
// whatever a project's manifest or its ".corepack.env" names.
void ambiente_corepack(std::map<std::string, std::string>& amb, const fs::path& base_cache) {
    amb["COREPACK_HOME"] = (base_cache / ".corepack").string();
    amb["COREPACK_ENABLE_DOWNLOAD_PROMPT"] = "0";
    amb["COREPACK_ENABLE_STRICT"] = "0";
    amb["COREPACK_ENABLE_PROJECT_SPEC"] = "0";
    amb["COREPACK_ENV_FILE"] = "0";
    amb["COREPACK_ENABLE_AUTO_PIN"] = "0";
}

}  // namespace

std::vector<std::string> argumentos_pnpm(const fs::path& raiz, const fs::path& base_cache, const fs::path& cache,
                                         const fs::path& casa, bool compartilhada) {
    // pnpm's plain line reporter: its error lines say why an installation
    // failed (the silent one says nothing at all). A registry that does not
    // answer is given up after two tries of 15 s each, a second apart.
    std::vector<std::string> a = {"pnpm@" + std::string(VERSAO_PNPM), "install", "--ignore-scripts",
                                  "--ignore-pnpmfile", "--no-frozen-lockfile", "--config.confirm-modules-purge=false",
                                  "--reporter=append-only", "--fetch-timeout=15000", "--fetch-retries=1",
                                  "--fetch-retry-mintimeout=1000", "--fetch-retry-maxtimeout=2000"};
    // What the command line says wins over every file of the project, its
    // sandbox home and the environment: no other pnpm is fetched or asked
    // for, and the packages, the store, the caches and the lock file go
    // where the application says (a project's settings cannot make pnpm
    // write its packages into the caches that other installations read).
    for (std::string c : {"--config.pm-on-fail=ignore", "--config.runtime-on-fail=ignore",
                          "--config.modules-dir=node_modules", "--config.virtual-store-dir=node_modules/.pnpm",
                          "--config.enable-global-virtual-store=false"})
        a.push_back(std::move(c));
    // The folder named, not looked for: pnpm would otherwise list the folders
    // above its working folder (the preview folder, whose listing an
    // installation does not get).
    a.push_back("--dir=" + raiz.string());
    a.push_back("--config.lockfile-dir=" + raiz.string());
    a.push_back("--config.store-dir=" + (base_cache / ".pnpm-store").string());
    a.push_back("--config.cache-dir=" + cache.string());
    a.push_back("--config.state-dir=" + (casa / ".local" / "state" / "pnpm").string());
    // The shared installation writes nothing beside its node_modules.
    if (compartilhada) a.push_back("--config.lockfile=false");
    return a;
}

namespace {

// Runs a sandboxed corepack or pnpm command to its end, its output captured;
// a failure's text puts its cause first.
std::expected<void, std::string> rodar_pnpm(comum::OpcoesProcesso& cmd, const fs::path& base_cache) {
    confiar_certificados_sistema(cmd);
    cmd.entrada = comum::Saida::nulo();
    cmd.saida = comum::Saida::herdar();  // captured
    cmd.erro = comum::Saida::herdar();   // captured
    auto r = comum::executar(cmd);
    if (!r) return std::unexpected(r.error());
    if (r->status == 0) return {};
    return std::unexpected(explicar_falha_instalacao(r->erro + "\n" + r->saida, r->status, base_cache));
}

}  // namespace

std::expected<void, std::string> preparar_pnpm(const fs::path& node, const fs::path& base_cache) {
    const fs::path corepack_home = base_cache / ".corepack";
    // corepack moves a fetched pnpm into its place whole, its ".corepack"
    // file inside: with that file there, nothing is left to fetch, and a run
    // of its own (a sandbox, a Node.js start) would only cost the start time.
    if (existe(corepack_home / "v1" / "pnpm" / VERSAO_PNPM / ".corepack")) return {};
    std::error_code ec;
    fs::create_directories(corepack_home, ec);
    // Run from corepack's own folder, with no project file in sight: of the
    // preview folder the sandbox reads only corepack's folder (which it
    // writes) and the private Node.js.
    auto cmd = montar_comando_sandbox(node, corepack_home, {corepack_home}, {}, corepack_home, {},
                                      {base_cache / "node"});
    cmd.argv.push_back(script_corepack(node).string());
    cmd.argv.push_back("pnpm@" + std::string(VERSAO_PNPM));
    cmd.argv.push_back("--version");
    cmd.pasta = corepack_home.string();
    auto& amb = *cmd.ambiente;
    amb["PATH"] = montar_path(node);
    ambiente_corepack(amb, base_cache);
    amb["CI"] = "1";
    return rodar_pnpm(cmd, base_cache);
}

std::expected<void, std::string> instalar_dependencias(const fs::path& node, const fs::path& raiz,
                                                       const fs::path& base_cache, const fs::path& casa) {
    remover_instalacao_velha(raiz);
    // The shared installation (in the preview folder itself) may write only
    // its node_modules: never the projects' sites and homes beside it.
    const bool compartilhada = raiz == base_cache;
    const fs::path destino = compartilhada ? raiz / "node_modules" : raiz;
    // Package metadata is kept per project: a project's own registry or proxy
    // settings decide what pnpm writes there, and no other project reads it.
    // The content store is shared: pnpm files a package there under the
    // checksum of its content, which another project's resolution names.
    const fs::path cache = base_cache / ".cache" / casa.filename();
    for (const fs::path& p : {raiz, destino, base_cache / ".corepack", base_cache / ".pnpm-store", cache}) {
        std::error_code ec;
        fs::create_directories(p, ec);
    }
    // pnpm itself (corepack's copy) is read, never written, by an installation.
    auto cmd = montar_comando_sandbox(node, base_cache, {destino, base_cache / ".pnpm-store", cache}, {}, casa, {},
                                      {base_cache / ".corepack"});
    cmd.argv.push_back(script_corepack(node).string());
    for (auto& a : argumentos_pnpm(raiz, base_cache, cache, casa, compartilhada)) cmd.argv.push_back(std::move(a));
    cmd.pasta = raiz.string();
    auto& amb = *cmd.ambiente;
    amb["PATH"] = montar_path(node);
    ambiente_corepack(amb, base_cache);
    // pnpm was fetched before, by the application: nothing is downloaded here.
    amb["COREPACK_ENABLE_NETWORK"] = "0";
    amb["npm_config_store_dir"] = (base_cache / ".pnpm-store").string();
    amb["npm_config_cache"] = cache.string();
    // pnpm from version 11 reads its settings from "pnpm_config_" variables.
    amb["pnpm_config_store_dir"] = (base_cache / ".pnpm-store").string();
    amb["pnpm_config_cache_dir"] = cache.string();
    amb["CI"] = "1";
    return rodar_pnpm(cmd, base_cache);
}

bool manifesto_simples(std::string_view manifesto) {
    auto lido = comum::json::ler(manifesto);
    if (!lido || !lido->is_object()) return false;
    // Members through which a manifest changes what pnpm installs for the
    // same two lists, or which pnpm it asks for.
    for (const char* m : {"pnpm", "overrides", "resolutions", "packageManager", "devEngines",
                          "optionalDependencies", "peerDependencies", "peerDependenciesMeta", "dependenciesMeta",
                          "bundleDependencies", "bundledDependencies"})
        if (lido->contains(m)) return false;
    return true;
}

namespace {

std::expected<fs::path, std::string> instalar_propria(const fs::path& node, const fs::path& p, const fs::path& s,
                                                      const std::function<void()>& instalando,
                                                      const std::function<fs::path()>& casa) {
    if (instalando) instalando();
    auto d = ler_dependencias(s);
    if (auto r = preparar_pnpm(node, p); !r) return std::unexpected(r.error());
    if (auto r = instalar_dependencias(node, s, p, casa()); !r) return std::unexpected(r.error());
    if (d) (void)gravar_arquivo_seguro(s, "node_modules/.selv-deps.json", d->dump());
    return s;
}

}  // namespace

fs::path casa_compartilhada(const fs::path& pasta_preview) {
    fs::path casa = pasta_preview / ".casa-compartilhada";
    std::error_code ec;
    fs::create_directories(casa / ".config", ec);
    return casa;
}

std::expected<fs::path, std::string> preparar_pacotes(const fs::path& node, const fs::path& p, const fs::path& s,
                                                      const std::function<void()>& instalando,
                                                      const std::function<fs::path()>& casa) {
    if (!ler_dependencias(s)) return std::unexpected(texto_sem_manifesto(s));
    remover_instalacao_velha(p);
    auto origem = decidir_pacotes(p, s);
    if (!origem) return std::unexpected(origem.error());
    switch (*origem) {
        case OrigemPacotes::InstalarCompartilhada: {
            auto manifesto = ler_arquivo_na_raiz(s, "package.json");
            if (!manifesto) return std::unexpected(std::string("site sem package.json"));
            // Every project with the same two lists runs the shared packages:
            // a manifest that asks pnpm for more than those lists installs
            // into its own folder, and the next plain one builds the shared.
            if (!manifesto_simples(*manifesto)) {
                if (auto d = ler_dependencias(s); d && propria_atual(s, *d)) return s;
                return instalar_propria(node, p, s, instalando, casa);
            }
            if (instalando) instalando();
            if (auto r = preparar_pnpm(node, p); !r) return std::unexpected(r.error());
            {
                std::error_code ec;
                fs::create_directories(p, ec);
                std::ofstream f(p / "package.json", std::ios::binary | std::ios::trunc);
                if (!f) return std::unexpected(texto_erro(errno));
                f.write(manifesto->data(), static_cast<std::streamsize>(manifesto->size()));
                f.close();
                if (!f) return std::unexpected(texto_erro(errno));
            }
            if (auto r = instalar_dependencias(node, p, p, casa_compartilhada(p)); !r)
                return std::unexpected(r.error());
            return p;
        }
        case OrigemPacotes::UsarCompartilhada:
            // The caches that the development server keeps there (Vite's,
            // Nuxt's, jiti's) go too; rebuilding them costs a start little
            // (bench/nuxt measures it).
            remover_tudo(s / "node_modules");
            return p;
        case OrigemPacotes::UsarPropria:
            return s;
        case OrigemPacotes::InstalarPropria:
            return instalar_propria(node, p, s, instalando, casa);
    }
    return std::unexpected(std::string("site sem package.json"));
}

}  // namespace preview_local
