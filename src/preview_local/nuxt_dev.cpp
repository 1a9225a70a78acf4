#include "preview_local/nuxt_dev.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "comum/sistema.hpp"
#include "comum/texto.hpp"
#include "preview_local/caminhos_seguros.hpp"
#include "preview_local/estado.hpp"
#include "preview_local/falhas.hpp"
#include "preview_local/node.hpp"
#include "preview_local/pastas.hpp"
#include "preview_local/sandbox.hpp"
#include "preview_local/servidor_estatico.hpp"
#include "tls_local/tls_local.hpp"

namespace preview_local {

namespace fs = std::filesystem;

namespace {

using comum::texto_erro;

bool existe(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// The client side of the readiness check: no certificate check (any TLS
// server that completes a handshake there is the development server, whose
// certificate the page's own client checks later).
SSL_CTX* contexto_tls() {
    static SSL_CTX* ctx = [] {
        tls_local::instalar_provedor();
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return ctx;
}

// Whether the development server itself answers at 127.0.0.1 and the port:
// a TLS handshake completed within the time. A bare TCP connection is not
// enough: the sandbox's network forwards the port before the server inside
// listens, and closes such a connection at once.
bool servidor_responde(std::uint16_t porta, std::chrono::milliseconds prazo) {
    SSL_CTX* ctx = contexto_tls();
    if (!ctx) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto fim = std::chrono::steady_clock::now() + prazo;
    auto restante = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now()).count();
        return static_cast<int>(std::max<long long>(0, ms));
    };
    auto esperar = [&](short evento) {
        pollfd p{fd, evento, 0};
        for (;;) {
            int n = ::poll(&p, 1, restante());
            if (n < 0 && errno == EINTR) continue;
            return n == 1;
        }
    };
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ligado = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ligado && errno == EINPROGRESS && esperar(POLLOUT)) {
        int erro = 0;
        socklen_t n = sizeof erro;
        ligado = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &n) == 0 && erro == 0;
    }
    bool ok = false;
    // A connection the forward closes at once fails the handshake's write
    // with EPIPE, not SIGPIPE: the transport writes with MSG_NOSIGNAL.
    SSL* ssl = ligado ? SSL_new(ctx) : nullptr;
    BIO* bio = ssl ? nova_bio_socket(fd) : nullptr;
    if (bio) {
        SSL_set_bio(ssl, bio, bio);
        SSL_set_tlsext_host_name(ssl, "localhost");
        for (;;) {
            int r = SSL_connect(ssl);
            if (r == 1) {
                ok = true;
                break;
            }
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ ? !esperar(POLLIN) : e == SSL_ERROR_WANT_WRITE ? !esperar(POLLOUT) : true)
                break;
        }
        if (ok) (void)SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
    return ok;
}

enum class Espera { Aberta, Terminou, Esgotada };

// Asks often (the start is reported as soon as the server answers): every
// 25 ms at first, backing off to 50 ms.
Espera esperar_porta(std::uint16_t porta, comum::Filho& filho, std::chrono::seconds limite) {
    const auto inicio = std::chrono::steady_clock::now();
    auto pausa = std::chrono::milliseconds(25);
    while (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - inicio) < limite) {
        if (filho.pid > 0) {
            auto fim = comum::tentar_esperar(filho.pid);
            if (fim && fim->has_value()) return Espera::Terminou;
        }
        if (servidor_responde(porta, std::chrono::seconds(2))) return Espera::Aberta;
        std::this_thread::sleep_for(pausa);
        pausa = std::min(pausa + std::chrono::milliseconds(5), std::chrono::milliseconds(50));
    }
    return Espera::Esgotada;
}

// "o nuxt dev não respondeu", with what the server (or the sandbox launcher,
// when it refused to run it) last wrote to its log.
std::string texto_sem_resposta(const fs::path& log) {
    const std::string base = "o nuxt dev não respondeu";
    const std::string linhas = ultimas_linhas_do_arquivo(log, LIMITE_FALHA - comum::contar_caracteres(base) - 2);
    return linhas.empty() ? base : base + ": " + linhas;
}

}  // namespace

void guardar_caches_na_casa(comum::OpcoesProcesso& cmd, const fs::path& casa) {
    if (!cmd.ambiente) cmd.ambiente.emplace();
    const fs::path caches = casa / ".cache";
    // Node.js's compile cache (which "nuxt dev" turns on): without this it
    // would go to the sandbox's own /tmp, which ends with the server.
    (*cmd.ambiente)["NODE_COMPILE_CACHE"] = (caches / "node-compile-cache").string();
    // Vite's optimised dependencies: Nuxt reads its user settings from
    // XDG_CONFIG_HOME (the home's ".config"), below what the project's own
    // files say. Written anew at every start; the folders themselves are
    // made by the server, inside its sandbox.
    const std::string vite = nlohmann::json((caches / "vite").string()).dump();
    const std::string rc = "vite.cacheDir=" + vite + "\nvite.server.fs.allow[]=" + vite + "\n";
    (void)gravar_arquivo_seguro(casa, ".config/.nuxtrc", rc);  // without it Vite's cache is only not kept
}

void registrar_processo(pid_t pid) {
    fs::path arq = resolver_pasta_interna() / "processos.txt";
    int fd = ::open(arq.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::string linha = std::to_string(pid) + "\n";
    (void)!::write(fd, linha.data(), linha.size());  // one append; a failure is ignored
    ::close(fd);
}
void registrar_processo(casca::App&, pid_t pid) { registrar_processo(pid); }

bool aguardar_porta(std::uint16_t porta, comum::Filho& filho, std::chrono::seconds limite) {
    return esperar_porta(porta, filho, limite) == Espera::Aberta;
}

std::optional<comum::ClienteHttp> criar_cliente_local(long segundos) {
    tls_local::instalar_provedor();
    auto cert = tls_local::obter_certificado();
    if (!cert) return std::nullopt;
    return comum::ClienteHttp(std::chrono::seconds(segundos), cert->get().cert_pem);
}
std::optional<comum::ClienteHttp> criar_cliente_local(casca::App&, long segundos) { return criar_cliente_local(segundos); }

std::optional<comum::RespostaHttp> sondar_url(const std::optional<comum::ClienteHttp>& cliente, const std::string& url) {
    if (!cliente) return std::nullopt;
    auto r = cliente->enviar(comum::PedidoHttp{"GET", url, {}, {}});
    if (!r) return std::nullopt;
    return *r;
}

std::expected<ServidorDev, std::string> iniciar_servidor_dev(const fs::path& node, const fs::path& entrada_nuxt,
                                                             const fs::path& base, const fs::path& site,
                                                             const std::string& id,
                                                             const std::function<void()>& ligando) {
    if (ligando) ligando();
    auto porta = reservar_porta();
    if (!porta) return std::unexpected(porta.error());

    fs::path log = resolver_arquivo_log(id);
    int fd_log = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_log < 0) return std::unexpected(texto_erro(errno));

    std::vector<fs::path> leitura;
    if (auto c = tls_local::obter_certificado())
        leitura = {c->get().caminho_cert, c->get().caminho_chave};

    // The preview folder's own node_modules may run; a project with an
    // installation of its own runs its packages' programs from its site
    // folder's node_modules, and from nowhere else of that folder.
    std::vector<fs::path> execucao;
    if (base == site) execucao.push_back(site / "node_modules");
    const fs::path casa = preparar_casa(id);
    auto cmd = montar_comando_sandbox(node, resolver_pasta_preview(), {site}, leitura, casa, execucao);
    cmd.novo_grupo = true;
    for (std::string a : {entrada_nuxt.string(), std::string("dev"), std::string("--port"), std::to_string(*porta),
                          std::string("--host"), std::string("127.0.0.1"), std::string("--no-qr")})
        cmd.argv.push_back(std::move(a));
    auto cert = tls_local::obter_certificado();
    if (!cert) {
        ::close(fd_log);
        return std::unexpected(cert.error());
    }
    for (std::string a : {std::string("--https"), std::string("--https.cert"), cert->get().caminho_cert,
                          std::string("--https.key"), cert->get().caminho_chave})
        cmd.argv.push_back(std::move(a));
    cmd.pasta = site.string();
    auto& amb = *cmd.ambiente;
    amb["PATH"] = montar_path(node);
    amb["NODE_ENV"] = "development";
    amb["NUXT_TELEMETRY_DISABLED"] = "1";
    amb["NUXT_IGNORE_LOCK"] = "1";
    amb["NODE_OPTIONS"] = "--max-old-space-size=2048";
    // What the server compiles once is kept for the next start in the
    // project's own home: the project's node_modules, where it would be kept
    // otherwise, goes at every start of a project on the shared installation.
    guardar_caches_na_casa(cmd, casa);
    // The project's own requests (server-side fetches) trust what the system trusts.
    confiar_certificados_sistema(cmd);

    // Standard output and error: two descriptors of the same open file.
    int fd_saida = ::fcntl(fd_log, F_DUPFD_CLOEXEC, 0);
    if (fd_saida < 0) {
        std::string e = texto_erro(errno);
        ::close(fd_log);
        return std::unexpected(e);
    }
    cmd.entrada = comum::Saida::nulo();
    cmd.saida = comum::Saida::descritor(fd_saida);
    cmd.erro = comum::Saida::descritor(fd_log);
    auto filho = comum::iniciar_processo(cmd);
    ::close(fd_saida);
    ::close(fd_log);
    if (!filho) return std::unexpected(filho.error());

    registrar_processo(filho->pid);

    switch (esperar_porta(*porta, *filho, std::chrono::seconds(180))) {
        case Espera::Aberta:
            break;
        case Espera::Terminou:
            // The leader has been reaped: only the rest of its group is left to signal.
            if (filho->pid > 1) (void)::kill(-filho->pid, SIGTERM);
            filho->pid = -1;
            fechar_saidas(*filho);
            return std::unexpected(texto_sem_resposta(log));
        case Espera::Esgotada:
            encerrar_processo(*filho);
            fechar_saidas(*filho);
            return std::unexpected(texto_sem_resposta(log));
    }

    std::string url = std::string("https") + "://127.0.0.1:" + std::to_string(*porta) + "/";
    // Wakes the server up (Nuxt builds on its first request); the outcome
    // does not matter.
    (void)sondar_url(criar_cliente_local(90), url);
    return ServidorDev{*filho, url};
}

std::expected<ServidorDev, std::string> iniciar_nuxt_dev(casca::App& app, const std::string& id) {
    const fs::path p = resolver_pasta_preview();
    const fs::path s = resolver_pasta_site(id);
    auto node = obter_node(p, [&] { emitir_status(app, id, Status::baixando); });
    if (!node) return std::unexpected(node.error());

    std::expected<fs::path, std::string> base;
    {
        auto trava = obter_estado(app).trancar_instalacao();
        base = preparar_pacotes(
            *node, p, s, [&] { emitir_status(app, id, Status::instalando); },
            [&] { return preparar_casa(app, id); });
    }
    if (!base) return std::unexpected(base.error());

    fs::path entrada = *base / "node_modules" / "nuxt" / "bin" / "nuxt.mjs";
    if (!existe(entrada)) return std::unexpected(std::string("nuxt não instalado"));
    return iniciar_servidor_dev(*node, entrada, *base, s, id, [&] { emitir_status(app, id, Status::ligando); });
}

std::expected<std::uint16_t, std::string> reservar_porta() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        std::string erro = std::strerror(errno);
        ::close(fd);
        return std::unexpected(erro);
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

void fechar_saidas(comum::Filho& processo) {
    if (processo.entrada >= 0) comum::fechar(processo.entrada);
    if (processo.saida >= 0) comum::fechar(processo.saida);
    if (processo.erro >= 0) comum::fechar(processo.erro);
}

void encerrar_processo(comum::Filho& processo) {
    if (processo.pid <= 0) return;
    // SIGTERM to the whole process group, with the system call: the
    // "kill -TERM -N" of some procps versions reads "-N" as -1 and signals
    // every process of the user.
    if (processo.pid > 1) (void)::kill(-processo.pid, SIGTERM);
    (void)::kill(processo.pid, SIGKILL);
    if (processo.entrada >= 0) comum::fechar(processo.entrada);
    (void)comum::esperar(processo.pid);
    processo.pid = -1;  // reaped: never signal this number again
}

}  // namespace preview_local
