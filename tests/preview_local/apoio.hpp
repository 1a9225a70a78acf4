// Shared pieces of the preview workspace's tests: one data folder and one
// local certificate for the whole test program, a builder-API fixture over
// HTTPS on 127.0.0.1, and waiting for "previewLocal" page events.
#pragma once

#include "fixtures/fixtures.hpp"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "casca/memoria.hpp"
#include "comum/base64.hpp"
#include "comum/processo.hpp"
#include "preview_local/estado.hpp"
#include "tls_local/tls_local.hpp"

namespace teste {

using Json = nlohmann::json;

// The program's data folder ($XDG_DATA_HOME) and the certificate that the
// fixtures serve and the HTTP client trusts (SELV_CA_EXTRA).
struct AmbientePreview {
    std::filesystem::path raiz;
    std::filesystem::path dados;
    tls_local::Certificado cert;
    std::string chave_pem;
};
const AmbientePreview& ambiente_preview();

struct PedidoRecebido {
    std::string caminho;
    std::string token;
    std::string tipo;
    std::string corpo;
};

struct RespostaRoteiro {
    int status = 200;
    std::string corpo;
    std::string tipo = "application/json";
};

// The builder API: POST /projects/{id}/local answered by a handler per
// project (or a default one); every request is recorded.
class ApiFalsa {
public:
    using Manipulador = std::function<RespostaRoteiro(const PedidoRecebido&)>;
    ApiFalsa();
    ~ApiFalsa();
    std::string base() const { return "https://127.0.0.1:" + std::to_string(porta_); }
    void responder(const std::string& projeto, Manipulador m);
    // Answers the listed documents in turn; the last one repeats.
    void roteiro(const std::string& projeto, std::vector<RespostaRoteiro> respostas);
    std::vector<PedidoRecebido> pedidos(const std::string& projeto);
    void parar();

private:
    httplib::SSLServer srv_;
    int porta_ = 0;
    std::thread t_;
    std::mutex m_;
    std::map<std::string, Manipulador> manipuladores_;
    std::map<std::string, std::vector<PedidoRecebido>> pedidos_;
};

// A 2xx answer carrying a Diferenca.
RespostaRoteiro diferenca(const Json& body);
std::string b64(const std::string& s);

// An application on the in-memory backend with the preview state and the
// windows "principal", "janela-1", "preview" and "outra".
struct AppPreview {
    AppMemoria a;
    casca::App& app() { return *a.app; }
    std::shared_ptr<JanelaMemoria> janela(const std::string& r) { return a.backend->janela_memoria(r); }
};
AppPreview criar_app_preview();

// The "previewLocal" details that a window received, in order.
std::vector<Json> eventos(JanelaMemoria& j);
// Runs posted work until a "previewLocal" event with that project and status
// reaches the main window, at or after position depois of its event list (or
// the deadline passes); returns it.
std::optional<Json> esperar_evento(AppPreview& a, const std::string& projeto, const std::string& status,
                                   std::size_t depois = 0, std::chrono::seconds prazo = std::chrono::seconds(30));
// Runs posted work until cond() holds or the deadline passes.
bool esperar_ate(AppPreview& a, const std::function<bool()>& cond, std::chrono::seconds prazo = std::chrono::seconds(30));

// A stand-in for a development server: "sleep" in a process group of its own.
comum::Filho processo_servidor();
// Gives the project the entry that a started preview leaves: the entry of a
// start request, the development server recorded at url (the stop ends it),
// status "pronto".
void sessao_servindo(preview_local::Estado& estado, const std::string& id, const std::string& api,
                     const comum::Filho& processo, const std::string& url);

}  // namespace teste
