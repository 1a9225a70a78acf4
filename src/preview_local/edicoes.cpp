/*
 * Watches a project's site folder and uploads local edits to the site. Watcher events for created
 * or modified regular files are turned into "/"-separated paths relative to the folder, filtered
 * by the ignore rules and queued once each. A blocking-pool thread takes the whole queue once
 * edits have gone quiet and sends the changed, valid UTF-8 files in one PUT, recording their
 * hashes on success. The thread holds only a weak link to its watcher and ends when the runtime
 * closes or the project's registered watcher is no longer that one.
 */
#include "preview_local/edicoes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <array>
#include <thread>

#include <nlohmann/json.hpp>

#include "casca/app.hpp"
#include "casca/componentes/notificacao/notificacao.hpp"
#include "casca/runtime.hpp"
#include "comum/digest.hpp"
#include "comum/json.hpp"
#include "comum/texto.hpp"
#include "preview_local/caminhos_seguros.hpp"
#include "preview_local/pastas.hpp"
#include "comum/http.hpp"

namespace fs = std::filesystem;

namespace preview_local {

namespace {

// Live upload threads: raised before the job is handed to the runtime, lowered when the thread
// ends or the hand-off fails.
std::atomic<std::size_t> g_threads_envio{0};

constexpr std::array<std::string_view, 8> NOMES_IGNORADOS = {".git",    ".nuxt",   ".data",     ".idea",
                                                             ".output", ".vscode", ".DS_Store", "node_modules"};

// Calls f on each "/"-separated component in order and stops at the first true; "a/node_modules/b"
// tests "a", then "node_modules" and returns true. An empty path tests "" once, and "a//b" yields
// an empty middle component.
template <class F>
bool algum_componente(std::string_view relativo, F&& f) {
    std::size_t i = 0;
    for (;;) {
        auto j = relativo.find('/', i);
        if (f(relativo.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i))) return true;
        if (j == std::string_view::npos) return false;
        i = j + 1;
    }
}

bool nome_ignorado(std::string_view c) {
    return std::find(NOMES_IGNORADOS.begin(), NOMES_IGNORADOS.end(), c) != NOMES_IGNORADOS.end();
}

// The path's remainder below the folder ("/" separators), or nothing when the
// path does not lie inside it. Both are compared in their normal form,
// component by component: the watcher reports normalised paths, and the
// folder may be named with "." or ".." in it.
std::optional<std::string> relativo_a(const fs::path& pasta, const fs::path& caminho) {
    // Normal form turns "site/./x/../y" into "site/y", so both sides compare equal however they
    // were spelled.
    const fs::path p = pasta.lexically_normal();
    const fs::path c_normal = caminho.lexically_normal();
    auto c = c_normal.begin();
    for (const auto& parte : p) {
        if (parte.empty()) continue;  // a trailing separator
        // Comparison is by whole component, so "/a/bc" is not under "/a/b" as a plain string
        // prefix test would say.
        if (c == c_normal.end() || *c != parte) return std::nullopt;
        ++c;
    }
    // The folder itself yields an empty string, which the caller skips.
    std::string r;
    for (; c != c_normal.end(); ++c) {
        if (c->empty()) continue;
        if (!r.empty()) r += '/';
        r += c->string();
    }
    r = comum::utf8_com_perdas(r);
    std::replace(r.begin(), r.end(), '\\', '/');
    return r;
}

// lstat does not follow links, so a symlink, even to a file, is not regular and is never queued.
bool arquivo_regular(const fs::path& p) {
    struct stat s {};
    return ::lstat(p.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

void relatar_erro(const std::string& erro) {
    comum::log_linha("[preview local] ", "enviar edições: " + erro);
    (void)casca::notificacao::mostrar("Selvarine", erro);
}

// Whether the watcher that the thread serves is still the project's.
bool ainda_vigiado(Estado& estado, const std::string& id, const std::weak_ptr<void>& vigia) {
    // lock fails once the watcher has been destroyed; otherwise the registry must still hold this
    // very watcher for the id.
    auto proprio = vigia.lock();
    return proprio && estado.observador_atual(id, proprio);
}

}  // namespace

// A root-level "package-lock.json" matches only as the whole path; ".log" and ".env" rules apply
// to the full relative path, so "a/.env" is not caught by starts_with.
bool caminho_ignorado(std::string_view relativo) {
    if (algum_componente(relativo, nome_ignorado)) return true;
    if (relativo.size() > 3 && (relativo.ends_with(".log") || relativo.starts_with(".env"))) return true;
    return relativo == "package-lock.json";
}

// Folders are judged only by component names, so the watcher's folder filter never drops a folder
// for a ".log" suffix.
bool pasta_ignorada(std::string_view relativo) { return algum_componente(relativo, nome_ignorado); }

// Only creations and modifications count; deletions, other event kinds and events with an error
// add nothing. The queue lock is held for the whole event.
void receber_evento_arquivo(const fs::path& pasta_site, FilaEdicoes& fila, const comum::EventoArquivo& evento) {
    if (evento.erro) return;
    if (evento.tipo != comum::TipoEventoArquivo::criacao && evento.tipo != comum::TipoEventoArquivo::modificacao)
        return;
    auto lk = fila.trava.trancar();
    for (const auto& caminho : evento.caminhos) {
        auto rel = relativo_a(pasta_site, caminho);
        if (!rel) {
            comum::log_linha("[preview local] ", "evento fora da pasta do site ignorado: " +
                                                     comum::utf8_com_perdas(caminho.string()));
            continue;
        }
        if (rel->empty()) continue;
        if (caminho_ignorado(*rel)) continue;
        if (!arquivo_regular(caminho)) continue;
        if (std::find(fila.caminhos.begin(), fila.caminhos.end(), *rel) == fila.caminhos.end())
            fila.caminhos.push_back(*rel);
        // Each accepted path restarts the quiet period, so a burst of saves delays the upload
        // until it stops.
        fila.ultima_mudanca = std::chrono::steady_clock::now();
    }
}

// Only the first MAXIMO_CAMINHOS_LOTE paths are read. A file is skipped when unreadable, when its
// SHA-1 matches the last known hash, when it exceeds MAXIMO_BYTES_EDICAO or when it is not valid
// UTF-8. Every failure is logged and notified before it is returned.
std::expected<void, std::string> enviar_lote(Estado& estado, const std::string& id, const fs::path& pasta_site,
                                             std::vector<std::string> caminhos) {
    auto falhar = [](std::string erro) -> std::expected<void, std::string> {
        relatar_erro(erro);
        return std::unexpected(std::move(erro));
    };
    auto acesso = estado.acesso_envio(id);
    if (!acesso) return falhar("site não ligado");
    const MapaHashes& conhecidos = acesso->hashes;

    nlohmann::json arquivos = nlohmann::json::object();
    MapaHashes novos;
    const std::size_t n = std::min(caminhos.size(), MAXIMO_CAMINHOS_LOTE);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& rel = caminhos[i];
        auto conteudo = ler_arquivo_na_raiz(pasta_site, rel);
        if (!conteudo) continue;
        std::string hash = comum::sha1_hex(*conteudo);
        if (auto it = conhecidos.find(rel); it != conhecidos.end() && it->second == hash) continue;
        if (conteudo->size() > MAXIMO_BYTES_EDICAO) continue;
        if (!comum::utf8_valido(*conteudo)) continue;
        arquivos[rel] = std::move(*conteudo);
        novos[rel] = std::move(hash);
    }
    // Nothing changed: no request and no notification.
    if (arquivos.empty()) return {};

    auto cliente = comum::criar_cliente_http();
    if (!cliente) return falhar(cliente.error());
    comum::PedidoHttp pedido;
    pedido.metodo = "PUT";
    pedido.url = acesso->api + "/projects/" + id + "/files";
    pedido.cabecalhos.emplace_back("content-type", "application/json");
    comum::anexar_token(pedido, acesso->token);
    nlohmann::json corpo = {{"files", std::move(arquivos)}, {"message", MENSAGEM_EDICOES}};
    pedido.corpo = corpo.dump();

    auto resposta = cliente->enviar(pedido);
    if (!resposta) return falhar(resposta.error());
    if (resposta->status >= 200 && resposta->status <= 299) {
        // Recording the sent hashes makes a later save with the same content a no-op.
        estado.acrescentar_hashes_locais(id, novos);
        return {};
    }
    // A JSON error reply with a string "body" supplies the message; anything else gets the generic
    // text.
    auto doc = comum::json::ler(resposta->corpo);
    if (doc && doc->is_object()) {
        auto it = doc->find("body");
        if (it != doc->end() && it->is_string()) return falhar(it->get<std::string>());
    }
    return falhar("não deu para salvar no site");
}

// One pass per TICK_EDICOES; the batch is taken under the lock but sent outside it, so watcher
// callbacks are not blocked during the HTTP request.
void enviar_edicoes(Estado& estado, casca::Runtime& runtime, const std::string& id, const fs::path& pasta_site,
                    FilaEdicoes& fila, const std::weak_ptr<void>& vigia) {
    for (;;) {
        if (!runtime.aguardar(TICK_EDICOES)) return;  // the application is closing
        if (!ainda_vigiado(estado, id, vigia)) return;
        std::vector<std::string> lote;
        {
            auto lk = fila.trava.trancar();
            // No pending change, or the last one is still within SILENCIO_EDICOES: the continue
            // releases the lock and waits for the next tick.
            if (!fila.ultima_mudanca || std::chrono::steady_clock::now() - *fila.ultima_mudanca <= SILENCIO_EDICOES)
                continue;
            fila.ultima_mudanca.reset();
            lote.swap(fila.caminhos);
        }
        // Errors are logged and notified there; the batch is not retried.
        (void)enviar_lote(estado, id, pasta_site, std::move(lote));
    }
}

// Arguments are taken by value for the detached job; the shared queue stays alive through this
// thread even after the watcher is dropped. A std::exception is logged, and the counter drops
// afterwards.
void rodar_thread_envio(Estado& estado, casca::Runtime& runtime, std::string id, fs::path pasta_site,
                        std::shared_ptr<FilaEdicoes> fila, std::weak_ptr<void> vigia) {
    try {
        enviar_edicoes(estado, runtime, id, pasta_site, *fila, vigia);
    } catch (const std::exception& e) {
        comum::log_linha("[preview local] ", std::string("enviar edições: ") + e.what());
    }
    g_threads_envio.fetch_sub(1);
}

std::size_t threads_envio_ativas() { return g_threads_envio.load(); }

std::expected<void, std::string> vigiar_edicoes(Estado& estado, casca::Runtime& runtime, const std::string& id,
                                                const fs::path& pasta) {
    // The form in which the watcher reports paths; the uploads read below it too.
    const fs::path pasta_site = pasta.lexically_normal();
    // A project that already has a watcher keeps it; the call succeeds without starting a second
    // thread.
    if (estado.tem_observador(id)) return {};
    auto fila = std::make_shared<FilaEdicoes>();
    comum::OpcoesObservador opcoes;
    opcoes.ignorar_pasta = [](const std::string& rel) { return pasta_ignorada(rel); };
    auto criado = comum::Observador::criar(
        pasta_site, [pasta_site, fila](const comum::EventoArquivo& ev) { receber_evento_arquivo(pasta_site, *fila, ev); },
        std::move(opcoes));
    if (!criado) return std::unexpected(criado.error());
    // The registry owns the type-erased watcher; the weak_ptr is the thread's only link to it, so
    // replacing or dropping it ends the thread at its next tick.
    std::shared_ptr<void> novo(std::move(*criado));
    std::weak_ptr<void> vigia = novo;

    // Fails when the project is not linked; then no thread is started.
    if (!estado.trocar_observador(id, std::move(novo))) return std::unexpected(std::string("site não ligado"));

    g_threads_envio.fetch_add(1);
    try {
        auto f = runtime.bloqueante([&estado, &runtime, id, pasta_site, fila = std::move(fila), vigia = std::move(vigia)] {
            rodar_thread_envio(estado, runtime, id, pasta_site, fila, vigia);
        });
        // A zero wait checks without blocking whether the runtime already answered; a refused
        // job's future rethrows its error into the catch below, which undoes the count.
        if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) f.get();  // refused: its error
    } catch (const std::exception& e) {
        g_threads_envio.fetch_sub(1);
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

// Resolves the state, runtime and site folder from the app for the overload above.
std::expected<void, std::string> vigiar_edicoes(casca::App& app, const std::string& id) {
    return vigiar_edicoes(obter_estado(app), app.runtime(), id, resolver_pasta_site(id));
}

}  // namespace preview_local
