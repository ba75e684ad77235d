// A plug-in that breaks one promise of the host contract, for the tests of
// olm-capture check: the test brand's module behind a wrapper that does one
// thing wrong, chosen when the plug-in is built (OLM_BROKEN_PROMISE):
//
//   ThirdExport        exports a third function besides the two entry points
//   SecondStart        a second start from a host thread answers CAPTURE_OK
//   CallerThread       stopCapture with a finger on the sensor announces the
//                      end of the placement at once, on the thread that called,
//                      instead of on the capture thread
//   EarlyTimeout       getImage gives up at half its time-out
//   RemovedUnplaced    a new reader's arrival is followed by an
//                      EVENT_FINGER_REMOVED that no EVENT_FINGER_PLACED preceded
//   StopHangs          stop of a started module never returns
//
// and one that keeps every promise but is slow to begin waiting in getImage,
// so that a placement may reach the reader before the wait does:
//
//   SlowWait           getImage pauses before it waits
//
// Thread affinity as for the wrapped module; relay runs on its threads.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "FakeBrand.h"
#include "FakePlugin.h"
#include "PluginEntry.h"

namespace {

enum class Promise { ThirdExport, SecondStart, CallerThread, EarlyTimeout, RemovedUnplaced, StopHangs, SlowWait };
constexpr std::chrono::milliseconds SLOW_WAIT_PAUSE{500};
constexpr Promise kBroken = Promise(OLM_BROKEN_PROMISE);

class BrokenModule final : public CaptureModule {
public:
    int32_t start(CaptureCallback callback) override {
        host_.store(callback);
        const int32_t code = inner_.start(&BrokenModule::relay);
        if (code == CAPTURE_OK) started_.store(true);
        if (kBroken == Promise::SecondStart && code == CAPTURE_ALREADY_STARTED && !delivering) return CAPTURE_OK;
        return code;
    }
    int32_t stop() override {
        if (kBroken == Promise::StopHangs && started_.load())
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        const int32_t code = inner_.stop();
        if (code == CAPTURE_OK) started_.store(false);
        return code;
    }
    int32_t startCapture(const char* name) override { return inner_.startCapture(name); }
    int32_t stopCapture(const char* name) override {
        const int32_t code = inner_.stopCapture(name);
        if (kBroken == Promise::CallerThread && code == CAPTURE_OK && fingerOn(name, false)) {
            {
                std::lock_guard<std::mutex> lock(fingersMutex_);
                announced_.insert(name);
            }
            CaptureCallback callback = host_.load();
            if (callback != nullptr) callback(EVENT_FINGER_REMOVED, name, nullptr, 0);
        }
        return code;
    }
    int32_t getImage(const char* name, int32_t timeoutMs, ImageRecord* image) override {
        if (kBroken == Promise::EarlyTimeout && timeoutMs > 1) timeoutMs /= 2;
        if (kBroken == Promise::SlowWait) std::this_thread::sleep_for(SLOW_WAIT_PAUSE);
        return inner_.getImage(name, timeoutMs, image);
    }
    int32_t reservedA(const char* name, intptr_t value) override { return inner_.reservedA(name, value); }
    int32_t reservedB(const char* name, intptr_t value) override { return inner_.reservedB(name, value); }
    int32_t getReaderInfo(const char* name, ReaderInfo* info) override { return inner_.getReaderInfo(name, info); }
    int32_t getImageSize(const char* name, int32_t* width, int32_t* height) override {
        return inner_.getImageSize(name, width, height);
    }
    const char* getName() override { return inner_.getName(); }

private:
    static void relay(int32_t event, const char* name, void* data, intptr_t zero) {
        CaptureCallback callback = host_.load();
        if (callback == nullptr) return;
        if (event == EVENT_FINGER_REMOVED) {
            // The end of the placement that stopCapture announced already.
            std::lock_guard<std::mutex> lock(fingersMutex_);
            if (announced_.erase(name) != 0) return;
        }
        delivering = true;
        if (event == EVENT_FINGER_PLACED) fingerOn(name, true);
        if (event == EVENT_FINGER_REMOVED) fingerOn(name, false);
        callback(event, name, data, zero);
        if (kBroken == Promise::RemovedUnplaced && event == EVENT_READER_ADDED)
            callback(EVENT_FINGER_REMOVED, name, nullptr, 0);
        delivering = false;
    }

    // Whether the finger was on the named reader as events told; sets it to now.
    static bool fingerOn(const char* name, bool now) {
        std::lock_guard<std::mutex> lock(fingersMutex_);
        const bool was = fingers_.count(name) != 0;
        if (now)
            fingers_.insert(name);
        else
            fingers_.erase(name);
        return was;
    }

    olmtest::FakeCaptureModule inner_;
    std::atomic<bool> started_{false};  // written by start and stop, read by stop
    static inline std::atomic<CaptureCallback> host_{nullptr};
    // Guards fingers_ and announced_, between the module's threads and the host's.
    static inline std::mutex fingersMutex_;
    static inline std::set<std::string> fingers_;        // readers with a finger on, as events told
    static inline std::set<std::string> announced_;      // readers whose lifting stopCapture announced
    static inline thread_local bool delivering = false;  // this thread is inside relay
};

constexpr olm::UsbPair kSupportedDevices[] = {
    {olmtest::FAKE_VENDOR_ID, olmtest::FAKE_PRODUCT_IDS[0]},
    {olmtest::FAKE_VENDOR_ID, olmtest::FAKE_PRODUCT_IDS[1]},
};

}  // namespace

OLM_CAPTURE_PLUGIN(BrokenModule, kSupportedDevices)

// Exported by the ThirdExport build only (its version script lists it).
extern "C" __attribute__((visibility("default"))) int olmBrokenExtra(void) { return 0; }
