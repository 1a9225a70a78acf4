/*
 * Builds the application's read-only context from built-in values and assembles it on a dedicated
 * thread with an 8 MiB stack. gerar_contexto fills a Configuracao, parses the front-end address
 * and the version, derives the access table from that address and loads the default window icon.
 * Any failed parse ends the process with one line on standard error and status 101.
 * construir_contexto_em_thread hands a heap package (assets, shared slot, generator) to a new
 * pthread, joins it, then moves the context out of the slot into a shared const object; the slot
 * is read only after the join.
 */
#include "lib/contexto.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "comum/ajustes.hpp"
#include "lib/icones.hpp"
#include "selv_config.hpp"

namespace lib {

namespace {

// Exit status of a start-up that could not build its configuration.
constexpr int STATUS_FALHA_CONTEXTO = 101;

// Ends the process at once with one line on standard error and the status
// above: a bad configuration is reported, not dumped as a crash.
[[noreturn]] void encerrar_com_linha(std::string linha) {
    // Line breaks become spaces so the message stays one line: "a\nb" prints as "a b".
    for (char& c : linha)
        if (c == '\n' || c == '\r') c = ' ';
    linha += '\n';
    // std::_Exit runs no atexit handlers and flushes no stdio buffers, so both streams are flushed
    // by hand, standard output first so earlier normal output comes before the error line.
    std::fflush(stdout);
    std::fputs(linha.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(STATUS_FALHA_CONTEXTO);
}

// A failure while the context is built: the application never starts
// half-configured.
[[noreturn]] void falha_fatal(const std::string& texto) {
    encerrar_com_linha("failed to build the application context: " + texto);
}

// Unwraps the result or ends the process with its error text; the value is moved out of r.
template <class T>
T ou_falha(std::expected<T, std::string> r) {
    if (!r) falha_fatal(r.error());
    return std::move(*r);
}

}  // namespace


// ---------------------------------------------------------------- assets, icon

const std::vector<std::uint8_t>* TabelaAtivos::buscar(const std::string& caminho) const {
    // Exact key match; null when absent, otherwise a pointer into the map that stays valid while
    // the table lives and the entry is not erased.
    auto it = arquivos.find(caminho);
    return it == arquivos.end() ? nullptr : &it->second;
}

casca::Imagem icone_janela_padrao() {
    // The size is fixed here, not read from the file: the bytes are taken as 32 rows of 32 RGBA
    // pixels and copied out of the resource span.
    const auto rgba = icone_embutido("janela-32.rgba");
    return casca::Imagem{std::vector<std::uint8_t>(rgba.begin(), rgba.end()), 32, 32};
}

// ---------------------------------------------------------------- the context

Contexto gerar_contexto(std::unique_ptr<TabelaAtivos> ativos) {
    Configuracao c;
    c.nome_produto = "Selvarine";
    c.versao = selv_config::VERSAO;
    c.identificador = ajustes::IDENTIFICADOR;

    c.app.seguranca.capacidades = {ReferenciaCapacidade{"padrao"}};
    c.app.api_global = true;

    // A host that does not parse ends the process. The same parsed address feeds both the build
    // setting and the access table below.
    comum::Url frontend = ou_falha(comum::analisar_url("https://" + ajustes::host_webapp() + "/"));
    c.build.endereco_frontend = frontend;

    auto& e = c.empacotamento;
    e.icones = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                "icons/icon.ico"};
    e.rpm_release = "1";
    e.macos_versao_minima = "10.13";
    e.dmg.janela = {660, 400};
    e.dmg.icone_app = {180, 170};
    e.dmg.link_aplicativos = {480, 170};
    e.ios_versao_minima = "15.0";
    e.android_sdk_minimo = 24;

    c.componentes["deep-link"] = nlohmann::json{{"desktop", {{"schemes", nlohmann::json::array({"selvarine"})}}}};
    c.componentes["updater"] = nlohmann::json{
        {"endpoints", nlohmann::json::array({ajustes::url_atualizacao()})},
        {"pubkey", ajustes::chave_atualizacao()},
        {"windows", {{"installMode", "passive"}}},
    };

    Contexto ctx;
    // A null asset table is replaced by an empty one, so ctx.ativos is never null after this.
    ctx.ativos = ativos ? std::move(ativos) : std::make_unique<TabelaAtivos>();
    // The version text is parsed a second time into a semantic version. The string_view fields
    // point at string literals, which live for the whole program.
    ctx.pacote = InfoPacote{
        "Selvarine",
        ou_falha(analisar_versao(selv_config::VERSAO)),
        "Selvarine",
        "Selvarine: app desktop (macOS e Windows)",
        "selvarine-desktop",
    };
    ctx.acesso = ou_falha(gerar_tabela_acesso(frontend));
    ctx.configuracao = std::move(c);
    ctx.icone_janela = icone_janela_padrao();
    return ctx;
}

void executar_thread_contexto(std::unique_ptr<PacoteContexto> pacote) {
    // A null generator falls back to gerar_contexto; the asset table moves into the call.
    Contexto ctx = (pacote->gerar ? pacote->gerar : &gerar_contexto)(std::move(pacote->ativos));
    std::shared_ptr<SlotContexto> slot = std::move(pacote->slot);
    // The reset destroys any context already stored before the new one is built in place, so two
    // are never alive together.
    slot->valor.reset();
    slot->valor.emplace(std::move(ctx));
    // Drops this thread's reference; start-up's reference keeps the slot alive.
    slot.reset();
}

namespace {

void* main_thread_contexto(void* arg) {
    // Takes ownership of the raw pointer passed through pthread_create.
    std::unique_ptr<PacoteContexto> pacote(static_cast<PacoteContexto*>(arg));
    // Thread names are limited to 16 bytes including the terminator; this one fits.
    pthread_setname_np(pthread_self(), "contexto-app");
    // No exception may leave a pthread start routine. Out of memory writes a fixed literal with
    // fputs, which needs no allocation, whereas falha_fatal concatenates strings.
    try {
        executar_thread_contexto(std::move(pacote));
    } catch (const std::bad_alloc&) {
        std::fputs("failed to build the application context: out of memory\n", stderr);
        std::abort();
    } catch (const std::exception& e) {
        falha_fatal(e.what());
    } catch (...) {
        falha_fatal("unknown error");
    }
    return nullptr;
}

// pthread functions return their error code instead of setting errno, so the code is passed to
// strerror directly.
[[noreturn]] void falha_thread(int erro) {
    encerrar_com_linha(std::string("unable to create thread with 8MiB stack: ") + std::strerror(erro));
}

}  // namespace

std::shared_ptr<const Contexto> construir_contexto_em_thread(std::unique_ptr<TabelaAtivos> ativos,
                                                             GeradorContexto gerar) {
    auto slot = std::make_shared<SlotContexto>();
    auto pacote = std::make_unique<PacoteContexto>(PacoteContexto{std::move(ativos), slot, gerar});

    pthread_attr_t attr;
    if (int r = pthread_attr_init(&attr); r != 0) falha_thread(r);
    if (int r = pthread_attr_setstacksize(&attr, PILHA_CONTEXTO); r != 0) {
        pthread_attr_destroy(&attr);
        falha_thread(r);
    }
    pthread_t t;
    // Released before creation: on success the new thread takes ownership; on failure the pointer
    // is still ours and is deleted.
    PacoteContexto* bruto = pacote.release();
    int r = pthread_create(&t, &attr, main_thread_contexto, bruto);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        delete bruto;  // the package goes unused, its slot reference with it
        falha_thread(r);
    }
    // The join both waits for the thread and orders its write to the slot before the reads below,
    // so no lock is needed.
    pthread_join(t, nullptr);
    // Checked rather than assumed, so an empty slot ends the process with a message instead of
    // dereferencing an empty optional.
    if (!slot->valor) falha_fatal("the context thread left no context");
    // The slot's optional stays engaged but moved-from; dropping the last reference next destroys
    // it.
    auto ctx = std::make_shared<const Contexto>(std::move(*slot->valor));
    slot.reset();
    return ctx;
}

}  // namespace lib
