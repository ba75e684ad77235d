/*
 * Keeps the per-thread call marks and the global pointer through which the plain callback reaches
 * the recorder, and tries stop and start from inside the first event of each kind once probes are
 * armed. Both calls run with the mutex released, because an event they deliver on this thread
 * would lock it again in record.
 */
#include "EventRecorder.h"

namespace olm::check::detail {

thread_local int tCallsIntoPlugin = 0;
thread_local const char* tCurrentCall = "";
thread_local bool tRunThread = false;
std::atomic<int64_t> gRunCallSince{0};
std::atomic<const char*> gRunCallName{""};
std::atomic<Recorder*> gRecorder{nullptr};

void Recorder::callback(int32_t code, const char* name, void* data, intptr_t) {
    Recorder* recorder = gRecorder.load();
    if (recorder != nullptr) recorder->record(code, name, data);
}

void Recorder::probe(int32_t code) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The kind is entered before the calls, so a nested event of the same kind cannot probe
        // again.
        if (!probesArmed_ || !probing_.insert(code).second) return;
    }
    const int32_t stopCode = into([&] { return module_->stop(); });
    const int32_t startCode = into([&] { return module_->start(&Recorder::callback); });
    std::lock_guard<std::mutex> lock(mutex_);
    probes_[code] = {stopCode, startCode};
}

}  // namespace olm::check::detail
