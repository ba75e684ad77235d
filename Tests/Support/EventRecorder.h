// Test support: the one recorder of delivered events that the tests wait on.
// A plug-in's threads record into it (the raw module callback, or a handler
// of the host library); test threads read it and wait for what they expect
// on its condition variable, with generous deadlines.
#ifndef OLM_TEST_EVENT_RECORDER_H
#define OLM_TEST_EVENT_RECORDER_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace olmtest {

// Deadline for anything a test waits for: generous, the machines are shared.
constexpr std::chrono::milliseconds kWait{15000};

// Polls a condition until it holds or the deadline passes. For conditions
// that no event announces (a simulator's call counts); events are waited
// for on the recorder.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Entries in order of delivery. record() and the hook run on the plug-in's
// threads; everything else on test threads.
template <class Entry>
class EventRecorder {
public:
    using Entries = std::vector<Entry>;

    // Records one delivery, wakes every waiter, then runs the hook outside
    // the lock (a hook may call into the plug-in, which may deliver again).
    void record(Entry entry) {
        std::function<void(const Entry&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(entry);
            hook = hook_;
        }
        changed_.notify_all();
        if (hook) hook(entry);
    }

    // Runs inside every delivery, on the plug-in's thread, after recording.
    void onEvent(std::function<void(const Entry&)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

    Entries events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    template <class Predicate>
    size_t countIf(Predicate matches) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return size_t(std::count_if(entries_.begin(), entries_.end(), matches));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

    // Waits until done(entries) holds, checked at every delivery, or the
    // deadline passes; the last answer of done.
    template <class Done>
    bool waitUntil(Done done, std::chrono::milliseconds timeout = kWait) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(entries_); });
    }
    // The same, also ending when stopWaiting says so: that one is asked
    // whenever an entry arrives and at least every 50 ms, without the lock.
    template <class Done>
    bool waitUntil(Done done, const std::function<bool()>& stopWaiting, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done(entries_)) {
            lock.unlock();
            const bool stop = stopWaiting();
            lock.lock();
            if (stop || std::chrono::steady_clock::now() > deadline) return done(entries_);
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }
    // Waits until at least n entries match.
    template <class Predicate>
    bool waitForCount(Predicate matches, size_t n, std::chrono::milliseconds timeout = kWait) const {
        return waitUntil(
            [&](const Entries& entries) { return size_t(std::count_if(entries.begin(), entries.end(), matches)) >= n; },
            timeout);
    }

private:
    mutable std::mutex mutex_;                 // guards entries_ and hook_
    mutable std::condition_variable changed_;  // notified after every record
    Entries entries_;
    std::function<void(const Entry&)> hook_;
};

}  // namespace olmtest

#endif
