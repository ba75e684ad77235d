// The simulated SecuGen vendor library: CreateSGFPMObject and the vendor
// object of SecugenVendor.h, on the simulator core's device registry, plus
// the eight control functions.
//
// Devices are named "<id>" or "<id>:<kind>" (id and kind 0..4294967295).
// Defaults for 0 in olmsimAttach: 260 x 300 pixels at 500 dpi. A device
// attached without a kind has kind 4.
//
// Simulated behaviour of the object's operations (failures answer one of the
// non-zero results below; an injected failure answers SIM_INJECTED and does
// nothing else):
// - CreateSGFPMObject: a new object in *object; null object pointer: failure.
// - destroy (position 0): releases the object; only flag 1 is accepted, any
//   other fails and keeps the object. When it fails the object stays alive;
//   the library releases such objects when it is unloaded.
// - setDeviceKind (2): remembers the kind; any value is accepted.
// - initialise (3): accepts only 260, 300 and 500, which make the object a
//   listing object.
// - listDevices (5): listing objects only. The attached devices in attach
//   order: kind at byte 0, id at byte 4, bytes 8-27 zero. The array belongs
//   to the object and is replaced by its next listing.
// - openDevice (6): needs a kind set with setDeviceKind and an attached device
//   with that id and that kind. The object then holds that attachment: after
//   a detach its operations fail, also when the same id is attached again.
//   Opening again replaces the open device.
// - closeDevice (7): fails when nothing is open.
// - getDeviceRecord (8): the open device's geometry (width at byte 28, height
//   at 32, dpi at 48, everything else zero); fails when it is gone.
// - grabImage (12): copies the device's current frame (width * height bytes:
//   the placed pixels, a synthetic print, or the empty background); fails
//   when nothing is open, the device is gone or the buffer is null.
// - the placeholder positions answer SIM_NOT_SUPPORTED and count nothing.
// Each object guards its own state, so no order or interleaving of calls
// crashes the library; calling an object after destroying it is the caller's
// fault, as with any freed memory.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "SecugenVendor.h"
#include "SimulatorCore.h"

namespace {

constexpr int DEFAULT_WIDTH = 260;
constexpr int DEFAULT_HEIGHT = 300;
constexpr int DEFAULT_DPI = 500;
constexpr uint32_t DEFAULT_KIND = 4;

// Results of the simulated library.
constexpr int32_t SIM_INJECTED = 1;       // olmsimFail asked for it
constexpr int32_t SIM_NOT_SUPPORTED = 2;  // a placeholder position
constexpr int32_t SIM_INVALID_ARGUMENT = 3;
constexpr int32_t SIM_WRONG_STATE = 4;  // not initialised, no kind, nothing open
constexpr int32_t SIM_NO_DEVICE = 5;    // no such device, or it is gone
constexpr int32_t SIM_NO_MEMORY = 6;

// Operation ids: indices into the registry's operation names.
enum Operation : int {
    OP_CREATE,
    OP_DESTROY,
    OP_SET_KIND,
    OP_INITIALISE,
    OP_LIST,
    OP_OPEN,
    OP_CLOSE,
    OP_RECORD,
    OP_GRAB,
};

olmsim::DeviceRegistry& registry() {
    static olmsim::DeviceRegistry r({olmsim::Brand::Secugen,
                                     {DEFAULT_WIDTH, DEFAULT_HEIGHT, DEFAULT_DPI},
                                     {"CreateSGFPMObject", "op0", "op2", "op3", "op5", "op6", "op7", "op8", "op12"},
                                     DEFAULT_KIND,
                                     {}});
    return r;
}

class SimulatedObject final : public SecugenVendorObject {
public:
    int32_t destroy(int32_t flags) override;

    int32_t setDeviceKind(int32_t kind) override {
        if (registry().enter(OP_SET_KIND)) return SIM_INJECTED;
        std::lock_guard<std::mutex> lock(mutex_);
        kind_ = kind;
        kindSet_ = true;
        return SECUGEN_OK;
    }

    int32_t initialise(int32_t first, int32_t second, int32_t third) override {
        if (registry().enter(OP_INITIALISE)) return SIM_INJECTED;
        if (first != SECUGEN_INIT_FIRST || second != SECUGEN_INIT_SECOND || third != SECUGEN_INIT_THIRD)
            return SIM_INVALID_ARGUMENT;
        std::lock_guard<std::mutex> lock(mutex_);
        initialised_ = true;
        return SECUGEN_OK;
    }

    int32_t listDevices(int32_t* count, SecugenDeviceEntry** entries) override {
        if (registry().enter(OP_LIST)) return SIM_INJECTED;
        if (count == nullptr || entries == nullptr) return SIM_INVALID_ARGUMENT;
        try {
            const std::vector<olmsim::DeviceInfo> devices = registry().devices();
            const size_t n = std::min<size_t>(devices.size(), INT32_MAX);
            std::vector<SecugenDeviceEntry> list(n);
            for (size_t i = 0; i < n; ++i) {
                std::memset(&list[i], 0, sizeof list[i]);
                list[i].kind = int32_t(devices[i].identity.kind);
                list[i].id = uint32_t(devices[i].identity.number);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (!initialised_) return SIM_WRONG_STATE;
            list_.swap(list);
            *count = int32_t(list_.size());
            *entries = list_.data();
            return SECUGEN_OK;
        } catch (...) {
            return SIM_NO_MEMORY;
        }
    }

    int32_t openDevice(uint32_t id) override {
        if (registry().enter(OP_OPEN)) return SIM_INJECTED;
        olmsim::DeviceInfo device;
        const bool found = registry().findByNumber(id, &device);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!kindSet_) return SIM_WRONG_STATE;
        if (!found || int32_t(device.identity.kind) != kind_) return SIM_NO_DEVICE;
        open_ = true;
        serial_ = device.serial;
        geometry_ = device.geometry;
        return SECUGEN_OK;
    }

    int32_t closeDevice() override {
        if (registry().enter(OP_CLOSE)) return SIM_INJECTED;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return SIM_WRONG_STATE;
        open_ = false;
        return SECUGEN_OK;
    }

    int32_t getDeviceRecord(SecugenDeviceRecord* record) override {
        if (registry().enter(OP_RECORD)) return SIM_INJECTED;
        if (record == nullptr) return SIM_INVALID_ARGUMENT;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return SIM_WRONG_STATE;
        if (!registry().isAttached(serial_)) return SIM_NO_DEVICE;
        std::memset(record, 0, sizeof *record);
        record->imageWidth = geometry_.width;
        record->imageHeight = geometry_.height;
        record->imageResolution = geometry_.dpi;
        return SECUGEN_OK;
    }

    int32_t grabImage(uint8_t* buffer) override {
        if (registry().enter(OP_GRAB)) return SIM_INJECTED;
        if (buffer == nullptr) return SIM_INVALID_ARGUMENT;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return SIM_WRONG_STATE;
        const size_t bytes = size_t(geometry_.width) * size_t(geometry_.height);
        return registry().copyFrame(serial_, buffer, bytes) ? SECUGEN_OK : SIM_NO_DEVICE;
    }

    int32_t placeholder1() override { return SIM_NOT_SUPPORTED; }
    int32_t placeholder4() override { return SIM_NOT_SUPPORTED; }
    int32_t placeholder9() override { return SIM_NOT_SUPPORTED; }
    int32_t placeholder10() override { return SIM_NOT_SUPPORTED; }
    int32_t placeholder11() override { return SIM_NOT_SUPPORTED; }

private:
    // Guards every field below against calls from several threads at once.
    std::mutex mutex_;
    bool initialised_ = false;  // initialise succeeded: a listing object
    bool kindSet_ = false;
    int32_t kind_ = 0;
    bool open_ = false;
    uint64_t serial_ = 0;  // the open attachment
    olmsim::Geometry geometry_;
    std::vector<SecugenDeviceEntry> list_;  // the last listing, lent to the caller
};

// Every object the library has created and not yet destroyed. Any thread.
class LiveObjects {
public:
    void add(std::unique_ptr<SimulatedObject> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        objects_.push_back(std::move(object));
    }
    // Destroys the object, outside the lock.
    void destroy(SimulatedObject* object) {
        std::unique_ptr<SimulatedObject> gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found =
                std::find_if(objects_.begin(), objects_.end(),
                             [object](const std::unique_ptr<SimulatedObject>& o) { return o.get() == object; });
            if (found == objects_.end()) return;
            gone = std::move(*found);
            objects_.erase(found);
        }
    }

private:
    std::mutex mutex_;  // guards objects_
    std::vector<std::unique_ptr<SimulatedObject>> objects_;
};

LiveObjects& liveObjects() {
    static LiveObjects objects;
    return objects;
}

// The library's state is made when the library is loaded, before a plug-in
// that uses it is started: a plug-in's exit handler, made at its first start,
// then runs (and stops its threads) before this state is destroyed.
[[maybe_unused]] const bool kStateMadeAtLoad = (registry(), liveObjects(), true);

int32_t SimulatedObject::destroy(int32_t flags) {
    if (registry().enter(OP_DESTROY)) return SIM_INJECTED;
    if (flags != SECUGEN_DESTROY_FREE) return SIM_INVALID_ARGUMENT;
    liveObjects().destroy(this);  // this is gone from here on
    return SECUGEN_OK;
}

}  // namespace

OLMSIM_DEFINE_CONTROL_INTERFACE(registry());

extern "C" int32_t CreateSGFPMObject(SecugenVendorObject** object) {
    if (registry().enter(OP_CREATE)) return SIM_INJECTED;
    if (object == nullptr) return SIM_INVALID_ARGUMENT;
    std::unique_ptr<SimulatedObject> created(new (std::nothrow) SimulatedObject());
    if (!created) return SIM_NO_MEMORY;
    SimulatedObject* raw = created.get();
    try {
        liveObjects().add(std::move(created));
    } catch (...) {
        return SIM_NO_MEMORY;
    }
    *object = raw;
    return SECUGEN_OK;
}
