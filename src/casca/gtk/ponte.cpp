// Page bridge: the page API global, the relay in an isolated script world, and
// the script message handler that turns each message into a page call.
//
// The page API (main world, top frame) hands each call to the relay as a DOM
// event carrying a text; the relay (isolated world, top frame only) is the only
// script that can reach the message handler, so documents of sub-frames, which
// have neither the API nor the relay, cannot call. The page address that the
// access check sees is the one the web view has committed, never one the page
// writes into its message.
#include <exception>

#include "casca/gtk/interno.hpp"
#include "comum/json.hpp"
#include "comum/texto.hpp"

namespace casca::gtk {

namespace {

constexpr const char* MUNDO = "casca-ponte";
constexpr const char* CANAL = "casca";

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
  var doc = document;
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

// One answer still owed to the page. Released on the main thread.
class RespostaPendente {
public:
    RespostaPendente(WebKitScriptMessageReply* r, JSCContext* c)
        : resposta_(webkit_script_message_reply_ref(r)), contexto_(JSC_CONTEXT(g_object_ref(c))) {}
    ~RespostaPendente() {
        auto* r = resposta_;
        auto* c = contexto_;
        auto soltar = [r, c] {
            if (r) webkit_script_message_reply_unref(r);
            if (c) g_object_unref(c);
        };
        if (na_principal())
            soltar();
        else
            postar_principal(soltar);
    }
    RespostaPendente(const RespostaPendente&) = delete;
    RespostaPendente& operator=(const RespostaPendente&) = delete;

    // Main thread.
    void enviar(bool ok, const std::string& json) {
        if (enviada_) return;
        enviada_ = true;
        std::string texto = (ok ? "1" : "0") + (json.empty() ? std::string("null") : json);
        GBytes* b = g_bytes_new(texto.data(), texto.size());
        JSCValue* v = jsc_value_new_string_from_bytes(contexto_, b);
        g_bytes_unref(b);
        webkit_script_message_reply_return_value(resposta_, v);
        g_object_unref(v);
    }

private:
    WebKitScriptMessageReply* resposta_;
    JSCContext* contexto_;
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
        auto pendente = std::make_shared<RespostaPendente>(reply, jsc_value_get_context(valor));
        c.responder = Responder([pendente](bool ok, std::string json) {
            if (na_principal()) {
                pendente->enviar(ok, json);
                return;
            }
            postar_principal([pendente, ok, json = std::move(json)] { pendente->enviar(ok, json); });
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
}

}  // namespace casca::gtk
