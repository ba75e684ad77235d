// Host interface of the Olm fingerprint-capture plug-ins.
//
// This header is all a C++ host needs to load a plug-in with dlopen and drive
// it: the two exported entry points, the records that cross the boundary, the
// event and result codes, and the two abstract interfaces whose tables of
// virtual operations the host calls. It includes nothing of the framework.
// The records and codes are those of olm/capture.h, the header for C and other
// languages, which declares the interfaces as tables of function pointers.
//
// Layouts are those of a 64-bit little-endian process; every size and offset
// is pinned by the checks of olm/capture.h and the static_asserts at the end
// of this file.
#ifndef OLM_CAPTURE_INTERFACE_H
#define OLM_CAPTURE_INTERFACE_H

#include <cstddef>
#include <cstdint>

// The records, the callback and the codes, shared with C hosts.
#include <olm/capture.h>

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
    //
    // Call stop before unloading the plug-in and before the process ends.
    // A host that does not (it forgets, or is ended) still unloads and exits:
    // while started, the plug-in keeps itself loaded, so unloading it
    // (dlclose, FreeLibrary) without stop leaves it and its threads in place
    // until stop; and when the process ends with the module started (exit,
    // ExitProcess, readers capturing), it still ends: on Linux exit stops the
    // module before the plug-in's static objects go, on Windows (where every
    // other thread has ended first) nothing at detach waits for them.
    // Events may come until stop returns, never after: the callback and
    // what it uses must stay valid until then, or until the process ends.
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
    // width and height this answers; or, where a reader's images vary in size
    // (the fprint plug-in's readers: this answers the largest it delivers), at
    // most that width and height, its record giving the image's own width,
    // height and size, rows back to back. A device that comes back with another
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

// The binary contract, checked where it is declared. It holds for the LP64
// model of Linux and the LLP64 model of Windows alike: the records use fixed
// widths and pointers only, never long (32 bits on Win64), and a host built
// by another compiler (MSVC, or plain C) sees the same offsets and the same
// tables: single inheritance, virtual operations only, the object first.
static_assert(alignof(ImageRecord) == 8 && alignof(ReaderInfo) == 8 && alignof(ModuleInfo) == 4,
              "record alignment as a 64-bit C compiler lays the records out");
static_assert(sizeof(ModuleTable) == 16, "ModuleTable is two pointers");
static_assert(sizeof(CaptureModule) == sizeof(void*), "CaptureModule is a bare interface");
static_assert(sizeof(FingerprintReader) == sizeof(void*), "FingerprintReader is a bare interface");

#endif
