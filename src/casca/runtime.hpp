// Asynchronous runtime: a small pool of task threads and a blocking pool that
// grows on demand for work that waits (network, disk, child processes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace casca {

class Runtime {
public:
    explicit Runtime(unsigned tarefas = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A task on the task threads; the future is the join handle (drop it to detach).
    std::future<void> tarefa(std::function<void()> f);
    // Blocking work on its own pool thread; never waits for a free task thread.
    std::future<void> bloqueante(std::function<void()> f);
    // Stops accepting work and waits until every pool thread has drained its
    // queue and ended, but the calling thread when it is one of them: that one
    // ends once its current task returns (it may shut the runtime down, or
    // destroy it, from inside a task). Work sent afterwards is not run: its
    // future holds an error.
    void encerrar();
    // Waits up to d; false when the runtime is shutting down (at once when it
    // already is), so that long-waiting tasks end with it.
    bool aguardar(std::chrono::milliseconds d);
    bool encerrando() const;

private:
    // Shared by the runtime and each of its threads, so that a thread whose
    // task shut the runtime down (or destroyed it) still finds its pool when
    // that task returns.
    struct Pool {
        std::mutex m;
        std::condition_variable cv;
        std::condition_variable cv_fim;  // a thread has ended
        std::deque<std::packaged_task<void()>> fila;
        std::vector<std::thread> threads;
        unsigned livres = 0;
        unsigned vivas = 0;  // threads that have not yet left trabalhar
        unsigned maximo = 0;
        bool parar = false;
    };
    std::future<void> enviar(const std::shared_ptr<Pool>& p, std::function<void()> f);
    static void trabalhar(std::shared_ptr<Pool> p);
    static void parar_pool(Pool& p);
    std::shared_ptr<Pool> tarefas_ = std::make_shared<Pool>();
    std::shared_ptr<Pool> bloqueantes_ = std::make_shared<Pool>();
    mutable std::mutex m_espera_;
    std::condition_variable cv_espera_;
    bool encerrando_ = false;
};

}  // namespace casca
