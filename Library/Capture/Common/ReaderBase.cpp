#include "ReaderBase.h"

#include <olm/platform/Platform.h>
#include <pthread.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "FingerDetector.h"

namespace olm {

namespace {

// One mutex and one condition variable for the whole plug-in, statically
// initialised and never destroyed. The mutex guards every reader's waiter
// list, placementServed_, placementHeldBack_ and closed_, and the copy of a
// frame into a waiting caller's record; the condition is broadcast whenever
// a waiter was served or released, and each waiter re-checks its own entry.
// A brand may hold a lock of its own around the capture pass (SecuGen's
// module lock) while this one is taken inside it; nothing holding this mutex
// ever takes another lock.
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

void copyText(char* target, size_t size, const char* text) {
    std::memset(target, 0, size);
    if (text != nullptr) std::strncpy(target, text, size - 1);
}

int64_t monotonicDeadline(int32_t timeoutMs) {
    return platform::monotonicNanoseconds() + int64_t(timeoutMs) * 1000000;
}

}  // namespace

// A getImage caller, on its own stack, linked into its reader's list while it
// waits. served is set, under imageMutex, once its record holds an image.
struct ReaderBase::ImageWaiter {
    ImageRecord* target;
    bool served;
    ImageWaiter* next;
};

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
    callback_.store(callback);
    running_.store(true);
    {
        ImageLock lock;
        closed_ = false;
    }
    // A reader that does not run serves nobody: a failed start releases the
    // callers already waiting and turns later ones away, as a stop would.
    // The stop before its destruction finds it not running and does nothing.
    if (!prepareStart()) {
        running_.store(false);
        releaseWaiters();
        return CAPTURE_ERROR;
    }
    captureThread_ = new WorkerThread(this);
    if (!captureThread_->launch()) {
        delete captureThread_;
        captureThread_ = nullptr;
        undoPrepareStart();
        running_.store(false);
        releaseWaiters();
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
    releaseWaiters();
    running_.store(false);
    pacer_.wake();
    captureThread_->join();
    delete captureThread_;
    captureThread_ = nullptr;
    return CAPTURE_OK;
}

int32_t ReaderBase::startCapture() {
    if (capturing_.exchange(true)) return CAPTURE_ALREADY_STARTED;
    fingerPresent_.store(false);
    return CAPTURE_OK;
}

int32_t ReaderBase::stopCapture() {
    capturing_.store(false);
    fingerPresent_.store(false);
    stopCaptureExtra();
    return CAPTURE_OK;
}

int32_t ReaderBase::getImage(int32_t timeoutMs, ImageRecord* image) {
    if (!capturing_.load()) return CAPTURE_NOT_STARTED;
    if (image == nullptr || image->pixels == nullptr) return CAPTURE_ERROR;
    const int64_t deadline = timeoutMs > 0 ? monotonicDeadline(timeoutMs) : 0;

    ImageLock lock;
    if (closed_) return CAPTURE_TIMEOUT;
    ImageWaiter self{image, false, waiters_};
    waiters_ = &self;
    while (!self.served && !closed_) {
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
    return self.served ? CAPTURE_OK : CAPTURE_TIMEOUT;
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
    *width = record_.width;
    *height = record_.height;
    return CAPTURE_OK;
}

const char* ReaderBase::getName() { return readerName_.c_str(); }

int32_t ReaderBase::run() {
    // Whether this run opened the device. deviceReady_ outlives the run (the
    // geometry stays readable after stop), so it cannot say that.
    bool deviceOpen = false;
    while (running_.load()) {
        if (!deviceOpen) {
            if (openDevice()) {
                deviceOpen = true;
                deviceReady_.store(true);
            } else {
                pacer_.pause(READER_IDLE_PAUSE_MS);
                break;
            }
        } else if (capturing_.load()) {
            // Ends when either flag clears: a startCapture racing with stop
            // must not keep the loop alive.
            while (capturing_.load() && running_.load()) {
                int pauseMs = timing_.captureIntervalMs;
                try {
                    pauseMs = capturePass();
                } catch (abi::__forced_unwind&) {
                    throw;  // thread cancellation must unwind
                } catch (...) {
                    // A vendor call or the host's callback threw: the pass ends.
                }
                pacer_.pause(pauseMs);
            }
        }
        pacer_.pause(READER_IDLE_PAUSE_MS);
    }
    closeDevice();
    releaseFrame();
    return 0;
}

int ReaderBase::capturePass() {
    ++frameNumber_;
    const Grab grab = grabFrame();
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
        }
        if (!waiterPending) emit(EVENT_FINGER_PLACED, nullptr);
        takePlacementImage();
    } else if (!finger && fingerPresent_.load()) {
        bool quiet;
        {
            ImageLock lock;
            quiet = placementServed_ || waiters_ != nullptr;
            placementServed_ = false;
        }
        if (!quiet) emit(EVENT_FINGER_REMOVED, nullptr);
        fingerPresent_.store(false);
    }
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
    }
    if (heldBack) emit(EVENT_FINGER_PLACED, nullptr);
    // The answer is a function of the frame alone: when the verdict at hand
    // belongs to this very grab, running the detector again would repeat it.
    if (recheck && !(verdictFrame_ == frameNumber_ ? verdict_ : detectFinger())) return;
    emit(EVENT_IMAGE, &record_);
}

bool ReaderBase::hasUnservedWaiter() const {
    for (const ImageWaiter* waiter = waiters_; waiter != nullptr; waiter = waiter->next)
        if (!waiter->served) return true;
    return false;
}

bool ReaderBase::serveWaiters() {
    ImageLock lock;
    bool served = false;
    for (ImageWaiter* waiter = waiters_; waiter != nullptr; waiter = waiter->next) {
        if (waiter->served) continue;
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
        waiter->served = true;
        served = true;
    }
    if (!served) return false;
    placementServed_ = true;
    placementHeldBack_ = false;
    pthread_cond_broadcast(&imageCondition);
    return true;
}

void ReaderBase::releaseWaiters() {
    ImageLock lock;
    closed_ = true;
    pthread_cond_broadcast(&imageCondition);
}

void ReaderBase::releaseFrame() {
    delete[] record_.pixels;
    record_.pixels = nullptr;
}

void ReaderBase::emit(int32_t event, void* data) const {
    CaptureCallback callback = callback_.load();
    if (callback != nullptr) callback(event, name_.get(), data, 0);
}

void ReaderBase::setDescription(const char* text) { copyText(description_.get(), DESCRIPTION_SIZE, text); }
void ReaderBase::setModel(const char* text) { copyText(model_.get(), MODEL_SIZE, text); }

}  // namespace olm
