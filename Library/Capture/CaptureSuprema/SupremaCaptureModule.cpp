#include "SupremaCaptureModule.h"

#include <cxxabi.h>

#include <cstring>
#include <memory>

#include "PluginEntry.h"
#include "SupremaReader.h"
#include "SupremaVendor.h"

namespace {

// The device list is polled every 30 ms; after a failed count the loop
// pauses 500 ms and ends.
constexpr olm::WatchTiming kSupremaWatchTiming{30, 500};

}  // namespace

SupremaCaptureModule::SupremaCaptureModule() : ModuleBase("Suprema ", kSupremaWatchTiming) {}

bool SupremaCaptureModule::openVendorLibrary() { return olmSupremaLibraryInit() == SUPREMA_OK; }

bool SupremaCaptureModule::closeVendorLibrary() { return olmSupremaLibraryUninit() == SUPREMA_OK; }

void SupremaCaptureModule::prepareWatch() { olmSupremaSetDeviceCallback(&deviceChangeHandler, this); }

bool SupremaCaptureModule::scanDevices() {
    int32_t count = 0;
    if (olmSupremaDeviceCount(&count) != SUPREMA_OK) return false;
    for (int32_t position = 0; position < count; ++position) {
        SupremaHandle handle = 0;
        if (olmSupremaDeviceHandle(position, &handle) != SUPREMA_OK) continue;
        char text[SUPREMA_ID_TEXT_SIZE] = {};
        if (olmSupremaDeviceIdText(handle, text) != SUPREMA_OK) continue;
        text[SUPREMA_ID_TEXT_SIZE - 1] = '\0';
        if (text[0] == '\0') continue;
        const std::string key(text);
        if (findReaderByKey(key)) continue;
        // The list position names the reader, unless a live reader already
        // holds that name (positions shift when a device leaves the list).
        const int32_t number = freeReaderNumber(SUPREMA_READER_PREFIX, position);
        readerAdded(key, std::make_unique<SupremaReader>(key, moduleName(), handle, number));
    }
    return true;
}

int32_t SupremaCaptureModule::deviceChangeHandler(const char* idText, int32_t changeCode, void* context) {
    if (changeCode != SUPREMA_DEVICE_REMOVED || idText == nullptr || context == nullptr) return 0;
    olm::VendorCallbackScope scope;
    try {
        // Keys hold at most 63 characters, as the list reported them.
        const std::string key(idText, strnlen(idText, SUPREMA_ID_TEXT_SIZE - 1));
        static_cast<SupremaCaptureModule*>(context)->readerRemoved(key);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Nothing may unwind into the library's thread.
    }
    return 0;
}

namespace {
constexpr olm::UsbPair kSupportedDevices[] = {{0x16D1, 0x0400}, {0x16D1, 0x0402}};
}  // namespace

OLM_CAPTURE_PLUGIN(SupremaCaptureModule, kSupportedDevices)
