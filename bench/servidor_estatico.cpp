// The static HTTPS preview server beside nginx (one worker, the same
// certificate and the same folder), both driven by wrk on 127.0.0.1. Runs are
// interleaved (this server, nginx, nginx, this server, ...) and each figure is
// the median of its runs; the comparison is a ratio, because the machine is
// shared and its absolute speed varies. Beside requests per second, the CPU
// time each server spent per request (this process against the nginx worker),
// which a busy machine disturbs much less. nginx is given the same TLS
// versions as this server (1.2 and 1.3), so that wrk negotiates TLS 1.3 with
// both. Prints figures only.
//
//   bench_servidor_estatico [seconds per run, default 5] [rounds, default 3]
//
// Needs wrk and nginx (nginx-light), which the test set-up installs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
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

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, and `cpu_us`
// and the worker lookup in `main` then find nothing to parse.
std::string ler(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Creates the parent folders first, so `tmp/site/index.html` can be written before `tmp/site`
// exists. The temporary stream flushes and closes at the end of the statement.
void escrever(const fs::path& p, const std::string& t) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << t;
}

// Binds to loopback with port 0 so the kernel picks a free port, reads the port back with
// `getsockname`, then releases the socket. The port is only known to be free at that moment; nginx
// binds it later. Returns 0 if the bind or the lookup fails.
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

// A plain TCP connect with no TLS. Success only means something listens on the port, which is all
// the startup poll in `main` needs.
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

// Tries the folders in this order and returns the first executable match, so `/usr/sbin` and
// `/usr/bin` win over `/usr/local`. An empty result means not found, and `main` stops on it.
std::string achar(const std::string& nome) {
    for (const char* pasta : {"/usr/sbin/", "/usr/bin/", "/usr/local/bin/", "/usr/local/sbin/"})
        if (::access((pasta + nome).c_str(), X_OK) == 0) return pasta + nome;
    return {};
}

// One measure: what wrk is asked to do.
struct Medida {
    // The label for the table's first column. The warm-up passes an empty label because its result
    // is never printed.
    const char* nome;
    const char* arquivo;
    int conexoes;
    bool nova_conexao;  // "Connection: close": a new TLS connection per request
};

// What one wrk run printed, and the CPU time the server spent meanwhile.
struct Corrida {
    // Taken from wrk's "Requests/sec:" line.
    double por_segundo = 0;
    // The total count from the "N requests in" line. It is the divisor for CPU time per request,
    // so a run where this stays 0 reports 0 CPU per request.
    double requisicoes = 0;
    // Filled by `rodar_wrk` from two CPU samples, not by `ler_wrk`.
    double cpu_us = 0;
    double p99_ms = 0;
    // Only the "connect" count of wrk's socket errors lands here.
    long erros_conexao = 0;
    long outros_erros = 0;  // read, write, timeout, non-2xx
};

// `atof` reads the leading number and ignores the unit. "us" must be tested before "s", since "us"
// also ends in s. Example: "850.00us" gives 0.85 and "1.20s" gives 1200. A value with no unit is
// taken as milliseconds.
double em_ms(const std::string& v) {
    double x = std::atof(v.c_str());
    if (v.ends_with("us")) return x / 1000;
    if (v.ends_with("ms")) return x;
    if (v.ends_with("s")) return x * 1000;
    return x;
}

// Scans wrk's text line by line, keyed on each line's first word. Lines that match nothing are
// ignored, so figures missing from the output stay 0. Error counts are added, not assigned.
Corrida ler_wrk(const std::string& saida) {
    Corrida c;
    std::istringstream in(saida);
    std::string linha;
    while (std::getline(in, linha)) {
        std::istringstream l(linha);
        std::string a;
        l >> a;
        if (a == "Requests/sec:") {
            l >> c.por_segundo;
        } else if (linha.find(" requests in ") != std::string::npos) {
            // On this line the first word is already the count. Example: "123456 requests in
            // 5.00s, ..." gives 123456.
            c.requisicoes = std::atof(a.c_str());
        } else if (a == "99%") {
            std::string v;
            l >> v;
            // "99%" is the last row of the latency table that `--latency` makes wrk print.
            c.p99_ms = em_ms(v);
        } else if (a == "Socket") {
            // Socket errors: connect N, read N, write N, timeout N
            std::string resto;
            std::getline(l, resto);
            long con = 0, rd = 0, wr = 0, to = 0;
            // If the line has another shape, `sscanf` stops at the first mismatch and the
            // remaining counts stay 0.
            std::sscanf(resto.c_str(), " errors: connect %ld, read %ld, write %ld, timeout %ld", &con, &rd, &wr, &to);
            c.erros_conexao += con;
            c.outros_erros += rd + wr + to;
        } else if (a == "Non-2xx") {
            std::string x, y;
            long n = 0;
            l >> x >> y >> n;  // "or 3xx responses: N"
            c.outros_erros += n;
        }
    }
    return c;
}

// CPU time (user + system) in microseconds: of this process, or of another one by its pid.
double cpu_us(pid_t pid) {
    // Pid 0 means this process. `RUSAGE_SELF` covers all of its threads, so the server's
    // request-loop thread is counted, while wrk, a child process, is not.
    if (pid == 0) {
        rusage r{};
        ::getrusage(RUSAGE_SELF, &r);
        // Seconds are scaled to microseconds, then the microsecond parts of user and system time
        // are added.
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    }
    std::string stat = ler("/proc/" + std::to_string(pid) + "/stat");
    // The command name in `stat` sits in parentheses and may contain spaces, so parsing starts
    // after the last ')'. The +2 skips ")" and the space, making the first token field 3.
    std::size_t fim = stat.rfind(')');
    if (fim == std::string::npos) return 0;
    std::istringstream in(stat.substr(fim + 2));
    std::string campo;
    double ut = 0, st = 0;
    // The counter starts at 3 to match field numbers. Fields 14 and 15 are user and system time in
    // clock ticks.
    for (int i = 3; i <= 15 && in >> campo; ++i) {
        if (i == 14) ut = std::atof(campo.c_str());
        if (i == 15) st = std::atof(campo.c_str());
    }
    // Converts ticks to microseconds. Example: at 100 ticks per second, 250 ticks give 2,500,000
    // µs.
    return (ut + st) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Samples the server's CPU time just before and after the blocking wrk run, so `cpu_us` is the
// server's CPU spent over that run. A failed run returns an all-zero `Corrida`, which `main` still
// records among the runs.
Corrida rodar_wrk(const std::string& wrk, std::uint16_t porta, const Medida& m, double segundos, pid_t servidor) {
    // wrk needs at least as many connections as threads. Example: 1 connection gives 1 thread, and
    // 256 connections give 4.
    const int threads = std::min(m.conexoes, 4);
    comum::OpcoesProcesso o;
    o.argv = {wrk, "-t", std::to_string(threads), "-c", std::to_string(m.conexoes), "-d",
              std::to_string(static_cast<int>(segundos)) + "s", "--latency", "--timeout", "10s"};
    if (m.nova_conexao) {
        o.argv.push_back("-H");
        o.argv.push_back("Connection: close");
    }
    o.argv.push_back("https://127.0.0.1:" + std::to_string(porta) + "/" + m.arquivo);
    double antes = cpu_us(servidor);
    auto r = comum::executar(o);
    double depois = cpu_us(servidor);
    if (!r || r->status != 0) {
        std::fprintf(stderr, "wrk falhou: %s\n", r ? r->erro.c_str() : r.error().c_str());
        return {};
    }
    Corrida c = ler_wrk(r->saida);
    c.cpu_us = depois - antes;
    return c;
}

// Takes the vector by value, so sorting leaves the caller's order alone. Example: {3,1,2,4} sorts
// to 1,2,3,4, giving (2+3)/2 = 2.5. An empty vector gives 0.
double mediana(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    // An unparsable argument makes `atof` return 0, which the range check below replaces with 5.
    double segundos = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (segundos < 1 || segundos > 120) segundos = 5.0;
    int rodadas = argc > 2 ? std::atoi(argv[2]) : 3;
    if (rodadas < 1 || rodadas > 50) rodadas = 3;
    ::signal(SIGPIPE, SIG_IGN);

    const std::string wrk = achar("wrk");
    const std::string nginx_bin = achar("nginx");
    if (wrk.empty() || nginx_bin.empty()) {
        std::fprintf(stderr, "precisa de wrk e nginx (scripts/preparar.sh instala os dois)\n");
        return 1;
    }

    // `mkdtemp` rewrites the XXXXXX in place, hence the writable buffer taken through `data()`.
    std::string modelo = (fs::temp_directory_path() / "selv-bench-XXXXXX").string();
    if (!::mkdtemp(modelo.data())) return 1;
    const fs::path tmp = modelo;
    // nginx started by root serves from unprivileged workers: they must be able to enter the folder.
    fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // The certificate and key live under `tmp/tls`, and both servers load these same files.
    auto cert = tls_local::carregar_ou_gerar((tmp / "tls").string());
    if (!cert) {
        std::fprintf(stderr, "certificado: %s\n", cert.error().c_str());
        return 1;
    }
    std::string pagina = "<!doctype html><html><head><meta charset=utf-8><title>Página</title></head><body>";
    while (pagina.size() < 1000) pagina += "<p>Uma página pequena de um site de teste.</p>";
    pagina += "</body></html>\n";
    // Cuts or pads the page with newlines to exactly 1024 bytes.
    pagina.resize(1024, '\n');
    escrever(tmp / "site" / "index.html", pagina);
    // One MiB from a fixed-seed generator gives the same bytes on every run, and random bytes
    // barely compress.
    std::string mega(1024 * 1024, '\0');
    std::mt19937 g(7);
    for (auto& c : mega) c = static_cast<char>(g());
    escrever(tmp / "site" / "mega.bin", mega);
    fs::create_directories(tmp / "marcadas");

    // This server, with its request loop on its own thread, in this process.
    auto srv = preview_local::criar_servidor_https(0, cert->cert_pem, ler(cert->caminho_chave));
    if (!srv) {
        std::fprintf(stderr, "servidor: %s\n", srv.error().c_str());
        return 1;
    }
    // Port 0 was requested, so the real port is read back from the server.
    const std::uint16_t porta = (*srv)->porta();
    preview_local::iniciar_laco_servidor(
        preview_local::EstadoServidor{(tmp / "marcadas").string(), (tmp / "site").string(), "", *srv, porta});

    // nginx on its own loopback port, one worker, everything under tmp.
    const std::uint16_t porta_nginx = porta_livre();
    fs::create_directories(tmp / "nginx" / "logs");
    // Points the pid file, logs and temporary folders under `tmp`. `daemon off` keeps the master
    // as the child started here. A high `keepalive_requests` keeps kept-alive runs from being cut
    // by nginx's per-connection request cap.
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\nworker_rlimit_nofile 20000;\npid "
         << (tmp / "nginx/nginx.pid").string() << ";\nerror_log " << (tmp / "nginx/logs/error.log").string()
         << " warn;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
         << "  client_body_temp_path " << (tmp / "nginx/cb").string() << ";\n"
         << "  proxy_temp_path " << (tmp / "nginx/px").string() << ";\n"
         << "  fastcgi_temp_path " << (tmp / "nginx/fc").string() << ";\n"
         << "  uwsgi_temp_path " << (tmp / "nginx/uw").string() << ";\n"
         << "  scgi_temp_path " << (tmp / "nginx/sc").string() << ";\n"
         << "  types { text/html html; }\n  default_type application/octet-stream;\n"
         << "  server {\n    listen 127.0.0.1:" << porta_nginx << " ssl backlog=4096;\n    ssl_protocols TLSv1.2 TLSv1.3;\n"
         << "    ssl_certificate " << cert->caminho_cert << ";\n    ssl_certificate_key " << cert->caminho_chave
         << ";\n    root " << (tmp / "site").string() << ";\n    add_header Cache-Control no-store;\n"
         << "    location / { try_files $uri $uri.html $uri/index.html =404; }\n  }\n}\n";
    escrever(tmp / "nginx" / "nginx.conf", conf.str());
    comum::OpcoesProcesso o;
    // `-p` sets nginx's prefix folder, and `-e` gives the error log used before the configuration
    // is read.
    o.argv = {nginx_bin, "-p", (tmp / "nginx").string() + "/", "-e", (tmp / "nginx/logs/error.log").string(), "-c",
              (tmp / "nginx/nginx.conf").string()};
    // Paired with `kill` on the negated pid, which signals a whole process group, so the master
    // and its worker stop together.
    o.novo_grupo = true;
    o.saida = comum::Saida::nulo();
    o.erro = comum::Saida::nulo();
    auto nginx = comum::iniciar_processo(o);
    if (!nginx) {
        std::fprintf(stderr, "nginx: %s\n", nginx.error().c_str());
        return 1;
    }
    // Polls every 20 ms for up to 10 s until nginx accepts connections.
    auto limite = Relogio::now() + std::chrono::seconds(10);
    while (Relogio::now() < limite && !aceita_conexao(porta_nginx))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // One last check after the deadline decides whether nginx came up.
    if (!aceita_conexao(porta_nginx)) {
        std::fprintf(stderr, "nginx não abriu a porta; veja %s\n", (tmp / "nginx/logs/error.log").c_str());
        ::kill(-nginx->pid, SIGTERM);
        comum::esperar(nginx->pid);
        return 1;
    }

    // The worker is the master's only child.
    pid_t trabalhador = 0;
    {
        // The `children` file lists child pids separated by spaces. `atoi` takes the first one,
        // and with a single worker that is the worker. An empty file gives 0.
        std::string filhos = ler("/proc/" + std::to_string(nginx->pid) + "/task/" + std::to_string(nginx->pid) + "/children");
        trabalhador = static_cast<pid_t>(std::atoi(filhos.c_str()));
    }
    if (trabalhador <= 0) std::fprintf(stderr, "worker do nginx não encontrado: sem tempo de CPU\n");

    // Seven measures: a 1 KB page and a 1 MB file, each with either a new connection per request
    // or kept-alive connections.
    const Medida medidas[] = {
        {"1 KB, conexão nova, 1 conexão", "index.html", 1, true},
        {"1 KB, conexão nova, 16 conexões", "index.html", 16, true},
        {"1 KB, conexão nova, 256 conexões", "index.html", 256, true},
        {"1 KB, mantida, 1 conexão", "index.html", 1, false},
        {"1 KB, mantida, 256 conexões", "index.html", 256, false},
        {"1 MB, mantida, 256 conexões", "mega.bin", 256, false},
        {"1 MB, conexão nova, 256 conexões", "mega.bin", 256, true},
    };
    constexpr std::size_t N = std::size(medidas);
    // One vector of runs per measure for each server: `nossas` for this server and `delas` for
    // nginx.
    std::vector<Corrida> nossas[N], delas[N];

    // The descriptor limit is printed because 256 concurrent connections need at least that many
    // sockets.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    std::printf("wrk contra este servidor e nginx (1 worker), %.0f s por corrida, %d rodadas intercaladas, "
                "medianas; limite de descritores %llu\n",
                segundos, rodadas, static_cast<unsigned long long>(lim.rlim_cur));
    std::fflush(stdout);
    // Warm-up of both.
    for (std::uint16_t p : {porta, porta_nginx}) rodar_wrk(wrk, p, {"", "index.html", 4, false}, 1, 0);

    // Example of the ordering: r=0,i=0 runs this server first; r=0,i=1 runs nginx first; r=1,i=0
    // runs nginx first again.
    for (int r = 0; r < rodadas; ++r)
        for (std::size_t i = 0; i < N; ++i) {
            // Alternate who goes first, so that drift in the machine's load hits both alike.
            bool nosso_primeiro = (r + i) % 2 == 0;
            for (int k = 0; k < 2; ++k) {
                // When this server goes first, k=0 picks it and k=1 picks nginx; otherwise the
                // other way round.
                bool nosso = (k == 0) == nosso_primeiro;
                // Pid 0 makes `cpu_us` read this process's own CPU time, where the server runs.
                Corrida c = rodar_wrk(wrk, nosso ? porta : porta_nginx, medidas[i], segundos, nosso ? 0 : trabalhador);
                (nosso ? nossas : delas)[i].push_back(c);
            }
        }

    std::printf("\n%-36s %12s %12s %7s  %17s %7s   %s\n", "medida", "este (req/s)", "nginx", "razão",
                "CPU/pedido (µs)", "razão", "erros de conexão (este/nginx)");
    // Pulls one field out of each run with the given extractor and returns the median across runs.
    auto med = [](const std::vector<Corrida>& v, auto campo) {
        std::vector<double> x;
        for (auto& c : v) x.push_back(campo(c));
        return mediana(x);
    };
    for (std::size_t i = 0; i < N; ++i) {
        double a = med(nossas[i], [](const Corrida& c) { return c.por_segundo; });
        double b = med(delas[i], [](const Corrida& c) { return c.por_segundo; });
        // Error counts are summed over all runs, not taken as medians.
        long ea = 0, eb = 0, oa = 0, ob = 0;
        for (auto& c : nossas[i]) ea += c.erros_conexao, oa += c.outros_erros;
        for (auto& c : delas[i]) eb += c.erros_conexao, ob += c.outros_erros;
        // CPU per request is worked out per run first, then the median is taken across runs.
        auto por_pedido = [](const Corrida& c) { return c.requisicoes > 0 ? c.cpu_us / c.requisicoes : 0.0; };
        double ca = med(nossas[i], por_pedido), cb = med(delas[i], por_pedido);
        // Each ratio is this server over nginx. A request-rate ratio above 1 means more
        // throughput; a CPU ratio above 1 means more CPU per request. A zero denominator prints 0.
        std::printf("%-36s %12.0f %12.0f %7.2f  %8.0f /%7.0f %7.2f   %ld/%ld (outros erros %ld/%ld)\n", medidas[i].nome, a,
                    b, b > 0 ? a / b : 0.0, ca, cb, cb > 0 ? ca / cb : 0.0, ea, eb, oa, ob);
        // The p99 latency row is printed only for the 16-connection, new-connection measure.
        if (medidas[i].conexoes == 16 && medidas[i].nova_conexao) {
            double pa = med(nossas[i], [](const Corrida& c) { return c.p99_ms; });
            double pb = med(delas[i], [](const Corrida& c) { return c.p99_ms; });
            std::printf("%-36s %10.2fms %10.2fms %7.2f\n", "  latência p99 (16 conexões)", pa, pb, pb > 0 ? pa / pb : 0.0);
        }
    }

    ::kill(-nginx->pid, SIGTERM);
    comum::esperar(nginx->pid);
    (*srv)->parar();
    srv->reset();  // joins the request loop's thread
    // The `error_code` overload keeps a failed removal from throwing at exit.
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
