// Host interface of the Olm fingerprint-capture plug-ins.
//
// This header is all a host needs to load a plug-in with dlopen and drive it:
// the two exported entry points, the records that cross the boundary, the
// event and result codes, and the two abstract interfaces whose tables of
// virtual operations the host calls. It includes nothing of the framework.
//
// Layouts are those of a 64-bit little-endian process; every size and offset
// is pinned by the static_asserts at the end of this file.
#ifndef OLM_CAPTURE_INTERFACE_H
#define OLM_CAPTURE_INTERFACE_H

#include <cstddef>
#include <cstdint>

// One supported USB device type. The plug-in's list holds one per pair.
struct ModuleInfo {
    int32_t vendorId;
    int32_t productId;
    uint8_t flag;  // always 0
};

// One 8-bit grey image. Readers own one each; getImage fills the caller's.
struct ImageRecord {
    int32_t width;       // pixels per row
    int32_t height;      // rows
    int32_t resolution;  // dots per inch
    int32_t channels;    // always 1
    int32_t attributeA;  // always 1
    int32_t attributeB;  // always 1
    int32_t attributeC;  // always 1
    int32_t size;        // bytes of pixel data: width * height
    int32_t hostValueA;  // never assigned by the plug-ins
    int32_t hostValueB;  // never assigned by the plug-ins
    int64_t reserved;    // getImage writes 0
    uint8_t* pixels;     // size bytes, rows back to back
};

// Descriptive texts of one reader. The texts belong to the reader and stay
// valid until EVENT_READER_REMOVED for it has been delivered (they may still
// be read while that event is handled, not after it returns), or until its
// module's stop returns. Copy them to keep them longer.
struct ReaderInfo {
    const char* name;         // the reader's full name
    const char* description;  // product description
    const char* vendor;       // manufacturer
    const char* model;        // model name
    const char* serial;       // serial number, empty where the brand has none
};

// Host callback: event code, full reader name, event data (the reader's
// ImageRecord for EVENT_IMAGE, otherwise null) and a value that is always 0.
// It runs on a plug-in thread, never on the thread that called in.
typedef void (*CaptureCallback)(int32_t event, const char* fullName, void* data, intptr_t zero);

// Events.
constexpr int32_t EVENT_READER_REMOVED = 1;
constexpr int32_t EVENT_READER_ADDED = 2;
constexpr int32_t EVENT_FINGER_REMOVED = 4;
constexpr int32_t EVENT_FINGER_PLACED = 8;
constexpr int32_t EVENT_IMAGE = 32;

// Result codes of every operation. A null record, buffer or result slot that
// an operation would write into (getImage's record or its pixels,
// getReaderInfo's record, getImageSize's width or height) gives CAPTURE_ERROR
// and nothing is written; the checks that capture is on (getImage) and that
// the device is open (getImageSize) come first. A null full name finds no
// reader (CAPTURE_READER_NOT_FOUND).
constexpr int32_t CAPTURE_OK = 0;
constexpr int32_t CAPTURE_ERROR = -1;             // vendor library refused, or a thread failed to start
constexpr int32_t CAPTURE_ALREADY_STARTED = -3;   // start or startCapture twice
constexpr int32_t CAPTURE_NOT_STARTED = -4;       // stop, getImage or getImageSize too early
constexpr int32_t CAPTURE_TIMEOUT = -5;           // getImage deadline passed
constexpr int32_t CAPTURE_READER_NOT_FOUND = -25; // no reader has the given full name
constexpr int32_t CAPTURE_NOT_SUPPORTED = -26;    // reservedA and reservedB
constexpr int32_t CAPTURE_WRONG_THREAD = -27;     // stop from one of the plug-in's own threads

// The plug-in's capture module. Ten operations in this order, no destructor:
// the module lives until the plug-in is unloaded. The operations that take a
// full name answer CAPTURE_READER_NOT_FOUND when no reader has it.
class CaptureModule {
public:
    // From inside an event (on a plug-in thread) start answers
    // CAPTURE_ALREADY_STARTED and stop CAPTURE_WRONG_THREAD, changing nothing;
    // also for events that arrive while the host's own stop runs (start then
    // answers CAPTURE_WRONG_THREAD).
    virtual int32_t start(CaptureCallback callback) = 0;
    // Stops every reader, releasing their waiting getImage callers with
    // CAPTURE_TIMEOUT, and ends the plug-in's threads. A reader announced
    // while it runs is stopped too: a getImage on it answers at once.
    virtual int32_t stop() = 0;
    virtual int32_t startCapture(const char* fullName) = 0;
    // Switching capture off (or off and on again) ends the placement in
    // progress: EVENT_FINGER_REMOVED follows if its EVENT_FINGER_PLACED was sent.
    virtual int32_t stopCapture(const char* fullName) = 0;
    // Waits for the next placement of a finger on the reader and copies its
    // image into the caller's record (pixels must point to at least
    // width * height bytes, as getImageSize gives them; every other field is
    // written). timeoutMs <= 0 waits without limit. A placement served this
    // way sends no finger or image events. Results:
    //   CAPTURE_OK           the image is in the record;
    //   CAPTURE_NOT_STARTED  at once, when capture is off or the reader cannot
    //                        capture: its capture loop never started, start
    //                        failed, or it was stopped; or its device is not
    //                        open (it has not opened yet, or was lost: its
    //                        grabs failed for 2.5 s and it does not open
    //                        again yet). A device that does not open is never
    //                        given up: the reader tries again, every 0.5 s at
    //                        first and every 2 s at most, for as long as it is
    //                        registered, and serves callers once it opens at
    //                        the reader's geometry (at another one it is a new
    //                        reader, see getImageSize). A caller already
    //                        waiting when the device fails to open gets it too;
    //   CAPTURE_TIMEOUT      the time-out passed, or the reader was stopped (its
    //                        device removed or back with another geometry, see
    //                        getImageSize, or the module stopped) while the
    //                        caller waited;
    //   CAPTURE_ERROR        a null record or pixels pointer.
    // Never call it from an event of the same reader: that reader's capture
    // thread would wait on itself.
    virtual int32_t getImage(const char* fullName, int32_t timeoutMs, ImageRecord* image) = 0;
    virtual int32_t reservedA(const char* fullName, intptr_t value) = 0;
    virtual int32_t reservedB(const char* fullName, intptr_t value) = 0;
    // Lends the reader's texts (see ReaderInfo for how long they stay valid).
    virtual int32_t getReaderInfo(const char* fullName, ReaderInfo* info) = 0;
    // CAPTURE_NOT_STARTED until the reader has opened its device, and while
    // it is reopening it. A reader keeps one geometry for its whole life:
    // every image it hands out, to getImage or with EVENT_IMAGE, has the
    // width and height this answers. A device that comes back with another
    // geometry (unplugged and plugged in again, or swapped, before the module
    // noticed) is a new reader: EVENT_READER_REMOVED for the old one, whose
    // waiting getImage callers are released with CAPTURE_TIMEOUT, then
    // EVENT_READER_ADDED for the new one, which may carry the same name; ask
    // again after that event.
    virtual int32_t getImageSize(const char* fullName, int32_t* width, int32_t* height) = 0;
    virtual const char* getName() = 0;
};

// One attached reader. Hosts reach readers only through the module's
// name-taking operations; the interface is here for completeness of the
// binary contract. Ten operations in this order, no destructor.
class FingerprintReader {
public:
    virtual int32_t start(CaptureCallback callback) = 0;
    virtual int32_t stop() = 0;
    virtual int32_t startCapture() = 0;
    virtual int32_t stopCapture() = 0;
    virtual int32_t getImage(int32_t timeoutMs, ImageRecord* image) = 0;
    virtual int32_t reservedA(intptr_t value) = 0;
    virtual int32_t reservedB(intptr_t value) = 0;
    virtual int32_t getInfo(ReaderInfo* info) = 0;
    virtual int32_t getImageSize(int32_t* width, int32_t* height) = 0;
    virtual const char* getName() = 0;
};

// The module table: entry 0 holds the module or null, entry 1 is always null.
typedef CaptureModule* ModuleTable[2];

// The plug-in's two exports (C linkage), and their types for dlsym.
extern "C" {
ModuleInfo** getModuleInfoList(void);
CaptureModule** getModules(int32_t vendorId, int32_t productId);
}
typedef ModuleInfo** (*GetModuleInfoListFunction)(void);
typedef CaptureModule** (*GetModulesFunction)(int32_t vendorId, int32_t productId);

// The wildcard pair of getModules: the module whatever devices are attached.
constexpr int32_t MODULE_WILDCARD = -1;

// The binary contract, checked where it is declared. It holds for the LP64
// model of Linux and the LLP64 model of Windows alike: the records use fixed
// widths and pointers only, never long (32 bits on Win64), and a host built
// by another compiler (MSVC, or plain C) sees the same offsets and the same
// tables: single inheritance, virtual operations only, the object first.
static_assert(sizeof(void*) == 8, "the host interface is laid out for a 64-bit process");
static_assert(sizeof(intptr_t) == 8 && sizeof(int32_t) == 4 && sizeof(int64_t) == 8,
              "pointer-sized and fixed-width integers as in every 64-bit data model");
static_assert(alignof(ImageRecord) == 8 && alignof(ReaderInfo) == 8 && alignof(ModuleInfo) == 4,
              "record alignment as a 64-bit C compiler lays the records out");
static_assert(sizeof(ModuleInfo) == 12, "ModuleInfo is 12 bytes");
static_assert(offsetof(ModuleInfo, vendorId) == 0, "ModuleInfo.vendorId");
static_assert(offsetof(ModuleInfo, productId) == 4, "ModuleInfo.productId");
static_assert(offsetof(ModuleInfo, flag) == 8, "ModuleInfo.flag");
static_assert(sizeof(ImageRecord) == 56, "ImageRecord is 56 bytes");
static_assert(offsetof(ImageRecord, width) == 0, "ImageRecord.width");
static_assert(offsetof(ImageRecord, height) == 4, "ImageRecord.height");
static_assert(offsetof(ImageRecord, resolution) == 8, "ImageRecord.resolution");
static_assert(offsetof(ImageRecord, channels) == 12, "ImageRecord.channels");
static_assert(offsetof(ImageRecord, attributeA) == 16, "ImageRecord.attributeA");
static_assert(offsetof(ImageRecord, attributeB) == 20, "ImageRecord.attributeB");
static_assert(offsetof(ImageRecord, attributeC) == 24, "ImageRecord.attributeC");
static_assert(offsetof(ImageRecord, size) == 28, "ImageRecord.size");
static_assert(offsetof(ImageRecord, hostValueA) == 32, "ImageRecord.hostValueA");
static_assert(offsetof(ImageRecord, hostValueB) == 36, "ImageRecord.hostValueB");
static_assert(offsetof(ImageRecord, reserved) == 40, "ImageRecord.reserved");
static_assert(offsetof(ImageRecord, pixels) == 48, "ImageRecord.pixels");
static_assert(sizeof(ReaderInfo) == 40, "ReaderInfo is 40 bytes");
static_assert(offsetof(ReaderInfo, name) == 0, "ReaderInfo.name");
static_assert(offsetof(ReaderInfo, description) == 8, "ReaderInfo.description");
static_assert(offsetof(ReaderInfo, vendor) == 16, "ReaderInfo.vendor");
static_assert(offsetof(ReaderInfo, model) == 24, "ReaderInfo.model");
static_assert(offsetof(ReaderInfo, serial) == 32, "ReaderInfo.serial");
static_assert(sizeof(ModuleTable) == 16, "ModuleTable is two pointers");
static_assert(sizeof(CaptureModule) == sizeof(void*), "CaptureModule is a bare interface");
static_assert(sizeof(FingerprintReader) == sizeof(void*), "FingerprintReader is a bare interface");

#endif
