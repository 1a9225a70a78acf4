// Requests per second of the static HTTPS preview server on 127.0.0.1 for a
// small page, with the concurrency of a web view (6 connections), beside nginx
// serving the same files with the same certificate. Prints figures only.
//
//   bench_servidor_estatico [seconds per run, default 3]
//
// nginx is looked up as "nginx" on PATH and /usr/sbin/nginx; without it only
// this server's figures are printed.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comum/processo.hpp"
#include "preview_local/servidor_estatico.hpp"
#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;

namespace {

constexpr int CONEXOES = 6;
constexpr long MAX_PEDIDOS_POR_CONEXAO = 200000;

std::string ler(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void escrever(const fs::path& p, const std::string& t) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << t;
}

size_t descartar(char*, size_t t, size_t n, void*) { return t * n; }

struct Medida {
    double por_segundo = 0;
    long pedidos = 0;
    long falhas = 0;
};

// CONEXOES clients, each on its own thread, asking for the page for `duracao`.
// nova_conexao: one TLS connection per request (the handshake dominates).
Medida medir(std::uint16_t porta, const std::string& cainfo, std::chrono::duration<double> duracao, bool nova_conexao) {
    std::atomic<long> ok{0}, falhas{0};
    auto inicio = Relogio::now();
    auto fim = inicio + std::chrono::duration_cast<Relogio::duration>(duracao);
    std::vector<std::thread> ts;
    const std::string url = "https://127.0.0.1:" + std::to_string(porta) + "/";
    for (int i = 0; i < CONEXOES; ++i)
        ts.emplace_back([&] {
            CURL* c = curl_easy_init();
            curl_easy_setopt(c, CURLOPT_URL, url.c_str());
            curl_easy_setopt(c, CURLOPT_CAINFO, cainfo.c_str());
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, descartar);
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
            curl_easy_setopt(c, CURLOPT_FORBID_REUSE, nova_conexao ? 1L : 0L);
            curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
            for (long n = 0; n < MAX_PEDIDOS_POR_CONEXAO && Relogio::now() < fim; ++n) {
                long status = 0;
                if (curl_easy_perform(c) == CURLE_OK && curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                    status == 200)
                    ++ok;
                else
                    ++falhas;
            }
            curl_easy_cleanup(c);
        });
    for (auto& t : ts) t.join();
    double s = std::chrono::duration<double>(Relogio::now() - inicio).count();
    return Medida{static_cast<double>(ok) / s, ok, falhas};
}

std::uint16_t porta_livre() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

bool aceita_conexao(std::uint16_t porta) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string achar_nginx() {
    for (const char* c : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (::access(c, X_OK) == 0) return c;
    comum::OpcoesProcesso o;
    o.argv = {"sh", "-c", "command -v nginx"};
    if (auto r = comum::executar(o); r && r->status == 0) {
        std::string s = r->saida;
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
    return {};
}

void imprimir(const char* nome, const Medida& m) {
    std::printf("  %-22s %10.0f pedidos/s  (%ld pedidos, %ld falhas)\n", nome, m.por_segundo, m.pedidos, m.falhas);
}

}  // namespace

int main(int argc, char** argv) {
    double segundos = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (segundos <= 0 || segundos > 60) segundos = 3.0;
    const std::chrono::duration<double> duracao(segundos);
    ::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::string modelo = (fs::temp_directory_path() / "selv-bench-XXXXXX").string();
    if (!::mkdtemp(modelo.data())) return 1;
    const fs::path tmp = modelo;
    // nginx started by root serves from unprivileged workers: they must be able to enter the folder.
    fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    auto cert = tls_local::carregar_ou_gerar((tmp / "tls").string());
    if (!cert) {
        std::fprintf(stderr, "certificado: %s\n", cert.error().c_str());
        return 1;
    }
    std::string pagina = "<!doctype html><html><head><meta charset=utf-8><title>Página</title></head><body>";
    while (pagina.size() < 1024) pagina += "<p>Uma página pequena de um site de teste.</p>";
    pagina += "</body></html>\n";
    escrever(tmp / "site" / "index.html", pagina);
    fs::create_directories(tmp / "marcadas");

    // This server, with its request loop on its own thread.
    auto srv = preview_local::criar_servidor_https(0, cert->cert_pem, ler(cert->caminho_chave));
    if (!srv) {
        std::fprintf(stderr, "servidor: %s\n", srv.error().c_str());
        return 1;
    }
    const std::uint16_t porta = (*srv)->porta();
    std::thread laco(preview_local::rodar_thread_servidor,
                     preview_local::EstadoServidor{(tmp / "marcadas").string(), (tmp / "site").string(), *srv, porta});

    // nginx on its own loopback port, unprivileged, everything under tmp.
    std::optional<comum::Filho> nginx;
    std::uint16_t porta_nginx = 0;
    if (std::string bin = achar_nginx(); !bin.empty()) {
        porta_nginx = porta_livre();
        fs::create_directories(tmp / "nginx" / "logs");
        std::ostringstream conf;
        conf << "daemon off;\nmaster_process on;\nworker_processes 1;\npid " << (tmp / "nginx/nginx.pid").string()
             << ";\nerror_log " << (tmp / "nginx/logs/error.log").string() << " warn;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n  access_log off;\n"
             << "  client_body_temp_path " << (tmp / "nginx/cb").string() << ";\n"
             << "  proxy_temp_path " << (tmp / "nginx/px").string() << ";\n"
             << "  fastcgi_temp_path " << (tmp / "nginx/fc").string() << ";\n"
             << "  uwsgi_temp_path " << (tmp / "nginx/uw").string() << ";\n"
             << "  scgi_temp_path " << (tmp / "nginx/sc").string() << ";\n"
             << "  types { text/html html; }\n  default_type application/octet-stream;\n"
             << "  server {\n    listen 127.0.0.1:" << porta_nginx << " ssl;\n"
             << "    ssl_certificate " << cert->caminho_cert << ";\n    ssl_certificate_key " << cert->caminho_chave
             << ";\n    root " << (tmp / "site").string() << ";\n    add_header Cache-Control no-store;\n"
             << "    location / { try_files $uri $uri.html $uri/index.html =404; }\n  }\n}\n";
        escrever(tmp / "nginx" / "nginx.conf", conf.str());
        comum::OpcoesProcesso o;
        o.argv = {bin, "-p", (tmp / "nginx").string() + "/", "-e", (tmp / "nginx/logs/error.log").string(), "-c",
                  (tmp / "nginx/nginx.conf").string()};
        o.novo_grupo = true;
        o.saida = comum::Saida::nulo();
        o.erro = comum::Saida::nulo();
        if (auto f = comum::iniciar_processo(o)) {
            nginx = *f;
            auto limite = Relogio::now() + std::chrono::seconds(10);
            while (Relogio::now() < limite && !aceita_conexao(porta_nginx))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!aceita_conexao(porta_nginx)) {
                std::fprintf(stderr, "nginx não abriu a porta; veja %s\n", (tmp / "nginx/logs/error.log").c_str());
                ::kill(-nginx->pid, SIGTERM);
                comum::esperar(nginx->pid);
                nginx.reset();
            }
        } else {
            std::fprintf(stderr, "nginx: %s\n", f.error().c_str());
        }
    } else {
        std::fprintf(stderr, "nginx não encontrado: só os números deste servidor\n");
    }

    std::printf("página de %zu bytes, %d conexões, %.1f s por medida\n", pagina.size(), CONEXOES, segundos);
    for (bool nova : {false, true}) {
        std::printf("%s:\n", nova ? "uma conexão TLS nova por pedido" : "conexões mantidas (keep-alive)");
        medir(porta, cert->caminho_cert, std::chrono::milliseconds(200), nova);  // warm-up
        Medida nosso = medir(porta, cert->caminho_cert, duracao, nova);
        imprimir("servidor estático", nosso);
        if (nginx) {
            medir(porta_nginx, cert->caminho_cert, std::chrono::milliseconds(200), nova);
            Medida ng = medir(porta_nginx, cert->caminho_cert, duracao, nova);
            imprimir("nginx", ng);
            if (ng.por_segundo > 0) std::printf("  razão (servidor estático / nginx): %.2f\n", nosso.por_segundo / ng.por_segundo);
        }
    }

    if (nginx) {
        ::kill(-nginx->pid, SIGTERM);
        comum::esperar(nginx->pid);
    }
    (*srv)->parar();
    srv->reset();
    laco.join();
    std::error_code ec;
    fs::remove_all(tmp, ec);
    curl_global_cleanup();
    return 0;
}
