/*
 * Builds and manages the application's web-view windows: their options (start script, user agent,
 * navigation, new-window and download callbacks), opening and focusing the main window, routes,
 * per-window zoom and what a close request does. Downloads move through two handlers.
 * tratar_download_pedido chooses a free file name and may redirect the write to a partial path.
 * tratar_download_concluido later renames that file, or removes it on failure, and then notifies
 * the user. The two handlers share two static maps keyed by path that are used from the main
 * thread, and zoom factors live in the app's Zoom state under its mutex.
 */
#include "janela/janela.hpp"
#include "janela/parciais.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "casca/componentes/notificacao/notificacao.hpp"
#include "casca/componentes/opener/opener.hpp"
#include "casca/pastas.hpp"
#include "comum/ajustes.hpp"
#include "comum/texto.hpp"
#include "comum/url.hpp"
#include "janela/recuperacao.hpp"
#include "menu/textos/textos.hpp"
#include "selv_config.hpp"
#include "tls_local/tls_local.hpp"

namespace janela {

namespace {
// Replaces occurrences left to right. p moves past each inserted text, so a replacement that
// itself contains the searched text is not scanned again.
std::string substituir(std::string s, const std::string& de, const std::string& para) {
    for (std::size_t p = 0; (p = s.find(de, p)) != std::string::npos; p += para.size()) s.replace(p, de.size(), para);
    return s;
}
}  // namespace

std::string obter_url_base() { return "https://" + ajustes::host_webapp(); }

std::string script_inicio() {
    std::string s =
        "(function () {\n"
        "  window.__SELV_DESKTOP__ = { plataforma: '{}', versao: '{}' };\n"
        "  var marcar = function (html) { html.classList.add('desktop'); if ({}) html.classList.add('macapp'); };\n"
        "  if (document.documentElement) return marcar(document.documentElement);\n"
        "  new MutationObserver(function (_, obs) {\n"
        "    if (document.documentElement) { marcar(document.documentElement); obs.disconnect(); }\n"
        "  }).observe(document, { childList: true });\n"
        "})();";
    // The three "{}" holes are filled in order: the platform, the version, and the condition that
    // adds the "macapp" class. Each search starts at the previous hole.
    auto p = s.find("{}");
    s.replace(p, 2, "macos");
    p = s.find("{}", p);
    s.replace(p, 2, selv_config::VERSAO);
    p = s.find("{}", p);
    s.replace(p, 2, "true");
    return s;
}

std::string user_agent() {
    return std::string(
               "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
               "Version/18.5 Safari/605.1.15 SelvarineDesktop/") +
           selv_config::VERSAO;
}

// The callbacks capture app by reference, so app must outlive every window built from these
// options.
casca::OpcoesJanela opcoes_janela(casca::App& app, const std::string& rotulo, const std::string& endereco) {
    casca::OpcoesJanela o;
    o.rotulo = rotulo;
    o.endereco = endereco;
    o.titulo = "Selvarine";
    o.titulo_visivel = false;
    o.largura = 1440;
    o.altura = 900;
    o.tamanho_minimo = std::pair{1080, 680};
    o.cor_fundo = casca::Cor{20, 22, 30, 255};
    o.barra_menu = true;
    o.scripts_inicio = {script_inicio()};
    o.user_agent = user_agent();
    // Returning true lets the view navigate. false means the address was handed to the external
    // browser instead.
    o.filtro_navegacao = [&app](const std::string& url) { return filtrar_navegacao(app, url); };
    o.nova_janela = [&app](const std::string& url) { tratar_nova_janela(app, url); };
    o.download_pedido = [](casca::Janela& j, casca::PedidoDownload& p) { tratar_download_pedido(j, p); };
    o.download_concluido = [&app](casca::Janela& j, const casca::DownloadConcluido& d) {
        tratar_download_concluido(app, j, d);
    };
    o.prazo_resposta = PRAZO_RESPOSTA;
    return o;
}

std::expected<std::shared_ptr<casca::Janela>, std::string> abrir_janela(casca::App& app, const std::string& rotulo,
                                                                        const std::string& endereco) {
    // Trust is installed only on a window that was created successfully.
    auto j = app.criar_janela(opcoes_janela(app, rotulo, resolver_destino(endereco)));
    if (!j) return std::unexpected(j.error());
    tls_local::instalar_confianca(**j);
    return j;
}

std::expected<std::shared_ptr<casca::Janela>, std::string> abrir_principal(casca::App& app) {
    // The label "principal" is how mostrar_principal and janela_atual find this window again.
    return abrir_janela(app, "principal", obter_url_base() + "/projects?source=desktop");
}

void focar(casca::Janela& j) {
    j.mostrar();
    j.desminimizar();
    j.focar();
}

void mostrar_principal(casca::App& app) {
    // Runs on the main thread and reuses an existing main window before opening a new one. If
    // scheduling fails, only a log line is written.
    auto r = app.executar_na_principal([&app] {
        if (auto j = app.janela("principal")) {
            focar(*j);
            return;
        }
        if (auto j = abrir_principal(app)) focar(**j);
    });
    if (!r) comum::log_linha("[janela] ", "janela principal não mostrada: " + r.error());
}

// Returns the first window reporting focus, treating an unknown focus state as unfocused.
// Otherwise it returns the main window, which may be null.
std::shared_ptr<casca::Janela> janela_atual(casca::App& app) {
    for (auto& j : app.janelas()) {
        auto foco = j->tem_foco();
        if (foco && *foco) return j;
    }
    return app.janela("principal");
}

void abrir_nova_janela(casca::App& app, std::optional<std::string> rota) {
    std::string endereco = obter_url_base() + (rota ? *rota : std::string("/projects"));
    std::string rotulo;
    // Labels start at "janela-2". If "janela-2" is taken and "janela-3" is free, the new window
    // gets "janela-3".
    for (unsigned n = 2;; ++n) {
        rotulo = "janela-" + std::to_string(n);
        if (!app.janela(rotulo)) break;
    }
    auto j = abrir_janela(app, rotulo, endereco);
    if (!j) comum::log_linha("[janela] ", "falha ao abrir " + rotulo + ": " + j.error());
}

void navegar(casca::App& app, const std::string& rota) {
    auto j = janela_atual(app);
    if (!j) {
        abrir_nova_janela(app, rota);
        return;
    }
    // The route is appended to the base address and parsed, so navigation uses the normalised
    // href. An unparsable route only writes a log line.
    auto url = comum::analisar_url(obter_url_base() + rota);
    if (!url) {
        comum::log_linha("[janela] ", "rota inválida " + rota + ": " + url.error());
        return;
    }
    (void)j->navegar(url->href());
    focar(*j);
}

// Passes the current page's address to the system opener. It does nothing when there is no window
// or the address is empty.
void abrir_no_navegador(casca::App& app) {
    auto j = janela_atual(app);
    if (!j) return;
    std::string url = j->url_atual();
    if (url.empty()) return;
    (void)casca::opener::abrir_url(url);
}

void executar_script(casca::Janela* j, const std::string& script) {
    if (j) j->avaliar_script(script);
}

// Zoom factors are kept per window label, starting at 1.0. Stepping clamps the result to [0.5,
// 2.0]: 1.9 + 0.25 gives 2.0, and 0.6 − 0.25 gives 0.5. somar false resets the factor to 1.0.
void ajustar_zoom(casca::App& app, bool somar, double passo) {
    auto j = janela_atual(app);
    if (!j) return;
    auto* zoom = app.estado<Zoom>();
    if (!zoom) return;
    std::lock_guard trava(zoom->m);
    auto it = zoom->fatores.find(j->rotulo());
    double atual = it == zoom->fatores.end() ? 1.0 : it->second;
    double novo = somar ? std::min(std::max(atual + passo, 0.5), 2.0) : 1.0;
    zoom->fatores[j->rotulo()] = novo;
    j->definir_zoom(novo);
}

// recuperar sees every event. After that, only close requests matter: when fewer than two windows
// are alive (this one included), the close is cancelled and the window is hidden, so it can be
// shown again.
void tratar_evento_janela(casca::App& app, casca::Janela& j, const casca::EventoJanela& e) {
    recuperar(app, j, e);
    if (e.tipo != casca::TipoEventoJanela::PedidoFechar) return;
    std::size_t vivas = 0;
    for (auto& outra : app.janelas())
        if (outra->viva()) ++vivas;
    if (vivas < 2) {
        e.impedir_fechamento();
        j.esconder();
    }
}

bool filtrar_navegacao(casca::App& app, const std::string& url) {
    (void)app;
    auto u = comum::analisar_url(url);
    if (!u) return true;
    if (u->esquema != "https" && u->esquema != "http") return true;
    const std::string dominio = ajustes::dominio_publico();
    std::string host = u->hostname();
    if (host == dominio || host == "www." + dominio) {
        (void)casca::opener::abrir_no_navegador(url);
        return false;
    }
    return true;
}

void tratar_nova_janela(casca::App& app, const std::string& url) {
    (void)app;
    // Only web addresses leave for the browser; mail and phone links go to
    // their own applications, as the opener allows the page; nothing else
    // (local files, this program's own links, other programs' schemes) is opened.
    if (casca::opener::esquema_web(url)) {
        (void)casca::opener::abrir_no_navegador(url);
        return;
    }
    if (casca::opener::esquema_permitido(url)) {
        (void)casca::opener::abrir_url(url);
        return;
    }
    // The log keeps only the first 200 bytes of a long address, followed by an ellipsis.
    constexpr std::size_t MOSTRAR = 200;
    comum::log_linha("[janela] ", "pedido de nova janela recusado: " +
                                      (url.size() > MOSTRAR ? url.substr(0, MOSTRAR) + "…" : url));
}

// When the user's downloads folder is unknown, the system temporary folder is used instead.
std::string pasta_downloads() {
    std::string pasta = casca::pasta_downloads_usuario();
    if (pasta.empty()) return std::filesystem::temp_directory_path().string();
    return pasta;
}

namespace {
// Any stat failure, such as a permission error, counts as the path not existing.
bool existe(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

namespace {
// The file name of a download: the proposed destination's, else the source
// address's last path segment, else "download".
std::string nome_download(const std::string& destino_proposto, const std::string& origem) {
    // The URL segment used as the fallback name stays percent-encoded: "a%20b.pdf" is kept as
    // written. Rejecting "." and ".." stops the name from naming the folder itself or its parent.
    std::string nome = comum::utf8_com_perdas(std::filesystem::path(destino_proposto).filename().string());
    if (nome.empty()) {
        auto u = comum::analisar_url(origem);
        if (u && !u->caminho_opaco && !u->caminho.empty()) nome = u->caminho.back();
    }
    if (nome.empty() || nome == "." || nome == "..") nome = "download";
    return nome;
}
}  // namespace

std::string escolher_destino_download(const std::string& pasta, const std::string& destino_proposto,
                                      const std::string& origem) {
    const std::string nome = nome_download(destino_proposto, origem);
    std::filesystem::path base(pasta);
    auto candidato = base / nome;
    if (!existe(candidato)) return candidato.string();
    // Numbering goes before the last dot: "report.pdf" becomes "report (1).pdf" and
    // "archive.tar.gz" becomes "archive.tar (1).gz". A leading-dot name such as ".bashrc" has no
    // extension and becomes ".bashrc (1)".
    std::string radical = nome, extensao;
    auto ponto = nome.rfind('.');
    if (ponto != std::string::npos && ponto != 0) {
        radical = nome.substr(0, ponto);
        extensao = nome.substr(ponto);
    }
    for (int n = 1; n <= 999; ++n) {
        candidato = base / (radical + " (" + std::to_string(n) + ")" + extensao);
        if (!existe(candidato)) return candidato.string();
    }
    // Every numbered name is taken: a name with the current time keeps the
    // existing files intact.
    for (unsigned n = 0;; ++n) {
        // The counter n separates names made within the same second. The loop ends only when a
        // free name is found.
        candidato = base / (radical + " (" + std::to_string(::time(nullptr)) + "-" + std::to_string(n) + ")" +
                            extensao);
        if (!existe(candidato)) return candidato.string();
    }
}

namespace {
// Why a download that is under way will fail, by destination, when it is known
// before the web view tries (main thread).
std::map<std::string, std::string>& motivos_falha_download() {
    // The key is the destination chosen at request time, which is also the path the completion
    // handler receives when no partial name was set.
    static std::map<std::string, std::string> m;
    return m;
}
// The name each download under way gets once it has finished, by the path it
// is written to meanwhile (main thread).
std::map<std::string, std::string>& destinos_parciais() {
    // Each entry is removed when its download completes.
    static std::map<std::string, std::string> m;
    return m;
}
}  // namespace

void tratar_download_pedido(casca::Janela& j, casca::PedidoDownload& p) {
    (void)j;
    const std::string pasta = pasta_downloads();
    // A profile without the folder gets it; when it cannot be made, the
    // download fails and says why (see the failure below).
    std::error_code ec;
    std::filesystem::create_directories(pasta, ec);
    // A destination is chosen even when the folder could not be made, so that the failure reason
    // has a key the completion handler will look up.
    p.destino = escolher_destino_download(pasta, p.destino, p.origem);
    if (ec) {
        std::string motivo =
            substituir(substituir(menu::traduzir("download-sem-pasta"), "{erro}", ec.message()), "{pasta}", pasta);
        comum::log_linha("[janela] ", motivo);
        motivos_falha_download()[p.destino] = std::move(motivo);
        return;
    }
    // Written under a name of the application's own until it has finished.
    if (auto parcial = novo_parcial(pasta)) {
        destinos_parciais()[*parcial] = p.destino;
        p.destino = *parcial;
    }
}

void tratar_download_concluido(casca::App& app, casca::Janela& j, const casca::DownloadConcluido& entrada) {
    (void)app;
    (void)j;
    // The event is copied so that its path, success flag and error can be rewritten below.
    casca::DownloadConcluido d = entrada;
    if (d.caminho) {
        if (auto it = destinos_parciais().find(*d.caminho); it != destinos_parciais().end()) {
            // Both strings are copied before erase, because erase invalidates the iterator.
            const std::string parcial = it->first, destino = it->second;
            destinos_parciais().erase(it);
            if (d.sucesso) {
                // Finished: it takes its name now.
                if (auto movido = mover_parcial(parcial, destino, d.origem)) {
                    d.caminho = *movido;
                } else {
                    d.sucesso = false;
                    d.erro = movido.error();
                }
            }
            // On failure the partial file is deleted, and the reported path becomes the intended
            // final name, so the message shows that name.
            if (!d.sucesso) {
                remover_parcial(parcial);
                d.caminho = destino;
            }
        }
    }
    std::string nome;
    if (d.caminho) nome = comum::utf8_com_perdas(std::filesystem::path(*d.caminho).filename().string());
    std::string motivo;
    if (d.caminho) {
        // Each stored reason is used once and then dropped.
        if (auto it = motivos_falha_download().find(*d.caminho); it != motivos_falha_download().end()) {
            motivo = std::move(it->second);
            motivos_falha_download().erase(it);
        }
    }
    if (!d.sucesso) {
        // Nothing was saved: the user is told why, and so is the log.
        if (nome.empty()) nome = nome_download("", d.origem);
        // The message uses the stored reason first, then the web view's error, then "?".
        const std::string erro = !motivo.empty() ? motivo : d.erro.empty() ? std::string("?") : d.erro;
        comum::log_linha("[janela] ", "download falhou: " + nome + ": " + erro);
        (void)casca::notificacao::mostrar(
            menu::traduzir("download-falhou-titulo"),
            substituir(substituir(menu::traduzir("download-falhou-corpo"), "{erro}", erro), "{nome}", nome));
        return;
    }
    std::optional<std::string> canonico;
    if (d.caminho) {
        std::error_code ec;
        // If the path cannot be resolved, no reveal action is attached and nothing is revealed.
        auto c = std::filesystem::canonical(*d.caminho, ec);
        if (!ec) canonico = c.string();
    }
    // A click on the notification shows the file, as the reveal below does.
    casca::notificacao::Acao revelar;
    // The lambda captures a copy of the path, so the action can run after this function returns.
    if (canonico) revelar = [c = *canonico] { (void)casca::opener::revelar(c); };
    (void)casca::notificacao::mostrar(menu::traduzir("download-titulo"),
                                      substituir(menu::traduzir("download-corpo"), "{nome}", nome),
                                      std::move(revelar));
    // The file is also revealed at once, without waiting for a click on the notification.
    if (canonico) (void)casca::opener::revelar(*canonico);
}

}  // namespace janela
