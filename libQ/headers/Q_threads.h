// Worker threads that start all together or not at all.
//
// The threads of a group are all made before any of them runs its work: each
// waits at a gate until the last one is made. When one cannot be made (the
// address space, the memory or the number of processes is exhausted, and
// std::thread throws), the gate opens on an abort instead: the threads made
// so far end without running and are joined, and the command ends through
// Q_error with what failed, how many threads were asked and the limits of the
// process (a `w` and a `c` line where the program speaks the status-line
// protocol, status 1). No work has begun then, so nothing is left half done,
// and what earlier commands wrote stays as it was. An exception that a
// thread's work lets out ends the program as Q_uncaught_exception does
// (Q_memory.h), never by std::terminate. The threads hold SIGINT and
// SIGTERM, so that the handler of those (which only wakes the ending thread,
// Q_signals.h) never interrupts a worker: the thread that started them takes
// the signal.
#ifndef Q_THREADS_H
#define Q_THREADS_H

#include <functional>
#include <thread>
#include <vector>

struct Q_threads {
    std::vector<std::thread> threads;
    Q_threads() = default;
    Q_threads(const Q_threads&) = delete;
    Q_threads& operator=(const Q_threads&) = delete;
    ~Q_threads();  // joins the threads still running
};

// Starts `count` threads (none for count < 1) running work(i) for their
// number i = 0 ... count - 1, after the threads of earlier calls.
void Q_threads_start(Q_threads* group, int count, const std::function<void(int)>& work);
// Waits until every thread of the group has ended.
void Q_threads_join(Q_threads* group);

#endif
