// The asynchronous runtime: task threads and the growing blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>

#include "casca/runtime.hpp"

using namespace std::chrono_literals;

namespace {

constexpr auto PRAZO = 30s;  // generous: only a hang fails it

TEST(Runtime, BloqueantesNaoOcupamAsThreadsDeTarefa) {
    casca::Runtime rt(2);
    constexpr int N = 24;
    std::latch todas_comecaram(N);
    std::latch soltar(1);
    std::vector<std::future<void>> bloqueadas;
    for (int i = 0; i < N; ++i)
        bloqueadas.push_back(rt.bloqueante([&] {
            todas_comecaram.count_down();
            soltar.wait();
        }));
    // Every blocking job runs at once: the pool grew to hold them all.
    std::promise<void> vistas;
    std::thread vigia([&] {
        todas_comecaram.wait();
        vistas.set_value();
    });
    ASSERT_EQ(vistas.get_future().wait_for(PRAZO), std::future_status::ready);
    vigia.join();
    // The task threads are still free.
    std::atomic<int> feitas{0};
    auto a = rt.tarefa([&] { ++feitas; });
    auto b = rt.tarefa([&] { ++feitas; });
    ASSERT_EQ(a.wait_for(PRAZO), std::future_status::ready);
    ASSERT_EQ(b.wait_for(PRAZO), std::future_status::ready);
    EXPECT_EQ(feitas.load(), 2);
    soltar.count_down();
    for (auto& f : bloqueadas) EXPECT_EQ(f.wait_for(PRAZO), std::future_status::ready);
}

TEST(Runtime, TarefasQueEsperamTrabalhoBloqueante) {
    // Every task thread waits for blocking work of its own: nothing starves.
    casca::Runtime rt(2);
    std::vector<std::future<void>> tarefas;
    std::atomic<int> feitas{0};
    for (int i = 0; i < 6; ++i)
        tarefas.push_back(rt.tarefa([&] {
            rt.bloqueante([&] {
                  std::this_thread::sleep_for(5ms);
                  ++feitas;
              }).get();
        }));
    for (auto& f : tarefas) ASSERT_EQ(f.wait_for(PRAZO), std::future_status::ready);
    EXPECT_EQ(feitas.load(), 6);
}

TEST(Runtime, ErroDaTarefaChegaAoFuturo) {
    casca::Runtime rt;
    auto f = rt.tarefa([] { throw std::runtime_error("falhou"); });
    EXPECT_THROW(f.get(), std::runtime_error);
    // The thread survives the failure.
    auto g = rt.tarefa([] {});
    EXPECT_EQ(g.wait_for(PRAZO), std::future_status::ready);
}

TEST(Runtime, EncerrarEsvaziaAFilaERecusaODepois) {
    casca::Runtime rt(1);
    std::atomic<int> feitas{0};
    std::latch soltar(1);
    auto primeira = rt.tarefa([&] { soltar.wait(); ++feitas; });
    std::vector<std::future<void>> resto;
    for (int i = 0; i < 10; ++i) resto.push_back(rt.tarefa([&] { ++feitas; }));
    std::thread t([&] { soltar.count_down(); });
    rt.encerrar();
    t.join();
    EXPECT_EQ(feitas.load(), 11);
    auto tarde = rt.tarefa([&] { ++feitas; });
    EXPECT_THROW(tarde.get(), std::runtime_error);
    auto tarde2 = rt.bloqueante([&] { ++feitas; });
    EXPECT_THROW(tarde2.get(), std::runtime_error);
    EXPECT_EQ(feitas.load(), 11);
    EXPECT_TRUE(rt.encerrando());
}

TEST(Runtime, EsperaLongaTerminaComOEncerramento) {
    auto rt = std::make_unique<casca::Runtime>();
    std::atomic<int> voltas{0};
    std::latch comecou(1);
    // The task holds the runtime itself, not the owner that is being reset
    // while it waits (reset empties the owner before destroying the runtime).
    auto periodica = rt->tarefa([&voltas, &comecou, r = rt.get()] {
        comecou.count_down();
        while (r->aguardar(std::chrono::hours(6))) ++voltas;
    });
    comecou.wait();
    rt.reset();  // joins: the task's wait ends at once
    EXPECT_EQ(voltas.load(), 0);
    EXPECT_EQ(periodica.wait_for(0s), std::future_status::ready);
}

// Counts down its latch when the thread that made it ends: the only sign that
// a pool thread has left the pool's code.
struct FimDaThread {
    std::latch* fim = nullptr;
    ~FimDaThread() {
        if (fim) fim->count_down();
    }
};
thread_local FimDaThread t_fim_da_thread;

// The last owner of the runtime dropped inside one of its own tasks, on each
// pool: the task's thread ends cleanly after the task returns, and the work
// still queued on that pool runs first.
TEST(Runtime, DestruidoPorUmaDeSuasTarefas) {
    for (bool bloqueante : {false, true}) {
        SCOPED_TRACE(bloqueante ? "bloqueante" : "tarefa");
        auto rt = std::make_unique<casca::Runtime>(1);
        std::latch fim(1);
        std::latch na_fila(1);
        std::atomic<bool> depois{false};
        auto enviar = [&](std::function<void()> f) {
            return bloqueante ? rt->bloqueante(std::move(f)) : rt->tarefa(std::move(f));
        };
        (void)enviar([&] {
            t_fim_da_thread.fim = &fim;
            na_fila.wait();
            rt.reset();
        });
        (void)enviar([&] { depois = true; });
        na_fila.count_down();
        std::promise<void> saiu;
        std::thread vigia([&] {
            fim.wait();
            saiu.set_value();
        });
        const bool terminou = saiu.get_future().wait_for(PRAZO) == std::future_status::ready;
        if (!terminou) {
            std::fputs("a thread da tarefa que destruiu o runtime não terminou\n", stderr);
            std::abort();
        }
        vigia.join();
        EXPECT_TRUE(depois.load());
        EXPECT_EQ(rt, nullptr);
    }
}

// A task that shuts the runtime down goes on with its work; the runtime's
// destruction on another thread then waits for that task as for any other.
TEST(Runtime, DestruicaoEsperaATarefaQueEncerrou) {
    std::atomic<bool> destruido{false};
    struct Marca {
        std::atomic<bool>* d;
        ~Marca() { *d = true; }
    };
    struct DonoMarcado {
        Marca marca;          // destroyed after the runtime
        casca::Runtime rt{1};
    };
    std::unique_ptr<DonoMarcado> dono(new DonoMarcado{Marca{&destruido}});
    std::latch encerrou(1), soltar(1);
    std::atomic<bool> viu_destruido{true};
    (void)dono->rt.tarefa([&, r = &dono->rt] {
        r->encerrar();
        encerrou.count_down();
        soltar.wait();
        viu_destruido = destruido.load() || !r->encerrando();
    });
    encerrou.wait();
    auto fim = std::async(std::launch::async, [&] { dono.reset(); });
    // Time for a destruction that does not wait to end (one that waits never
    // ends here, so this cannot fail on a slow machine).
    EXPECT_NE(fim.wait_for(500ms), std::future_status::ready);
    soltar.count_down();
    ASSERT_EQ(fim.wait_for(PRAZO), std::future_status::ready);
    EXPECT_FALSE(viu_destruido.load());
}

}  // namespace
