// The simulated Nitgen vendor library: the eight NBioAPI_* functions of the
// plug-in's binding, built on the simulator core, and the control interface.
//
// What it simulates:
// - Default geometry (0 in olmsimAttach): 248 x 292 pixels at 500 dpi.
// - Model texts. A device's description record carries a model text that
//   follows from its dpi, so that a test can attach devices of different
//   models through olmsimAttach:
//       dpi up to 500 (the default)  "Sim Model A"
//       501 to 999                   "Sim Model B"
//       1000 and above               "Sim Model C Extended Resolution"
//   The last one is 31 characters, longer than a reader's model text may be.
// - Handles. Every successful NBioAPI_Init opens a new handle; the others
//   refuse a handle that is not open (NITGEN_ERROR_INVALID_HANDLE).
//   NBioAPI_Terminate closes the handle, its open devices and its
//   enumeration results.
// - NBioAPI_EnumerateDeviceEx takes about 10 ms, like a USB query, whether it
//   succeeds or not; olmsimSet("enumerate-ms", n) makes it n ms (0: at once,
//   a negative value counts as 0). It lists the attached devices in attach order, device 0
//   included, with one description record each. The two arrays belong to
//   the handle and stay valid until the next enumeration on it or
//   NBioAPI_Terminate; with no device attached both pointers are null.
// - Devices. NBioAPI_OpenDevice opens an attached device on a handle; any
//   number of devices may be open on one handle at once. NBioAPI_CheckFinger
//   and NBioAPI_Capture name no device: they act on the device opened last on
//   that handle, whichever thread opened it, as long as it is still open
//   (otherwise they fail with NITGEN_ERROR_DEVICE_NOT_OPENED). Once a device
//   is detached, calls on it fail with NITGEN_ERROR_DEVICE_NOT_FOUND.
// - NBioAPI_Capture takes only purpose 6, time-out -1 and a capture-options
//   record exactly as the plug-in's documents give it (length 96, version 1,
//   reserved fields 0, an image handler of kind 0 first and an empty handler
//   of kind 1 second); anything else fails with
//   NITGEN_ERROR_INVALID_PARAMETER before any handler runs.
// - NBioAPI_Capture waits for no finger: it takes the device's current frame
//   (the placed finger or the empty sensor) and, before it returns 0, calls
//   the image handler of the capture options on the calling thread with
//   valid 1, that frame and status 0. Both result slots are set to 0, so
//   there is nothing to release. A capture on a gone device calls no handler.
// - Failure injection (olmsimFail): a failing call does nothing and returns
//   NITGEN_ERROR_FAILED, except NBioAPI_Capture, which still reports to the
//   image handler, as a library that tells its handler about a failed
//   capture: the record holds the frame and status
//   NITGEN_ERROR_CAPTURE_FAILED, a record the plug-in must refuse; then it
//   returns NITGEN_ERROR_FAILED.
// No lock of this file or of the core is held while the image handler runs.
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "NitgenVendor.h"
#include "SimulatorCore.h"

namespace {

constexpr NitgenResult NITGEN_ERROR_FAILED = 0x0001;
constexpr NitgenResult NITGEN_ERROR_INVALID_HANDLE = 0x0002;
constexpr NitgenResult NITGEN_ERROR_INVALID_POINTER = 0x0003;
constexpr NitgenResult NITGEN_ERROR_INVALID_PARAMETER = 0x0004;
constexpr NitgenResult NITGEN_ERROR_DEVICE_NOT_FOUND = 0x0101;
constexpr NitgenResult NITGEN_ERROR_DEVICE_NOT_OPENED = 0x0102;
constexpr NitgenResult NITGEN_ERROR_CAPTURE_FAILED = 0x0201;

// Settings (olmsimSet), in the order given to the registry.
enum Setting { SET_ENUMERATE_MS };
constexpr long kDefaultEnumerationMs = 10;

enum Operation {
    OP_INIT,
    OP_TERMINATE,
    OP_ENUMERATE,
    OP_OPEN,
    OP_CLOSE,
    OP_DEVICE_INFO,
    OP_CHECK_FINGER,
    OP_CAPTURE,
};

olmsim::DeviceRegistry& registry() {
    static olmsim::DeviceRegistry instance(
        {olmsim::Brand::Nitgen,
         {248, 292, 500},
         {"NBioAPI_Init", "NBioAPI_Terminate", "NBioAPI_EnumerateDeviceEx", "NBioAPI_OpenDevice", "NBioAPI_CloseDevice",
          "NBioAPI_GetDeviceInfo", "NBioAPI_CheckFinger", "NBioAPI_Capture"},
         0,
         {{"enumerate-ms", kDefaultEnumerationMs}}});
    return instance;
}

const char* modelFor(int dpi) {
    if (dpi <= 500) return "Sim Model A";
    if (dpi < 1000) return "Sim Model B";
    return "Sim Model C Extended Resolution";
}

// The handles of the library and what each holds. Thread-safe: any function
// may be called from any thread.
class Handles {
public:
    NitgenResult init(NitgenHandle* handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        const NitgenHandle opened = nextHandle_++;
        handles_[opened];
        *handle = opened;
        return NITGEN_OK;
    }

    NitgenResult terminate(NitgenHandle handle) {
        State gone;  // released after the lock
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = handles_.find(handle);
        if (found == handles_.end()) return NITGEN_ERROR_INVALID_HANDLE;
        gone = std::move(found->second);
        handles_.erase(found);
        return NITGEN_OK;
    }

    NitgenResult enumerate(NitgenHandle handle, uint32_t* count, NitgenDeviceId** ids,
                           NitgenDeviceDescription** descriptions) {
        std::vector<NitgenDeviceId> listed;
        std::vector<NitgenDeviceDescription> described;
        for (const olmsim::DeviceInfo& device : registry().devices()) {
            NitgenDeviceDescription record{};
            record.deviceId = NitgenDeviceId(device.identity.number);
            std::strncpy(record.model, modelFor(device.geometry.dpi), sizeof record.model - 1);
            listed.push_back(record.deviceId);
            described.push_back(record);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = handles_.find(handle);
        if (found == handles_.end()) return NITGEN_ERROR_INVALID_HANDLE;
        State& state = found->second;
        // The previous results are released here; the caller was told they
        // last only until this call.
        state.ids.swap(listed);
        state.descriptions.swap(described);
        *count = uint32_t(state.ids.size());
        *ids = state.ids.empty() ? nullptr : state.ids.data();
        *descriptions = state.descriptions.empty() ? nullptr : state.descriptions.data();
        return NITGEN_OK;
    }

    NitgenResult open(NitgenHandle handle, NitgenDeviceId device) {
        olmsim::DeviceInfo info;
        if (!registry().findByNumber(device, &info)) return NITGEN_ERROR_DEVICE_NOT_FOUND;
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = handles_.find(handle);
        if (found == handles_.end()) return NITGEN_ERROR_INVALID_HANDLE;
        State& state = found->second;
        state.open[device] = info.serial;
        state.lastOpened = device;
        state.anyOpened = true;
        return NITGEN_OK;
    }

    NitgenResult close(NitgenHandle handle, NitgenDeviceId device) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = handles_.find(handle);
        if (found == handles_.end()) return NITGEN_ERROR_INVALID_HANDLE;
        State& state = found->second;
        if (state.open.erase(device) == 0) return NITGEN_ERROR_DEVICE_NOT_OPENED;
        return NITGEN_OK;
    }

    // The attachment behind an open device of the handle.
    NitgenResult openedDevice(NitgenHandle handle, NitgenDeviceId device, uint64_t* serial) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = handles_.find(handle);
        if (found == handles_.end()) return NITGEN_ERROR_INVALID_HANDLE;
        auto opened = found->second.open.find(device);
        if (opened == found->second.open.end()) return NITGEN_ERROR_DEVICE_NOT_OPENED;
        *serial = opened->second;
        return NITGEN_OK;
    }

    // The attachment that calls naming no device act on (see the top).
    NitgenResult currentDevice(NitgenHandle handle, uint64_t* serial) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = handles_.find(handle);
        if (found == handles_.end()) return NITGEN_ERROR_INVALID_HANDLE;
        const State& state = found->second;
        if (state.anyOpened) {
            auto opened = state.open.find(state.lastOpened);
            if (opened != state.open.end()) {
                *serial = opened->second;
                return NITGEN_OK;
            }
        }
        return NITGEN_ERROR_DEVICE_NOT_OPENED;
    }

private:
    struct State {
        std::vector<NitgenDeviceId> ids;                    // last enumeration
        std::vector<NitgenDeviceDescription> descriptions;  // last enumeration
        std::map<NitgenDeviceId, uint64_t> open;            // open device -> attachment serial
        NitgenDeviceId lastOpened = 0;
        bool anyOpened = false;
    };

    // Guards handles_ and nextHandle_. Held only for short look-ups: never
    // while the enumeration waits or a handler runs.
    mutable std::mutex mutex_;
    std::map<NitgenHandle, State> handles_;
    NitgenHandle nextHandle_ = 1;
};

Handles& handles() {
    static Handles instance;
    return instance;
}

// The library's state is made when the library is loaded, before a plug-in
// that uses it is started: a plug-in's exit handler, made at its first start,
// then runs (and stops its threads) before this state is destroyed.
[[maybe_unused]] const bool kStateMadeAtLoad = (registry(), handles(), true);

template <typename Body>
NitgenResult guarded(Body&& body) noexcept {
    return olmsim::detail::guarded(NITGEN_ERROR_FAILED, std::forward<Body>(body));
}

}  // namespace

OLMSIM_DEFINE_CONTROL_INTERFACE(registry());

NITGEN_API NitgenResult NBioAPI_Init(NitgenHandle* handle) {
    return guarded([&] {
        if (registry().enter(OP_INIT)) return NITGEN_ERROR_FAILED;
        if (handle == nullptr) return NITGEN_ERROR_INVALID_POINTER;
        return handles().init(handle);
    });
}

NITGEN_API NitgenResult NBioAPI_Terminate(NitgenHandle handle) {
    return guarded([&] {
        if (registry().enter(OP_TERMINATE)) return NITGEN_ERROR_FAILED;
        return handles().terminate(handle);
    });
}

NITGEN_API NitgenResult NBioAPI_EnumerateDeviceEx(NitgenHandle handle, uint32_t* count, NitgenDeviceId** ids,
                                                  NitgenDeviceDescription** descriptions) {
    return guarded([&] {
        const bool failing = registry().enter(OP_ENUMERATE);
        const long waitMs = registry().setting(SET_ENUMERATE_MS);
        if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        if (failing) return NITGEN_ERROR_FAILED;
        if (count == nullptr || ids == nullptr || descriptions == nullptr) return NITGEN_ERROR_INVALID_POINTER;
        return handles().enumerate(handle, count, ids, descriptions);
    });
}

NITGEN_API NitgenResult NBioAPI_OpenDevice(NitgenHandle handle, NitgenDeviceId device) {
    return guarded([&] {
        if (registry().enter(OP_OPEN)) return NITGEN_ERROR_FAILED;
        return handles().open(handle, device);
    });
}

NITGEN_API NitgenResult NBioAPI_CloseDevice(NitgenHandle handle, NitgenDeviceId device) {
    return guarded([&] {
        if (registry().enter(OP_CLOSE)) return NITGEN_ERROR_FAILED;
        return handles().close(handle, device);
    });
}

NITGEN_API NitgenResult NBioAPI_GetDeviceInfo(NitgenHandle handle, NitgenDeviceId device, int32_t structureType,
                                              void* info) {
    return guarded([&] {
        if (registry().enter(OP_DEVICE_INFO)) return NITGEN_ERROR_FAILED;
        if (info == nullptr) return NITGEN_ERROR_INVALID_POINTER;
        if (structureType != NITGEN_DEVICE_INFO_TYPE) return NITGEN_ERROR_INVALID_PARAMETER;
        uint64_t serial = 0;
        const NitgenResult opened = handles().openedDevice(handle, device, &serial);
        if (opened != NITGEN_OK) return opened;
        olmsim::DeviceInfo attached;
        if (!registry().findBySerial(serial, &attached)) return NITGEN_ERROR_DEVICE_NOT_FOUND;
        NitgenDeviceInfo record{};
        record.imageWidth = attached.geometry.width;
        record.imageHeight = attached.geometry.height;
        record.resolution = attached.geometry.dpi;
        std::memcpy(info, &record, sizeof record);
        return NITGEN_OK;
    });
}

NITGEN_API NitgenResult NBioAPI_CheckFinger(NitgenHandle handle, int32_t* finger) {
    return guarded([&] {
        if (registry().enter(OP_CHECK_FINGER)) return NITGEN_ERROR_FAILED;
        if (finger == nullptr) return NITGEN_ERROR_INVALID_POINTER;
        uint64_t serial = 0;
        const NitgenResult current = handles().currentDevice(handle, &serial);
        if (current != NITGEN_OK) return current;
        if (!registry().isAttached(serial)) return NITGEN_ERROR_DEVICE_NOT_FOUND;
        *finger = registry().fingerOn(serial) ? 1 : 0;
        return NITGEN_OK;
    });
}

namespace {

// The capture options exactly as the library documents them.
bool wellFormed(const NitgenCaptureOptions& options) {
    const NitgenHandlerEntry& image = options.imageEntry;
    const NitgenHandlerEntry& empty = options.emptyEntry;
    return options.length == sizeof(NitgenCaptureOptions) && options.version == NITGEN_CAPTURE_OPTIONS_VERSION &&
           options.reserved0 == 0 && options.reserved1 == 0 && options.reserved2 == 0 && options.reserved3 == 0 &&
           options.reserved4 == 0 && image.kind == NITGEN_IMAGE_HANDLER && image.padding == 0 &&
           image.handler != nullptr && empty.kind == NITGEN_EMPTY_HANDLER && empty.padding == 0 &&
           empty.handler != nullptr;
}

}  // namespace

NITGEN_API NitgenResult NBioAPI_Capture(NitgenHandle handle, int32_t purpose, uint64_t* resultSlot, int32_t timeout,
                                        uint64_t* auditSlot, NitgenCaptureOptions* options) {
    return guarded([&] {
        const bool failing = registry().enter(OP_CAPTURE);
        if (resultSlot != nullptr) *resultSlot = 0;
        if (auditSlot != nullptr) *auditSlot = 0;
        if (options == nullptr) return NITGEN_ERROR_INVALID_POINTER;
        if (purpose != NITGEN_CAPTURE_PURPOSE || timeout != NITGEN_CAPTURE_DEFAULT_TIMEOUT || !wellFormed(*options))
            return NITGEN_ERROR_INVALID_PARAMETER;
        const NitgenHandlerEntry* entry = &options->imageEntry;
        uint64_t serial = 0;
        const NitgenResult current = handles().currentDevice(handle, &serial);
        if (current != NITGEN_OK) return current;
        const std::shared_ptr<const olmsim::Frame> frame = registry().frame(serial);
        if (!frame) return NITGEN_ERROR_DEVICE_NOT_FOUND;

        const uint32_t status = failing ? NITGEN_ERROR_CAPTURE_FAILED : NITGEN_OK;
        const NitgenImageHandlerRecord record{1, 0, frame->pixels.data(), &status};
        entry->handler(&record, entry->context);
        return failing ? NITGEN_ERROR_FAILED : NITGEN_OK;
    });
}
