// End-to-end harness: a web-application fixture over HTTPS on 127.0.0.1 and the
// real application started against it (under the test's Xvfb display).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fixtures.hpp"

namespace httplib {
class SSLServer;
}
namespace tls_local {
struct Certificado;
}

namespace e2e {

using Json = nlohmann::json;

// JSON documents as they arrive, shared between threads; a test waits for
// the ones it needs.
class Registros {
public:
    using Filtro = std::function<bool(const Json&)>;
    void guardar(Json j);
    // The first document that pred accepts, once there is one (null when none came in time).
    Json esperar(const Filtro& pred, std::chrono::seconds prazo);
    // The documents pred accepts, once there are at least n (those there are when time is up).
    std::vector<Json> esperar_n(const Filtro& pred, std::size_t n, std::chrono::seconds prazo);
    std::vector<Json> todos();
    std::vector<Json> todos(const Filtro& pred);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Json> itens_;
};

// An HTTPS server on 127.0.0.1 with a given certificate pair: routes are set
// on srv(), then iniciar() binds a free port (or the given one, throwing when
// it cannot) and serves until destruction.
class ServidorHttps {
public:
    explicit ServidorHttps(const tls_local::Certificado& c);
    ~ServidorHttps();
    ServidorHttps(const ServidorHttps&) = delete;
    ServidorHttps& operator=(const ServidorHttps&) = delete;
    void iniciar(int porta = 0);
    int porta() const { return porta_; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(porta_); }
    httplib::SSLServer& srv() { return *srv_; }

private:
    std::unique_ptr<httplib::SSLServer> srv_;
    std::thread t_;
    int porta_ = 0;
};

// HTTPS server with the application's local certificate (created in the data
// folder of the test). Pages are registered by path; the page script posts its
// observations to /registro, which the test waits for.
class WebApp {
public:
    explicit WebApp(const std::string& pasta_dados);
    // The same on a given port of 127.0.0.1 (throws when it cannot be bound).
    WebApp(const std::string& pasta_dados, int porta);
    int porta() const { return srv_->porta(); }
    void pagina(const std::string& caminho, std::string html);
    // The page at caminho is sent with this Content-Security-Policy header.
    void politica(const std::string& caminho, std::string csp);
    // Waits until a record with "tipo" == tipo arrives; returns it (null on timeout).
    Json esperar(const std::string& tipo, std::chrono::seconds prazo = std::chrono::seconds(60));
    std::vector<Json> registros();
    // The records of one "tipo", in arrival order.
    std::vector<Json> registros(const std::string& tipo);
    // Waits until at least n records of that "tipo" arrived; returns them all.
    std::vector<Json> esperar_n(const std::string& tipo, std::size_t n,
                                std::chrono::seconds prazo = std::chrono::seconds(60));

private:
    void montar(const std::string& pasta_dados);
    std::mutex m_;  // guards paginas_ and politicas_
    std::map<std::string, std::string> paginas_;
    std::map<std::string, std::string> politicas_;
    Registros registros_;
    // Last, so that it stops serving before what its handlers use goes.
    std::unique_ptr<ServidorHttps> srv_;
};

// The application process.
class Aplicacao {
public:
    // programa: the program file to run (empty: the one of this build).
    Aplicacao(const teste::PastaTemp& pasta, const std::map<std::string, std::string>& ambiente,
              std::vector<std::string> args = {}, std::string programa = {});
    ~Aplicacao();
    pid_t pid() const { return pid_; }
    bool viva();
    // The wait status once the process has ended (seen by viva()); -1 before.
    int status() const { return status_; }
    std::string saida_erro() const;  // what it wrote on stderr so far
    void encerrar();

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string arquivo_erro_;
};

// A screenshot of the whole display into the build folder (e2e-capturas/nome.png).
std::string capturar_tela(const std::string& nome);
// Runs a command, returns its standard output.
std::string executar(const std::string& comando);
// Waits until pred() holds.
bool esperar_ate(const std::function<bool()>& pred, std::chrono::seconds prazo = std::chrono::seconds(30));

// A port of 127.0.0.1 that was free a moment ago (nothing listens on it).
int porta_livre();
// The ids of the visible X windows of a process (xdotool), in its order.
std::vector<std::string> janelas_visiveis(pid_t pid);
// Focuses an X window (no window manager runs under Xvfb) and presses the keys.
void teclar(const std::string& janela, const std::string& teclas);

// The script every fixture page uses: registrar(tipo, dados) posts a record.
std::string script_registro();
// With script_registro: records the page's size, "carregada" (with its
// address) once it has loaded and "tamanho" at every resize.
std::string script_medidas();
// With script_registro: medir() calls info_plataforma every 50 ms, forever,
// and records "rtt" once a second: {ate (ms since the epoch), pior (the worst
// round trip of that second, ms), n (the calls answered)}.
std::string script_medidor();
// With script_registro: passos() runs the commands a Pagina hands the page
// through /sinal/passo1, /sinal/passo2, … one by one, recording each answer.
std::string script_passos();

// Hands a command to a page that runs passos() and waits for its answer
// ({ok, valor} or {ok: false, erro}); null when none came in time.
class Pagina {
public:
    explicit Pagina(WebApp& web) : web_(web) {}
    Json chamar(const std::string& cmd, const Json& args, std::chrono::seconds prazo = std::chrono::seconds(60));

private:
    WebApp& web_;
    int passo_ = 0;
};

// Whether something accepts TCP connections on that port of 127.0.0.1.
bool porta_aceita(int porta);
// The port of an address "https://127.0.0.1:PORT/…".
int porta_da_url(const std::string& url);
// The X window id of the process's visible window with that title ("" when none).
std::string janela_x(pid_t pid, const std::string& titulo);
// A screenshot of one X window into the build folder (e2e-capturas/nome.png).
std::string capturar_janela(const std::string& id, const std::string& nome);
// The colour of one pixel of an image ("srgb(32,120,80)").
std::string pixel(const std::string& arquivo, int x, int y);
// Takes screenshots of one X window (capturar_janela) until the pixel at
// (x, y) has the colour cor; true when it came in time. visto gets the last
// screenshot's file and that pixel's colour, for the failure message.
bool esperar_cor(const std::string& id, const std::string& nome, int x, int y, const std::string& cor,
                 std::string& visto, std::chrono::seconds prazo = std::chrono::seconds(30));

}  // namespace e2e
