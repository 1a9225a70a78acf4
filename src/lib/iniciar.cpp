/*
 * Starts the application: builds the context, answers command-line options, then assembles the
 * shell with its components, managed state, command dispatcher, access check and icons, runs the
 * event loop and exits with its code. preparar_app runs once the shell is built, in a set order:
 * menu, certificate, main window, tray, shortcut, update checks, cleanup of earlier runs,
 * command-line files and deep links. Only menu and main-window failures end setup; the other
 * failures are logged or ignored. tratar_evento_app reacts to exit, reopen and opened-file events.
 */
#include "lib/iniciar.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "atualizacao/atualizacao.hpp"
#include "atualizacao/pronta.hpp"
#include "casca/componentes/atualizador/atualizador.hpp"
#include "casca/componentes/atalho_global/atalho_global.hpp"
#include "casca/componentes/instancia_unica/instancia_unica.hpp"
#include "casca/componentes/link_profundo/link_profundo.hpp"
#include "casca/componentes/notificacao/notificacao.hpp"
#include "casca/componentes/opener/opener.hpp"
#include "casca/componentes/processo/processo.hpp"
#include "casca/componentes/estado_janela/estado_janela.hpp"
#include "casca/gtk/backend.hpp"
#include "comum/processo.hpp"
#include "comum/texto.hpp"
#include "comum/url.hpp"
#include "janela/janela.hpp"
#include "janela/parciais.hpp"
#include "lib/acesso.hpp"
#include "lib/atualizador.hpp"
#include "lib/bandeja.hpp"
#include "lib/captura.hpp"
#include "lib/linha_comando.hpp"
#include "lib/links.hpp"
#include "lib/comandos.hpp"
#include "lib/contexto.hpp"
#include "menu/menu.hpp"
#include "nativo/nativo.hpp"
#include "preview_local/estado.hpp"
#include "preview_local/pastas.hpp"
#include "tls_local/tls_local.hpp"

namespace lib {

namespace {

std::vector<std::string> ler_argumentos_processo() {
    // /proc/self/cmdline holds each argument followed by a NUL byte: "a\0b\0" gives {"a", "b"}. An
    // unreadable file gives no arguments.
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string tudo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string atual;
    for (char ch : tudo) {
        if (ch == '\0') {
            args.push_back(std::move(atual));
            atual.clear();
        } else {
            atual += ch;
        }
    }
    // Keeps a last argument that has no terminating NUL.
    if (!atual.empty()) args.push_back(std::move(atual));
    return args;
}

}  // namespace

std::vector<std::string> arquivos_de_argumentos(const std::vector<std::string>& argumentos) {
    std::vector<std::string> r;
    for (const auto& a : argumentos) {
        // Empty texts, options and deep-link-scheme texts are skipped (case-sensitive prefix):
        // {"-v", "a.txt", ""} gives {"a.txt"}.
        if (a.empty() || a[0] == '-' || a.starts_with("selvarine:")) continue;
        r.push_back(a);
    }
    return r;
}

void parar_servidores_restantes(const std::string& pasta_interna, const std::string& pasta_preview) {
    const auto caminho = std::filesystem::path(pasta_interna) / "processos.txt";
    std::ifstream f(caminho, std::ios::binary);
    if (!f) return;
    std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A read error or non-UTF-8 content leaves the file in place and stops nothing.
    if (f.bad() || !comum::utf8_valido(texto)) return;
    f.close();
    std::error_code ec;
    // Removed before any signal is sent, so the list is acted on once; a removal error is ignored.
    std::filesystem::remove(caminho, ec);

    const std::string marcador = comum::utf8_com_perdas(pasta_preview);
    std::istringstream linhas(texto);
    std::string linha;
    while (std::getline(linhas, linha)) {
        unsigned pid = 0;
        // Lines are trimmed, then read as unsigned numbers; anything else is skipped.
        if (!comum::ler_u32(comum::aparar(linha), pid)) continue;
        // 0 and 1 would name our own group and every process; ids above the
        // range of pid_t cannot be processes.
        if (pid < 2 || pid > static_cast<unsigned>(std::numeric_limits<pid_t>::max())) continue;
        comum::OpcoesProcesso ps;
        // ps prints only the full command line of that one process, without a header; its error
        // output is discarded.
        ps.argv = {"ps", "-o", "command=", "-p", std::to_string(pid)};
        ps.saida = comum::Saida::pipe();
        ps.erro = comum::Saida::nulo();
        auto r = comum::executar(ps);
        std::string comando = r ? comum::utf8_com_perdas(r->saida) : std::string();
        // A failed ps gives an empty command, which holds neither marker, so the id is skipped.
        // Checking the command keeps an id now reused by an unrelated process from being
        // signalled.
        if (comando.find(marcador) == std::string::npos || comando.find("nuxt") == std::string::npos) continue;
        // The signal goes to the process group. Sent with the system call: the
        // "kill -TERM -N" of some procps versions reads "-N" as -1 and signals
        // every process of the user.
        (void)::kill(-static_cast<pid_t>(pid), SIGTERM);
    }
}

std::expected<void, std::string> preparar_app(casca::App& app) {
    // 1. The application menu.
    auto menu = menu::montar_menu(app);
    // Menu and main window are the only steps whose failure ends setup.
    if (!menu) return std::unexpected(menu.error());
    if (auto r = app.instalar_menu(*menu); !r) return std::unexpected(r.error());

    // 2. The local certificate.
    if (auto c = tls_local::obter_certificado(); !c) comum::log_linha("[tls] ", c.error());

    // 3. The main window.
    auto principal = janela::abrir_principal(app);
    if (!principal) return std::unexpected(principal.error());

    // 4. The tray.
    if (auto r = montar_bandeja(app); !r) comum::log_linha("[bandeja] ", r.error());

    // 5. The global shortcut. Through the desktop portal the answer comes
    // later (the desktop may ask the user): a refusal is logged then.
    if (auto* atalhos = app.componente<casca::atalho_global::Componente>()) {
        const auto relatar = [](const std::string& erro) { comum::log_linha("[atalho] ", erro); };
        if (auto r = atalhos->registrar(app, ATALHO_CAPTURA, menu::traduzir("capturar"), relatar); !r) relatar(r.error());
    }

    // 6. The periodic update checks, detached: the join handle is dropped.
    (void)atualizacao::agendar_verificacoes(app);

    // 7. Development servers left over from an earlier run.
    parar_servidores_restantes(std::filesystem::path(preview_local::resolver_pasta_interna()).string(),
                               std::filesystem::path(preview_local::resolver_pasta_preview()).string());

    // Downloads that a run which ended without its exit work left unfinished.
    (void)janela::limpar_parciais_deixados(janela::pasta_downloads());

    // 8. Files named on the command line.
    const auto& args = app.argumentos();
    // Drops argv[0]; with no arguments, begin equals end and the vector is empty.
    std::vector<std::string> resto(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    nativo::receber_caminhos(app, arquivos_de_argumentos(resto));

    // 9. Deep links: those that arrive later, then the launch links.
    conectar_links_profundos(app);
    return {};
}

void tratar_evento_app(casca::App& app, const casca::EventoApp& e) {
    switch (e.tipo) {
        case casca::TipoEventoApp::Saida:
            // Every preview server is stopped on exit.
            preview_local::obter_estado(app).parar_todas();
            // Downloads still under way end here: nothing half-written stays.
            janela::remover_parciais();
            return;
        case casca::TipoEventoApp::Reabrir:
            if (!e.ha_janelas_visiveis) janela::mostrar_principal(app);
            return;
        case casca::TipoEventoApp::Abertos: {
            std::vector<std::string> caminhos;
            for (const auto& u : e.urls) {
                auto url = comum::analisar_url(u);
                // Only file URLs whose host is absent, empty or localhost are taken; the rest are
                // skipped silently.
                if (!url || url->esquema != "file") continue;
                if (url->host && !url->host->empty() && *url->host != "localhost") continue;
                caminhos.push_back(comum::decodificar_percentual(url->pathname()));
            }
            nativo::receber_caminhos(app, caminhos);
            return;
        }
        default:
            return;
    }
}

std::string texto_erro_inicio(menu::Idioma idioma, const std::string& erro) {
    const std::string motivo = erro == casca::ERRO_SEM_TELA ? menu::traduzir(idioma, "sem-tela") : erro;
    std::string texto = menu::traduzir(idioma, "erro-iniciar");
    // Only the first "{erro}" (6 characters) is replaced; a translation without it is returned
    // unchanged.
    if (auto p = texto.find("{erro}"); p != std::string::npos) texto.replace(p, 6, motivo);
    return texto;
}

void iniciar_app() {
    // Built first because the product name and version answer --version.
    std::shared_ptr<const Contexto> contexto = construir_contexto_em_thread();
    // --help, --version and unknown options end here: no display is opened and
    // no running instance is asked.
    std::vector<std::string> argumentos = ler_argumentos_processo();
    const auto& cfg = contexto->configuracao;
    if (auto status = atender_linha_comando(argumentos, cfg.nome_produto.value_or("Selvarine"),
                                             cfg.versao.value_or("")))
        std::exit(*status);
    casca::Construtor c;
    c.componente(std::make_unique<casca::instancia_unica::Componente>(tratar_segunda_instancia))
        .componente(std::make_unique<casca::link_profundo::Componente>())
        .componente(std::make_unique<casca::opener::Componente>())
        .componente(std::make_unique<casca::notificacao::Componente>(janela::mostrar_principal))
        .componente(std::make_unique<casca::estado_janela::Componente>(std::vector<std::string>{"preview"}, 63u,
                                                                      ".window-state.json"))
        .componente(componente_atualizador(*contexto))
        .componente(std::make_unique<casca::processo::Componente>())
        .componente(std::make_unique<casca::atalho_global::Componente>(tratar_atalho_global));
    c.gerenciar<janela::Zoom>()
        .gerenciar<nativo::Fila>()
        .gerenciar<atualizacao::Pronta>()
        .gerenciar<preview_local::Estado>();
    c.comandos([](casca::App& app, casca::ChamadaPagina ch) { return despachar_comando(app, std::move(ch)); })
        .preparar(preparar_app)
        .eventos_menu([](casca::App& app, const std::string& id) {
            menu::tratar_evento_menu(app, id, iniciar_captura);
        })
        .eventos_janela([](casca::App& app, casca::Janela& j, const casca::EventoJanela& e) {
            janela::tratar_evento_janela(app, j, e);
            nativo::tratar_evento_janela(app, j, e);
        });
    c.argumentos(std::move(argumentos));
    if (contexto->icone_janela)
        c.icone_janela(casca::Imagem{contexto->icone_janela->rgba, contexto->icone_janela->largura,
                                     contexto->icone_janela->altura});
    std::vector<std::vector<std::uint8_t>> icones_png;
    // The built-in PNG spans are copied into owned byte vectors for the builder.
    for (auto png : icones_janela_png()) icones_png.emplace_back(png.begin(), png.end());
    c.icones_janela_png(std::move(icones_png));

    // The lambda holds the shared context, keeping the access table alive as long as the check.
    c.acesso([contexto](const casca::ChamadaPagina& ch) {
        return verificar_acesso(contexto->acesso, ch.comando, ch.url_pagina, ch.rotulo_janela, ch.rotulo_janela);
    });
    auto app = c.construir(contexto, casca::gtk::criar_backend());
    if (!app) {
        // A failed build prints the translated start-up error and exits with status 1.
        const std::string linha = texto_erro_inicio(menu::idioma(), app.error()) + "\n";
        std::fputs(linha.c_str(), stderr);
        std::exit(1);
    }
    // Exits with the event loop's status, so this function never returns.
    int codigo = casca::executar(**app, tratar_evento_app);
    std::exit(codigo);
}

}  // namespace lib
