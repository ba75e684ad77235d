// The registry of simulated devices, failures and call counts of one
// simulated vendor library.
#include "SimulatorCore.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace olmsim {

// One attachment. Lives in devices_; every field is guarded by mutex_.
struct DeviceRegistry::Device {
    // Its key is unique within devices_: attach refuses a second device with the same one.
    Identity identity;
    Geometry geometry;
    // Names this attachment, not the device: detaching and attaching again gives a new serial, so
    // a holder of the old one no longer finds anything.
    uint64_t serial = 0;
    bool fingerOn = false;
    // Counts accepted place calls and feeds the seed of a drawn fingerprint.
    uint64_t placements = 0;
    // Bumped by every place and lift, so that a frame drawn outside the lock
    // is installed only if nothing newer happened to the sensor meanwhile.
    uint64_t frameVersion = 0;
    // The empty sensor's frame, possibly shared with other devices of the same size. While no
    // finger is on, current points to it as well. Frames are replaced, never rewritten, so readers
    // can use one without the lock.
    std::shared_ptr<const Frame> background;
    std::shared_ptr<const Frame> current;
};

namespace {

// Resolves one attach argument against the brand default: 0 takes the
// default; negatives and values above the limit are refused.
bool resolve(int requested, int fallback, int limit, int* out) {
    const int value = requested == 0 ? fallback : requested;
    // The default goes through the same check as a given value. On refusal *out stays untouched.
    if (value <= 0 || value > limit) return false;
    *out = value;
    return true;
}

// The empty sensor looks the same on every device of one geometry.
constexpr uint64_t BACKGROUND_SEED = 0x0E3B7C0FFEEull;

std::shared_ptr<const Frame> drawBackground(const Geometry& g) {
    auto frame = std::make_shared<Frame>();
    frame->width = g.width;
    frame->height = g.height;
    // Each factor is widened before multiplying, so the product is not computed in int.
    frame->pixels.resize(std::size_t(g.width) * std::size_t(g.height));
    renderBackground(frame->pixels.data(), g.width, g.height, BACKGROUND_SEED);
    return frame;
}

}  // namespace

// Members are initialised in the order of their declaration, and both arrays take their length
// from config_, so config_ must stay declared before them.
DeviceRegistry::DeviceRegistry(RegistryConfig config)
    : config_(std::move(config)),
      operations_(new OperationState[config_.operations.size()]),
      settings_(new std::atomic<long>[config_.settings.size()]) {
    // The new expression need not give the atomics a value, so each setting gets its default here
    // before anyone can read it.
    for (std::size_t i = 0; i < config_.settings.size(); ++i) settings_[i].store(config_.settings[i].second);
}

// Defined here because destroying devices_ needs the complete Device type.
DeviceRegistry::~DeviceRegistry() = default;

// The cache holds weak references, so a background lives only as long as a device or a reader
// keeps it. The caller holds mutex_.
std::shared_ptr<const Frame> DeviceRegistry::backgroundLocked(int width, int height) const noexcept {
    for (const auto& weak : backgrounds_) {
        std::shared_ptr<const Frame> frame = weak.lock();
        if (frame && frame->width == width && frame->height == height) return frame;
    }
    return nullptr;
}

void DeviceRegistry::rememberBackgroundLocked(const std::shared_ptr<const Frame>& frame) {
    backgrounds_.erase(std::remove_if(backgrounds_.begin(), backgrounds_.end(),
                                      [](const std::weak_ptr<const Frame>& w) { return w.expired(); }),
                       backgrounds_.end());
    // Two attaches of one size can both find no background and draw their own. The first to return
    // is remembered; the other device keeps its frame, but it is not listed.
    if (!backgroundLocked(frame->width, frame->height)) backgrounds_.push_back(frame);
}

// The pointer is valid only while the caller holds mutex_, since a detach or reset destroys the
// device.
DeviceRegistry::Device* DeviceRegistry::findLocked(const std::string& key) const noexcept {
    for (const auto& d : devices_)
        if (d->identity.key == key) return d.get();
    return nullptr;
}

DeviceRegistry::Device* DeviceRegistry::findSerialLocked(uint64_t serial) const noexcept {
    for (const auto& d : devices_)
        if (d->serial == serial) return d.get();
    return nullptr;
}

// A null out is accepted, so a caller can ask merely whether a device exists. The position is a
// momentary index: a detach moves every later device down by one.
void DeviceRegistry::snapshot(const Device& d, std::size_t position, DeviceInfo* out) {
    if (out == nullptr) return;
    out->identity = d.identity;
    out->geometry = d.geometry;
    out->serial = d.serial;
    out->position = position;
    out->fingerOn = d.fingerOn;
    out->placements = d.placements;
}

int DeviceRegistry::attach(const char* device, int width, int height, int dpi) noexcept {
    try {
        auto d = std::make_unique<Device>();
        if (!parseIdentity(config_.brand, device, &d->identity)) return -1;
        // Only the kind is filled in; the key stays as parsed, so the duplicate check is
        // unaffected.
        if (config_.brand == Brand::Secugen && !d->identity.hasKind) d->identity.kind = config_.defaultKind;
        if (!resolve(width, config_.defaults.width, MAX_DIMENSION, &d->geometry.width) ||
            !resolve(height, config_.defaults.height, MAX_DIMENSION, &d->geometry.height) ||
            !resolve(dpi, config_.defaults.dpi, MAX_DPI, &d->geometry.dpi))
            return -1;
        {
            // Refuse a duplicate before drawing anything; reuse the empty
            // frame of a device of the same size.
            std::lock_guard<std::mutex> lock(mutex_);
            if (findLocked(d->identity.key) != nullptr) return -1;
            d->background = backgroundLocked(d->geometry.width, d->geometry.height);
        }
        if (!d->background) d->background = drawBackground(d->geometry);
        d->current = d->background;
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock was released while the background was drawn, so another thread may have
        // attached the same key meanwhile. Without this second look the list could hold it twice.
        if (findLocked(d->identity.key) != nullptr) return -1;
        rememberBackgroundLocked(d->background);
        d->serial = nextSerial_++;
        devices_.push_back(std::move(d));
        return 0;
    } catch (...) {
        // The function is noexcept, so an exception such as a failed allocation must become a
        // refusal here or it would end the process.
        return -1;
    }
}

int DeviceRegistry::detach(const char* device) noexcept {
    try {
        Identity id;
        if (!parseIdentity(config_.brand, device, &id)) return -1;
        std::unique_ptr<Device> gone;
        std::shared_ptr<const DetachListener> listener;
        DeviceInfo info;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = std::find_if(devices_.begin(), devices_.end(),
                                   [&](const std::unique_ptr<Device>& d) { return d->identity.key == id.key; });
            if (it == devices_.end()) return -1;
            // Taken before the move below, which leaves *it null.
            snapshot(**it, std::size_t(it - devices_.begin()), &info);
            gone = std::move(*it);
            devices_.erase(it);
            // The copied pointer keeps the listener alive if setDetachListener replaces it now;
            // the old listener may therefore still be called once for this detach.
            listener = listener_;
        }
        gone.reset();  // frames released outside the lock
        // Called with mutex_ free, so the listener can query the registry without deadlock. By
        // then the device is already out of the list.
        if (listener && *listener) {
            try {
                (*listener)(info);
            } catch (...) {
                // The device is gone whatever the listener did.
            }
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

// Works in three steps: reserve a version under the lock, build the frame without it, then install
// the frame under the lock if the version is still the latest.
int DeviceRegistry::place(const char* device, const unsigned char* pixels) noexcept {
    try {
        Identity id;
        if (!parseIdentity(config_.brand, device, &id)) return -1;
        Geometry geometry;
        uint64_t serial = 0;
        uint64_t placement = 0;
        uint64_t version = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Device* d = findLocked(id.key);
            if (d == nullptr) return -1;
            geometry = d->geometry;
            serial = d->serial;
            placement = ++d->placements;
            // Say one place takes version 1 and a second takes 2 and installs its frame. When the
            // first finishes drawing it finds 2, not 1, and drops its older frame.
            version = ++d->frameVersion;
        }
        // Copy or draw outside the lock: grabs of other devices go on.
        auto frame = std::make_shared<Frame>();
        frame->width = geometry.width;
        frame->height = geometry.height;
        const std::size_t size = std::size_t(geometry.width) * std::size_t(geometry.height);
        frame->pixels.resize(size);
        if (pixels != nullptr)
            std::memcpy(frame->pixels.data(), pixels, size);
        else
            renderFingerprint(frame->pixels.data(), geometry.width, geometry.height, geometry.dpi,
                              frameSeed(id.key, placement));
        // Declared before the lock guard, hence destroyed after it: a large frame is freed with
        // the mutex already released.
        std::shared_ptr<const Frame> previous;
        std::lock_guard<std::mutex> lock(mutex_);
        // Looked up by serial, not key, so a device detached and attached again during the drawing
        // does not receive a frame meant for its predecessor.
        Device* d = findSerialLocked(serial);
        if (d != nullptr && d->frameVersion == version) {
            previous = std::move(d->current);
            d->current = std::move(frame);
            d->fingerOn = true;
        }
        // Also reached when the frame was dropped: the placement was accepted and counted, but
        // something newer overtook it.
        return 0;
    } catch (...) {
        return -1;
    }
}

int DeviceRegistry::lift(const char* device) noexcept {
    try {
        Identity id;
        if (!parseIdentity(config_.brand, device, &id)) return -1;
        std::shared_ptr<const Frame> previous;  // released after the lock
        std::lock_guard<std::mutex> lock(mutex_);
        Device* d = findLocked(id.key);
        if (d == nullptr) return -1;
        // Makes a place that is still drawing find a changed version, so its finger does not
        // reappear after this lift.
        ++d->frameVersion;
        d->fingerOn = false;
        previous = std::move(d->current);
        d->current = d->background;
        return 0;
    } catch (...) {
        return -1;
    }
}

// The id is the name's index in config_.operations, the same index that enter takes.
int DeviceRegistry::operationId(const char* name) const noexcept {
    if (name == nullptr) return -1;
    for (std::size_t i = 0; i < config_.operations.size(); ++i)
        if (config_.operations[i] == name) return int(i);
    return -1;
}

int DeviceRegistry::fail(const char* operation, int count) noexcept {
    const int id = operationId(operation);
    if (id < 0) return -1;
    // Every negative count is stored as -1, which enter treats as failing until changed; 0 heals
    // at once.
    operations_[std::size_t(id)].failing.store(count < 0 ? -1 : count);
    return 0;
}

long DeviceRegistry::calls(const char* operation) const noexcept {
    const int id = operationId(operation);
    if (id < 0) return -1;
    return operations_[std::size_t(id)].calls.load();
}

int DeviceRegistry::set(const char* name, long value) noexcept {
    if (name == nullptr) return -1;
    for (std::size_t i = 0; i < config_.settings.size(); ++i) {
        if (config_.settings[i].first == name) {
            settings_[i].store(value);
            return 0;
        }
    }
    return -1;
}

long DeviceRegistry::setting(int settingId) const noexcept {
    // An id out of range reads as 0 rather than touching memory outside the array.
    if (settingId < 0 || std::size_t(settingId) >= config_.settings.size()) return 0;
    return settings_[std::size_t(settingId)].load();
}

// Counts one call and tells whether it must fail. An id out of range is neither counted nor
// failed.
bool DeviceRegistry::enter(int operationId) noexcept {
    if (operationId < 0 || std::size_t(operationId) >= config_.operations.size()) return false;
    OperationState& op = operations_[std::size_t(operationId)];
    // Counted before the failure is decided, so failed calls show up in calls as well.
    op.calls.fetch_add(1);
    int failing = op.failing.load();
    for (;;) {
        if (failing == 0) return false;
        if (failing < 0) return true;
        // Uses up one failure atomically; when another thread got there first, failing is reloaded
        // and the loop decides again. After fail with 2, the first call turns 2 into 1 and fails,
        // the second turns 1 into 0 and fails, and the third succeeds.
        if (op.failing.compare_exchange_weak(failing, failing - 1)) return true;
    }
}

void DeviceRegistry::reset() noexcept {
    std::vector<std::unique_ptr<Device>> gone;  // released after the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Empties the list without calling the detach listener, which stays registered.
        // nextSerial_ is not rewound, so old serials do not match devices attached later.
        gone.swap(devices_);
    }
    for (std::size_t i = 0; i < config_.operations.size(); ++i) {
        operations_[i].failing.store(0);
        operations_[i].calls.store(0);
    }
    for (std::size_t i = 0; i < config_.settings.size(); ++i) settings_[i].store(config_.settings[i].second);
}

std::size_t DeviceRegistry::deviceCount() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.size();
}

// Everything is copied under one lock, so the list is one consistent moment, in order of
// attachment.
std::vector<DeviceInfo> DeviceRegistry::devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceInfo> list(devices_.size());
    for (std::size_t i = 0; i < devices_.size(); ++i) snapshot(*devices_[i], i, &list[i]);
    return list;
}

bool DeviceRegistry::deviceAt(std::size_t position, DeviceInfo* out) const noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (position >= devices_.size()) return false;
        snapshot(*devices_[position], position, out);
        return true;
    } catch (...) {
        return false;
    }
}

bool DeviceRegistry::findDevice(const char* text, DeviceInfo* out) const noexcept {
    try {
        Identity id;
        // The text is parsed first and compared by key, so it is matched in the form parseIdentity
        // gives it, not as typed.
        if (!parseIdentity(config_.brand, text, &id)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            if (devices_[i]->identity.key != id.key) continue;
            snapshot(*devices_[i], i, out);
            return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

// Never finds a device for Suprema. For other brands the earliest attached device with the number
// wins.
bool DeviceRegistry::findByNumber(uint64_t number, DeviceInfo* out) const noexcept {
    if (config_.brand == Brand::Suprema) return false;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            if (devices_[i]->identity.number != number) continue;
            snapshot(*devices_[i], i, out);
            return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

bool DeviceRegistry::findBySerial(uint64_t serial, DeviceInfo* out) const noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            if (devices_[i]->serial != serial) continue;
            snapshot(*devices_[i], i, out);
            return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

bool DeviceRegistry::isAttached(uint64_t serial) const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return findSerialLocked(serial) != nullptr;
}

bool DeviceRegistry::fingerOn(uint64_t serial) const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const Device* d = findSerialLocked(serial);
    return d != nullptr && d->fingerOn;
}

// The caller shares ownership, so the frame stays valid after a later place, lift or detach. Null
// when the serial is not attached.
std::shared_ptr<const Frame> DeviceRegistry::frame(uint64_t serial) const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const Device* d = findSerialLocked(serial);
    return d != nullptr ? d->current : nullptr;
}

bool DeviceRegistry::copyFrame(uint64_t serial, uint8_t* out, std::size_t bytes) const noexcept {
    if (out == nullptr) return false;
    const std::shared_ptr<const Frame> f = frame(serial);
    // bytes is the room in out: a larger buffer is fine, a smaller one is refused with nothing
    // written. A 300 x 400 frame needs 120000.
    if (!f || bytes < f->pixels.size()) return false;
    // Copies without the lock; the shared pointer f keeps the pixels alive meanwhile.
    std::memcpy(out, f->pixels.data(), f->pixels.size());
    return true;
}

void DeviceRegistry::setDetachListener(DetachListener listener) noexcept {
    std::shared_ptr<const DetachListener> next;
    try {
        // An empty listener leaves next null, which removes the current one.
        if (listener) next = std::make_shared<const DetachListener>(std::move(listener));
    } catch (...) {
        // If the allocation fails, the old listener is still removed and none takes its place.
        next.reset();
    }
    // Destroying a listener can run the destructors of whatever it captured, so that must not
    // happen while mutex_ is held.
    std::shared_ptr<const DetachListener> previous;  // destroyed after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(listener_);
    listener_ = std::move(next);
}

}  // namespace olmsim
