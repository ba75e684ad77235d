// Simulator core: everything the four simulated vendor libraries share.
//
// A brand face (the vendor functions of one brand) owns one DeviceRegistry,
// usually as a function-local static, and builds its vendor operations on it:
//
//   olmsim::DeviceRegistry& registry() {
//       static olmsim::DeviceRegistry r({olmsim::Brand::Futronic, {320, 480, 500},
//                                        {"ftrScanGetInterfaces", "ftrScanOpenDeviceOnInterface"}});
//       return r;
//   }
//   OLMSIM_DEFINE_CONTROL_INTERFACE(registry());   // in exactly one .cpp file
//
//   int ftrScanGetInterfaces(...) {
//       if (registry().enter(OP_GET_INTERFACES)) return 0;   // counted; injected failure
//       ...
//   }
//
// The registry holds the attached devices in attach order, their geometry,
// finger state and current frame; the failure injection and call counts of
// the face's operations; and a listener through which the face learns of
// detaches. NotificationThread delivers such events on a thread of the
// library's own. Nothing here ever calls plug-in code while holding a lock
// of the core, and no exception leaves a noexcept function.
//
// Identities. A device is named by text as its brand's library reports it:
//   Suprema   1 to 63 printable ASCII characters (0x20..0x7E);
//   Futronic  "0" to "127";
//   Nitgen    "0" to "65535";
//   SecuGen   "0" to "4294967295", optionally ":" and a kind "0".."4294967295"
//             (without one the device gets the face's default kind).
// Numbers are plain decimal: digits only, no sign, no blanks, no leading zero
// except "0" itself, so each number has exactly one spelling. A device's key
// in the registry is its text for Suprema and its number for the other
// brands: the SecuGen kind is not part of the key ("7" and "7:3" are the
// same device).
//
// Frames are width * height 8-bit grey values, row after row: a copy of the
// placed pixels, a synthetic fingerprint (placed with null pixels), or the
// empty sensor's light background (the same on all devices of one size).
// Frames are made once per placement and shared, so copying one is a lock, a
// reference and a memcpy.
#ifndef OLM_SIMULATOR_CORE_H
#define OLM_SIMULATOR_CORE_H

#include <olm/platform/Export.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace olmsim {

enum class Brand { Suprema, Futronic, Nitgen, Secugen };

// Largest width or height and largest dpi an attach accepts; beyond them
// olmsimAttach answers -1 instead of trying to allocate absurd frames.
constexpr int MAX_DIMENSION = 4096;
constexpr int MAX_DPI = 100000;

// ---------------------------------------------------------------------------
// Identities

// A parsed device identity.
struct Identity {
    std::string text;      // the text as given (for SecuGen with its ":kind", if any)
    std::string key;       // registry key: Suprema the text, others the number in decimal
    uint64_t number = 0;   // Futronic, Nitgen, SecuGen: the number; Suprema: 0
    bool hasKind = false;  // SecuGen: a kind followed the colon
    uint32_t kind = 0;     // SecuGen: the kind given, or the default kind once attached
};

// Parses text as an identity of the brand. False for null or invalid text;
// out may be null to validate only. Never throws (false if out of memory).
bool parseIdentity(Brand brand, const char* text, Identity* out) noexcept;
inline bool isValidIdentity(Brand brand, const char* text) noexcept { return parseIdentity(brand, text, nullptr); }

// Parses a plain decimal number (see above) of at most max. The whole text
// must be the number. False for null, empty, invalid or too large text.
bool parseDecimal(const char* text, uint64_t max, uint64_t* out) noexcept;

// Parses "<id>" or "<id>:<kind>" (SecuGen form). kind is left unchanged and
// hasKind false when there is no colon.
bool parseIdWithKind(const char* text, uint32_t* id, bool* hasKind, uint32_t* kind) noexcept;

// ---------------------------------------------------------------------------
// Devices and frames

struct Geometry {
    int width = 0;
    int height = 0;
    int dpi = 0;
};

// One frame of a device: width * height bytes, row after row.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// A snapshot of one attached device, copied out of the registry.
struct DeviceInfo {
    Identity identity;         // kind already defaulted for SecuGen
    Geometry geometry;         // defaults applied; never 0
    uint64_t serial = 0;       // attachment serial: unique per attach in this registry, never 0
    std::size_t position = 0;  // place in the device list (attach order) when copied
    bool fingerOn = false;     // a finger (placed pixels or synthetic) lies on the sensor
    uint64_t placements = 0;   // successful olmsimPlace calls since this attach
};

// What a face tells its registry once, at construction.
struct RegistryConfig {
    Brand brand = Brand::Suprema;
    Geometry defaults;                    // taken for each 0 passed to attach
    std::vector<std::string> operations;  // the face's operation names; index = operation id
    uint32_t defaultKind = 0;             // SecuGen: kind of a device attached without one
    // The face's settings for olmsimSet, each with its default value; index
    // = setting id.
    std::vector<std::pair<std::string, long>> settings;
};

// The simulated devices, failures and call counts of one simulated library.
// Thread-safe: every member may be called from any thread at any time,
// concurrently with all others, reset included. Only the destructor needs
// quiet: it runs when the library is unloaded, with no call in flight.
class DeviceRegistry {
public:
    explicit DeviceRegistry(RegistryConfig config);
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    const RegistryConfig& config() const noexcept { return config_; }

    // --- The control interface; each is the olmsim function of that name.

    // 0, or -1 for invalid text, a key already attached, or width, height or
    // dpi negative or above the limits. 0 takes the brand default.
    int attach(const char* device, int width, int height, int dpi) noexcept;
    // 0, or -1 if no device with that key is attached. Calls the detach
    // listener (after every lock of the registry is released).
    int detach(const char* device) noexcept;
    // pixels null: a synthetic fingerprint; otherwise width * height bytes
    // are copied. 0, or -1 if not attached. Counts a placement.
    int place(const char* device, const unsigned char* pixels) noexcept;
    // Back to the empty background. 0, or -1 if not attached.
    int lift(const char* device) noexcept;
    // count -1 (or any negative): fail every call until healed; 0: heal;
    // n: fail the next n calls. 0, or -1 for an unknown name.
    int fail(const char* operation, int count) noexcept;
    // Calls of the operation since the last reset, or -1 for an unknown name.
    long calls(const char* operation) const noexcept;
    // Changes one of the face's settings. 0, or -1 for an unknown name.
    int set(const char* name, long value) noexcept;
    // Detach everything without notification, heal every failure, zero every
    // count, return every setting to its default. Attachment serials keep
    // growing, so old handles stay dead.
    void reset() noexcept;

    // --- Operations, for the face's vendor functions.

    // Index of the name in config().operations, or -1.
    int operationId(const char* name) const noexcept;
    // Call first thing in each vendor operation: counts the call and answers
    // whether it must fail. Lock-free. Unknown ids count nothing and say false.
    bool enter(int operationId) noexcept;
    bool enter(const char* name) noexcept { return enter(operationId(name)); }
    // The current value of a setting by id (its index in config().settings);
    // 0 for an unknown id. Lock-free.
    long setting(int settingId) const noexcept;

    // --- Devices, for the face's vendor functions. Snapshots: a device may
    // be gone by the time the caller uses what it got.

    std::size_t deviceCount() const noexcept;
    // All attached devices in list order. Throws std::bad_alloc only.
    std::vector<DeviceInfo> devices() const;
    // False if there is no such device (or out of memory).
    bool deviceAt(std::size_t position, DeviceInfo* out) const noexcept;
    bool findDevice(const char* text, DeviceInfo* out) const noexcept;   // by key; text in the brand's form
    bool findByNumber(uint64_t number, DeviceInfo* out) const noexcept;  // decimal brands
    bool findBySerial(uint64_t serial, DeviceInfo* out) const noexcept;
    // The attachment is still present (not detached, not reset).
    bool isAttached(uint64_t serial) const noexcept;
    // A finger lies on that attachment's sensor; false if it is gone.
    bool fingerOn(uint64_t serial) const noexcept;
    // Copies the current frame of the attachment into out, which must hold at
    // least width * height bytes (exactly that many are written). False, and
    // nothing written, if the attachment is gone or bytes is too small.
    bool copyFrame(uint64_t serial, uint8_t* out, std::size_t bytes) const noexcept;
    // The current frame itself, shared and immutable; null if gone.
    std::shared_ptr<const Frame> frame(uint64_t serial) const noexcept;

    // --- Detach announcements.

    // Called with a snapshot of the device (as it was just before) after each
    // successful detach, on the thread that detached, with no lock of the
    // registry held. Not called by reset. Keep it short (hand the event to a
    // NotificationThread); it must not call back into plug-in code. Replaces
    // any earlier listener; an empty function removes it. A listener that is
    // being replaced may still be running on another thread.
    using DetachListener = std::function<void(const DeviceInfo&)>;
    void setDetachListener(DetachListener listener) noexcept;

private:
    struct Device;
    struct OperationState {
        std::atomic<long> calls{0};
        std::atomic<int> failing{0};  // <0 forever, 0 healthy, n>0 next n calls
    };

    Device* findLocked(const std::string& key) const noexcept;
    Device* findSerialLocked(uint64_t serial) const noexcept;
    static void snapshot(const Device& d, std::size_t position, DeviceInfo* out);
    std::shared_ptr<const Frame> backgroundLocked(int width, int height) const noexcept;
    void rememberBackgroundLocked(const std::shared_ptr<const Frame>& frame);

    const RegistryConfig config_;
    std::unique_ptr<OperationState[]> operations_;   // one per config_.operations entry; lock-free
    std::unique_ptr<std::atomic<long>[]> settings_;  // one per config_.settings entry; lock-free

    // Guards devices_, backgrounds_, nextSerial_ and listener_. Held only for
    // short copies: never while frames are drawn, never while the listener runs.
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Device>> devices_;         // attach order = list order
    std::vector<std::weak_ptr<const Frame>> backgrounds_;  // empty frames in use, one per size
    uint64_t nextSerial_ = 1;
    std::shared_ptr<const DetachListener> listener_;
};

// ---------------------------------------------------------------------------
// Announcing events on a thread of the library's own

// A thread that delivers queued texts, in order, to a function the face gives
// at start. The face starts it when its library is initialised and stops it
// when the library is shut down. Texts posted while it is not running are
// dropped. Delivery runs with no lock of the core held, so the function may
// call plug-in code, and may call post, running and onThread; it must not
// call start or stop (stop from the delivery thread returns at once and
// leaves the join to the next start, stop or the destructor).
// start, stop and the destructor belong to one controlling thread at a time;
// post, running and onThread may be called from any thread.
class NotificationThread {
public:
    using Delivery = std::function<void(const std::string& text)>;

    NotificationThread() = default;
    ~NotificationThread();  // stops (and joins) it
    NotificationThread(const NotificationThread&) = delete;
    NotificationThread& operator=(const NotificationThread&) = delete;

    // Launches the thread. False if it is already running or the thread
    // cannot be created.
    bool start(Delivery delivery) noexcept;
    // Drops undelivered texts, waits for a delivery in progress to return and
    // joins the thread. Does nothing when not running.
    void stop() noexcept;
    // Queues a text for delivery. False (dropped) when not running.
    bool post(const std::string& text) noexcept;
    bool running() const noexcept;
    // True when called from the delivery thread.
    bool onThread() const noexcept;

private:
    void run();
    void joinFinished() noexcept;

    // Guards running_, stopping_, queue_ and delivery_; waited on by the
    // delivery thread through wake_. Released around every delivery.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    bool stopping_ = false;
    std::deque<std::string> queue_;
    Delivery delivery_;
    std::thread thread_;  // touched only by the controlling thread
    std::atomic<std::thread::id> threadId_{};
};

// ---------------------------------------------------------------------------
// Drawing frames

// The empty sensor: light grey (about 205..225) with a faint vignette and a
// few grey levels of noise; no finger is found in it. Deterministic in seed.
void renderBackground(uint8_t* out, int width, int height, uint64_t seed) noexcept;

// A synthetic fingerprint filling most of the frame: an oval finger with a
// soft edge on the light background, dark ridges (about 40..70) and light
// valleys (about 200..230) flowing around a core with a delta, ridge period
// about 9 pixels at 500 dpi (never below 8 pixels), pressure variation and
// noise. Deterministic in seed; any width, height >= 1.
void renderFingerprint(uint8_t* out, int width, int height, int dpi, uint64_t seed) noexcept;

// The seed the registry draws with, for a device key and its placement count
// (1 for the first placement after attach).
uint64_t frameSeed(const std::string& key, uint64_t placement) noexcept;

// Writes a binary PGM (P5, maxval 255). False on any I/O error.
bool writePgm(const std::string& path, const uint8_t* pixels, int width, int height) noexcept;

// ---------------------------------------------------------------------------
// The control interface

namespace detail {
template <typename Result, typename Body>
Result guarded(Result fallback, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}
template <typename Body>
void guardedVoid(Body&& body) noexcept {
    try {
        body();
    } catch (...) {}
}
}  // namespace detail

}  // namespace olmsim

#define OLMSIM_EXPORT OLM_EXPORT

// The eight control functions, exported with C linkage by every simulated
// library. Declared here so that definitions and callers agree.
extern "C" {
OLMSIM_EXPORT int olmsimAttach(const char* device, int width, int height, int dpi);
OLMSIM_EXPORT int olmsimDetach(const char* device);
OLMSIM_EXPORT int olmsimPlace(const char* device, const unsigned char* pixels);
OLMSIM_EXPORT int olmsimLift(const char* device);
OLMSIM_EXPORT int olmsimFail(const char* operation, int count);
OLMSIM_EXPORT long olmsimCalls(const char* operation);
OLMSIM_EXPORT void olmsimReset(void);
OLMSIM_EXPORT int olmsimSet(const char* name, long value);
}

// Their types, for dlsym.
typedef int (*OlmsimAttachFunction)(const char*, int, int, int);
typedef int (*OlmsimDetachFunction)(const char*);
typedef int (*OlmsimPlaceFunction)(const char*, const unsigned char*);
typedef int (*OlmsimLiftFunction)(const char*);
typedef int (*OlmsimFailFunction)(const char*, int);
typedef long (*OlmsimCallsFunction)(const char*);
typedef void (*OlmsimResetFunction)(void);
typedef int (*OlmsimSetFunction)(const char*, long);

// Defines the eight control functions, forwarding to the DeviceRegistry that
// registryExpression yields (evaluated on every call, e.g. a function that
// returns a function-local static). Use in exactly one .cpp file at global
// scope. No exception leaves them: a throwing expression gives -1.
#define OLMSIM_DEFINE_CONTROL_INTERFACE(registryExpression)                                                         \
    extern "C" OLMSIM_EXPORT int olmsimAttach(const char* device, int width, int height, int dpi) {                 \
        return ::olmsim::detail::guarded(                                                                           \
            -1, [&]() -> int { return (registryExpression).attach(device, width, height, dpi); });                  \
    }                                                                                                               \
    extern "C" OLMSIM_EXPORT int olmsimDetach(const char* device) {                                                 \
        return ::olmsim::detail::guarded(-1, [&]() -> int { return (registryExpression).detach(device); });         \
    }                                                                                                               \
    extern "C" OLMSIM_EXPORT int olmsimPlace(const char* device, const unsigned char* pixels) {                     \
        return ::olmsim::detail::guarded(-1, [&]() -> int { return (registryExpression).place(device, pixels); });  \
    }                                                                                                               \
    extern "C" OLMSIM_EXPORT int olmsimLift(const char* device) {                                                   \
        return ::olmsim::detail::guarded(-1, [&]() -> int { return (registryExpression).lift(device); });           \
    }                                                                                                               \
    extern "C" OLMSIM_EXPORT int olmsimFail(const char* operation, int count) {                                     \
        return ::olmsim::detail::guarded(-1, [&]() -> int { return (registryExpression).fail(operation, count); }); \
    }                                                                                                               \
    extern "C" OLMSIM_EXPORT long olmsimCalls(const char* operation) {                                              \
        return ::olmsim::detail::guarded(-1L, [&]() -> long { return (registryExpression).calls(operation); });     \
    }                                                                                                               \
    extern "C" OLMSIM_EXPORT void olmsimReset(void) {                                                               \
        ::olmsim::detail::guardedVoid([&]() { (registryExpression).reset(); });                                     \
    }                                                                                                               \
    extern "C" OLMSIM_EXPORT int olmsimSet(const char* name, long value) {                                          \
        return ::olmsim::detail::guarded(-1, [&]() -> int { return (registryExpression).set(name, value); });       \
    }                                                                                                               \
    static_assert(true, "OLMSIM_DEFINE_CONTROL_INTERFACE needs a trailing semicolon")

#endif
