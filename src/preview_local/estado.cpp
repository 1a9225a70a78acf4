#include "preview_local/estado.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "casca/app.hpp"
#include "comum/ajustes.hpp"
#include "nativo/nativo.hpp"
#include "preview_local/nuxt_dev.hpp"
#include "preview_local/servidor_estatico.hpp"

namespace preview_local {

namespace fs = std::filesystem;

namespace {
thread_local unsigned t_trancados = 0;
thread_local bool t_trava_longa = false;
}  // namespace

unsigned trancados_nesta_thread() { return t_trancados; }
void contar_trancado(int delta) { t_trancados = static_cast<unsigned>(static_cast<int>(t_trancados) + delta); }

TravaLonga::Guarda::Guarda(TravaLonga& t) {
    if (t_trancados > 0) throw std::logic_error("trava longa pedida com a trava das sessões");
    if (t_trava_longa) throw std::logic_error("trava longa pedida com outra trava longa");
    l_ = std::unique_lock<std::mutex>(t.m_);
    t_trava_longa = true;
}

TravaLonga::Guarda::~Guarda() { t_trava_longa = false; }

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

const Sessao* buscar_sessao(const MapaSessoes& mapa, const std::string& id) {
    auto it = mapa.find(id);
    return it == mapa.end() ? nullptr : &it->second;
}

Sessao* localizar_sessao(MapaSessoes& mapa, const std::string& id) {
    auto it = mapa.find(id);
    return it == mapa.end() ? nullptr : &it->second;
}

void parar_sessao(Sessao& sessao) {
    if (auto p = std::exchange(sessao.processo, std::nullopt)) {
        encerrar_processo(*p);
        fechar_saidas(*p);
    }
    if (auto sv = std::exchange(sessao.servidor, nullptr)) {
        // The request loop's wait returns with nothing; releasing the last
        // reference joins the loop's thread and closes the listening socket.
        sv->parar();
    }
    sessao.observador.reset();
    sessao.url.clear();
    sessao.status = Status::parado;
    ++sessao.geracao;  // a start under way is cut off
}

bool verificar_outra_ativa(const std::string& id, const std::string& chave, const Sessao& sessao) {
    return chave != id && (sessao.processo.has_value() || sessao.servidor != nullptr);
}

namespace {

// Stops what an entry still records before a new start stores its own server
// (two starts of one project that overlapped): nothing is left running unrecorded.
void soltar_anterior(Sessao& s) {
    if (auto p = std::exchange(s.processo, std::nullopt)) {
        encerrar_processo(*p);
        fechar_saidas(*p);
    }
    if (auto sv = std::exchange(s.servidor, nullptr)) sv->parar();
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

Estado::~Estado() { parar_todas(); }

Inicio Estado::pedir_inicio(const std::string& id, std::string api, std::string token) {
    auto mapa = sessoes.trancar();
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
    auto mapa = sessoes.trancar();
    Sessao* s = localizar_sessao(*mapa, id);
    if (!s || s->status == Status::ligando) return std::nullopt;
    parar_sessao(*s);
    s->status = Status::ligando;
    return ++s->geracao;
}

std::optional<std::pair<std::string, std::string>> Estado::abrir_vaga(const std::string& id) {
    auto mapa = sessoes.trancar();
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
    auto mapa = sessoes.trancar();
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
    auto mapa = sessoes.trancar();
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
    auto mapa = sessoes.trancar();
    Sessao* s = localizar_sessao(*mapa, id);
    if (!no_inicio(s, geracao) || status == Status::parado) return false;
    if (status == Status::pronto && s->url.empty()) return false;  // nothing serves
    s->status = status;
    return true;
}

bool Estado::inicio_vigente(const std::string& id, std::uint64_t geracao) {
    auto mapa = sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    return s && s->geracao == geracao;
}

void Estado::parar(const std::string& id) {
    auto mapa = sessoes.trancar();
    if (Sessao* s = localizar_sessao(*mapa, id)) parar_sessao(*s);
}

void Estado::parar_todas() {
    auto mapa = sessoes.trancar();
    for (auto& [id, s] : *mapa) parar_sessao(s);
}

std::optional<DescritorServidor> Estado::descritor_do_servidor(const std::string& id) {
    // Nothing reaps the server while the map is locked: the pid is still its own.
    auto mapa = sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    if (!s || !s->processo || s->processo->pid <= 0) return std::nullopt;
    DescritorServidor d;
    d.pid = s->processo->pid;
    d.fd = static_cast<int>(::syscall(SYS_pidfd_open, d.pid, 0));
    if (d.fd < 0) d.erro = errno;
    return d;
}

std::optional<FimDoServidor> Estado::colher_servidor_encerrado(const std::string& id, pid_t pid) {
    auto mapa = sessoes.trancar();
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
    auto mapa = sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    if (!s) return std::nullopt;
    return Acesso{s->api, s->token, s->hashes};
}

std::optional<Acesso> Estado::acesso_envio(const std::string& id) {
    auto mapa = sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    if (!s) return std::nullopt;
    return Acesso{s->api, s->token, s->hashes_locais};
}

void Estado::concluir_sincronizacao(const std::string& id, MapaHashes hashes, std::string modo, std::string raiz,
                                    const MapaHashes& locais) {
    auto mapa = sessoes.trancar();
    if (Sessao* s = localizar_sessao(*mapa, id)) {
        s->hashes = std::move(hashes);
        s->modo = std::move(modo);
        s->raiz = std::move(raiz);
        for (const auto& [k, v] : locais) s->hashes_locais[k] = v;
    }
}

void Estado::acrescentar_hashes_locais(const std::string& id, const MapaHashes& locais) {
    auto mapa = sessoes.trancar();
    if (Sessao* s = localizar_sessao(*mapa, id))
        for (const auto& [k, v] : locais) s->hashes_locais[k] = v;
}

std::optional<std::string> Estado::marcar_uso(const std::string& id) {
    auto mapa = sessoes.trancar();
    Sessao* s = localizar_sessao(*mapa, id);
    if (!s) return std::nullopt;
    s->ultimo_uso = std::chrono::steady_clock::now();
    return s->url;
}

bool Estado::tem_observador(const std::string& id) {
    auto mapa = sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    return s && s->observador;
}

bool Estado::trocar_observador(const std::string& id, std::shared_ptr<void> novo) {
    std::shared_ptr<void> anterior;  // dropped (and so stopped) after the lock is released
    {
        auto mapa = sessoes.trancar();
        Sessao* s = localizar_sessao(*mapa, id);
        if (!s) return false;
        anterior = std::exchange(s->observador, std::move(novo));
    }
    return true;
}

bool Estado::observador_atual(const std::string& id, const std::shared_ptr<void>& observador) {
    auto mapa = sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    return s && s->observador == observador;
}

std::optional<RetratoSessao> Estado::retrato(const std::string& id) {
    auto mapa = sessoes.trancar();
    const Sessao* s = buscar_sessao(*mapa, id);
    if (!s) return std::nullopt;
    return retratar(*s);
}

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

std::expected<std::uint16_t, std::string> reservar_porta() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        std::string erro = std::strerror(errno);
        ::close(fd);
        return std::unexpected(erro);
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

void fechar_saidas(comum::Filho& processo) {
    if (processo.entrada >= 0) comum::fechar(processo.entrada);
    if (processo.saida >= 0) comum::fechar(processo.saida);
    if (processo.erro >= 0) comum::fechar(processo.erro);
}

fs::path pasta_temporaria() {
    if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    if (!ec && !p.empty()) return p;
    return fs::path("/tmp");
}

fs::path pasta_base() {
    std::string dados = ajustes::pasta_dados();
    if (dados.empty()) return pasta_temporaria();
    return fs::path(dados);
}

namespace {
void criar_pastas(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);  // 0777 before the file-creation mask; errors are the writer's to report
}
}  // namespace

fs::path resolver_pasta_interna() {
    fs::path p = pasta_base() / "interno";
    criar_pastas(p);
    return p;
}
fs::path resolver_pasta_interna(casca::App&) { return resolver_pasta_interna(); }

fs::path resolver_arquivo_log(const std::string& id) {
    fs::path logs = resolver_pasta_interna() / "logs";
    criar_pastas(logs);
    return logs / (id + ".log");
}
fs::path resolver_arquivo_log(casca::App&, const std::string& id) { return resolver_arquivo_log(id); }

fs::path resolver_pasta_preview() { return pasta_base() / "preview"; }
fs::path resolver_pasta_preview(casca::App&) { return resolver_pasta_preview(); }

fs::path resolver_pasta_site(const std::string& id) { return resolver_pasta_preview() / "sites" / id; }
fs::path resolver_pasta_site(casca::App&, const std::string& id) { return resolver_pasta_site(id); }

fs::path resolver_pasta_marcadas(const std::string& id) { return resolver_pasta_preview() / "marcadas" / id; }
fs::path resolver_pasta_marcadas(casca::App&, const std::string& id) { return resolver_pasta_marcadas(id); }

}  // namespace preview_local
