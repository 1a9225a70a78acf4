#include "preview_local/estado.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "casca/app.hpp"
#include "nativo/nativo.hpp"
#include "preview_local/nuxt_dev.hpp"
#include "preview_local/servidor_estatico.hpp"

namespace preview_local {

const char* nome_status(Status s) {
    switch (s) {
        case Status::parado: return "parado";
        case Status::sincronizando: return "sincronizando";
        case Status::baixando: return "baixando";
        case Status::instalando: return "instalando";
        case Status::ligando: return "ligando";
        case Status::pronto: return "pronto";
        case Status::erro: return "erro";
    }
    return "erro";
}

bool em_andamento(Status s) {
    return s == Status::sincronizando || s == Status::baixando || s == Status::instalando || s == Status::ligando;
}

namespace {

// A value behind its own lock, at the entry map's place in the lock order:
// the value is reached only through a guard.
template <class T>
class Trancado {
public:
    class Guarda {
    public:
        explicit Guarda(Trancado& t) : g_(t.trava_), v_(&t.valor_) {}
        T& operator*() const { return *v_; }
        T* operator->() const { return v_; }

    private:
        Trava::Guarda g_;
        T* v_;
    };
    Guarda trancar() { return Guarda(*this); }

private:
    Trava trava_{NivelTrava::mapa};
    T valor_;
};

// One project's preview, as Estado keeps it. Lives from its first start until
// the process ends; reached only with the entry map's lock held.
struct Sessao {
    std::string api;    // builder API base address, no trailing "/"
    std::string token;  // access token for the builder API
    MapaHashes hashes;  // the web application's hashes of the site files (last sync answer)
    std::string modo;   // project kind; "html" is served by the static server
    std::string raiz;   // folder of the site inside the project tree
    std::optional<comum::Filho> processo;    // the running development server
    std::shared_ptr<ServidorHttps> servidor; // the running static server (null: none)
    std::string url;                         // local address while a server runs
    Status status = Status::parado;
    MapaHashes hashes_locais;  // path -> SHA-1 (hex) of the bytes last written or sent locally
    // The file watcher of the site folder, set by the edits watcher; dropping
    // the last reference stops it. Type-erased until the watcher exists.
    std::shared_ptr<void> observador;
    std::chrono::steady_clock::time_point ultimo_uso = std::chrono::steady_clock::now();
    // Number of the entry's latest start, raised by every start begun and every
    // stop: a start's steps count only while it is still the entry's own.
    std::uint64_t geracao = 0;
};

using MapaSessoes = std::unordered_map<std::string, Sessao>;

const Sessao* buscar_sessao(const MapaSessoes& mapa, const std::string& id) {
    auto it = mapa.find(id);
    return it == mapa.end() ? nullptr : &it->second;
}

Sessao* localizar_sessao(MapaSessoes& mapa, const std::string& id) {
    auto it = mapa.find(id);
    return it == mapa.end() ? nullptr : &it->second;
}

// Stops the server that an entry records: before a stop, and before a new
// start stores its own server (two starts of one project that overlapped), so
// that nothing is left running unrecorded.
void soltar_anterior(Sessao& s) {
    if (auto p = std::exchange(s.processo, std::nullopt)) {
        encerrar_processo(*p);
        fechar_saidas(*p);
    }
    if (auto sv = std::exchange(s.servidor, nullptr)) {
        // The request loop's wait returns with nothing; releasing the last
        // reference joins the loop's thread and closes the listening socket.
        sv->parar();
    }
}

// Stops a preview entry (the caller holds the entry map): its development
// server's process group is ended and waited for, its static server told to
// stop and released, its file watcher dropped; url empty, status parado. A
// start under way is cut off: none of its later steps counts.
void parar_sessao(Sessao& sessao) {
    soltar_anterior(sessao);
    sessao.observador.reset();
    sessao.url.clear();
    sessao.status = Status::parado;
    ++sessao.geracao;  // a start under way is cut off
}

// True when chave differs from id and that entry runs a server.
bool verificar_outra_ativa(const std::string& id, const std::string& chave, const Sessao& sessao) {
    return chave != id && (sessao.processo.has_value() || sessao.servidor != nullptr);
}

RetratoSessao retratar(const Sessao& s) {
    RetratoSessao r;
    r.api = s.api;
    r.token = s.token;
    r.hashes = s.hashes;
    r.modo = s.modo;
    r.raiz = s.raiz;
    if (s.processo) r.processo = s.processo->pid;
    r.servidor = s.servidor.get();
    r.url = s.url;
    r.status = s.status;
    r.hashes_locais = s.hashes_locais;
    r.observador = s.observador.get();
    r.ultimo_uso = s.ultimo_uso;
    r.geracao = s.geracao;
    return r;
}

// Whether the entry is still in start number geracao, before its outcome.
bool no_inicio(const Sessao* s, std::uint64_t geracao) {
    return s && s->geracao == geracao && em_andamento(s->status);
}

thread_local const InicioNaThread* t_inicio = nullptr;

}  // namespace

InicioNaThread::InicioNaThread(std::string id, std::uint64_t geracao)
    : id_(std::move(id)), geracao_(geracao), anterior_(t_inicio) {
    t_inicio = this;
}

InicioNaThread::~InicioNaThread() { t_inicio = anterior_; }

std::optional<std::uint64_t> InicioNaThread::deste_projeto(const std::string& id) {
    for (const InicioNaThread* i = t_inicio; i; i = i->anterior_)
        if (i->id_ == id) return i->geracao_;
    return std::nullopt;
}

struct Estado::Partes {
    Trancado<MapaSessoes> sessoes;
    Trava trava_instalacao{NivelTrava::longa};
    Trava trava_sincronizacao{NivelTrava::longa};
};

Estado::Estado() : partes_(std::make_unique<Partes>()) {}

Estado::~Estado() { parar_todas(); }

Inicio Estado::pedir_inicio(const std::string& id, std::string api, std::string token) {
    auto mapa = partes_->sessoes.trancar();
    Sessao& s = (*mapa)[id];  // a new entry gets the initial values
    s.api = std::move(api);
    s.token = std::move(token);
    s.ultimo_uso = std::chrono::steady_clock::now();

    if (s.processo) {
        int st = 0;
        if (::waitpid(s.processo->pid, &st, WNOHANG) == s.processo->pid) {
            // The development server ended by itself.
            fechar_saidas(*s.processo);
            s.processo.reset();
            s.url.clear();
        }
    }
    if (!s.url.empty()) return Inicio{Status::pronto, s.url, false};
    if (em_andamento(s.status)) return Inicio{s.status, {}, false};
    s.status = Status::sincronizando;
    return Inicio{Status::sincronizando, {}, true, ++s.geracao};
}

std::optional<std::uint64_t> Estado::comecar_a_religar(const std::string& id) {
    auto mapa = partes_->sessoes.trancar();
    Sessao* s = localizar_sessao(*mapa, id);
    if (!s || s->status == Status::ligando) return std::nullopt;
    parar_sessao(*s);
    s->status = Status::ligando;
    return ++s->geracao;
}

std::optional<std::pair<std::string, std::string>> Estado::abrir_vaga(const std::string& id) {
    auto mapa = partes_->sessoes.trancar();
    // With three or more other previews running, the least recently used one
    // is stopped.
    std::vector<std::pair<const std::string*, std::chrono::steady_clock::time_point>> ativas;
    for (const auto& [chave, s] : *mapa)
        if (verificar_outra_ativa(id, chave, s)) ativas.emplace_back(&chave, s.ultimo_uso);
    if (ativas.size() >= 3) {
        auto escolhida = ativas.front();
        for (const auto& a : ativas)
            if (a.second < escolhida.second) escolhida = a;
        parar_sessao(mapa->at(*escolhida.first));
    }
    const Sessao* s = buscar_sessao(*mapa, id);
    if (!s) return std::nullopt;
    return std::pair{s->modo, s->raiz};
}

bool Estado::guardar_servidor(const std::string& id, std::uint64_t geracao, std::shared_ptr<ServidorHttps> servidor,
                              std::string url) {
    auto mapa = partes_->sessoes.trancar();
    Sessao* s = localizar_sessao(*mapa, id);
    if (!no_inicio(s, geracao)) {
        // Stopped or replaced meanwhile: this start's server goes with it.
        if (servidor) servidor->parar();
        servidor.reset();
        return false;
    }
    soltar_anterior(*s);
    s->servidor = std::move(servidor);
    s->url = std::move(url);
    return true;
}

bool Estado::guardar_processo(const std::string& id, std::uint64_t geracao, comum::Filho processo, std::string url) {
    auto mapa = partes_->sessoes.trancar();
    Sessao* s = localizar_sessao(*mapa, id);
    if (!no_inicio(s, geracao)) {
        encerrar_processo(processo);
        fechar_saidas(processo);
        return false;
    }
    soltar_anterior(*s);
    s->processo = processo;
    s->url = std::move(url);
    return true;
}

bool Estado::avancar_inicio(const std::string& id, std::uint64_t geracao, Status status) {
    auto mapa = partes_->sessoes.trancar();
    Sessao* s = localizar_sessao(*mapa, id);
    if (!no_inicio(s, geracao) || status == Status::parado) return false;
    if (status == Status::pronto && s->url.empty()) return false;  // nothing serves
    s->status = status;
    return true;
}

bool Estado::inicio_vigente(const std::string& id, std::uint64_t geracao) {
    auto mapa = partes_->sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    return s && s->geracao == geracao;
}

void Estado::parar(const std::string& id) {
    auto mapa = partes_->sessoes.trancar();
    if (Sessao* s = localizar_sessao(*mapa, id)) parar_sessao(*s);
}

void Estado::parar_todas() {
    auto mapa = partes_->sessoes.trancar();
    for (auto& [id, s] : *mapa) parar_sessao(s);
}

std::optional<DescritorServidor> Estado::descritor_do_servidor(const std::string& id) {
    // Nothing reaps the server while the map is locked: the pid is still its own.
    auto mapa = partes_->sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    if (!s || !s->processo || s->processo->pid <= 0) return std::nullopt;
    DescritorServidor d;
    d.pid = s->processo->pid;
    d.fd = static_cast<int>(::syscall(SYS_pidfd_open, d.pid, 0));
    if (d.fd < 0) d.erro = errno;
    return d;
}

std::optional<FimDoServidor> Estado::colher_servidor_encerrado(const std::string& id, pid_t pid) {
    auto mapa = partes_->sessoes.trancar();
    Sessao* s = localizar_sessao(*mapa, id);
    if (!s || !s->processo || s->processo->pid != pid) return std::nullopt;
    int st = 0;
    pid_t w;
    do w = ::waitpid(pid, &st, WNOHANG);
    while (w < 0 && errno == EINTR);
    if (w != pid) return std::nullopt;
    if (pid > 1) (void)::kill(-pid, SIGTERM);
    fechar_saidas(*s->processo);
    s->processo.reset();
    s->url.clear();
    s->status = Status::erro;
    return FimDoServidor{st, s->geracao};
}

std::optional<Acesso> Estado::acesso_sincronizacao(const std::string& id) {
    auto mapa = partes_->sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    if (!s) return std::nullopt;
    return Acesso{s->api, s->token, s->hashes};
}

std::optional<Acesso> Estado::acesso_envio(const std::string& id) {
    auto mapa = partes_->sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    if (!s) return std::nullopt;
    return Acesso{s->api, s->token, s->hashes_locais};
}

void Estado::concluir_sincronizacao(const std::string& id, MapaHashes hashes, std::string modo, std::string raiz,
                                    const MapaHashes& locais) {
    auto mapa = partes_->sessoes.trancar();
    if (Sessao* s = localizar_sessao(*mapa, id)) {
        s->hashes = std::move(hashes);
        s->modo = std::move(modo);
        s->raiz = std::move(raiz);
        for (const auto& [k, v] : locais) s->hashes_locais[k] = v;
    }
}

void Estado::acrescentar_hashes_locais(const std::string& id, const MapaHashes& locais) {
    auto mapa = partes_->sessoes.trancar();
    if (Sessao* s = localizar_sessao(*mapa, id))
        for (const auto& [k, v] : locais) s->hashes_locais[k] = v;
}

std::optional<std::string> Estado::marcar_uso(const std::string& id) {
    auto mapa = partes_->sessoes.trancar();
    Sessao* s = localizar_sessao(*mapa, id);
    if (!s) return std::nullopt;
    s->ultimo_uso = std::chrono::steady_clock::now();
    return s->url;
}

bool Estado::tem_observador(const std::string& id) {
    auto mapa = partes_->sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    return s && s->observador;
}

bool Estado::trocar_observador(const std::string& id, std::shared_ptr<void> novo) {
    std::shared_ptr<void> anterior;  // dropped (and so stopped) after the lock is released
    {
        auto mapa = partes_->sessoes.trancar();
        Sessao* s = localizar_sessao(*mapa, id);
        if (!s) return false;
        anterior = std::exchange(s->observador, std::move(novo));
    }
    return true;
}

bool Estado::observador_atual(const std::string& id, const std::shared_ptr<void>& observador) {
    auto mapa = partes_->sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    return s && s->observador == observador;
}

std::optional<RetratoSessao> Estado::retrato(const std::string& id) {
    auto mapa = partes_->sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    if (!s) return std::nullopt;
    return retratar(*s);
}

Trava::Guarda Estado::trancar_sincronizacao() { return partes_->trava_sincronizacao.trancar(); }

Trava::Guarda Estado::trancar_instalacao() { return partes_->trava_instalacao.trancar(); }

Estado& obter_estado(casca::App& app) {
    Estado* e = app.estado<Estado>();
    if (!e) {
        // Registered at start-up before anything can reach this code.
        std::fputs("preview_local::Estado não registrado\n", stderr);
        std::abort();
    }
    return *e;
}

nlohmann::json detalhe_status(const std::string& id, Status status, const std::string& url, const std::string& erro) {
    // nlohmann keeps object members sorted by name: erro, projeto, status, tipo, url.
    return nlohmann::json{{"tipo", "previewLocal"}, {"projeto", id}, {"status", nome_status(status)},
                          {"url", url},             {"erro", erro}};
}

namespace {

void enviar_evento(casca::App& app, const std::string& id, std::optional<std::uint64_t> geracao, Status status,
                   const std::string& url, const std::string& erro) {
    auto detalhe = detalhe_status(id, status, url, erro);
    // The list of windows belongs to the main thread; the event goes from
    // there. A stop runs there too: checked there, an event of a start that
    // was stopped meanwhile never follows the stop.
    app.postar([&app, id, geracao, detalhe = std::move(detalhe)] {
        if (geracao && !obter_estado(app).inicio_vigente(id, *geracao)) return;
        for (const auto& j : app.janelas()) {
            if (!j) continue;
            const std::string& r = j->rotulo();
            if (r == "principal" || r.starts_with("janela-")) nativo::disparar_evento_pagina(j, detalhe);
        }
    });
}

}  // namespace

void emitir_status(casca::App& app, const std::string& id, Status status, const std::string& url,
                   const std::string& erro) {
    const auto geracao = InicioNaThread::deste_projeto(id);
    if (geracao && !obter_estado(app).avancar_inicio(id, *geracao, status)) return;
    enviar_evento(app, id, geracao, status, url, erro);
}

void enviar_status(casca::App& app, const std::string& id, std::uint64_t geracao, Status status,
                   const std::string& url, const std::string& erro) {
    enviar_evento(app, id, geracao, status, url, erro);
}

}  // namespace preview_local
