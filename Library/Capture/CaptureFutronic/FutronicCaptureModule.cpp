#include "FutronicCaptureModule.h"

#include "FutronicReader.h"
#include "PluginEntry.h"

// The vendor library file the plug-in loads from its own folder, fixed when
// it is built.
#ifndef OLM_FUTRONIC_VENDOR_FILE
#error "OLM_FUTRONIC_VENDOR_FILE must name the vendor library file"
#endif

namespace olm::futronic {

namespace {

// A pass every two seconds; after a failed listing the loop pauses 500 ms
// (longer while the failures last) and tries again.
constexpr WatchTiming kTiming = {2000, 500, 0};

}  // namespace

FutronicCaptureModule::FutronicCaptureModule() : ModuleBase(MODULE_NAME, kTiming) {}

bool FutronicCaptureModule::openVendorLibrary() {
    loader_ = std::make_unique<FutronicInter>();
    loader_->setFileName(OLM_FUTRONIC_VENDOR_FILE);
    if (!loader_->load()) {
        loader_.reset();
        return false;
    }
    return true;
}

bool FutronicCaptureModule::closeVendorLibrary() {
    if (loader_ != nullptr) loader_->unload();
    loader_.reset();
    return true;
}

bool FutronicCaptureModule::scanDevices() {
    if (loader_ == nullptr || !loader_->loaded()) return false;
    int32_t states[FTR_INTERFACE_COUNT];
    // A state the library leaves unwritten is one we ignore.
    for (int32_t& state : states) state = -1;
    if (loader_->ftrScanGetInterfaces(states) == 0) return false;
    for (int32_t index = 0; index < FTR_INTERFACE_COUNT; ++index) {
        if (states[index] == FTR_INTERFACE_EMPTY) {
            if (findReaderByKey(index)) readerRemoved(index);
        } else if (states[index] == FTR_INTERFACE_ATTACHED) {
            if (!findReaderByKey(index))
                readerAdded(index, std::make_unique<FutronicReader>(index, *loader_, moduleName()));
        }
    }
    return true;
}

}  // namespace olm::futronic

namespace {
constexpr olm::UsbPair kSupportedDevices[] = {{0x1491, 0x0020}, {0x1491, 0x0080}, {0x1491, 0x0088}};
}  // namespace

OLM_CAPTURE_PLUGIN(olm::futronic::FutronicCaptureModule, kSupportedDevices)
