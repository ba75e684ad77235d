#include "ReaderBase.h"

#include <olm/platform/Platform.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include <olm/detector/FingerDetector.h>
#include "ExceptionGuard.h"

namespace olm {

namespace {

// One mutex and one condition variable for the whole plug-in, statically
// initialised and never destroyed. The mutex guards every reader's waiter
// list, its placement flags and acceptingWaiters_, and the copy of a frame
// into a waiting caller's record; the condition is broadcast whenever
// a waiter was served or released, and each waiter re-checks its own entry.
// A brand's own locks (SecuGen's module lock) cover its vendor calls only and
// are never held while this one is taken; nothing holding this mutex ever
// takes another lock.
pthread_mutex_t imageMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t imageCondition = PTHREAD_COND_INITIALIZER;

class ImageLock {
public:
    ImageLock() { pthread_mutex_lock(&imageMutex); }
    ~ImageLock() { pthread_mutex_unlock(&imageMutex); }
    ImageLock(const ImageLock&) = delete;
    ImageLock& operator=(const ImageLock&) = delete;
};

std::unique_ptr<char[]> newText(size_t size, const char* initial) {
    std::unique_ptr<char[]> text(new char[size]());
    if (initial != nullptr) std::strncpy(text.get(), initial, size - 1);
    return text;
}

int64_t monotonicDeadline(int32_t timeoutMs) { return platform::monotonicNanoseconds() + int64_t(timeoutMs) * 1000000; }

}  // namespace

// A getImage caller, on its own stack, linked into its reader's list while it
// waits. result is set, under imageMutex, once its wait is over: CAPTURE_OK
// when its record holds an image, otherwise the code it is released with.
struct ReaderBase::ImageWaiter {
    static constexpr int32_t WAITING = 1;
    ImageRecord* target;
    int32_t result;
    ImageWaiter* next;
};

namespace {

uint64_t packSize(int32_t width, int32_t height) { return uint64_t(uint32_t(width)) << 32 | uint32_t(height); }

}  // namespace

ReaderBase::ReaderBase(const char* moduleName, const std::string& readerName, const ReaderTexts& texts,
                       const CaptureTiming& timing)
    : readerName_(readerName),
      timing_(timing),
      name_(newText(FULL_NAME_SIZE, (std::string(moduleName) + readerName).c_str())),
      description_(newText(DESCRIPTION_SIZE, texts.description)),
      vendor_(newText(VENDOR_SIZE, texts.vendor)),
      model_(newText(MODEL_SIZE, texts.model)),
      serial_(newText(texts.serialSize > 0 ? texts.serialSize : 1, nullptr)),
      serialSize_(texts.serialSize > 0 ? texts.serialSize : 1) {}

ReaderBase::~ReaderBase() {
    // The module always stops a reader before destroying it; this only guards
    // against a thread left behind by a misuse.
    delete captureThread_;
    releaseFrame();
}

int32_t ReaderBase::start(CaptureCallback callback) {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (running_.load()) return CAPTURE_ALREADY_STARTED;
    if (retired_) return CAPTURE_ERROR;
    callback_.store(callback);
    // A reader that does not run serves nobody: until its capture loop is
    // launched, and again if the launch fails, getImage answers
    // CAPTURE_NOT_STARTED at once. The stop before its destruction finds it
    // not running and does nothing.
    if (!prepareStart()) return CAPTURE_ERROR;
    running_.store(true);
    {
        ImageLock lock;
        acceptingWaiters_ = !waitsEnded_;
    }
    captureThread_ = new WorkerThread(this);
    if (!captureThread_->launch()) {
        delete captureThread_;
        captureThread_ = nullptr;
        running_.store(false);
        loopEnds();
        undoPrepareStart();
        return CAPTURE_ERROR;
    }
    return CAPTURE_OK;
}

int32_t ReaderBase::stop() {
    // Checked before the lifecycle lock: the thread that holds it may be
    // joining the very thread that calls.
    if (WorkerThread::currentTarget() == static_cast<Runnable*>(this)) {
        return running_.load() ? CAPTURE_WRONG_THREAD : CAPTURE_NOT_STARTED;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (!running_.load()) return CAPTURE_NOT_STARTED;
    if (capturing_.load()) stopCapture();
    running_.store(false);
    releaseWaiters();
    pacer_.wake();
    interruptDevice();
    captureThread_->join();
    delete captureThread_;
    captureThread_ = nullptr;
    return CAPTURE_OK;
}

int32_t ReaderBase::retire() {
    if (WorkerThread::currentTarget() != static_cast<Runnable*>(this)) {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        retired_ = true;
    }
    return stop();
}

// Both switches end the placement in progress (the capture thread sees the
// change): a finger still resting when capture comes back on is a new
// placement, announced again.
int32_t ReaderBase::startCapture() {
    if (capturing_.exchange(true)) return CAPTURE_ALREADY_STARTED;
    captureSwitches_.fetch_add(1);
    return CAPTURE_OK;
}

int32_t ReaderBase::stopCapture() {
    capturing_.store(false);
    captureSwitches_.fetch_add(1);
    stopCaptureExtra();
    return CAPTURE_OK;
}

int32_t ReaderBase::getImage(int32_t timeoutMs, ImageRecord* image) {
    if (!capturing_.load()) return CAPTURE_NOT_STARTED;
    if (image == nullptr || image->pixels == nullptr) return CAPTURE_ERROR;
    const int64_t deadline = timeoutMs > 0 ? monotonicDeadline(timeoutMs) : 0;

    ImageLock lock;
    if (!acceptingWaiters_) return CAPTURE_NOT_STARTED;
    ImageWaiter self{image, ImageWaiter::WAITING, waiters_};
    waiters_ = &self;
    while (self.result == ImageWaiter::WAITING) {
        if (timeoutMs > 0) {
            if (!platform::waitUntil(&imageCondition, &imageMutex, deadline)) break;
        } else {
            pthread_cond_wait(&imageCondition, &imageMutex);
        }
    }
    for (ImageWaiter** link = &waiters_; *link != nullptr; link = &(*link)->next) {
        if (*link == &self) {
            *link = self.next;
            break;
        }
    }
    return self.result == ImageWaiter::WAITING ? CAPTURE_TIMEOUT : self.result;
}

int32_t ReaderBase::reservedA(intptr_t) { return CAPTURE_NOT_SUPPORTED; }
int32_t ReaderBase::reservedB(intptr_t) { return CAPTURE_NOT_SUPPORTED; }

int32_t ReaderBase::getInfo(ReaderInfo* info) {
    if (info == nullptr) return CAPTURE_ERROR;
    info->name = name_.get();
    info->description = description_.get();
    info->vendor = vendor_.get();
    info->model = model_.get();
    info->serial = serial_.get();
    return CAPTURE_OK;
}

int32_t ReaderBase::getImageSize(int32_t* width, int32_t* height) {
    if (!deviceReady_.load()) return CAPTURE_NOT_STARTED;
    if (width == nullptr || height == nullptr) return CAPTURE_ERROR;
    const uint64_t size = imageSize_.load();
    *width = int32_t(uint32_t(size >> 32));
    *height = int32_t(uint32_t(size));
    return CAPTURE_OK;
}

const char* ReaderBase::getName() { return readerName_.c_str(); }

int32_t ReaderBase::run() {
    // Whether this run holds the device open. deviceReady_ outlives the run
    // (the geometry stays readable after stop), so it cannot say that.
    bool deviceOpen = false;
    int retryMs = READER_RETRY_OPEN_MS;
    fingerPresent_.store(false);
    while (running_.load()) {
        if (!deviceOpen) {
            if (openDevice()) {
                if (geometryChanged()) {
                    deviceReplaced();
                    break;
                }
                deviceOpen = true;
                retryMs = READER_RETRY_OPEN_MS;
                publishGeometry();
                acceptWaiters();
            } else {
                // The device does not open, or no longer (it may be away for
                // a moment, unplugged between two looks of the watch loop or
                // while the module cannot list devices): callers are turned
                // away meanwhile, and the open is tried again, less often the
                // longer it fails, for as long as the reader is registered.
                endWaits(CAPTURE_NOT_STARTED);
                pacer_.pause(retryMs);
                retryMs = std::min(2 * retryMs, READER_RETRY_OPEN_MAX_MS);
                continue;
            }
        } else if (capturing_.load() && !captureWhileOn()) {
            // Its grabs have failed for READER_REOPEN_AFTER_MS: the handle
            // died under the reader. Closed now, opened again at once.
            endPlacement();
            deviceReady_.store(false);
            closeDevice();
            deviceOpen = false;
            continue;
        }
        pacer_.pause(READER_IDLE_PAUSE_MS);
    }
    endPlacement();
    closeDevice();
    releaseFrame();
    return 0;
}

bool ReaderBase::captureWhileOn() {
    uint32_t switches = captureSwitches_.load();
    bool failing = false;
    MonotonicClock::time_point failingSince;
    // Ends when either flag clears: a startCapture racing with stop must not
    // keep the loop alive.
    while (capturing_.load() && running_.load()) {
        const uint32_t now = captureSwitches_.load();
        if (now != switches) {
            switches = now;
            endPlacement();
        }
        int pauseMs = timing_.captureIntervalMs;
        grabFailed_ = false;
        // A vendor call or the host's callback that throws ends the pass.
        callDroppingExceptions([&] { pauseMs = capturePass(); });
        if (!grabFailed_) {
            failing = false;
        } else if (!failing) {
            failing = true;
            failingSince = MonotonicClock::now();
        } else if (MonotonicClock::now() - failingSince >= std::chrono::milliseconds(READER_REOPEN_AFTER_MS)) {
            return false;
        }
        pacer_.pause(pauseMs);
    }
    endPlacement();
    return true;
}

bool ReaderBase::geometryChanged() const {
    const uint64_t opened = imageSize_.load();
    return opened != 0 && opened != packSize(record_.width, record_.height);
}

void ReaderBase::deviceReplaced() {
    // Waiting hosts sized their buffers for the old geometry: they are
    // released, and nothing of the new geometry ever reaches them from this
    // reader. getImageSize answers CAPTURE_NOT_STARTED until the module has
    // retired it.
    endWaits(CAPTURE_TIMEOUT, true);
    replaced_.store(true);
    if (replacedNotice_) replacedNotice_();
}

void ReaderBase::publishGeometry() {
    imageSize_.store(packSize(record_.width, record_.height));
    deviceReady_.store(true);
}

int ReaderBase::capturePass() {
    ++frameNumber_;
    const Grab grab = grabFrame();
    grabFailed_ = grab == Grab::NoVerdict || grab == Grab::FailedNoFinger;
    if (grab == Grab::NoVerdict) return timing_.noVerdictPauseMs;
    presenceStep(grab == Grab::Finger);
    return timing_.captureIntervalMs;
}

void ReaderBase::takePlacementImage() {
    fingerPresent_.store(true);
    imageStep(timing_.recheckBeforeImage);
}

bool ReaderBase::allocateFrame(int32_t width, int32_t height, int32_t resolution) {
    if (width <= 0 || height <= 0) return false;
    const int64_t size = int64_t(width) * int64_t(height);
    if (size > std::numeric_limits<int32_t>::max()) return false;
    // Zero-filled: a vendor copy whose result goes unexamined must leave a
    // defined frame, not whatever the allocator returned.
    auto* pixels = new (std::nothrow) uint8_t[size_t(size)]();
    if (pixels == nullptr) return false;
    releaseFrame();
    record_.width = width;
    record_.height = height;
    record_.resolution = resolution;
    record_.channels = 1;
    record_.attributeA = 1;
    record_.attributeB = 1;
    record_.attributeC = 1;
    record_.size = int32_t(size);
    record_.pixels = pixels;
    frameCapacity_ = size;
    return true;
}

bool ReaderBase::setImageGeometry(int32_t width, int32_t height, int32_t resolution) {
    if (width <= 0 || height <= 0 || int64_t(width) * int64_t(height) > frameCapacity_) return false;
    record_.width = width;
    record_.height = height;
    record_.resolution = resolution;
    record_.size = width * height;
    return true;
}

bool ReaderBase::detectFinger() {
    verdict_ = isFingerPresent(record_);
    verdictFrame_ = frameNumber_;
    return verdict_;
}

void ReaderBase::presenceStep(bool finger) {
    if (finger && !fingerPresent_.load()) {
        bool waiterPending;
        {
            ImageLock lock;
            placementServed_ = false;
            waiterPending = hasUnservedWaiter();
            placementHeldBack_ = waiterPending;
            placementAnnounced_ = !waiterPending;
        }
        if (!waiterPending) emit(EVENT_FINGER_PLACED, nullptr);
        takePlacementImage();
    } else if (!finger && fingerPresent_.load()) {
        endPlacement();
    }
}

void ReaderBase::endPlacement() {
    bool announced;
    {
        ImageLock lock;
        announced = placementAnnounced_;
        placementAnnounced_ = false;
        placementServed_ = false;
        placementHeldBack_ = false;
    }
    // A caller that waits now waits for the next placement; only the host
    // that saw this one placed hears of its end.
    if (announced) emit(EVENT_FINGER_REMOVED, nullptr);
    fingerPresent_.store(false);
}

void ReaderBase::imageStep(bool recheck) {
    if (serveWaiters()) return;
    // The placement was kept from the host for a caller whose time-out ended
    // before its image was taken: the host gets the placement after all, and
    // before anything else of it.
    bool heldBack;
    {
        ImageLock lock;
        heldBack = placementHeldBack_;
        placementHeldBack_ = false;
        if (heldBack) placementAnnounced_ = true;
    }
    if (heldBack) emit(EVENT_FINGER_PLACED, nullptr);
    // The answer is a function of the frame alone: when the verdict at hand
    // belongs to this very grab, running the detector again would repeat it.
    if (recheck && !(verdictFrame_ == frameNumber_ ? verdict_ : detectFinger())) return;
    emit(EVENT_IMAGE, &record_);
}

bool ReaderBase::hasUnservedWaiter() const {
    for (const ImageWaiter* waiter = waiters_; waiter != nullptr; waiter = waiter->next)
        if (waiter->result == ImageWaiter::WAITING) return true;
    return false;
}

bool ReaderBase::serveWaiters() {
    ImageLock lock;
    bool served = false;
    for (ImageWaiter* waiter = waiters_; waiter != nullptr; waiter = waiter->next) {
        if (waiter->result != ImageWaiter::WAITING) continue;
        ImageRecord& target = *waiter->target;
        target.width = record_.width;
        target.height = record_.height;
        target.resolution = record_.resolution;
        target.channels = record_.channels;
        target.attributeA = record_.attributeA;
        target.attributeB = record_.attributeB;
        target.attributeC = record_.attributeC;
        target.size = record_.size;
        target.hostValueA = record_.hostValueA;
        target.hostValueB = record_.hostValueB;
        target.reserved = 0;
        std::memcpy(target.pixels, record_.pixels, size_t(record_.size));
        waiter->result = CAPTURE_OK;
        served = true;
    }
    if (!served) return false;
    placementServed_ = true;
    placementHeldBack_ = false;
    pthread_cond_broadcast(&imageCondition);
    return true;
}

void ReaderBase::acceptWaiters() {
    ImageLock lock;
    // stop clears running_ before it releases the callers under this lock,
    // and the module's stop releases them for good before it stops the
    // readers: callers are never let in behind either release.
    if (running_.load() && !waitsEnded_) acceptingWaiters_ = true;
}

void ReaderBase::endWaits(int32_t result, bool forGood) {
    ImageLock lock;
    acceptingWaiters_ = false;
    if (forGood) waitsEnded_ = true;
    for (ImageWaiter* waiter = waiters_; waiter != nullptr; waiter = waiter->next)
        if (waiter->result == ImageWaiter::WAITING) waiter->result = result;
    pthread_cond_broadcast(&imageCondition);
}

void ReaderBase::releaseFrame() {
    delete[] record_.pixels;
    record_.pixels = nullptr;
    frameCapacity_ = 0;
}

void ReaderBase::emit(int32_t event, void* data) const {
    CaptureCallback callback = callback_.load();
    if (callback != nullptr) callback(event, name_.get(), data, 0);
}

}  // namespace olm
