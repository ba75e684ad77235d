// Events of several plug-ins in one host process: each started plug-in gets
// its own handler through the host library, which records what arrives so
// that tests can wait for it with generous deadlines.
#ifndef OLM_RELIABILITY_HOST_EVENTS_H
#define OLM_RELIABILITY_HOST_EVENTS_H

#include <olm/CaptureHost.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilitySupport.h"

namespace olmrel {

// Deadline for anything a test waits for: generous, the machines are shared.
constexpr std::chrono::milliseconds kWait{15000};

// Polls a condition until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One recorded event; an image is kept as its hash and size only.
struct Seen {
    olm::host::EventKind kind;
    std::string reader;
    uint64_t imageHash = 0;
    size_t imageSize = 0;
    std::thread::id thread;
};

// The events of one plug-in. handler() is called on the plug-in's threads;
// everything else on test threads.
class HostEvents {
public:
    olm::host::EventHandler handler() {
        return [this](const olm::host::Event& event) {
            Seen seen{event.kind, event.reader, 0, event.image.pixels.size(), std::this_thread::get_id()};
            if (event.kind == olm::host::EventKind::Image) seen.imageHash = frameHash(event.image.pixels);
            std::function<void(const Seen&)> hook;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                events_.push_back(seen);
                hook = hook_;
            }
            changed_.notify_all();
            if (hook) hook(seen);
        };
    }

    // Runs inside every delivery, on the plug-in's thread, after recording.
    void onEvent(std::function<void(const Seen&)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

    std::vector<Seen> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t count(olm::host::EventKind kind, const std::string& reader) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(kind, reader);
    }
    bool sawImage(const std::string& reader, uint64_t hash) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sawImageLocked(reader, hash);
    }

    // Waits until at least n events of that kind for that reader arrived.
    bool waitFor(olm::host::EventKind kind, const std::string& reader, size_t n = 1,
                 std::chrono::milliseconds timeout = kWait) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return countLocked(kind, reader) >= n; });
    }
    // Waits until the reader delivered an image with that hash, or until
    // stopWaiting says so (checked whenever an event arrives, and every 50 ms).
    bool waitForImage(const std::string& reader, uint64_t hash, const std::function<bool()>& stopWaiting,
                      std::chrono::milliseconds timeout = kWait) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!sawImageLocked(reader, hash)) {
            if (stopWaiting()) return false;
            if (std::chrono::steady_clock::now() > deadline) return false;
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    size_t countLocked(olm::host::EventKind kind, const std::string& reader) const {
        size_t n = 0;
        for (const Seen& seen : events_)
            if (seen.kind == kind && seen.reader == reader) ++n;
        return n;
    }
    bool sawImageLocked(const std::string& reader, uint64_t hash) const {
        for (const Seen& seen : events_)
            if (seen.kind == olm::host::EventKind::Image && seen.reader == reader && seen.imageHash == hash)
                return true;
        return false;
    }

    mutable std::mutex mutex_;  // guards events_ and hook_
    mutable std::condition_variable changed_;
    std::vector<Seen> events_;
    std::function<void(const Seen&)> hook_;
};

}  // namespace olmrel

#endif
