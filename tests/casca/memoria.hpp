// An in-memory backend for the shell's tests: windows are records, posted work
// waits in a queue that the loop (or the test, with bombear) runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "casca/app.hpp"
#include "casca/backend.hpp"
#include "casca/eventos.hpp"
#include "casca/janela.hpp"
#include "casca/menu.hpp"
#include "casca/ponte.hpp"

namespace teste {

// Declared ahead because JanelaMemoria keeps a reference to its backend.
class BackendMemoria;

// A window with no screen: each call only sets a field or bumps a counter, which a test can read
// or set directly.
class JanelaMemoria : public casca::Janela {
public:
    JanelaMemoria(BackendMemoria& b, const casca::OpcoesJanela& o);
    const std::string& rotulo() const override { return rotulo_; }
    bool viva() const override { return viva_; }
    void mostrar() override { geo.visivel = true; }
    void esconder() override { geo.visivel = false; }
    void minimizar() override { minimizada_ = true; }
    void desminimizar() override { minimizada_ = false; }
    void focar() override { ++focos; }
    bool visivel() const override { return geo.visivel; }
    bool minimizada() const override { return minimizada_; }
    // Reports focus once focar has been called at least once. It never returns an empty optional.
    std::optional<bool> tem_foco() const override { return focos > 0; }
    void definir_titulo(const std::string& t) override { titulo_ = t; }
    std::string titulo() const override { return titulo_; }
    void definir_sempre_no_topo(bool v) override { topo_ = v; }
    bool sempre_no_topo() const override { return topo_; }
    void alternar_maximizar() override {
        geo.maximizada = !geo.maximizada;
        ++maximizacoes;
    }
    void alternar_tela_cheia() override { geo.tela_cheia = !geo.tela_cheia; }
    void iniciar_arrasto() override { ++arrastos; }
    // Returns geo as it stands, so writing geo in a test is how the window is "moved".
    casca::Geometria geometria() const override { return geo; }
    void aplicar_geometria(const casca::Geometria& g, unsigned mascara) override;
    void fechar() override;
    void destruir() override;
    // Always succeeds; the address becomes the current URL and is added to navegacoes.
    std::expected<void, std::string> navegar(const std::string& url) override {
        url_ = url;
        navegacoes.push_back(url);
        return {};
    }
    std::string url_atual() const override { return url_; }
    void recarregar() override { ++recarregamentos; }
    void voltar() override {}
    void avancar() override {}
    // scripts is guarded by m. Both this method and scripts_avaliados take the lock, and the
    // reader returns a copy so callers can iterate without holding it.
    void avaliar_script(const std::string& script) override {
        std::lock_guard lk(m);
        scripts.push_back(script);
    }
    void definir_zoom(double f) override {
        zoom_ = f;
        zooms.push_back(f);
    }
    double zoom() const override { return zoom_; }
    void comando_edicao(casca::ItemPadrao) override {}
    void definir_confianca_tls(
        std::function<bool(const std::string&, const std::vector<std::uint8_t>&)> f) override {
        confianca = std::move(f);
    }

    std::vector<std::string> scripts_avaliados() {
        std::lock_guard lk(m);
        return scripts;
    }

    // The whole geometry. The shown methods change only parts of it; tests may overwrite it
    // directly.
    casca::Geometria geo;
    // Each aplicar_geometria call with its mask, in order, whether or not any bit was set.
    std::vector<std::pair<casca::Geometria, unsigned>> aplicadas;
    int focos = 0, arrastos = 0, maximizacoes = 0, recarregamentos = 0;
    std::mutex m;
    std::vector<std::string> scripts;
    // The options the window was built with (its first address is opcoes.endereco).
    casca::OpcoesJanela opcoes;
    // Every address given to navegar and every zoom factor set, in order.
    std::vector<std::string> navegacoes;
    std::vector<double> zooms;
    // The web view's trust rule for certificate errors, as installed (empty: none).
    std::function<bool(const std::string&, const std::vector<std::uint8_t>&)> confianca;

private:
    // The backend must outlive the window: fechar and destruir reach the app through b_.app_.
    BackendMemoria& b_;
    std::string rotulo_, titulo_, url_;
    bool viva_ = true, minimizada_ = false, topo_ = false;
    double zoom_ = 1.0;
};

class BackendMemoria : public casca::Backend {
public:
    // The building thread counts as the main one until laco runs, so tests that never start the
    // loop run on the "main" thread.
    BackendMemoria() : principal_(std::this_thread::get_id()) {}
    std::expected<void, std::string> iniciar(casca::App& app) override {
        app_ = &app;
        return {};
    }
    // Calls pronto and then runs posted work one item at a time, outside the lock so that work can
    // post more. It stops only when sair was called and the queue is empty, so queued work still
    // runs before it returns sair's code.
    int laco(std::function<void()> pronto) override {
        principal_ = std::this_thread::get_id();
        pronto();
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock lk(m_);
                cv_.wait(lk, [&] { return parar_ || !fila_.empty(); });
                // The wait ended with nothing queued, which means parar_ was set.
                if (fila_.empty()) break;
                f = std::move(fila_.front());
                fila_.pop_front();
            }
            f();
        }
        return codigo_;
    }
    // Records the exit code, counts the call in saidas and wakes laco. The code is read only after
    // the queue drains.
    void sair(int codigo) override {
        {
            std::lock_guard lk(m_);
            codigo_ = codigo;
            parar_ = true;
            ++saidas;
        }
        cv_.notify_all();
    }
    void postar(std::function<void()> f) override {
        {
            std::lock_guard lk(m_);
            fila_.push_back(std::move(f));
        }
        cv_.notify_all();
    }
    bool na_thread_principal() const override { return std::this_thread::get_id() == principal_; }
    // A label is refused only while a live window holds it. Closed windows stay in janelas_, but
    // their labels can be reused.
    std::expected<std::shared_ptr<casca::Janela>, std::string> criar_janela(const casca::OpcoesJanela& o) override {
        for (auto& j : janelas_)
            if (j->viva() && j->rotulo() == o.rotulo) return std::unexpected("rótulo repetido: " + o.rotulo);
        auto j = std::make_shared<JanelaMemoria>(*this, o);
        janelas_.push_back(j);
        return j;
    }
    // Only live windows are returned; criadas also returns the closed ones.
    std::vector<std::shared_ptr<casca::Janela>> janelas() const override {
        std::vector<std::shared_ptr<casca::Janela>> r;
        for (auto& j : janelas_)
            if (j->viva()) r.push_back(j);
        return r;
    }
    std::expected<void, std::string> instalar_menu(const casca::Menu& m) override {
        menu = m;
        return {};
    }
    void esconder_app() override {}
    void mostrar_app() override {}

    // Runs the posted work on the calling thread until the queue is empty.
    void bombear() {
        for (;;) {
            std::function<void()> f;
            {
                std::lock_guard lk(m_);
                if (fila_.empty()) return;
                f = std::move(fila_.front());
                fila_.pop_front();
            }
            f();
        }
    }
    // Returns the first live window with this label, or null when none is alive.
    std::shared_ptr<JanelaMemoria> janela_memoria(const std::string& rotulo) const {
        for (auto& j : janelas_)
            if (j->viva() && j->rotulo() == rotulo) return j;
        return nullptr;
    }
    // Every window built so far, in order, closed ones included.
    const std::vector<std::shared_ptr<JanelaMemoria>>& criadas() const { return janelas_; }

    // Set by iniciar. While it is null, fechar and destruir reach no app and just close the
    // window.
    casca::App* app_ = nullptr;
    casca::Menu menu;
    int saidas = 0;

private:
    std::thread::id principal_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> fila_;
    bool parar_ = false;
    int codigo_ = 0;
    std::vector<std::shared_ptr<JanelaMemoria>> janelas_;
};

// Takes size and title from the options, and the position only when one is given. The other
// geometry fields keep Geometria's defaults.
inline JanelaMemoria::JanelaMemoria(BackendMemoria& b, const casca::OpcoesJanela& o)
    : opcoes(o), b_(b), rotulo_(o.rotulo), titulo_(o.titulo), url_(o.endereco) {
    geo.largura = o.largura;
    geo.altura = o.altura;
    if (o.posicao) {
        geo.x = o.posicao->first;
        geo.y = o.posicao->second;
    }
}

// The mask bits are 1 for size, 2 for position, 4 for maximised, 8 for visible, 16 for decorated
// and 32 for full screen. For example, a mask of 3 moves and resizes the window but leaves all
// flags as they were.
inline void JanelaMemoria::aplicar_geometria(const casca::Geometria& g, unsigned mascara) {
    aplicadas.emplace_back(g, mascara);
    if (mascara & 1) geo.largura = g.largura, geo.altura = g.altura;
    if (mascara & 2) geo.x = g.x, geo.y = g.y;
    if (mascara & 4) geo.maximizada = g.maximizada;
    if (mascara & 8) geo.visivel = g.visivel;
    if (mascara & 16) geo.decorada = g.decorada;
    if (mascara & 32) geo.tela_cheia = g.tela_cheia;
}

// Asks the app first; a handler that sets e.impedir keeps the window open. With no app, the window
// is destroyed at once.
inline void JanelaMemoria::fechar() {
    casca::EventoJanela e;
    e.tipo = casca::TipoEventoJanela::PedidoFechar;
    if (b_.app_) b_.app_->receber_evento_janela(*this, e);
    if (!e.impedir) destruir();
}

// A second call does nothing. The app hears Destruida while viva_ is still true, so its handlers
// still see a live window.
inline void JanelaMemoria::destruir() {
    if (!viva_) return;
    casca::EventoJanela e;
    e.tipo = casca::TipoEventoJanela::Destruida;
    if (b_.app_) b_.app_->receber_evento_janela(*this, e);
    viva_ = false;
}

// An application on the in-memory backend; the backend stays reachable.
struct AppMemoria {
    std::unique_ptr<casca::App> app;
    // A non-owning pointer to the backend that was handed to construir.
    BackendMemoria* backend = nullptr;
};

// Builds with no first argument and the in-memory backend, and turns a build failure into a
// runtime_error carrying the builder's message.
inline AppMemoria construir(casca::Construtor& c) {
    auto b = std::make_unique<BackendMemoria>();
    auto* bp = b.get();
    auto r = c.construir(nullptr, std::move(b));
    if (!r) throw std::runtime_error(r.error());
    return {std::move(*r), bp};
}

// Answers of page calls, as the page would see them.
struct Resposta {
    std::mutex m;
    int vezes = 0;
    bool ok = false;
    std::string json;
};

// Builds a page call from a fixed page URL, with the label defaulting to principal. The responder
// holds r by shared_ptr, so the answer record lives as long as the call's responder.
inline casca::ChamadaPagina chamada(const std::string& comando, casca::Json args,
                                    std::shared_ptr<Resposta> r, const std::string& rotulo = "principal",
                                    std::shared_ptr<casca::Janela> janela = nullptr) {
    casca::ChamadaPagina c;
    c.comando = comando;
    c.payload = std::move(args);
    c.rotulo_janela = rotulo;
    c.url_pagina = "https://app.exemplo.test/";
    c.janela = std::move(janela);
    c.responder = casca::Responder([r](bool ok, std::string json) {
        std::lock_guard lk(r->m);
        ++r->vezes;
        r->ok = ok;
        r->json = std::move(json);
    });
    return c;
}

// The "selv:nativo" details that the application sent to this window, those of
// one kind (tipo), oldest first.
inline std::vector<casca::Json> eventos_pagina(JanelaMemoria& j, const std::string& tipo) {
    std::vector<casca::Json> r;
    const std::string inicio = "detail: ";
    for (const auto& s : j.scripts_avaliados()) {
        auto p = s.find(inicio);
        auto f = s.rfind(" }))");
        if (p == std::string::npos || f == std::string::npos) continue;
        auto d = casca::Json::parse(s.substr(p + inicio.size(), f - p - inicio.size()), nullptr, false);
        if (d.is_object() && d.value("tipo", "") == tipo) r.push_back(d);
    }
    return r;
}

}  // namespace teste
