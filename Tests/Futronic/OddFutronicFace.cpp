// A Futronic library for tests only, whose scanners misbehave in ways the
// simulated scanner library never does, so that tests can show what the
// plug-in makes of it. Driven through the usual control interface:
//
// - ftrScanGetInterfaces: 1 for an interface without a scanner; for an
//   attached scanner 0, or 2 (a state that means neither) while a finger lies
//   on it.
// - ftrScanOpenDeviceOnInterface: a handle on the scanner attached there.
// - ftrScanGetSerialNumber: the 9 characters "ODDSERIAL", with no terminator,
//   filling the whole 9-byte buffer.
// - ftrScanCloseDevice: counts the call.
// - ftrScanGetImageSize: the attached width and height, except for a scanner
//   attached with dpi 1 (width 0), 2 (width -320) or 3 (65536 x 65536, more
//   pixels than a 32-bit size holds).
// - ftrScanSetOptions: succeeds on a live handle.
// - ftrScanGetImage2 is not there at all.
#include <cstring>

#include "FutronicVendor.h"
#include "SimulatorCore.h"

namespace {

enum Operation {
    OP_GET_INTERFACES,
    OP_OPEN_DEVICE,
    OP_GET_SERIAL_NUMBER,
    OP_CLOSE_DEVICE,
    OP_GET_IMAGE_SIZE,
    OP_SET_OPTIONS
};

olmsim::DeviceRegistry& registry() {
    static olmsim::DeviceRegistry r({olmsim::Brand::Futronic,
                                     {320, 480, 500},
                                     {"ftrScanGetInterfaces", "ftrScanOpenDeviceOnInterface", "ftrScanGetSerialNumber",
                                      "ftrScanCloseDevice", "ftrScanGetImageSize", "ftrScanSetOptions"},
                                     0,
                                     {}});
    return r;
}

// A handle is the attachment's serial, which is never 0 and never reused.
bool deviceOf(FtrHandle handle, olmsim::DeviceInfo* device) {
    return registry().findBySerial(reinterpret_cast<uintptr_t>(handle), device);
}

}  // namespace

OLMSIM_DEFINE_CONTROL_INTERFACE(registry());

extern "C" {

OLMSIM_EXPORT int32_t ftrScanGetInterfaces(int32_t* states) {
    return olmsim::detail::guarded(int32_t(0), [&]() -> int32_t {
        if (registry().enter(OP_GET_INTERFACES) || states == nullptr) return 0;
        for (int i = 0; i < FTR_INTERFACE_COUNT; ++i) states[i] = FTR_INTERFACE_EMPTY;
        for (const olmsim::DeviceInfo& device : registry().devices())
            states[device.identity.number] = device.fingerOn ? 2 : FTR_INTERFACE_ATTACHED;
        return 1;
    });
}

OLMSIM_EXPORT FtrHandle ftrScanOpenDeviceOnInterface(int32_t interfaceIndex) {
    if (registry().enter(OP_OPEN_DEVICE) || interfaceIndex < 0) return nullptr;
    olmsim::DeviceInfo device;
    if (!registry().findByNumber(uint64_t(interfaceIndex), &device)) return nullptr;
    return reinterpret_cast<FtrHandle>(uintptr_t(device.serial));
}

OLMSIM_EXPORT int32_t ftrScanGetSerialNumber(FtrHandle handle, char* serial) {
    olmsim::DeviceInfo device;
    if (registry().enter(OP_GET_SERIAL_NUMBER) || serial == nullptr || !deviceOf(handle, &device)) return 0;
    std::memcpy(serial, "ODDSERIAL", FTR_SERIAL_BUFFER_SIZE);
    return 1;
}

OLMSIM_EXPORT int32_t ftrScanCloseDevice(FtrHandle) { return registry().enter(OP_CLOSE_DEVICE) ? 0 : 1; }

OLMSIM_EXPORT int32_t ftrScanGetImageSize(FtrHandle handle, FtrImageSize* size) {
    olmsim::DeviceInfo device;
    if (registry().enter(OP_GET_IMAGE_SIZE) || size == nullptr || !deviceOf(handle, &device)) return 0;
    size->width = device.geometry.width;
    size->height = device.geometry.height;
    switch (device.geometry.dpi) {
        case 1: size->width = 0; break;
        case 2: size->width = -320; break;
        case 3: size->width = size->height = 65536; break;
        default: break;
    }
    size->imageSize = 0;
    size->dpi = device.geometry.dpi;
    return 1;
}

OLMSIM_EXPORT int32_t ftrScanSetOptions(FtrHandle handle, uint32_t, uint32_t) {
    olmsim::DeviceInfo device;
    return registry().enter(OP_SET_OPTIONS) || !deviceOf(handle, &device) ? 0 : 1;
}

}  // extern "C"
