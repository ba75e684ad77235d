// A thread of the simulated library's own that delivers queued events.
#include "SimulatorCore.h"

#include <utility>

namespace olmsim {

NotificationThread::~NotificationThread() {
    stop();
    // Destroyed from a delivery (the library unloaded by its own handler):
    // the thread cannot join itself, so it is let go.
    if (thread_.joinable()) thread_.detach();
}

bool NotificationThread::start(Delivery delivery) noexcept {
    if (onThread()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) return false;
    }
    joinFinished();  // a thread that was stopped from its own delivery
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        delivery_ = std::move(delivery);
        queue_.clear();
        stopping_ = false;
        running_ = true;
        // The new thread blocks on mutex_ until this scope ends.
        thread_ = std::thread(&NotificationThread::run, this);
        return true;
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        delivery_ = nullptr;
        return false;
    }
}

void NotificationThread::stop() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        running_ = false;
        queue_.clear();
    }
    wake_.notify_all();
    if (!onThread()) joinFinished();
}

void NotificationThread::joinFinished() noexcept {
    if (!thread_.joinable()) return;
    try {
        thread_.join();
    } catch (...) {
        thread_.detach();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    delivery_ = nullptr;
}

bool NotificationThread::post(const std::string& text) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return false;
        queue_.push_back(text);
    } catch (...) {
        return false;
    }
    wake_.notify_one();
    return true;
}

bool NotificationThread::running() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

bool NotificationThread::onThread() const noexcept { return threadId_.load() == std::this_thread::get_id(); }

void NotificationThread::run() {
    threadId_.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        std::string text = std::move(queue_.front());
        queue_.pop_front();
        // delivery_ changes only while no thread runs, so it is read unlocked.
        lock.unlock();
        try {
            delivery_(text);
        } catch (...) {
            // An event that could not be delivered is dropped.
        }
        lock.lock();
    }
    threadId_.store(std::thread::id());
}

}  // namespace olmsim
