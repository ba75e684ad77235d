#include "WorkerThread.h"

#include <chrono>
#include <cstdint>

#include "ExceptionGuard.h"

namespace olm {

namespace {

// Which thread is one of ours: per thread and, because the framework is
// linked hidden into each plug-in, per plug-in, so that another plug-in's
// threads never count as ours. POSIX keys rather than thread_local: a host
// thread that only asks gets no storage of this library, so that nothing of
// it stays behind in the host's threads once the plug-in is unloaded (a
// thread_local read there allocates this library's block of dynamic TLS in
// every host thread that calls a module, which outlives a dlclose).
// Created on first use, deleted when the library is unloaded.
class ThreadMarks {
public:
    ThreadMarks() {
        pthread_key_create(&target_, nullptr);
        pthread_key_create(&depth_, nullptr);
    }
    ~ThreadMarks() {
        pthread_key_delete(target_);
        pthread_key_delete(depth_);
    }
    ThreadMarks(const ThreadMarks&) = delete;
    ThreadMarks& operator=(const ThreadMarks&) = delete;

    Runnable* target() const { return static_cast<Runnable*>(pthread_getspecific(target_)); }
    void setTarget(Runnable* target) const { pthread_setspecific(target_, target); }
    intptr_t vendorDepth() const { return reinterpret_cast<intptr_t>(pthread_getspecific(depth_)); }
    void setVendorDepth(intptr_t depth) const { pthread_setspecific(depth_, reinterpret_cast<void*>(depth)); }

private:
    pthread_key_t target_{};  // the Runnable a worker thread runs
    pthread_key_t depth_{};   // nesting of VendorCallbackScope on a thread
};

const ThreadMarks& marks() {
    static const ThreadMarks instance;
    return instance;
}

}  // namespace

WorkerThread::~WorkerThread() {
    if (finished_.load()) return;
    if (marks().target() == target_) return;  // never cancel or join ourselves
    pthread_cancel(thread_);
    finished_.store(true);
    pthread_join(thread_, nullptr);
}

bool WorkerThread::launch() {
    finished_.store(false);
    if (pthread_create(&thread_, nullptr, &WorkerThread::threadEntry, this) != 0) {
        finished_.store(true);
        return false;
    }
    return true;
}

bool WorkerThread::join() {
    if (finished_.load()) return true;
    if (marks().target() == target_ && pthread_equal(pthread_self(), thread_)) return false;
    finished_.store(true);
    pthread_join(thread_, nullptr);
    return true;
}

Runnable* WorkerThread::currentTarget() { return marks().target(); }

void* WorkerThread::threadEntry(void* argument) {
    auto* self = static_cast<WorkerThread*>(argument);
    marks().setTarget(self->target_);
    uint32_t result = 0;
    // Nothing may unwind out of a plug-in thread into the host's process.
    callDroppingExceptions([&] { result = static_cast<uint32_t>(self->target_->run()); });
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

bool onPluginThread() { return marks().target() != nullptr || marks().vendorDepth() > 0; }

VendorCallbackScope::VendorCallbackScope() { marks().setVendorDepth(marks().vendorDepth() + 1); }
VendorCallbackScope::~VendorCallbackScope() { marks().setVendorDepth(marks().vendorDepth() - 1); }

void Pacer::pause(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ms > 0)
        condition_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !keepGoing_.load() || hurried_; });
    hurried_ = false;
}

void Pacer::wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    condition_.notify_all();
}

void Pacer::hurry() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hurried_ = true;
    }
    condition_.notify_all();
}

}  // namespace olm
