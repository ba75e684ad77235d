#include "FutronicReader.h"

#include <string>

namespace olm::futronic {

namespace {

constexpr ReaderTexts kTexts = {"Futronic Fingerprint Scanner", "Futronic", "Fingerprint Scanner",
                                FTR_SERIAL_BUFFER_SIZE};

// 50 ms after every grab, also a failed one: a detached device or a library
// that keeps failing must not make the capture thread spin.
constexpr CaptureTiming kTiming = {50, 50, false};

// The library does not say the resolution; the scanners take 500 dpi.
constexpr int32_t RESOLUTION_DPI = 500;

// The option the scanner is put in before grabbing, and the grab mode.
constexpr uint32_t OPTION_MASK = 0x40;
constexpr uint32_t OPTION_FLAGS = 0x40;
constexpr int32_t GRAB_MODE = 3;

std::string readerNameOf(int32_t interfaceIndex) { return READER_PREFIX + std::to_string(interfaceIndex); }

}  // namespace

FutronicReader::FutronicReader(int32_t interfaceIndex, FutronicInter& loader, const char* moduleName)
    : ReaderBase(moduleName, readerNameOf(interfaceIndex), kTexts, kTiming),
      interfaceIndex_(interfaceIndex),
      loader_(loader) {
    const FtrHandle device = loader_.ftrScanOpenDeviceOnInterface(interfaceIndex_);
    if (device != nullptr) {
        loader_.ftrScanGetSerialNumber(device, serialBuffer());
        loader_.ftrScanCloseDevice(device);
    }
    // Whatever the library wrote, the text ends within the buffer.
    terminateSerial();
}

bool FutronicReader::openDevice() {
    device_ = loader_.ftrScanOpenDeviceOnInterface(interfaceIndex_);
    if (device_ == nullptr) return false;
    FtrImageSize size{};
    // allocateFrame refuses a non-positive geometry and a pixel count that
    // does not fit the record.
    if (loader_.ftrScanGetImageSize(device_, &size) == 0 || !allocateFrame(size.width, size.height, RESOLUTION_DPI) ||
        loader_.ftrScanSetOptions(device_, OPTION_MASK, OPTION_FLAGS) == 0) {
        closeDevice();
        return false;
    }
    return true;
}

Grab FutronicReader::grabFrame() {
    if (loader_.ftrScanGetImage2(device_, GRAB_MODE, record().pixels) == 0) return Grab::NoVerdict;
    return detectFinger() ? Grab::Finger : Grab::NoFinger;
}

void FutronicReader::closeDevice() {
    if (device_ == nullptr) return;
    loader_.ftrScanCloseDevice(device_);
    device_ = nullptr;
}

}  // namespace olm::futronic
