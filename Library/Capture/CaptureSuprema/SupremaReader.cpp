#include "SupremaReader.h"

#include <olm/platform/Platform.h>

#include <string>

#include "ExceptionGuard.h"

namespace olm::suprema {

namespace {

// Pauses of the capture pass: 100 ms after a frame that gave a verdict, 50 ms
// after a grab that threw; the placement frame is checked once more before
// EVENT_IMAGE.
constexpr CaptureTiming kTiming = {100, 50, true};

constexpr ReaderTexts kTexts = {"Suprema Biomini Scanner", "Suprema", "Biomini Scanner", SUPREMA_SERIAL_SIZE};

}  // namespace

SupremaReader::SupremaReader(const char* moduleName, SupremaHandle handle, int32_t number)
    : ReaderBase(moduleName, READER_PREFIX + std::to_string(number), kTexts, kTiming),
      handle_(handle) {
    if (handle_ != 0) {
        olmSupremaReadParameter(handle_, SUPREMA_PARAMETER_SERIAL, serialBuffer());
        terminateSerial();
    }
}

bool SupremaReader::openDevice() {
    if (olmSupremaWriteParameter(handle_, SUPREMA_PARAMETER_TIMEOUT, &grabTimeoutMs_) != SUPREMA_OK) return false;
    int32_t width = 0;
    int32_t height = 0;
    int32_t resolution = 0;
    if (olmSupremaImageGeometry(handle_, &width, &height, &resolution) != SUPREMA_OK) return false;
    // Refuses non-positive geometry and pixel counts beyond the size field.
    return allocateFrame(width, height, resolution);
}

Grab SupremaReader::grabFrame() {
    // The library reports a failed grab by throwing. A library built with
    // another compiler (MSVC on Windows) throws exceptions that catch (...)
    // cannot take; the platform layer drops those, and the pass is skipped
    // alike.
    SupremaHandle handle = handle_;
    auto grab = [](void* context) { olmSupremaGrabImage(*static_cast<SupremaHandle*>(context)); };
    bool grabbed = false;
    callDroppingExceptions([&] { grabbed = platform::callCatchingForeignException(grab, &handle); });
    if (!grabbed) return Grab::NoVerdict;
    olmSupremaCopyImage(handle_, record().pixels);
    olmSupremaFrameDone(handle_);
    return detectFinger() ? Grab::Finger : Grab::NoFinger;
}

// The abort's outcome is not examined, on threads where nothing may unwind:
// the end of the capture loop, and the host's in stopCapture.
void SupremaReader::closeDevice() {
    if (handle_ != 0) callDroppingExceptions([this] { olmSupremaAbortCapture(handle_); });
}

void SupremaReader::stopCaptureExtra() {
    callDroppingExceptions([this] { olmSupremaAbortCapture(handle_); });
}

}  // namespace olm::suprema
