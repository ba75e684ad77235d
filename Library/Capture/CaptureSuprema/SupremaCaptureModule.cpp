#include "SupremaCaptureModule.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ExceptionGuard.h"
#include "PluginEntry.h"
#include "SupremaReader.h"

namespace olm::suprema {

namespace {

// The device list is polled every 30 ms; after a failed count the loop
// pauses 500 ms (longer while the failures last) and tries again.
constexpr WatchTiming kTiming = {30, 500, 0};

}  // namespace

SupremaCaptureModule::SupremaCaptureModule() : ModuleBase(MODULE_NAME, kTiming) {}

bool SupremaCaptureModule::openVendorLibrary() { return olmSupremaLibraryInit() == SUPREMA_OK; }

bool SupremaCaptureModule::closeVendorLibrary() {
    // The watch loop has ended: the next run lists every device afresh, and a
    // stopped plug-in may be unloaded with nothing of it left on the heap.
    handles_.clear();
    return olmSupremaLibraryUninit() == SUPREMA_OK;
}

void SupremaCaptureModule::prepareWatch() { olmSupremaSetDeviceCallback(&deviceChangeHandler, this); }

bool SupremaCaptureModule::scanDevices() {
    int32_t count = 0;
    if (olmSupremaDeviceCount(&count) != SUPREMA_OK) return false;
    struct Listed {
        int32_t position;
        SupremaHandle handle;
        std::string key;
    };
    std::vector<Listed> listed;
    bool wholeList = true;
    for (int32_t position = 0; position < count; ++position) {
        SupremaHandle handle = 0;
        char text[SUPREMA_ID_TEXT_SIZE] = {};
        if (olmSupremaDeviceHandle(position, &handle) != SUPREMA_OK ||
            olmSupremaDeviceIdText(handle, text) != SUPREMA_OK) {
            wholeList = false;
            continue;
        }
        text[SUPREMA_ID_TEXT_SIZE - 1] = '\0';
        if (text[0] == '\0') {
            wholeList = false;
            continue;
        }
        listed.push_back({position, handle, text});
    }

    // The removal notification alone can miss a device: one handled while a
    // pass has read the device but not yet registered its reader finds no
    // reader, and a library may notify before the device has left its list.
    // So a pass also retires the readers whose text it no longer sees, when
    // it could read every position; removals first, so that a returning name
    // is free for a new device.
    if (wholeList) {
        for (const std::string& key : registeredKeys()) {
            const bool seen =
                std::any_of(listed.begin(), listed.end(), [&key](const Listed& device) { return device.key == key; });
            if (!seen) readerRemoved(key);
        }
    }
    // A registered text with another handle is a new attachment of that
    // device: it left and came back between two passes, or while a pass
    // registered the reader of its earlier attachment after the removal
    // notification had found nothing to remove. That reader holds a handle
    // the library no longer answers on, so it is retired and the device gets
    // a new one.
    for (const Listed& device : listed) {
        if (findReaderByKey(device.key)) {
            auto known = handles_.find(device.key);
            if (known == handles_.end()) continue;
            // A library may list two devices under one text; the reader stays
            // while its own handle is still listed.
            const bool stillListed = std::any_of(listed.begin(), listed.end(), [&](const Listed& other) {
                return other.key == device.key && other.handle == known->second;
            });
            if (stillListed) continue;
            readerRemoved(device.key);
            if (findReaderByKey(device.key)) continue;  // another thread is still removing it
        }
        handles_[device.key] = device.handle;
        // The list position names the reader, unless a live reader already
        // holds that name (positions shift when a device leaves the list).
        const int32_t number = freeReaderNumber(READER_PREFIX, device.position);
        readerAdded(device.key, std::make_unique<SupremaReader>(moduleName(), device.handle, number));
    }
    return true;
}

int32_t SupremaCaptureModule::deviceChangeHandler(const char* idText, int32_t changeCode, void* context) {
    if (changeCode != SUPREMA_DEVICE_REMOVED || idText == nullptr || context == nullptr) return 0;
    runVendorCallback([&] {
        // Keys hold at most 63 characters, as the list reported them.
        const std::string key(idText, strnlen(idText, SUPREMA_ID_TEXT_SIZE - 1));
        static_cast<SupremaCaptureModule*>(context)->readerRemoved(key);
    });
    return 0;
}

}  // namespace olm::suprema

namespace {
constexpr olm::UsbPair kSupportedDevices[] = {{0x16D1, 0x0400}, {0x16D1, 0x0402}};
}  // namespace

OLM_CAPTURE_PLUGIN(olm::suprema::SupremaCaptureModule, kSupportedDevices)
