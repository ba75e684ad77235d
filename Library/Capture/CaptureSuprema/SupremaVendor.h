// The Suprema vendor library as the plug-in sees it: the thirteen operations
// it calls and the values it exchanges with them, written from their
// contracts. Both the plug-in and the simulated library include this header,
// so that the two sides agree on every type and size (pinned below).
//
// On Linux the library offers its operations as ordinary C functions. Their
// names carry the prefix olmSuprema so that they can never collide with a
// symbol of the host's or of another library loaded into the same process:
//
//   role               function                      result the plug-in uses
//   libraryInit        olmSupremaLibraryInit         0: ready
//   libraryUninit      olmSupremaLibraryUninit       0: released
//   setDeviceCallback  olmSupremaSetDeviceCallback   not examined
//   deviceCount        olmSupremaDeviceCount         0: count valid
//   deviceHandle       olmSupremaDeviceHandle        0: handle valid
//   deviceIdText       olmSupremaDeviceIdText        0: text valid
//   readParameter      olmSupremaReadParameter       not examined
//   writeParameter     olmSupremaWriteParameter      0: parameter set
//   imageGeometry      olmSupremaImageGeometry       0: geometry valid
//   grabImage          olmSupremaGrabImage           not examined; may throw
//   copyImage          olmSupremaCopyImage           not examined
//   frameDone          olmSupremaFrameDone           not examined
//   abortCapture       olmSupremaAbortCapture        not examined
//
// Every operation returns SUPREMA_OK (0) on success and a non-zero code on
// failure. olmSupremaGrabImage reports a failed grab by throwing a standard
// exception instead; callers catch whatever it throws. Every per-device
// operation takes the handle that olmSupremaDeviceHandle gave for the device.
#ifndef OLM_SUPREMA_VENDOR_H
#define OLM_SUPREMA_VENDOR_H

#include <cstddef>
#include <cstdint>

// Opaque, pointer-sized device handle. The library never hands out 0 for a
// device, so 0 means "no device".
typedef uintptr_t SupremaHandle;
typedef int32_t SupremaResult;

constexpr SupremaResult SUPREMA_OK = 0;

// Size of the buffer that receives a device's identifying text, terminator
// included: at most 63 characters.
constexpr size_t SUPREMA_ID_TEXT_SIZE = 64;

// Parameters. 204 is read into a 128-byte text buffer (the serial number, at
// most 127 characters); 201 is written from an int32_t (the grab time-out in
// milliseconds, which the plug-in sets to 3000 before asking for geometry).
constexpr int32_t SUPREMA_PARAMETER_SERIAL = 204;
constexpr size_t SUPREMA_SERIAL_SIZE = 128;
constexpr int32_t SUPREMA_PARAMETER_TIMEOUT = 201;
constexpr int32_t SUPREMA_GRAB_TIMEOUT_MS = 3000;

// Change code that the library passes to the device-change handler when a
// device has been detached.
constexpr int32_t SUPREMA_DEVICE_REMOVED = 0;

// The device-change handler: the device's identifying text (NUL-terminated),
// the change code and the context given at registration. It runs on a thread
// of the library's own and returns 0.
typedef int32_t (*SupremaDeviceHandler)(const char* idText, int32_t changeCode, void* context);

#define SUPREMA_API extern "C" __attribute__((visibility("default")))

SUPREMA_API SupremaResult olmSupremaLibraryInit(void);
SUPREMA_API SupremaResult olmSupremaLibraryUninit(void);
// Registers the handler (replacing an earlier one) until olmSupremaLibraryUninit.
SUPREMA_API SupremaResult olmSupremaSetDeviceCallback(SupremaDeviceHandler handler, void* context);
SUPREMA_API SupremaResult olmSupremaDeviceCount(int32_t* count);
// position: 0 to count - 1, in attach order.
SUPREMA_API SupremaResult olmSupremaDeviceHandle(int32_t position, SupremaHandle* handle);
// Writes a NUL-terminated text into SUPREMA_ID_TEXT_SIZE bytes at text.
SUPREMA_API SupremaResult olmSupremaDeviceIdText(SupremaHandle handle, char* text);
// SUPREMA_PARAMETER_SERIAL: value points to SUPREMA_SERIAL_SIZE bytes.
SUPREMA_API SupremaResult olmSupremaReadParameter(SupremaHandle handle, int32_t parameter, void* value);
// SUPREMA_PARAMETER_TIMEOUT: value points to an int32_t.
SUPREMA_API SupremaResult olmSupremaWriteParameter(SupremaHandle handle, int32_t parameter, void* value);
SUPREMA_API SupremaResult olmSupremaImageGeometry(SupremaHandle handle, int32_t* width, int32_t* height,
                                                  int32_t* resolution);
// Grabs one image; throws a standard exception when the grab fails.
SUPREMA_API SupremaResult olmSupremaGrabImage(SupremaHandle handle);
// Copies the last grabbed image (width * height bytes, row after row).
SUPREMA_API SupremaResult olmSupremaCopyImage(SupremaHandle handle, uint8_t* pixels);
// Releases the last grabbed image; once per grab, after the copy.
SUPREMA_API SupremaResult olmSupremaFrameDone(SupremaHandle handle);
SUPREMA_API SupremaResult olmSupremaAbortCapture(SupremaHandle handle);

// The binary contract.
static_assert(sizeof(void*) == 8, "the Suprema binding is laid out for a 64-bit process");
static_assert(sizeof(SupremaHandle) == 8, "the device handle is a 64-bit, pointer-sized value");
static_assert(sizeof(SupremaResult) == 4 && sizeof(int32_t) == 4, "results and integers are 32 bits");

#endif
