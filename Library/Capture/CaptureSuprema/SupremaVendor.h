// The Suprema vendor library as the plug-in sees it: the thirteen operations
// it calls and the values it exchanges with them, written from their
// contracts. Both the plug-in and the simulated library include this header,
// so that the two sides agree on every type and size (pinned below).
//
// OLM_SUPREMA_OPERATIONS below is the one table of the operations: each
// one's ordinal in UFScanner.dll and its role. Everything else follows from
// it:
// - Windows: the vendor's UFScanner.dll exports the operations by ordinal
//   only. The build turns the table into a module-definition file with
//   NONAME entries, from which it makes the plug-in's import library (and the
//   simulated UFScanner.dll's exports), so the plug-in imports nothing from
//   UFScanner.dll by name.
// - Linux: a Suprema library for this plug-in must offer each operation as
//   an ordinary C function named olmSuprema followed by the role with a
//   capital first letter (libraryInit: olmSupremaLibraryInit), with the
//   prototypes declared below. The prefix keeps the names from colliding with
//   a symbol of the host's or of another library in the same process. A
//   library that names them otherwise (the vendor's) is bound by giving the
//   build each role's name there (OLM_SUPREMA_VENDOR_NAMES, "libraryInit=...;
//   ..."): the plug-in's calls then go to those names.
//
//   role               result the plug-in uses
//   libraryInit        0: ready
//   libraryUninit      0: released
//   setDeviceCallback  not examined
//   deviceCount        0: count valid
//   deviceHandle       not examined
//   deviceIdText       not examined
//   readParameter      not examined
//   writeParameter     0: parameter set
//   imageGeometry      0: geometry valid
//   grabImage          not examined; may throw
//   copyImage          not examined
//   frameDone          not examined
//   abortCapture       not examined
//
// Every operation returns SUPREMA_OK (0) on success and a non-zero code on
// failure. olmSupremaGrabImage reports a failed grab by throwing a standard
// exception instead; callers catch whatever it throws. Every per-device
// operation takes the handle that olmSupremaDeviceHandle gave for the device.
#ifndef OLM_SUPREMA_VENDOR_H
#define OLM_SUPREMA_VENDOR_H

#include <olm/platform/Export.h>

#include <cstddef>
#include <cstdint>

// X(ordinal, Role): the operations in the plug-in's order of use. The build
// reads this table (cmake/SupremaOrdinals.cmake); keep one entry per line.
#define OLM_SUPREMA_OPERATIONS(X) \
    X(1, LibraryInit)             \
    X(3, LibraryUninit)           \
    X(4, SetDeviceCallback)       \
    X(6, DeviceCount)             \
    X(7, DeviceHandle)            \
    X(10, DeviceIdText)           \
    X(12, ReadParameter)          \
    X(13, WriteParameter)         \
    X(24, ImageGeometry)          \
    X(16, GrabImage)              \
    X(25, CopyImage)              \
    X(28, FrameDone)              \
    X(19, AbortCapture)

// The ordinals by role, for code that names an operation's ordinal.
enum SupremaOrdinal {
#define OLM_SUPREMA_ORDINAL(ordinal, role) SUPREMA_ORDINAL_##role = ordinal,
    OLM_SUPREMA_OPERATIONS(OLM_SUPREMA_ORDINAL)
#undef OLM_SUPREMA_ORDINAL
};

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

#define SUPREMA_API extern "C" OLM_EXPORT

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
