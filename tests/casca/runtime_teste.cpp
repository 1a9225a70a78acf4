// The asynchronous runtime: task threads and the growing blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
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

}  // namespace
