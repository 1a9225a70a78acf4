// The recursive inotify watcher on real folders: events in nested folders,
// folders that appear later, symbolic links, a real queue overflow, and stop.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "comum/observador.hpp"

namespace fs = std::filesystem;
using comum::EventoArquivo;
using comum::TipoEventoArquivo;
using namespace std::chrono_literals;

namespace {

// Creates a unique temporary folder for one test and removes it, with everything inside, when the
// object goes out of scope.
struct PastaTemp {
    fs::path p;
    PastaTemp() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template has to live in a writable
        // std::string buffer rather than a literal.
        std::string m = (fs::temp_directory_path() / "selv-obs-XXXXXX").string();
        if (!mkdtemp(m.data())) throw std::runtime_error("mkdtemp");
        // The canonical form has no symbolic links, so paths built from p can be compared with ==
        // against the paths the watcher reports.
        p = fs::canonical(m);
    }
    ~PastaTemp() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        fs::remove_all(p, ec);
    }
};

// Truncating and writing a file that does not exist yet gives a creation and then a modification;
// the tests wait for both.
void escrever(const fs::path& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << s;
}

// Collects the events; an optional gate holds the watcher's thread inside the
// callback until it is opened.
struct Coletor {
    // Guards eventos, segurar and segurando, which the watcher's thread and the test thread share;
    // the condition variable below waits on it.
    std::mutex m;
    std::condition_variable cv;
    std::vector<EventoArquivo> eventos;
    // When true, the callback blocks after recording its event until soltar clears it.
    bool segurar = false;
    // True while the watcher's thread is parked inside the callback, so the test knows the thread
    // has stopped reading events.
    bool segurando = false;

    // The callback runs on the watcher's thread. It records the event, wakes waiters, then waits
    // on the same condition variable; the wait releases m, so the test thread can lock m to read
    // segurando or call soltar.
    comum::RetornoObservador retorno() {
        return [this](const EventoArquivo& e) {
            std::unique_lock lk(m);
            eventos.push_back(e);
            segurando = segurar;
            cv.notify_all();
            cv.wait(lk, [this] { return !segurar; });
            segurando = false;
        };
    }
    // The caller must already hold m, because it is the predicate of esperar's wait. An event
    // matches when both its type and its reescaneado flag agree and any one of its paths equals p.
    bool tem(TipoEventoArquivo tipo, const fs::path& p, bool reescaneado = false) {
        for (const auto& e : eventos)
            if (e.tipo == tipo && e.reescaneado == reescaneado &&
                std::find(e.caminhos.begin(), e.caminhos.end(), p) != e.caminhos.end())
                return true;
        return false;
    }
    // Wakes on each notify from the callback and checks again. It gives up after 20 seconds and
    // returns false, so a missing event fails the EXPECT instead of hanging the test.
    bool esperar(TipoEventoArquivo tipo, const fs::path& p, bool reescaneado = false) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 20s, [&] { return tem(tipo, p, reescaneado); });
    }
    // Matches a substring in any path of any event. Used to show that nothing under a given name
    // was ever reported.
    bool algum_caminho_com(const std::string& trecho) {
        std::lock_guard lk(m);
        for (const auto& e : eventos)
            for (const auto& c : e.caminhos)
                if (c.string().find(trecho) != std::string::npos) return true;
        return false;
    }
    std::size_t quantos() {
        std::lock_guard lk(m);
        return eventos.size();
    }
    // Once segurar is false, the parked callback returns and later events pass straight through.
    void soltar() {
        std::lock_guard lk(m);
        segurar = false;
        cv.notify_all();
    }
};

TEST(Observador, CriaModificaRenomeiaERemoveEmPastasAninhadas) {
    PastaTemp t;
    fs::create_directories(t.p / "a" / "b");
    Coletor c;
    auto o = comum::Observador::criar(t.p, c.retorno());
    ASSERT_TRUE(o) << o.error();

    const fs::path x = t.p / "a" / "b" / "x.txt";
    escrever(x, "um");
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::criacao, x));
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::modificacao, x));

    const fs::path y = t.p / "a" / "y.txt";
    // A rename inside the tree is expected as a removal at the old path plus a creation at the new
    // one.
    fs::rename(x, y);
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::remocao, x));
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::criacao, y));

    fs::remove(y);
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::remocao, y));

    // A folder renamed inside the tree keeps being watched under its new name.
    fs::rename(t.p / "a" / "b", t.p / "b2");
    // b2 now hangs directly off the root, so this write only arrives if the watch followed the
    // move.
    const fs::path z = t.p / "b2" / "z.txt";
    escrever(z, "z");
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::modificacao, z));
}

TEST(Observador, PastaCriadaDepoisDoInicioEVigiada) {
    PastaTemp t;
    Coletor c;
    auto o = comum::Observador::criar(t.p, c.retorno());
    ASSERT_TRUE(o) << o.error();
    // Keeps a baseline, so the check below does not depend on how the root itself is counted.
    const std::size_t antes = (*o)->pastas_vigiadas();

    // Made in one go: the deepest file may exist before its folder is watched,
    // and is then reported by the scan of the new folder.
    fs::create_directories(t.p / "c" / "d" / "e");
    const fs::path f = t.p / "c" / "d" / "e" / "f.txt";
    escrever(f, "f");
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::criacao, f));

    // Once watched, later changes deep inside arrive as modifications.
    std::this_thread::sleep_for(50ms);
    escrever(f, "f de novo");
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::modificacao, f));
    // Folders c, d and e each add one watch, so the count is antes + 3.
    EXPECT_EQ((*o)->pastas_vigiadas(), antes + 3);

    // A folder moved in from outside the tree is watched too.
    PastaTemp fora;
    fs::create_directories(fora.p / "m" / "n");
    fs::rename(fora.p / "m", t.p / "m");
    const fs::path g = t.p / "m" / "n" / "g.txt";
    // The moved-in folder is reported as created at its new path. Waiting for that first gives the
    // watcher time to add n before g is written.
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::criacao, t.p / "m" / "n"));
    escrever(g, "g");
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::modificacao, g));

    // A folder moved out of the tree is no longer watched.
    fs::rename(t.p / "m", fora.p / "m2");
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::remocao, t.p / "m"));
    // The write under the moved-out folder comes first and the marker last. Once the marker's
    // event is seen, an event for fora.txt would already have been delivered if the folder were
    // still watched.
    escrever(fora.p / "m2" / "n" / "fora.txt", "fora");
    escrever(t.p / "marca.txt", "marca");
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::modificacao, t.p / "marca.txt"));
    EXPECT_FALSE(c.algum_caminho_com("fora.txt"));
}

TEST(Observador, LinkSimbolicoNaoESeguido) {
    PastaTemp t, alvo;
    fs::create_directories(alvo.p / "sub");
    fs::create_directory_symlink(alvo.p, t.p / "antes");  // present at the start
    Coletor c;
    auto o = comum::Observador::criar(t.p, c.retorno());
    ASSERT_TRUE(o) << o.error();
    // The link present at start is not followed, so only the root is watched.
    EXPECT_EQ((*o)->pastas_vigiadas(), 1u);

    fs::create_directory_symlink(alvo.p, t.p / "depois");  // appears while watching
    // The new link itself is reported as created, but its target is not added: the count below
    // stays 1.
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::criacao, t.p / "depois"));
    escrever(alvo.p / "segredo.txt", "x");
    escrever(alvo.p / "sub" / "segredo2.txt", "x");
    escrever(t.p / "marca.txt", "marca");
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::modificacao, t.p / "marca.txt"));
    EXPECT_FALSE(c.algum_caminho_com("segredo"));
    EXPECT_EQ((*o)->pastas_vigiadas(), 1u);
}

TEST(Observador, ErrosAoCriar) {
    PastaTemp t;
    auto falta = comum::Observador::criar(t.p / "nao-existe", [](const EventoArquivo&) {});
    ASSERT_FALSE(falta);
    // The error text carries the system's message for the failed call, which is matched here as a
    // substring.
    EXPECT_NE(falta.error().find("No such file or directory"), std::string::npos) << falta.error();

    escrever(t.p / "arquivo", "x");
    auto arquivo = comum::Observador::criar(t.p / "arquivo", [](const EventoArquivo&) {});
    ASSERT_FALSE(arquivo);
    EXPECT_NE(arquivo.error().find("Not a directory"), std::string::npos) << arquivo.error();

    fs::create_directory(t.p / "real");
    fs::create_directory_symlink(t.p / "real", t.p / "link");
    // A root that is a symbolic link to a folder is refused rather than followed.
    EXPECT_FALSE(comum::Observador::criar(t.p / "link", [](const EventoArquivo&) {}));
}

TEST(Observador, PastasIgnoradasNaoSaoVigiadas) {
    PastaTemp t;
    fs::create_directories(t.p / "node_modules" / "pacote");
    fs::create_directories(t.p / "app");
    Coletor c;
    comum::OpcoesObservador op;
    // The predicate gets the path relative to the root with no leading slash: node_modules at the
    // top, and app/cache for the nested case.
    op.ignorar_pasta = [](const std::string& rel) { return rel == "node_modules" || rel.ends_with("/cache"); };
    auto o = comum::Observador::criar(t.p, c.retorno(), op);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ((*o)->pastas_vigiadas(), 2u);  // the root and app

    // The folder made after the start is also skipped, because it matches the ends_with rule.
    fs::create_directories(t.p / "app" / "cache");
    escrever(t.p / "node_modules" / "pacote" / "i.js", "x");
    // Gives the watcher time to see app/cache appear, and skip it, before j.js is written inside
    // it.
    std::this_thread::sleep_for(50ms);
    escrever(t.p / "app" / "cache" / "j.js", "x");
    escrever(t.p / "marca.txt", "marca");
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::modificacao, t.p / "marca.txt"));
    EXPECT_FALSE(c.algum_caminho_com("i.js"));
    EXPECT_FALSE(c.algum_caminho_com("j.js"));
}

TEST(Observador, EstouroDaFilaReescaneiaAArvore) {
    PastaTemp t;
    Coletor c;
    // Set before criar, so the very first delivered event parks the watcher's thread.
    c.segurar = true;
    auto o = comum::Observador::criar(t.p, c.retorno());
    ASSERT_TRUE(o) << o.error();
    // The first event holds the watcher's thread in the callback.
    escrever(t.p / "primeiro.txt", "1");
    {
        std::unique_lock lk(c.m);
        // Once segurando is true, the watcher's thread no longer drains the inotify descriptor, so
        // the kernel queue fills up.
        ASSERT_TRUE(c.cv.wait_for(lk, 20s, [&] { return c.segurando; }));
    }
    // Far more events than the kernel queues (alternating files, so none merge).
    const long limite = [] {
        // If the file cannot be opened, the extraction is skipped and v keeps 16384.
        std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
        long v = 16384;
        f >> v;
        return v;
    }();
    {
        std::ofstream a(t.p / "a.txt"), b(t.p / "b.txt");
        // Each pass writes and flushes both files. Alternating means no two queued events in a row
        // are alike, so neither gets folded. With limite 16384 there are 17384 passes, about 34768
        // modification events.
        for (long i = 0; i < limite + 1000; ++i) {
            a << 'a' << std::flush;
            b << 'b' << std::flush;
        }
    }
    // Lost in the overflow, found again by the scan.
    escrever(t.p / "tarde.txt", "tarde");
    fs::create_directory(t.p / "nova");
    // Releasing the callback lets the thread read the overflowed queue, which makes it rescan the
    // tree.
    c.soltar();

    // reescaneado true means the event came from the scan and not from the kernel.
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::modificacao, t.p / "tarde.txt", true));
    EXPECT_GE((*o)->reescaneamentos(), 1u);
    // The folder made during the overflow is watched after the scan.
    const fs::path w = t.p / "nova" / "w.txt";
    escrever(w, "w");
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::modificacao, w));
}

TEST(Observador, PararEncerraAThreadENaoEntregaMais) {
    PastaTemp t;
    Coletor c;
    auto o = comum::Observador::criar(t.p, c.retorno());
    ASSERT_TRUE(o) << o.error();
    escrever(t.p / "um.txt", "1");
    EXPECT_TRUE(c.esperar(TipoEventoArquivo::modificacao, t.p / "um.txt"));
    (*o)->parar();
    // ativo is already false as soon as parar returns.
    EXPECT_FALSE((*o)->ativo());
    const std::size_t n = c.quantos();
    escrever(t.p / "dois.txt", "2");
    // Leaves a window in which a stray delivery would show up in the count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.quantos(), n);
    o->reset();  // the destructor after a stop is harmless
}

// The callback destroys the watcher from the watcher's own thread. The test passes if the callback
// still finishes and dono ends up null.
TEST(Observador, SoltoDentroDoProprioRetorno) {
    PastaTemp t;
    std::mutex m;
    std::condition_variable cv;
    bool feito = false;
    std::unique_ptr<comum::Observador> dono;
    auto o = comum::Observador::criar(t.p, [&](const EventoArquivo&) {
        std::lock_guard lk(m);
        if (dono) dono.reset();  // the last reference dropped on the watcher's own thread
        feito = true;
        cv.notify_all();
    });
    ASSERT_TRUE(o) << o.error();
    {
        std::lock_guard lk(m);
        // The move happens under m because the callback locks m to read dono and may already be
        // running.
        dono = std::move(*o);
    }
    escrever(t.p / "x.txt", "x");
    // The lock is held while waiting; wait_for releases it so the callback can take m.
    std::unique_lock lk(m);
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return feito; }));
    EXPECT_EQ(dono, nullptr);
}

}  // namespace
