#include "preview_local/ligar.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "casca/casca.hpp"
#include "comum/ajustes.hpp"
#include "comum/texto.hpp"
#include "comum/projeto.hpp"
#include "preview_local/caminhos_seguros.hpp"
#include "preview_local/falhas.hpp"
#include "preview_local/nuxt_dev.hpp"
#include "preview_local/servidor_estatico.hpp"
#include "preview_local/sincronizacao.hpp"
#include "tls_local/tls_local.hpp"

namespace preview_local {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

bool status_em_andamento(const std::string& s) {
    return s == STATUS_SINCRONIZANDO || s == STATUS_BAIXANDO || s == STATUS_INSTALANDO || s == STATUS_LIGANDO;
}

std::expected<std::string, std::string> ler_arquivo_inteiro(const std::string& caminho) {
    int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::string dados;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string erro = std::strerror(errno);
            ::close(fd);
            return std::unexpected(erro);
        }
        dados.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return dados;
}

// Stops what an entry still records before a new start stores its own server
// (two starts of one project that overlapped): nothing is left running unrecorded.
void soltar_anterior(Sessao& s) {
    if (auto p = std::exchange(s.processo, std::nullopt)) {
        encerrar_processo(*p);
        fechar_saidas(*p);
    }
    if (auto sv = std::exchange(s.servidor, nullptr)) sv->parar();
}

std::expected<std::string, std::string> ligar_estatico(casca::App& app, const std::string& id, const std::string& raiz) {
    const fs::path pasta_site = resolver_pasta_site(app, id);
    const fs::path pasta_marcadas = resolver_pasta_marcadas(app, id);
    // The site root must stay inside the project's folders: no "..", and neither
    // it nor a folder on the way to it may be a symbolic link (the server walks
    // to it without following links on every request as well).
    for (const fs::path& pasta : {pasta_site, pasta_marcadas}) {
        auto junta = juntar_caminho(pasta, raiz);
        if (!junta || caminho_recusado(pasta, *junta)) return std::unexpected(std::string("caminho inválido"));
    }

    auto porta = reservar_porta();
    if (!porta) return std::unexpected(porta.error());
    auto cert = tls_local::obter_certificado(app);
    if (!cert) return std::unexpected(cert.error());
    const tls_local::Certificado& c = cert->get();
    auto chave = ler_arquivo_inteiro(c.caminho_chave);
    if (!chave) return std::unexpected(chave.error());

    auto servidor = criar_servidor_https(*porta, c.cert_pem, *chave);
    if (!servidor) return std::unexpected(servidor.error());

    EstadoServidor estado{pasta_marcadas.string(), pasta_site.string(), raiz, *servidor, *porta};
    try {
        iniciar_laco_servidor(std::move(estado));
    } catch (const std::system_error& e) {
        (*servidor)->parar();
        return std::unexpected(std::string(e.what()));
    }

    std::string url = std::string("https") + "://127.0.0.1:" + std::to_string(*porta) + "/";
    auto& est = obter_estado(app);
    auto mapa = est.sessoes.trancar();
    Sessao* s = localizar_sessao(*mapa, id);
    if (!s) {
        (*servidor)->parar();
        return std::unexpected(std::string("site não ligado"));
    }
    soltar_anterior(*s);
    s->servidor = std::move(*servidor);
    s->url = url;
    return url;
}

}  // namespace

std::expected<Json, std::string> ligar(casca::App& app, const std::string& projeto, const std::string& token) {
    if (auto v = comum::validar_projeto(projeto); !v) return std::unexpected(v.error());
    Estado& estado = obter_estado(app);
    {
        auto mapa = estado.sessoes.trancar();
        Sessao& s = (*mapa)[projeto];  // a new entry gets the initial values
        s.api = ajustes::api_builder();
        s.token = token;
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
        if (!s.url.empty()) return Json{{"status", STATUS_PRONTO}, {"url", s.url}};
        if (status_em_andamento(s.status)) return Json{{"status", s.status}};
        s.status = STATUS_SINCRONIZANDO;
    }
    try {
        // A refused job (no thread, or the application closing) has its error at once.
        auto f = app.runtime().bloqueante([&app, id = projeto] { executar_ligar(app, id); });
        if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) f.get();
    } catch (const std::exception& e) {
        std::string erro = std::string("não foi possível iniciar a thread do preview: ") + e.what();
        comum::log_linha("[preview local] ", projeto + ": " + erro);
        emitir_status(app, projeto, STATUS_ERRO, {}, erro);
        return Json{{"status", STATUS_ERRO}};
    }
    return Json{{"status", STATUS_SINCRONIZANDO}};
}

void desligar(casca::App& app, const std::string& projeto) {
    if (!comum::validar_projeto(projeto)) return;
    auto mapa = obter_estado(app).sessoes.trancar();
    if (Sessao* s = localizar_sessao(*mapa, projeto)) parar_sessao(*s);
}

bool verificar_outra_ativa(const std::string& id, const std::string& chave, const Sessao& sessao) {
    return chave != id && (sessao.processo.has_value() || sessao.servidor != nullptr);
}

namespace {

std::expected<std::string, std::string> ligar_projeto_sem_explicar(casca::App& app, const std::string& id) {
    emitir_status(app, id, STATUS_SINCRONIZANDO);
    if (auto r = sincronizar_projeto(app, id); !r) return std::unexpected(r.error());

    Estado& estado = obter_estado(app);
    std::string modo, raiz;
    {
        auto mapa = estado.sessoes.trancar();
        // Eviction: with three or more other previews running, the least
        // recently used one is stopped (no page event for it).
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
        if (!s) return std::unexpected(std::string("site não ligado"));
        modo = s->modo;
        raiz = s->raiz;
    }

    if (modo == "html") return ligar_estatico(app, id, raiz);

    auto dev = iniciar_nuxt_dev(app, id);
    if (!dev) return std::unexpected(dev.error());
    {
        auto mapa = estado.sessoes.trancar();
        Sessao* s = localizar_sessao(*mapa, id);
        if (!s) {
            encerrar_processo(dev->processo);
            fechar_saidas(dev->processo);
            return std::unexpected(std::string("site não ligado"));
        }
        soltar_anterior(*s);
        s->processo = dev->processo;
        s->url = dev->url;
    }
    acompanhar_servidor(app, id);
    return dev->url;
}

// Owns the descriptor that refers to a development server's process.
struct DescritorProcesso {
    int fd = -1;
    ~DescritorProcesso() {
        if (fd >= 0) ::close(fd);
    }
};

// Waits until the server's process ends. When the entry still records it (no
// stop took it), it has ended by itself: it is reaped here, the rest of its
// group gets SIGTERM, the entry loses server and address, and the page is told
// why. Ends early when the runtime shuts down.
void esperar_fim_do_servidor(casca::App& app, const std::string& id, pid_t pid,
                             const std::shared_ptr<DescritorProcesso>& processo) {
    for (;;) {
        pollfd p{processo->fd, POLLIN, 0};
        int r = ::poll(&p, 1, 1000);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return;
        if (app.runtime().encerrando()) return;
    }
    std::string erro;
    {
        auto mapa = obter_estado(app).sessoes.trancar();
        Sessao* s = localizar_sessao(*mapa, id);
        if (!s || !s->processo || s->processo->pid != pid) return;
        int st = 0;
        pid_t w;
        do w = ::waitpid(pid, &st, WNOHANG);
        while (w < 0 && errno == EINTR);
        if (w != pid) return;
        if (pid > 1) (void)::kill(-pid, SIGTERM);
        fechar_saidas(*s->processo);
        s->processo.reset();
        s->url.clear();
        erro = texto_servidor_parou(st, resolver_arquivo_log(app, id));
    }
    comum::log_linha("[preview local] ", id + ": " + erro);
    emitir_status(app, id, STATUS_ERRO, {}, erro);
}

}  // namespace

std::expected<std::string, std::string> ligar_projeto(casca::App& app, const std::string& id) {
    auto r = ligar_projeto_sem_explicar(app, id);
    // Whichever step met the full disk (the sync, the download, the
    // installation, the server), the page is told which disk.
    if (!r && disco_cheio(r.error())) return std::unexpected(texto_disco_cheio(resolver_pasta_preview(app)));
    return r;
}

void acompanhar_servidor(casca::App& app, const std::string& id) {
    pid_t pid = -1;
    auto processo = std::make_shared<DescritorProcesso>();
    {
        // Nothing reaps the server without holding sessoes: it still has its pid.
        auto mapa = obter_estado(app).sessoes.trancar();
        const Sessao* s = buscar_sessao(*mapa, id);
        if (!s || !s->processo || s->processo->pid <= 0) return;
        pid = s->processo->pid;
        processo->fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    if (processo->fd < 0) {
        comum::log_linha("[preview local] ", id + ": " + std::strerror(errno));
        return;
    }
    try {
        (void)app.runtime().bloqueante([&app, id, pid, processo] { esperar_fim_do_servidor(app, id, pid, processo); });
    } catch (const std::exception& e) {
        comum::log_linha("[preview local] ", id + ": " + e.what());
    }
}

void executar_ligar(casca::App& app, const std::string& id) {
    auto r = ligar_projeto(app, id);
    if (!r) {
        comum::log_linha("[preview local] ", id + ": " + r.error());
        emitir_status(app, id, STATUS_ERRO, {}, r.error());
    } else {
        emitir_status(app, id, STATUS_PRONTO, *r, {});
    }
}

void religar_projeto(casca::App& app, const std::string& id) {
    {
        auto mapa = obter_estado(app).sessoes.trancar();
        Sessao* s = localizar_sessao(*mapa, id);
        if (!s || s->status == STATUS_LIGANDO) return;
        parar_sessao(*s);
        s->status = STATUS_LIGANDO;
    }
    emitir_status(app, id, STATUS_LIGANDO);
    auto r = ligar_projeto(app, id);
    if (r)
        emitir_status(app, id, STATUS_PRONTO, *r, {});
    else
        emitir_status(app, id, STATUS_ERRO, {}, r.error());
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
    sessao.status = STATUS_PARADO;
}

void parar_todas(casca::App& app) {
    Estado* estado = app.estado<Estado>();
    if (!estado) return;
    auto mapa = estado->sessoes.trancar();
    for (auto& [id, s] : *mapa) parar_sessao(s);
}

}  // namespace preview_local
