/* Host interface of the Olm fingerprint-capture plug-ins, for C and every
 * language that calls C (C# P/Invoke, Python ctypes, Delphi, ...).
 *
 * The records, the callback, the event and result codes and, in C, the two
 * entry points and the interfaces as tables of function pointers with the
 * object first, as any COM-style caller sees them. A C++ host includes
 * olm/CaptureInterface.h, which takes the records and codes from here and
 * declares the interfaces as the C++ classes the plug-ins implement; both
 * views are the same objects, byte for byte.
 *
 * Layouts are those of a 64-bit little-endian process (Linux x86-64 and
 * Windows x64 alike: fixed widths and pointers only, never long). The checks
 * at the end hold them when this header is compiled, in C as in C++. */
#ifndef OLM_CAPTURE_H
#define OLM_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

/* A named constant: an int32_t constexpr in C++, an enumerator (an int, 32
 * bits on every platform we build for) in C. */
#ifdef __cplusplus
#define OLM_CAPTURE_CONSTANT(name, value) constexpr int32_t name = value;
#else
#define OLM_CAPTURE_CONSTANT(name, value) enum { name = value };
#endif

/* One supported USB device type. The plug-in's list holds one per pair. */
typedef struct ModuleInfo {
    int32_t vendorId;
    int32_t productId;
    uint8_t flag; /* always 0 */
} ModuleInfo;

/* One 8-bit grey image. Readers own one each; getImage fills the caller's. */
typedef struct ImageRecord {
    int32_t width;      /* pixels per row */
    int32_t height;     /* rows */
    int32_t resolution; /* dots per inch */
    int32_t channels;   /* always 1 */
    int32_t attributeA; /* always 1 */
    int32_t attributeB; /* always 1 */
    int32_t attributeC; /* always 1 */
    int32_t size;       /* bytes of pixel data: width * height */
    int32_t hostValueA; /* never assigned by the plug-ins */
    int32_t hostValueB; /* never assigned by the plug-ins */
    int64_t reserved;   /* getImage writes 0 */
    uint8_t* pixels;    /* size bytes, rows back to back */
} ImageRecord;

/* Descriptive texts of one reader. The texts belong to the reader and stay
 * valid until EVENT_READER_REMOVED for it has been delivered (they may still
 * be read while that event is handled, not after it returns), or until its
 * module's stop returns. Copy them to keep them longer. */
typedef struct ReaderInfo {
    const char* name;        /* the reader's full name */
    const char* description; /* product description */
    const char* vendor;      /* manufacturer */
    const char* model;       /* model name */
    const char* serial;      /* serial number, empty where the brand has none */
} ReaderInfo;

/* Host callback: event code, full reader name, event data (the reader's
 * ImageRecord for EVENT_IMAGE, otherwise null) and a value that is always 0.
 * It runs on a plug-in thread, never on the thread that called in. */
typedef void (*CaptureCallback)(int32_t event, const char* fullName, void* data, intptr_t zero);

/* Events. */
OLM_CAPTURE_CONSTANT(EVENT_READER_REMOVED, 1)
OLM_CAPTURE_CONSTANT(EVENT_READER_ADDED, 2)
OLM_CAPTURE_CONSTANT(EVENT_FINGER_REMOVED, 4)
OLM_CAPTURE_CONSTANT(EVENT_FINGER_PLACED, 8)
OLM_CAPTURE_CONSTANT(EVENT_IMAGE, 32)

/* Result codes of every operation. A null record, buffer or result slot that
 * an operation would write into (getImage's record or its pixels,
 * getReaderInfo's record, getImageSize's width or height) gives CAPTURE_ERROR
 * and nothing is written; the checks that capture is on (getImage) and that
 * the device is open (getImageSize) come first. A null full name finds no
 * reader (CAPTURE_READER_NOT_FOUND). */
OLM_CAPTURE_CONSTANT(CAPTURE_OK, 0)
OLM_CAPTURE_CONSTANT(CAPTURE_ERROR, -1)             /* vendor library refused, or a thread failed to start */
OLM_CAPTURE_CONSTANT(CAPTURE_ALREADY_STARTED, -3)   /* start or startCapture twice */
OLM_CAPTURE_CONSTANT(CAPTURE_NOT_STARTED, -4)       /* stop, getImage or getImageSize too early */
OLM_CAPTURE_CONSTANT(CAPTURE_TIMEOUT, -5)           /* getImage deadline passed */
OLM_CAPTURE_CONSTANT(CAPTURE_READER_NOT_FOUND, -25) /* no reader has the given full name */
OLM_CAPTURE_CONSTANT(CAPTURE_NOT_SUPPORTED, -26)    /* reservedA and reservedB */
OLM_CAPTURE_CONSTANT(CAPTURE_WRONG_THREAD, -27)     /* stop from one of the plug-in's own threads */

/* The wildcard pair of getModules: the module whatever devices are attached. */
OLM_CAPTURE_CONSTANT(MODULE_WILDCARD, -1)

#ifndef __cplusplus
/* ---- The interfaces as C sees them ----
 *
 * A module or reader is an object whose first (and only visible) member
 * points to its table of ten operations; each operation takes the object
 * first:  module->ops->start(module, callback). The operations' contracts
 * are those of the C++ classes in olm/CaptureInterface.h. Call them with the
 * platform's C calling convention (on Windows x64 there is only one). */

typedef struct CaptureModule CaptureModule;
typedef struct CaptureModuleOps {
    int32_t (*start)(CaptureModule* self, CaptureCallback callback);
    int32_t (*stop)(CaptureModule* self);
    int32_t (*startCapture)(CaptureModule* self, const char* fullName);
    int32_t (*stopCapture)(CaptureModule* self, const char* fullName);
    int32_t (*getImage)(CaptureModule* self, const char* fullName, int32_t timeoutMs, ImageRecord* image);
    int32_t (*reservedA)(CaptureModule* self, const char* fullName, intptr_t value);
    int32_t (*reservedB)(CaptureModule* self, const char* fullName, intptr_t value);
    int32_t (*getReaderInfo)(CaptureModule* self, const char* fullName, ReaderInfo* info);
    int32_t (*getImageSize)(CaptureModule* self, const char* fullName, int32_t* width, int32_t* height);
    const char* (*getName)(CaptureModule* self);
} CaptureModuleOps;
struct CaptureModule {
    const CaptureModuleOps* ops;
};

/* Hosts reach readers only through the module's name-taking operations; the
 * table is here for completeness of the binary contract. */
typedef struct FingerprintReader FingerprintReader;
typedef struct FingerprintReaderOps {
    int32_t (*start)(FingerprintReader* self, CaptureCallback callback);
    int32_t (*stop)(FingerprintReader* self);
    int32_t (*startCapture)(FingerprintReader* self);
    int32_t (*stopCapture)(FingerprintReader* self);
    int32_t (*getImage)(FingerprintReader* self, int32_t timeoutMs, ImageRecord* image);
    int32_t (*reservedA)(FingerprintReader* self, intptr_t value);
    int32_t (*reservedB)(FingerprintReader* self, intptr_t value);
    int32_t (*getInfo)(FingerprintReader* self, ReaderInfo* info);
    int32_t (*getImageSize)(FingerprintReader* self, int32_t* width, int32_t* height);
    const char* (*getName)(FingerprintReader* self);
} FingerprintReaderOps;
struct FingerprintReader {
    const FingerprintReaderOps* ops;
};

/* The module table: entry 0 holds the module or null, entry 1 is always null. */
typedef CaptureModule* ModuleTable[2];

/* The plug-in's two exports, for a host that links one plug-in (its import
 * library, or lib /def:OlmModule<Brand>.def on Windows), and their types for
 * a host that loads plug-ins (dlsym, GetProcAddress). */
ModuleInfo** getModuleInfoList(void);
CaptureModule** getModules(int32_t vendorId, int32_t productId);
typedef ModuleInfo** (*GetModuleInfoListFunction)(void);
typedef CaptureModule** (*GetModulesFunction)(int32_t vendorId, int32_t productId);
#endif

/* ---- The binary contract, checked wherever this header is compiled ---- */
#if defined(__cplusplus)
#define OLM_CAPTURE_CHECK(condition, what) static_assert(condition, what);
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define OLM_CAPTURE_CHECK(condition, what) _Static_assert(condition, what);
#else
/* C90/C99: an array of negative size fails to compile. */
#define OLM_CAPTURE_CHECK_NAME2(line) olm_capture_check_##line
#define OLM_CAPTURE_CHECK_NAME(line) OLM_CAPTURE_CHECK_NAME2(line)
#define OLM_CAPTURE_CHECK(condition, what) typedef char OLM_CAPTURE_CHECK_NAME(__LINE__)[(condition) ? 1 : -1];
#endif

OLM_CAPTURE_CHECK(sizeof(void*) == 8, "the host interface is laid out for a 64-bit process")
OLM_CAPTURE_CHECK(sizeof(intptr_t) == 8 && sizeof(int32_t) == 4 && sizeof(int64_t) == 8,
                  "pointer-sized and fixed-width integers as in every 64-bit data model")
OLM_CAPTURE_CHECK(sizeof(ModuleInfo) == 12, "ModuleInfo is 12 bytes")
OLM_CAPTURE_CHECK(offsetof(ModuleInfo, vendorId) == 0, "ModuleInfo.vendorId")
OLM_CAPTURE_CHECK(offsetof(ModuleInfo, productId) == 4, "ModuleInfo.productId")
OLM_CAPTURE_CHECK(offsetof(ModuleInfo, flag) == 8, "ModuleInfo.flag")
OLM_CAPTURE_CHECK(sizeof(ImageRecord) == 56, "ImageRecord is 56 bytes")
OLM_CAPTURE_CHECK(offsetof(ImageRecord, width) == 0, "ImageRecord.width")
OLM_CAPTURE_CHECK(offsetof(ImageRecord, height) == 4, "ImageRecord.height")
OLM_CAPTURE_CHECK(offsetof(ImageRecord, resolution) == 8, "ImageRecord.resolution")
OLM_CAPTURE_CHECK(offsetof(ImageRecord, channels) == 12, "ImageRecord.channels")
OLM_CAPTURE_CHECK(offsetof(ImageRecord, attributeA) == 16, "ImageRecord.attributeA")
OLM_CAPTURE_CHECK(offsetof(ImageRecord, attributeB) == 20, "ImageRecord.attributeB")
OLM_CAPTURE_CHECK(offsetof(ImageRecord, attributeC) == 24, "ImageRecord.attributeC")
OLM_CAPTURE_CHECK(offsetof(ImageRecord, size) == 28, "ImageRecord.size")
OLM_CAPTURE_CHECK(offsetof(ImageRecord, hostValueA) == 32, "ImageRecord.hostValueA")
OLM_CAPTURE_CHECK(offsetof(ImageRecord, hostValueB) == 36, "ImageRecord.hostValueB")
OLM_CAPTURE_CHECK(offsetof(ImageRecord, reserved) == 40, "ImageRecord.reserved")
OLM_CAPTURE_CHECK(offsetof(ImageRecord, pixels) == 48, "ImageRecord.pixels")
OLM_CAPTURE_CHECK(sizeof(ReaderInfo) == 40, "ReaderInfo is 40 bytes")
OLM_CAPTURE_CHECK(offsetof(ReaderInfo, name) == 0, "ReaderInfo.name")
OLM_CAPTURE_CHECK(offsetof(ReaderInfo, description) == 8, "ReaderInfo.description")
OLM_CAPTURE_CHECK(offsetof(ReaderInfo, vendor) == 16, "ReaderInfo.vendor")
OLM_CAPTURE_CHECK(offsetof(ReaderInfo, model) == 24, "ReaderInfo.model")
OLM_CAPTURE_CHECK(offsetof(ReaderInfo, serial) == 32, "ReaderInfo.serial")
#ifndef __cplusplus
/* The tables: ten operations each, one pointer apiece, in the order above. */
OLM_CAPTURE_CHECK(sizeof(CaptureModuleOps) == 10 * sizeof(void*), "CaptureModule has ten operations")
OLM_CAPTURE_CHECK(offsetof(CaptureModuleOps, getImage) == 4 * sizeof(void*), "CaptureModule.getImage is the fifth")
OLM_CAPTURE_CHECK(offsetof(CaptureModuleOps, getName) == 9 * sizeof(void*), "CaptureModule.getName is the tenth")
OLM_CAPTURE_CHECK(sizeof(FingerprintReaderOps) == 10 * sizeof(void*), "FingerprintReader has ten operations")
OLM_CAPTURE_CHECK(sizeof(CaptureModule) == sizeof(void*), "a module begins with its table")
OLM_CAPTURE_CHECK(sizeof(ModuleTable) == 16, "ModuleTable is two pointers")
#endif

/* The helpers above are this header's own. */
#undef OLM_CAPTURE_CHECK
#undef OLM_CAPTURE_CHECK_NAME
#undef OLM_CAPTURE_CHECK_NAME2
#undef OLM_CAPTURE_CONSTANT

#endif
