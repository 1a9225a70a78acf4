/*
 * Turns paths handed to the app into files for the page and tells the page about them.
 * receber_caminhos queues each batch and starts at most one reader on the runtime's blocking pool.
 * ler_pendentes reads the batches through ler_arquivos and reports refusals with avisar_recusas.
 * It then posts the accepted files to the main thread, where enfileirar_arquivos appends them to
 * the app-wide Fila and dispatches a selv:nativo event of type "arquivos" to the current window's
 * page. Fila's m guards the queued files and the page-waiting flags; m_leitura guards the pending
 * batches and lendo. After esperar_proxima_pagina, the event waits until tratar_evento_janela sees
 * the next new document.
 */
#include "nativo/nativo.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "casca/componentes/notificacao/notificacao.hpp"
#include "comum/base64.hpp"
#include "comum/texto.hpp"
#include "janela/janela.hpp"
#include "menu/textos/textos.hpp"

namespace nativo {

std::shared_ptr<casca::Janela> obter_janela_atual(casca::App& app) { return janela::janela_atual(app); }

// dump(-1, ...) writes the detail on one line; false keeps non-ASCII characters as UTF-8 instead
// of escaping them, and replace turns invalid UTF-8 into U+FFFD instead of throwing.
std::string script_evento(const casca::Json& detalhe) {
    // nlohmann's object keeps its members sorted by name: the compact dump is the
    // form the page expects.
    return "window.dispatchEvent(new CustomEvent('selv:nativo', { detail: " +
           detalhe.dump(-1, ' ', false, casca::Json::error_handler_t::replace) + " }))";
}

void disparar_evento_pagina(const std::shared_ptr<casca::Janela>& j, const casca::Json& detalhe) {
    if (!j) return;
    j->avaliar_script(script_evento(detalhe));
}

// The detail is moved into the lambda so it outlives the caller. The window is looked up only when
// the lambda runs, so a posted event goes to whichever window is current then, and is dropped if
// there is none.
void emitir_evento(casca::App& app, casca::Json detalhe) {
    auto enviar = [&app, detalhe = std::move(detalhe)] {
        auto j = obter_janela_atual(app);
        if (j) disparar_evento_pagina(j, detalhe);
    };
    if (app.na_thread_principal())
        enviar();
    else
        app.postar(std::move(enviar));
}

// Maps the lowercased extension after the last dot: "Foto.PNG" gives image/png. "notas" (no dot),
// "a." (empty extension) and "a.zip" (not in the table) all give application/octet-stream.
std::string tipo_mime(const std::string& nome) {
    static const std::map<std::string, std::string> tabela = {
        {"md", "text/markdown"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"doc", "application/msword"},
        {"xls", "application/vnd.ms-excel"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    };
    auto ponto = nome.rfind('.');
    if (ponto == std::string::npos) return "application/octet-stream";
    std::string ext = nome.substr(ponto + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = tabela.find(ext);
    return it == tabela.end() ? "application/octet-stream" : it->second;
}

// Sorts each path into a file to send or a refusal. With recusas null, refusals are dropped and
// the loop stops once the budget of MAXIMO_FILA files is spent; with a list, every remaining path
// is still classified.
std::vector<Arquivo> ler_arquivos(const std::vector<std::string>& caminhos, std::vector<Recusa>* recusas) {
    std::vector<Arquivo> saida;
    std::size_t orcamento = MAXIMO_FILA;
    auto recusar = [recusas](const std::string& caminho, MotivoRecusa m) {
        if (recusas) recusas->push_back({caminho, m});
    };
    for (const auto& caminho : caminhos) {
        // Past the budget the paths are only sorted out, for the user to know.
        if (orcamento == 0 && !recusas) break;
        struct stat st {};
        // An empty path is refused without calling stat. ENOENT and ENOTDIR count as missing; any
        // other stat error, such as EACCES, counts as unreadable.
        if (caminho.empty() || ::stat(caminho.c_str(), &st) != 0) {
            recusar(caminho, caminho.empty() || errno == ENOENT || errno == ENOTDIR ? MotivoRecusa::Ausente
                                                                                     : MotivoRecusa::Ilegivel);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            recusar(caminho, MotivoRecusa::NaoArquivo);
            continue;
        }
        // Type and size are checked before the budget, so such a path keeps its own reason after
        // the budget is spent; only otherwise acceptable files are marked Excedente.
        if (static_cast<std::uint64_t>(st.st_size) > LIMITE_ARQUIVO) {
            recusar(caminho, MotivoRecusa::Grande);
            continue;
        }
        if (orcamento == 0) {
            recusar(caminho, MotivoRecusa::Excedente);
            continue;
        }
        // The slot is taken before opening, so a file that then fails to open or read still counts
        // against the budget.
        --orcamento;
        std::ifstream f(caminho, std::ios::binary);
        if (!f) {
            recusar(caminho, MotivoRecusa::Ilegivel);
            continue;
        }
        std::string conteudo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (f.bad()) {
            recusar(caminho, MotivoRecusa::Ilegivel);
            continue;
        }
        // Only the last path component, made valid UTF-8, goes to the page, and the MIME type is
        // taken from it.
        std::string nome = std::filesystem::path(caminho).filename().string();
        if (nome.empty()) {
            recusar(caminho, MotivoRecusa::NaoArquivo);
            continue;
        }
        nome = comum::utf8_com_perdas(nome);
        saida.push_back({nome, tipo_mime(nome), comum::base64_codificar(conteudo), "arquivo"});
    }
    return saida;
}

// Picks the text key for the reason, defaulting to arquivo-ilegivel, and puts the name in place of
// every {nome}. The search resumes after the inserted name, so a name that itself contains {nome}
// is not expanded again.
std::string texto_recusa(const std::string& nome, MotivoRecusa motivo) {
    const char* chave = "arquivo-ilegivel";
    switch (motivo) {
        case MotivoRecusa::Ausente: chave = "arquivo-ausente"; break;
        case MotivoRecusa::NaoArquivo: chave = "arquivo-nao-regular"; break;
        case MotivoRecusa::Grande: chave = "arquivo-grande"; break;
        case MotivoRecusa::Excedente: chave = "arquivo-excedente"; break;
        case MotivoRecusa::Ilegivel: break;
    }
    std::string t = menu::traduzir(chave);
    for (auto p = t.find("{nome}"); p != std::string::npos; p = t.find("{nome}", p + nome.size()))
        t.replace(p, 6, nome);
    return t;
}

// Each refusal is logged with its full path. The notification lists the first MOSTRAR by file
// name, or by path when the name is empty, then one ellipsis line: 7 refusals show 5 lines and
// "…".
void avisar_recusas(const std::vector<Recusa>& recusas) {
    if (recusas.empty()) return;
    // The notification names a few of them; the log names them all.
    constexpr std::size_t MOSTRAR = 5;
    std::string corpo;
    for (std::size_t i = 0; i < recusas.size(); ++i) {
        const auto& r = recusas[i];
        const std::string caminho = comum::utf8_com_perdas(r.caminho);
        comum::log_linha("[nativo] ", texto_recusa(caminho, r.motivo));
        if (i < MOSTRAR) {
            std::string nome = comum::utf8_com_perdas(std::filesystem::path(r.caminho).filename().string());
            if (nome.empty()) nome = caminho;
            if (!corpo.empty()) corpo += "\n";
            corpo += texto_recusa(nome, r.motivo);
        } else if (i == MOSTRAR) {
            corpo += "\n…";
        }
    }
    (void)casca::notificacao::mostrar(menu::traduzir("arquivos-recusados"), corpo);
}

namespace {

const casca::Json& detalhe_arquivos() {
    static const casca::Json d{{"tipo", "arquivos"}};
    return d;
}

// Tells the current window's page, and notes which window that was.
void avisar_janela_atual(casca::App& app, bool apos_carga) {
    auto j = obter_janela_atual(app);
    if (!j) return;
    // The label is recorded under the queue lock so tratar_evento_janela can tell this same
    // window's page again when it loads a new document.
    if (auto* fila = app.estado<Fila>()) {
        std::lock_guard trava(fila->m);
        fila->avisada = j->rotulo();
    }
    if (apos_carga)
        j->avaliar_script(script_evento_apos_carga(detalhe_arquivos()));
    else
        disparar_evento_pagina(j, detalhe_arquivos());
}

// The reader: takes hand-overs in order until none is left (blocking pool).
void ler_pendentes(casca::App& app, Fila& fila) {
    for (;;) {
        std::vector<std::string> caminhos;
        {
            std::lock_guard trava(fila.m_leitura);
            // lendo is cleared under the same lock as the emptiness check, so receber_caminhos
            // either sees a running reader that will pop its batch or sees lendo false and starts
            // a new one.
            if (fila.leituras.empty()) {
                fila.lendo = false;
                return;
            }
            caminhos = std::move(fila.leituras.front());
            fila.leituras.pop_front();
        }
        std::vector<Recusa> recusas;
        auto arquivos = ler_arquivos(caminhos, &recusas);
        avisar_recusas(recusas);
        if (arquivos.empty()) continue;
        // Queued and announced on the main thread; this reader goes on meanwhile.
        app.postar([&app, arquivos = std::move(arquivos)]() mutable { enfileirar_arquivos(app, std::move(arquivos)); });
    }
}

}  // namespace

// readyState complete means load has already fired and a load listener would never run, so in that
// case the event is dispatched at once.
std::string script_evento_apos_carga(const casca::Json& detalhe) {
    // After the page's own load handlers, which may be where it starts listening.
    return "(function () { var f = function () { " + script_evento(detalhe) +
           "; }; if (document.readyState === 'complete') f(); "
           "else window.addEventListener('load', function () { setTimeout(f, 0); }, { once: true }); })()";
}

// New files go to the back and the oldest are trimmed to keep at most MAXIMO_FILA, so with
// MAXIMO_FILA already queued and two arriving, the two oldest go. std::exchange reads and clears
// pagina_carregando, so only one announcement uses the after-load form.
void enfileirar_arquivos(casca::App& app, std::vector<Arquivo> arquivos) {
    if (arquivos.empty()) return;
    bool esperar = false, apos_carga = false;
    if (auto* fila = app.estado<Fila>()) {
        std::lock_guard trava(fila->m);
        for (auto& a : arquivos) fila->itens.push_back(std::move(a));
        if (fila->itens.size() > MAXIMO_FILA)
            fila->itens.erase(fila->itens.begin(),
                              fila->itens.begin() + static_cast<long>(fila->itens.size() - MAXIMO_FILA));
        esperar = fila->esperar_pagina;
        apos_carga = std::exchange(fila->pagina_carregando, false);
    }
    janela::mostrar_principal(app);
    // A navigation is under way: its page gets the event once it has loaded.
    if (esperar) return;
    if (app.na_thread_principal())
        avisar_janela_atual(app, apos_carga);
    else
        app.postar([&app, apos_carga] { avisar_janela_atual(app, apos_carga); });
}

// Only the caller that finds lendo false starts a reader, so one reader per Fila runs at a time
// and batches are read in arrival order.
void receber_caminhos(casca::App& app, const std::vector<std::string>& caminhos) {
    if (caminhos.empty()) return;
    auto* fila = app.estado<Fila>();
    if (!fila) return;
    {
        std::lock_guard trava(fila->m_leitura);
        fila->leituras.push_back(caminhos);
        if (fila->lendo) return;  // the reader under way takes it
        fila->lendo = true;
    }
    auto f = app.runtime().bloqueante([&app, fila] { ler_pendentes(app, *fila); });
    // A runtime that is shutting down runs nothing: the hand-over is dropped.
    if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        try {
            f.get();
        } catch (...) {
            std::lock_guard trava(fila->m_leitura);
            fila->leituras.clear();
            fila->lendo = false;
        }
    }
}

void esperar_proxima_pagina(casca::App& app) {
    if (auto* fila = app.estado<Fila>()) {
        std::lock_guard trava(fila->m);
        fila->esperar_pagina = true;
    }
}

void tratar_evento_janela(casca::App& app, casca::Janela& j, const casca::EventoJanela& e) {
    if (e.tipo != casca::TipoEventoJanela::NovoDocumento) return;
    auto* fila = app.estado<Fila>();
    if (!fila) return;
    bool avisar = false;
    {
        std::lock_guard trava(fila->m);
        // The first new document in any window after esperar_proxima_pagina claims the files. If
        // the queue is still empty, pagina_carregando makes the later announcement use the
        // after-load script.
        if (fila->esperar_pagina) {
            // The navigation that the files waited for has brought its page.
            fila->esperar_pagina = false;
            fila->avisada = j.rotulo();
            fila->pagina_carregando = fila->itens.empty();
        }
        // Files are announced only to the window last told about them, so a reload of that window
        // repeats the event while other windows' new documents do not.
        avisar = !fila->itens.empty() && fila->avisada == j.rotulo();
    }
    if (avisar) j.avaliar_script(script_evento_apos_carga(detalhe_arquivos()));
}

// Writes a JSON array whose records list nome, tipo, base64 and origem in that order; an empty
// vector gives "[]".
std::string escrever_arquivos(const std::vector<Arquivo>& arquivos) {
    // Records keep their field order: written by hand rather than as sorted objects.
    auto str = [](const std::string& v) {
        return casca::Json(v).dump(-1, ' ', false, casca::Json::error_handler_t::replace);
    };
    // The contents are base64 text, which JSON writes as it is: appended in one
    // piece instead of going through the JSON writer byte by byte.
    auto so_base64 = [](const std::string& v) {
        return std::all_of(v.begin(), v.end(), [](unsigned char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '/' || c == '=';
        });
    };
    // Reserves the two brackets plus a fixed 64 bytes per record for keys, quotes and commas; a
    // low guess only costs a reallocation.
    std::size_t tamanho = 2;
    for (const auto& a : arquivos) tamanho += a.base64.size() + a.nome.size() + a.tipo.size() + a.origem.size() + 64;
    std::string s;
    s.reserve(tamanho);
    s += "[";
    bool primeiro = true;
    for (const auto& a : arquivos) {
        if (!primeiro) s += ",";
        primeiro = false;
        s += "{\"nome\":";
        s += str(a.nome);
        s += ",\"tipo\":";
        s += str(a.tipo);
        s += ",\"base64\":";
        // Text made only of the base64 alphabet, or empty, needs no escaping and is copied between
        // quotes; anything else goes through str.
        if (so_base64(a.base64)) {
            s += '"';
            s += a.base64;
            s += '"';
        } else {
            s += str(a.base64);
        }
        s += ",\"origem\":";
        s += str(a.origem);
        s += "}";
    }
    s += "]";
    return s;
}

}  // namespace nativo
