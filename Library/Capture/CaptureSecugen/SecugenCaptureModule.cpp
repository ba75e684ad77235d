#include "SecugenCaptureModule.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "PluginEntry.h"
#include "SecugenReader.h"

namespace olm::secugen {

namespace {

// A pass every 2 s; after a failed listing the loop pauses 500 ms (longer
// while the failures last) and tries again.
constexpr WatchTiming kTiming = {2000, 500, 0};

// Readers removed in one pass at most; any others go in the next pass.
constexpr size_t MAX_REMOVALS_PER_PASS = 256;

// The number in a reader's name: the device id taken as a signed 16-bit value.
int32_t nameNumber(uint32_t deviceId) { return static_cast<int16_t>(static_cast<uint16_t>(deviceId & 0xFFFFu)); }

}  // namespace

SecugenCaptureModule::SecugenCaptureModule() : ModuleBase(MODULE_NAME, kTiming) {}

bool SecugenCaptureModule::openVendorLibrary() {
    SecugenVendorObject* object = nullptr;
    if (CreateSGFPMObject(&object) != SECUGEN_OK || object == nullptr) return false;
    if (object->initialise(SECUGEN_INIT_FIRST, SECUGEN_INIT_SECOND, SECUGEN_INIT_THIRD) != SECUGEN_OK) {
        object->destroy(SECUGEN_DESTROY_FREE);
        return false;
    }
    vendor_ = object;
    return true;
}

bool SecugenCaptureModule::closeVendorLibrary() {
    if (vendor_ != nullptr) vendor_->destroy(SECUGEN_DESTROY_FREE);
    vendor_ = nullptr;
    return true;
}

bool SecugenCaptureModule::scanDevices() {
    // The entry array belongs to the vendor object and is replaced by its
    // next listing, so it is copied before the lock is released.
    std::vector<SecugenDeviceEntry> attached;
    int32_t result;
    bool readable;
    {
        std::lock_guard<std::mutex> lock(moduleLock_);
        int32_t count = 0;
        SecugenDeviceEntry* entries = nullptr;
        result = vendor_->listDevices(&count, &entries);
        readable = count == 0 || (count > 0 && entries != nullptr);
        if (result == SECUGEN_OK && count > 0 && entries != nullptr) attached.assign(entries, entries + count);
    }
    if (result != SECUGEN_OK) return false;
    // A negative count, or devices without their entries, says nothing about
    // who is attached: such a pass changes nothing.
    if (!readable) return true;

    // Removals first, so that a returning name is free for a new device.
    std::vector<uint32_t> gone;
    for (uint32_t key : registeredKeys()) {
        if (gone.size() == MAX_REMOVALS_PER_PASS) break;
        const bool listed = std::any_of(attached.begin(), attached.end(),
                                        [key](const SecugenDeviceEntry& entry) { return entry.id == key; });
        if (!listed) gone.push_back(key);
    }
    for (uint32_t key : gone) readerRemoved(key);

    for (const SecugenDeviceEntry& entry : attached) {
        if (findReaderByKey(entry.id)) continue;
        // Ids that agree in their low 16 bits would share a name, and the
        // host could reach only one of them: a taken name yields a free one.
        const int32_t number = freeReaderNumber(READER_PREFIX, nameNumber(entry.id));
        readerAdded(entry.id, std::make_unique<SecugenReader>(moduleName(), entry.id, entry.kind, number, moduleLock_));
    }
    return true;
}

}  // namespace olm::secugen

namespace {
constexpr olm::UsbPair kSupportedDevices[] = {{0x1162, 0x1000}, {0x1162, 0x2000}};
}  // namespace

OLM_CAPTURE_PLUGIN(olm::secugen::SecugenCaptureModule, kSupportedDevices)
