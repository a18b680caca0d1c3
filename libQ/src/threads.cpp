// Worker threads that start all together or not at all.
#include "Q_threads.h"

#include "Q_hooks.h"
#include "Q_memory.h"
#include "Q_signals.h"
#include "Q_status.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Where the threads of one start wait until all are made.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    enum { WAIT, RUN, ABORT } state = WAIT;
    std::function<void(int)> work;
};

void open_gate(Gate* gate, decltype(Gate::state) state)
{
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->state = state;
    }
    gate->opened.notify_all();
}

// The ending signals held in the calling thread for the life of the object:
// a thread made meanwhile starts with them held.
struct EndingSignalsHeld {
    sigset_t before;
    EndingSignalsHeld() { Q_block_ending_signals(&before); }
    ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
};

}  // namespace

Q_threads::~Q_threads() { Q_threads_join(this); }

void Q_threads_start(Q_threads* group, int count, const std::function<void(int)>& work)
{
    // The workers hold SIGINT and SIGTERM: the handler runs in this thread
    // (Q_signals.h), never in a worker.
    const EndingSignalsHeld held;
    auto gate = std::make_shared<Gate>();
    gate->work = work;
    const size_t first = group->threads.size();
    for (int i = 0; i < count; i++) {
        try {
            group->threads.emplace_back([gate, i] {
                std::unique_lock<std::mutex> lock(gate->mutex);
                gate->opened.wait(lock, [&] { return gate->state != Gate::WAIT; });
                const bool run = gate->state == Gate::RUN;
                lock.unlock();
                if (!run) return;
                // An exception that left a thread would end the program by
                // std::terminate: it ends it through Q_error instead.
                try {
                    Q_hook_error("worker");
                    gate->work(i);
                } catch (...) {
                    Q_uncaught_exception();
                }
            });
        } catch (const std::exception& e) {
            // std::system_error when the thread cannot be made, std::bad_alloc
            // when its state or the vector cannot grow.
            open_gate(gate.get(), Gate::ABORT);
            for (size_t t = first; t < group->threads.size(); t++) group->threads[t].join();
            group->threads.resize(first);
            Q_error("Worker thread %d of %d could not be started (%s); %s", i + 1, count, e.what(),
                    Q_memory_limits().c_str());
        }
    }
    open_gate(gate.get(), Gate::RUN);
}

void Q_threads_join(Q_threads* group)
{
    for (std::thread& t : group->threads)
        if (t.joinable()) t.join();
    group->threads.clear();
}
