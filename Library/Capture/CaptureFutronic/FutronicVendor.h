// The Futronic scanner library as the plug-in sees it: our own declarations
// of the seven functions the plug-in calls and of the record they exchange,
// and the binding through which the plug-in reaches them at run time, on the
// platform layer's loader (PDLL). The plug-in never links the library: its
// module loads it by file name when it starts and releases it when it stops.
//
// File name. On Windows the vendor's library is "ftrScanAPI.dll". Here the
// plug-in is bound, when it is built, to the file named by the CMake setting
// OLM_FUTRONIC_VENDOR_FILE (default "libOlmSimFutronic.so", our simulated
// scanner library). The loader looks that file up in the plug-in's own folder
// first, then through the system's ordinary library search (a vendor library
// installed in the system's library folders); never in the current
// directory.
//
// The simulated library includes this header too, so that both sides agree.
// Every result is a 32-bit integer, non-zero for success, except the device
// handle of ftrScanOpenDeviceOnInterface, null for failure. On Linux these are
// plain C functions; the plug-in only ever looks them up by these names.
#ifndef OLM_FUTRONIC_VENDOR_H
#define OLM_FUTRONIC_VENDOR_H

#include <olm/platform/LibraryLoader.h>

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// The vendor functions

// A device opened on one interface; null means none.
typedef void* FtrHandle;

// ftrScanGetInterfaces fills one state per interface index 0..127.
constexpr int FTR_INTERFACE_COUNT = 128;
constexpr int32_t FTR_INTERFACE_ATTACHED = 0;  // a scanner is attached there
constexpr int32_t FTR_INTERFACE_EMPTY = 1;     // none is; any other state means neither

// Serial numbers are at most 8 characters; the caller's buffer has 9 bytes.
constexpr size_t FTR_SERIAL_BUFFER_SIZE = 9;

// What ftrScanGetImageSize reports: room for four 32-bit integers.
struct FtrImageSize {
    int32_t width;      // pixels per row
    int32_t height;     // rows
    int32_t imageSize;  // bytes of one frame, width * height
    int32_t dpi;        // the library's resolution; the plug-in reports its own
};
static_assert(sizeof(FtrImageSize) == 16, "the size record holds four 32-bit integers");
static_assert(offsetof(FtrImageSize, width) == 0, "FtrImageSize.width");
static_assert(offsetof(FtrImageSize, height) == 4, "FtrImageSize.height");
static_assert(offsetof(FtrImageSize, imageSize) == 8, "FtrImageSize.imageSize");
static_assert(offsetof(FtrImageSize, dpi) == 12, "FtrImageSize.dpi");
static_assert(sizeof(FtrHandle) == 8, "device handles are pointer-sized");

extern "C" {
// Fills states[0..FTR_INTERFACE_COUNT-1].
int32_t ftrScanGetInterfaces(int32_t* states);
FtrHandle ftrScanOpenDeviceOnInterface(int32_t interfaceIndex);
// Writes at most FTR_SERIAL_BUFFER_SIZE bytes into serial.
int32_t ftrScanGetSerialNumber(FtrHandle device, char* serial);
int32_t ftrScanCloseDevice(FtrHandle device);
int32_t ftrScanGetImageSize(FtrHandle device, FtrImageSize* size);
int32_t ftrScanSetOptions(FtrHandle device, uint32_t mask, uint32_t flags);
// Writes one frame, width * height bytes, into pixels; mode selects how the
// library takes it.
int32_t ftrScanGetImage2(FtrHandle device, int32_t mode, uint8_t* pixels);
}

namespace olm::futronic {

// The binding to the Futronic library: one forwarding operation per vendor
// function, each of the same name. A forwarding operation calls the function
// with its arguments unchanged, or returns the default (0, or a null handle;
// ftrScanCloseDevice does nothing) when no library is loaded or the library
// lacks the function.
//
// Thread affinity: as platform::PDLL. One object per started capture module;
// its watch thread and every reader's capture thread call through it at once.
class FutronicInter : public platform::PDLL {
public:
    FutronicInter();

    int32_t ftrScanGetInterfaces(int32_t* states);
    FtrHandle ftrScanOpenDeviceOnInterface(int32_t interfaceIndex);
    int32_t ftrScanGetSerialNumber(FtrHandle device, char* serial);
    void ftrScanCloseDevice(FtrHandle device);
    int32_t ftrScanGetImageSize(FtrHandle device, FtrImageSize* size);
    int32_t ftrScanSetOptions(FtrHandle device, uint32_t mask, uint32_t flags);
    int32_t ftrScanGetImage2(FtrHandle device, int32_t mode, uint8_t* pixels);

private:
    enum Function {
        GET_INTERFACES,
        OPEN_DEVICE,
        GET_SERIAL_NUMBER,
        CLOSE_DEVICE,
        GET_IMAGE_SIZE,
        SET_OPTIONS,
        GET_IMAGE,
        FUNCTION_COUNT
    };

    // Calls the function of that entry and name, or returns fallback.
    template <class Pointer, class Result, class... Args>
    Result forward(Function function, const char* name, Result fallback, Args... args);

    Resolution resolutions_[FUNCTION_COUNT];
};

}  // namespace olm::futronic

#endif
