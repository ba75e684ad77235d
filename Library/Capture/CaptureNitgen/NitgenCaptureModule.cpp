#include "NitgenCaptureModule.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "NitgenReader.h"
#include "PluginEntry.h"

namespace olm::nitgen {

namespace {

// The enumeration itself waits on the bus; a pass begins no sooner than 30 ms
// after the one before began, so that a library that answers at once does
// not take a whole core. 500 ms after a failed enumeration (longer while the
// failures last).
constexpr WatchTiming kTiming = {0, 500, 30};

// The model text of the first description record, cut to what the reader's
// 20-byte model buffer holds and always terminated; empty without a record.
void copyModelText(const NitgenDeviceDescription* first, char (&model)[MODEL_SIZE]) {
    std::memset(model, 0, sizeof model);
    if (first == nullptr) return;
    const char* text = first->model;
    std::memcpy(model, text, strnlen(text, sizeof model - 1));
}

}  // namespace

NitgenCaptureModule::NitgenCaptureModule() : ModuleBase(MODULE_NAME, kTiming) {}

bool NitgenCaptureModule::openVendorLibrary() { return NBioAPI_Init(&library_) == NITGEN_OK; }

bool NitgenCaptureModule::closeVendorLibrary() { return NBioAPI_Terminate(library_) == NITGEN_OK; }

bool NitgenCaptureModule::scanDevices() {
    uint32_t count = 0;
    NitgenDeviceId* ids = nullptr;
    NitgenDeviceDescription* descriptions = nullptr;
    if (NBioAPI_EnumerateDeviceEx(library_, &count, &ids, &descriptions) != NITGEN_OK) return false;
    // Devices listed without their ids say nothing about who is attached:
    // such a pass changes nothing.
    if (ids == nullptr && count != 0) return true;
    if (ids == nullptr) count = 0;
    NitgenDeviceId* const end = ids + count;

    // Each reader whose id is listed claims that entry by zeroing it, so an
    // id listed twice serves one reader, and id 0 is never taken as a device.
    std::vector<NitgenDeviceId> vanished;
    for (NitgenDeviceId key : registeredKeys()) {
        NitgenDeviceId* listed = std::find(ids, end, key);
        if (listed == end)
            vanished.push_back(key);
        else
            *listed = 0;
    }
    // Every removal of the pass is reported before any arrival.
    for (NitgenDeviceId key : vanished) readerRemoved(key);

    // Readers created in one pass all take the first record's model text.
    char model[MODEL_SIZE];
    bool modelRead = false;
    for (NitgenDeviceId* entry = ids; entry != end; ++entry) {
        const NitgenDeviceId id = *entry;
        if (id == 0 || findReaderByKey(id)) continue;
        if (!modelRead) {
            copyModelText(descriptions, model);
            modelRead = true;
        }
        readerAdded(id, std::make_unique<NitgenReader>(id, moduleName(), model));
    }
    return true;
}

}  // namespace olm::nitgen

namespace {
constexpr olm::UsbPair kSupportedDevices[] = {{0x0A86, 0x0100}, {0x0A86, 0x0602}};
}  // namespace

OLM_CAPTURE_PLUGIN(olm::nitgen::NitgenCaptureModule, kSupportedDevices)
