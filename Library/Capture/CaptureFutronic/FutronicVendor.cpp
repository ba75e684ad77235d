#include "FutronicVendor.h"

namespace olm::futronic {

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
    return forward<decltype(&::ftrScanGetSerialNumber)>(GET_SERIAL_NUMBER, "ftrScanGetSerialNumber", int32_t(0), device,
                                                        serial);
}

void FutronicInter::ftrScanCloseDevice(FtrHandle device) {
    // Its result says nothing the plug-in acts on.
    forward<decltype(&::ftrScanCloseDevice)>(CLOSE_DEVICE, "ftrScanCloseDevice", int32_t(0), device);
}

int32_t FutronicInter::ftrScanGetImageSize(FtrHandle device, FtrImageSize* size) {
    return forward<decltype(&::ftrScanGetImageSize)>(GET_IMAGE_SIZE, "ftrScanGetImageSize", int32_t(0), device, size);
}

int32_t FutronicInter::ftrScanSetOptions(FtrHandle device, uint32_t mask, uint32_t flags) {
    return forward<decltype(&::ftrScanSetOptions)>(SET_OPTIONS, "ftrScanSetOptions", int32_t(0), device, mask, flags);
}

int32_t FutronicInter::ftrScanGetImage2(FtrHandle device, int32_t mode, uint8_t* pixels) {
    return forward<decltype(&::ftrScanGetImage2)>(GET_IMAGE, "ftrScanGetImage2", int32_t(0), device, mode, pixels);
}

}  // namespace olm::futronic
