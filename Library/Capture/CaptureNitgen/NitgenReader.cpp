#include "NitgenReader.h"

#include <cstring>

#include "ExceptionGuard.h"

namespace olm::nitgen {

namespace {

// Once the finger check has run, the capture loop pauses this long; the
// finger check is the only grab, so there is no separate no-verdict pause.
constexpr CaptureTiming kTiming = {50, 50, false};
constexpr int32_t RESOLUTION_DPI = 500;
constexpr size_t SERIAL_SIZE = 9;  // the library gives no serial: an empty text

std::string descriptionFor(const char* model) { return std::string(MODULE_NAME) + model; }

}  // namespace

NitgenReader::NitgenReader(NitgenDeviceId device, const char* moduleName, const char* model)
    : ReaderBase(moduleName, readerNameFor(device),
                 ReaderTexts{descriptionFor(model).c_str(), "Nitgen", model, SERIAL_SIZE}, kTiming),
      device_(device) {
    options_.length = sizeof(NitgenCaptureOptions);
    options_.version = NITGEN_CAPTURE_OPTIONS_VERSION;
    options_.imageEntry.kind = NITGEN_IMAGE_HANDLER;
    options_.imageEntry.handler = &NitgenReader::imageHandler;
    options_.imageEntry.context = this;
    options_.emptyEntry.kind = NITGEN_EMPTY_HANDLER;
    options_.emptyEntry.handler = &NitgenReader::emptyHandler;
    options_.emptyEntry.context = this;
}

std::string NitgenReader::readerNameFor(NitgenDeviceId device) {
    return READER_PREFIX + std::to_string(static_cast<int16_t>(device));
}

bool NitgenReader::openDevice() {
    // The finger check and the capture name no device: the library applies
    // them to the device opened last with the handle. A handle of the
    // reader's own keeps them on this reader's device.
    if (NBioAPI_Init(&library_) != NITGEN_OK) return false;
    libraryOpen_ = true;
    if (NBioAPI_OpenDevice(library_, device_) != NITGEN_OK) {
        closeDevice();
        return false;
    }
    deviceOpen_ = true;
    NitgenDeviceInfo info;
    std::memset(&info, 0, sizeof info);
    // A geometry that cannot make a frame (non-positive, or more pixels than
    // the record's size field holds) fails the open like a failed read.
    if (NBioAPI_GetDeviceInfo(library_, device_, NITGEN_DEVICE_INFO_TYPE, &info) != NITGEN_OK ||
        !allocateFrame(info.imageWidth, info.imageHeight, RESOLUTION_DPI)) {
        closeDevice();
        return false;
    }
    return true;
}

Grab NitgenReader::grabFrame() {
    int32_t finger = 0;
    // A failed check is an empty sensor, but one the framework counts
    // towards reopening a device whose handle has died.
    if (NBioAPI_CheckFinger(library_, &finger) != NITGEN_OK) return Grab::FailedNoFinger;
    return finger != 0 ? Grab::Finger : Grab::NoFinger;
}

void NitgenReader::closeDevice() {
    if (deviceOpen_) NBioAPI_CloseDevice(library_, device_);
    deviceOpen_ = false;
    if (libraryOpen_) NBioAPI_Terminate(library_);
    libraryOpen_ = false;
}

void NitgenReader::takePlacementImage() {
    // The image step runs in imageHandler during the call; the finger counts
    // as present only once the call has returned.
    uint64_t resultSlot = 0;
    uint64_t auditSlot = 0;
    NBioAPI_Capture(library_, NITGEN_CAPTURE_PURPOSE, &resultSlot, NITGEN_CAPTURE_DEFAULT_TIMEOUT, &auditSlot,
                    &options_);
    markFingerPresent();
}

int32_t NitgenReader::imageHandler(const NitgenImageHandlerRecord* record, void* context) {
    if (record == nullptr || context == nullptr) return NITGEN_HANDLER_REFUSED;
    // The library may call from a thread of its own. After a throw the image
    // counts as taken (0).
    int32_t answer = 0;
    runVendorCallback([&] { answer = static_cast<NitgenReader*>(context)->takeImage(*record); });
    return answer;
}

int32_t NitgenReader::emptyHandler(const NitgenImageHandlerRecord*, void*) { return 0; }

int32_t NitgenReader::takeImage(const NitgenImageHandlerRecord& handed) {
    if (handed.valid == 0 || handed.image == nullptr || handed.status == nullptr || *handed.status != 0)
        return NITGEN_HANDLER_REFUSED;
    ImageRecord& frame = record();
    if (frame.pixels == nullptr) return NITGEN_HANDLER_REFUSED;
    std::memcpy(frame.pixels, handed.image, std::size_t(frame.size));
    if (detectFinger()) imageStep(false);
    return 0;
}

}  // namespace olm::nitgen
