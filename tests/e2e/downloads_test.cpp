// Downloads and the notifications' default actions on the real application:
// the file lands in the user's download folder as the desktop names it (made
// when missing), a failed download says why, and a click on a notification
// shows the file or brings the main window forward. The desktop here is a
// private session bus whose notification server clicks when told and whose
// file manager records what it is asked to show.
#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "atualizacao/notificacoes.hpp"
#include "e2e/aplicacao.hpp"

namespace fs = std::filesystem;
using e2e::Json;
using namespace std::chrono_literals;

namespace {

// Saves a small file through a link with a download attribute once loaded.
std::string pagina_download() {
    return "<!doctype html><html><head><meta charset=utf-8><script>" + e2e::script_registro() + R"JS(
window.addEventListener('load', function () {
  registrar('carregada', {});
  var a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['conteúdo do relatório'], { type: 'text/plain' }));
  a.download = 'relatorio.txt';
  document.body.appendChild(a);
  a.click();
});
</script></head><body style="background:#14161e"><h1>downloads</h1></body></html>)JS";
}

std::string uri_de(const fs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string r = u ? u : "";
    g_free(u);
    return r;
}

struct Perfil {
    const char* nome;
    // user-dirs.dirs line for the download folder ("" : no file at all)
    const char* linha_xdg;
    fs::path relativo;  // where the file must land, under HOME ("" : nowhere)
};

}  // namespace

TEST(DownloadsE2E, PastaDoUsuarioCriadaENotificacaoQueMostraOArquivo) {
    const Perfil perfis[] = {
        {"sem pasta de downloads", "", "Downloads/relatorio.txt"},
        {"pasta localizada", "XDG_DOWNLOAD_DIR=\"$HOME/Transferências\"\n", "Transferências/relatorio.txt"},
    };
    for (const auto& perfil : perfis) {
        SCOPED_TRACE(perfil.nome);
        teste::ServidorNotificacoes desktop;
        teste::PastaTemp home;
        const std::string dados = (home / ".local/share").string();
        fs::create_directories(dados);
        fs::create_directories(home / ".config");
        if (*perfil.linha_xdg) teste::escrever(home / ".config/user-dirs.dirs", perfil.linha_xdg);
        e2e::WebApp web(dados);
        web.pagina("/projects", pagina_download());
        e2e::Aplicacao app(home, {{"HOME", home.caminho().string()},
                                  {"XDG_DATA_HOME", dados},
                                  {"XDG_CONFIG_HOME", (home / ".config").string()},
                                  {"DBUS_SESSION_BUS_ADDRESS", desktop.endereco()},
                                  {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "pt_BR.UTF-8"},
                                  {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())}});
        ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();

        const fs::path salvo = home / perfil.relativo;
        ASSERT_TRUE(e2e::esperar_ate([&] { return !desktop.mostrados().empty(); }, 60s))
            << app.saida_erro() << "\nnotifications: " << desktop.recebidas().size();
        EXPECT_EQ(teste::ler(salvo), "conteúdo do relatório");
        // Revealed once when it finished…
        EXPECT_EQ(desktop.mostrados(), std::vector<std::string>{uri_de(salvo)});
        auto ns = desktop.recebidas();
        ASSERT_EQ(ns.size(), 1u);
        EXPECT_EQ(ns[0].titulo, "Download concluído");
        EXPECT_EQ(ns[0].corpo, "relatorio.txt está na pasta Downloads");
        EXPECT_NE(std::find(ns[0].acoes.begin(), ns[0].acoes.end(), "default"), ns[0].acoes.end());
        // …and again when the user clicks the notification.
        desktop.clicar(ns[0].id);
        ASSERT_TRUE(e2e::esperar_ate([&] { return desktop.mostrados().size() == 2; }, 30s)) << app.saida_erro();
        EXPECT_EQ(desktop.mostrados()[1], uri_de(salvo));
        EXPECT_EQ(app.saida_erro().find("[janela] "), std::string::npos) << app.saida_erro();
    }
}

// The folder cannot be made (its parent is a file): nothing is saved, the user
// is told why and so is the log; a click brings the hidden main window back.
TEST(DownloadsE2E, FalhaAvisaComOMotivoECliqueTrazAJanelaPrincipal) {
    teste::ServidorNotificacoes desktop;
    teste::PastaTemp home;
    const std::string dados = (home / ".local/share").string();
    fs::create_directories(dados);
    fs::create_directories(home / ".config");
    teste::escrever(home / "bloqueio", "um arquivo, não uma pasta");
    teste::escrever(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/bloqueio/Downloads\"\n");
    e2e::WebApp web(dados);
    web.pagina("/projects", pagina_download());
    e2e::Aplicacao app(home, {{"HOME", home.caminho().string()},
                              {"XDG_DATA_HOME", dados},
                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                              {"DBUS_SESSION_BUS_ADDRESS", desktop.endereco()},
                              {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "pt_BR.UTF-8"},
                              {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())}});
    ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();

    ASSERT_TRUE(e2e::esperar_ate([&] { return !desktop.recebidas().empty(); }, 60s)) << app.saida_erro();
    auto ns = desktop.recebidas();
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_EQ(ns[0].titulo, "Falha no download");
    const std::string inicio = "relatorio.txt não foi salvo: ";
    ASSERT_EQ(ns[0].corpo.rfind(inicio, 0), 0u) << ns[0].corpo;
    // The reason names the folder that could not be made.
    EXPECT_NE(ns[0].corpo.find("não foi possível criar a pasta de downloads " + (home / "bloqueio/Downloads").string() +
                               ": "),
              std::string::npos)
        << ns[0].corpo;
    EXPECT_NE(std::find(ns[0].acoes.begin(), ns[0].acoes.end(), "default"), ns[0].acoes.end());
    const std::string log = app.saida_erro();
    EXPECT_NE(log.find("[janela] não foi possível criar a pasta de downloads " + (home / "bloqueio/Downloads").string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[janela] download falhou: relatorio.txt: "), std::string::npos) << log;
    EXPECT_TRUE(desktop.mostrados().empty());
    EXPECT_TRUE(fs::is_regular_file(home / "bloqueio"));

    // Closing the only window hides it; the click brings it forward again.
    auto janelas = e2e::janelas_visiveis(app.pid());
    ASSERT_EQ(janelas.size(), 1u);
    e2e::teclar(janelas[0], "ctrl+w");
    ASSERT_TRUE(e2e::esperar_ate([&] { return e2e::janelas_visiveis(app.pid()).empty(); }));
    desktop.clicar(ns[0].id);
    EXPECT_TRUE(e2e::esperar_ate([&] { return e2e::janelas_visiveis(app.pid()).size() == 1; }, 30s))
        << app.saida_erro();
    EXPECT_TRUE(app.viva());
}

namespace {

// A download that never ends on its own: after its first 8 MB the server
// waits until it is let go (or stopped).
class ServidorLento {
public:
    ServidorLento() {
        srv_.Get("/grande.bin", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"grande.bin\"");
            res.set_content_provider(
                TOTAL, "application/octet-stream", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset >= ANTES) {
                        std::unique_lock lk(m_);
                        cv_.wait_for(lk, std::chrono::seconds(120), [this] { return solto_; });
                        return false;  // cut off: the download never completes
                    }
                    const std::string bloco(256 << 10, 'x');
                    return sink.write(bloco.data(), bloco.size());
                });
        });
        // A web view that reads slowly (a loaded machine) is waited for.
        srv_.set_write_timeout(120, 0);
        porta_ = srv_.bind_to_any_port("127.0.0.1");
        t_ = std::thread([this] { srv_.listen_after_bind(); });
    }
    ~ServidorLento() {
        {
            std::lock_guard lk(m_);
            solto_ = true;
        }
        cv_.notify_all();
        srv_.stop();
        t_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(porta_) + "/grande.bin"; }

private:
    static constexpr std::size_t TOTAL = 200u << 20, ANTES = 8u << 20;
    httplib::Server srv_;
    int porta_ = 0;
    std::thread t_;
    std::mutex m_;
    std::condition_variable cv_;
    bool solto_ = false;
};

// Every entry under a folder (hidden ones too), relative to it, with its size.
std::map<std::string, std::uintmax_t> conteudo(const fs::path& pasta) {
    std::map<std::string, std::uintmax_t> r;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
        std::error_code e2;
        const auto n = it->is_regular_file(e2) ? it->file_size(e2) : 0;
        r[fs::relative(it->path(), pasta).string()] = n;
    }
    if (ec) r["(erro: " + ec.message() + ")"] = 0;
    return r;
}

std::uintmax_t soma(const std::map<std::string, std::uintmax_t>& c) {
    std::uintmax_t t = 0;
    for (auto& [k, v] : c) t += v;
    return t;
}

std::string listar(const std::map<std::string, std::uintmax_t>& c) {
    std::string t;
    for (auto& [k, v] : c) t += k + " (" + std::to_string(v) + ")\n";
    return t;
}

// Whether any process of that group is still there.
bool grupo_vivo(pid_t grupo) { return ::kill(-grupo, 0) == 0; }

}  // namespace

// A download cut short: by a logout (SIGTERM to the application and the web
// view's processes at once), nothing half-written stays in the download
// folder; by a kill (SIGKILL to all of them), what stays is removed at the
// next start, and only that: the user's own files there stay.
TEST(DownloadsE2E, DownloadInterrompidoNaoDeixaNadaPelaMetade) {
    for (int sinal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sinal == SIGTERM ? "SIGTERM" : "SIGKILL");
        ServidorLento lento;
        teste::PastaTemp home;
        const std::string dados = (home / ".local/share").string();
        const fs::path downloads = home / "Downloads";
        fs::create_directories(dados);
        // The user's own files, some named like the web view's partial ones
        // and like the application's.
        teste::escrever(downloads / "notas.txt", "minhas notas");
        teste::escrever(downloads / "filme.mkv.wkdownload", "meu");
        teste::escrever(downloads / ".selvarine-baixando-meu/guardado.txt", "meu também");
        const auto do_usuario = conteudo(downloads);
        e2e::WebApp web(dados);
        web.pagina("/projects", "<!doctype html><html><head><meta charset=utf-8><script>" + e2e::script_registro() +
                                    "window.addEventListener('load', function () { registrar('carregada', {}).then(function () {"
                                    " var a = document.createElement('a'); a.href = '" +
                                    lento.url() + "'; document.body.appendChild(a); a.click(); }); });" +
                                    "</script></head><body></body></html>");
        const std::map<std::string, std::string> ambiente = {
            {"HOME", home.caminho().string()},
            {"XDG_DATA_HOME", dados},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"SELV_HOST_WEBAPP", "127.0.0.1:" + std::to_string(web.porta())}};
        pid_t grupo = -1;
        {
            e2e::Aplicacao app(home, ambiente);
            grupo = app.pid();
            ASSERT_FALSE(web.esperar("carregada", 90s).is_null()) << app.saida_erro();
            // Well under way: megabytes of it are on disk.
            ASSERT_TRUE(e2e::esperar_ate([&] { return soma(conteudo(downloads)) > soma(do_usuario) + (4u << 20); },
                                         60s))
                << listar(conteudo(downloads)) << app.saida_erro();
            ASSERT_EQ(::kill(-grupo, sinal), 0);
            ASSERT_TRUE(e2e::esperar_ate([&] { return !app.viva(); }, 60s)) << app.saida_erro();
        }
        ASSERT_TRUE(e2e::esperar_ate([&] { return !grupo_vivo(grupo); }, 60s));
        if (sinal == SIGTERM) {
            EXPECT_EQ(conteudo(downloads), do_usuario) << listar(conteudo(downloads));
            continue;
        }
        // Killed: the run left its partial download behind, and the next
        // start removes it.
        EXPECT_GT(soma(conteudo(downloads)), soma(do_usuario)) << listar(conteudo(downloads));
        web.pagina("/projects", "<!doctype html><html><head><script>" + e2e::script_registro() +
                                    "window.addEventListener('load', function () { registrar('de-novo', {}); });"
                                    "</script></head><body></body></html>");
        e2e::Aplicacao app(home, ambiente);
        ASSERT_FALSE(web.esperar("de-novo", 90s).is_null()) << app.saida_erro();
        EXPECT_TRUE(e2e::esperar_ate([&] { return conteudo(downloads) == do_usuario; }, 30s))
            << listar(conteudo(downloads));
        EXPECT_TRUE(app.viva());
        app.encerrar();
    }
}
