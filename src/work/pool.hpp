// The process's worker threads: one pool runs the background work (command handlers, the
// auto-lock's ticks, the clipboard's timed clearing, the shell's jobs), and two threads of its own
// run the work that is due after a delay. Every thread is owned here and joined at shutdown; none is detached.
//
// Shutdown order of the program: the main loop ends, the main-thread hand-over stops (which
// releases every task waiting for the main thread), then `work::shutdown()`: pending timers and
// queued tasks are dropped unrun, running tasks finish, and the threads are joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace qf::work {

class Pool {
  public:
    explicit Pool(std::size_t threads);
    ~Pool();  // shuts down
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Runs `task` on a worker; false (the task dropped) once the pool is shut down.
    bool post(std::function<void()> task);
    // Runs `task` on a timer thread (not a worker) once `delay` has passed on the monotonic clock; false (the task
    // dropped) once the pool is shut down. A shutdown before then drops it unrun, at once.
    bool post_after(std::chrono::steady_clock::duration delay, std::function<void()> task);

    // Drops pending timers and queued tasks, waits for running tasks and joins the threads. Called
    // again, it does nothing. Never call it from a task of this pool.
    void shutdown();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process-wide pool, made on first use with at least 8 threads: vault commands wait for the
// vault slot on a worker, so there are threads enough that other work still finds one beside them.
Pool& pool();

// Shuts the process-wide pool down; the program calls it once its main loop has ended.
void shutdown();

}  // namespace qf::work
