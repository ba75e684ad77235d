// The simulated Suprema vendor library: the thirteen operations of the
// plug-in's binding (SupremaVendor.h), built on the simulator core, and the
// control interface.
//
// What it simulates:
// - Default geometry (0 in olmsimAttach): 320 x 480 pixels at 500 dpi.
// - A device's identifying text is its identity as given to olmsimAttach
//   (1 to 63 printable characters); its serial number (parameter 204) is
//   "SIM-" followed by that text, cut to 127 characters.
// - Library state. olmSupremaLibraryInit brings the library up and starts its
//   notification thread; a second init while up succeeds and changes
//   nothing. olmSupremaLibraryUninit stops the thread (undelivered
//   notifications are dropped, a delivery in progress is waited for), forgets
//   the device-change handler and every grabbed image. While the library is
//   down every other operation fails with SUPREMA_ERROR_NOT_INITIALIZED, and
//   olmSupremaGrabImage throws.
// - Handles. olmSupremaDeviceHandle gives, per position in attach order, the
//   device's attachment serial as its handle: never reused, so a handle
//   stays tied to the one attachment it was given for. Once that device is
//   detached (or the simulator reset), calls on the handle fail with
//   SUPREMA_ERROR_NO_DEVICE and olmSupremaGrabImage throws. With
//   olmsimSet("zero-handle", 1) the first device whose handle is asked for
//   gets the handle value 0 instead, until it is detached; the next one asked
//   for after that gets it then.
// - Removals. Every olmsimDetach while the library is up makes the
//   notification thread call the registered handler with the device's
//   identifying text, change code 0 and the context given at registration,
//   shortly after and with no lock held. olmsimReset announces nothing.
//   olmsimSet("unlist-delay-ms", n) with n > 0 keeps the detached device in
//   the list (count, handle and identifying text; every other call on it
//   fails) for n ms after its notification was posted; with n < 0 the device
//   leaves the list at once and the notification follows n ms later.
// - olmsimSet("id-text-ms", n) makes olmSupremaDeviceIdText answer n ms after
//   it has read the text, so that a device can leave while a caller waits.
// - Grabs. olmSupremaGrabImage takes about a frame's time (olmsimSet
//   "grab-ms", default 30; 0: at once) and then the device's current frame
//   (the placed finger or the empty sensor) as the last grabbed image;
//   olmSupremaCopyImage copies it, olmSupremaFrameDone releases it.
//   olmSupremaAbortCapture on the handle, the device's detach and the
//   library's shut-down end a grab in progress, which then throws.
//   Parameter 201 (the grab time-out) is accepted only with the value 3000.
// - Failure injection (olmsimFail): a failing call does nothing and returns
//   SUPREMA_ERROR_FAILED, except olmSupremaGrabImage, which throws
//   std::runtime_error.
#include <olm/platform/Platform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SimulatorCore.h"
#include "SupremaVendor.h"

namespace {

constexpr SupremaResult SUPREMA_ERROR_FAILED = 1;
constexpr SupremaResult SUPREMA_ERROR_NOT_INITIALIZED = 2;
constexpr SupremaResult SUPREMA_ERROR_INVALID_POINTER = 3;
constexpr SupremaResult SUPREMA_ERROR_NO_DEVICE = 4;
constexpr SupremaResult SUPREMA_ERROR_INVALID_PARAMETER = 5;
constexpr SupremaResult SUPREMA_ERROR_NO_IMAGE = 6;

const char* const kSerialPrefix = "SIM-";

// Settings (olmsimSet), in the order given to the registry.
enum Setting { SET_GRAB_MS, SET_UNLIST_DELAY_MS, SET_ZERO_HANDLE, SET_ID_TEXT_MS };

// Operation ids, in the order of the names given to the registry.
enum Operation {
    OP_LIBRARY_INIT,
    OP_LIBRARY_UNINIT,
    OP_SET_DEVICE_CALLBACK,
    OP_DEVICE_COUNT,
    OP_DEVICE_HANDLE,
    OP_DEVICE_ID_TEXT,
    OP_READ_PARAMETER,
    OP_WRITE_PARAMETER,
    OP_IMAGE_GEOMETRY,
    OP_GRAB_IMAGE,
    OP_COPY_IMAGE,
    OP_FRAME_DONE,
    OP_ABORT_CAPTURE,
};

// The library's whole state, one per loaded copy. Every member may be used
// from any thread; see each lock for what it guards.
class SupremaLibrary {
public:
    // Destroyed when the library is unloaded, but not while the process
    // ends on Windows: the notification thread and the plug-in's threads
    // were ended where they stood, and the destructor would wait for them.
    static SupremaLibrary& instance() {
        static olm::platform::KeptAtProcessEnd<SupremaLibrary> library;
        return library.get();
    }

    olmsim::DeviceRegistry registry{
        {olmsim::Brand::Suprema,
         {320, 480, 500},
         {"libraryInit", "libraryUninit", "setDeviceCallback", "deviceCount", "deviceHandle", "deviceIdText",
          "readParameter", "writeParameter", "imageGeometry", "grabImage", "copyImage", "frameDone", "abortCapture"},
         0,
         {{"grab-ms", 30}, {"unlist-delay-ms", 0}, {"zero-handle", 0}, {"id-text-ms", 0}}}};

    SupremaResult init() noexcept {
        if (notifications_.onThread()) return up_.load() ? SUPREMA_OK : SUPREMA_ERROR_FAILED;
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        if (up_.load()) return SUPREMA_OK;
        if (!notifications_.start([this](const std::string& text) { deliver(text); })) return SUPREMA_ERROR_FAILED;
        up_.store(true);
        return SUPREMA_OK;
    }

    SupremaResult uninit() noexcept {
        // A handler shutting the library down from its own notification: the
        // thread cannot wait for itself, and the controlling thread may be
        // waiting for it while holding the lifecycle lock.
        if (notifications_.onThread()) return shutDown();
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        return shutDown();
    }

    bool up() const noexcept { return up_.load(); }

    void setHandler(SupremaDeviceHandler handler, void* context) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = handler;
        context_ = context;
    }

    // Remembers the frame that a grab took on the attachment.
    void keepGrabbed(uint64_t serial, std::shared_ptr<const olmsim::Frame> frame) {
        std::shared_ptr<const olmsim::Frame> previous;  // released after the lock
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<const olmsim::Frame>& slot = grabbed_[serial];
        previous = std::move(slot);
        slot = std::move(frame);
    }
    std::shared_ptr<const olmsim::Frame> grabbed(uint64_t serial) const noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = grabbed_.find(serial);
        return found != grabbed_.end() ? found->second : nullptr;
    }
    // Drops the attachment's grabbed frame; false if it had none.
    bool releaseGrabbed(uint64_t serial) noexcept {
        std::shared_ptr<const olmsim::Frame> previous;
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = grabbed_.find(serial);
        if (found == grabbed_.end()) return false;
        previous = std::move(found->second);
        grabbed_.erase(found);
        return true;
    }

    // The handle the library gives for an attachment.
    SupremaHandle handleFor(uint64_t serial) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (registry.setting(SET_ZERO_HANDLE) != 0 && zeroHolder_ == 0) zeroHolder_ = serial;
        return serial == zeroHolder_ ? 0 : SupremaHandle(serial);
    }
    // The attachment behind a handle (it may be gone).
    uint64_t serialOf(SupremaHandle handle) const noexcept {
        if (handle != 0) return handle;
        std::lock_guard<std::mutex> lock(mutex_);
        return zeroHolder_;
    }

    // The devices as the list shows them: the attached ones in attach order,
    // with the detached ones that still linger put back at their places.
    std::vector<olmsim::DeviceInfo> listed() {
        std::vector<olmsim::DeviceInfo> devices = registry.devices();
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto ghost = lingering_.begin(); ghost != lingering_.end();) {
            if (ghost->until <= now) {
                ghost = lingering_.erase(ghost);
                continue;
            }
            const size_t place = std::min(ghost->device.position, devices.size());
            devices.insert(devices.begin() + std::ptrdiff_t(place), ghost->device);
            ++ghost;
        }
        return devices;
    }
    // A detached device that is still listed: its identifying text.
    bool lingeringText(uint64_t serial, std::string* text) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Lingering& ghost : lingering_)
            if (ghost.device.serial == serial && ghost.until > now) {
                *text = ghost.device.identity.text;
                return true;
            }
        return false;
    }

    // Waits out a grab's time on the attachment. False when an abort, the
    // device's detach or the library's shut-down ended it.
    bool waitGrab(uint64_t serial) {
        const long ms = registry.setting(SET_GRAB_MS);
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t aborts = aborts_[serial];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
        auto ended = [&] { return aborts_[serial] != aborts || !up_.load() || !registry.isAttached(serial); };
        return !grabEnded_.wait_until(lock, deadline, ended);
    }
    void abortGrab(uint64_t serial) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++aborts_[serial];
        }
        grabEnded_.notify_all();
    }

    SupremaLibrary(const SupremaLibrary&) = delete;
    SupremaLibrary& operator=(const SupremaLibrary&) = delete;

private:
    friend class olm::platform::KeptAtProcessEnd<SupremaLibrary>;

    SupremaLibrary() {
        registry.setDetachListener([this](const olmsim::DeviceInfo& device) {
            releaseGrabbed(device.serial);
            const long delay = registry.setting(SET_UNLIST_DELAY_MS);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                aborts_.erase(device.serial);
                if (zeroHolder_ == device.serial) zeroHolder_ = 0;
                if (delay > 0)
                    lingering_.push_back({device, std::chrono::steady_clock::now() + std::chrono::milliseconds(delay)});
                if (delay < 0)
                    notifyAt_[device.identity.text] =
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(-delay);
            }
            grabEnded_.notify_all();
            notifications_.post(device.identity.text);
        });
    }
    ~SupremaLibrary() { registry.setDetachListener(nullptr); }

    SupremaResult shutDown() noexcept {
        std::map<uint64_t, std::shared_ptr<const olmsim::Frame>> frames;  // released after the lock
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!up_.load()) return SUPREMA_ERROR_NOT_INITIALIZED;
            up_.store(false);
            handler_ = nullptr;
            context_ = nullptr;
            frames.swap(grabbed_);
            lingering_.clear();
            notifyAt_.clear();
        }
        grabEnded_.notify_all();
        notifications_.stop();
        return SUPREMA_OK;
    }

    // On the notification thread, with no lock held while the handler runs.
    void deliver(const std::string& text) {
        SupremaDeviceHandler handler;
        void* context;
        std::chrono::steady_clock::time_point due{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = notifyAt_.find(text);
            if (found != notifyAt_.end()) {
                due = found->second;
                notifyAt_.erase(found);
            }
        }
        // A library that drops the device from its list before telling.
        if (due != std::chrono::steady_clock::time_point{}) std::this_thread::sleep_until(due);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handler = handler_;
            context = context_;
        }
        if (handler != nullptr) handler(text.c_str(), SUPREMA_DEVICE_REMOVED, context);
    }

    // Serialises init and uninit, which start and stop the notification
    // thread. Never taken by the notification thread.
    std::mutex lifecycleMutex_;
    // Written under mutex_ (and lifecycleMutex_ off the notification thread);
    // read lock-free by every operation.
    std::atomic<bool> up_{false};
    struct Lingering {
        olmsim::DeviceInfo device;  // as it was listed before its detach
        std::chrono::steady_clock::time_point until;
    };

    // Guards handler_, context_, grabbed_, lingering_, notifyAt_, aborts_ and
    // zeroHolder_. Never held while the handler runs.
    mutable std::mutex mutex_;
    std::condition_variable grabEnded_;                                      // an abort, a detach or the shut-down
    std::vector<Lingering> lingering_;                                       // detached, still listed
    std::map<std::string, std::chrono::steady_clock::time_point> notifyAt_;  // late notifications
    std::map<uint64_t, uint64_t> aborts_;                                    // aborts so far, by attachment serial
    uint64_t zeroHolder_ = 0;                                                // the attachment whose handle is 0, or 0
    SupremaDeviceHandler handler_ = nullptr;
    void* context_ = nullptr;
    std::map<uint64_t, std::shared_ptr<const olmsim::Frame>> grabbed_;  // by attachment serial
    // Declared last: on unload it stops before the registry goes.
    olmsim::NotificationThread notifications_;
};

SupremaLibrary& library() { return SupremaLibrary::instance(); }

// The library's state is made when the library is loaded, before a plug-in
// that uses it is started: a plug-in's exit handler, made at its first start,
// then runs (and stops its threads) before this state is destroyed.
[[maybe_unused]] const bool kStateMadeAtLoad = (library(), true);

// The common prologue of the per-device operations: counts the call, applies
// an injected failure, and finds the handle's attachment.
SupremaResult enterDevice(Operation operation, SupremaHandle handle, olmsim::DeviceInfo* device) noexcept {
    SupremaLibrary& lib = library();
    if (lib.registry.enter(operation)) return SUPREMA_ERROR_FAILED;
    if (!lib.up()) return SUPREMA_ERROR_NOT_INITIALIZED;
    const uint64_t serial = lib.serialOf(handle);
    if (serial == 0 || !lib.registry.findBySerial(serial, device)) return SUPREMA_ERROR_NO_DEVICE;
    return SUPREMA_OK;
}

}  // namespace

OLMSIM_DEFINE_CONTROL_INTERFACE(library().registry);

SUPREMA_API SupremaResult olmSupremaLibraryInit(void) {
    SupremaLibrary& lib = library();
    if (lib.registry.enter(OP_LIBRARY_INIT)) return SUPREMA_ERROR_FAILED;
    return lib.init();
}

SUPREMA_API SupremaResult olmSupremaLibraryUninit(void) {
    SupremaLibrary& lib = library();
    if (lib.registry.enter(OP_LIBRARY_UNINIT)) return SUPREMA_ERROR_FAILED;
    return lib.uninit();
}

SUPREMA_API SupremaResult olmSupremaSetDeviceCallback(SupremaDeviceHandler handler, void* context) {
    SupremaLibrary& lib = library();
    if (lib.registry.enter(OP_SET_DEVICE_CALLBACK)) return SUPREMA_ERROR_FAILED;
    if (!lib.up()) return SUPREMA_ERROR_NOT_INITIALIZED;
    lib.setHandler(handler, context);
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaDeviceCount(int32_t* count) {
    SupremaLibrary& lib = library();
    if (lib.registry.enter(OP_DEVICE_COUNT)) return SUPREMA_ERROR_FAILED;
    if (!lib.up()) return SUPREMA_ERROR_NOT_INITIALIZED;
    if (count == nullptr) return SUPREMA_ERROR_INVALID_POINTER;
    const size_t attached = lib.listed().size();
    *count = int32_t(std::min<size_t>(attached, size_t(std::numeric_limits<int32_t>::max())));
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaDeviceHandle(int32_t position, SupremaHandle* handle) {
    SupremaLibrary& lib = library();
    if (lib.registry.enter(OP_DEVICE_HANDLE)) return SUPREMA_ERROR_FAILED;
    if (!lib.up()) return SUPREMA_ERROR_NOT_INITIALIZED;
    if (handle == nullptr) return SUPREMA_ERROR_INVALID_POINTER;
    if (position < 0) return SUPREMA_ERROR_NO_DEVICE;
    const std::vector<olmsim::DeviceInfo> devices = lib.listed();
    if (size_t(position) >= devices.size()) return SUPREMA_ERROR_NO_DEVICE;
    *handle = lib.handleFor(devices[size_t(position)].serial);
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaDeviceIdText(SupremaHandle handle, char* text) {
    olmsim::DeviceInfo device;
    const SupremaResult result = enterDevice(OP_DEVICE_ID_TEXT, handle, &device);
    std::string id;
    if (result == SUPREMA_OK)
        id = device.identity.text;
    else if (result != SUPREMA_ERROR_NO_DEVICE || !library().lingeringText(library().serialOf(handle), &id))
        return result;
    if (text == nullptr) return SUPREMA_ERROR_INVALID_POINTER;
    // A slow bus: the text was read, the answer comes later, whatever
    // happens to the device meanwhile.
    const long waitMs = library().registry.setting(SET_ID_TEXT_MS);
    if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    const size_t length = std::min(id.size(), SUPREMA_ID_TEXT_SIZE - 1);
    std::memcpy(text, id.data(), length);
    text[length] = '\0';
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaReadParameter(SupremaHandle handle, int32_t parameter, void* value) {
    olmsim::DeviceInfo device;
    const SupremaResult result = enterDevice(OP_READ_PARAMETER, handle, &device);
    if (result != SUPREMA_OK) return result;
    if (value == nullptr) return SUPREMA_ERROR_INVALID_POINTER;
    if (parameter != SUPREMA_PARAMETER_SERIAL) return SUPREMA_ERROR_INVALID_PARAMETER;
    try {
        const std::string serial = (kSerialPrefix + device.identity.text).substr(0, SUPREMA_SERIAL_SIZE - 1);
        char* out = static_cast<char*>(value);
        std::memcpy(out, serial.data(), serial.size());
        out[serial.size()] = '\0';
        return SUPREMA_OK;
    } catch (...) {
        return SUPREMA_ERROR_FAILED;
    }
}

SUPREMA_API SupremaResult olmSupremaWriteParameter(SupremaHandle handle, int32_t parameter, void* value) {
    olmsim::DeviceInfo device;
    const SupremaResult result = enterDevice(OP_WRITE_PARAMETER, handle, &device);
    if (result != SUPREMA_OK) return result;
    if (value == nullptr) return SUPREMA_ERROR_INVALID_POINTER;
    if (parameter != SUPREMA_PARAMETER_TIMEOUT || *static_cast<const int32_t*>(value) != SUPREMA_GRAB_TIMEOUT_MS)
        return SUPREMA_ERROR_INVALID_PARAMETER;
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaImageGeometry(SupremaHandle handle, int32_t* width, int32_t* height,
                                                  int32_t* resolution) {
    olmsim::DeviceInfo device;
    const SupremaResult result = enterDevice(OP_IMAGE_GEOMETRY, handle, &device);
    if (result != SUPREMA_OK) return result;
    if (width == nullptr || height == nullptr || resolution == nullptr) return SUPREMA_ERROR_INVALID_POINTER;
    *width = device.geometry.width;
    *height = device.geometry.height;
    *resolution = device.geometry.dpi;
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaGrabImage(SupremaHandle handle) {
    SupremaLibrary& lib = library();
    if (lib.registry.enter(OP_GRAB_IMAGE)) throw std::runtime_error("grabImage: the grab failed");
    if (!lib.up()) throw std::runtime_error("grabImage: the library is not initialised");
    const uint64_t serial = lib.serialOf(handle);
    if (serial == 0 || !lib.registry.isAttached(serial)) throw std::runtime_error("grabImage: no such device");
    if (!lib.waitGrab(serial)) throw std::runtime_error("grabImage: the grab was aborted");
    std::shared_ptr<const olmsim::Frame> frame = lib.registry.frame(serial);
    if (!frame) throw std::runtime_error("grabImage: no such device");
    lib.keepGrabbed(serial, std::move(frame));
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaCopyImage(SupremaHandle handle, uint8_t* pixels) {
    olmsim::DeviceInfo device;
    const SupremaResult result = enterDevice(OP_COPY_IMAGE, handle, &device);
    if (result != SUPREMA_OK) return result;
    if (pixels == nullptr) return SUPREMA_ERROR_INVALID_POINTER;
    const std::shared_ptr<const olmsim::Frame> frame = library().grabbed(device.serial);
    if (!frame) return SUPREMA_ERROR_NO_IMAGE;
    std::memcpy(pixels, frame->pixels.data(), frame->pixels.size());
    return SUPREMA_OK;
}

SUPREMA_API SupremaResult olmSupremaFrameDone(SupremaHandle handle) {
    olmsim::DeviceInfo device;
    const SupremaResult result = enterDevice(OP_FRAME_DONE, handle, &device);
    if (result != SUPREMA_OK) return result;
    return library().releaseGrabbed(device.serial) ? SUPREMA_OK : SUPREMA_ERROR_NO_IMAGE;
}

SUPREMA_API SupremaResult olmSupremaAbortCapture(SupremaHandle handle) {
    olmsim::DeviceInfo device;
    const SupremaResult result = enterDevice(OP_ABORT_CAPTURE, handle, &device);
    if (result == SUPREMA_OK) library().abortGrab(device.serial);
    return result;
}
