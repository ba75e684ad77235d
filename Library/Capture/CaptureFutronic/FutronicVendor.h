// The Futronic scanner library as the plug-in sees it: our own declarations
// of the seven functions the plug-in calls and of the record they exchange,
// and the loader through which the plug-in reaches them at run time. The
// plug-in never links the library: its module loads it by file name when it
// starts and releases it when it stops.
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

#include <atomic>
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

namespace olm {

// ---------------------------------------------------------------------------
// The loader

// A library loaded at run time by file name, with a use count. Only the load
// that raises the count from 0 to 1 opens the library, and only the unload
// that brings it back to 0 releases it, together with the file name.
//
// Derived classes resolve functions by name through resolve(): each
// resolution is stamped with the loader's generation (the 32-bit millisecond
// tick read at construction), so that a function is looked up once and a
// missing one is not looked up again.
//
// Thread affinity: construction, setFileName, load, unload and destruction
// belong to one thread at a time (the one that starts and stops the module)
// and never overlap a call through the library; they hand over to the
// calling threads through thread creation and join. Any number of threads may
// resolve and call at the same time while the library is loaded.
class PDLL {
public:
    PDLL();
    // Adds one use; true only when this call opened the library.
    virtual bool load();
    // Drops one use; the last one releases the library and the file name.
    virtual void unload();
    virtual ~PDLL();
    PDLL(const PDLL&) = delete;
    PDLL& operator=(const PDLL&) = delete;

    // Keeps a private copy of name; ignored while a library is loaded. A name
    // that is not an absolute path is looked up in the folder of the binary
    // that holds this loader (the plug-in) and then, when it is a bare file
    // name, through the system's library search; never in the current
    // directory.
    void setFileName(const char* name);

    bool loaded() const { return handle_ != nullptr; }
    const char* fileName() const { return fileName_; }
    int32_t useCount() const { return useCount_; }
    uint32_t generation() const { return generation_; }

protected:
    // One function's resolution. The address is published before the stamp
    // (release) and read after it (acquire), so a caller that sees the
    // current stamp sees the address stored with it.
    struct Resolution {
        std::atomic<void*> address{nullptr};
        std::atomic<uint32_t> stamp{0};
    };

    // The derived class hands over its entries once, from its constructor.
    // They are marked unresolved now, and again whenever the library is
    // released, so that addresses never outlive the library they came from.
    void adoptResolutions(Resolution* entries, size_t count);

    // The address of the function name in the loaded library: looked up the
    // first time under this generation, cached afterwards. Null when no
    // library is loaded (the entry is left untouched) or the library lacks it.
    void* resolve(Resolution& entry, const char* name) const;

private:
    void markUnresolved();

    void* handle_ = nullptr;      // dlopen handle, or null
    char* fileName_ = nullptr;    // owned copy, or null
    int32_t useCount_ = 0;        // loads not yet matched by unloads
    const uint32_t generation_;   // millisecond tick at construction
    Resolution* resolutions_ = nullptr;  // the derived class's entries
    size_t resolutionCount_ = 0;
};

// The binding to the Futronic library: one forwarding operation per vendor
// function, each of the same name. A forwarding operation calls the function
// with its arguments unchanged, or returns the default (0, or a null handle;
// ftrScanCloseDevice does nothing) when no library is loaded or the library
// lacks the function.
//
// Thread affinity: as PDLL. One object per started capture module; its watch
// thread and every reader's capture thread call through it at once.
class FutronicInter : public PDLL {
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

}  // namespace olm

#endif
