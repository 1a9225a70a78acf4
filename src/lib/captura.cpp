/*
 * Takes an interactive screenshot and queues it for the page as a base64 PNG file. iniciar_captura
 * records the visible windows, hides the app and runs capturar_para_pagina on the blocking pool.
 * That function tries the desktop portal over D-Bus first, then the first known capture tool found
 * on PATH, writing to a temporary file. The recorded windows are shown again on the main thread
 * before the file is read, deleted and handed to nativo::enfileirar_arquivos. Failures are logged
 * and reported with a notification.
 */
#include "lib/captura.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "casca/componentes/notificacao/notificacao.hpp"
#include "comum/base64.hpp"
#include "comum/processo.hpp"
#include "comum/texto.hpp"
#include "janela/janela.hpp"
#include "menu/menu.hpp"
#include "nativo/nativo.hpp"

namespace lib {

namespace fs = std::filesystem;

// Clamped at zero, so a clock set before the epoch gives 0 rather than a wrapped huge value.
std::uint64_t obter_segundos() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

namespace {

// Outcome of one attempt: the tool ran and the user took a picture, cancelled,
// or the tool could not be used at all.
enum class Resultado { Feito, Cancelado, Indisponivel };

// The desktop portal's interactive screenshot; the picture is copied to destino.
Resultado pelo_portal(const std::string& destino) {
    GError* erro = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erro);
    if (!bus) {
        if (erro) g_error_free(erro);
        return Resultado::Indisponivel;
    }
    // A private main context is made thread-default so that the signal callback is dispatched by
    // this worker's own loop. It must be popped again before returning.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GMainLoop* laco = g_main_loop_new(ctx, FALSE);

    struct Resposta {
        GMainLoop* laco;
        guint codigo = 2;
        std::string uri;
        bool chegou = false;
    } resposta{laco};

    // The token is the one passed as handle_token below. The request path is built from the sender
    // name and this token, which is how caminho is known before the Screenshot call returns.
    std::string token = "selv" + std::to_string(obter_segundos()) + std::to_string(g_random_int());
    // A unique name such as ":1.42" loses its colon and has its dots replaced with underscores,
    // giving "1_42".
    std::string remetente = g_dbus_connection_get_unique_name(bus) + 1;  // without ":"
    for (auto& ch : remetente)
        if (ch == '.') ch = '_';
    std::string caminho = "/org/freedesktop/portal/desktop/request/" + remetente + "/" + token;
    // The subscription is made before Screenshot is called, so a Response that arrives quickly is
    // not missed.
    guint inscricao = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", caminho.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer dados) {
            auto* r = static_cast<Resposta*>(dados);
            GVariant* resultados = nullptr;
            // Stores the response code and, when present, the "uri" string. Quitting the loop
            // returns control to the code after g_main_loop_run.
            g_variant_get(params, "(u@a{sv})", &r->codigo, &resultados);
            const gchar* uri = nullptr;
            if (resultados && g_variant_lookup(resultados, "uri", "&s", &uri) && uri) r->uri = uri;
            if (resultados) g_variant_unref(resultados);
            r->chegou = true;
            g_main_loop_quit(r->laco);
        },
        &resposta, nullptr);
    // Match rule added by hand (the flag above skips the automatic one).
    std::string regra = "type='signal',interface='org.freedesktop.portal.Request',member='Response',path='" + caminho + "'";
    g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "AddMatch", g_variant_new("(s)", regra.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                nullptr, nullptr);

    GVariantBuilder opcoes;
    g_variant_builder_init(&opcoes, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opcoes, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opcoes, "{sv}", "interactive", g_variant_new_boolean(TRUE));
    // The 5000 ms timeout covers only the call that returns the request path. The user's
    // interaction is waited for afterwards, with no limit.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                              "org.freedesktop.portal.Screenshot", "Screenshot",
                                              g_variant_new("(sa{sv})", "", &opcoes), G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &erro);
    Resultado res = Resultado::Indisponivel;
    if (r) {
        g_variant_unref(r);
        g_main_loop_run(laco);  // the user takes as long as they need
        if (resposta.chegou && resposta.codigo == 0 && !resposta.uri.empty()) {
            gchar* arquivo = g_filename_from_uri(resposta.uri.c_str(), nullptr, nullptr);
            std::error_code ec;
            // A copy failure or a URI that cannot be converted counts as cancelled, so no PATH
            // tool is tried afterwards.
            if (arquivo && fs::copy_file(arquivo, destino, fs::copy_options::overwrite_existing, ec)) {
                fs::remove(arquivo, ec);
                res = Resultado::Feito;
            } else {
                res = Resultado::Cancelado;
            }
            g_free(arquivo);
        } else if (resposta.chegou && resposta.codigo == 2) {
            // The portal itself failed (no screenshot backend on this desktop):
            // the capture tools on PATH get their turn.
            res = Resultado::Indisponivel;
        } else {
            res = Resultado::Cancelado;
        }
    } else if (erro) {
        g_error_free(erro);
    }
    // Teardown runs in reverse order of creation, and the context is popped from this thread
    // before its last reference is dropped.
    g_dbus_connection_signal_unsubscribe(bus, inscricao);
    g_main_loop_unref(laco);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    g_object_unref(bus);
    return res;
}

// Walks PATH split on ':', skipping empty segments rather than reading them as the current
// directory. For "/a:/b", ini goes 0, then 3, then 6, which ends the loop after "/b" is checked.
bool no_path(const std::string& programa) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string p = path;
    std::size_t ini = 0;
    while (ini <= p.size()) {
        auto fim = p.find(':', ini);
        if (fim == std::string::npos) fim = p.size();
        std::string pasta = p.substr(ini, fim - ini);
        if (!pasta.empty() && ::access((pasta + "/" + programa).c_str(), X_OK) == 0) return true;
        ini = fim + 1;
    }
    return false;
}

// An interactive capture tool found on PATH, with its arguments for an area
// selection saved as PNG at destino.
std::optional<std::vector<std::string>> ferramenta(const std::string& destino) {
    // Order is priority: the first program found on PATH wins, so gnome-screenshot is used when
    // several tools are installed.
    const std::vector<std::vector<std::string>> conhecidas = {
        {"gnome-screenshot", "-a", "-f", destino},
        {"spectacle", "-b", "-n", "-r", "-o", destino},
        {"xfce4-screenshooter", "-r", "-s", destino},
        {"maim", "-s", destino},
        {"scrot", "-s", "-o", destino},
        {"import", destino},
    };
    for (const auto& c : conhecidas)
        if (no_path(c[0])) return c;
    return std::nullopt;
}

// Shows the windows again, on the main thread; those closed meanwhile are skipped.
void mostrar_janelas(casca::App& app, const std::vector<std::weak_ptr<casca::Janela>>& janelas) {
    if (janelas.empty()) return;
    auto r = app.executar_na_principal([&] {
        for (auto& fraca : janelas)
            if (auto j = fraca.lock(); j && j->viva()) j->mostrar();
    });
    if (!r) comum::log_linha("[captura] ", "janelas não reexibidas: " + r.error());
}

// Brings the main window back before notifying, so a failure never leaves the app hidden.
void falhar(casca::App& app, const std::string& texto) {
    comum::log_linha("[captura] ", texto);
    janela::mostrar_principal(app);
    (void)casca::notificacao::mostrar(menu::traduzir("captura-falhou"), menu::traduzir("captura-permissao"));
}

}  // namespace

void capturar_para_pagina(casca::App& app, const std::vector<std::weak_ptr<casca::Janela>>& reexibir) {
    // The name carries the current second. Any leftover file with that name is removed first, so a
    // stale picture cannot pass for this capture.
    const std::string destino =
        (fs::temp_directory_path() / ("selvarine-captura-" + std::to_string(obter_segundos()) + ".png")).string();
    std::error_code ec;
    fs::remove(destino, ec);

    Resultado r = pelo_portal(destino);
    if (r == Resultado::Indisponivel) {
        auto cmd = ferramenta(destino);
        if (!cmd) {
            mostrar_janelas(app, reexibir);
            falhar(app, "nenhuma ferramenta de captura de tela encontrada");
            return;
        }
        comum::OpcoesProcesso o;
        o.argv = *cmd;
        o.saida = comum::Saida::nulo();
        o.erro = comum::Saida::nulo();
        auto res = comum::executar(o);
        if (!res) {
            mostrar_janelas(app, reexibir);
            falhar(app, res.error());
            return;
        }
        // Exit status 0 counts as a picture taken, and any other status counts as cancelled; tool
        // errors and a dismissed selection are not told apart.
        r = res->status == 0 ? Resultado::Feito : Resultado::Cancelado;
    }
    // The picture is taken: every window that the capture hid comes back.
    mostrar_janelas(app, reexibir);
    // Even after success the file must exist, so a tool that exits 0 without saving takes the
    // cancelled path.
    if (r == Resultado::Cancelado || !fs::exists(destino)) {
        janela::mostrar_principal(app);
        return;
    }
    std::ifstream f(destino, std::ios::binary);
    std::string conteudo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A file that could not be opened leaves the stream not good and not at its end, and that case
    // is reported as a failure.
    if (!f.good() && !f.eof()) {
        falhar(app, "não foi possível ler " + destino);
        return;
    }
    f.close();
    fs::remove(destino, ec);
    if (conteudo.empty()) {
        janela::mostrar_principal(app);
        return;
    }
    nativo::Arquivo a{"captura-" + std::to_string(obter_segundos()) + ".png", "image/png",
                      comum::base64_codificar(conteudo), "captura"};
    nativo::enfileirar_arquivos(app, {std::move(a)});
}

void iniciar_captura(casca::App& app) {
    // The windows on screen now are the ones to bring back afterwards (extra
    // windows and the preview window as well as the main one).
    std::vector<std::weak_ptr<casca::Janela>> visiveis;
    for (auto& j : app.janelas())
        if (j && j->visivel()) visiveis.push_back(j);
    app.esconder_app();
    try {
        // On the blocking pool: the application's exit waits for the capture.
        auto f = app.runtime().bloqueante([&app, visiveis] { capturar_para_pagina(app, visiveis); });
        // The zero wait never blocks the caller. A job still running is left to finish, while a
        // refused job already holds its exception, which get() rethrows into the catch below.
        if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) f.get();  // refused: its error
    } catch (const std::exception& e) {
        mostrar_janelas(app, visiveis);
        falhar(app, std::string("não foi possível iniciar a captura: ") + e.what());
    }
}

}  // namespace lib
