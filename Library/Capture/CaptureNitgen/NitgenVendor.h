// The Nitgen vendor library as the plug-in sees it: the eight NBioAPI_*
// functions it calls and the records it exchanges with them, written from
// their contracts. Both the plug-in and the simulated library include this
// header, so that the two sides agree on every layout (pinned below).
//
// Every function returns 0 on success. All of them take the library handle
// that NBioAPI_Init wrote first.
#ifndef OLM_NITGEN_VENDOR_H
#define OLM_NITGEN_VENDOR_H

#include <olm/platform/Export.h>

#include <cstddef>
#include <cstdint>

// The library handle, an 8-byte value written by NBioAPI_Init.
typedef uint64_t NitgenHandle;
// Device ids are 16-bit; the library never lists a device under id 0.
typedef uint16_t NitgenDeviceId;
typedef uint32_t NitgenResult;

constexpr NitgenResult NITGEN_OK = 0;

// One entry of the enumeration's description array. Only the model text at
// byte 4 of the first record is read by the plug-in.
struct NitgenDeviceDescription {
    uint16_t deviceId;
    uint16_t reserved;
    char model[64];  // NUL-terminated
};

// Filled by NBioAPI_GetDeviceInfo with structure type 0; the caller passes
// 24 zero-filled bytes. The plug-in reads width and height only.
struct NitgenDeviceInfo {
    uint32_t header;
    int32_t imageWidth;
    int32_t imageHeight;
    int32_t resolution;
    uint32_t reserved[2];
};
constexpr int32_t NITGEN_DEVICE_INFO_TYPE = 0;

// What the library hands to the image handler during NBioAPI_Capture. The
// image is taken only when valid is non-zero and *status is 0.
struct NitgenImageHandlerRecord {
    uint32_t valid;
    uint32_t padding;
    const uint8_t* image;    // size bytes in the device's geometry
    const uint32_t* status;  // 0: the capture succeeded
};

// The plug-in's handlers. The image handler answers 0 when it took the
// image and NITGEN_HANDLER_REFUSED when it refused the record.
typedef int32_t (*NitgenHandler)(const NitgenImageHandlerRecord* record, void* context);
constexpr int32_t NITGEN_HANDLER_REFUSED = 4;

struct NitgenHandlerEntry {
    int32_t kind;  // NITGEN_IMAGE_HANDLER or NITGEN_EMPTY_HANDLER
    int32_t padding;
    NitgenHandler handler;
    void* context;
};
constexpr int32_t NITGEN_IMAGE_HANDLER = 0;
constexpr int32_t NITGEN_EMPTY_HANDLER = 1;

// The capture options passed by address to every NBioAPI_Capture.
struct NitgenCaptureOptions {
    uint32_t length;   // sizeof(NitgenCaptureOptions), 96
    uint32_t version;  // NITGEN_CAPTURE_OPTIONS_VERSION
    uint64_t reserved0;
    uint64_t reserved1;
    NitgenHandlerEntry imageEntry;
    NitgenHandlerEntry emptyEntry;
    uint64_t reserved2;
    uint64_t reserved3;
    uint64_t reserved4;
};
constexpr uint32_t NITGEN_CAPTURE_OPTIONS_VERSION = 1;

// Arguments of NBioAPI_Capture.
constexpr int32_t NITGEN_CAPTURE_PURPOSE = 6;
constexpr int32_t NITGEN_CAPTURE_DEFAULT_TIMEOUT = -1;

#define NITGEN_API extern "C" OLM_EXPORT

NITGEN_API NitgenResult NBioAPI_Init(NitgenHandle* handle);
NITGEN_API NitgenResult NBioAPI_Terminate(NitgenHandle handle);
// Writes the count, the id array and the description array; both arrays
// belong to the library and stay valid until the next enumeration on the
// same handle or NBioAPI_Terminate.
NITGEN_API NitgenResult NBioAPI_EnumerateDeviceEx(NitgenHandle handle, uint32_t* count, NitgenDeviceId** ids,
                                                  NitgenDeviceDescription** descriptions);
NITGEN_API NitgenResult NBioAPI_OpenDevice(NitgenHandle handle, NitgenDeviceId device);
NITGEN_API NitgenResult NBioAPI_CloseDevice(NitgenHandle handle, NitgenDeviceId device);
NITGEN_API NitgenResult NBioAPI_GetDeviceInfo(NitgenHandle handle, NitgenDeviceId device, int32_t structureType,
                                              void* info);
// *finger becomes non-zero while a finger lies on the sensor.
NITGEN_API NitgenResult NBioAPI_CheckFinger(NitgenHandle handle, int32_t* finger);
// Captures one image and passes it to the image handler of options before it
// returns. The two result slots are the library's; the plug-in reads neither.
NITGEN_API NitgenResult NBioAPI_Capture(NitgenHandle handle, int32_t purpose, uint64_t* resultSlot, int32_t timeout,
                                        uint64_t* auditSlot, NitgenCaptureOptions* options);

// The binary contract of the records.
static_assert(sizeof(void*) == 8, "the Nitgen records are laid out for a 64-bit process");
static_assert(sizeof(NitgenHandle) == 8, "the library handle is 8 bytes");
static_assert(offsetof(NitgenDeviceDescription, model) == 4, "the model text starts at byte 4");
static_assert(sizeof(NitgenDeviceInfo) == 24, "the device-information record is 24 bytes");
static_assert(offsetof(NitgenDeviceInfo, imageWidth) == 4, "width at bytes 4..7");
static_assert(offsetof(NitgenDeviceInfo, imageHeight) == 8, "height at bytes 8..11");
static_assert(sizeof(NitgenImageHandlerRecord) == 24, "image-handler record");
static_assert(offsetof(NitgenImageHandlerRecord, valid) == 0, "image-handler record: valid");
static_assert(offsetof(NitgenImageHandlerRecord, image) == 8, "image-handler record: image");
static_assert(offsetof(NitgenImageHandlerRecord, status) == 16, "image-handler record: status");
static_assert(sizeof(NitgenHandlerEntry) == 24, "handler entry");
static_assert(sizeof(NitgenCaptureOptions) == 96, "the capture-options record is 96 bytes");
static_assert(offsetof(NitgenCaptureOptions, length) == 0, "options: length");
static_assert(offsetof(NitgenCaptureOptions, version) == 4, "options: version");
static_assert(offsetof(NitgenCaptureOptions, reserved0) == 8, "options: reserved0");
static_assert(offsetof(NitgenCaptureOptions, reserved1) == 16, "options: reserved1");
static_assert(offsetof(NitgenCaptureOptions, imageEntry) + offsetof(NitgenHandlerEntry, kind) == 24,
              "options: image handler kind");
static_assert(offsetof(NitgenCaptureOptions, imageEntry) + offsetof(NitgenHandlerEntry, padding) == 28,
              "options: image handler padding");
static_assert(offsetof(NitgenCaptureOptions, imageEntry) + offsetof(NitgenHandlerEntry, handler) == 32,
              "options: image handler");
static_assert(offsetof(NitgenCaptureOptions, imageEntry) + offsetof(NitgenHandlerEntry, context) == 40,
              "options: image handler context");
static_assert(offsetof(NitgenCaptureOptions, emptyEntry) + offsetof(NitgenHandlerEntry, kind) == 48,
              "options: empty handler kind");
static_assert(offsetof(NitgenCaptureOptions, emptyEntry) + offsetof(NitgenHandlerEntry, padding) == 52,
              "options: empty handler padding");
static_assert(offsetof(NitgenCaptureOptions, emptyEntry) + offsetof(NitgenHandlerEntry, handler) == 56,
              "options: empty handler");
static_assert(offsetof(NitgenCaptureOptions, emptyEntry) + offsetof(NitgenHandlerEntry, context) == 64,
              "options: empty handler context");
static_assert(offsetof(NitgenCaptureOptions, reserved2) == 72, "options: reserved2");
static_assert(offsetof(NitgenCaptureOptions, reserved3) == 80, "options: reserved3");
static_assert(offsetof(NitgenCaptureOptions, reserved4) == 88, "options: reserved4");

#endif
