// A page for the page scripts: a JavaScriptCore context with a stand-in for
// the page API global whose invoke hands each call to the application, as
// the bridge of a window would, and answers with what the application answers.
#pragma once

#include <jsc/jsc.h>

#include <stdexcept>
#include <string>

#include "memoria.hpp"

namespace teste {

class PaginaJs {
public:
    PaginaJs(casca::App& app, std::string rotulo) : app_(app), rotulo_(std::move(rotulo)) {
        ctx_ = jsc_context_new();
        JSCValue* f = jsc_value_new_function(ctx_, "__nativo", G_CALLBACK(&PaginaJs::nativo), this, nullptr,
                                             G_TYPE_STRING, 2, G_TYPE_STRING, G_TYPE_STRING);
        jsc_context_set_value(ctx_, "__nativo", f);
        g_object_unref(f);
        avaliar(R"JS(
          globalThis.window = globalThis;
          globalThis.document = { baseURI: 'https://app.exemplo.test/' };
          window.__ouvintes = [];
          window.addEventListener = function (tipo, f, captura) { __ouvintes.push({ tipo: tipo, f: f, captura: captura }); };
          window.__CASCA__ = { invoke: function (cmd, args) {
            var r = __nativo(cmd, JSON.stringify(args === undefined ? {} : args));
            if (!r) return new Promise(function () {});
            var v = JSON.parse(r.slice(1));
            return r.charAt(0) === '1' ? Promise.resolve(v) : Promise.reject(v);
          } };
        )JS");
        avaliar(app_.scripts_pagina());
    }
    ~PaginaJs() { g_object_unref(ctx_); }
    PaginaJs(const PaginaJs&) = delete;
    PaginaJs& operator=(const PaginaJs&) = delete;

    // Evaluates the script; the value of an expression comes back as JSON text.
    std::string avaliar(const std::string& script) {
        JSCValue* v = jsc_context_evaluate(ctx_, script.c_str(), static_cast<gssize>(script.size()));
        if (JSCException* e = jsc_context_get_exception(ctx_)) {
            std::string msg = jsc_exception_get_message(e);
            jsc_context_clear_exception(ctx_);
            if (v) g_object_unref(v);
            throw std::runtime_error("erro de script: " + msg);
        }
        std::string r;
        if (v && !jsc_value_is_undefined(v)) {
            char* t = jsc_value_to_json(v, 0);
            if (t) {
                r = t;
                g_free(t);
            }
        }
        if (v) g_object_unref(v);
        return r;
    }

    // Evaluates what the application sent to this page's window since the last call.
    void receber(JanelaMemoria& j) {
        auto todos = j.scripts_avaliados();
        for (std::size_t i = vistos_; i < todos.size(); ++i) avaliar(todos[i]);
        vistos_ = todos.size();
    }

    std::shared_ptr<casca::Janela> janela;
    std::vector<std::string> comandos;  // names of the calls made, in order

private:
    static char* nativo(const char* cmd, const char* args, gpointer dados) {
        auto* p = static_cast<PaginaJs*>(dados);
        p->comandos.push_back(cmd);
        auto r = std::make_shared<Resposta>();
        p->app_.receber_chamada(chamada(cmd, casca::Json::parse(args), r, p->rotulo_, p->janela));
        std::lock_guard lk(r->m);
        if (r->vezes == 0) return g_strdup("");
        return g_strdup(((r->ok ? "1" : "0") + r->json).c_str());
    }

    casca::App& app_;
    std::string rotulo_;
    JSCContext* ctx_ = nullptr;
    std::size_t vistos_ = 0;
};

}  // namespace teste
