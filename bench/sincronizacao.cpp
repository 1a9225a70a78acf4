// A project's sync in one exchange with the builder API (an HTTPS server on
// 127.0.0.1 answering with every file in base64), beside the same work done by
// hand: the same answer fetched, then the files written straight to disk.
// Three sets of files: a few large ones, a few small ones, many small ones.
// Then the memory the process grows by during a sync of a gzip bomb and of
// one very large file, each in a process of its own. Prints figures only.
//
//   bench_sincronizacao [runs, default 5]
//
// Needs a test build: the HTTP client trusts the local certificate only
// through SELV_CA_EXTRA, which a release build ignores.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "comum/ajustes.hpp"
#include "comum/base64.hpp"
#include "comum/digest.hpp"
#include "preview_local/estado.hpp"
#include "comum/http.hpp"
#include "comum/processo.hpp"
#include "preview_local/resposta_sync.hpp"
#include "fixtures/servidor_bruto.hpp"
#include "preview_local/sincronizacao.hpp"
#include "tls_local/tls_local.hpp"
#include "fixtures/gzip.hpp"

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

constexpr auto ORCAMENTO = std::chrono::seconds(120);  // per set of files: the runs stop once this is spent

double ms_desde(Relogio::time_point t) { return std::chrono::duration<double, std::milli>(Relogio::now() - t).count(); }

double mediana(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string projeto(int n) {
    char b[32];
    std::snprintf(b, sizeof b, "%024x", 0xbe00 + n);
    return b;
}

// A number from /proc/self/status ("VmRSS", "VmHWM"), in KiB.
long status_kib(const char* campo) {
    std::ifstream f("/proc/self/status");
    std::string linha;
    const std::string prefixo = std::string(campo) + ":";
    while (std::getline(f, linha))
        if (linha.starts_with(prefixo)) return std::atol(linha.c_str() + prefixo.size());
    return -1;
}

// One sync against a plain server in this process, measuring how much the
// process grows beyond what it held before (the answer, prepared in advance,
// included in that). Prints "MiB <growth> <outcome>".
int medir_memoria(const std::string& caso, const fs::path& raiz) {
    ::setenv("XDG_DATA_HOME", (raiz / "dados").c_str(), 1);
    std::string corpo, cabeca;
    if (caso == "bomba") {
        // 2 MB of gzip that inflate to 2 GiB.
        corpo = teste::gzip_de_zeros(std::size_t{2} << 30);
        cabeca = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                 std::to_string(corpo.size()) + "\r\nConnection: close\r\n\r\n";
    } else {
        // One 300 MB file, its base64 written in pieces so that the raw bytes are never whole.
        const std::size_t tamanho = 300'000'000;
        std::string b64;
        b64.reserve((tamanho + 2) / 3 * 4);
        std::mt19937_64 g(7);
        std::string pedaco(3 << 20, '\0');
        for (std::size_t feito = 0; feito < tamanho; feito += pedaco.size()) {
            pedaco.resize(std::min(pedaco.size(), tamanho - feito));
            for (auto& c : pedaco) c = static_cast<char>(g());
            b64 += comum::base64_codificar(pedaco);
        }
        corpo = R"({"body":{"modo":"html","files":{"grande.bin":")" + b64 + R"("},"hashes":{}}})";
        std::string().swap(b64);
        cabeca = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(corpo.size()) +
                 "\r\nConnection: close\r\n\r\n";
    }
    teste::ServidorBruto srv([&](int fd, std::atomic<std::size_t>& n) {
        if (teste::ServidorBruto::mandar(fd, cabeca, n)) teste::ServidorBruto::mandar(fd, corpo, n);
    });
    preview_local::Estado estado;
    const std::string id = projeto(900);
    estado.pedir_inicio(id, srv.base(), "");
    // The peak starts from what the process holds now.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long antes = status_kib("VmRSS");
    auto r = preview_local::sincronizar_projeto(estado, id);
    const long pico = status_kib("VmHWM");
    std::printf("MiB %.0f %s\n", (pico - antes) / 1024.0, r ? "ok" : r.error().c_str());
    return 0;
}

struct Conjunto {
    const char* nome;
    int arquivos;
    std::size_t tamanho;
};

}  // namespace

int main(int argc, char** argv) {
    std::string modelo = (fs::temp_directory_path() / "selv-bench-sync-XXXXXX").string();
    if (!mkdtemp(modelo.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path raiz = modelo;
    struct Limpar {
        fs::path p;
        ~Limpar() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } limpar{raiz};
    if (argc > 2 && std::string(argv[1]) == "--memoria") return medir_memoria(argv[2], raiz);

    const int rodadas = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!ajustes::build_teste()) {
        std::printf("build without SELV_BUILD_TESTE: the local certificate cannot be trusted; nothing measured\n");
        return 0;
    }
    ::setenv("XDG_DATA_HOME", (raiz / "dados").c_str(), 1);
    auto cert = tls_local::carregar_ou_gerar((raiz / "tls").string());
    if (!cert) {
        std::fprintf(stderr, "certificado: %s\n", cert.error().c_str());
        return 1;
    }
    ::setenv("SELV_CA_EXTRA", cert->caminho_cert.c_str(), 1);

    // The answer of the set being measured.
    std::string resposta;
    // With the type written exactly "application/json" cpp-httplib would
    // compress the answer with brotli at its slowest setting (the client accepts
    // any encoding), and the figure would be the fixture's compressor: the
    // charset parameter keeps the answer as it is.
    httplib::SSLServer srv(cert->caminho_cert.c_str(), cert->caminho_chave.c_str());
    // The answer is sent from the prepared text, not copied into each response
    // first: the figure is the client's, not the fixture's copying.
    srv.Post(R"(/projects/([^/]+)/local)", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(resposta.size(), "application/json; charset=utf-8",
                                 [&](std::size_t desde, std::size_t n, httplib::DataSink& sink) {
                                     return sink.write(resposta.data() + desde, std::min<std::size_t>(n, 1 << 20));
                                 });
    });
    const int porta = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string api = "https://127.0.0.1:" + std::to_string(porta);

    std::printf("one sync exchange against doing the same by hand (the same answer fetched by the same HTTP\n"
                "client, then the files written straight to disk); %d interleaved runs, medians and ranges\n\n",
                rodadas);
    const Conjunto conjuntos[] = {
        {"20 x 5 MB", 20, 5'000'000},
        {"100 x 4 KB", 100, 4096},
        {"2,000 x 4 KB", 2000, 4096},
    };
    bool falhou = false;
    int rodada_global = 0;
    for (const auto& conj : conjuntos) {
        // The files: random bytes, 100 to a folder.
        std::mt19937_64 g(42);
        std::vector<std::pair<std::string, std::string>> conteudo;
        conteudo.reserve(conj.arquivos);
        Json files = Json::object(), hashes = Json::object();
        for (int i = 0; i < conj.arquivos; ++i) {
            char nome[64];
            std::snprintf(nome, sizeof nome, "pasta%02d/arquivo%05d.bin", i / 100, i);
            std::string bytes(conj.tamanho, '\0');
            for (auto& c : bytes) c = static_cast<char>(g());
            files[nome] = comum::base64_codificar(bytes);
            hashes[nome] = "h" + std::to_string(i);
            conteudo.emplace_back(nome, std::move(bytes));
        }
        resposta =
            Json{{"body", {{"modo", "html"}, {"raiz", ""}, {"files", files}, {"hashes", hashes}, {"completo", true}}}}
                .dump();
        files = Json();

        std::vector<double> t_sync, t_direto, t_troca, razoes;
        const auto limite = Relogio::now() + ORCAMENTO;
        for (int r = 0; r < rodadas && Relogio::now() < limite && !falhou; ++r, ++rodada_global) {
            // Writing the same files straight to disk, folders included.
            const fs::path destino = raiz / "direto" / std::to_string(rodada_global);
            auto t0 = Relogio::now();
            for (const auto& [nome, bytes] : conteudo) {
                fs::path p = destino / nome;
                fs::create_directories(p.parent_path());
                std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
            const double direto = ms_desde(t0);

            // The exchange alone: request, answer over TLS, nothing written.
            double troca = 0;
            {
                auto cliente = comum::criar_cliente_http();
                comum::PedidoHttp p;
                p.metodo = "POST";
                p.url = api + "/projects/" + projeto(rodada_global) + "/local";
                p.corpo = R"({"hashes":{}})";
                p.limite_resposta = comum::LIMITE_RESPOSTA_SYNC;
                auto t1 = Relogio::now();
                auto resp = cliente ? cliente->enviar(p) : std::unexpected(cliente.error());
                troca = ms_desde(t1);
                if (!resp || resp->corpo.size() != resposta.size()) {
                    std::printf("exchange failed: %s\n", resp ? "short answer" : resp.error().c_str());
                    falhou = true;
                    break;
                }
            }

            // The whole sync of a fresh project.
            preview_local::Estado estado;
            const std::string id = projeto(rodada_global);
            estado.pedir_inicio(id, api, "t");
            auto t2 = Relogio::now();
            auto res = preview_local::sincronizar_projeto(estado, id);
            const double sync = ms_desde(t2);
            if (!res || res->alteracoes != static_cast<unsigned>(conj.arquivos)) {
                std::printf("sync failed: %s\n", res ? "wrong change count" : res.error().c_str());
                falhou = true;
                break;
            }
            t_direto.push_back(direto);
            t_troca.push_back(troca);
            t_sync.push_back(sync);
            razoes.push_back(sync / (troca + direto));
        }
        if (falhou || t_sync.empty()) break;
        std::printf("%s (answer %.1f MB), %zu runs\n", conj.nome, resposta.size() / 1e6, t_sync.size());
        std::printf("  direct write:            %8.1f ms\n", mediana(t_direto));
        std::printf("  exchange only:           %8.1f ms\n", mediana(t_troca));
        std::printf("  whole sync:              %8.1f ms\n", mediana(t_sync));
        std::printf("  sync / by hand:          %8.2f x   (runs %.2f to %.2f)\n", mediana(razoes),
                    *std::min_element(razoes.begin(), razoes.end()), *std::max_element(razoes.begin(), razoes.end()));

        // Where the sync's own time goes: its steps one after the other on the same answer text
        // (the reader checks a large answer beside reading it, on two threads).
        std::vector<double> e_leitura, e_b64, e_sha;
        for (std::size_t r = 0; r < t_sync.size(); ++r) {
            auto t0 = Relogio::now();
            auto lida = preview_local::ler_resposta(200, resposta);
            e_leitura.push_back(ms_desde(t0));
            if (!lida || lida->copia) {
                std::printf("the answer was not read in place\n");
                falhou = true;
                break;
            }
            const auto& dif = lida->dif;
            std::string bytes, reserva;
            double b64 = 0, sha = 0;
            for (const auto& f : dif.files) {
                t0 = Relogio::now();
                (void)comum::base64_decodificar(preview_local::conteudo(f.valor, reserva), bytes);
                b64 += ms_desde(t0);
                t0 = Relogio::now();
                (void)comum::sha1_hex(bytes);
                sha += ms_desde(t0);
            }
            e_b64.push_back(b64);
            e_sha.push_back(sha);
        }
        std::printf("  steps: reading the answer (its JSON check included) %.1f ms; on one thread, base64 %.1f ms, "
                    "SHA-1 %.1f ms\n\n",
                    mediana(e_leitura), mediana(e_b64), mediana(e_sha));
        std::error_code ec;
        fs::remove_all(raiz / "direto", ec);
        fs::remove_all(raiz / "dados", ec);
    }
    srv.stop();
    t.join();
    if (falhou) return 1;

    // Memory: each case in a process of its own, so that peaks do not mix.
    std::printf("memory: growth of the process during one sync (limit of a sync answer %s)\n",
                comum::texto_tamanho(comum::LIMITE_RESPOSTA_SYNC).c_str());
    std::error_code ec;
    const fs::path eu = fs::read_symlink("/proc/self/exe", ec);
    for (const char* caso : {"bomba", "grande"}) {
        comum::OpcoesProcesso o;
        o.argv = {eu.string(), "--memoria", caso};
        o.erro = comum::Saida::nulo();
        auto r = comum::executar(o);
        std::string saida = r ? r->saida : r.error();
        while (!saida.empty() && saida.back() == '\n') saida.pop_back();
        std::printf("  %-44s %s\n",
                    std::string(caso) == "bomba" ? "2 MB gzip answer inflating to 2 GiB:" : "one 300 MB file in the answer:",
                    saida.c_str());
    }
    return 0;
}
