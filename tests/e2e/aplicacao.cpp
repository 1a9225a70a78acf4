/*
 * Runs the end-to-end harness: WebApp puts a ServidorHttps, built with the application's local
 * certificate, in front of pages registered by path, and collects the JSON that pages post to
 * /registro in a Registros, where test threads wait on a condition variable for matching records.
 * Aplicacao forks the application into its own process group, with its output sent to a file and a
 * per-test environment, and encerrar stops the whole group. The free functions shell out to
 * xdotool and ImageMagick for window lookup, keystrokes, screenshots and pixel colours. The
 * JavaScript strings give pages registrar and chamar, and Pagina drives script_passos by
 * publishing /sinal/passoN and waiting for respostaN.
 */
#include "e2e/aplicacao.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <httplib.h>
#include <stdexcept>

#include "tls_local/tls_local.hpp"

namespace e2e {

namespace fs = std::filesystem;

// Routes are installed by montar before iniciar starts the listening thread; pages and policies
// can still be added afterwards, because the handler reads them under m_.
WebApp::WebApp(const std::string& pasta_dados) {
    montar(pasta_dados);
    srv_->iniciar();
}

WebApp::WebApp(const std::string& pasta_dados, int porta) {
    montar(pasta_dados);
    srv_->iniciar(porta);
}

// Throws when the certificate pair can be neither loaded nor made, so the constructor fails before
// any server exists.
void WebApp::montar(const std::string& pasta_dados) {
    // The application's own certificate pair, made where the application will
    // find it (each test has its own data folder).
    auto cert = tls_local::carregar_ou_gerar(pasta_dados + "/com.selvarine.desktop/interno/tls");
    if (!cert) throw std::runtime_error("certificado: " + cert.error());
    const tls_local::Certificado& c = *cert;
    srv_ = std::make_unique<ServidorHttps>(c);
    // The ".*" route answers every GET path: one with no registered page gets 404 "nada", which
    // sinal() in script_passos treats as "not yet" and polls again 150 ms later.
    srv_->srv().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard t(m_);
        auto it = paginas_.find(req.path);
        if (it == paginas_.end()) {
            res.status = 404;
            res.set_content("nada", "text/plain");
            return;
        }
        // no-store, so reloads and the repeatedly polled /sinal/ paths always see the current
        // content of paginas_.
        res.set_header("Cache-Control", "no-store");
        if (auto p = politicas_.find(req.path); p != politicas_.end())
            res.set_header("Content-Security-Policy", p->second);
        res.set_content(it->second, "text/html; charset=utf-8");
    });
    srv_->srv().Post("/registro", [this](const httplib::Request& req, httplib::Response& res) {
        // Parsed without exceptions, so a malformed body is stored as a discarded value instead of
        // throwing; it is not an object, so de_tipo never matches it. Registros has its own lock,
        // so m_ is not taken here.
        registros_.guardar(Json::parse(req.body, nullptr, false));
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content("ok", "text/plain");
    });
}

void WebApp::pagina(const std::string& caminho, std::string html) {
    std::lock_guard t(m_);
    // Replaces any page already at that path; Pagina::chamar publishes each step this way.
    paginas_[caminho] = std::move(html);
}

void WebApp::politica(const std::string& caminho, std::string csp) {
    std::lock_guard t(m_);
    politicas_[caminho] = std::move(csp);
}

namespace {
Registros::Filtro de_tipo(const std::string& tipo) {
    // Records without a "tipo" key count as "", so they never match a non-empty tipo.
    return [tipo](const Json& r) { return r.is_object() && r.value("tipo", "") == tipo; };
}
}  // namespace

Json WebApp::esperar(const std::string& tipo, std::chrono::seconds prazo) {
    return registros_.esperar(de_tipo(tipo), prazo);
}

std::vector<Json> WebApp::registros() { return registros_.todos(); }

std::vector<Json> WebApp::registros(const std::string& tipo) { return registros_.todos(de_tipo(tipo)); }

std::vector<Json> WebApp::esperar_n(const std::string& tipo, std::size_t n, std::chrono::seconds prazo) {
    return registros_.esperar_n(de_tipo(tipo), n, prazo);
}

void Registros::guardar(Json j) {
    {
        std::lock_guard t(m_);
        itens_.push_back(std::move(j));
    }
    // Notified after the lock is released, so woken waiters do not block again on m_ straight
    // away.
    cv_.notify_all();
}

Json Registros::esperar(const Filtro& pred, std::chrono::seconds prazo) {
    std::unique_lock t(m_);
    Json achado;
    // The predicate scans from the start on every wake-up, so the result is the earliest matching
    // record in arrival order, and a record already present returns at once. On timeout achado
    // stays a default (null) Json.
    cv_.wait_for(t, prazo, [&] {
        for (auto& r : itens_)
            if (pred(r)) {
                achado = r;
                return true;
            }
        return false;
    });
    return achado;
}

std::vector<Json> Registros::esperar_n(const Filtro& pred, std::size_t n, std::chrono::seconds prazo) {
    std::unique_lock t(m_);
    std::vector<Json> achados;
    cv_.wait_for(t, prazo, [&] {
        // Cleared on each pass so records are not counted twice. On timeout it holds what matched
        // at the last check, which may be fewer than n.
        achados.clear();
        for (auto& r : itens_)
            if (pred(r)) achados.push_back(r);
        return achados.size() >= n;
    });
    return achados;
}

std::vector<Json> Registros::todos() {
    std::lock_guard t(m_);
    return itens_;
}

std::vector<Json> Registros::todos(const Filtro& pred) {
    std::lock_guard t(m_);
    std::vector<Json> r;
    for (auto& j : itens_)
        if (pred(j)) r.push_back(j);
    return r;
}

ServidorHttps::ServidorHttps(const tls_local::Certificado& c)
    : srv_(std::make_unique<httplib::SSLServer>(c.caminho_cert.c_str(), c.caminho_chave.c_str())) {
    // is_valid is false when the certificate or key files cannot be loaded.
    if (!srv_->is_valid()) throw std::runtime_error("servidor de teste inválido");
}

void ServidorHttps::iniciar(int porta) {
    // A porta of 0 (the default) or below means any free port chosen by the system.
    if (porta > 0) {
        if (!srv_->bind_to_port("127.0.0.1", porta)) throw std::runtime_error("porta ocupada: " + std::to_string(porta));
        porta_ = porta;
    } else {
        porta_ = srv_->bind_to_any_port("127.0.0.1");
        if (porta_ <= 0) throw std::runtime_error("bind do servidor de teste");
    }
    // Serving runs on its own thread. The loop below waits for is_running, so a request made right
    // after iniciar returns finds the server accepting.
    t_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServidorHttps::~ServidorHttps() {
    // stop comes before join: without it listen_after_bind never returns and the join blocks
    // forever.
    srv_->stop();
    if (t_.joinable()) t_.join();
}

Aplicacao::Aplicacao(const teste::PastaTemp& pasta, const std::map<std::string, std::string>& ambiente,
                     std::vector<std::string> args, std::string programa) {
    arquivo_erro_ = (pasta / "stderr.txt").string();
    std::string bin = programa.empty() ? std::string(SELV_PASTA_BINARIOS) + "/selvarine" : programa;
    pid_ = fork();
    if (pid_ == 0) {
        // The child becomes leader of its own process group, so encerrar can signal it and every
        // descendant through kill(-pid).
        setpgid(0, 0);
        int fd = open(arquivo_erro_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            // stdout and stderr share stderr.txt, so saida_erro shows both streams.
            dup2(fd, 2);
            dup2(fd, 1);
        }
        // Each test's application has a single-instance socket of its own, so
        // that tests running side by side do not hand over to one another.
        setenv("SELV_SOCKET_INSTANCIA", (pasta / "instancia.sock").c_str(), 1);
        // No test reaches the maker's real services: addresses a test does not
        // set point at a closed loopback port.
        setenv("SELV_URL_ATUALIZACAO", "https://127.0.0.1:9/desktop/latest.json", 1);
        setenv("SELV_API_BUILDER", "https://127.0.0.1:9", 1);
        setenv("SELV_DOMINIO_PUBLICO", "selvarine.invalid", 1);
        // The test's ambiente goes last and overrides the defaults above.
        for (auto& [k, v] : ambiente) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(bin.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        // Reached only when execv fails; viva then records an exit status of 127.
        _exit(127);
    }
}

bool Aplicacao::viva() {
    if (pid_ <= 0) return false;
    int st = 0;
    // WNOHANG returns 0 while the child runs. Once it is reaped, pid_ becomes -1, so later viva
    // and encerrar calls do nothing.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        status_ = st;
        return false;
    }
    return true;
}

std::string Aplicacao::saida_erro() const { return teste::ler(arquivo_erro_); }

void Aplicacao::encerrar() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    // After SIGTERM, up to 100 polls 50 ms apart (about 5 s) before the group gets SIGKILL.
    // status_ is not set on this path.
    for (int i = 0; i < 100; ++i) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(50000);
    }
    kill(-pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

Aplicacao::~Aplicacao() { encerrar(); }

std::string executar(const std::string& comando) {
    std::string saida;
    FILE* p = popen(comando.c_str(), "r");
    // Returns empty when popen fails. The command's exit status is not kept: pclose's result is
    // discarded.
    if (!p) return saida;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) saida.append(buf, n);
    pclose(p);
    return saida;
}

std::string capturar_janela(const std::string& id, const std::string& nome) {
    fs::path pasta = fs::path(SELV_PASTA_BINARIOS) / "e2e-capturas";
    fs::create_directories(pasta);
    std::string arquivo = (pasta / (nome + ".png")).string();
    // A capture that fails must not leave an older one (another run's, another user's) to be read.
    std::error_code ec;
    // The error_code overload, so a missing file is not treated as an error.
    fs::remove(arquivo, ec);
    executar("import -window " + id + " '" + arquivo + "' 2>/dev/null");
    return arquivo;
}

std::string capturar_tela(const std::string& nome) { return capturar_janela("root", nome); }

std::string pixel(const std::string& arquivo, int x, int y) {
    // ImageMagick's %[pixel:] format gives strings such as "srgb(32,120,80)". The trailing newline
    // and spaces are trimmed so the result compares equal with such a string; it is empty when
    // convert fails.
    std::string s = executar("convert '" + arquivo + "' -format '%[pixel:p{" + std::to_string(x) + "," +
                             std::to_string(y) + "}]' info: 2>/dev/null");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

bool esperar_ate(const std::function<bool()>& pred, std::chrono::seconds prazo) {
    auto fim = std::chrono::steady_clock::now() + prazo;
    while (std::chrono::steady_clock::now() < fim) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // pred runs one last time after the deadline, so a condition reached during the final 100 ms
    // sleep still counts. With a zero prazo pred runs exactly once.
    return pred();
}

int porta_livre() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose. The socket is closed before returning, so another process may
    // take the port before the caller binds it.
    a.sin_port = 0;
    socklen_t n = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        ::close(s);
        throw std::runtime_error("bind");
    }
    ::close(s);
    return ntohs(a.sin_port);
}

std::vector<std::string> janelas_visiveis(pid_t pid) {
    std::string saida = executar("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    std::vector<std::string> ids;
    std::size_t ini = 0;
    while (ini < saida.size()) {
        auto fim = saida.find('\n', ini);
        if (fim == std::string::npos) fim = saida.size();
        // Empty lines are skipped, so output ending in '\n' gives no empty id.
        if (fim > ini) ids.push_back(saida.substr(ini, fim - ini));
        ini = fim + 1;
    }
    return ids;
}

bool esperar_cor(const std::string& id, const std::string& nome, int x, int y, const std::string& cor,
                 std::string& visto, std::chrono::seconds prazo) {
    std::string captura, cor_vista;
    const bool veio = esperar_ate(
        [&] {
            // Each attempt overwrites the same nome.png, so visto describes only the final
            // attempt.
            captura = capturar_janela(id, nome);
            cor_vista = pixel(captura, x, y);
            return cor_vista == cor;
        },
        prazo);
    visto = captura + ": " + cor_vista;
    return veio;
}

std::string janela_x(pid_t pid, const std::string& titulo) {
    for (const auto& id : janelas_visiveis(pid)) {
        std::string nome = executar("xdotool getwindowname " + id + " 2>/dev/null");
        while (!nome.empty() && (nome.back() == '\n' || nome.back() == '\r')) nome.pop_back();
        if (nome == titulo) return id;
    }
    return {};
}

bool porta_aceita(int porta) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A blocking connect: true only when a listener completes the handshake.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int porta_da_url(const std::string& url) { return std::stoi(url.substr(std::string("https://127.0.0.1:").size())); }

void teclar(const std::string& janela, const std::string& teclas) {
    // windowfocus --sync waits until focus has moved before the keys are sent; --clearmodifiers
    // keeps held modifiers out of the keystrokes.
    executar("xdotool windowfocus --sync " + janela + " 2>/dev/null; xdotool key --clearmodifiers " + teclas +
             " 2>/dev/null");
}

std::string script_registro() {
    // chamar never rejects: it turns both outcomes of invoke into {ok, valor} or {ok: false,
    // erro}, the shape the tests check. registrar tries at most 5 times, 100 ms apart.
    return R"JS(
function registrar(tipo, dados) {
  var corpo = JSON.stringify(Object.assign({ tipo: tipo }, dados || {}));
  // A POST is not sent again by the browser when it meets a kept-alive
  // connection that the server has just closed: the page sends it again.
  function enviar(tentativas) {
    return fetch('/registro', { method: 'POST', body: corpo }).catch(function (e) {
      if (tentativas <= 1) throw e;
      return new Promise(function (f) { setTimeout(f, 100); }).then(function () { return enviar(tentativas - 1); });
    });
  }
  return enviar(5);
}
function chamar(cmd, args) {
  return window.__CASCA__.invoke(cmd, args).then(
    function (v) { return { ok: true, valor: v }; },
    function (e) { return { ok: false, erro: e }; });
}
)JS";
}

std::string script_medidas() {
    // Each record carries the page's innerWidth and devicePixelRatio; "carregada" also carries
    // location.href.
    return R"JS(
function medidas(extra) {
  return Object.assign({ largura: window.innerWidth, dpr: window.devicePixelRatio }, extra || {});
}
window.addEventListener('resize', function () { registrar('tamanho', medidas()); });
window.addEventListener('load', function () { registrar('carregada', medidas({ href: location.href })); });
)JS";
}

std::string script_medidor() {
    // The worst round trip and count reset after each "rtt" record. Calls are 50 ms apart counted
    // from each answer, so a slow answer lowers n for that second.
    return R"JS(
async function medir() {
  var janela = { pior: 0, n: 0, inicio: Date.now() };
  for (;;) {
    var t = performance.now();
    var r = await chamar('info_plataforma', {});
    var d = performance.now() - t;
    if (r.ok) { janela.n++; if (d > janela.pior) janela.pior = d; }
    if (Date.now() - janela.inicio >= 1000) {
      registrar('rtt', { ate: Date.now(), pior: janela.pior, n: janela.n });
      janela = { pior: 0, n: 0, inicio: Date.now() };
    }
    await new Promise(function (f) { setTimeout(f, 50); });
  }
}
)JS";
}

std::string script_passos() {
    // passos counts from 1 and blocks on each /sinal/passoN until the test publishes it, so the
    // steps run strictly in order and each answer is recorded as respostaN.
    return R"JS(
function pausa(ms) { return new Promise(function (f) { setTimeout(f, ms); }); }
async function sinal(nome) {
  for (;;) {
    try {
      var r = await fetch('/sinal/' + nome, { cache: 'no-store' });
      if (r.ok) return await r.json();
    } catch (e) {}
    await pausa(150);
  }
}
async function passos() {
  for (var i = 1;; ++i) {
    var s = await sinal('passo' + i);
    await registrar('resposta' + i, await chamar(s.cmd, s.args));
  }
}
)JS";
}

Json Pagina::chamar(const std::string& cmd, const Json& args, std::chrono::seconds prazo) {
    // Pre-increment, so the first call publishes passo1, matching where passos() starts counting.
    const std::string n = std::to_string(++passo_);
    web_.pagina("/sinal/passo" + n, Json{{"cmd", cmd}, {"args", args}}.dump());
    Json r = web_.esperar("resposta" + n, prazo);
    // Removing "tipo" leaves the caller only {ok, valor} or {ok, erro}. A timeout returns null,
    // which is not an object, so nothing is erased.
    if (r.is_object()) r.erase("tipo");
    return r;
}

}  // namespace e2e
