// What the plug-in delivered, as the run saw it: every event in the order of
// arrival, which thread it came on, and the probes made from inside events.
#ifndef OLM_CAPTURE_EVENT_RECORDER_H
#define OLM_CAPTURE_EVENT_RECORDER_H

#include <olm/CaptureInterface.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ConformanceLimits.h"

namespace olm::check::detail {

// Marks the calling thread as inside a call into the plug-in, so that an
// event delivered synchronously from that call is told apart.
extern thread_local int tCallsIntoPlugin;
// The operation being called, for the messages.
extern thread_local const char* tCurrentCall;

// The run's own thread, and since when its current call into the plug-in has
// been under way (0: none), for the watch on calls that never return.
extern thread_local bool tRunThread;
extern std::atomic<int64_t> gRunCallSince;
extern std::atomic<const char*> gRunCallName;

inline int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

class InCall {
public:
    InCall() {
        if (tRunThread && tCallsIntoPlugin == 0) {
            gRunCallName.store(tCurrentCall);
            gRunCallSince.store(nowTicks());
        }
        ++tCallsIntoPlugin;
    }
    ~InCall() {
        --tCallsIntoPlugin;
        if (tRunThread && tCallsIntoPlugin == 0) gRunCallSince.store(0);
    }
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;
};

template <class Call>
auto into(Call&& call) {
    InCall mark;
    return call();
}

// One event of the plug-in as the run saw it, in the order of arrival.
struct Entry {
    int32_t code = 0;         // event code
    std::string reader;       // full name
    bool duringCall = false;  // delivered inside one of the run's calls
    std::string duringWhat;   // the call it was delivered in
    Clock::time_point at;
    // EVENT_IMAGE: the record as delivered, its pixels copied.
    bool hasRecord = false;
    ImageRecord record{};
    std::vector<uint8_t> pixels;
};

// Thread affinity: record runs on the plug-in's threads, everything else on
// the run's threads. mutex_ guards every member; the plug-in is called with it
// released (the probes run on the delivering thread, outside the lock).
class Recorder {
public:
    explicit Recorder(CaptureModule* module) : module_(module) {}

    void record(int32_t code, const char* name, void* data) {
        Entry entry;
        entry.code = code;
        entry.reader = name != nullptr ? std::string(name, strnlen(name, 256)) : "";
        entry.duringCall = tCallsIntoPlugin > 0;
        entry.duringWhat = tCurrentCall;
        entry.at = Clock::now();
        if (code == EVENT_IMAGE && data != nullptr) {
            entry.hasRecord = true;
            std::memcpy(&entry.record, data, sizeof entry.record);
            // Copied only when the record's own figures agree: a size beyond
            // the geometry would read past the plug-in's buffer.
            const ImageRecord& r = entry.record;
            if (r.pixels != nullptr && r.width > 0 && r.height > 0 && r.size > 0 && r.size <= MAX_PIXELS &&
                int64_t(r.width) * r.height == r.size)
                entry.pixels.assign(r.pixels, r.pixels + r.size);
        }
        if (code == EVENT_READER_REMOVED) compareLent(entry.reader);
        probe(code);
        if (code == EVENT_READER_ADDED) {
            int32_t width = 0, height = 0;
            const int32_t sizeCode = into([&] { return module_->getImageSize(name, &width, &height); });
            std::lock_guard<std::mutex> lock(mutex_);
            sizeAtArrival_[entry.reader] = sizeCode;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_.size();
    }

    std::vector<Entry> since(size_t from) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (from >= log_.size()) return {};
        return std::vector<Entry>(log_.begin() + long(from), log_.end());
    }

    // Index of the first event at or after from for which match holds, once
    // it is there, waiting until deadline; tick runs about once a second.
    std::optional<size_t> waitFor(size_t from, const std::function<bool(const Entry&)>& match,
                                  Clock::time_point deadline, const std::function<void()>& tick = {}) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            for (size_t i = from; i < log_.size(); ++i)
                if (match(log_[i])) return i;
            from = log_.size();
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return std::nullopt;
            changed_.wait_until(lock, std::min(deadline, now + std::chrono::seconds(1)));
            if (tick && Clock::now() < deadline) {
                lock.unlock();
                tick();
                lock.lock();
            }
        }
    }

    Entry at(size_t index) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_.at(index);
    }

    // The texts a reader lent, and copies of them, to be compared while its
    // EVENT_READER_REMOVED is handled.
    void lend(const std::string& reader, const ReaderInfo& info) {
        std::lock_guard<std::mutex> lock(mutex_);
        Lent& lent = lent_[reader];
        lent.info = info;
        const char* texts[5] = {info.name, info.description, info.vendor, info.model, info.serial};
        for (int i = 0; i < 5; ++i) lent.copies[i] = texts[i] != nullptr ? texts[i] : "";
    }
    // While the removal of the reader was handled: empty when its texts read
    // as lent, the first that did not otherwise; nothing if it was not seen.
    std::optional<std::string> textsAtRemoval(const std::string& reader) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = textsAtRemoval_.find(reader);
        if (found == textsAtRemoval_.end()) return std::nullopt;
        return found->second;
    }

    std::optional<int32_t> sizeAtArrival(const std::string& reader) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = sizeAtArrival_.find(reader);
        if (found == sizeAtArrival_.end()) return std::nullopt;
        return found->second;
    }

    // From now on the first event of each kind also calls the module's stop
    // and start from inside the event, and keeps their answers.
    void armProbes() {
        std::lock_guard<std::mutex> lock(mutex_);
        probesArmed_ = true;
    }
    void disarmProbes() {
        std::lock_guard<std::mutex> lock(mutex_);
        probesArmed_ = false;
    }
    std::map<int32_t, std::pair<int32_t, int32_t>> probes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return probes_;
    }

    static void callback(int32_t code, const char* name, void* data, intptr_t);

private:
    struct Lent {
        ReaderInfo info{};
        std::string copies[5];
    };

    void probe(int32_t code);
    void compareLent(const std::string& reader) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = lent_.find(reader);
        if (found == lent_.end()) return;
        const ReaderInfo& info = found->second.info;
        const char* texts[5] = {info.name, info.description, info.vendor, info.model, info.serial};
        std::string problem;
        for (int i = 0; i < 5 && problem.empty(); ++i) {
            const std::string& copy = found->second.copies[i];
            if (texts[i] != nullptr && std::strncmp(texts[i], copy.c_str(), copy.size() + 1) != 0)
                problem = INFO_FIELD_NAMES[i];
        }
        textsAtRemoval_[reader] = problem;
        lent_.erase(found);
    }

    CaptureModule* const module_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> log_;
    std::map<std::string, int32_t> sizeAtArrival_;
    std::map<std::string, Lent> lent_;
    std::map<std::string, std::string> textsAtRemoval_;
    bool probesArmed_ = false;
    std::set<int32_t> probing_;                              // kinds whose probe is under way or done
    std::map<int32_t, std::pair<int32_t, int32_t>> probes_;  // kind -> (stop's code, start's code)
};

// The recorder of the run in progress; the callback has no other way to it.
extern std::atomic<Recorder*> gRecorder;

}  // namespace olm::check::detail

#endif
