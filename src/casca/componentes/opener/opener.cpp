/*
 * Opens addresses and paths with the desktop's default applications, and shows files in the file
 * manager. The page side is a click handler plus openUrl, which both go to Opener::comando;
 * comando checks the scheme, then routes http and https to the browser and mailto and tel to the
 * scheme's default handler. Opening goes through GIO first, with xdg-open as a second try, and
 * errors come back as text.
 */
#include "casca/componentes/opener/opener.hpp"

#include <gio/gio.h>

#include <cctype>
#include <filesystem>
#include <memory>

#include "casca/argumentos.hpp"
#include "comum/processo.hpp"

namespace casca::opener {

namespace {

// Links that leave the page: primary button without Meta or Alt, on a link
// with target "_blank" (or any link with Control or Shift held), of a scheme
// that the default applications handle.
constexpr const char* SCRIPT = R"JS((function () {
  var C = window.__CASCA__;
  if (!C || C.opener) return;
  var ESQUEMAS = ['http:', 'https:', 'mailto:', 'tel:'];
  function openUrl(url) { return C.invoke('plugin:opener|open_url', { url: String(url) }); }
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (x) { return; }
    if (ESQUEMAS.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    // Where the page may not call the opener, the link still leaves the page:
    // a new-window request, which the windows send to the default browser.
    openUrl(url.href).catch(function () {
      try { window.open(url.href, '_blank'); } catch (x) {}
    });
  }, true);
  Object.defineProperty(C, 'opener', {
    value: Object.freeze({ openUrl: openUrl }),
    enumerable: true
  });
})();)JS";

// Erro frees a GError when it leaves scope; holding null is fine, because unique_ptr calls no
// deleter on null.
struct LiberarErro {
    void operator()(GError* e) const { g_error_free(e); }
};
using Erro = std::unique_ptr<GError, LiberarErro>;

// Runs xdg-open with its output and error streams discarded; success means exit status 0, and a
// failure to start returns the runner's error text.
std::expected<void, std::string> xdg_open(const std::string& alvo) {
    comum::OpcoesProcesso o;
    o.argv = {"xdg-open", alvo};
    o.saida = comum::Saida::nulo();
    o.erro = comum::Saida::nulo();
    auto r = comum::executar(o);
    if (!r) return std::unexpected(r.error());
    if (r->status != 0) return std::unexpected("xdg-open terminou com o status " + std::to_string(r->status));
    return {};
}

// When GIO fails, its message is kept and xdg-open is tried; if both fail, the GIO message is
// returned and xdg-open's is dropped.
std::expected<void, std::string> abrir_uri(const std::string& uri) {
    GError* e = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e)) return {};
    Erro erro(e);
    std::string texto = erro ? erro->message : "falha ao abrir " + uri;
    // xdg-open knows handlers that GIO may not (the desktop's own settings).
    if (xdg_open(uri)) return {};
    return std::unexpected(texto);
}

// Returns an empty string and sets erro on failure; g_filename_to_uri only accepts absolute paths,
// which the callers produce with absoluto.
std::string uri_de_caminho(const std::string& caminho, std::string& erro) {
    GError* e = nullptr;
    gchar* u = g_filename_to_uri(caminho.c_str(), nullptr, &e);
    Erro guarda(e);
    if (!u) {
        erro = guarda ? guarda->message : "caminho inválido";
        return {};
    }
    std::string r(u);
    g_free(u);
    return r;
}

// For example, "docs/../a.txt" with working directory /home/u gives "/home/u/a.txt"; if the
// working directory cannot be read, the path is returned unchanged.
std::string absoluto(const std::string& caminho) {
    std::error_code ec;
    auto p = std::filesystem::absolute(caminho, ec);
    return ec ? caminho : p.lexically_normal().string();
}

}  // namespace

// For example, "Mailto:x@y" gives "mailto", while "2x:y", ":y" and "abc" give "". Only the text
// before the first colon is examined.
std::string esquema_de(const std::string& url) {
    auto dois = url.find(':');
    if (dois == std::string::npos || dois == 0) return {};
    std::string esquema;
    for (std::size_t i = 0; i < dois; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        // A scheme is a letter followed by letters, digits, "+", "-" and ".".
        if (!(std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')))) return {};
        esquema.push_back(static_cast<char>(std::tolower(c)));
    }
    return esquema;
}

bool esquema_web(const std::string& url) {
    const std::string e = esquema_de(url);
    return e == "http" || e == "https";
}

bool esquema_permitido(const std::string& url) {
    const std::string e = esquema_de(url);
    return e == "http" || e == "https" || e == "mailto" || e == "tel";
}

// Checks nothing but emptiness; limiting the schemes is up to the caller, as comando does.
std::expected<void, std::string> abrir_url(const std::string& url) {
    if (url.empty()) return std::unexpected(std::string("endereço vazio"));
    return abrir_uri(url);
}

std::expected<void, std::string> abrir_no_navegador(const std::string& url) {
    if (!esquema_web(url)) return std::unexpected("não é um endereço http ou https: " + url);
    // The browser is the default application for https addresses; the
    // address's own scheme picks nothing.
    GAppInfo* navegador = g_app_info_get_default_for_uri_scheme("https");
    if (!navegador) return std::unexpected(std::string("não há navegador padrão"));
    // A zero-initialised node has null next and prev, so this is a one-element list pointing at
    // url's characters.
    GList uris{};
    uris.data = const_cast<char*>(url.c_str());
    GError* e = nullptr;
    const bool ok = g_app_info_launch_uris(navegador, &uris, nullptr, &e);
    Erro erro(e);
    g_object_unref(navegador);
    if (ok) return {};
    return std::unexpected(erro ? std::string(erro->message) : "falha ao abrir " + url);
}

std::expected<void, std::string> abrir_caminho(const std::string& caminho) {
    if (caminho.empty()) return std::unexpected(std::string("caminho vazio"));
    const std::string abs = absoluto(caminho);
    std::error_code ec;
    // An error while checking existence also counts as nonexistent.
    if (!std::filesystem::exists(abs, ec)) return std::unexpected("caminho inexistente: " + abs);
    std::string erro;
    const std::string uri = uri_de_caminho(abs, erro);
    if (uri.empty()) return std::unexpected(erro);
    return abrir_uri(uri);
}

// Unlike abrir_caminho, it does not check that the path exists before asking the file manager.
std::expected<void, std::string> revelar(const std::string& caminho) {
    if (caminho.empty()) return std::unexpected(std::string("caminho vazio"));
    const std::string abs = absoluto(caminho);
    std::string erro;
    const std::string uri = uri_de_caminho(abs, erro);
    if (uri.empty()) return std::unexpected(erro);

    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    Erro erro_bus(e);
    if (bus) {
        const char* uris[] = {uri.c_str(), nullptr};
        GError* e2 = nullptr;
        // ShowItems gets one URI and an empty startup id, with a 5 s timeout; no reply type is
        // given, so any reply counts as success.
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e2);
        Erro erro_chamada(e2);
        g_object_unref(bus);
        if (r) {
            g_variant_unref(r);
            return {};
        }
    }
    // No file manager on the bus: the folder that holds the file.
    auto pasta = std::filesystem::path(abs).parent_path();
    // The parent is empty only for a path with no directory part.
    if (pasta.empty()) pasta = "/";
    return abrir_caminho(pasta.string());
}

std::string Opener::script_pagina() const { return SCRIPT; }

// Handles only "open_url". A missing or non-text url and a scheme outside http, https, mailto and
// tel are rejected before anything is launched.
bool Opener::comando(App&, const std::string& cmd, ChamadaPagina& c) {
    if (cmd != "open_url") return false;
    auto url = args::ler_texto(c, cmd, "url");
    if (!url) {
        c.responder.rejeitar(Json(url.error()));
        return true;
    }
    if (!esquema_permitido(*url)) {
        c.responder.rejeitar(Json("Not allowed to open url " + *url));
        return true;
    }
    auto r = esquema_web(*url) ? abrir_no_navegador(*url) : abrir_url(*url);
    if (r)
        c.responder.resolver(nullptr);
    else
        c.responder.rejeitar(Json(r.error()));
    return true;
}

std::unique_ptr<casca::Componente> componente() { return std::make_unique<Opener>(); }

}  // namespace casca::opener
