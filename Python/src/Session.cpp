#include "Session.h"

#include <olm/host/PluginFiles.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <system_error>

namespace olm::python {

namespace {

using Clock = std::chrono::steady_clock;

// Waits on changed until done() holds, in slices, running check between
// them with the lock released. False when the time passed first.
template <class Done>
bool waitInSlices(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Seconds timeout,
                  const InterruptCheck& check, Done done) {
    const bool limited = timeout >= 0 && std::isfinite(timeout);
    const Clock::time_point deadline =
        limited ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout))
                : Clock::time_point::max();
    for (;;) {
        const Clock::time_point slice = Clock::now() + std::chrono::milliseconds(WAIT_SLICE_MS);
        if (changed.wait_until(lock, std::min(slice, deadline), done)) return true;
        if (limited && Clock::now() >= deadline) return false;
        if (check) {
            lock.unlock();
            try {
                check();
            } catch (...) {
                lock.lock();
                throw;
            }
            lock.lock();
        }
    }
}

int32_t milliseconds(Seconds timeout) {
    if (!(timeout > 0) || !std::isfinite(timeout)) return 0;
    const double ms = std::ceil(timeout * 1000.0);
    return ms >= double(INT32_MAX) ? INT32_MAX : int32_t(ms);
}

}  // namespace

// One capture's wait, run on its own thread. Its fields are guarded by the
// session's state lock.
struct Session::CaptureCall {
    std::thread thread;
    bool done = false;
    host::Image image;
    std::exception_ptr error;
};

Session::Session(const std::string& path) {
    const std::string simulatorPath = host::simulatorBeside(path);
    if (!simulatorPath.empty()) simulator_ = std::make_unique<host::Simulator>(simulatorPath);
    plugin_ = std::make_unique<host::Plugin>(path);
}

Session::~Session() {
    try {
        stop();
    } catch (...) {
        // The module is stopped all the same (the host library ends its
        // threads before it reports a failed shut-down).
    }
    joinAbandoned();
}

void Session::start(size_t queueLimit) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    {
        std::lock_guard<std::mutex> lock(state_);
        if (plugin_->started()) throw host::CaptureError("start", "", CAPTURE_ALREADY_STARTED);
        open_ = true;
        queueLimit_ = queueLimit;
        readers_.clear();
        resolutions_.clear();
        capturing_.clear();
    }
    try {
        plugin_->startTaking([this](host::Event&& event) { take(std::move(event)); });
    } catch (...) {
        std::lock_guard<std::mutex> lock(state_);
        open_ = false;
        changed_.notify_all();
        throw;
    }
}

void Session::stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    std::exception_ptr failure;
    try {
        plugin_->stop();
    } catch (const host::CaptureError& error) {
        // Only from a plug-in thread, where no Python code runs: the module
        // still runs, so nothing below may happen.
        if (error.code() == CAPTURE_WRONG_THREAD) throw;
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(state_);
        open_ = false;
        readers_.clear();
        capturing_.clear();
        changed_.notify_all();
    }
    // The module's stop released every getImage, so these end now.
    joinAbandoned();
    if (failure) std::rethrow_exception(failure);
}

bool Session::started() const { return plugin_->started(); }

void Session::take(host::Event&& event) {
    std::lock_guard<std::mutex> lock(state_);
    switch (event.kind) {
        case host::EventKind::ReaderAdded:
            if (std::find(readers_.begin(), readers_.end(), event.reader) == readers_.end())
                readers_.push_back(event.reader);
            break;
        case host::EventKind::ReaderRemoved:
            readers_.erase(std::remove(readers_.begin(), readers_.end(), event.reader), readers_.end());
            capturing_.erase(event.reader);
            break;
        case host::EventKind::Image: resolutions_[event.reader] = event.image.resolution; break;
        default: break;
    }
    if (queueLimit_ > 0 && queue_.size() >= queueLimit_) {
        queue_.pop_front();
        ++dropped_;
    }
    queue_.push_back(std::move(event));
    changed_.notify_all();
}

std::optional<host::Event> Session::nextEvent(Seconds timeout, const InterruptCheck& check) {
    std::unique_lock<std::mutex> lock(state_);
    waitInSlices(lock, changed_, timeout, check, [this] { return !queue_.empty() || !open_; });
    if (queue_.empty()) return std::nullopt;
    host::Event event = std::move(queue_.front());
    queue_.pop_front();
    return event;
}

size_t Session::droppedEvents() const {
    std::lock_guard<std::mutex> lock(state_);
    return dropped_;
}

std::vector<std::string> Session::readers() const {
    std::lock_guard<std::mutex> lock(state_);
    return readers_;
}

bool Session::waitReaders(size_t count, Seconds timeout, const InterruptCheck& check) {
    std::unique_lock<std::mutex> lock(state_);
    waitInSlices(lock, changed_, timeout, check, [&] { return readers_.size() >= count || !open_; });
    return readers_.size() >= count;
}

int32_t Session::resolution(const std::string& reader) const {
    std::lock_guard<std::mutex> lock(state_);
    auto found = resolutions_.find(reader);
    return found != resolutions_.end() ? found->second : 0;
}

bool Session::capturing(const std::string& reader) const {
    std::lock_guard<std::mutex> lock(state_);
    auto found = capturing_.find(reader);
    return found != capturing_.end() && found->second;
}

void Session::startCapture(const std::string& reader) {
    plugin_->startCapture(reader);
    std::lock_guard<std::mutex> lock(state_);
    capturing_[reader] = true;
}

void Session::stopCapture(const std::string& reader) {
    plugin_->stopCapture(reader);
    std::lock_guard<std::mutex> lock(state_);
    capturing_[reader] = false;
}

host::Image Session::capture(const std::string& reader, Seconds timeout, const InterruptCheck& check) {
    auto call = std::make_shared<CaptureCall>();
    const int32_t timeoutMs = milliseconds(timeout);
    try {
        call->thread = std::thread([this, call, reader, timeoutMs] {
            host::Image image;
            std::exception_ptr error;
            try {
                image = plugin_->getImage(reader, timeoutMs);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(state_);
            call->image = std::move(image);
            call->error = error;
            call->done = true;
            changed_.notify_all();
        });
    } catch (const std::system_error& error) {
        throw host::Error(std::string("cannot start a thread for the capture: ") + error.what());
    }
    std::unique_lock<std::mutex> lock(state_);
    try {
        waitInSlices(lock, changed_, -1, check, [&] { return call->done; });
    } catch (...) {
        abandoned_.push_back(call);
        throw;
    }
    lock.unlock();
    call->thread.join();
    if (call->error) std::rethrow_exception(call->error);
    lock.lock();
    resolutions_[reader] = call->image.resolution;
    return std::move(call->image);
}

void Session::joinAbandoned() {
    std::vector<std::shared_ptr<CaptureCall>> calls;
    {
        std::lock_guard<std::mutex> lock(state_);
        calls.swap(abandoned_);
    }
    for (const std::shared_ptr<CaptureCall>& call : calls)
        if (call->thread.joinable()) call->thread.join();
}

}  // namespace olm::python
