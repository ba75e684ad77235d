// The control interface of a simulated vendor library, over the test brand's
// scripted fake device, so that olm-capture check can drive the test brand
// and the broken plug-ins built on it as it drives a brand's simulator.
// Devices are decimal keys; every copy of this library in a process drives
// the one FakeBus of the process. Any thread may call in.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "SimulatorCore.h"

namespace {

using olmtest::FakeBus;
using olmtest::Hook;

// Geometry of a device attached with 0s: large enough for a synthetic print
// that the finger-presence analysis recognises.
constexpr int DEFAULT_WIDTH = 256;
constexpr int DEFAULT_HEIGHT = 320;
constexpr int DEFAULT_DPI = 500;
constexpr long MAX_KEY = 1000;

std::mutex placementsMutex;  // guards placements
uint64_t placements = 0;     // seeds the synthetic prints

bool parseKey(const char* text, int& key) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > MAX_KEY) return false;
    key = int(value);
    return true;
}

bool attached(int key) {
    for (int known : FakeBus::instance().devices())
        if (known == key) return true;
    return false;
}

bool hookByName(const char* name, Hook& hook) {
    for (int i = 0; i < olmtest::HOOK_COUNT && name != nullptr; ++i) {
        if (std::strcmp(olmtest::hookName(Hook(i)), name) == 0) {
            hook = Hook(i);
            return true;
        }
    }
    return false;
}

}  // namespace

int olmsimAttach(const char* device, int width, int height, int dpi) {
    int key = 0;
    if (!parseKey(device, key) || attached(key) || width < 0 || height < 0 || dpi < 0) return -1;
    olmtest::DeviceScript script;
    script.width = width > 0 ? width : DEFAULT_WIDTH;
    script.height = height > 0 ? height : DEFAULT_HEIGHT;
    script.resolution = dpi > 0 ? dpi : DEFAULT_DPI;
    FakeBus::instance().attach(key, script);
    return 0;
}

int olmsimDetach(const char* device) {
    int key = 0;
    if (!parseKey(device, key) || !attached(key)) return -1;
    FakeBus::instance().detach(key);
    return 0;
}

int olmsimPlace(const char* device, const unsigned char* pixels) {
    int key = 0;
    if (!parseKey(device, key) || !attached(key)) return -1;
    const olmtest::DeviceScript script = FakeBus::instance().script(key);
    std::vector<uint8_t> frame(size_t(script.width) * size_t(script.height));
    if (pixels != nullptr) {
        std::memcpy(frame.data(), pixels, frame.size());
    } else {
        uint64_t seed = 0;
        {
            std::lock_guard<std::mutex> lock(placementsMutex);
            seed = olmsim::frameSeed(std::to_string(key), ++placements);
        }
        olmsim::renderFingerprint(frame.data(), script.width, script.height, script.resolution, seed);
    }
    FakeBus::instance().place(key, frame);
    return 0;
}

int olmsimLift(const char* device) {
    int key = 0;
    if (!parseKey(device, key) || !attached(key)) return -1;
    FakeBus::instance().lift(key);
    return 0;
}

int olmsimFail(const char* operation, int count) {
    Hook hook;
    if (!hookByName(operation, hook)) return -1;
    FakeBus::instance().fail(hook, count);
    return 0;
}

long olmsimCalls(const char* operation) {
    Hook hook;
    if (!hookByName(operation, hook)) return -1;
    return FakeBus::instance().count(hook);
}

void olmsimReset(void) { FakeBus::instance().reset(); }

// The fake device has no settings to change.
int olmsimSet(const char*, long) { return -1; }
