/*
 * Brings a window back when loading the web application fails or a page process ends. recuperar,
 * fed with window events, swaps a failed load of the web application's origin for the offline
 * page. It counts process ends per window label in a shared Quedas, reloading while they are few
 * within a period and showing the offline page once there are too many. The count for a label is
 * dropped when its window is destroyed. alvo_da_pagina_offline reads back the address embedded in
 * an offline page, so recarregar and the crash path return to the address the user wanted rather
 * than to the offline page.
 */
#include "janela/recuperacao.hpp"

#include "comum/base64.hpp"
#include "comum/texto.hpp"
#include "comum/url.hpp"
#include "janela/janela.hpp"
#include "janela/offline.hpp"
#include "janela/sites.hpp"

namespace janela {

namespace {

constexpr std::string_view PREFIXO_PAGINA = "data:text/html;charset=utf-8;base64,";
constexpr std::string_view INICIO_ALVO = "<script>var alvo=";

// Read from the main thread only (window events).
Quedas& quedas() {
    static Quedas q;
    return q;
}

// The address the user wanted of a window: the target of the offline page it
// shows, else its present address.
std::string endereco_desejado(casca::Janela& j) {
    const std::string atual = j.url_atual();
    if (auto alvo = alvo_da_pagina_offline(atual)) return *alvo;
    return atual;
}

}  // namespace

// Returns true when at least LIMITE ends, this one included, lie less than PERIODO before quando;
// older entries are dropped from the front, which assumes they were recorded in time order.
bool Quedas::registrar(const std::string& rotulo, Instante quando) {
    auto& lista = quedas_[rotulo];
    lista.push_back(quando);
    while (!lista.empty() && quando - lista.front() >= PERIODO) lista.pop_front();
    return lista.size() >= LIMITE;
}

void Quedas::esquecer(const std::string& rotulo) { quedas_.erase(rotulo); }

bool da_aplicacao_web(const std::string& url) {
    auto u = comum::analisar_url(url);
    auto base = comum::analisar_url(obter_url_base());
    // Opaque origins serialize as "null", so a data address such as the offline page never counts
    // as the web application.
    return u && base && u->origem() != "null" && u->origem() == base->origem();
}

std::optional<std::string> alvo_da_pagina_offline(const std::string& url) {
    if (!url.starts_with(PREFIXO_PAGINA)) return std::nullopt;
    auto documento = comum::base64_decodificar(std::string_view(url).substr(PREFIXO_PAGINA.size()));
    if (!documento) return std::nullopt;
    const std::string& texto = *documento;
    auto ini = texto.find(INICIO_ALVO);
    if (ini == std::string::npos) return std::nullopt;
    ini += INICIO_ALVO.size();
    // documento_offline ends the JSON literal with ";\n"; parse runs without exceptions and yields
    // a discarded value on bad text, which is_string then rejects.
    const auto fim = texto.find(";\n", ini);
    if (fim == std::string::npos) return std::nullopt;
    auto alvo = casca::Json::parse(texto.substr(ini, fim - ini), nullptr, false);
    if (!alvo.is_string()) return std::nullopt;
    return alvo.get<std::string>();
}

// Falls back to the base address like resolver_destino, but builds the offline page without
// checking the connection.
std::string pagina_offline_para(const std::string& alvo) {
    auto url = comum::analisar_url(alvo);
    if (!url) url = comum::analisar_url(obter_url_base());
    if (!url) return alvo;
    return montar_pagina_offline(*url, ler_sites_offline());
}

void recarregar(casca::Janela* j) {
    if (!j) return;
    // Reloading an offline page would only show it again; navigating to its target tries the web
    // application itself.
    if (auto alvo = alvo_da_pagina_offline(j->url_atual())) {
        (void)j->navegar(*alvo);
        return;
    }
    j->recarregar();
}

void recuperar(casca::App& app, casca::Janela& j, const casca::EventoJanela& e) {
    (void)app;
    switch (e.tipo) {
        case casca::TipoEventoJanela::CargaFalhou: {
            // Other sites keep the web view's own error page.
            if (!da_aplicacao_web(e.url)) return;
            comum::log_linha("[janela] ", "a aplicação web não respondeu em " + j.rotulo() + " (" + e.motivo +
                                              "): página offline até ela voltar");
            // tratada is set only when the navigation started, so otherwise the web view's own
            // error page stays.
            if (j.navegar(pagina_offline_para(e.url))) e.tratada = true;
            return;
        }
        case casca::TipoEventoJanela::ProcessoTerminou: {
            // Counted whether the page or the network process ended, both under the window's
            // label.
            const bool laco = quedas().registrar(j.rotulo(), std::chrono::steady_clock::now());
            const std::string processo = e.rede ? "o processo de rede das páginas (usado por " + j.rotulo() + ")"
                                                : "o processo da página de " + j.rotulo();
            if (laco) {
                comum::log_linha("[janela] ", processo + " terminou (" + e.motivo +
                                                  ") de novo: página offline, que tenta outra vez sozinha");
                (void)j.navegar(pagina_offline_para(endereco_desejado(j)));
            } else {
                comum::log_linha("[janela] ", processo + " terminou (" + e.motivo + "): carregando a página de novo");
                j.recarregar();
            }
            return;
        }
        case casca::TipoEventoJanela::Destruida:
            // A later window with the same label starts with no count.
            quedas().esquecer(j.rotulo());
            return;
        default:
            return;
    }
}

}  // namespace janela
