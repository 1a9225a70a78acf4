/*
 * Restores and saves each window's geometry, keyed by its label, in one JSON file. The map estado_
 * is read from that file only once, under m_, by whichever of iniciar, janela_criada or registrar
 * runs first. Moves and resizes update only that in-memory map through registrar. A close request
 * or a destruction writes the file directly, while exit and the page's save_window_state go
 * through gravar. On creation a saved geometry is fitted to the current monitor work areas and
 * then applied through the option mask.
 */
#include "casca/componentes/estado_janela/estado_janela.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "casca/argumentos.hpp"
#include "comum/ajustes.hpp"
#include "comum/json.hpp"
#include "comum/sistema.hpp"
#include "comum/texto.hpp"

namespace casca::estado_janela {

namespace fs = std::filesystem;

namespace {

// Adds a frozen windowState object to window.__CASCA__ only once, and does nothing when __CASCA__
// is absent. Both of its methods forward to the commands that comando handles.
constexpr const char* SCRIPT = R"JS((function () {
  var C = window.__CASCA__;
  if (!C || C.windowState) return;
  Object.defineProperty(C, 'windowState', {
    value: Object.freeze({
      saveWindowState: function () { return C.invoke('plugin:window-state|save_window_state', {}); },
      filename: function () { return C.invoke('plugin:window-state|filename', {}); }
    }),
    enumerable: true
  });
})();)JS";

// Accepts only an integer that fits in int. Unsigned values are checked against the int maximum
// and signed ones against both bounds before get<int>, so an out-of-range value rejects the entry
// instead of wrapping. On false, saida is left as it was.
bool ler_int(const Json& o, const char* chave, int& saida) {
    auto it = o.find(chave);
    if (it == o.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
    } else {
        auto v = it->get<std::int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    }
    saida = it->get<int>();
    return true;
}

// Only a real JSON boolean is accepted; a number or a string for the key rejects the entry.
bool ler_bool(const Json& o, const char* chave, bool& saida) {
    auto it = o.find(chave);
    if (it == o.end() || !it->is_boolean()) return false;
    saida = it->get<bool>();
    return true;
}

// Intersection area, or 0 when the rectangles only touch or are apart. For example,
// a={0,0,100,100} and b={50,50,100,100} give l=50 and h=50, so 2500.
long long sobreposicao(const Retangulo& a, const Retangulo& b) {
    const long long l = std::min<long long>(a.x + a.largura, b.x + b.largura) - std::max(a.x, b.x);
    const long long h = std::min<long long>(a.y + a.altura, b.y + b.altura) - std::max(a.y, b.y);
    return l > 0 && h > 0 ? l * h : 0;
}

// Distance between two rectangles (0 when they touch or overlap), squared.
long long distancia2(const Retangulo& a, const Retangulo& b) {
    // Each gap is 0 when the extents overlap on that axis. For example, a={0,0,10,10} and
    // b={30,0,10,10} give dx=max(0,20,-40)=20 and dy=0, so 400. Squaring keeps the order of
    // distances without a square root.
    const long long dx = std::max<long long>({0, static_cast<long long>(b.x) - (a.x + a.largura),
                                              static_cast<long long>(a.x) - (b.x + b.largura)});
    const long long dy = std::max<long long>({0, static_cast<long long>(b.y) - (a.y + a.altura),
                                              static_cast<long long>(a.y) - (b.y + b.altura)});
    return dx * dx + dy * dy;
}

}  // namespace

Geometria encaixar_em_monitores(Geometria g, const std::vector<Retangulo>& areas) {
    // With no areas, or a size that is not positive, there is nothing to fit against, so g comes
    // back as given.
    if (areas.empty() || g.largura <= 0 || g.altura <= 0) return g;
    const Retangulo janela{g.x, g.y, g.largura, g.altura};
    // The part of the window that monitors show, each spot counted once (mirrored
    // or nested monitors share theirs): whole means nothing moves.
    std::vector<Retangulo> unicas;
    // An area is dropped when it lies wholly inside another that is larger, or inside an identical
    // one that comes earlier in the vector. Of two mirrored 1920x1080 monitors at 0,0, only the
    // first is kept.
    for (const auto& a : areas) {
        bool dentro_de_outra = false;
        for (const auto& b : areas)
            if (&a != &b && sobreposicao(a, b) == static_cast<long long>(a.largura) * a.altura &&
                (sobreposicao(a, b) < static_cast<long long>(b.largura) * b.altura || &b < &a))
                dentro_de_outra = true;
        if (!dentro_de_outra) unicas.push_back(a);
    }
    long long visivel = 0;
    for (const auto& a : unicas) visivel += sobreposicao(janela, a);
    // Once the overlaps add up to the window's full area, the window is already on screen. An
    // 800x600 window spanning two side-by-side monitors sums to 480000 and stays where it is.
    if (visivel >= static_cast<long long>(g.largura) * g.altura) return g;

    // The target is the area showing most of the window, taken from all areas. Ties keep the
    // earlier one because the comparison is strict.
    const Retangulo* alvo = &areas.front();
    long long melhor = -1;
    for (const auto& a : areas) {
        const long long s = sobreposicao(janela, a);
        if (s > melhor) melhor = s, alvo = &a;
    }
    // No area shows any of the window, so the nearest one by squared gap is taken instead, again
    // keeping the first on ties.
    if (melhor == 0) {
        long long perto = -1;
        for (const auto& a : areas) {
            const long long d = distancia2(janela, a);
            if (perto < 0 || d < perto) perto = d, alvo = &a;
        }
    }
    // Shrinking first keeps each clamp's upper bound at or above its lower bound. For example,
    // target {0,0,1920,1080} and g {1800,50,400,300} clamp x into [0,1520], so x becomes 1520.
    g.largura = std::min(g.largura, alvo->largura);
    g.altura = std::min(g.altura, alvo->altura);
    g.x = std::clamp(g.x, alvo->x, alvo->x + alvo->largura - g.largura);
    g.y = std::clamp(g.y, alvo->y, alvo->y + alvo->altura - g.altura);
    return g;
}

// A missing file, unparsable text (which is logged) or a top level that is not an object all give
// an empty map. Entries that are not objects are skipped one by one.
Mapa ler_arquivo(const std::string& caminho) {
    Mapa m;
    std::ifstream f(caminho, std::ios::binary);
    if (!f) return m;
    const std::string texto{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    auto lido = comum::json::ler(texto);
    if (!lido) {
        comum::log_linha("[casca] ", caminho + ": " + lido.error());
        return m;
    }
    Json j = std::move(*lido);
    if (!j.is_object()) return m;
    for (auto& [rotulo, v] : j.items()) {
        if (!v.is_object()) continue;
        Geometria g;
        if (!ler_int(v, "x", g.x) || !ler_int(v, "y", g.y) || !ler_int(v, "width", g.largura) ||
            !ler_int(v, "height", g.altura) || !ler_bool(v, "maximized", g.maximizada) ||
            !ler_bool(v, "visible", g.visivel) || !ler_bool(v, "decorated", g.decorada) ||
            !ler_bool(v, "fullscreen", g.tela_cheia))
            continue;  // an entry that is not whole is no state
        // Only a positive size is kept, which is the same rule that registrar applies before
        // storing an entry.
        if (g.largura <= 0 || g.altura <= 0) continue;
        m[rotulo] = g;
    }
    return m;
}

// The whole map is rewritten on each call, so labels absent from m disappear from the file.
std::expected<void, std::string> gravar_arquivo(const std::string& caminho, const Mapa& m) {
    Json j = Json::object();
    for (auto& [rotulo, g] : m) {
        j[rotulo] = {{"x", g.x},
                     {"y", g.y},
                     {"width", g.largura},
                     {"height", g.altura},
                     {"maximized", g.maximizada},
                     {"visible", g.visivel},
                     {"decorated", g.decorada},
                     {"fullscreen", g.tela_cheia}};
    }
    std::string texto;
    // If dump throws, its text becomes the error before anything on disk is touched.
    try {
        texto = j.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    const fs::path destino(caminho);
    std::error_code ec;
    if (destino.has_parent_path()) fs::create_directories(destino.parent_path(), ec);
    if (ec) return std::unexpected("não foi possível criar " + destino.parent_path().string() + ": " + ec.message());
    // The temporary file sits in the same folder, so the rename stays within one filesystem. The
    // pid keeps two processes from sharing one temporary file. On a failed write the partial file
    // is removed.
    const std::string temp = caminho + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(comum::erro_sistema("não foi possível gravar " + temp));
    if (auto w = comum::escrever_tudo(fd, texto); !w) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(comum::erro_sistema("não foi possível gravar " + temp, w.error()));
    }
    ::fsync(fd);
    ::close(fd);
    // fsync ran before this, so the name moves to data that is already flushed. Readers see either
    // the old whole file or the new one.
    if (::rename(temp.c_str(), caminho.c_str()) != 0) {
        const int erro = errno;
        ::unlink(temp.c_str());
        return std::unexpected(comum::erro_sistema("não foi possível substituir " + caminho, erro));
    }
    return {};
}

EstadoJanela::EstadoJanela(Opcoes o) : o_(std::move(o)) {}

EstadoJanela::EstadoJanela(std::vector<std::string> negados, unsigned mascara, std::string arquivo)
    : o_{std::move(negados), mascara, {}, std::move(arquivo)} {}

std::string EstadoJanela::script_pagina() const { return SCRIPT; }

std::string EstadoJanela::caminho() const {
    // The options' folder wins over the per-user data folder. An empty file name falls back to
    // ARQUIVO, and having no folder at all gives an empty path, which callers treat as "do not
    // save".
    const std::string pasta = o_.pasta.empty() ? ajustes::pasta_dados() : o_.pasta;
    if (pasta.empty()) return {};
    return (fs::path(pasta) / (o_.arquivo.empty() ? std::string(ARQUIVO) : o_.arquivo)).string();
}

bool EstadoJanela::negado(const std::string& rotulo) const {
    return std::find(o_.negados.begin(), o_.negados.end(), rotulo) != o_.negados.end();
}

void EstadoJanela::carregar() {
    // Called with m_ held.
    if (carregado_) return;
    carregado_ = true;
    if (auto c = caminho(); !c.empty()) estado_ = ler_arquivo(c);
}

void EstadoJanela::iniciar(App& app) {
    // Stored so that gravar can walk the windows later.
    app_ = &app;
    std::lock_guard lk(m_);
    carregar();
}

Mapa EstadoJanela::estado() const {
    std::lock_guard lk(m_);
    return estado_;
}

// Denied labels and labels with no saved entry are left alone. The entry is copied under m_ and
// applied after the lock is released.
void EstadoJanela::janela_criada(App& app, Janela& j) {
    if (negado(j.rotulo())) return;
    Geometria g;
    {
        std::lock_guard lk(m_);
        carregar();
        auto it = estado_.find(j.rotulo());
        if (it == estado_.end()) return;
        g = it->second;
    }
    unsigned mascara = o_.mascara & TODOS;
    // Restoring shows a window that was visible; it never hides one.
    if (!g.visivel) mascara &= ~VISIVEL;
    // A monitor that is gone (or smaller) does not take the window off screen.
    if (mascara & POSICAO) {
        const Geometria encaixada = encaixar_em_monitores(g, app.backend().areas_de_trabalho());
        // When fitting shrank the window, TAMANHO is forced on. Without it the position, clamped
        // for the smaller size, would be applied with the old size and leave part of the window
        // off screen.
        if (encaixada.largura != g.largura || encaixada.altura != g.altura) mascara |= TAMANHO;
        g = encaixada;
    }
    j.aplicar_geometria(g, mascara);
}

// The current geometry is read from the window before m_ is taken.
void EstadoJanela::registrar(Janela& j) {
    if (negado(j.rotulo()) || !j.viva()) return;
    const Geometria atual = j.geometria();
    const bool minimizada = j.minimizada();
    std::lock_guard lk(m_);
    carregar();
    auto it = estado_.find(j.rotulo());
    Geometria g = it == estado_.end() ? Geometria{} : it->second;
    // Size and position are those of the normal window: a maximised, full
    // screen or minimised window keeps the ones saved before.
    const bool normal = !atual.maximizada && !atual.tela_cheia && !minimizada;
    // A window seen for the first time takes its current size and position even when maximised, so
    // it gets an entry at all.
    if (normal || it == estado_.end()) {
        if (atual.largura > 0 && atual.altura > 0) {
            g.x = atual.x;
            g.y = atual.y;
            g.largura = atual.largura;
            g.altura = atual.altura;
        }
    }
    // Minimising leaves the saved maximised and full-screen flags as they were.
    if (!minimizada) {
        g.maximizada = atual.maximizada;
        g.tela_cheia = atual.tela_cheia;
    }
    g.visivel = atual.visivel;
    g.decorada = atual.decorada;
    if (g.largura <= 0 || g.altura <= 0) return;  // nothing worth keeping yet
    estado_[j.rotulo()] = g;
}

std::expected<void, std::string> EstadoJanela::gravar() {
    // Live windows are re-registered only when called on the main thread. From any other thread
    // the file receives the state registered so far.
    if (app_ && app_->na_thread_principal())
        for (auto& j : app_->janelas())
            if (j) registrar(*j);
    const std::string c = caminho();
    if (c.empty()) return std::unexpected(std::string("sem pasta de dados para o estado das janelas"));
    // A copy is taken under the lock and written after releasing it, so file I/O never holds m_.
    Mapa copia = estado();
    return gravar_arquivo(c, copia);
}

void EstadoJanela::evento_janela(App& app, Janela& j, const EventoJanela& e) {
    app_ = &app;
    if (negado(j.rotulo())) return;
    switch (e.tipo) {
        // Moves and resizes only update memory; the disk is written on close, destruction or exit.
        case TipoEventoJanela::Movida:
        case TipoEventoJanela::Redimensionada:
            registrar(j);
            break;
        case TipoEventoJanela::PedidoFechar:
        case TipoEventoJanela::Destruida: {
            registrar(j);
            const std::string c = caminho();
            // Write errors here are dropped, because an event handler has nowhere to report them.
            if (!c.empty()) (void)gravar_arquivo(c, estado());
            break;
        }
        case TipoEventoJanela::Foco:
        case TipoEventoJanela::NovoDocumento:
        case TipoEventoJanela::CargaFalhou:
        case TipoEventoJanela::ProcessoTerminou:
            break;
    }
}

void EstadoJanela::evento_app(App& app, const EventoApp& e) {
    app_ = &app;
    // Both an exit and a requested exit save every live window and the file.
    if (e.tipo == TipoEventoApp::Saida || e.tipo == TipoEventoApp::SaidaPedida) (void)gravar();
}

// The two page commands are save_window_state, which resolves with null or rejects with the error
// text, and filename, which answers the file's name without its folder. Any other command returns
// false.
bool EstadoJanela::comando(App&, const std::string& cmd, ChamadaPagina& c) {
    if (cmd == "save_window_state") {
        auto r = gravar();
        if (r)
            c.responder.resolver(nullptr);
        else
            c.responder.rejeitar(Json(r.error()));
        return true;
    }
    if (cmd == "filename") {
        c.responder.resolver(o_.arquivo.empty() ? std::string(ARQUIVO) : o_.arquivo);
        return true;
    }
    return false;
}

std::unique_ptr<casca::Componente> componente(Opcoes o) { return std::make_unique<EstadoJanela>(std::move(o)); }

}  // namespace casca::estado_janela
