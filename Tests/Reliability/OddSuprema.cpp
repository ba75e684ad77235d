// A Suprema library for tests only, whose devices misbehave in ways the
// simulated library never does, driven through the usual control interface:
//
// - deviceIdText fills the whole 64-byte buffer with the device's identity,
//   repeated, and no terminator; two identities that agree in their first 63
//   repeated characters ("AB" and "ABAB") read the same.
// - readParameter (204) fills the whole 128-byte buffer with "SERIAL",
//   repeated, and no terminator.
// - imageGeometry reports, for a device attached with dpi 1: width 0; 2:
//   width -320; 3: 65536 x 65536 (more pixels than a 32-bit size holds);
//   4: 2147483647 x 2; 5: the attached size at -5 dpi; 6: 3 x 2; any other
//   dpi: the attached size and dpi.
// - copyImage writes the reported number of pixels of the current frame.
// - Removals are never announced; libraryInit and everything else succeed.
#include <SimulatorCore.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "SupremaVendor.h"

namespace {

constexpr SupremaResult FAILED = 1;

olmsim::DeviceRegistry& registry() {
    static olmsim::DeviceRegistry r(
        {olmsim::Brand::Suprema,
         {320, 480, 500},
         {"libraryInit", "libraryUninit", "setDeviceCallback", "deviceCount", "deviceHandle", "deviceIdText",
          "readParameter", "writeParameter", "imageGeometry", "grabImage", "copyImage", "frameDone", "abortCapture"},
         0,
         {}});
    return r;
}

// The geometry a device reports, from the dpi it was attached with.
void reported(const olmsim::DeviceInfo& device, int32_t* width, int32_t* height, int32_t* dpi) {
    *width = device.geometry.width;
    *height = device.geometry.height;
    *dpi = device.geometry.dpi;
    switch (device.geometry.dpi) {
        case 1: *width = 0; break;
        case 2: *width = -320; break;
        case 3: *width = *height = 65536; break;
        case 4: *width = 2147483647, *height = 2; break;
        case 5: *dpi = -5; break;
        case 6: *width = 3, *height = 2; break;
        default: break;
    }
}

bool deviceOf(SupremaHandle handle, olmsim::DeviceInfo* device) {
    return handle != 0 && registry().findBySerial(handle, device);
}

void fillRepeated(char* out, size_t size, const std::string& text) {
    for (size_t i = 0; i < size; ++i) out[i] = text.empty() ? '?' : text[i % text.size()];
}

}  // namespace

OLMSIM_DEFINE_CONTROL_INTERFACE(registry());

SUPREMA_API SupremaResult olmSupremaLibraryInit(void) { return registry().enter("libraryInit") ? FAILED : SUPREMA_OK; }
SUPREMA_API SupremaResult olmSupremaLibraryUninit(void) {
    return registry().enter("libraryUninit") ? FAILED : SUPREMA_OK;
}
SUPREMA_API SupremaResult olmSupremaSetDeviceCallback(SupremaDeviceHandler, void*) {
    return registry().enter("setDeviceCallback") ? FAILED : SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaDeviceCount(int32_t* count) {
    if (registry().enter("deviceCount") || count == nullptr) return FAILED;
    *count = int32_t(registry().deviceCount());
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaDeviceHandle(int32_t position, SupremaHandle* handle) {
    olmsim::DeviceInfo device;
    if (registry().enter("deviceHandle") || handle == nullptr || position < 0 ||
        !registry().deviceAt(size_t(position), &device))
        return FAILED;
    *handle = SupremaHandle(device.serial);
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaDeviceIdText(SupremaHandle handle, char* text) {
    olmsim::DeviceInfo device;
    if (registry().enter("deviceIdText") || text == nullptr || !deviceOf(handle, &device)) return FAILED;
    fillRepeated(text, SUPREMA_ID_TEXT_SIZE, device.identity.text);
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaReadParameter(SupremaHandle handle, int32_t parameter, void* value) {
    olmsim::DeviceInfo device;
    if (registry().enter("readParameter") || value == nullptr || parameter != SUPREMA_PARAMETER_SERIAL ||
        !deviceOf(handle, &device))
        return FAILED;
    fillRepeated(static_cast<char*>(value), SUPREMA_SERIAL_SIZE, "SERIAL");
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaWriteParameter(SupremaHandle handle, int32_t, void* value) {
    olmsim::DeviceInfo device;
    return registry().enter("writeParameter") || value == nullptr || !deviceOf(handle, &device) ? FAILED : SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaImageGeometry(SupremaHandle handle, int32_t* width, int32_t* height,
                                                  int32_t* resolution) {
    olmsim::DeviceInfo device;
    if (registry().enter("imageGeometry") || width == nullptr || height == nullptr || resolution == nullptr ||
        !deviceOf(handle, &device))
        return FAILED;
    reported(device, width, height, resolution);
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaGrabImage(SupremaHandle) {
    registry().enter("grabImage");
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaCopyImage(SupremaHandle handle, uint8_t* pixels) {
    olmsim::DeviceInfo device;
    if (registry().enter("copyImage") || pixels == nullptr || !deviceOf(handle, &device)) return FAILED;
    int32_t width = 0, height = 0, dpi = 0;
    reported(device, &width, &height, &dpi);
    const auto frame = registry().frame(device.serial);
    if (!frame || width <= 0 || height <= 0) return FAILED;
    const size_t bytes = std::min(size_t(width) * size_t(height), frame->pixels.size());
    std::memcpy(pixels, frame->pixels.data(), bytes);
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaFrameDone(SupremaHandle) {
    registry().enter("frameDone");
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaAbortCapture(SupremaHandle) {
    registry().enter("abortCapture");
    return SUPREMA_OK;
}
