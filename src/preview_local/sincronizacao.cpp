#include "preview_local/sincronizacao.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <system_error>

#include "casca/app.hpp"
#include "comum/base64.hpp"
#include "comum/digest.hpp"
#include "preview_local/caminhos_seguros.hpp"
#include "preview_local/pastas.hpp"
#include "comum/http.hpp"
#include "preview_local/resposta_sync.hpp"

namespace preview_local {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// ------------------------------------------------------------ writing the site files

struct ArquivosGravados {
    bool reiniciar = false;
    unsigned alteracoes = 0;
    std::vector<std::pair<const std::string*, std::string>> hashes;  // path -> SHA-1, in path order
};

// Writes files[ini, fim) in order; stops at the first failure, with its index.
struct Faixa {
    ArquivosGravados feito;
    std::optional<std::pair<std::size_t, std::string>> erro;
};

// Contents that decode to more than this are decoded, hashed and written in
// pieces, so that no whole copy of a large file is held beside the answer.
// Each such content is checked in full first: a fault in it must fail the
// sync before the file on disk is truncated.
constexpr std::size_t DECODIFICACAO_INTEIRA = 8 * comum::MiB;
constexpr std::size_t PEDACO = 1 * comum::MiB;

// Decodes, writes and hashes one site file; its SHA-1 or the error text.
std::expected<std::string, std::string> gravar_um(GravadorSeguro& site, const std::string& caminho,
                                                  std::string_view b64, std::string& bytes, bool& pasta_existia) {
    if (b64.size() / 4 * 3 <= DECODIFICACAO_INTEIRA) {
        if (auto d = comum::base64_decodificar(b64, bytes); !d) return std::unexpected(std::move(d.error()));
        auto g = site.gravar(caminho, bytes);
        if (!g) return std::unexpected(std::move(g.error()));
        pasta_existia = *g;
        return comum::sha1_hex(bytes);
    }
    if (auto d = comum::base64_decodificar_em_partes(b64, PEDACO, [](std::string_view) {}); !d)
        return std::unexpected(std::move(d.error()));
    auto arq = site.abrir(caminho);
    if (!arq) return std::unexpected(std::move(arq.error()));
    pasta_existia = arq->pasta_existia;
    comum::Sha1Incremental sha;
    std::optional<std::string> erro;
    (void)comum::base64_decodificar_em_partes(b64, PEDACO, [&](std::string_view pedaco) {
        if (erro) return;
        sha.atualizar(pedaco);
        if (auto e = escrever_tudo(arq->fd, pedaco); !e) erro = std::move(e.error());
    });
    if (erro) return std::unexpected(std::move(*erro));
    if (auto f = fechar_gravado(std::move(arq->fd)); !f) return std::unexpected(std::move(f.error()));
    return sha.hex_final();
}

Faixa gravar_faixa(const fs::path& raiz, const std::vector<ParJson>& files, std::size_t ini, std::size_t fim) {
    Faixa f;
    GravadorSeguro site(raiz);
    std::string reserva, bytes;
    for (std::size_t i = ini; i < fim; ++i) {
        const auto& [caminho, valor] = files[i];
        if (!caminho_aceito(caminho)) continue;  // a path that would leave the site folder is skipped
        bool pasta_existia = true;
        auto hash = gravar_um(site, caminho, conteudo(valor, reserva), bytes, pasta_existia);
        if (!hash) {
            f.erro.emplace(i, std::move(hash.error()));
            return f;
        }
        if (!pasta_existia) f.feito.reiniciar = true;  // the file's folder did not exist yet
        f.feito.hashes.emplace_back(&caminho, std::move(*hash));
        if (caminho_reinicia(caminho)) f.feito.reiniciar = true;
        ++f.feito.alteracoes;
    }
    return f;
}

// Whether no two paths name the same file ("a\\b" and "a/b", "./x" and "x"):
// such a pair must be written one after the other, the later one last.
bool sem_nomes_do_mesmo_arquivo(const std::vector<ParJson>& files) {
    std::unordered_set<std::string> vistos;
    vistos.reserve(files.size());
    for (const auto& f : files) {
        std::string normal;
        normal.reserve(f.chave.size());
        std::size_t i = 0;
        const std::string& c = f.chave;
        while (i <= c.size()) {
            std::size_t j = c.find_first_of("/\\", i);
            if (j == std::string::npos) j = c.size();
            std::string_view parte(c.data() + i, j - i);
            if (!parte.empty() && parte != ".") {
                normal += parte;
                normal += '/';
            }
            i = j + 1;
        }
        if (!vistos.insert(std::move(normal)).second) return false;
    }
    return true;
}

// The work of a file, in bytes of its content plus a fixed part for the
// calls that every file costs (open, write, close).
constexpr std::size_t CUSTO_FIXO_ARQUIVO = 16 * 1024;
// Below this much work one thread writes everything. Decoding and hashing a
// file cost about as much as writing it, so a second thread pays already
// from about a megabyte.
constexpr std::size_t TRABALHO_POR_ESCRITOR = 1 * comum::MiB;
constexpr std::size_t MAXIMO_ESCRITORES = 4;

std::size_t custo_arquivo(const ParJson& f) { return f.valor.bruto.size() + CUSTO_FIXO_ARQUIVO; }

// The site files in path order, as if one by one: a large answer is written
// by a few threads, each taking a contiguous run of paths holding about the
// same number of bytes. Each run stops at its own first failure and the
// failure of the lowest path is the sync's, so the outcome is that of writing
// them in order (a few files after a failed one may have been written too, as
// files before it are).
std::expected<ArquivosGravados, std::string> gravar_arquivos_site(const fs::path& raiz,
                                                                  const std::vector<ParJson>& files) {
    const std::size_t n = files.size();
    std::size_t total = 0;
    for (const auto& f : files) total += custo_arquivo(f);
    std::size_t escritores = std::clamp<std::size_t>(total / TRABALHO_POR_ESCRITOR, 1,
                                                     std::clamp<std::size_t>(n, 1, MAXIMO_ESCRITORES));
    if (escritores > 1 && !sem_nomes_do_mesmo_arquivo(files)) escritores = 1;
    // Run k starts after the first file where the work so far reaches k shares of the total.
    std::vector<std::size_t> limites(escritores + 1, n);
    limites[0] = 0;
    {
        std::size_t k = 1, acumulado = 0;
        for (std::size_t i = 0; i < n && k < escritores; ++i) {
            acumulado += custo_arquivo(files[i]);
            while (k < escritores && acumulado * escritores >= total * k) limites[k++] = i + 1;
        }
    }
    std::vector<Faixa> faixas(escritores);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < escritores; ++k) {
        const std::size_t ini = limites[k], fim = limites[k + 1];
        auto trabalho = [&, k, ini, fim] { faixas[k] = gravar_faixa(raiz, files, ini, fim); };
        if (k + 1 == escritores) {
            trabalho();  // the last run on this thread
            continue;
        }
        try {
            threads.emplace_back(trabalho);
        } catch (const std::system_error&) {
            trabalho();  // no thread to spare: this one writes it
        }
    }
    for (auto& t : threads) t.join();

    const std::pair<std::size_t, std::string>* primeiro = nullptr;
    for (const auto& f : faixas)
        if (f.erro && (!primeiro || f.erro->first < primeiro->first)) primeiro = &*f.erro;
    if (primeiro) return std::unexpected(primeiro->second);
    ArquivosGravados todos;
    for (auto& f : faixas) {
        todos.reiniciar = todos.reiniciar || f.feito.reiniciar;
        todos.alteracoes += f.feito.alteracoes;
        for (auto& h : f.feito.hashes) todos.hashes.push_back(std::move(h));
    }
    return todos;
}

// Giving a large answer's memory back to the system takes tens of
// milliseconds that nobody needs to wait for: a thread of its own does it.
// Without a thread to spare it is given back here.
constexpr std::size_t LIBERAR_AO_LADO = 16 * comum::MiB;

void liberar_ao_lado(std::string&& texto) {
    if (texto.capacity() < LIBERAR_AO_LADO) return;
    try {
        std::thread([t = std::move(texto)] {}).detach();
    } catch (const std::system_error&) {
        // no thread: the text was given back here, with the thread that did not start
    }
}

}  // namespace

std::string corpo_pedido(const MapaHashes& hashes) {
    Json h = Json::object();
    for (const auto& [k, v] : hashes) h[k] = v;
    return Json{{"hashes", std::move(h)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool caminho_reinicia(std::string_view p) {
    static constexpr std::array<std::string_view, 6> exatos = {"package.json",  "app/app.vue",    "app/error.vue",
                                                               "nuxt.config.ts", "nuxt.config.js", "app/app.config.ts"};
    static constexpr std::array<std::string_view, 4> prefixos = {"app/plugins/", "app/middleware/", "modules/",
                                                                 "app/layouts/"};
    for (auto e : exatos)
        if (p == e) return true;
    for (auto e : prefixos)
        if (p.starts_with(e)) return true;
    return false;
}

std::expected<ResultadoSync, std::string> sincronizar_projeto(casca::App& app, const std::string& id) {
    return sincronizar_projeto(obter_estado(app), id);
}

std::expected<ResultadoSync, std::string> sincronizar_projeto(Estado& estado, const std::string& id) {
    auto trava = estado.trancar_sincronizacao();

    auto acesso = estado.acesso_sincronizacao(id);
    if (!acesso) return std::unexpected(std::string("site não ligado"));
    const std::string& api = acesso->api;
    const std::string& token = acesso->token;
    MapaHashes atuais = std::move(acesso->hashes);

    const fs::path raiz_site = resolver_pasta_site(id);
    const fs::path raiz_marcadas = resolver_pasta_marcadas(id);

    MapaHashes novos_locais;
    std::string modo, raiz;
    ResultadoSync r;
    unsigned trocas = 0;

    // One client for the whole sync: its connection stays open between the exchanges.
    auto cliente = comum::criar_cliente_http();
    if (!cliente) return std::unexpected(cliente.error());

    for (;;) {
        comum::PedidoHttp pedido;
        pedido.metodo = "POST";
        pedido.url = api + "/projects/" + id + "/local";
        pedido.cabecalhos.emplace_back("content-type", "application/json");
        pedido.limite_resposta = comum::LIMITE_RESPOSTA_SYNC;
        comum::anexar_token(pedido, token);
        ++trocas;
        pedido.corpo = corpo_pedido(atuais);

        auto resposta = cliente->enviar(pedido);
        if (!resposta) return std::unexpected(resposta.error());
        auto lida = ler_resposta(resposta->status, resposta->corpo);
        if (!lida) return std::unexpected(std::move(lida.error()));
        DiferencaBruta& dif = lida->dif;

        modo = dif.modo;
        raiz = dif.raiz;

        // Site files: each one decoded, written and hashed.
        auto gravados = gravar_arquivos_site(raiz_site, dif.files);
        if (!gravados) return std::unexpected(gravados.error());
        for (auto& [caminho, hash] : gravados->hashes) novos_locais[*caminho] = std::move(hash);
        r.reiniciar = r.reiniciar || gravados->reiniciar;
        r.alteracoes += gravados->alteracoes;

        std::string reserva, bytes;
        GravadorSeguro marcadas(raiz_marcadas);
        for (const auto& [caminho, valor] : dif.marcadas) {
            if (!comum::base64_decodificar(conteudo(valor, reserva), bytes)) continue;
            (void)marcadas.gravar(caminho, bytes);
        }

        for (const auto& caminho : dif.remove) {
            // Removal never follows a symbolic link below either root; errors
            // (a missing file included) are ignored.
            if (caminho_aceito(caminho)) {
                (void)remover_arquivo_seguro(raiz_site, caminho);
                (void)remover_arquivo_seguro(raiz_marcadas, caminho);
            }
            ++r.alteracoes;
        }

        atuais = std::move(dif.hashes);
        liberar_ao_lado(std::move(resposta->corpo));
        if (dif.completo || trocas >= 20) break;
    }

    estado.concluir_sincronizacao(id, std::move(atuais), std::move(modo), std::move(raiz), novos_locais);
    return r;
}

}  // namespace preview_local
