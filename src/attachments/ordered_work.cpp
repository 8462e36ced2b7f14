#include "src/attachments/ordered_work.hpp"

namespace qf::attachments {

SerialWork::SerialWork() {
    try {
        thread_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had: post() runs each task on the caller's thread.
    }
}

SerialWork::~SerialWork() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SerialWork::post(std::function<void()> task) {
    if (!thread_.joinable()) {
        task();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        ++busy_;
    }
    changed_.notify_all();
}

void SerialWork::wait_until_at_most(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return busy_ <= count; });
}

void SerialWork::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and every task is done
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it held goes before it counts as done
        lock.lock();
        --busy_;
        changed_.notify_all();
    }
}

}  // namespace qf::attachments
