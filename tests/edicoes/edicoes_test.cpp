// The edits upload against a builder-API fixture over HTTPS on 127.0.0.1:
// batching after a quiet moment, the request, the skipped files, the refused
// uploads, and the end of the upload thread when the watcher is dropped.
#include <gtest/gtest.h>
#include <httplib.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "casca/runtime.hpp"
#include "comum/digest.hpp"
#include "preview_local/apoio.hpp"
#include "preview_local/edicoes.hpp"
#include "preview_local/estado.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

void escrever(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << s;
}

bool esperar(const std::function<bool()>& cond, std::chrono::seconds prazo = 20s) {
    auto fim = std::chrono::steady_clock::now() + prazo;
    while (std::chrono::steady_clock::now() < fim) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

struct Recebido {
    std::string caminho, token, tipo, corpo;
};

// PUT /projects/{id}/files of the builder API; records every request and
// answers with the current reply.
class ApiArquivos {
public:
    ApiArquivos()
        : srv_(teste::ambiente_preview().cert.caminho_cert.c_str(),
               teste::ambiente_preview().cert.caminho_chave.c_str()) {
        srv_.Put(R"(/projects/([^/]+)/files)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(m_);
            recebidos_.push_back({req.path, req.get_header_value("x-access-token"),
                                  req.get_header_value("Content-Type"), req.body});
            res.status = status_;
            res.set_content(resposta_, "application/json");
        });
        // One request per connection: the application keeps its connection to
        // the API open, and stopping the fixture would wait for it.
        srv_.set_keep_alive_max_count(1);
        porta_ = srv_.bind_to_any_port("127.0.0.1");
        if (porta_ <= 0) throw std::runtime_error("bind");
        t_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~ApiArquivos() {
        srv_.stop();
        t_.join();
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(porta_); }
    void responder(int status, std::string corpo) {
        std::lock_guard lk(m_);
        status_ = status;
        resposta_ = std::move(corpo);
    }
    std::vector<Recebido> recebidos() {
        std::lock_guard lk(m_);
        return recebidos_;
    }

private:
    httplib::SSLServer srv_;
    int porta_ = 0;
    std::thread t_;
    std::mutex m_;
    int status_ = 200;
    std::string resposta_ = R"({"ok":true})";
    std::vector<Recebido> recebidos_;
};

struct Projeto {
    preview_local::Estado estado;
    casca::Runtime rt;  // after estado: its threads are joined before the state goes
    std::string id = teste::novo_projeto();
    fs::path site;
    explicit Projeto(const std::string& api) {
        site = teste::ambiente_preview().raiz / ("site-" + id);
        fs::create_directories(site);
        estado.pedir_inicio(id, api, "tok-" + id);
    }
    ~Projeto() {
        parar();
        // The upload thread holds the state: it must be gone first.
        esperar([] { return preview_local::threads_envio_ativas() == 0; });
    }
    void parar() { estado.parar(id); }
    preview_local::MapaHashes hashes_locais() { return estado.retrato(id)->hashes_locais; }
    const void* observador() { return estado.retrato(id)->observador; }
};

TEST(Edicoes, UmLoteDepoisDeUmaRajadaComCorpoTokenECaminhos) {
    ApiArquivos api;
    Projeto p(api.base());
    // Written by the sync: its hash is known and it is not sent back.
    escrever(p.site / "sincronizado.vue", "do site");
    p.estado.acrescentar_hashes_locais(p.id, {{"sincronizado.vue", comum::sha1_hex("do site")}});

    ASSERT_TRUE(preview_local::vigiar_edicoes(p.estado, p.rt, p.id, p.site));
    EXPECT_EQ(preview_local::threads_envio_ativas(), 1u);
    // A second start finds the watcher and starts nothing.
    const void* primeiro = p.observador();
    ASSERT_TRUE(preview_local::vigiar_edicoes(p.estado, p.rt, p.id, p.site));
    EXPECT_EQ(p.observador(), primeiro);
    EXPECT_EQ(preview_local::threads_envio_ativas(), 1u);

    // Three saves of one file in a row, plus files that are never queued.
    for (int i = 1; i <= 3; ++i) escrever(p.site / "pages" / "index.vue", "versão " + std::to_string(i));
    escrever(p.site / "sincronizado.vue", "do site");
    escrever(p.site / "app" / ".env", "APP=1");
    escrever(p.site / "app" / "package-lock.json", "{}");
    for (const char* r : {".env.local", "package-lock.json", "erro.log", "node_modules/x/i.js", ".nuxt/a.js",
                          "a/b/.output/c.js", ".git/HEAD", "a/.DS_Store"})
        escrever(p.site / r, "ignorado");
    fs::create_symlink(p.site / "pages" / "index.vue", p.site / "atalho.vue");

    ASSERT_TRUE(esperar([&] { return !api.recebidos().empty(); }));
    auto r = api.recebidos().front();
    EXPECT_EQ(r.caminho, "/projects/" + p.id + "/files");
    EXPECT_EQ(r.token, "tok-" + p.id);
    EXPECT_EQ(r.tipo, "application/json");
    json corpo = json::parse(r.corpo);
    EXPECT_EQ(corpo["message"], "Editado no editor de código");
    EXPECT_EQ(corpo["files"], (json{{"pages/index.vue", "versão 3"},
                                    {"app/.env", "APP=1"},
                                    {"app/package-lock.json", "{}"}}));
    // The hashes of what was sent are known once the answer arrived.
    EXPECT_TRUE(esperar([&] {
        auto h = p.hashes_locais();
        return h.contains("pages/index.vue") && h["pages/index.vue"] == comum::sha1_hex("versão 3");
    }));
    EXPECT_EQ(p.hashes_locais().size(), 4u);

    // Saving the same content again sends nothing; a real change sends only it.
    escrever(p.site / "pages" / "index.vue", "versão 3");
    escrever(p.site / "outro.ts", "novo");
    ASSERT_TRUE(esperar([&] { return api.recebidos().size() >= 2; }));
    EXPECT_EQ(json::parse(api.recebidos()[1].corpo)["files"], (json{{"outro.ts", "novo"}}));

    // Dropping the watcher ends the upload thread; later edits are not sent.
    p.parar();
    EXPECT_TRUE(esperar([] { return preview_local::threads_envio_ativas() == 0; }));
    escrever(p.site / "depois.ts", "tarde");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(api.recebidos().size(), 2u);
}

TEST(Edicoes, LoteLimitaCaminhosTamanhoEUtf8) {
    ApiArquivos api;
    Projeto p(api.base());
    std::vector<std::string> caminhos;
    for (int i = 0; i < 35; ++i) {
        std::string r = "f" + std::to_string(100 + i) + ".txt";
        escrever(p.site / r, r);
        caminhos.push_back(r);
    }
    escrever(p.site / "limite.txt", std::string(300000, 'a'));
    escrever(p.site / "grande.txt", std::string(300001, 'a'));
    escrever(p.site / "binario.bin", std::string("\xff\xfe\x00", 3));
    // Within the first 30: the three special files and a missing one.
    caminhos.insert(caminhos.begin(), {"limite.txt", "grande.txt", "binario.bin", "sumiu.txt"});

    ASSERT_TRUE(preview_local::enviar_lote(p.estado, p.id, p.site, caminhos));
    ASSERT_EQ(api.recebidos().size(), 1u);
    json files = json::parse(api.recebidos()[0].corpo)["files"];
    EXPECT_EQ(files.size(), 27u);  // 30 examined: limite.txt and f100…f125
    EXPECT_TRUE(files.contains("limite.txt"));
    EXPECT_FALSE(files.contains("grande.txt"));
    EXPECT_FALSE(files.contains("binario.bin"));
    EXPECT_TRUE(files.contains("f125.txt"));
    EXPECT_FALSE(files.contains("f126.txt"));
    // Nothing to send: no request.
    ASSERT_TRUE(preview_local::enviar_lote(p.estado, p.id, p.site, {"grande.txt", "limite.txt"}));
    EXPECT_EQ(api.recebidos().size(), 1u);
}

TEST(Edicoes, EnvioRecusadoRegistraONotificaEOErro) {
    ApiArquivos api;
    Projeto p(api.base());
    escrever(p.site / "a.txt", "a");
    struct Caso {
        int status;
        std::string resposta, erro;
    } casos[] = {
        {403, R"({"body":"sem permissão para editar"})", "sem permissão para editar"},
        {500, "não é JSON", "não deu para salvar no site"},
        {400, R"({"mensagem":"x"})", "não deu para salvar no site"},
        {422, R"({"body":5})", "não deu para salvar no site"},
        // A hostile error body nested far deeper than any real one: refused whole.
        {500, R"({"body":"x","e":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         "não deu para salvar no site"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.resposta.substr(0, 80));
        api.responder(c.status, c.resposta);
        testing::internal::CaptureStderr();
        auto r = preview_local::enviar_lote(p.estado, p.id, p.site, {"a.txt"});
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.erro);
        EXPECT_NE(log.find("[preview local] enviar edições: " + c.erro + "\n"), std::string::npos) << log;
    }
    // A refused upload leaves the hashes as they were.
    EXPECT_FALSE(p.hashes_locais().contains("a.txt"));

    // No preview entry, and a server that cannot be reached.
    testing::internal::CaptureStderr();
    auto sem = preview_local::enviar_lote(p.estado, "000000000000000000000000", p.site, {"a.txt"});
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(sem);
    EXPECT_EQ(sem.error(), "site não ligado");
    EXPECT_NE(log.find("[preview local] enviar edições: site não ligado"), std::string::npos);

    Projeto q("https://127.0.0.1:1");
    escrever(q.site / "b.txt", "b");
    testing::internal::CaptureStderr();
    auto off = preview_local::enviar_lote(q.estado, q.id, q.site, {"b.txt"});
    log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(off);
    EXPECT_NE(log.find("[preview local] enviar edições: " + off.error()), std::string::npos);
}

TEST(Edicoes, ErrosAoComecarAVigiar) {
    preview_local::Estado estado;
    casca::Runtime rt;
    const fs::path site = teste::ambiente_preview().raiz / "sem-sessao";
    fs::create_directories(site);
    auto r = preview_local::vigiar_edicoes(estado, rt, teste::novo_projeto(), site);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "site não ligado");

    Projeto p("https://127.0.0.1:1");
    auto falta = preview_local::vigiar_edicoes(p.estado, p.rt, p.id, p.site / "nao-existe");
    ASSERT_FALSE(falta);
    EXPECT_NE(falta.error().find("No such file or directory"), std::string::npos);
    EXPECT_EQ(p.observador(), nullptr);
    EXPECT_EQ(preview_local::threads_envio_ativas(), 0u);
}

// The data folder may be named with "." or ".." in it: the watcher reports
// normalised paths, and the edits must still be uploaded.
TEST(Edicoes, PastaComPontoOuPontoPontoEnviaAsEdicoes) {
    ApiArquivos api;
    const fs::path raiz = teste::ambiente_preview().raiz;
    fs::create_directories(raiz / "desvio");
    std::size_t esperados = 0;
    for (int caso = 0; caso < 3; ++caso) {
        Projeto p(api.base());
        const fs::path nomes[] = {p.site / ".", raiz / "desvio" / ".." / p.site.filename(),
                                  raiz / "." / "desvio" / ".." / p.site.filename() / ""};
        SCOPED_TRACE(nomes[caso].string());
        ASSERT_TRUE(preview_local::vigiar_edicoes(p.estado, p.rt, p.id, nomes[caso]));
        escrever(p.site / "pages" / "a.vue", "caso " + std::to_string(caso));
        ++esperados;
        ASSERT_TRUE(esperar([&] { return api.recebidos().size() >= esperados; }));
        auto r = api.recebidos().back();
        EXPECT_EQ(r.caminho, "/projects/" + p.id + "/files");
        EXPECT_EQ(json::parse(r.corpo)["files"], (json{{"pages/a.vue", "caso " + std::to_string(caso)}}));
    }
}

// An event for a path outside the site folder is dropped with a log line.
TEST(Edicoes, EventoForaDaPastaERegistradoEDescartado) {
    const fs::path raiz = teste::ambiente_preview().raiz / "evento";
    escrever(raiz / "site" / "dentro.txt", "d");
    escrever(raiz / "fora.txt", "f");
    struct {
        fs::path caminho;
        bool enfileirado;
    } casos[] = {
        {raiz / "site" / "dentro.txt", true},
        {raiz / "site" / ".." / "site" / "dentro.txt", true},
        {raiz / "fora.txt", false},
        {raiz / "site" / ".." / "fora.txt", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caminho.string());
        preview_local::FilaEdicoes fila;
        comum::EventoArquivo ev;
        ev.tipo = comum::TipoEventoArquivo::modificacao;
        ev.caminhos = {c.caminho};
        testing::internal::CaptureStderr();
        preview_local::receber_evento_arquivo(raiz / "." / "site", fila, ev);
        std::string log = testing::internal::GetCapturedStderr();
        if (c.enfileirado) {
            EXPECT_EQ(fila.caminhos, std::vector<std::string>{"dentro.txt"});
            EXPECT_TRUE(log.empty()) << log;
        } else {
            EXPECT_TRUE(fila.caminhos.empty());
            EXPECT_NE(log.find("[preview local] evento fora da pasta do site ignorado: " + c.caminho.string()),
                      std::string::npos)
                << log;
        }
    }
}

TEST(Edicoes, FiltroDeCaminhos) {
    struct {
        const char* caminho;
        bool ignorado;
    } casos[] = {
        {"pages/index.vue", false}, {"node_modules/a.js", true}, {"a/node_modules/b.js", true},
        {".nuxt/x", true},          {"x/.output/y", true},       {".git/config", true},
        {"a/.DS_Store", true},      {".vscode/s.json", true},    {".idea/w.xml", true},
        {".data/k", true},          {"debug.log", true},         {"a/b.log", true},
        {".env", true},             {".env.local", true},        {"app/.env", false},
        {"package-lock.json", true}, {"app/package-lock.json", false}, {".gitignore", false},
    };
    for (const auto& c : casos) EXPECT_EQ(preview_local::caminho_ignorado(c.caminho), c.ignorado) << c.caminho;
}

}  // namespace
