#include "SecugenReader.h"

namespace olm::secugen {

namespace {

constexpr ReaderTexts kTexts = {"Secugen ", "Secugen", "", 9};

// 50 ms between grabs; every grab gives a verdict; the placement frame is
// checked once more before it is sent with EVENT_IMAGE.
constexpr CaptureTiming kTiming = {50, 50, true};

std::string nameForNumber(int32_t number) { return READER_PREFIX + std::to_string(number); }

}  // namespace

SecugenReader::SecugenReader(const char* moduleName, uint32_t deviceId, int32_t deviceKind, int32_t number,
                             std::mutex& moduleLock)
    : ReaderBase(moduleName, nameForNumber(number), kTexts, kTiming),
      deviceId_(deviceId),
      deviceKind_(deviceKind),
      moduleLock_(moduleLock) {}

SecugenReader::~SecugenReader() { destroyVendorObject(); }

bool SecugenReader::prepareStart() { return createVendorObject(); }

bool SecugenReader::createVendorObject() {
    SecugenVendorObject* object = nullptr;
    if (CreateSGFPMObject(&object) != SECUGEN_OK || object == nullptr) return false;
    vendor_ = object;
    return true;
}

void SecugenReader::undoPrepareStart() { destroyVendorObject(); }

bool SecugenReader::openDevice() {
    // Opened again after a run of failed grabs, the device needs a new
    // vendor object: closeDevice destroyed the old one.
    if (vendor_ == nullptr && !createVendorObject()) return false;
    std::lock_guard<std::mutex> lock(moduleLock_);
    if (vendor_->setDeviceKind(deviceKind_) != SECUGEN_OK) return false;
    if (vendor_->openDevice(deviceId_) != SECUGEN_OK) return false;
    SecugenDeviceRecord device{};
    if (vendor_->getDeviceRecord(&device) != SECUGEN_OK) return false;
    // Refuses non-positive geometry and pixel counts beyond the record's size.
    return allocateFrame(device.imageWidth, device.imageHeight, device.imageResolution);
}

Grab SecugenReader::grabFrame() {
    int32_t grabbed;
    {
        // Only the vendor call: the presence step that follows calls the
        // host, which may call into another SecuGen reader.
        std::lock_guard<std::mutex> lock(moduleLock_);
        grabbed = vendor_->grabImage(record().pixels);
    }
    if (grabbed != SECUGEN_OK) return Grab::FailedNoFinger;
    return detectFinger() ? Grab::Finger : Grab::NoFinger;
}

void SecugenReader::closeDevice() {
    if (vendor_ == nullptr) return;
    vendor_->closeDevice();
    destroyVendorObject();
}

void SecugenReader::destroyVendorObject() {
    if (vendor_ == nullptr) return;
    vendor_->destroy(SECUGEN_DESTROY_FREE);
    vendor_ = nullptr;
}

}  // namespace olm::secugen
