/*
 * Assembles and runs the application object. The builder moves its collected handlers, states and
 * components into a new App, adds the shell's own "window" and "event" components when the
 * application has none by those names, and then starts the backend. The backend feeds page calls,
 * menu ids and window and application events back through the receber_ methods, which pass each
 * one to the components in their order and then to the application's handler. executar runs the
 * backend loop, starts the components and the setup callback on it, and sends the exit event when
 * the loop returns. Responder gives each page call a single answer, and executar_na_principal lets
 * other threads hand work to the main thread and wait for it.
 */
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "casca/app.hpp"
#include "casca/backend.hpp"
#include "casca/componente.hpp"
#include "casca/componentes/eventos/eventos.hpp"
#include "casca/componentes/janela_comp/janela_comp.hpp"
#include "casca/eventos.hpp"
#include "casca/imagem.hpp"
#include "casca/janela.hpp"
#include "casca/menu.hpp"
#include "casca/ponte.hpp"
#include "casca/protegido.hpp"
#include "comum/texto.hpp"

namespace casca {

namespace {

// Only the first "{}" is replaced; for example "Command {} not found" with "x" gives "Command x
// not found". A template without "{}" comes back unchanged.
std::string com_nome(std::string_view modelo, std::string_view nome) {
    std::string s(modelo);
    if (auto p = s.find("{}"); p != std::string::npos) s.replace(p, 2, nome);
    return s;
}

std::string nao_permitido(std::string_view nome) { return com_nome("Command {} not allowed by ACL", nome); }
std::string nao_encontrado(std::string_view nome) { return com_nome("Command {} not found", nome); }

}  // namespace

std::string caminho_programa_atual() {
    std::error_code ec;
    std::string s = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // An unreadable link gives an empty path, which reiniciar treats as absent, falling back to
    // /proc/self/exe.
    if (ec) return {};
    // Once the file has been replaced the kernel appends this to the old name.
    constexpr std::string_view apagado = " (deleted)";
    // The suffix is dropped only when no file exists under the full name, so a program whose real
    // name ends in " (deleted)" keeps it. For example, "/opt/app (deleted)" with no such file
    // gives "/opt/app".
    if (s.ends_with(apagado) && !std::filesystem::exists(s, ec)) s.resize(s.size() - apagado.size());
    return s;
}

// ---------------------------------------------------------------- menus

ItemMenu ItemMenu::item(std::string id, std::string rotulo, std::string atalho) {
    ItemMenu i;
    i.tipo = Tipo::Item;
    i.id = std::move(id);
    i.rotulo = std::move(rotulo);
    i.atalho = std::move(atalho);
    return i;
}

ItemMenu ItemMenu::separador() {
    ItemMenu i;
    i.tipo = Tipo::Separador;
    return i;
}

ItemMenu ItemMenu::de_padrao(ItemPadrao p, std::string rotulo) {
    ItemMenu i;
    i.tipo = Tipo::Padrao;
    i.padrao = p;
    i.rotulo = std::move(rotulo);
    return i;
}

ItemMenu ItemMenu::submenu(std::string id, std::string rotulo, std::vector<ItemMenu> filhos) {
    ItemMenu i;
    i.tipo = Tipo::Submenu;
    i.id = std::move(id);
    i.rotulo = std::move(rotulo);
    i.filhos = std::move(filhos);
    return i;
}

// ---------------------------------------------------------------- responder

Responder::Responder(Funcao f) : e_(std::make_shared<Estado>()) { e_->f = std::move(f); }

// Serialising can throw; the exception's text is then sent as the rejection, so the caller still
// gets an answer.
void Responder::resolver(const Json& valor) {
    std::string texto;
    try {
        texto = valor.dump();
    } catch (const std::exception& e) {
        rejeitar(Json(e.what()));
        return;
    }
    resolver_texto(std::move(texto));
}

// Answers at most once: the first resolve or reject sets feito under the lock and takes the
// callback out, and later calls return without effect. The callback runs after the lock is
// released, so it can call respondido without deadlocking.
void Responder::resolver_texto(std::string json) {
    // Without shared state the call does nothing.
    if (!e_) return;
    Funcao f;
    {
        std::lock_guard lk(e_->m);
        if (e_->feito) return;
        e_->feito = true;
        f = std::move(e_->f);
    }
    if (f) f(true, std::move(json));
}

// The same one-shot rule as resolver_texto. If the error value itself cannot be serialised, the
// exception's text, as a JSON string, is sent instead.
void Responder::rejeitar(const Json& erro) {
    if (!e_) return;
    std::string texto;
    try {
        texto = erro.dump();
    } catch (const std::exception& e) {
        texto = Json(std::string(e.what())).dump();
    }
    Funcao f;
    {
        std::lock_guard lk(e_->m);
        if (e_->feito) return;
        e_->feito = true;
        f = std::move(e_->f);
    }
    if (f) f(false, std::move(texto));
}

bool Responder::respondido() const {
    if (!e_) return false;
    std::lock_guard lk(e_->m);
    return e_->feito;
}

// ---------------------------------------------------------------- builder

Construtor& Construtor::componente(std::unique_ptr<Componente> c) {
    // Null components are dropped; menu handlers accumulate, while every other setter replaces the
    // previous value.
    if (c) componentes_.push_back(std::move(c));
    return *this;
}
Construtor& Construtor::comandos(Comandos f) {
    comandos_ = std::move(f);
    return *this;
}
Construtor& Construtor::preparar(Preparar f) {
    preparar_ = std::move(f);
    return *this;
}
Construtor& Construtor::eventos_menu(EventosMenu f) {
    if (f) menus_.push_back(std::move(f));
    return *this;
}
Construtor& Construtor::eventos_janela(EventosJanela f) {
    eventos_janela_ = std::move(f);
    return *this;
}
Construtor& Construtor::acesso(VerificarAcesso f) {
    acesso_ = std::move(f);
    return *this;
}
Construtor& Construtor::argumentos(std::vector<std::string> a) {
    argumentos_ = std::move(a);
    return *this;
}
Construtor& Construtor::icone_janela(Imagem i) {
    icone_janela_ = std::move(i);
    return *this;
}
Construtor& Construtor::icones_janela_png(std::vector<std::vector<std::uint8_t>> png) {
    icones_janela_png_ = std::move(png);
    return *this;
}

// Everything is moved into the App before the backend's iniciar runs, so the backend sees a
// complete application. If iniciar fails, the App is destroyed here and only its error text is
// returned.
std::expected<std::unique_ptr<App>, std::string> Construtor::construir(std::shared_ptr<const void> dados,
                                                                       std::unique_ptr<Backend> backend) {
    if (!backend) return std::unexpected(std::string("nenhum backend para a aplicação"));
    std::unique_ptr<App> app(new App());
    app->backend_ = std::move(backend);
    app->dados_aplicacao_ = std::move(dados);
    app->icone_janela_ = std::move(icone_janela_);
    app->icones_janela_png_ = std::move(icones_janela_png_);
    app->componentes_ = std::move(componentes_);
    // The shell's own components, unless the application brought its own.
    auto tem = [&](const std::string& nome) {
        for (auto& c : app->componentes_)
            if (c->nome() == nome) return true;
        return false;
    };
    if (!tem("window")) app->componentes_.push_back(std::make_unique<janela_comp::JanelaComp>());
    if (!tem("event")) app->componentes_.push_back(std::make_unique<eventos::Eventos>());
    app->estados_ = std::move(estados_);
    app->comandos_ = std::move(comandos_);
    app->preparar_ = std::move(preparar_);
    app->menus_ = std::move(menus_);
    app->eventos_janela_ = std::move(eventos_janela_);
    app->acesso_ = std::move(acesso_);
    app->argumentos_ = std::move(argumentos_);
    // Recorded once at build time; reiniciar execs this path.
    app->caminho_programa_ = caminho_programa_atual();
    if (auto r = app->backend_->iniciar(*app); !r) return std::unexpected(r.error());
    return app;
}

// ---------------------------------------------------------------- application

App::~App() { runtime_.encerrar(); }

void App::postar(std::function<void()> f) { backend_->postar(std::move(f)); }

bool App::na_thread_principal() const { return backend_->na_thread_principal(); }

namespace {

// What f threw, as text; nothing when it returned normally.
std::expected<void, std::string> rodar_como_valor(const std::function<void()>& f) {
    try {
        f();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("erro desconhecido"));
    }
}

// One wait for the main thread. The caller may give up before the main loop
// reaches the job (the application is closing); the job then must not run,
// since f refers to the caller's frame.
struct EsperaPrincipal {
    std::mutex m;
    std::condition_variable cv;
    enum class Fase { esperando, rodando, feito, desistiu } fase = Fase::esperando;
    std::expected<void, std::string> resultado;
};

}  // namespace

std::expected<void, std::string> App::executar_na_principal(const std::function<void()>& f) {
    // On the main thread f runs inline, since posting and then waiting there would block the very
    // loop that must run the job.
    if (na_thread_principal()) return rodar_como_valor(f);
    auto espera = std::make_shared<EsperaPrincipal>();
    using Fase = EsperaPrincipal::Fase;
    // f is captured by reference and is valid only while this call waits. The shared espera
    // outlives both sides, and its fase, read under the mutex, decides whether the job may still
    // touch f.
    postar([&f, espera] {
        {
            std::lock_guard lk(espera->m);
            // The caller has already returned, so f's frame is gone and the job leaves without
            // running it.
            if (espera->fase == Fase::desistiu) return;
            espera->fase = Fase::rodando;
        }
        // Only text crosses back to the waiting thread, never an exception object.
        auto r = rodar_como_valor(f);
        std::lock_guard lk(espera->m);
        espera->resultado = std::move(r);
        espera->fase = Fase::feito;
        espera->cv.notify_all();
    });
    for (;;) {
        {
            std::unique_lock lk(espera->m);
            // The wait is cut into 100 ms slices so that a shutdown of the runtime is noticed even
            // when the job never runs.
            if (espera->cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return espera->fase == Fase::feito; }))
                return std::move(espera->resultado);
        }
        // Once the runtime shuts down the loop runs no more: a pool job that
        // waits here would hold the application's exit forever, so it gives
        // up instead, unless the main thread is already running f.
        if (!runtime_.encerrando()) continue;
        std::lock_guard lk(espera->m);
        // After shutdown: feito returns the result, and esperando becomes desistiu so the job will
        // skip f. rodando keeps waiting, because the main thread is inside f and what f refers to
        // must stay alive.
        if (espera->fase == Fase::feito) return std::move(espera->resultado);
        if (espera->fase == Fase::esperando) {
            espera->fase = Fase::desistiu;
            return std::unexpected(std::string("aplicação encerrando"));
        }
    }
}

std::vector<std::shared_ptr<Janela>> App::janelas() const { return backend_->janelas(); }

// The first live window with that label, or null when there is none.
std::shared_ptr<Janela> App::janela(std::string_view rotulo) const {
    for (auto& j : backend_->janelas())
        if (j && j->viva() && j->rotulo() == rotulo) return j;
    return nullptr;
}

std::expected<std::shared_ptr<Janela>, std::string> App::criar_janela(OpcoesJanela o) {
    auto r = backend_->criar_janela(o);
    if (!r) return r;
    // Every component hears of the new window, each call going through protegido.
    for (auto& c : componentes_) protegido("janela criada", [&] { c->janela_criada(*this, **r); });
    return r;
}

std::expected<void, std::string> App::instalar_menu(const Menu& m) { return backend_->instalar_menu(m); }
void App::esconder_app() { backend_->esconder_app(); }
void App::mostrar_app() { backend_->mostrar_app(); }
void App::sair(int codigo) { backend_->sair(codigo); }

void App::reiniciar() {
    // The same argument list as this process was started with.
    std::vector<std::string> args;
    {
        // cmdline holds the arguments, each ended by a NUL byte. For example, "app\0--x\0" yields
        // "app" (i 0 to 3), then "--x" (i 4 to 7), and stops at i 8. A last segment without a NUL
        // is taken up to the end.
        std::ifstream f("/proc/self/cmdline", std::ios::binary);
        std::string tudo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::size_t i = 0;
        while (i < tudo.size()) {
            auto fim = tudo.find('\0', i);
            if (fim == std::string::npos) fim = tudo.size();
            args.emplace_back(tudo, i, fim - i);
            i = fim + 1;
        }
    }
    // An empty or unreadable cmdline falls back to the arguments given to the builder.
    if (args.empty()) args = argumentos_;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Buffered stdio output would be lost when execv replaces the image.
    std::fflush(nullptr);
    // The new image inherits no descriptor of this one besides the standard
    // three (sockets, pipes and files of the shell are released by the exec).
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            int fl = fcntl(fd, F_GETFD);
            if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
        }
    }
    // The program file as installed: an update replaces that file, and the
    // new program is what must start. /proc/self/exe would name the old,
    // replaced image instead.
    const std::string programa = !caminho_programa_.empty() && ::access(caminho_programa_.c_str(), X_OK) == 0
                                     ? caminho_programa_
                                     : std::string("/proc/self/exe");
    execv(programa.c_str(), argv.data());
    // execv returns only on failure; errno is saved before logging can change it. _Exit then ends
    // with code 1 without running destructors or atexit handlers.
    const int erro = errno;
    comum::log_linha("[casca] ", std::string("reinício falhou: ") + std::strerror(erro));
    std::fflush(nullptr);
    std::_Exit(1);
}

void App::ouvir_menu(EventosMenu f) {
    if (f) menus_.push_back(std::move(f));
}

void App::receber_chamada(ChamadaPagina c) {
    // The responder and the name are copied before c is moved into comandos_, so the rejections
    // and error texts below can still use them.
    Responder r = c.responder;
    const std::string nome = c.comando;
    try {
        // With no access check set, every call is refused.
        if (!acesso_ || !acesso_(c)) {
            r.rejeitar(Json(nao_permitido(nome)));
            return;
        }
        constexpr std::string_view prefixo = "plugin:";
        // "plugin:COMP|CMD" goes to the first component named COMP; for example,
        // "plugin:window|close" gives comp "window" and cmd "close". A name with no '|', an
        // unknown component, or a component returning false is rejected as not found.
        if (nome.starts_with(prefixo)) {
            const auto barra = nome.find('|', prefixo.size());
            if (barra == std::string::npos) {
                r.rejeitar(Json(nao_encontrado(nome)));
                return;
            }
            const std::string comp = nome.substr(prefixo.size(), barra - prefixo.size());
            const std::string cmd = nome.substr(barra + 1);
            for (auto& k : componentes_) {
                if (k->nome() != comp) continue;
                if (!k->comando(*this, cmd, c)) r.rejeitar(Json(nao_encontrado(nome)));
                return;
            }
            r.rejeitar(Json(nao_encontrado(nome)));
            return;
        }
        // Other names go to the application's handler, and a missing handler or false from it
        // means not found.
        if (!comandos_ || !comandos_(*this, std::move(c))) r.rejeitar(Json(nao_encontrado(nome)));
    } catch (const std::exception& e) {
        r.rejeitar(Json(std::string(e.what())));
    } catch (...) {
        r.rejeitar(Json("erro desconhecido em " + nome));
    }
}

void App::receber_menu(const std::string& id) {
    // A copy: a handler may register another one while the event runs.
    auto handlers = menus_;
    for (auto& f : handlers) protegido("menu", [&] { f(*this, id); });
}

void App::receber_evento_janela(Janela& j, const EventoJanela& e) {
    // Components come first, in their order, and then the application's handler.
    for (auto& c : componentes_) protegido("evento de janela", [&] { c->evento_janela(*this, j, e); });
    if (eventos_janela_) protegido("evento de janela", [&] { eventos_janela_(*this, j, e); });
}

void App::receber_evento_app(const EventoApp& e) {
    // The exit event reaches the handlers at most once per run, whether it is sent by the backend
    // or by executar after the loop.
    if (e.tipo == TipoEventoApp::Saida) {
        if (saida_entregue_) return;  // once per run
        saida_entregue_ = true;
    }
    for (auto& c : componentes_) protegido("evento da aplicação", [&] { c->evento_app(*this, e); });
    if (eventos_app_) protegido("evento da aplicação", [&] { eventos_app_(*this, e); });
}

// Scripts are joined in component order. Empty ones are skipped, and each of the others is wrapped
// in a try/catch that logs the component's name.
std::string App::scripts_pagina() const {
    std::string s;
    for (auto& c : componentes_) {
        auto t = c->script_pagina();
        if (t.empty()) continue;
        // One component's failing script must not keep the others out of the page.
        s += "try {\n";
        s += t;
        s += "\n} catch (e) { console.error('[casca] " + c->nome() + ":', e); }\n";
    }
    return s;
}

int executar(App& app, EventosApp f) {
    app.eventos_app_ = std::move(f);
    const int codigo = app.backend_->laco([&app] {
        // Runs once the loop is up: every component is started in order, and only then the
        // application's setup.
        for (auto& c : app.componentes_) protegido("início de componente", [&] { c->iniciar(app); });
        if (!app.preparar_) return;
        std::expected<void, std::string> r;
        try {
            r = app.preparar_(app);
        } catch (const std::exception& e) {
            r = std::unexpected(std::string(e.what()));
        } catch (...) {
            r = std::unexpected(std::string("erro desconhecido"));
        }
        // A setup failure is fatal. The message is written straight to descriptor 2, and _Exit(1)
        // ends the process, skipping destructors and the exit event.
        if (!r) {
            const std::string msg = "erro fatal: falha na preparação da aplicação (setup): " + r.error() + "\n";
            std::fflush(stdout);
            (void)!::write(2, msg.data(), msg.size());
            std::_Exit(1);
        }
    });
    // The loop has ended: the exit event, unless the backend sent it already.
    EventoApp saida;
    saida.tipo = TipoEventoApp::Saida;
    saida.codigo = codigo;
    app.receber_evento_app(saida);
    return codigo;
}

}  // namespace casca
