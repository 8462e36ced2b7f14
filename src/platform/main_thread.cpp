/*
 * Hands closures from any thread to GLib's default main context and releases the threads that wait
 * for their outcome. One mutex guards the stop flag, the main thread's id and the set of waiters.
 * A waiter joins the set through `enlist` and leaves through `discharge`, while `stop` raises the
 * flag and abandons those still in it.
 */
#include "src/platform/main_thread.hpp"

#include <glib.h>

#include <set>
#include <thread>

namespace qf::shell::main_thread {
namespace {

struct Shared {
    std::mutex mutex;
    bool stopped = false;
    std::thread::id main_id;
    std::set<std::shared_ptr<detail::Waiter>> waiting;
};
Shared& shared() {
    static Shared* value = new Shared;  // worker threads may outlive main's return
    return *value;
}

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
void delete_task(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void adopt() {
    std::lock_guard guard(shared().mutex);
    shared().main_id = std::this_thread::get_id();
}

bool is_current() noexcept {
    std::lock_guard guard(shared().mutex);
    return shared().main_id == std::this_thread::get_id();
}

void post(std::function<void()> task) {
    {
        std::lock_guard guard(shared().mutex);
        if (shared().stopped) return;
    }
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task,
                               new std::function<void()>(std::move(task)), delete_task);
}

void stop() {
    std::set<std::shared_ptr<detail::Waiter>> waiting;
    {
        std::lock_guard guard(shared().mutex);
        shared().stopped = true;
        waiting.swap(shared().waiting);
    }
    // Done without the shared mutex: a released thread goes on to `discharge`, which takes it. The
    // swapped-out set keeps each waiter alive meanwhile, and erasing one that is already gone does
    // nothing.
    for (const auto& waiter : waiting) waiter->abandon();
}

namespace detail {

void enlist(const std::shared_ptr<Waiter>& waiter) {
    bool stopped;
    {
        std::lock_guard guard(shared().mutex);
        stopped = shared().stopped;
        // Testing the flag and inserting under one lock means `stop` either finds this waiter in
        // the set or has raised the flag before; none is left sleeping between the two.
        if (!stopped) shared().waiting.insert(waiter);
    }
    if (stopped) waiter->abandon();
}

void discharge(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard guard(shared().mutex);
    shared().waiting.erase(waiter);
}

}  // namespace detail
}  // namespace qf::shell::main_thread
