#include "preview_local/estado.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "casca/casca.hpp"
#include "comum/ajustes.hpp"
#include "nativo/nativo.hpp"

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

Estado& obter_estado(casca::App& app) {
    Estado* e = app.estado<Estado>();
    if (!e) {
        // Registered at start-up before anything can reach this code.
        std::fputs("preview_local::Estado não registrado\n", stderr);
        std::abort();
    }
    return *e;
}

const Sessao* buscar_sessao(const MapaSessoes& mapa, const std::string& id) {
    auto it = mapa.find(id);
    return it == mapa.end() ? nullptr : &it->second;
}

Sessao* localizar_sessao(MapaSessoes& mapa, const std::string& id) {
    auto it = mapa.find(id);
    return it == mapa.end() ? nullptr : &it->second;
}

nlohmann::json detalhe_status(const std::string& id, const std::string& status, const std::string& url,
                              const std::string& erro) {
    // nlohmann keeps object members sorted by name: erro, projeto, status, tipo, url.
    return nlohmann::json{{"tipo", "previewLocal"}, {"projeto", id}, {"status", status},
                          {"url", url},             {"erro", erro}};
}

void gravar_status(Estado& estado, const std::string& id, const std::string& status) {
    auto mapa = estado.sessoes.trancar();
    if (Sessao* s = localizar_sessao(*mapa, id)) s->status = status;
}

void emitir_status(casca::App& app, const std::string& id, const std::string& status, const std::string& url,
                   const std::string& erro) {
    gravar_status(obter_estado(app), id, status);
    auto detalhe = detalhe_status(id, status, url, erro);
    // The list of windows belongs to the main thread; the event goes from there.
    app.postar([&app, detalhe = std::move(detalhe)] {
        for (const auto& j : app.janelas()) {
            if (!j) continue;
            const std::string& r = j->rotulo();
            if (r == "principal" || r.starts_with("janela-")) nativo::disparar_evento_pagina(j, detalhe);
        }
    });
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
