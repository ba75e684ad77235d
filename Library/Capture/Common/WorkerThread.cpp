#include "WorkerThread.h"

#include <cxxabi.h>

#include <chrono>
#include <exception>

namespace olm {

namespace {
// Per thread and, because the framework is linked hidden into each plug-in,
// per plug-in: another plug-in's threads never count as ours.
thread_local Runnable* tlsCurrentTarget = nullptr;
thread_local int tlsVendorCallbackDepth = 0;
}  // namespace

WorkerThread::~WorkerThread() {
    if (finished_.load()) return;
    if (tlsCurrentTarget == target_) return;  // never cancel or join ourselves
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
    if (tlsCurrentTarget == target_ && pthread_equal(pthread_self(), thread_)) return false;
    finished_.store(true);
    pthread_join(thread_, nullptr);
    return true;
}

Runnable* WorkerThread::currentTarget() { return tlsCurrentTarget; }

void* WorkerThread::threadEntry(void* argument) {
    auto* self = static_cast<WorkerThread*>(argument);
    tlsCurrentTarget = self->target_;
    uint32_t result = 0;
    try {
        result = static_cast<uint32_t>(self->target_->run());
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind
    } catch (...) {
        // Nothing may unwind out of a plug-in thread into the host's process.
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

bool onPluginThread() { return tlsCurrentTarget != nullptr || tlsVendorCallbackDepth > 0; }

VendorCallbackScope::VendorCallbackScope() { ++tlsVendorCallbackDepth; }
VendorCallbackScope::~VendorCallbackScope() { --tlsVendorCallbackDepth; }

void Pacer::pause(int ms) {
    if (ms <= 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !keepGoing_.load(); });
}

void Pacer::wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    condition_.notify_all();
}

}  // namespace olm
