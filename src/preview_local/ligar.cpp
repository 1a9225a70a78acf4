#include "preview_local/ligar.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "casca/app.hpp"
#include "comum/ajustes.hpp"
#include "comum/texto.hpp"
#include "comum/projeto.hpp"
#include "preview_local/caminhos_seguros.hpp"
#include "preview_local/falhas.hpp"
#include "preview_local/nuxt_dev.hpp"
#include "preview_local/pastas.hpp"
#include "preview_local/servidor_estatico.hpp"
#include "preview_local/sincronizacao.hpp"
#include "tls_local/tls_local.hpp"

namespace preview_local {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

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

std::expected<std::string, std::string> ligar_estatico(casca::App& app, const std::string& id, std::uint64_t geracao,
                                                       const std::string& raiz) {
    const fs::path pasta_site = resolver_pasta_site(id);
    const fs::path pasta_marcadas = resolver_pasta_marcadas(id);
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
    if (!obter_estado(app).guardar_servidor(id, geracao, std::move(*servidor), url))
        return std::unexpected(std::string("site não ligado"));
    return url;
}

}  // namespace

std::expected<Json, std::string> ligar(casca::App& app, const std::string& projeto, const std::string& token) {
    if (auto v = comum::validar_projeto(projeto); !v) return std::unexpected(v.error());
    const Inicio inicio = obter_estado(app).pedir_inicio(projeto, ajustes::api_builder(), token);
    if (!inicio.url.empty()) return Json{{"status", nome_status(Status::pronto)}, {"url", inicio.url}};
    if (!inicio.comecou) return Json{{"status", nome_status(inicio.status)}};
    std::string recusa;
    try {
        // The job reports everything itself; only a refused job (no thread,
        // or the application closing) has an error in its future, at once.
        auto f = app.runtime().bloqueante(
            [&app, id = projeto, geracao = inicio.geracao] { executar_ligar(app, id, geracao); });
        if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) f.get();
    } catch (const std::exception& e) {
        recusa = std::string("não foi possível iniciar a thread do preview: ") + e.what();
    }
    if (!recusa.empty()) {
        rodar_inicio(
            app, projeto, inicio.geracao,
            [&] { return std::expected<std::string, std::string>(std::unexpect, recusa); }, true);
        return Json{{"status", nome_status(Status::erro)}};
    }
    return Json{{"status", nome_status(Status::sincronizando)}};
}

void desligar(casca::App& app, const std::string& projeto) {
    if (!comum::validar_projeto(projeto)) return;
    obter_estado(app).parar(projeto);
}

namespace {

std::expected<std::string, std::string> ligar_projeto_sem_explicar(casca::App& app, const std::string& id,
                                                                   std::uint64_t geracao) {
    emitir_status(app, id, Status::sincronizando);
    if (auto r = sincronizar_projeto(app, id); !r) return std::unexpected(r.error());

    Estado& estado = obter_estado(app);
    // Eviction: no page event for the preview it stops.
    auto vaga = estado.abrir_vaga(id);
    if (!vaga) return std::unexpected(std::string("site não ligado"));
    const auto& [modo, raiz] = *vaga;

    if (modo == "html") return ligar_estatico(app, id, geracao, raiz);

    auto dev = iniciar_nuxt_dev(app, id);
    if (!dev) return std::unexpected(dev.error());
    if (!estado.guardar_processo(id, geracao, dev->processo, dev->url))
        return std::unexpected(std::string("site não ligado"));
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
    auto fim = obter_estado(app).colher_servidor_encerrado(id, pid);
    if (!fim) return;
    const std::string erro = texto_servidor_parou(fim->status, resolver_arquivo_log(id));
    comum::log_linha("[preview local] ", id + ": " + erro);
    enviar_status(app, id, fim->geracao, Status::erro, {}, erro);
}

// The text of an exception that a start's step threw; the full disk named as
// for any other step that met it. Empty when even the text cannot be made.
std::string texto_excecao(const std::exception* e) noexcept {
    try {
        std::string texto =
            std::string("falha inesperada ao ligar o preview: ") + (e ? e->what() : "erro desconhecido");
        if (disco_cheio(texto)) return texto_disco_cheio(resolver_pasta_preview());
        return texto;
    } catch (...) {
        return {};
    }
}

}  // namespace

std::expected<std::string, std::string> ligar_projeto(casca::App& app, const std::string& id) {
    const auto geracao = InicioNaThread::deste_projeto(id);
    if (!geracao) return std::unexpected(std::string("site não ligado"));
    auto r = ligar_projeto_sem_explicar(app, id, *geracao);
    // Whichever step met the full disk (the sync, the download, the
    // installation, the server), the page is told which disk.
    if (!r && disco_cheio(r.error())) return std::unexpected(texto_disco_cheio(resolver_pasta_preview()));
    return r;
}

void acompanhar_servidor(casca::App& app, const std::string& id) {
    auto d = obter_estado(app).descritor_do_servidor(id);
    if (!d) return;
    if (d->fd < 0) {
        comum::log_linha("[preview local] ", id + ": " + std::strerror(d->erro));
        return;
    }
    const pid_t pid = d->pid;
    auto processo = std::make_shared<DescritorProcesso>();
    processo->fd = d->fd;
    try {
        (void)app.runtime().bloqueante([&app, id, pid, processo] { esperar_fim_do_servidor(app, id, pid, processo); });
    } catch (const std::exception& e) {
        comum::log_linha("[preview local] ", id + ": " + e.what());
    }
}

void rodar_inicio(casca::App& app, const std::string& id, std::uint64_t geracao,
                  const std::function<std::expected<std::string, std::string>()>& trabalho, bool registrar_erro) {
    InicioNaThread na_thread(id, geracao);
    std::expected<std::string, std::string> r;
    bool lancou = true;
    try {
        r = trabalho();
        lancou = false;
    } catch (const std::exception& e) {
        r = std::unexpected(texto_excecao(&e));
    } catch (...) {
        r = std::unexpected(texto_excecao(nullptr));
    }
    Estado& estado = obter_estado(app);
    try {
        if (r) {
            emitir_status(app, id, Status::pronto, *r, {});
            return;
        }
        // A start that a stop or a newer start took over has nothing to report.
        if (!estado.inicio_vigente(id, geracao)) return;
        if (registrar_erro || lancou) comum::log_linha("[preview local] ", id + ": " + r.error());
        emitir_status(app, id, Status::erro, {}, r.error());
    } catch (...) {
        // Even the report failed (no memory): the start still ends, unannounced.
        (void)estado.avancar_inicio(id, geracao, Status::erro);
    }
}

void executar_ligar(casca::App& app, const std::string& id, std::uint64_t geracao) {
    rodar_inicio(app, id, geracao, [&] { return ligar_projeto(app, id); }, true);
}

void religar_projeto(casca::App& app, const std::string& id) {
    const auto geracao = obter_estado(app).comecar_a_religar(id);
    if (!geracao) return;
    rodar_inicio(
        app, id, *geracao,
        [&] {
            emitir_status(app, id, Status::ligando);
            return ligar_projeto(app, id);
        },
        false);
}

}  // namespace preview_local
