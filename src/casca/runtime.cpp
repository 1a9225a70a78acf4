#include "casca/runtime.hpp"

#include <stdexcept>

namespace casca {

namespace {
// Upper bound of the blocking pool; work beyond it waits in the queue.
constexpr unsigned MAXIMO_BLOQUEANTES = 512;
// The pool whose task the calling thread runs (null on any other thread).
thread_local const void* t_pool_atual = nullptr;
}  // namespace

Runtime::Runtime(unsigned tarefas) {
    tarefas_->maximo = tarefas == 0 ? 1 : tarefas;
    bloqueantes_->maximo = MAXIMO_BLOQUEANTES;
}

Runtime::~Runtime() { encerrar(); }

std::future<void> Runtime::tarefa(std::function<void()> f) { return enviar(tarefas_, std::move(f)); }

std::future<void> Runtime::bloqueante(std::function<void()> f) { return enviar(bloqueantes_, std::move(f)); }

std::future<void> Runtime::enviar(const std::shared_ptr<Pool>& pool, std::function<void()> f) {
    Pool& p = *pool;
    std::packaged_task<void()> t(std::move(f));
    auto futuro = t.get_future();
    std::unique_lock lk(p.m);
    if (p.parar) {
        lk.unlock();
        std::promise<void> recusa;
        recusa.set_exception(std::make_exception_ptr(std::runtime_error("runtime encerrado")));
        return recusa.get_future();
    }
    p.fila.push_back(std::move(t));
    // A thread more whenever the queued work outnumbers the idle threads, so
    // no queued job waits while the pool may still grow.
    if (p.fila.size() > p.livres && p.threads.size() < p.maximo) {
        ++p.vivas;
        try {
            p.threads.emplace_back(&Runtime::trabalhar, pool);
        } catch (const std::exception&) {
            --p.vivas;
            // No new thread: the work waits for a running one.
            if (p.threads.empty()) {
                auto perdida = std::move(p.fila.back());
                p.fila.pop_back();
                lk.unlock();
                std::promise<void> recusa;
                recusa.set_exception(std::make_exception_ptr(std::runtime_error("sem thread para a tarefa")));
                return recusa.get_future();
            }
        }
    }
    lk.unlock();
    p.cv.notify_one();
    return futuro;
}

void Runtime::trabalhar(std::shared_ptr<Pool> pool) {
    // The pool stays alive through this reference even when the runtime that
    // made it is destroyed by one of the tasks run here.
    Pool& p = *pool;
    t_pool_atual = &p;
    for (;;) {
        std::packaged_task<void()> t;
        {
            std::unique_lock lk(p.m);
            ++p.livres;
            p.cv.wait(lk, [&] { return p.parar || !p.fila.empty(); });
            --p.livres;
            if (p.fila.empty()) {  // stopping and drained
                --p.vivas;
                p.cv_fim.notify_all();
                break;
            }
            t = std::move(p.fila.front());
            p.fila.pop_front();
        }
        t();  // an exception of the work is stored in its future
    }
    t_pool_atual = nullptr;
}

void Runtime::parar_pool(Pool& p) {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(p.m);
        p.parar = true;
        threads.swap(p.threads);
    }
    p.cv.notify_all();
    const auto eu = std::this_thread::get_id();
    for (auto& t : threads) {
        if (t.get_id() == eu)
            t.detach();  // shut down from one of its own tasks: it ends after this task
        else if (t.joinable())
            t.join();
    }
    // A thread that detached itself in an earlier shutdown may still be in its
    // task: the runtime outlives it too, unless this is that very thread.
    if (t_pool_atual != &p) {
        std::unique_lock lk(p.m);
        p.cv_fim.wait(lk, [&] { return p.vivas == 0; });
    }
}

void Runtime::encerrar() {
    {
        std::lock_guard lk(m_espera_);
        encerrando_ = true;
    }
    cv_espera_.notify_all();
    parar_pool(*tarefas_);
    parar_pool(*bloqueantes_);
}

bool Runtime::aguardar(std::chrono::milliseconds d) {
    std::unique_lock lk(m_espera_);
    return !cv_espera_.wait_for(lk, d, [&] { return encerrando_; });
}

bool Runtime::encerrando() const {
    std::lock_guard lk(m_espera_);
    return encerrando_;
}

}  // namespace casca
