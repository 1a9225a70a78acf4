/*
 * Builds the test environment once per program: a temporary data folder exported as XDG_DATA_HOME,
 * and a local certificate loaded or generated there and exported as SELV_CA_EXTRA; the folder is
 * deleted at exit. ApiFalsa serves the builder API over HTTPS on a loopback port from its own
 * thread, records every request per project and answers through per-project handlers or scripted
 * queues. The other helpers build an app with the preview state and four windows, then pump its
 * posted work until a condition or a matching "previewLocal" event shows up, or the deadline
 * passes.
 */
#include "preview_local/apoio.hpp"

#include <stdlib.h>

#include <stdexcept>

#include "fixtures/fixtures.hpp"
#include "preview_local/estado.hpp"

namespace teste {

const AmbientePreview& ambiente_preview() {
    // Built on the first call, under the static-local guard. The object is never freed, so the
    // exit handler's own call to ambiente_preview() still finds it.
    static AmbientePreview* a = [] {
        auto* r = new AmbientePreview;
        // mkdtemp overwrites the trailing XXXXXX in place, so afterwards this string holds the
        // path of the folder it created.
        std::string modelo = (std::filesystem::temp_directory_path() / "selv-preview-XXXXXX").string();
        if (!mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp");
        r->raiz = modelo;
        r->dados = r->raiz / "dados";
        std::filesystem::create_directories(r->dados);
        ::setenv("XDG_DATA_HOME", r->dados.c_str(), 1);
        // The identity that the application itself will load from its data folder.
        auto c = tls_local::carregar_ou_gerar((r->dados / "com.selvarine.desktop" / "interno" / "tls").string());
        if (!c) throw std::runtime_error("certificado: " + c.error());
        r->cert = *c;
        r->chave_pem = ler(r->cert.caminho_chave);
        ::setenv("SELV_CA_EXTRA", r->cert.caminho_cert.c_str(), 1);
        // Removed when the program ends.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(ambiente_preview().raiz, ec);
        });
        return r;
    }();
    return *a;
}

ApiFalsa::ApiFalsa()
    : srv_(ambiente_preview().cert.caminho_cert.c_str(), ambiente_preview().cert.caminho_chave.c_str()) {
    if (!srv_.is_valid()) throw std::runtime_error("servidor da API de teste inválido");
    srv_.Post(R"(/projects/([^/]+)/local)", [this](const httplib::Request& req, httplib::Response& res) {
        PedidoRecebido p{req.path, req.get_header_value("x-access-token"), req.get_header_value("Content-Type"),
                         req.body};
        const std::string projeto = req.matches[1];
        // The handler is copied under the lock and called outside it, so a handler that blocks
        // (waiting on a promise) does not stall the recording of other requests or calls to
        // responder.
        Manipulador m;
        {
            std::lock_guard lk(m_);
            pedidos_[projeto].push_back(p);
            auto it = manipuladores_.find(projeto);
            if (it != manipuladores_.end()) m = it->second;
        }
        // A project with no handler gets 404, but its request was still recorded above.
        RespostaRoteiro r = m ? m(p) : RespostaRoteiro{404, R"({"body":"projeto desconhecido"})"};
        res.status = r.status;
        res.set_content(r.corpo, r.tipo.c_str());
    });
    // One request per connection: the application keeps its connection to the
    // API open for the next sync, and stopping the fixture would wait for it.
    srv_.set_keep_alive_max_count(1);
    // Port chosen by the system; base() builds the address from it.
    porta_ = srv_.bind_to_any_port("127.0.0.1");
    if (porta_ <= 0) throw std::runtime_error("bind da API de teste");
    t_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() only reaches a server whose loop already runs.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ApiFalsa::~ApiFalsa() { parar(); }

// Also called by the destructor; the joinable check keeps a second call from joining the thread
// twice.
void ApiFalsa::parar() {
    srv_.stop();
    if (t_.joinable()) t_.join();
}

void ApiFalsa::responder(const std::string& projeto, Manipulador m) {
    std::lock_guard lk(m_);
    manipuladores_[projeto] = std::move(m);
}

void ApiFalsa::roteiro(const std::string& projeto, std::vector<RespostaRoteiro> respostas) {
    // The queue and its own mutex are shared by every copy of the handler, since requests can
    // arrive on several server threads. With [A, B] the answers are A, B, B, B, …
    auto fila = std::make_shared<std::deque<RespostaRoteiro>>(respostas.begin(), respostas.end());
    auto m = std::make_shared<std::mutex>();
    responder(projeto, [fila, m](const PedidoRecebido&) {
        std::lock_guard lk(*m);
        RespostaRoteiro r = fila->front();
        if (fila->size() > 1) fila->pop_front();
        return r;
    });
}

std::vector<PedidoRecebido> ApiFalsa::pedidos(const std::string& projeto) {
    std::lock_guard lk(m_);
    // operator[] adds an empty list for a project never seen, and a copy is returned.
    return pedidos_[projeto];
}

// Status 200 with the body wrapped as {"body": body}, dumped as compact JSON.
RespostaRoteiro diferenca(const Json& body) { return RespostaRoteiro{200, Json{{"body", body}}.dump()}; }

std::string b64(const std::string& s) { return comum::base64_codificar(s); }

AppPreview criar_app_preview() {
    // Runs first so XDG_DATA_HOME and SELV_CA_EXTRA are set before the app is built.
    ambiente_preview();
    casca::Construtor c;
    c.gerenciar<preview_local::Estado>();
    AppPreview a{construir(c)};
    for (const char* r : {"principal", "janela-1", "preview", "outra"}) {
        casca::OpcoesJanela o;
        o.rotulo = r;
        if (!a.app().criar_janela(o)) throw std::runtime_error("janela de teste");
    }
    return a;
}

std::vector<Json> eventos(JanelaMemoria& j) { return eventos_pagina(j, "previewLocal"); }

bool esperar_ate(AppPreview& a, const std::function<bool()>& cond, std::chrono::seconds prazo) {
    auto fim = std::chrono::steady_clock::now() + prazo;
    for (;;) {
        a.a.backend->bombear();
        // cond is tried before the deadline check, so even a zero deadline gives it at least one
        // pumped attempt.
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > fim) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<Json> esperar_evento(AppPreview& a, const std::string& projeto, const std::string& status,
                                   std::size_t depois, std::chrono::seconds prazo) {
    std::optional<Json> achado;
    esperar_ate(
        a,
        [&] {
            // The whole list is rescanned each round from depois, so the earliest match at or
            // after that position wins.
            auto ev = eventos(*a.janela("principal"));
            for (std::size_t i = depois; i < ev.size(); ++i)
                if (ev[i]["projeto"] == projeto && ev[i]["status"] == status) {
                    achado = ev[i];
                    return true;
                }
            return false;
        },
        prazo);
    return achado;
}

comum::Filho processo_servidor() {
    comum::OpcoesProcesso o;
    // Stays alive long enough for any test and sits in its own process group, so a stop that
    // signals the group reaches only it.
    o.argv = {"sleep", "600"};
    o.novo_grupo = true;
    auto f = comum::iniciar_processo(o);
    if (!f) throw std::runtime_error("sleep: " + f.error());
    return *f;
}

void sessao_servindo(preview_local::Estado& estado, const std::string& id, const std::string& api,
                     const comum::Filho& processo, const std::string& url) {
    preview_local::Inicio inicio = estado.pedir_inicio(id, api, "tok");
    if (!inicio.comecou) {  // an entry that a test left in a start: stopped, then started anew
        estado.parar(id);
        inicio = estado.pedir_inicio(id, api, "tok");
    }
    // Short-circuit: if recording the process fails, the status is not advanced.
    if (!estado.guardar_processo(id, inicio.geracao, processo, url) ||
        !estado.avancar_inicio(id, inicio.geracao, preview_local::Status::pronto))
        throw std::runtime_error("sessão não ficou servindo");
}

}  // namespace teste
