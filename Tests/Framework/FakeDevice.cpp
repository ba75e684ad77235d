/*
 * Keeps one process-wide, mutex-guarded record of scripted devices, hook failures, gates and
 * actions, which tests write and the fake brand's hooks read. A hook passes through enter, which
 * logs it, may block it at a gate, runs the test's action and returns the scripted verdict; grab
 * then supplies pixels from the device's frame or stamp. Waiting observers sleep on the same
 * condition variable that new log entries and releases signal. Vendor threads started by detach
 * come back in through enter, so they are joined with the mutex free.
 */
#include "FakeDevice.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace olmtest {

namespace {
constexpr uint8_t LIFTED_VALUE = 200;  // the empty sensor: a uniform frame
}

// The table is indexed by the enumerator's value, so its order must follow Hook: Hook::Grab is 8
// and gives the ninth string.
const char* hookName(Hook hook) {
    static const char* const names[HOOK_COUNT] = {
        "OpenVendor",  "CloseVendor",      "PrepareWatch",    "Scan", "VendorNotification",
        "ReaderBuilt", "PrepareStart",     "OpenDevice",      "Grab", "PlacementImage",
        "CloseDevice", "StopCaptureExtra", "ReaderDestroyed",
    };
    return names[int(hook)];
}

FakeBus& FakeBus::instance() {
    static FakeBus bus;
    return bus;
}

void FakeBus::reset() {
    // Joined before the lock is taken, because a vendor thread needs the mutex in enter. The gates
    // open only further down, so a test that holds VendorNotification must release it before
    // calling reset, or the join never ends.
    joinVendorThreads();
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.clear();
    calls_.clear();
    for (int i = 0; i < HOOK_COUNT; ++i) {
        failures_[i] = 0;
        held_[i] = false;
        actions_[i] = nullptr;
    }
    readers_.clear();
    listener_ = nullptr;
    listenerContext_ = nullptr;
    changed_.notify_all();
}

void FakeBus::attach(int key, const DeviceScript& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device device;
    device.script = script;
    if (device.script.readerName.empty()) device.script.readerName = "FAKE_" + std::to_string(key);
    device.frame.assign(size_t(script.width) * size_t(script.height), LIFTED_VALUE);
    // Attaching a key again replaces the whole device: finger, frame and stamps start over.
    devices_[key] = std::move(device);
}

void FakeBus::detach(int key) {
    void (*listener)(int, void*) = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = devices_.find(key);
        // Detaching an unknown key does nothing, so no second removal is reported.
        if (found == devices_.end()) return;
        const bool notify = found->second.script.removalByNotification;
        devices_.erase(found);
        if (!notify || listener_ == nullptr) return;
        // Copied under the lock and called without it, since the listener may call back into the
        // bus. The device is already erased by then, so a grab during the report fails.
        listener = listener_;
        context = listenerContext_;
    }
    std::thread vendor([this, listener, context, key] {
        enter(Hook::VendorNotification, key);
        listener(key, context);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    vendorThreads_.push_back(std::move(vendor));
}

void FakeBus::place(int key, const std::vector<uint8_t>& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key must be attached: at() throws std::out_of_range otherwise.
    Device& device = devices_.at(key);
    device.frame = frame;
    // Keeps the frame at width * height, 5120 bytes for 64 by 80: a shorter one is padded with the
    // empty-sensor value, a longer one cut.
    device.frame.resize(size_t(device.script.width) * size_t(device.script.height), LIFTED_VALUE);
    device.finger = true;
}

void FakeBus::lift(int key) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device& device = devices_.at(key);
    std::fill(device.frame.begin(), device.frame.end(), LIFTED_VALUE);
    device.finger = false;
}

void FakeBus::fail(Hook hook, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[int(hook)] = times;
}

void FakeBus::hold(Hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_[int(hook)] = true;
}

void FakeBus::release(Hook hook) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_[int(hook)] = false;
    }
    changed_.notify_all();
}

void FakeBus::setAction(Hook hook, std::function<void(int)> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_[int(hook)] = std::move(action);
}

void FakeBus::joinVendorThreads() {
    // Repeats until a pass finds none, because an action run on a vendor thread may detach another
    // device and so add a thread while this one joins.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads.swap(vendorThreads_);
        }
        if (threads.empty()) return;
        for (std::thread& thread : threads) thread.join();
    }
}

bool FakeBus::waitHeld(Hook hook, int key, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& entry : waiting_)
            if (entry.first == hook && (key == ANY_KEY || entry.second == key)) return true;
        return false;
    });
}

int FakeBus::count(Hook hook, int key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(std::count_if(calls_.begin(), calls_.end(), [&](const HookCall& call) {
        return call.hook == hook && (key == ANY_KEY || call.key == key);
    }));
}

// Counts from the last reset, not from this call: to wait for a new entry, pass the current count
// plus one.
bool FakeBus::waitCount(Hook hook, int key, int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        int seen = 0;
        for (const HookCall& call : calls_)
            if (call.hook == hook && (key == ANY_KEY || call.key == key)) ++seen;
        return seen >= n;
    });
}

std::vector<HookCall> FakeBus::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::thread::id FakeBus::threadOf(Hook hook, int key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto call = calls_.rbegin(); call != calls_.rend(); ++call)
        if (call->hook == hook && (key == ANY_KEY || call->key == key)) return call->thread;
    return std::thread::id();
}

int FakeBus::placementStamp(int key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = devices_.find(key);
    return found == devices_.end() ? 0 : found->second.placementStamp;
}

FingerprintReader* FakeBus::reader(int key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = readers_.find(key);
    return found == readers_.end() ? nullptr : found->second;
}

bool FakeBus::enter(Hook hook, int key) {
    std::function<void(int)> action;
    bool ok = true;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Logged before the gate, so count includes an entry that is still blocked there.
        calls_.push_back({hook, key, std::this_thread::get_id(), std::chrono::steady_clock::now()});
        changed_.notify_all();
        if (held_[int(hook)]) {
            waiting_.emplace_back(hook, key);
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_[int(hook)]; });
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), std::make_pair(hook, key)));
        }
        // Read after the gate, so an action or failure set while the hook was held applies to the
        // entry being released.
        action = actions_[int(hook)];
        int& failures = failures_[int(hook)];
        if (failures != 0) {
            ok = false;
            // With fail(hook, 1) the first entry fails and brings the count to 0, and the second
            // succeeds; -1 is never decremented and keeps failing.
            if (failures > 0) --failures;
        }
    }
    // Run without the lock, so the action may itself script the bus. It runs even when the entry
    // is to fail.
    if (action) action(key);
    return ok;
}

std::vector<int> FakeBus::devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> keys;
    for (const auto& entry : devices_) keys.push_back(entry.first);
    return keys;
}

DeviceScript FakeBus::script(int key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = devices_.find(key);
    // A device may be detached between a caller's devices() and this call; the default script it
    // then gets has an empty readerName.
    return found == devices_.end() ? DeviceScript() : found->second.script;
}

bool FakeBus::grab(int key, uint8_t* pixels, size_t size, bool& finger) {
    int stampPauseUs = 0;
    int stamp = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = devices_.find(key);
        if (found == devices_.end()) return false;
        Device& device = found->second;
        finger = device.finger;
        if (device.script.stampFrames) {
            // Runs 1 to 250 and back to 1 (250 % 250 + 1). It is never 0, which below means an
            // unstamped grab.
            device.stamp = device.stamp % 250 + 1;
            stamp = device.stamp;
            stampPauseUs = device.script.stampPauseUs;
        } else {
            std::memcpy(pixels, device.frame.data(), std::min(size, device.frame.size()));
        }
        // Set only when the finger appears, not while it stays, so later grabs of the same
        // placement leave it alone. A lift and a new placement between two grabs count as one
        // placement.
        if (finger && !device.fingerSeen) device.placementStamp = device.stamp;
        device.fingerSeen = finger;
    }
    if (stamp != 0) {
        // Written in two halves, outside the lock, like a sensor's transfer.
        std::memset(pixels, stamp, size / 2);
        if (stampPauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(stampPauseUs));
        std::memset(pixels + size / 2, stamp, size - size / 2);
    }
    return true;
}

void FakeBus::setRemovalListener(void (*listener)(int, void*), void* context) {
    // A report already under way keeps the listener and context it copied, so clearing them here
    // does not end it: the context must live until joinVendorThreads returns.
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
    listenerContext_ = context;
}

void FakeBus::readerBuilt(int key, FingerprintReader* reader) {
    // Entered before registration: while this hook is held, reader(key) does not yet return the
    // new object.
    enter(Hook::ReaderBuilt, key);
    std::lock_guard<std::mutex> lock(mutex_);
    readers_[key] = reader;
}

void FakeBus::readerDestroyed(int key, FingerprintReader* reader) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = readers_.find(key);
        // The pointer is compared so that a late destruction does not unregister a newer reader
        // built for the same key.
        if (found != readers_.end() && found->second == reader) readers_.erase(found);
    }
    // Entered after unregistering, so a test stopped at this gate cannot fetch the dying reader
    // through reader(key).
    enter(Hook::ReaderDestroyed, key);
}

}  // namespace olmtest
