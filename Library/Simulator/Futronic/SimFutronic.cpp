// The simulated Futronic scanner library: the seven scanner functions the
// Futronic plug-in calls, on the simulator core, and the control interface.
//
// What it simulates:
// - Interfaces 0 to 127. ftrScanGetInterfaces reports 0 for every interface
//   with an attached scanner and 1 for every other.
// - Default geometry (0 in olmsimAttach): 320 x 480 pixels at 500 dpi. The
//   plug-in reports 500 dpi itself, whatever the library says.
// - ftrScanOpenDeviceOnInterface opens a handle on the scanner attached at
//   that interface; any number of handles may be open on one interface at a
//   time. A handle belongs to that attachment: once the scanner is detached
//   (or the simulator reset), every call on it fails except
//   ftrScanCloseDevice, which releases it. Handles are never reused.
// - ftrScanGetSerialNumber writes "FS", the interface in three digits and
//   "SIM" (8 characters, "FS003SIM" for interface 3) and its terminator.
// - ftrScanGetImageSize fills width, height, the frame size in bytes and the
//   dpi.
// - ftrScanSetOptions accepts only mask 0x40 with flags 0x40, the one option
//   the simulated scanner knows; anything else fails. The option changes
//   nothing in the frames.
// - ftrScanGetImage2 writes the current frame (width * height bytes) in mode
//   3, the only mode the simulated scanner knows; any other mode fails.
// - Every function counts its calls and fails on demand (olmsimFail with its
//   name). A failing call returns 0 (a null handle for the open) and writes
//   nothing; a failing ftrScanCloseDevice leaves the handle open.
// Nothing here calls back into the plug-in, and no exception leaves it.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "FutronicVendor.h"
#include "SimulatorCore.h"

namespace {

enum Operation {
    OP_GET_INTERFACES,
    OP_OPEN_DEVICE,
    OP_GET_SERIAL_NUMBER,
    OP_CLOSE_DEVICE,
    OP_GET_IMAGE_SIZE,
    OP_SET_OPTIONS,
    OP_GET_IMAGE,
};

constexpr int32_t SUPPORTED_GRAB_MODE = 3;
// The one option bit ftrScanSetOptions accepts, as its mask and its flags.
constexpr uint32_t KNOWN_OPTION = 0x40;

olmsim::DeviceRegistry& registry() {
    // The operation names are listed in the order of Operation.
    static olmsim::DeviceRegistry r(
        {olmsim::Brand::Futronic,
         {320, 480, 500},
         {"ftrScanGetInterfaces", "ftrScanOpenDeviceOnInterface", "ftrScanGetSerialNumber", "ftrScanCloseDevice",
          "ftrScanGetImageSize", "ftrScanSetOptions", "ftrScanGetImage2"},
         0,
         {}});
    return r;
}

// One open handle.
struct OpenDevice {
    uint64_t attachment = 0;  // the registry's serial of the attachment it was opened on
    uint32_t options = 0;
};

// The open handles. A handle is a number that never repeats, shown as a
// pointer; it is looked up here on every call, so a stale or foreign handle
// is refused rather than followed. Thread-safe.
class HandleTable {
public:
    FtrHandle open(uint64_t attachment) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uintptr_t token = next_++;
        handles_[token] = OpenDevice{attachment, 0};
        return reinterpret_cast<FtrHandle>(token);
    }
    // The handle's attachment, if the handle is open and its scanner attached.
    bool live(FtrHandle handle, uint64_t* attachment) const {
        uint64_t found = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto entry = handles_.find(reinterpret_cast<uintptr_t>(handle));
            if (entry == handles_.end()) return false;
            found = entry->second.attachment;
        }
        if (!registry().isAttached(found)) return false;
        *attachment = found;
        return true;
    }
    void setOptions(FtrHandle handle, uint32_t mask, uint32_t flags) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto entry = handles_.find(reinterpret_cast<uintptr_t>(handle));
        if (entry != handles_.end()) entry->second.options = (entry->second.options & ~mask) | (flags & mask);
    }
    bool close(FtrHandle handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        return handles_.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
    }

private:
    mutable std::mutex mutex_;  // guards handles_ and next_
    std::map<uintptr_t, OpenDevice> handles_;
    uintptr_t next_ = 0x1000;  // far from null
};

HandleTable& handles() {
    static HandleTable table;
    return table;
}

// The library's state is made when the library is loaded, before a plug-in
// that uses it is started: a plug-in's exit handler, made at its first start,
// then runs (and stops its threads) before this state is destroyed.
[[maybe_unused]] const bool kStateMadeAtLoad = (registry(), handles(), true);

}  // namespace

OLMSIM_DEFINE_CONTROL_INTERFACE(registry());

extern "C" {

OLMSIM_EXPORT int32_t ftrScanGetInterfaces(int32_t* states) {
    return olmsim::detail::guarded(int32_t(0), [&]() -> int32_t {
        if (registry().enter(OP_GET_INTERFACES) || states == nullptr) return 0;
        int32_t list[FTR_INTERFACE_COUNT];
        for (int32_t& state : list) state = FTR_INTERFACE_EMPTY;
        for (const olmsim::DeviceInfo& device : registry().devices())
            if (device.identity.number < uint64_t(FTR_INTERFACE_COUNT))
                list[device.identity.number] = FTR_INTERFACE_ATTACHED;
        std::memcpy(states, list, sizeof list);
        return 1;
    });
}

OLMSIM_EXPORT FtrHandle ftrScanOpenDeviceOnInterface(int32_t interfaceIndex) {
    return olmsim::detail::guarded(FtrHandle(nullptr), [&]() -> FtrHandle {
        if (registry().enter(OP_OPEN_DEVICE) || interfaceIndex < 0 || interfaceIndex >= FTR_INTERFACE_COUNT)
            return nullptr;
        olmsim::DeviceInfo device;
        if (!registry().findByNumber(uint64_t(interfaceIndex), &device)) return nullptr;
        return handles().open(device.serial);
    });
}

OLMSIM_EXPORT int32_t ftrScanGetSerialNumber(FtrHandle handle, char* serial) {
    return olmsim::detail::guarded(int32_t(0), [&]() -> int32_t {
        if (registry().enter(OP_GET_SERIAL_NUMBER) || serial == nullptr) return 0;
        uint64_t attachment = 0;
        olmsim::DeviceInfo device;
        if (!handles().live(handle, &attachment) || !registry().findBySerial(attachment, &device)) return 0;
        char text[FTR_SERIAL_BUFFER_SIZE];
        std::snprintf(text, sizeof text, "FS%03uSIM", unsigned(device.identity.number));
        std::memcpy(serial, text, sizeof text);
        return 1;
    });
}

OLMSIM_EXPORT int32_t ftrScanCloseDevice(FtrHandle handle) {
    return olmsim::detail::guarded(int32_t(0), [&]() -> int32_t {
        if (registry().enter(OP_CLOSE_DEVICE)) return 0;
        return handles().close(handle) ? 1 : 0;
    });
}

OLMSIM_EXPORT int32_t ftrScanGetImageSize(FtrHandle handle, FtrImageSize* size) {
    return olmsim::detail::guarded(int32_t(0), [&]() -> int32_t {
        if (registry().enter(OP_GET_IMAGE_SIZE) || size == nullptr) return 0;
        uint64_t attachment = 0;
        olmsim::DeviceInfo device;
        if (!handles().live(handle, &attachment) || !registry().findBySerial(attachment, &device)) return 0;
        size->width = device.geometry.width;
        size->height = device.geometry.height;
        size->imageSize = device.geometry.width * device.geometry.height;
        size->dpi = device.geometry.dpi;
        return 1;
    });
}

OLMSIM_EXPORT int32_t ftrScanSetOptions(FtrHandle handle, uint32_t mask, uint32_t flags) {
    return olmsim::detail::guarded(int32_t(0), [&]() -> int32_t {
        if (registry().enter(OP_SET_OPTIONS)) return 0;
        if (mask != KNOWN_OPTION || flags != KNOWN_OPTION) return 0;
        uint64_t attachment = 0;
        if (!handles().live(handle, &attachment)) return 0;
        handles().setOptions(handle, mask, flags);
        return 1;
    });
}

OLMSIM_EXPORT int32_t ftrScanGetImage2(FtrHandle handle, int32_t mode, uint8_t* pixels) {
    return olmsim::detail::guarded(int32_t(0), [&]() -> int32_t {
        if (registry().enter(OP_GET_IMAGE) || mode != SUPPORTED_GRAB_MODE || pixels == nullptr) return 0;
        uint64_t attachment = 0;
        olmsim::DeviceInfo device;
        if (!handles().live(handle, &attachment) || !registry().findBySerial(attachment, &device)) return 0;
        const size_t bytes = size_t(device.geometry.width) * size_t(device.geometry.height);
        return registry().copyFrame(attachment, pixels, bytes) ? 1 : 0;
    });
}

}  // extern "C"
