#include "FutronicVendor.h"

#include <olm/platform/Platform.h>

#include <cstring>
#include <string>

namespace olm {

namespace {

// Found while the plug-in is being loaded, so that a relative path the host
// loaded it by is taken against the directory current at that moment.
const std::string ownFolder = platform::folderOfBinaryContaining(reinterpret_cast<const void*>(&ownFolder));

}  // namespace

PDLL::PDLL() : generation_(platform::millisecondTick()) {}

PDLL::~PDLL() {
    useCount_ = 0;
    platform::freeLibrary(handle_);
    delete[] fileName_;
}

void PDLL::setFileName(const char* name) {
    if (handle_ != nullptr) return;
    delete[] fileName_;
    fileName_ = nullptr;
    if (name == nullptr) return;
    const size_t length = std::strlen(name);
    fileName_ = new char[length + 1];
    std::memcpy(fileName_, name, length + 1);
}

bool PDLL::load() {
    if (++useCount_ != 1 || fileName_ == nullptr) return false;
    // An absolute path as it is. Otherwise the plug-in's own folder first,
    // then, for a bare file name, the system's own search for libraries
    // (never the current directory or, on Windows, the PATH). A relative
    // path with a folder in it is taken only against the plug-in's folder:
    // the loader would take it against the current directory.
    if (platform::isAbsolutePath(fileName_)) {
        handle_ = platform::loadLibrary(fileName_);
        return handle_ != nullptr;
    }
    if (!ownFolder.empty()) handle_ = platform::loadLibrary(platform::joinPath(ownFolder, fileName_));
    if (handle_ == nullptr && !platform::hasFolderSeparator(fileName_)) handle_ = platform::loadSystemLibrary(fileName_);
    return handle_ != nullptr;
}

void PDLL::unload() {
    if (useCount_ == 0) return;
    if (--useCount_ >= 1) return;
    platform::freeLibrary(handle_);
    handle_ = nullptr;
    markUnresolved();
    delete[] fileName_;
    fileName_ = nullptr;
}

void PDLL::adoptResolutions(Resolution* entries, size_t count) {
    resolutions_ = entries;
    resolutionCount_ = count;
    markUnresolved();
}

void PDLL::markUnresolved() {
    // Any stamp but the generation means "not resolved".
    for (size_t i = 0; i < resolutionCount_; ++i) {
        resolutions_[i].address.store(nullptr, std::memory_order_relaxed);
        resolutions_[i].stamp.store(generation_ + 1, std::memory_order_relaxed);
    }
}

void* PDLL::resolve(Resolution& entry, const char* name) const {
    if (handle_ == nullptr) return nullptr;
    if (entry.stamp.load(std::memory_order_acquire) == generation_)
        return entry.address.load(std::memory_order_relaxed);
    // Resolved into a local first: a concurrent caller that already saw the
    // stamp must never see the address cleared. Two threads resolving at once
    // store the same address.
    void* address = platform::librarySymbol(handle_, name);
    entry.address.store(address, std::memory_order_relaxed);
    entry.stamp.store(generation_, std::memory_order_release);
    return address;
}

FutronicInter::FutronicInter() { adoptResolutions(resolutions_, FUNCTION_COUNT); }

template <class Pointer, class Result, class... Args>
Result FutronicInter::forward(Function function, const char* name, Result fallback, Args... args) {
    void* address = resolve(resolutions_[function], name);
    if (address == nullptr) return fallback;
    return reinterpret_cast<Pointer>(address)(args...);
}

int32_t FutronicInter::ftrScanGetInterfaces(int32_t* states) {
    return forward<decltype(&::ftrScanGetInterfaces)>(GET_INTERFACES, "ftrScanGetInterfaces", int32_t(0), states);
}

FtrHandle FutronicInter::ftrScanOpenDeviceOnInterface(int32_t interfaceIndex) {
    return forward<decltype(&::ftrScanOpenDeviceOnInterface)>(OPEN_DEVICE, "ftrScanOpenDeviceOnInterface",
                                                              FtrHandle(nullptr), interfaceIndex);
}

int32_t FutronicInter::ftrScanGetSerialNumber(FtrHandle device, char* serial) {
    return forward<decltype(&::ftrScanGetSerialNumber)>(GET_SERIAL_NUMBER, "ftrScanGetSerialNumber", int32_t(0),
                                                        device, serial);
}

void FutronicInter::ftrScanCloseDevice(FtrHandle device) {
    // Its result says nothing the plug-in acts on.
    forward<decltype(&::ftrScanCloseDevice)>(CLOSE_DEVICE, "ftrScanCloseDevice", int32_t(0), device);
}

int32_t FutronicInter::ftrScanGetImageSize(FtrHandle device, FtrImageSize* size) {
    return forward<decltype(&::ftrScanGetImageSize)>(GET_IMAGE_SIZE, "ftrScanGetImageSize", int32_t(0), device,
                                                     size);
}

int32_t FutronicInter::ftrScanSetOptions(FtrHandle device, uint32_t mask, uint32_t flags) {
    return forward<decltype(&::ftrScanSetOptions)>(SET_OPTIONS, "ftrScanSetOptions", int32_t(0), device, mask,
                                                   flags);
}

int32_t FutronicInter::ftrScanGetImage2(FtrHandle device, int32_t mode, uint8_t* pixels) {
    return forward<decltype(&::ftrScanGetImage2)>(GET_IMAGE, "ftrScanGetImage2", int32_t(0), device, mode, pixels);
}

}  // namespace olm
