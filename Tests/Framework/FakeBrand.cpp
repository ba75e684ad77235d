/*
 * Connects the framework's reader and module hooks to the scripted fake bus: a hook enters the bus
 * first and turns the answer into its own result. A scan compares the attached keys with the
 * registered readers, drops the missing ones, then builds readers for the new ones. Devices that
 * report their own removal skip the scan's removal step and leave through onRemoval on a vendor
 * thread, so notifiedKeys_ is shared between threads under notifiedMutex_.
 */
#include "FakeBrand.h"

#include <algorithm>
#include <memory>
#include <string>

namespace olmtest {

namespace {

FakeBus& bus() { return FakeBus::instance(); }

olm::ReaderTexts fakeTexts() { return {FAKE_DESCRIPTION, FAKE_VENDOR, FAKE_MODEL, FAKE_SERIAL_SIZE}; }

olm::CaptureTiming fakeTiming(const DeviceScript& script) {
    return {script.captureIntervalMs, script.captureIntervalMs, script.recheck};
}

}  // namespace

FakeReader::FakeReader(int key, const DeviceScript& script)
    : ReaderBase(FAKE_MODULE_NAME, script.readerName.empty() ? "FAKE_" + std::to_string(key) : script.readerName,
                 fakeTexts(), fakeTiming(script)),
      key_(key),
      script_(script) {
    const std::string serial = std::to_string(key);
    // std::string::copy writes no terminating zero, hence the byte kept free and the call that
    // follows.
    serial.copy(serialBuffer(), serialSize() - 1);
    terminateSerial();
    bus().readerBuilt(key_, this);
}

FakeReader::~FakeReader() { bus().readerDestroyed(key_, this); }

bool FakeReader::prepareStart() { return bus().enter(Hook::PrepareStart, key_); }

bool FakeReader::openDevice() {
    if (!bus().enter(Hook::OpenDevice, key_)) return false;
    return allocateFrame(script_.width, script_.height, script_.resolution);
}

// A scripted failure and a detached device give the same verdict, which the script chooses.
olm::Grab FakeReader::grabFrame() {
    const olm::Grab failed = script_.failedGrabIsEmpty ? olm::Grab::FailedNoFinger : olm::Grab::NoVerdict;
    if (!bus().enter(Hook::Grab, key_)) return failed;
    ImageRecord& frame = record();
    bool finger = false;
    if (!bus().grab(key_, frame.pixels, size_t(frame.size), finger)) return failed;
    return finger ? olm::Grab::Finger : olm::Grab::NoFinger;
}

void FakeReader::closeDevice() { bus().enter(Hook::CloseDevice, key_); }

void FakeReader::stopCaptureExtra() { bus().enter(Hook::StopCaptureExtra, key_); }

void FakeReader::takePlacementImage() {
    // A scripted failure stands for a vendor capture call that took no image
    // (as Nitgen's may): the finger is present, but there is no image step.
    if (!bus().enter(Hook::PlacementImage, key_)) {
        markFingerPresent();
        return;
    }
    ReaderBase::takePlacementImage();
}

FakeCaptureModule::FakeCaptureModule() : ModuleBase(FAKE_MODULE_NAME, {FAKE_WATCH_PASS_MS, FAKE_WATCH_PASS_MS, 0}) {}

FakeCaptureModule::~FakeCaptureModule() {
    // Only the white-box tests destroy a module, after stopping it.
    bus().setRemovalListener(nullptr, nullptr);
    // Threads that copied the listener before it was cleared may still call into this module, so
    // they are joined while its members exist.
    bus().joinVendorThreads();
}

bool FakeCaptureModule::openVendorLibrary() {
    if (!bus().enter(Hook::OpenVendor, ANY_KEY)) return false;
    bus().setRemovalListener(&FakeCaptureModule::onRemoval, this);
    return true;
}

bool FakeCaptureModule::closeVendorLibrary() {
    if (!bus().enter(Hook::CloseVendor, ANY_KEY)) return false;
    // Reached only when the close succeeds; after a scripted failure the listener and the notified
    // keys stay as they were.
    bus().setRemovalListener(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(notifiedMutex_);
    notifiedKeys_.clear();
    return true;
}

void FakeCaptureModule::prepareWatch() { bus().enter(Hook::PrepareWatch, ANY_KEY); }

// With 4 and 5 registered and 3 and 5 attached, a pass removes 4, keeps 5 and adds 3.
bool FakeCaptureModule::scanDevices() {
    if (!bus().enter(Hook::Scan, ANY_KEY)) return false;
    // Comes from a std::map, hence ascending, as the binary search below requires.
    const std::vector<int> attached = bus().devices();
    for (int key : registeredKeys()) {
        {
            std::lock_guard<std::mutex> lock(notifiedMutex_);
            if (notifiedKeys_.count(key) != 0) continue;
        }
        if (!std::binary_search(attached.begin(), attached.end(), key)) readerRemoved(key);
    }
    for (int key : attached) {
        if (findReaderByKey(key)) continue;
        const DeviceScript script = bus().script(key);
        if (script.removalByNotification) {
            // Marked before the reader is added: a removal arriving in between would otherwise
            // erase nothing, and the later insert would leave a stale key that the scan skips.
            std::lock_guard<std::mutex> lock(notifiedMutex_);
            notifiedKeys_.insert(key);
        }
        readerAdded(key, std::make_unique<FakeReader>(key, script));
    }
    return true;
}

void FakeCaptureModule::onRemoval(int key, void* context) {
    olm::VendorCallbackScope scope;
    auto* module = static_cast<FakeCaptureModule*>(context);
    if (module->readerRemoved(key)) {
        std::lock_guard<std::mutex> lock(module->notifiedMutex_);
        module->notifiedKeys_.erase(key);
    }
}

}  // namespace olmtest
