// Page bridge: the page API global, the relay in an isolated script world, and
// the script message handler that turns each message into a page call.
//
// The page API (main world, top frame) hands each call to the relay as a DOM
// event carrying a text; the relay (isolated world, top frame only) is the only
// script that can reach the message handler, so documents of sub-frames, which
// have neither the API nor the relay, cannot call. The page address that the
// access check sees is the one the web view has committed, never one the page
// writes into its message.
//
// Big answers (the files handed to the page are tens of megabytes) do not go
// through the message reply, which WebKit converts and copies in one step on
// the main thread: the reply carries the address of the answer's body instead,
// under a URI scheme of this bridge, and the relay fetches it. WebKit reads the
// body from a stream in small pieces between other work of the main loop. The
// address is one-shot, holds an unguessable token, and only the web view that
// asked can fetch it; it is dropped once fetched, when the web view loads
// another document and with the web view; an answer that comes after its
// document has gone is not kept at all. Freeing a body hands the memory back
// to the system: the allocator would otherwise keep tens of megabytes that
// the process no longer uses. The page's Content-Security-Policy
// governs the page's own scripts, not the relay's world: a strict policy does
// not stop the relay's fetch, and the page's scripts never see the address.
#include <malloc.h>
#include <sys/random.h>

#include <cerrno>
#include <exception>
#include <unordered_map>

#include "casca/gtk/interno.hpp"
#include "comum/json.hpp"
#include "comum/texto.hpp"

namespace casca::gtk {

namespace {

constexpr const char* MUNDO = "casca-ponte";
constexpr const char* CANAL = "casca";
constexpr const char* ESQUEMA = "casca-resposta";
// Answers longer than this go to the page as a body fetched through ESQUEMA.
constexpr std::size_t LIMIAR_CORPO = 64 * 1024;

// Main world. Calls go out as "casca-pedido" events whose detail is
// "<id>\n<message JSON>"; answers come back as "casca-resposta" events whose
// detail is "<id>\n" followed by "1" (resolve) or "0" (reject) and the JSON value.
// A call made before the relay is listening waits for its "casca-pronto" event.
constexpr const char* SCRIPT_API = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__CASCA__')) return;
  var doc = document, aplicar = Reflect.apply, Evento = CustomEvent, P = Promise;
  var despachar = EventTarget.prototype.dispatchEvent, ouvir = EventTarget.prototype.addEventListener;
  var paraTexto = JSON.stringify, lerJson = JSON.parse, AB = ArrayBuffer, ehVisao = ArrayBuffer.isView;
  var U8 = Uint8Array, subarray = Uint8Array.prototype.subarray, deCodigo = String.fromCharCode;
  var b64 = window.btoa, Texto = String;
  var pendentes = Object.create(null), fila = [], proximo = 1;
  function base64(bytes) {
    var s = '', n = bytes.length;
    for (var i = 0; i < n; i += 0x8000) s += aplicar(deCodigo, null, aplicar(subarray, bytes, [i, i + 0x8000]));
    return aplicar(b64, window, [s]);
  }
  function enviar(pedido) {
    var ev = new Evento('casca-pedido', { detail: pedido, cancelable: true });
    return !aplicar(despachar, doc, [ev]);
  }
  aplicar(ouvir, doc, ['casca-pronto', function () {
    var espera = fila; fila = [];
    for (var i = 0; i < espera.length; i++) if (!enviar(espera[i])) fila[fila.length] = espera[i];
  }]);
  aplicar(ouvir, doc, ['casca-resposta', function (ev) {
    var d = ev.detail;
    if (typeof d !== 'string') return;
    var q = d.indexOf('\n');
    if (q <= 0) return;
    var id = d.slice(0, q), p = pendentes[id];
    if (!p) return;
    delete pendentes[id];
    var v;
    try { v = lerJson(d.slice(q + 2)); } catch (e) { p[1]('resposta inválida'); return; }
    if (d.charAt(q + 1) === '1') p[0](v); else p[1](v);
  }]);
  function invoke(comando, args) {
    return new P(function (resolver, rejeitar) {
      if (typeof comando !== 'string') { rejeitar('comando inválido'); return; }
      var corpo;
      try {
        if (args === undefined) corpo = '"args":{}';
        else if (args instanceof AB) corpo = '"bytes":' + paraTexto(base64(new U8(args)));
        else if (ehVisao(args)) corpo = '"bytes":' + paraTexto(base64(new U8(args.buffer, args.byteOffset, args.byteLength)));
        else { var j = paraTexto(args); corpo = '"args":' + (j === undefined ? 'null' : j); }
      } catch (e) { rejeitar(Texto(e && e.message || e)); return; }
      var id = Texto(proximo++);
      pendentes[id] = [resolver, rejeitar];
      var pedido = id + '\n{"cmd":' + paraTexto(comando) + ',' + corpo + '}';
      if (!enviar(pedido)) fila[fila.length] = pedido;
    });
  }
  // Components of the shell add their own members (window, event, …) to the
  // object; invoke itself can be neither replaced nor removed.
  var api = {};
  Object.defineProperty(api, 'invoke', { value: invoke, enumerable: true, writable: false, configurable: false });
  Object.defineProperty(window, '__CASCA__', { value: api, writable: false, configurable: false, enumerable: false });
})();)JS";

// Isolated world, top frame only: the one script that reaches the handler.
constexpr const char* SCRIPT_RELE = R"JS((function () {
  'use strict';
  var canal = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.casca;
  if (!canal) return;
  var doc = document, buscar = window.fetch.bind(window);
  function responder(id, texto) {
    doc.dispatchEvent(new CustomEvent('casca-resposta', { detail: id + '\n' + texto }));
  }
  doc.addEventListener('casca-pedido', function (ev) {
    var d = ev.detail;
    if (typeof d !== 'string') return;
    var q = d.indexOf('\n');
    if (q <= 0 || !/^[0-9]+$/.test(d.slice(0, q))) return;
    ev.preventDefault();
    var id = d.slice(0, q), promessa;
    try { promessa = canal.postMessage(d.slice(q + 1)); }
    catch (e) { responder(id, '0' + JSON.stringify(String(e && e.message || e))); return; }
    promessa.then(function (r) {
      if (typeof r === 'string' && r.charAt(0) === '@' && r.length > 2) {
        // A big answer: "@", "1" or "0", then the address of its body.
        var ok = r.charAt(1);
        buscar(r.slice(2), { cache: 'no-store', credentials: 'omit' }).then(function (resposta) {
          if (!resposta.ok) throw new Error(String(resposta.status));
          return resposta.text();
        }).then(function (corpo) { responder(id, ok + corpo); }, function () {
          responder(id, '0"a resposta não pôde ser lida"');
        });
        return;
      }
      responder(id, typeof r === 'string' && r.length > 1 ? r : '0"a chamada ficou sem resposta"');
    }, function (e) {
      responder(id, '0' + JSON.stringify(String(e && e.message || e)));
    });
  });
  doc.dispatchEvent(new CustomEvent('casca-pronto'));
})();)JS";

void adicionar_script(WebKitUserContentManager* ucm, const std::string& fonte, const char* mundo) {
    if (fonte.empty()) return;
    WebKitUserScript* s =
        mundo ? webkit_user_script_new_for_world(fonte.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, mundo, nullptr, nullptr)
              : webkit_user_script_new(fonte.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
}

// ------------------------------------------------------------ big answers

// The bodies of big answers that one web view may still fetch, by token. Kept
// on the web view itself (main thread only), so they go with it.
class Corpos {
public:
    Corpos() = default;
    Corpos(const Corpos&) = delete;
    Corpos& operator=(const Corpos&) = delete;
    ~Corpos() { limpar(); }

    struct Corpo {
        GBytes* bytes;
        std::string origem;  // the only origin that may read it
    };

    // The web view's bodies, created when asked to.
    static Corpos* de(WebKitWebView* w, bool criar) {
        auto* c = static_cast<Corpos*>(g_object_get_data(G_OBJECT(w), CHAVE));
        if (!c && criar) {
            c = new Corpos;
            g_object_set_data_full(G_OBJECT(w), CHAVE, c, [](gpointer p) { delete static_cast<Corpos*>(p); });
        }
        return c;
    }
    void guardar(const std::string& token, GBytes* b, std::string origem) {
        if (auto it = itens_.find(token); it != itens_.end()) g_bytes_unref(it->second.bytes);
        itens_[token] = Corpo{b, std::move(origem)};
    }
    // Takes the body out: it can be fetched once.
    std::optional<Corpo> tirar(const std::string& token) {
        auto it = itens_.find(token);
        if (it == itens_.end()) return std::nullopt;
        Corpo c = std::move(it->second);
        itens_.erase(it);
        return c;
    }
    void limpar() {
        for (auto& [t, c] : itens_) g_bytes_unref(c.bytes);
        itens_.clear();
    }
    // The web view committed another document: the old one's bodies go.
    void novo_documento() {
        limpar();
        ++documento_;
    }
    // The number of the web view's current document (0 before the first).
    static std::uint64_t documento_de(WebKitWebView* w) {
        auto* c = de(w, false);
        return c ? c->documento_ : 0;
    }

private:
    static constexpr const char* CHAVE = "casca-ponte-corpos";
    std::unordered_map<std::string, Corpo> itens_;
    std::uint64_t documento_ = 0;
};

// Frees a big body and gives the freed memory back to the system.
void soltar_corpo(gpointer p) {
    delete static_cast<std::string*>(p);
    (void)malloc_trim(0);
}

// 128 random bits in hex; empty when the system gives none.
std::string novo_token() {
    unsigned char b[16];
    std::size_t n = 0;
    while (n < sizeof b) {
        ssize_t r = getrandom(b + n, sizeof b - n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        n += static_cast<std::size_t>(r);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string t;
    for (unsigned char c : b) {
        t += HEX[c >> 4];
        t += HEX[c & 0xf];
    }
    return t;
}

// The origin of a page address as WebKit writes it in the Origin header.
std::string origem_de(const std::string& url) {
    WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(url.c_str());
    if (!o) return {};
    gchar* t = webkit_security_origin_to_string(o);
    std::string r = t ? t : "";
    g_free(t);
    webkit_security_origin_unref(o);
    return r;
}

void recusar_corpo(WebKitURISchemeRequest* req, const char* motivo) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, motivo);
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
}

// A request for ESQUEMA://corpo/<token>: the body, once, to the web view that asked for it.
void pedido_corpo(WebKitURISchemeRequest* req, gpointer) {
    WebKitWebView* w = webkit_uri_scheme_request_get_web_view(req);
    const char* caminho = webkit_uri_scheme_request_get_path(req);
    std::string token = caminho && caminho[0] == '/' ? caminho + 1 : "";
    Corpos* corpos = w ? Corpos::de(w, false) : nullptr;
    std::optional<Corpos::Corpo> corpo;
    if (corpos && !token.empty()) corpo = corpos->tirar(token);
    if (!corpo) {
        recusar_corpo(req, "resposta desconhecida");
        return;
    }
    GInputStream* s = g_memory_input_stream_new_from_bytes(corpo->bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(s, static_cast<gint64>(g_bytes_get_size(corpo->bytes)));
    webkit_uri_scheme_response_set_status(r, 200, "OK");
    webkit_uri_scheme_response_set_content_type(r, "text/plain; charset=utf-8");
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Access-Control-Allow-Origin", corpo->origem.c_str());
    soup_message_headers_append(h, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(r, h);  // takes h
    webkit_uri_scheme_request_finish_with_response(req, r);
    g_object_unref(r);
    g_object_unref(s);
    g_bytes_unref(corpo->bytes);
}

// ------------------------------------------------------------ answers

// One answer still owed to the page. Released on the main thread.
class RespostaPendente {
public:
    RespostaPendente(WebKitScriptMessageReply* r, JSCContext* c, WebKitWebView* w = nullptr,
                     std::string url_pagina = {})
        : resposta_(webkit_script_message_reply_ref(r)),
          contexto_(JSC_CONTEXT(g_object_ref(c))),
          url_pagina_(std::move(url_pagina)),
          documento_(w ? Corpos::documento_de(w) : 0) {
        g_weak_ref_init(&web_, w);
    }
    ~RespostaPendente() {
        auto* r = resposta_;
        auto* c = contexto_;
        auto soltar = [r, c] {
            if (r) webkit_script_message_reply_unref(r);
            if (c) g_object_unref(c);
        };
        g_weak_ref_clear(&web_);
        if (na_principal())
            soltar();
        else
            postar_principal(soltar);
    }
    RespostaPendente(const RespostaPendente&) = delete;
    RespostaPendente& operator=(const RespostaPendente&) = delete;

    // Main thread.
    void enviar(bool ok, std::string json) {
        if (enviada_) return;
        enviada_ = true;
        if (json.empty()) json = "null";
        if (json.size() > LIMIAR_CORPO) {
            auto* w = static_cast<WebKitWebView*>(g_weak_ref_get(&web_));
            if (!w) return;  // the web view is gone: nobody waits for the answer
            if (Corpos::documento_de(w) != documento_) {
                // The document that asked has gone: its answer is not kept.
                g_object_unref(w);
                std::string().swap(json);
                (void)malloc_trim(0);
                responder("0\"o documento que pediu já saiu da janela\"");
                return;
            }
            const bool feito = enviar_corpo(w, ok, json);
            g_object_unref(w);
            if (feito) return;
        }
        responder((ok ? "1" : "0") + json);
    }

private:
    void responder(const std::string& texto) {
        GBytes* b = g_bytes_new(texto.data(), texto.size());
        JSCValue* v = jsc_value_new_string_from_bytes(contexto_, b);
        g_bytes_unref(b);
        webkit_script_message_reply_return_value(resposta_, v);
        g_object_unref(v);
    }

    // Leaves the body with the web view and replies with its address; false
    // when no token or origin can be made (the answer then goes as one reply).
    bool enviar_corpo(WebKitWebView* w, bool ok, std::string& json) {
        std::string token = novo_token();
        std::string origem = origem_de(url_pagina_);
        if (token.empty() || origem.empty()) return false;
        auto* dono = new std::string(std::move(json));
        GBytes* b = g_bytes_new_with_free_func(dono->data(), dono->size(), soltar_corpo, dono);
        Corpos::de(w, true)->guardar(token, b, std::move(origem));
        responder(std::string("@") + (ok ? "1" : "0") + ESQUEMA + "://corpo/" + token);
        return true;
    }

    WebKitScriptMessageReply* resposta_;
    JSCContext* contexto_;
    GWeakRef web_;
    std::string url_pagina_;
    std::uint64_t documento_;  // the web view's document when the call came
    bool enviada_ = false;
};

void responder_erro(WebKitScriptMessageReply* reply, JSCValue* valor, const std::string& erro) {
    RespostaPendente r(reply, jsc_value_get_context(valor));
    r.enviar(false, Json(erro).dump());
}

}  // namespace

struct Ponte {
    static gboolean mensagem(WebKitUserContentManager*, JSCValue* valor, WebKitScriptMessageReply* reply,
                             gpointer d) {
        auto* j = static_cast<JanelaGtk*>(d);
        try {
            receber(*j, valor, reply);
        } catch (const std::exception& e) {
            comum::log_linha("[casca] ", std::string("falha ao receber chamada da página: ") + e.what());
            responder_erro(reply, valor, "falha interna");
        } catch (...) {
            responder_erro(reply, valor, "falha interna");
        }
        return TRUE;
    }

    static void receber(JanelaGtk& j, JSCValue* valor, WebKitScriptMessageReply* reply) {
        if (!j.viva() || !j.app_ || !valor || !jsc_value_is_string(valor)) {
            responder_erro(reply, valor, "mensagem inválida");
            return;
        }
        std::string texto;
        if (GBytes* b = jsc_value_to_string_as_bytes(valor)) {
            gsize n = 0;
            auto* p = static_cast<const char*>(g_bytes_get_data(b, &n));
            if (p) texto.assign(p, n);
            g_bytes_unref(b);
        }
        auto lida = comum::json::ler(texto);
        if (!lida) {
            responder_erro(reply, valor, "mensagem inválida: " + lida.error());
            return;
        }
        Json msg = std::move(*lida);
        if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
            responder_erro(reply, valor, "mensagem inválida");
            return;
        }
        ChamadaPagina c;
        c.comando = msg["cmd"].get<std::string>();
        if (auto it = msg.find("bytes"); it != msg.end()) {
            if (!it->is_string()) {
                responder_erro(reply, valor, "mensagem inválida");
                return;
            }
            const std::string& b64 = it->get_ref<const std::string&>();
            gsize n = 0;
            guchar* bytes = b64.empty() ? nullptr : g_base64_decode(b64.c_str(), &n);
            Bytes dados(bytes, bytes + n);
            g_free(bytes);
            c.payload = std::move(dados);
        } else if (auto a = msg.find("args"); a != msg.end()) {
            c.payload = std::move(*a);
        } else {
            c.payload = Json::object();
        }
        c.rotulo_janela = j.rotulo_;
        c.url_pagina = j.url_pagina_;
        c.janela = j.shared_from_this();
        auto pendente =
            std::make_shared<RespostaPendente>(reply, jsc_value_get_context(valor), j.web_, j.url_pagina_);
        c.responder = Responder([pendente](bool ok, std::string json) {
            if (na_principal()) {
                pendente->enviar(ok, std::move(json));
                return;
            }
            postar_principal([pendente, ok, json = std::move(json)]() mutable { pendente->enviar(ok, std::move(json)); });
        });
        j.app_->receber_chamada(std::move(c));
    }

    // Addresses of the same document: a same-document navigation changes the
    // address without a load, and never the origin.
    static void endereco_mudou(WebKitWebView* w, GParamSpec*, gpointer d) {
        auto* j = static_cast<JanelaGtk*>(d);
        if (j->carga_provisoria_) return;
        const char* u = webkit_web_view_get_uri(w);
        std::string novo = u ? u : "";
        if (mesma_origem(novo, j->url_pagina_)) j->url_pagina_ = novo;
    }

    // A new document: the bodies that the old one did not fetch are dropped.
    static void carga(WebKitWebView* w, WebKitLoadEvent e, gpointer) {
        if (e != WEBKIT_LOAD_COMMITTED) return;
        Corpos::de(w, true)->novo_documento();
    }

    static bool mesma_origem(const std::string& a, const std::string& b) {
        GUri* ua = g_uri_parse(a.c_str(), G_URI_FLAGS_NONE, nullptr);
        GUri* ub = g_uri_parse(b.c_str(), G_URI_FLAGS_NONE, nullptr);
        bool igual = false;
        if (ua && ub) {
            auto txt = [](const char* s) { return std::string(s ? s : ""); };
            igual = txt(g_uri_get_scheme(ua)) == txt(g_uri_get_scheme(ub)) &&
                    txt(g_uri_get_host(ua)) == txt(g_uri_get_host(ub)) && g_uri_get_port(ua) == g_uri_get_port(ub) &&
                    !txt(g_uri_get_host(ua)).empty();
        }
        if (ua) g_uri_unref(ua);
        if (ub) g_uri_unref(ub);
        return igual;
    }
};

void instalar_ponte(JanelaGtk& j, WebKitUserContentManager* ucm, const std::string& scripts_app) {
    j.sinais_.conectar(ucm, (std::string("script-message-with-reply-received::") + CANAL).c_str(),
                       G_CALLBACK(Ponte::mensagem), &j);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, CANAL, MUNDO);
    adicionar_script(ucm, SCRIPT_RELE, MUNDO);
    adicionar_script(ucm, SCRIPT_API, nullptr);
    adicionar_script(ucm, scripts_app, nullptr);
    for (auto& s : j.opcoes_.scripts_inicio) adicionar_script(ucm, s, nullptr);
}

void conectar_endereco(JanelaGtk& j, WebKitWebView* w) {
    j.sinais_.conectar(w, "notify::uri", G_CALLBACK(Ponte::endereco_mudou), &j);
    j.sinais_.conectar(w, "load-changed", G_CALLBACK(Ponte::carga), &j);
}

void instalar_esquema_respostas(WebKitWebContext* contexto) {
    webkit_web_context_register_uri_scheme(contexto, ESQUEMA, pedido_corpo, nullptr, nullptr);
    // Fetched by a page of the web application's https origin: a secure scheme
    // (no mixed content) that answers cross-origin requests.
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(contexto);
    webkit_security_manager_register_uri_scheme_as_secure(sm, ESQUEMA);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, ESQUEMA);
}

}  // namespace casca::gtk
