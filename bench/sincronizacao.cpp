// A project's sync of many small files in one exchange with the builder API
// (an HTTPS server on 127.0.0.1 answering with every file in base64), beside
// writing the same files straight to disk. Prints figures only.
//
//   bench_sincronizacao [files, default 2000] [runs, default 5]
//
// Needs a test build: the HTTP client trusts the local certificate only
// through SELV_CA_EXTRA, which a release build ignores.
#include <httplib.h>
#include <stdlib.h>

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
#include "preview_local/caminhos_seguros.hpp"
#include "preview_local/estado.hpp"
#include "comum/http.hpp"
#include "preview_local/resposta_sync.hpp"
#include "preview_local/sincronizacao.hpp"
#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

constexpr std::size_t TAMANHO = 4096;
constexpr auto ORCAMENTO = std::chrono::seconds(90);  // the runs stop once this is spent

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

}  // namespace

int main(int argc, char** argv) {
    const int arquivos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rodadas = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!ajustes::build_teste()) {
        std::printf("build without SELV_BUILD_TESTE: the local certificate cannot be trusted; nothing measured\n");
        return 0;
    }

    std::string modelo = (fs::temp_directory_path() / "selv-bench-sync-XXXXXX").string();
    if (!mkdtemp(modelo.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path raiz = modelo;
    ::setenv("XDG_DATA_HOME", (raiz / "dados").c_str(), 1);
    auto cert = tls_local::carregar_ou_gerar((raiz / "tls").string());
    if (!cert) {
        std::fprintf(stderr, "certificado: %s\n", cert.error().c_str());
        return 1;
    }
    ::setenv("SELV_CA_EXTRA", cert->caminho_cert.c_str(), 1);

    // The files: random bytes, 100 to a folder.
    std::mt19937_64 g(42);
    std::vector<std::pair<std::string, std::string>> conteudo;
    conteudo.reserve(arquivos);
    Json files = Json::object(), hashes = Json::object();
    for (int i = 0; i < arquivos; ++i) {
        char nome[64];
        std::snprintf(nome, sizeof nome, "pasta%02d/arquivo%05d.bin", i / 100, i);
        std::string bytes(TAMANHO, '\0');
        for (auto& c : bytes) c = static_cast<char>(g());
        files[nome] = comum::base64_codificar(bytes);
        hashes[nome] = "h" + std::to_string(i);
        conteudo.emplace_back(nome, std::move(bytes));
    }
    const std::string resposta =
        Json{{"body", {{"modo", "html"}, {"raiz", ""}, {"files", files}, {"hashes", hashes}, {"completo", true}}}}
            .dump();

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

    std::printf("%d files of %zu bytes in one exchange (answer %.1f MB), %d runs\n", arquivos, TAMANHO,
                resposta.size() / 1e6, rodadas);

    std::vector<double> t_sync, t_direto, t_troca;
    const auto limite = Relogio::now() + ORCAMENTO;
    bool falhou = false;
    for (int r = 0; r < rodadas && Relogio::now() < limite && !falhou; ++r) {
        // Writing the same files straight to disk, folders included.
        const fs::path destino = raiz / "direto" / std::to_string(r);
        auto t0 = Relogio::now();
        for (const auto& [nome, bytes] : conteudo) {
            fs::path p = destino / nome;
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        t_direto.push_back(ms_desde(t0));

        // The exchange alone: request, answer over TLS, nothing written.
        {
            auto cliente = comum::criar_cliente_http();
            comum::PedidoHttp p;
            p.metodo = "POST";
            p.url = api + "/projects/" + projeto(r) + "/local";
            p.corpo = R"({"hashes":{}})";
            auto t1 = Relogio::now();
            auto resp = cliente ? cliente->enviar(p) : std::unexpected(cliente.error());
            t_troca.push_back(ms_desde(t1));
            if (!resp || resp->corpo.size() != resposta.size()) {
                std::printf("exchange failed: %s\n", resp ? "short answer" : resp.error().c_str());
                falhou = true;
                break;
            }
        }

        // The whole sync of a fresh project.
        preview_local::Estado estado;
        const std::string id = projeto(r);
        {
            auto mapa = estado.sessoes.trancar();
            auto& s = (*mapa)[id];
            s.api = api;
            s.token = "t";
        }
        auto t2 = Relogio::now();
        auto res = preview_local::sincronizar_projeto(estado, id);
        t_sync.push_back(ms_desde(t2));
        if (!res || res->alteracoes != static_cast<unsigned>(arquivos)) {
            std::printf("sync failed: %s\n", res ? "wrong change count" : res.error().c_str());
            falhou = true;
        }
    }

    // Where the sync's own time goes: its steps one after the other on the same
    // answer text (medians of the runs).
    std::vector<double> e_valida, e_extrai, e_b64, e_gravar, e_sha, e_velho_json;
    if (!falhou) {
        for (int r = 0; r < static_cast<int>(t_sync.size()); ++r) {
            auto t0 = Relogio::now();
            const bool valida = preview_local::validar_json(resposta) == preview_local::ValidacaoJson::valido;
            e_valida.push_back(ms_desde(t0));
            t0 = Relogio::now();
            auto dif = preview_local::ler_diferenca_bruta(resposta);
            e_extrai.push_back(ms_desde(t0));
            if (!valida || !dif) {
                std::printf("the answer was not read in place\n");
                falhou = true;
                break;
            }
            std::vector<std::string> bytes(dif->files.size());
            std::string reserva;
            t0 = Relogio::now();
            for (std::size_t i = 0; i < dif->files.size(); ++i)
                (void)comum::base64_decodificar(preview_local::conteudo(dif->files[i].valor, reserva), bytes[i]);
            e_b64.push_back(ms_desde(t0));
            {
                preview_local::GravadorSeguro g(raiz / "etapas" / std::to_string(r));
                t0 = Relogio::now();
                for (std::size_t i = 0; i < dif->files.size(); ++i) (void)g.gravar(dif->files[i].chave, bytes[i]);
                e_gravar.push_back(ms_desde(t0));
            }
            t0 = Relogio::now();
            for (const auto& b : bytes) (void)comum::sha1_hex(b);
            e_sha.push_back(ms_desde(t0));
            // The document reader, which now reads only unusual answers.
            t0 = Relogio::now();
            (void)preview_local::ler_resposta_sync(resposta);
            e_velho_json.push_back(ms_desde(t0));
        }
    }

    srv.stop();
    t.join();
    std::error_code ec;
    fs::remove_all(raiz, ec);
    if (falhou || t_sync.empty()) return 1;

    const double sync = mediana(t_sync), direto = mediana(t_direto), troca = mediana(t_troca);
    std::printf("runs measured:              %zu\n", t_sync.size());
    std::printf("direct write (median):      %8.1f ms\n", direto);
    std::printf("exchange only (median):     %8.1f ms\n", troca);
    std::printf("whole sync (median):        %8.1f ms\n", sync);
    std::printf("sync / direct write:        %8.2f x   (goal: at most %s)\n", sync / direto,
                arquivos >= 1000 ? "2x" : "4x");
    std::printf("sync minus exchange / direct: %6.2f x\n", (sync - troca) / direto);
    std::printf("steps of one sync (medians):\n");
    std::printf("  check the answer as JSON: %8.1f ms\n", mediana(e_valida));
    std::printf("  find the Diferenca:       %8.1f ms\n", mediana(e_extrai));
    std::printf("  base64 decoding:          %8.1f ms\n", mediana(e_b64));
    std::printf("  safe writes:              %8.1f ms\n", mediana(e_gravar));
    std::printf("  SHA-1 of the contents:    %8.1f ms\n", mediana(e_sha));
    std::printf("  (document reader, for unusual answers: %.1f ms)\n", mediana(e_velho_json));
    return 0;
}
