// The scripted fake device behind the test brand: the "vendor library" that
// the fake module's and reader's hooks consult, and that the tests script.
//
// It is a shared library of its own, so that the test programs and the fake
// brand loaded as a plug-in with dlopen see the one FakeBus of the process:
// the plug-in exports nothing but its two entry points, and the tests script
// its devices through this bus instead.
//
// Every hook of the fake brand enters the bus first (FakeBus::enter): the call
// is recorded with its key and thread, waits while a test holds that hook,
// runs the action a test set for it, and fails when a test scripted failures.
//
//   bus.attach(3);                            // the next scan finds device 3
//   bus.place(3, stripedFrame(64, 80));       // a finger with this frame
//   bus.hold(Hook::Grab);                     // capture threads stop in the grab
//   bus.waitHeld(Hook::Grab, 3);              // ... until device 3's is there
//   bus.release(Hook::Grab);
//   bus.fail(Hook::OpenDevice, 1);            // the next open fails
#ifndef OLM_TESTS_FAKE_DEVICE_H
#define OLM_TESTS_FAKE_DEVICE_H

#include <olm/CaptureInterface.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define OLM_FAKE_API __attribute__((visibility("default")))

namespace olmtest {

// The hooks of the fake brand, as recorded by the bus.
enum class Hook {
    OpenVendor,          // module start
    CloseVendor,         // module stop, or start when the watch thread fails
    PrepareWatch,        // watch thread, before the first pass
    Scan,                // watch thread, once per pass
    VendorNotification,  // vendor thread, before it reports a removal
    ReaderBuilt,         // reader construction
    PrepareStart,        // reader start, on the thread calling start
    OpenDevice,          // capture thread
    Grab,                // capture thread, once per capture pass
    PlacementImage,      // capture thread, after a placement, before its image (a failure: no image)
    CloseDevice,         // capture thread, when the loop ends
    StopCaptureExtra,    // the thread calling stopCapture
    ReaderDestroyed,     // reader destruction
};
constexpr int HOOK_COUNT = int(Hook::ReaderDestroyed) + 1;
OLM_FAKE_API const char* hookName(Hook hook);

// Any key, for the observers below.
constexpr int ANY_KEY = -1;
// Generous deadline of every wait: the machines are shared and noisy.
constexpr std::chrono::milliseconds FAKE_WAIT{5000};

// How one attached device presents itself.
struct DeviceScript {
    std::string readerName;  // empty: "FAKE_" and the key
    int32_t width = 64;
    int32_t height = 80;
    int32_t resolution = 500;
    bool recheck = false;       // the reader runs the detector again before EVENT_IMAGE
    int captureIntervalMs = 5;  // the reader's pause after each capture pass
    // The device reports its own removal on a vendor thread when detached
    // (the scan then never removes it), as some vendor libraries do.
    bool removalByNotification = false;
    // Every grab writes a uniform frame of its own number (1 to 250, then
    // again) instead of the placed frame, half of it, then after this pause
    // the rest, so that a copy taken during the write would show two values.
    bool stampFrames = false;
    int stampPauseUs = 0;
    // A failed grab counts as an empty sensor (some brands' verdict) instead
    // of giving no verdict.
    bool failedGrabIsEmpty = false;
};

struct HookCall {
    Hook hook;
    int key;
    std::thread::id thread;
    // When the hook was entered: tests bound the gaps between entries from
    // below, which a slow machine can only widen.
    std::chrono::steady_clock::time_point at;
};

// Thread-safe: tests script it from their thread, the fake brand's hooks run
// on every thread of the plug-in. mutex_ guards everything below; it is never
// held while a hook waits at a gate, runs an action or reports a removal.
class OLM_FAKE_API FakeBus {
public:
    static FakeBus& instance();

    // Forgets every device, failure, gate, action and record; joins the
    // vendor threads that reported removals.
    void reset();

    // ---- Script (tests) ----
    void attach(int key, const DeviceScript& script = DeviceScript());
    // For a device whose removal comes by notification, the report is sent on
    // a new vendor thread; joinVendorThreads waits for it.
    void detach(int key);
    // A finger on the sensor with this frame (width * height bytes), from the
    // next grab on; lift takes it away and leaves a uniform frame.
    void place(int key, const std::vector<uint8_t>& frame);
    void lift(int key);
    // The next `times` entries of the hook fail (any key); -1 for ever, 0 none.
    void fail(Hook hook, int times = -1);
    // While held, every entry of the hook blocks until release.
    void hold(Hook hook);
    void release(Hook hook);
    // Runs inside every entry of the hook, after its gate, on the hook's thread.
    void setAction(Hook hook, std::function<void(int key)> action);
    void joinVendorThreads();

    // ---- Observe (tests) ----
    // True once an entry of the hook (for key, or any) is blocked at its gate.
    bool waitHeld(Hook hook, int key = ANY_KEY, std::chrono::milliseconds timeout = FAKE_WAIT);
    int count(Hook hook, int key = ANY_KEY) const;
    // Waits until the hook has been entered at least n times in all.
    bool waitCount(Hook hook, int key, int n, std::chrono::milliseconds timeout = FAKE_WAIT) const;
    std::vector<HookCall> calls() const;
    // The thread of the latest entry of the hook; a default id if none.
    std::thread::id threadOf(Hook hook, int key = ANY_KEY) const;
    // Stamp of the frame in which the finger last appeared (stampFrames).
    int placementStamp(int key) const;
    // The reader object built for the device, while it exists.
    FingerprintReader* reader(int key) const;

    // ---- Vendor side (the fake brand's hooks) ----
    // Records the entry, waits at the gate, runs the action; false when a
    // failure is scripted.
    bool enter(Hook hook, int key);
    std::vector<int> devices() const;  // attached keys, ascending
    DeviceScript script(int key) const;
    // One grab into pixels (size bytes): false when the device is gone, as
    // for an unplugged sensor; otherwise finger tells whether one lies on it.
    bool grab(int key, uint8_t* pixels, size_t size, bool& finger);
    void setRemovalListener(void (*listener)(int key, void* context), void* context);
    void readerBuilt(int key, FingerprintReader* reader);
    void readerDestroyed(int key, FingerprintReader* reader);

private:
    FakeBus() = default;

    struct Device {
        DeviceScript script;
        bool finger = false;
        std::vector<uint8_t> frame;
        int stamp = 0;            // number of the latest stamped grab
        int placementStamp = 0;   // stamp of the grab in which the finger appeared
        bool fingerSeen = false;  // the latest grab showed the finger
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // any record, gate or release
    std::map<int, Device> devices_;
    std::vector<HookCall> calls_;
    int failures_[HOOK_COUNT] = {};
    bool held_[HOOK_COUNT] = {};
    std::vector<std::pair<Hook, int>> waiting_;  // entries blocked at a gate
    std::function<void(int)> actions_[HOOK_COUNT];
    std::map<int, FingerprintReader*> readers_;
    void (*listener_)(int, void*) = nullptr;
    void* listenerContext_ = nullptr;
    std::vector<std::thread> vendorThreads_;
};

}  // namespace olmtest

#endif
