// What every capture module shares: start and stop, the watch loop, the
// registry of live readers, the reader-added and reader-removed procedures
// and the forwarding of the host's name-taking calls. A brand derives from
// ModuleBase<Key> with its device identity as Key and fills the hooks.
#ifndef OLM_MODULE_BASE_H
#define OLM_MODULE_BASE_H

#include <olm/CaptureInterface.h>
#include <olm/platform/Platform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ReaderBase.h"
#include "StartedModules.h"
#include "WorkerThread.h"

namespace olm {

// The brand's pacing of the watch loop.
struct WatchTiming {
    int passIntervalMs;   // pause after each pass
    int failurePauseMs;   // pause after the first of a run of failed listings
    int minPassPeriodMs;  // a pass begins no sooner than this after the one before began
};

// While listings keep failing, each pause doubles, up to this.
constexpr int WATCH_FAILURE_PAUSE_MAX_MS = 5000;

// Module states, as the host sees them:
//
//   constructed/stopped --start ok--> started --stop--> stopped
//        |  start: vendor library fails -> CAPTURE_ERROR, still stopped
//        |  stop while stopped -> CAPTURE_NOT_STARTED
//   started: start -> CAPTURE_ALREADY_STARTED; stop or start from one of the
//            plug-in's own threads (an event callback) -> CAPTURE_WRONG_THREAD
//            or CAPTURE_ALREADY_STARTED, nothing changes
//   stop with a failing vendor shut-down -> CAPTURE_ERROR, stopped, the old
//            readers stay registered (stopped) and are not announced again
//
// Thread affinity: host threads call the CaptureModule operations; the watch
// thread runs run() and scanDevices; a brand's vendor notification thread may
// call readerRemoved. Registry operations are safe against each other.
template <class Key>
class ModuleBase : public CaptureModule, public Runnable {
public:
    int32_t start(CaptureCallback callback) final;
    int32_t stop() final;

    int32_t startCapture(const char* fullName) final {
        return withReader(fullName, [](ReaderBase& reader) { return reader.startCapture(); });
    }
    int32_t stopCapture(const char* fullName) final {
        return withReader(fullName, [](ReaderBase& reader) { return reader.stopCapture(); });
    }
    int32_t getImage(const char* fullName, int32_t timeoutMs, ImageRecord* image) final {
        return withReader(fullName, [&](ReaderBase& reader) { return reader.getImage(timeoutMs, image); });
    }
    int32_t reservedA(const char* fullName, intptr_t value) final {
        return withReader(fullName, [&](ReaderBase& reader) { return reader.reservedA(value); });
    }
    int32_t reservedB(const char* fullName, intptr_t value) final {
        return withReader(fullName, [&](ReaderBase& reader) { return reader.reservedB(value); });
    }
    int32_t getReaderInfo(const char* fullName, ReaderInfo* info) final {
        return withReader(fullName, [&](ReaderBase& reader) { return reader.getInfo(info); });
    }
    int32_t getImageSize(const char* fullName, int32_t* width, int32_t* height) final {
        return withReader(fullName, [&](ReaderBase& reader) { return reader.getImageSize(width, height); });
    }
    const char* getName() final { return moduleName_.c_str(); }

    // The watch loop.
    int32_t run() final;

protected:
    ModuleBase(const char* moduleName, const WatchTiming& timing) : moduleName_(moduleName), timing_(timing) {}
    ~ModuleBase() override = default;

    // ---- Hooks ----

    // Host thread in start: bring the vendor library up. On false nothing may
    // stay open; start returns CAPTURE_ERROR.
    virtual bool openVendorLibrary() = 0;
    // Host thread in stop (after every reader and the watch loop have ended),
    // or in start when the watch thread cannot be launched: bring the vendor
    // library down. False makes stop fail and keeps the stopped readers.
    virtual bool closeVendorLibrary() = 0;
    // Watch thread, once before the first pass.
    virtual void prepareWatch() {}
    // Watch thread, once per pass: find the attached devices and call
    // readerRemoved for each registered key whose device is gone and
    // readerAdded for each device without a reader. False when the listing
    // failed; such a pass must add and remove nothing. The loop then pauses
    // and tries again, longer while the failures last (see run).
    virtual bool scanDevices() = 0;

    // ---- Services for brands ----

    const char* moduleName() const { return moduleName_.c_str(); }
    CaptureCallback callback() const { return callback_.load(); }

    // Whether a reader is registered under key.
    bool findReaderByKey(const Key& key) const {
        std::lock_guard<std::mutex> lock(registryMutex_);
        return readers_.count(key) != 0;
    }

    // The registered keys, in key order.
    std::vector<Key> registeredKeys() const {
        std::lock_guard<std::mutex> lock(registryMutex_);
        std::vector<Key> keys;
        keys.reserve(readers_.size());
        for (const auto& entry : readers_) keys.push_back(entry.first);
        return keys;
    }

    // The number for a new reader's name: preferred, unless a live reader, or
    // one whose removal has not been announced yet, already holds
    // prefix+preferred; then the smallest number none holds.
    int32_t freeReaderNumber(const std::string& prefix, int32_t preferred) const;

    // Reader-added procedure: registers the (not yet started) reader under
    // key, starts it and announces it. Does nothing but destroy the reader
    // when key is taken or the module is stopping.
    void readerAdded(const Key& key, std::unique_ptr<ReaderBase> reader);

    // Reader-removed procedure: stops the reader under key, unregisters it
    // once no host call is inside it, announces the removal and only then
    // destroys it.
    // Never from that reader's own capture thread.
    // False when no reader is registered under key (or another thread is
    // already removing it).
    bool readerRemoved(const Key& key);

private:
    // One registry entry. users counts the calls inside the reader (host
    // calls, the announcement, a stop); the entry is erased only at zero.
    struct Slot {
        std::unique_ptr<ReaderBase> reader;
        int users = 0;
        bool claimed = false;  // a removal owns it
        bool hidden = false;   // stopped and leaving: no longer found by name
    };

    // Watch thread, before each listing: runs the reader-removed procedure
    // for every reader whose device came back with another geometry, so
    // that the listing adds a new reader for it.
    void retireReplacedReaders();
    // Every thread of ours has ended: from here the host's own reference
    // keeps the plug-in loaded (so stop must come before the host unloads).
    void releaseSelfHold() {
        if (!stoppingAtExit()) platform::releaseThisBinary(selfHold_);
        selfHold_ = nullptr;
    }
    Slot* pinByFullName(const char* fullName);
    void unpin(Slot* slot);
    void emit(int32_t event, const char* fullName) const {
        CaptureCallback callback = callback_.load();
        if (callback != nullptr) callback(event, fullName, nullptr, 0);
    }
    // Calls action on every registered reader not being removed, in key
    // order, each kept alive for the call.
    template <class Action>
    void forEachReader(Action&& action) {
        for (const Key& key : registeredKeys()) {
            Slot* slot = nullptr;
            {
                std::lock_guard<std::mutex> lock(registryMutex_);
                auto found = readers_.find(key);
                if (found == readers_.end() || found->second.claimed) continue;
                slot = &found->second;
                ++slot->users;
            }
            action(*slot->reader);
            unpin(slot);
        }
    }
    template <class Call>
    int32_t withReader(const char* fullName, Call&& call) {
        Slot* slot = pinByFullName(fullName);
        if (slot == nullptr) return CAPTURE_READER_NOT_FOUND;
        const int32_t result = call(*slot->reader);
        unpin(slot);
        return result;
    }

    const std::string moduleName_;
    const WatchTiming timing_;

    // Set by start, read by every announcement; atomic because host threads
    // store it while plug-in threads load it.
    std::atomic<CaptureCallback> callback_{nullptr};
    // Set by a successful start, cleared by stop; polled by the watch loop.
    std::atomic<bool> started_{false};

    // Serialises start and stop between host threads.
    std::mutex lifecycleMutex_;
    WorkerThread* watchThread_ = nullptr;  // guarded by lifecycleMutex_
    // While started, the plug-in keeps itself loaded: a host that unloads it
    // without stop must not pull the code from under its threads. Guarded
    // by lifecycleMutex_.
    platform::LibraryHandle selfHold_ = nullptr;
    Pacer pacer_{started_};

    // Guards readers_, stopping_, removalsInFlight_ and leavingNames_. Never
    // held while calling into a reader (beyond reading its fixed name) or the
    // host.
    mutable std::mutex registryMutex_;
    // Signalled when a slot's users drop to zero or a removal finishes.
    std::condition_variable registryChanged_;
    std::map<Key, Slot> readers_;
    bool stopping_ = false;     // stop has begun: no reader may be added
    int removalsInFlight_ = 0;  // readerRemoved calls not yet finished
    // Names of the readers being removed, until their EVENT_READER_REMOVED
    // is out: a new reader must not be announced under one of them first.
    std::multiset<std::string> leavingNames_;
};

template <class Key>
int32_t ModuleBase<Key>::start(CaptureCallback callback) {
    // A plug-in thread calling in is inside one of our events; the thread
    // that holds the lifecycle lock may be waiting for it.
    if (onPluginThread()) return started_.load() ? CAPTURE_ALREADY_STARTED : CAPTURE_WRONG_THREAD;
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (started_.load()) return CAPTURE_ALREADY_STARTED;
    if (!openVendorLibrary()) return CAPTURE_ERROR;
    callback_.store(callback);
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        stopping_ = false;
    }
    started_.store(true);
    selfHold_ = platform::holdThisBinary();
    watchThread_ = new WorkerThread(this);
    if (!watchThread_->launch()) {
        delete watchThread_;
        watchThread_ = nullptr;
        closeVendorLibrary();
        started_.store(false);
        releaseSelfHold();
        return CAPTURE_ERROR;
    }
    moduleStarted(this);
    return CAPTURE_OK;
}

template <class Key>
int32_t ModuleBase<Key>::stop() {
    // From inside any event we deliver: stopping would join or destroy the
    // thread that is making the call. Checked first: the event may come
    // while the host's own stop runs, after it cleared started_.
    if (onPluginThread()) return CAPTURE_WRONG_THREAD;
    if (!started_.load()) return CAPTURE_NOT_STARTED;
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (!started_.load()) return CAPTURE_NOT_STARTED;

    // No reader may be registered from here on, and every registered one is
    // retired: stopped, and never started again. That includes one the watch
    // loop has registered but not yet started, so no capture loop can begin
    // behind the sweep. The readers are retired while the watch loop still
    // runs (a host waiting for an image inside an arrival event is released
    // that way), then the loop is joined.
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        stopping_ = true;
    }
    forEachReader([](ReaderBase& reader) { reader.releaseWaiters(); });
    forEachReader([](ReaderBase& reader) { reader.retire(); });
    started_.store(false);
    moduleStopped(this);
    pacer_.wake();
    watchThread_->join();
    delete watchThread_;
    watchThread_ = nullptr;
    {
        // A vendor notification may still be removing a reader.
        std::unique_lock<std::mutex> lock(registryMutex_);
        registryChanged_.wait(lock, [this] { return removalsInFlight_ == 0; });
    }

    if (!closeVendorLibrary()) {
        releaseSelfHold();
        return CAPTURE_ERROR;
    }

    std::map<Key, Slot> stopped;
    {
        // A removal that the vendor library reported while shutting down owns
        // its slot until it has erased it: let it finish first.
        std::unique_lock<std::mutex> lock(registryMutex_);
        registryChanged_.wait(lock, [this] {
            if (removalsInFlight_ != 0) return false;
            for (const auto& entry : readers_)
                if (entry.second.users != 0) return false;
            return true;
        });
        stopped.swap(readers_);
    }
    for (auto& entry : stopped) entry.second.reader.reset();
    releaseSelfHold();
    return CAPTURE_OK;
}

template <class Key>
int32_t ModuleBase<Key>::run() {
    prepareWatch();
    // A listing can fail for a moment (a hub resetting, a busy bus): the loop
    // goes on, pausing longer while the failures last, and returns to the
    // brand's pace after the first listing that works.
    int failurePauseMs = timing_.failurePauseMs;
    while (started_.load()) {
        const auto passBegan = std::chrono::steady_clock::now();
        // Whatever the listing says: such a reader can serve nobody.
        retireReplacedReaders();
        if (!scanDevices()) {
            pacer_.pause(failurePauseMs);
            failurePauseMs = std::min(2 * failurePauseMs, WATCH_FAILURE_PAUSE_MAX_MS);
            continue;
        }
        failurePauseMs = timing_.failurePauseMs;
        int pauseMs = timing_.passIntervalMs;
        if (timing_.minPassPeriodMs > 0) {
            const auto elapsed = std::chrono::steady_clock::now() - passBegan;
            const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
            pauseMs = std::max(pauseMs, timing_.minPassPeriodMs - int(std::min<int64_t>(elapsedMs, INT32_MAX)));
        }
        pacer_.pause(pauseMs);
    }
    return 0;
}

template <class Key>
int32_t ModuleBase<Key>::freeReaderNumber(const std::string& prefix, int32_t preferred) const {
    std::set<std::string> taken;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        for (const auto& entry : readers_)
            if (!entry.second.hidden) taken.insert(entry.second.reader->readerName());
        taken.insert(leavingNames_.begin(), leavingNames_.end());
    }
    if (taken.count(prefix + std::to_string(preferred)) == 0) return preferred;
    int32_t number = 0;
    while (taken.count(prefix + std::to_string(number)) != 0) ++number;
    return number;
}

template <class Key>
void ModuleBase<Key>::readerAdded(const Key& key, std::unique_ptr<ReaderBase> reader) {
    // A reader whose device comes back with another geometry is retired by
    // the next pass, which the notice brings forward.
    reader->onReplaced([this] { pacer_.hurry(); });
    Slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        if (stopping_ || readers_.count(key) != 0) return;
        slot = &readers_[key];
        slot->reader = std::move(reader);
        slot->users = 1;
    }
    // A reader whose thread fails to start stays registered, and is
    // announced: its removal will be too. One that the module's stop retired
    // before it could start is not: stop reports nothing of its end.
    bool announce = true;
    if (slot->reader->start(callback_.load()) != CAPTURE_OK) {
        std::lock_guard<std::mutex> lock(registryMutex_);
        announce = !stopping_ || slot->claimed;
    }
    if (announce) emit(EVENT_READER_ADDED, slot->reader->fullName());
    unpin(slot);
}

template <class Key>
void ModuleBase<Key>::retireReplacedReaders() {
    std::vector<Key> replaced;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        for (const auto& entry : readers_)
            if (!entry.second.claimed && entry.second.reader->replaced()) replaced.push_back(entry.first);
    }
    for (const Key& key : replaced) readerRemoved(key);
}

template <class Key>
bool ModuleBase<Key>::readerRemoved(const Key& key) {
    Slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        auto found = readers_.find(key);
        if (found == readers_.end() || found->second.claimed) return false;
        slot = &found->second;
        slot->claimed = true;
        ++slot->users;
        ++removalsInFlight_;
        leavingNames_.insert(slot->reader->readerName());
    }
    // Retired, not only stopped: readerAdded may be about to start it.
    slot->reader->retire();
    char fullName[FULL_NAME_SIZE + 2] = {};
    std::strncpy(fullName, slot->reader->fullName(), sizeof fullName - 1);
    const std::string readerName = slot->reader->readerName();

    std::unique_ptr<ReaderBase> reader;
    {
        std::unique_lock<std::mutex> lock(registryMutex_);
        slot->hidden = true;
        --slot->users;
        registryChanged_.wait(lock, [slot] { return slot->users == 0; });
        reader = std::move(slot->reader);
        readers_.erase(key);
    }
    // The reader outlives its announcement: a host may still read the
    // ReaderInfo texts it was lent while it handles the event.
    emit(EVENT_READER_REMOVED, fullName);
    {
        // The removal is out: the name is free for a new reader at once, not
        // only once this one has been destroyed.
        std::lock_guard<std::mutex> lock(registryMutex_);
        leavingNames_.erase(leavingNames_.find(readerName));
    }
    reader.reset();
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        --removalsInFlight_;
    }
    registryChanged_.notify_all();
    return true;
}

template <class Key>
typename ModuleBase<Key>::Slot* ModuleBase<Key>::pinByFullName(const char* fullName) {
    if (fullName == nullptr) return nullptr;
    const char* blank = std::strchr(fullName, ' ');
    if (blank == nullptr) return nullptr;
    const char* wanted = blank + 1;
    std::lock_guard<std::mutex> lock(registryMutex_);
    for (auto& entry : readers_) {
        Slot& slot = entry.second;
        if (!slot.hidden && std::strcmp(slot.reader->readerName(), wanted) == 0) {
            ++slot.users;
            return &slot;
        }
    }
    return nullptr;
}

template <class Key>
void ModuleBase<Key>::unpin(Slot* slot) {
    bool idle;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        idle = --slot->users == 0;
    }
    if (idle) registryChanged_.notify_all();
}

}  // namespace olm

#endif
