// A window with its web view: settings, handlers, window events, operations.
#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "casca/gtk/interno.hpp"
#include "casca/pastas.hpp"
#include "casca/protegido.hpp"
#include "comum/texto.hpp"

namespace casca::gtk {

namespace {

std::string caminho_de_uri(const char* uri) {
    if (!uri || !*uri) return {};
    gchar* p = g_filename_from_uri(uri, nullptr, nullptr);
    if (!p) return {};
    std::string r = p;
    g_free(p);
    return r;
}

std::string pasta_downloads() {
    std::string d = pasta_downloads_usuario();
    return d.empty() ? std::string(g_get_tmp_dir()) : d;
}

// A running child of this process with the program name nome (of which the
// kernel keeps 15 characters); 0 when there is none.
pid_t filho_chamado(std::string_view nome) {
    // Walks /proc and reads each numeric entry's stat file. It returns the first entry in
    // directory order whose parent is this process, whose state is neither Z nor X, and whose name
    // matches. If /proc cannot be read, the error code ends the loop and the result is 0.
    const pid_t eu = ::getpid();
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), fim; !ec && it != fim; it.increment(ec)) {
        const auto& d = *it;
        const std::string pid = d.path().filename().string();
        // Skips entries such as "self" or "sys" that are not process numbers.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ended after the listing leaves the stream failed and stat empty, so the
        // find below gives npos and the entry is skipped.
        std::ifstream f(d.path() / "stat");
        const std::string stat{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        // "pid (name) state ppid …": the name may hold spaces and parentheses.
        const auto abre = stat.find('('), fecha = stat.rfind(')');
        if (abre == std::string::npos || fecha == std::string::npos || fecha < abre) continue;
        char estado = 0;
        long pai = 0;
        // After the last ')' the text reads " state ppid …", so this scan takes the state letter
        // and then the parent's number.
        if (std::sscanf(stat.c_str() + fecha + 1, " %c %ld", &estado, &pai) != 2) continue;
        // Z is a child that ended but was not yet reaped; X is one being removed. Neither can
        // still serve requests.
        if (pai != eu || estado == 'Z' || estado == 'X') continue;
        // The kernel keeps only 15 characters of the name, so the wanted name is cut to match. For
        // "WebKitNetworkProcess" (20 characters), the comparison is against its first 15.
        if (std::string_view(stat).substr(abre + 1, fecha - abre - 1) == nome.substr(0, 15))
            return static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
    }
    return 0;
}

}  // namespace

// ------------------------------------------------------------ network process

// WebKit starts one network process for the shared web context when a page
// first needs the network, and a new one only when a page loads anew after it
// ended. A page whose network process ended stays on screen with every request
// failing, and WebKit's API says nothing of that end: the shell finds the
// process among its own children and watches it through a process descriptor.
struct VigiaRede {
    // The backend told when the process ends, the watched process number, its process descriptor
    // (-1 when none) and the GLib source id polling that descriptor (0 when none).
    BackendGtk* backend = nullptr;
    pid_t pid = 0;
    int fd = -1;
    guint fonte = 0;
    // Removes the source before closing the descriptor, so the main loop never polls a closed
    // descriptor.
    ~VigiaRede() {
        if (fonte) g_source_remove(fonte);
        if (fd >= 0) ::close(fd);
    }
};

// The deleter stored with the watcher in the backend's vigia_rede_; resetting that pointer runs
// the destructor above.
void soltar_vigia_rede(VigiaRede* v) { delete v; }

constexpr std::string_view NOME_PROCESSO_REDE = "WebKitNetworkProcess";

// ------------------------------------------------------------ signal callbacks

struct Chamadas {
    // Holds a shared reference so the handler cannot free the window mid-call. Returning TRUE
    // stops GTK's default handling, which keeps the window open when the handler set impedir.
    static gboolean pedido_fechar(GtkWidget*, GdkEvent*, gpointer d) {
        auto* j = static_cast<JanelaGtk*>(d);
        auto guarda = j->shared_from_this();
        EventoJanela e;
        e.tipo = TipoEventoJanela::PedidoFechar;
        j->evento(e);
        if (e.impedir) return TRUE;
        return FALSE;  // GTK destroys the window
    }

    // GTK's destroy signal, sent both for a user-closed window and for gtk_widget_destroy, ends in
    // ao_destruir.
    static void destruida(GtkWidget*, gpointer d) { static_cast<JanelaGtk*>(d)->ao_destruir(); }

    static gboolean foco_entrou(GtkWidget*, GdkEvent*, gpointer d) {
        EventoJanela e;
        e.tipo = TipoEventoJanela::Foco;
        e.foco = true;
        static_cast<JanelaGtk*>(d)->evento(e);
        return FALSE;
    }

    static gboolean foco_saiu(GtkWidget*, GdkEvent*, gpointer d) {
        EventoJanela e;
        e.tipo = TipoEventoJanela::Foco;
        e.foco = false;
        static_cast<JanelaGtk*>(d)->evento(e);
        return FALSE;
    }

    // Updates the cached geometry before reporting, so handlers that read geometria() see the new
    // values. One configure event can send both events, Movida first. Returning FALSE lets GTK go
    // on with its own handling.
    static gboolean configurada(GtkWidget* w, GdkEventConfigure*, gpointer d) {
        auto* j = static_cast<JanelaGtk*>(d);
        int x = 0, y = 0, l = 0, a = 0;
        gtk_window_get_position(GTK_WINDOW(w), &x, &y);
        gtk_window_get_size(GTK_WINDOW(w), &l, &a);
        bool moveu = x != j->geo_.x || y != j->geo_.y;
        bool mudou = l != j->geo_.largura || a != j->geo_.altura;
        j->geo_.x = x;
        j->geo_.y = y;
        j->geo_.largura = l;
        j->geo_.altura = a;
        if (moveu) {
            EventoJanela e;
            e.tipo = TipoEventoJanela::Movida;
            j->evento(e);
        }
        if (mudou) {
            EventoJanela e;
            e.tipo = TipoEventoJanela::Redimensionada;
            j->evento(e);
        }
        return FALSE;
    }

    // Only caches the three flags and sends no event. geometria() and the toggles below read these
    // flags.
    static gboolean estado(GtkWidget*, GdkEventWindowState* ev, gpointer d) {
        auto* j = static_cast<JanelaGtk*>(d);
        j->geo_.maximizada = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        j->geo_.tela_cheia = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        j->minimizada_ = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    static gboolean politica(WebKitWebView*, WebKitPolicyDecision* dec, WebKitPolicyDecisionType tipo, gpointer d) {
        auto* j = static_cast<JanelaGtk*>(d);
        // Responses and new-window actions, and every navigation when no filter is set, go to
        // WebKit's default decision.
        if (tipo != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !j->opcoes_.filtro_navegacao) return FALSE;
        auto* acao = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(dec));
        auto* pedido = acao ? webkit_navigation_action_get_request(acao) : nullptr;
        const char* uri = pedido ? webkit_uri_request_get_uri(pedido) : nullptr;
        std::string alvo = uri ? uri : "";
        bool permitir = false;  // a filter that fails refuses
        protegido("filtro de navegação", [&] { permitir = j->opcoes_.filtro_navegacao(alvo); });
        if (permitir) return FALSE;
        // Ignoring the decision and returning TRUE stops the navigation. The refusal later shows
        // up in carga_falhou as a policy error, which is not reported.
        webkit_policy_decision_ignore(dec);
        return TRUE;
    }

    // The application's nova_janela handler gets the target address and may open its own window.
    // An empty string is passed when WebKit gives no request.
    static GtkWidget* criar(WebKitWebView*, WebKitNavigationAction* acao, gpointer d) {
        auto* j = static_cast<JanelaGtk*>(d);
        auto* pedido = acao ? webkit_navigation_action_get_request(acao) : nullptr;
        const char* uri = pedido ? webkit_uri_request_get_uri(pedido) : nullptr;
        std::string alvo = uri ? uri : "";
        if (j->opcoes_.nova_janela) protegido("pedido de nova janela", [&] { j->opcoes_.nova_janela(alvo); });
        return nullptr;  // never a new web view
    }

    // Without a trust rule, or without an address or certificate, it returns FALSE and WebKit
    // fails the load as usual. With a rule, the host and the certificate's DER bytes go to it. A
    // trusted certificate is allowed for that host in the view's web context, which the shell's
    // windows share, and the address is loaded again.
    static gboolean erro_tls(WebKitWebView* w, gchar* uri, GTlsCertificate* cert, GTlsCertificateFlags, gpointer d) {
        auto* j = static_cast<JanelaGtk*>(d);
        if (!j->confianca_tls_ || !uri || !cert) return FALSE;
        GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
        if (!u) return FALSE;
        std::string host = g_uri_get_host(u) ? g_uri_get_host(u) : "";
        g_uri_unref(u);
        // An IPv6 literal such as "[::1]" becomes "::1", the form the trust rule and the allowance
        // get. The size check leaves a bare "[]" unchanged.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        GByteArray* der = nullptr;
        g_object_get(cert, "certificate", &der, nullptr);
        std::vector<std::uint8_t> bytes;
        if (der) {
            bytes.assign(der->data, der->data + der->len);
            g_byte_array_unref(der);
        }
        bool confiar = false;
        protegido("confiança TLS", [&] { confiar = j->confianca_tls_(host, bytes); });
        if (!confiar) {
            // WebKit goes on with its own error page for it (the load-failed signal).
            j->falha_tls_ = uri;
            return FALSE;
        }
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(w), cert, host.c_str());
        webkit_web_view_load_uri(w, uri);
        // TRUE tells WebKit the error was handled, so it shows no TLS error page for this attempt.
        return TRUE;
    }

    // The address under which the committed document may call: its own, unless
    // it is WebKit's error page for a failed load. That page carries the failed
    // address, which a hostile page can choose (the shell's own page scheme,
    // which no handler serves, among them); it gets no address at all.
    static std::string endereco_documento(JanelaGtk& j, WebKitWebView* w) {
        // Reads falha_pendente_ and clears it on every call, so a failure mark applies only to the
        // next document and cannot withhold commands from a later one.
        const char* u = webkit_web_view_get_uri(w);
        std::string uri = u ? u : "";
        const bool falhou = j.falha_pendente_ && *j.falha_pendente_ == uri;
        j.falha_pendente_.reset();
        // Both a missing address and any address on the shell's own scheme get no access to
        // commands.
        if (uri.empty() || g_str_has_prefix(uri.c_str(), "casca:")) return {};
        if (falhou) {
            // A document that a server sent has an HTTP status; the error page has none.
            WebKitWebResource* r = webkit_web_view_get_main_resource(w);
            WebKitURIResponse* resp = r ? webkit_web_resource_get_response(r) : nullptr;
            if (!resp || webkit_uri_response_get_status_code(resp) == 0) {
                comum::log_linha("[casca] ", "página de erro em " + uri + ": sem acesso a comandos");
                return {};
            }
        }
        return uri;
    }

    // The server has not answered the top frame's load in time.
    static gboolean prazo_esgotado(gpointer d) {
        auto* j = static_cast<JanelaGtk*>(d);
        j->prazo_carga_ = 0;
        if (!j->carga_provisoria_ || !j->web_) return G_SOURCE_REMOVE;
        const char* uri = webkit_web_view_get_uri(j->web_);  // the address being loaded
        if (!uri) return G_SOURCE_REMOVE;
        protegido("carga sem resposta", [&] {
            EventoJanela e;
            e.tipo = TipoEventoJanela::CargaFalhou;
            e.url = uri;
            e.motivo = "sem resposta em " + std::to_string(j->opcoes_.prazo_resposta->count()) + " s";
            j->evento(e);
        });
        // Unhandled, the load goes on waiting, as it would have without a limit.
        return G_SOURCE_REMOVE;
    }

    // Tracks whether a top-frame load is still provisional (started or redirected, not yet
    // committed) and keeps the response timer and the page address in step with it.
    static void carga(WebKitWebView* w, WebKitLoadEvent ev, gpointer d) {
        auto* j = static_cast<JanelaGtk*>(d);
        switch (ev) {
            case WEBKIT_LOAD_STARTED:
                // A new start replaces any timer left from an earlier load. For example, a
                // prazo_resposta of 10 seconds arms a 10-second timer here; a zero or absent limit
                // arms none.
                j->desarmar_prazo();
                if (j->opcoes_.prazo_resposta && j->opcoes_.prazo_resposta->count() > 0)
                    j->prazo_carga_ = g_timeout_add_seconds(static_cast<guint>(j->opcoes_.prazo_resposta->count()),
                                                            prazo_esgotado, j);
                j->carga_provisoria_ = true;
                break;
            case WEBKIT_LOAD_REDIRECTED:
                j->carga_provisoria_ = true;
                break;
            case WEBKIT_LOAD_COMMITTED:
            case WEBKIT_LOAD_FINISHED: {
                j->desarmar_prazo();
                // A committed load has been through the network process: it runs now.
                if (j->backend_) protegido("processo de rede", [&] { vigiar_processo_rede(*j->backend_); });
                // A commit always recomputes the page address. FINISHED recomputes it only when no
                // commit was seen since the load started, because after a commit carga_provisoria_
                // is already false.
                const bool novo = ev == WEBKIT_LOAD_COMMITTED || j->carga_provisoria_;
                if (novo) j->url_pagina_ = endereco_documento(*j, w);
                j->carga_provisoria_ = false;
                if (ev == WEBKIT_LOAD_COMMITTED) {
                    // The old document and everything it registered are gone.
                    EventoJanela e;
                    e.tipo = TipoEventoJanela::NovoDocumento;
                    j->evento(e);
                }
                break;
            }
        }
    }

    // Called for failures both before and after commit. Only provisional failures that are not
    // cancellations, refusals or refused certificates reach the application as CargaFalhou.
    static gboolean carga_falhou(WebKitWebView*, WebKitLoadEvent ev, gchar* uri, GError* erro, gpointer d) {
        auto* j = static_cast<JanelaGtk*>(d);
        j->desarmar_prazo();
        // A navigation that failed before its commit leaves the old document in place.
        if (ev != WEBKIT_LOAD_COMMITTED) j->carga_provisoria_ = false;
        // WebKit shows its error page for every failure but a cancelled load.
        const bool cancelada = erro && erro->domain == WEBKIT_NETWORK_ERROR &&
                               erro->code == WEBKIT_NETWORK_ERROR_CANCELLED;
        // Not failures of the page: a navigation the shell refused or that
        // became a download, and a certificate the trust rule refused.
        const bool recusada = erro && (erro->domain == WEBKIT_POLICY_ERROR || erro->domain == WEBKIT_DOWNLOAD_ERROR);
        // falha_tls_ is set by erro_tls when the trust rule refused. It is cleared on every
        // failure, so it matches only the failure that directly follows.
        const bool tls = uri && j->falha_tls_ && *j->falha_tls_ == uri;
        j->falha_tls_.reset();
        if (uri && !cancelada && !recusada && !tls && ev != WEBKIT_LOAD_COMMITTED) {
            EventoJanela e;
            e.tipo = TipoEventoJanela::CargaFalhou;
            e.url = uri;
            e.motivo = erro && erro->message ? erro->message : "";
            j->evento(e);
            // Returning TRUE keeps WebKit from showing its error page. In that case
            // falha_pendente_ is not set, since no error page will commit.
            if (e.tratada) return TRUE;  // something else is being loaded in its place
        }
        // Marks the address whose error page WebKit is about to commit, so endereco_documento
        // gives that page no address. Refused TLS loads are marked too, because they also get an
        // error page.
        if (uri && !cancelada) j->falha_pendente_ = uri;
        return FALSE;
    }

    // Reports a crashed web process as ProcessoTerminou with the motive "memória" for the memory
    // limit and "falha" for anything else.
    static void processo_terminou(WebKitWebView*, WebKitWebProcessTerminationReason motivo, gpointer d) {
        // Ended by the shell itself: nothing to report.
        if (motivo == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        auto* j = static_cast<JanelaGtk*>(d);
        // No load on this view can still commit, so the timer, the provisional flag and any
        // failure mark are dropped.
        j->desarmar_prazo();
        j->carga_provisoria_ = false;
        j->falha_pendente_.reset();
        EventoJanela e;
        e.tipo = TipoEventoJanela::ProcessoTerminou;
        e.motivo = motivo == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memória" : "falha";
        j->evento(e);
    }

    // The network process has ended: every window is told.
    static gboolean rede_terminou(gint, GIOCondition, gpointer d) {
        // The descriptor becomes readable once the watched process ends. The backend and pid are
        // copied first because the next call deletes v.
        auto* v = static_cast<VigiaRede*>(d);
        BackendGtk* b = v->backend;
        const pid_t pid = v->pid;
        // Zeroing the id first keeps the watcher's destructor from removing the source GLib is
        // dispatching; returning G_SOURCE_REMOVE ends it instead.
        v->fonte = 0;                  // this source ends with this call
        // With the watcher gone, the next committed load can watch a network process that WebKit
        // starts anew.
        vigiar_processo_rede_fim(*b);  // releases v
        protegido("fim do processo de rede", [&] {
            comum::log_linha("[casca] ", "o processo de rede do WebKit (" + std::to_string(pid) + ") terminou");
            // Each live window gets the event with rede set; windows already destroyed are
            // skipped.
            for (const auto& janela : b->janelas()) {
                auto j = std::static_pointer_cast<JanelaGtk>(janela);
                if (!j->viva()) continue;
                EventoJanela e;
                e.tipo = TipoEventoJanela::ProcessoTerminou;
                e.motivo = "falha";
                e.rede = true;
                j->evento(e);
            }
        });
        return G_SOURCE_REMOVE;
    }

    // Downloads: one record per download, freed when the download object goes.
    struct Download {
        // A weak reference, so a running download does not keep its window alive.
        std::weak_ptr<JanelaGtk> janela;
        std::string origem;
        bool falhou = false;
        std::string erro;
        // Makes download_terminou report at most once per record.
        bool avisado = false;
    };

    // With no live window or no download_pedido handler it returns FALSE, and WebKit picks the
    // destination itself.
    static gboolean decidir_destino(WebKitDownload* dl, gchar* sugerido, gpointer d) {
        auto* x = static_cast<Download*>(d);
        auto j = x->janela.lock();
        if (!j || !j->viva() || !j->opcoes_.download_pedido) return FALSE;
        PedidoDownload p;
        p.origem = x->origem;
        std::string nome = sugerido ? sugerido : "";
        // Proposes the download folder plus the suggested name, for example "Downloads" + "/" +
        // "a.pdf". The handler may change or clear p.destino.
        p.destino = pasta_downloads() + "/" + nome;
        bool ok = protegido("pedido de download", [&] { j->opcoes_.download_pedido(*j, p); });
        // A handler that throws, or that leaves the destination empty, cancels the download.
        if (!ok || p.destino.empty()) {
            webkit_download_cancel(dl);
            return TRUE;
        }
        // WebKit takes the destination as a file URI, so the path is converted. A path that cannot
        // be converted cancels the download.
        gchar* uri = g_filename_to_uri(p.destino.c_str(), nullptr, nullptr);
        if (!uri) {
            webkit_download_cancel(dl);
            return TRUE;
        }
        webkit_download_set_destination(dl, uri);
        g_free(uri);
        return TRUE;
    }

    static void download_falhou(WebKitDownload*, GError* erro, gpointer d) {
        auto* x = static_cast<Download*>(d);
        x->falhou = true;
        x->erro = erro && erro->message ? erro->message : "falha desconhecida";
    }

    // Reports the outcome that download_falhou stored. The path is set only when the destination
    // converts back to a local file path.
    static void download_terminou(WebKitDownload* dl, gpointer d) {
        auto* x = static_cast<Download*>(d);
        if (x->avisado) return;
        x->avisado = true;
        auto j = x->janela.lock();
        if (!j || !j->viva() || !j->opcoes_.download_concluido) return;
        DownloadConcluido c;
        c.origem = x->origem;
        c.sucesso = !x->falhou;
        c.erro = x->erro;
        std::string caminho = caminho_de_uri(webkit_download_get_destination(dl));
        if (!caminho.empty()) c.caminho = caminho;
        protegido("download concluído", [&] { j->opcoes_.download_concluido(*j, c); });
    }
};

// Downloads not started from one of the backend's windows get no record and keep WebKit's default
// handling.
void conectar_download(BackendGtk& b, WebKitDownload* dl) {
    WebKitWebView* w = webkit_download_get_web_view(dl);
    auto j = w ? b.janela_do_web_view(w) : nullptr;
    if (!j) return;  // not from one of our windows: WebKit's default handling
    auto* x = new Chamadas::Download;
    x->janela = j;
    if (auto* req = webkit_download_get_request(dl)) {
        const char* u = webkit_uri_request_get_uri(req);
        x->origem = u ? u : "";
    }
    g_signal_connect(dl, "decide-destination", G_CALLBACK(Chamadas::decidir_destino), x);
    g_signal_connect(dl, "failed", G_CALLBACK(Chamadas::download_falhou), x);
    // One record is shared by all three handlers. The destroy notify of the "finished" connection
    // frees it when that handler is disconnected, at the latest when the download object is
    // finalized.
    g_signal_connect_data(dl, "finished", G_CALLBACK(Chamadas::download_terminou), x,
                          [](gpointer d, GClosure*) { delete static_cast<Chamadas::Download*>(d); },
                          GConnectFlags{});
}



// Destroys the watcher, which removes its source and closes its descriptor.
void vigiar_processo_rede_fim(BackendGtk& b) { b.vigia_rede_.reset(); }

// Keeps at most one watcher. It finds the network process among this process's children and opens
// a process descriptor for it. When any step fails, nothing is stored, and the next committed load
// tries again.
void vigiar_processo_rede(BackendGtk& b) {
    if (b.vigia_rede_) return;  // watched already
    const pid_t pid = filho_chamado(NOME_PROCESSO_REDE);
    if (pid <= 0) return;
    // pidfd_open is called through syscall with no flags. It fails when the process has already
    // ended or the kernel has no process descriptors.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;  // gone already, or no process descriptors: nothing to watch
    // The number may have gone to another process between the look and the
    // open: the descriptor holds the one that has it now.
    if (filho_chamado(NOME_PROCESSO_REDE) != pid) {
        ::close(fd);
        return;
    }
    auto v = std::unique_ptr<VigiaRede, void (*)(VigiaRede*)>(new VigiaRede, soltar_vigia_rede);
    v->backend = &b;
    v->pid = pid;
    v->fd = fd;
    // The source gets the raw pointer, while the backend owns the watcher. rede_terminou resets
    // the backend's pointer when the process ends.
    v->fonte = g_unix_fd_add(fd, G_IO_IN, Chamadas::rede_terminou, v.get());
    b.vigia_rede_ = std::move(v);
}

// ------------------------------------------------------------ the window

JanelaGtk::JanelaGtk(BackendGtk& b, const OpcoesJanela& o)
    : backend_(&b), app_(b.app()), opcoes_(o), rotulo_(o.rotulo), titulo_(o.titulo) {
    // The cached geometry starts at the requested size. The position is set in construir when one
    // is given.
    geo_.largura = o.largura;
    geo_.altura = o.altura;
    sempre_no_topo_ = o.sempre_no_topo;
}

JanelaGtk::~JanelaGtk() {
    // Signals are disconnected before the destroy, so the destroy signal cannot call ao_destruir
    // on an object that is being freed. Off the main thread the widget is left alone and only
    // logged.
    if (janela_) {
        // Only reached when the window was never finished or never destroyed.
        if (na_principal()) {
            sinais_.desconectar();
            GtkWidget* w = janela_.get();
            janela_.reset();
            gtk_widget_destroy(w);
        } else {
            comum::log_linha("[casca] ", "janela liberada fora da thread principal: " + rotulo_);
        }
    }
}

// Builds the window, its box and web view, and wires the signals. Only after that is the window
// marked alive, shown, focused and given its first address. On failure to create the window it
// returns an error and nothing else is set up.
std::expected<void, std::string> JanelaGtk::construir() {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w) return std::unexpected(std::string("não foi possível criar a janela"));
    janela_ = Ref<GtkWidget>::compartilhar(w);
    GtkWindow* win = GTK_WINDOW(w);
    // The title always names the window for task switchers and window lists,
    // also where the window's design keeps it out of sight.
    gtk_window_set_title(win, titulo_.c_str());
    // Zero or negative option sizes become a 1×1 default size.
    gtk_window_set_default_size(win, std::max(1, opcoes_.largura), std::max(1, opcoes_.altura));
    if (opcoes_.tamanho_minimo) {
        GdkGeometry g{};
        g.min_width = opcoes_.tamanho_minimo->first;
        g.min_height = opcoes_.tamanho_minimo->second;
        gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (opcoes_.posicao) {
        gtk_window_move(win, opcoes_.posicao->first, opcoes_.posicao->second);
        // Seeding the cache with the requested position means the first configure event reports
        // Movida only when the window lands elsewhere.
        geo_.x = opcoes_.posicao->first;
        geo_.y = opcoes_.posicao->second;
    } else {
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    }
    gtk_window_set_resizable(win, opcoes_.redimensionavel);
    gtk_window_set_keep_above(win, opcoes_.sempre_no_topo);

    if (opcoes_.cor_fundo) {
        const Cor& c = *opcoes_.cor_fundo;
        // The CSS takes red, green and blue as 0–255 integers and alpha as a fraction, so for
        // example a = 128 becomes 128 / 255 ≈ 0.502.
        std::string css = "window { background-color: rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                          std::to_string(c.b) + "," + std::to_string(c.a / 255.0) + "); }";
        auto prov = Ref<GtkCssProvider>::adotar(gtk_css_provider_new());
        gtk_css_provider_load_from_data(prov.get(), css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(prov.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }

    // A vertical box holds the web view, packed at its end, so other widgets can sit above it.
    caixa_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w), caixa_);

    auto ajustes = Ref<WebKitSettings>::adotar(webkit_settings_new());
    if (opcoes_.user_agent) webkit_settings_set_user_agent(ajustes.get(), opcoes_.user_agent->c_str());
    // Pop-ups reach the new-window handler instead of being dropped silently.
    webkit_settings_set_javascript_can_open_windows_automatically(ajustes.get(), TRUE);

    conteudo_ = Ref<WebKitUserContentManager>::adotar(webkit_user_content_manager_new());
    std::string scripts_app;
    // Scripts from the application are wrapped in protegido: if it throws, the page gets only the
    // bridge.
    if (app_) protegido("scripts da página", [&] { scripts_app = app_->scripts_pagina(); });
    // The bridge goes into the content manager before the web view is created with that manager.
    instalar_ponte(*this, conteudo_.get(), scripts_app);

    // Every window's view uses the backend's one web context. This is why a TLS allowance made in
    // one window holds for all of them.
    GtkWidget* web = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_->contexto(),
                                             "user-content-manager", conteudo_.get(), "settings", ajustes.get(),
                                             nullptr));
    web_ref_ = Ref<GtkWidget>::adotar(web);
    web_ = WEBKIT_WEB_VIEW(web);
    if (opcoes_.cor_fundo) {
        const Cor& c = *opcoes_.cor_fundo;
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(web_, &rgba);
    }
    gtk_box_pack_end(GTK_BOX(caixa_), web, TRUE, TRUE, 0);

    // Every callback gets a raw this. All connections go through sinais_, so soltar_gtk and the
    // destructor can cut them in one step.
    sinais_.conectar(w, "delete-event", G_CALLBACK(Chamadas::pedido_fechar), this);
    sinais_.conectar(w, "destroy", G_CALLBACK(Chamadas::destruida), this);
    sinais_.conectar(w, "focus-in-event", G_CALLBACK(Chamadas::foco_entrou), this);
    sinais_.conectar(w, "focus-out-event", G_CALLBACK(Chamadas::foco_saiu), this);
    sinais_.conectar(w, "configure-event", G_CALLBACK(Chamadas::configurada), this);
    sinais_.conectar(w, "window-state-event", G_CALLBACK(Chamadas::estado), this);
    sinais_.conectar(web, "decide-policy", G_CALLBACK(Chamadas::politica), this);
    sinais_.conectar(web, "create", G_CALLBACK(Chamadas::criar), this);
    sinais_.conectar(web, "load-failed-with-tls-errors", G_CALLBACK(Chamadas::erro_tls), this);
    sinais_.conectar(web, "load-changed", G_CALLBACK(Chamadas::carga), this);
    sinais_.conectar(web, "load-failed", G_CALLBACK(Chamadas::carga_falhou), this);
    sinais_.conectar(web, "web-process-terminated", G_CALLBACK(Chamadas::processo_terminou), this);
    conectar_endereco(*this, web_);
    conectar_composicao(web_);

    // Marked alive before showing and loading, so ui() calls and events made during these steps
    // are not dropped.
    viva_ = true;
    gtk_widget_show_all(w);
    gtk_widget_grab_focus(web);
    if (!opcoes_.endereco.empty()) carregar_endereco(web_, opcoes_.endereco.c_str());
    return {};
}

// Events are dropped after encerrar or when there is no application. The guard keeps the window
// alive if the handler drops the last other reference to it.
void JanelaGtk::evento(const EventoJanela& e) {
    if (silenciosa_ || !app_) return;
    auto guarda = shared_from_this();
    protegido("evento de janela", [&] { app_->receber_evento_janela(*this, e); });
}

void JanelaGtk::ao_destruir() {
    auto guarda = shared_from_this();
    // exchange makes the teardown run once, even if destruction is reached twice.
    if (!viva_.exchange(false)) return;
    geo_.visivel = false;
    EventoJanela e;
    e.tipo = TipoEventoJanela::Destruida;
    // Destruida goes out while the GTK objects still exist. Only then are they released and the
    // window removed from the backend, which may drop the backend's reference; the guard holds
    // this until return.
    evento(e);
    soltar_gtk();
    if (backend_) backend_->remover(this);
}

// Removes the response timer if armed and clears its id, so a later call does not remove a source
// that is gone.
void JanelaGtk::desarmar_prazo() {
    if (prazo_carga_) g_source_remove(prazo_carga_);
    prazo_carga_ = 0;
}

void JanelaGtk::soltar_gtk() {
    desarmar_prazo();
    // Disconnecting first keeps every callback from seeing the null members set below.
    sinais_.desconectar();
    barra_ = nullptr;
    caixa_ = nullptr;
    web_ = nullptr;
    web_ref_.reset();
    conteudo_.reset();
    atalhos_.reset();
    janela_.reset();
}

// Clearing backend_ keeps ao_destruir from calling remover, and silenciosa_ with app_ null
// suppresses the Destruida event. The destroy runs ao_destruir through the destroy signal. The
// final soltar_gtk also covers a window that was never alive.
void JanelaGtk::encerrar() {
    backend_ = nullptr;
    silenciosa_ = true;
    app_ = nullptr;
    if (viva_ && janela_) gtk_widget_destroy(janela_.get());  // ao_destruir releases the rest
    soltar_gtk();
}

// UI work from any thread: on the main thread at once, else posted to it; nothing
// when the window is gone.
void JanelaGtk::ui(std::function<void()> f) {
    if (na_principal()) {
        if (viva_ && janela_) f();
        return;
    }
    // The posted task holds only a weak reference and checks again that the window is alive when
    // it runs, since the window may have been destroyed in between.
    postar_principal([fraca = weak_from_this(), f = std::move(f)] {
        auto eu = fraca.lock();
        if (eu && eu->viva_ && eu->janela_) f();
    });
}

// Reads of GTK state happen on the main thread; elsewhere the answer is `fora`.
#define LER_UI(fora)                                  \
    if (!na_principal() || !viva_ || !janela_) return fora

// Valid only while janela_ holds the window; every caller runs inside ui() or after LER_UI.
GtkWindow* JanelaGtk::win() const { return GTK_WINDOW(janela_.get()); }

void JanelaGtk::mostrar() {
    ui([this] { gtk_widget_show(janela_.get()); });
}

void JanelaGtk::esconder() {
    ui([this] { gtk_widget_hide(janela_.get()); });
}

// The flag is set at once; the window-state event corrects it if the window manager does not
// iconify.
void JanelaGtk::minimizar() {
    ui([this] {
        minimizada_ = true;
        gtk_window_iconify(win());
    });
}

void JanelaGtk::desminimizar() {
    ui([this] {
        gtk_window_deiconify(win());
        gtk_window_present(win());
    });
}

void JanelaGtk::focar() {
    ui([this] {
        gtk_window_present(win());
        if (web_) gtk_widget_grab_focus(GTK_WIDGET(web_));
    });
}

// Off the main thread, or once the window is gone, each of these getters returns its LER_UI
// default instead of touching GTK.
bool JanelaGtk::visivel() const {
    LER_UI(false);
    return gtk_widget_get_visible(janela_.get());
}

bool JanelaGtk::minimizada() const {
    LER_UI(false);
    return minimizada_;
}

std::optional<bool> JanelaGtk::tem_foco() const {
    LER_UI(std::nullopt);
    return gtk_window_is_active(win()) != FALSE;
}

void JanelaGtk::definir_titulo(const std::string& t) {
    ui([this, t] {
        titulo_ = t;
        gtk_window_set_title(win(), titulo_.c_str());
    });
}

std::string JanelaGtk::titulo() const {
    LER_UI(std::string());
    return titulo_;
}

void JanelaGtk::definir_sempre_no_topo(bool v) {
    ui([this, v] {
        sempre_no_topo_ = v;
        gtk_window_set_keep_above(win(), v);
    });
}

bool JanelaGtk::sempre_no_topo() const {
    LER_UI(false);
    return sempre_no_topo_;
}

// Counts as maximized if either GTK or the cached flag says so, and flips the cache at once so a
// second toggle before the window-state event undoes the first.
void JanelaGtk::alternar_maximizar() {
    ui([this] {
        bool m = gtk_window_is_maximized(win()) || geo_.maximizada;
        geo_.maximizada = !m;  // the window-state event confirms it
        if (m)
            gtk_window_unmaximize(win());
        else
            gtk_window_maximize(win());
    });
}

// Decides from the cached flag alone, which the window-state event later sets to the real state.
void JanelaGtk::alternar_tela_cheia() {
    ui([this] {
        bool t = geo_.tela_cheia;
        geo_.tela_cheia = !t;
        if (t)
            gtk_window_unfullscreen(win());
        else
            gtk_window_fullscreen(win());
    });
}

// Starts a window-manager move with button 1 at the pointer's current screen position. Without a
// display, seat or pointer it does nothing.
void JanelaGtk::iniciar_arrasto() {
    ui([this] {
        GdkDisplay* disp = gtk_widget_get_display(janela_.get());
        GdkSeat* seat = disp ? gdk_display_get_default_seat(disp) : nullptr;
        GdkDevice* ponteiro = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!ponteiro) return;
        int x = 0, y = 0;
        gdk_device_get_position(ponteiro, nullptr, &x, &y);
        gtk_window_begin_move_drag(win(), 1, x, y, gtk_get_current_event_time());
    });
}

// Off the main thread, or after destruction, it returns the cache, which may be stale. Otherwise
// position, size, visibility and decoration are read live, while the maximized and full-screen
// flags still come from the cache.
Geometria JanelaGtk::geometria() const {
    if (!na_principal() || !viva_ || !janela_) return geo_;
    Geometria g = geo_;
    gtk_window_get_position(win(), &g.x, &g.y);
    gtk_window_get_size(win(), &g.largura, &g.altura);
    g.visivel = gtk_widget_get_visible(janela_.get());
    g.decorada = gtk_window_get_decorated(win());
    return g;
}

// mascara picks the fields to apply: 1 size, 2 position, 4 maximized, 8 visibility, 16 decoration,
// 32 full screen. For example, 3 resizes and moves only. A size that is zero or negative is
// skipped. Visibility is applied last.
void JanelaGtk::aplicar_geometria(const Geometria& g, unsigned mascara) {
    ui([this, g, mascara] {
        if ((mascara & 1) && g.largura > 0 && g.altura > 0) gtk_window_resize(win(), g.largura, g.altura);
        if (mascara & 2) gtk_window_move(win(), g.x, g.y);
        if (mascara & 16) gtk_window_set_decorated(win(), g.decorada);
        if (mascara & 4) {
            geo_.maximizada = g.maximizada;
            if (g.maximizada)
                gtk_window_maximize(win());
            else
                gtk_window_unmaximize(win());
        }
        if (mascara & 32) {
            geo_.tela_cheia = g.tela_cheia;
            if (g.tela_cheia)
                gtk_window_fullscreen(win());
            else
                gtk_window_unfullscreen(win());
        }
        if (mascara & 8) {
            if (g.visivel)
                gtk_widget_show(janela_.get());
            else
                gtk_widget_hide(janela_.get());
        }
    });
}

// gtk_window_close goes through delete-event, so pedido_fechar can refuse it; destruir destroys
// the window without asking.
void JanelaGtk::fechar() {
    ui([this] { gtk_window_close(win()); });
}

void JanelaGtk::destruir() {
    ui([this] { gtk_widget_destroy(janela_.get()); });
}

// Accepts only an absolute URI, so "exemplo.org" without a scheme is an error. Success means the
// load was started or posted, not that it loaded.
std::expected<void, std::string> JanelaGtk::navegar(const std::string& url) {
    if (!viva_) return std::unexpected(std::string("a janela não existe mais"));
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
        return std::unexpected("endereço inválido: " + url);
    ui([this, url] { carregar_endereco(web_, url.c_str()); });
    return {};
}

std::string JanelaGtk::url_atual() const {
    LER_UI(std::string());
    const char* u = webkit_web_view_get_uri(web_);
    return u ? u : "";
}

void JanelaGtk::recarregar() {
    ui([this] { webkit_web_view_reload(web_); });
}

void JanelaGtk::voltar() {
    ui([this] { webkit_web_view_go_back(web_); });
}

void JanelaGtk::avancar() {
    ui([this] { webkit_web_view_go_forward(web_); });
}

// No callback is given, so the script's result and any error are dropped.
void JanelaGtk::avaliar_script(const std::string& script) {
    ui([this, script] {
        webkit_web_view_evaluate_javascript(web_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

// NaN, infinite, zero and negative factors are ignored.
void JanelaGtk::definir_zoom(double fator) {
    if (!std::isfinite(fator) || fator <= 0) return;
    ui([this, fator] { webkit_web_view_set_zoom_level(web_, fator); });
}

double JanelaGtk::zoom() const {
    LER_UI(1.0);
    return webkit_web_view_get_zoom_level(web_);
}

// Items without an editing command fall to the default and do nothing.
void JanelaGtk::comando_edicao(ItemPadrao p) {
    const char* cmd = nullptr;
    switch (p) {
        case ItemPadrao::Desfazer: cmd = WEBKIT_EDITING_COMMAND_UNDO; break;
        case ItemPadrao::Refazer: cmd = WEBKIT_EDITING_COMMAND_REDO; break;
        case ItemPadrao::Recortar: cmd = WEBKIT_EDITING_COMMAND_CUT; break;
        case ItemPadrao::Copiar: cmd = WEBKIT_EDITING_COMMAND_COPY; break;
        case ItemPadrao::Colar: cmd = WEBKIT_EDITING_COMMAND_PASTE; break;
        case ItemPadrao::SelecionarTudo: cmd = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
        default: return;
    }
    ui([this, cmd] { webkit_web_view_execute_editing_command(web_, cmd); });
}

// The rule is stored on the main thread, where erro_tls reads it.
void JanelaGtk::definir_confianca_tls(
    std::function<bool(const std::string& host, const std::vector<std::uint8_t>& der)> f) {
    ui([this, f = std::move(f)] { confianca_tls_ = f; });
}

// Parses the PEM and allows the certificate for each host in the shared web context. A PEM that
// fails to parse changes nothing and reports nothing; an empty host list allows nothing.
void JanelaGtk::confiar_certificado(const std::string& pem, const std::vector<std::string>& hosts) {
    ui([this, pem, hosts] {
        GError* erro = nullptr;
        GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), -1, &erro);
        if (!cert) {
            if (erro) g_error_free(erro);
            return;
        }
        WebKitWebContext* ctx = webkit_web_view_get_context(web_);
        for (const auto& h : hosts) webkit_web_context_allow_tls_certificate_for_host(ctx, cert, h.c_str());
        g_object_unref(cert);
    });
}

}  // namespace casca::gtk
