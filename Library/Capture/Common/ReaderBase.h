// What every reader of every brand shares: the host-facing operations, the
// state flags, the capture loop and the hand-off of images to getImage
// callers and to the host's callback. A brand derives from ReaderBase and
// fills the protected hooks; it never touches the flags or the hand-off.
#ifndef OLM_READER_BASE_H
#define OLM_READER_BASE_H

#include <olm/CaptureInterface.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "WorkerThread.h"

namespace olm {

// Longest full name: the reader keeps it in a 30-byte text.
constexpr size_t FULL_NAME_SIZE = 30;
constexpr size_t DESCRIPTION_SIZE = 30;
constexpr size_t VENDOR_SIZE = 10;
constexpr size_t MODEL_SIZE = 20;

// Whether a brand's module name and the longest reader name it gives (both
// literals) fit FULL_NAME_SIZE together, terminator included: for the
// brand's static_assert.
template <size_t ModuleNameSize, size_t ReaderNameSize>
constexpr bool fitsFullName(const char (&)[ModuleNameSize], const char (&)[ReaderNameSize]) {
    return ModuleNameSize - 1 + ReaderNameSize <= FULL_NAME_SIZE;
}

// Pause of the capture loop when capture is off, and after the device opened.
constexpr int READER_IDLE_PAUSE_MS = 200;

// Grabs that have failed without a break for this long mean the device handle
// has died under the reader: a device unplugged and plugged back in before the
// module's watch loop looked, so that no removal was seen. The reader then
// closes its device and opens it again. Longer than the slowest watch pass
// (2 s), so that a device that is really gone is retired by the module first.
constexpr int READER_REOPEN_AFTER_MS = 2500;

// A device that does not open (at first, or again after its grabs failed)
// is opened again after this pause, doubled after each failure up to the
// slowest watch pace, for as long as its reader is registered: a device that
// was away for a moment the module did not see (unplugged between two looks,
// or while its listing failed) is served again once it is back.
constexpr int READER_RETRY_OPEN_MS = 500;
constexpr int READER_RETRY_OPEN_MAX_MS = 2000;

// The brand's pacing of the capture loop.
struct CaptureTiming {
    int captureIntervalMs;    // after a pass whose frame gave a verdict
    int noVerdictPauseMs;     // after a grab that gave no verdict
    bool recheckBeforeImage;  // run the detector once more before EVENT_IMAGE
};

// The brand's fixed ReaderInfo texts and the size of its serial buffer.
struct ReaderTexts {
    const char* description;
    const char* vendor;
    const char* model;
    size_t serialSize;  // bytes, terminator included
};

// Outcome of one grab.
enum class Grab {
    Finger,          // the frame in record().pixels shows a finger
    NoFinger,        // it does not
    NoVerdict,       // the grab failed and the frame says nothing
    FailedNoFinger,  // the grab failed, and the brand counts that as an empty sensor
};

// The capture loop (run), as a state table:
//
//   running  device      capturing  the loop
//   -------  ----------  ---------  -------------------------------------------
//   clear    any         any        no thread; getImage: CAPTURE_NOT_STARTED
//   set      not open    any        openDevice at once, then every
//                                   READER_RETRY_OPEN_MS.._MAX_MS while it
//                                   fails, its getImage callers released and
//                                   turned away with CAPTURE_NOT_STARTED; once
//                                   open at the reader's geometry (the first
//                                   open sets it): as open; at another one:
//                                   the reader is replaced (see onReplaced)
//   set      open        clear      pauses 200 ms per pass; the device stays open
//   set      open        set        capture passes at the brand's interval; after
//                                   READER_REOPEN_AFTER_MS of failed grabs:
//                                   closeDevice, then as not open
//
// Finger events of one reader pair up: EVENT_FINGER_PLACED and
// EVENT_FINGER_REMOVED alternate, beginning with PLACED, and a placement gets
// its REMOVED exactly when its PLACED was sent. A placement served to a
// getImage caller sends neither. A placement ends when the finger is lifted,
// when capture is switched off (or off and on again), when the device is
// reopened and when the loop ends.
//
// Thread affinity: host threads call the FingerprintReader operations (through
// the module); the module's watch thread, a host thread in the module's stop,
// or a vendor notification thread call start and stop; the capture thread runs
// run() and every hook except prepareStart/undoPrepareStart (the thread that
// calls start), stopCaptureExtra (the thread that calls stopCapture) and
// interruptDevice (the thread that calls stop).
class ReaderBase : public FingerprintReader, public Runnable {
public:
    ~ReaderBase() override;
    ReaderBase(const ReaderBase&) = delete;
    ReaderBase& operator=(const ReaderBase&) = delete;

    int32_t start(CaptureCallback callback) final;
    int32_t stop() final;
    int32_t startCapture() final;
    int32_t stopCapture() final;
    int32_t getImage(int32_t timeoutMs, ImageRecord* image) final;
    int32_t reservedA(intptr_t value) final;
    int32_t reservedB(intptr_t value) final;
    int32_t getInfo(ReaderInfo* info) final;
    int32_t getImageSize(int32_t* width, int32_t* height) final;
    const char* getName() final;

    // The capture loop.
    int32_t run() final;

    // Stops the reader for good: a start after it is refused. The module's
    // stop and the reader-removed procedure retire their readers, so that a
    // reader the watch loop registered just before either began cannot be
    // started after the sweep and hold up its end.
    int32_t retire();

    // Releases the getImage callers waiting on this reader (CAPTURE_TIMEOUT)
    // and turns later ones away (CAPTURE_NOT_STARTED) until the next start.
    // stop does it too; the module's stop does it for every reader first, so
    // that a caller blocked on one reader inside another reader's event
    // cannot hold up that stop.
    void releaseWaiters() { endWaits(CAPTURE_TIMEOUT, true); }

    // moduleName followed by readerName; fixed at construction.
    const char* fullName() const { return name_.get(); }
    const char* readerName() const { return readerName_.c_str(); }

    // A reader keeps the geometry its device first opened with for its whole
    // life: hosts size their getImage buffers from getImageSize. When a
    // reopen finds the device at another geometry (it was unplugged and
    // another one, or the same one in another mode, plugged in before the
    // module looked), the reader releases its waiting callers with
    // CAPTURE_TIMEOUT, turns later ones away, serves nothing more and asks
    // its module to retire it; the module then reports it removed and adds a
    // new reader for the device. notice runs on the capture thread, once;
    // set it before start.
    void onReplaced(std::function<void()> notice) { replacedNotice_ = std::move(notice); }
    bool replaced() const { return replaced_.load(); }

protected:
    ReaderBase(const char* moduleName, const std::string& readerName, const ReaderTexts& texts,
               const CaptureTiming& timing);

    // ---- Hooks ----

    // Per-reader preparation in start, on the thread calling start. On false,
    // start returns CAPTURE_ERROR and launches nothing.
    virtual bool prepareStart() { return true; }
    // Undoes prepareStart when the capture thread cannot be launched.
    virtual void undoPrepareStart() {}
    // Capture thread, while the device is not ready: open the device and call
    // allocateFrame with its geometry. On failure release whatever was opened
    // (or leave it to closeDevice); the loop then pauses and tries again.
    virtual bool openDevice() = 0;
    // Capture thread, once per capture pass: acquire one frame into
    // record().pixels and give the verdict (usually detectFinger()).
    virtual Grab grabFrame() = 0;
    // Capture thread, when the loop ends, and before the device is opened
    // again after a run of failed grabs: release the device, so that a later
    // openDevice starts afresh. May be called when nothing is open.
    virtual void closeDevice() = 0;
    // The thread calling stopCapture: whatever the device needs when capture
    // is switched off.
    virtual void stopCaptureExtra() {}
    // The thread calling stop, once the loop has been told to end and before
    // it is joined: wake a hook of the capture thread that waits on the
    // device (a brand whose grabs block), so that stop returns promptly.
    virtual void interruptDevice() {}
    // Capture thread: one pass, returning the pause that follows it. A brand
    // may wrap the default (grab, then presence step) in a lock or a handler,
    // but always runs it: it also counts the grabs for detectFinger's memory
    // and notes failed grabs for the reopening of a dead device.
    virtual int capturePass();
    // Capture thread, when a finger has just been placed (after
    // EVENT_FINGER_PLACED): take the placement's image. The default marks the
    // finger present and hands the current frame on with imageStep.
    virtual void takePlacementImage();

    // ---- Services for brands ----

    // Fills the record's geometry and allocates its pixel buffer. False, with
    // nothing allocated, for a non-positive size, a pixel count that does not
    // fit the record's size field, or no memory.
    bool allocateFrame(int32_t width, int32_t height, int32_t resolution);
    // For readers whose images differ in size within the frame that
    // allocateFrame made (getImageSize keeps reporting that frame, the
    // largest image): the geometry of the image now in the pixels, which
    // the record, EVENT_IMAGE and getImage then carry. False, changing
    // nothing, for a non-positive size or one beyond the frame.
    bool setImageGeometry(int32_t width, int32_t height, int32_t resolution);
    ImageRecord& record() { return record_; }
    // The detector on the current frame. The verdict is remembered until the
    // next grab, so that a recheck of the same frame costs nothing.
    bool detectFinger();
    // Turns one verdict into finger events and, on a placement, the image.
    void presenceStep(bool finger);
    // Ends the current placement, if any: EVENT_FINGER_REMOVED when its
    // EVENT_FINGER_PLACED was sent.
    void endPlacement();
    // Hands the current frame to the waiting getImage callers or, when none
    // waits, to EVENT_IMAGE (after the brand's recheck, when it has one).
    void imageStep(bool recheck);
    // For brands whose placement image arrives after the placement call.
    void markFingerPresent() { fingerPresent_.store(true); }
    // Calls the host callback, if one is set.
    void emit(int32_t event, void* data) const;

    // The serial buffer (serialSize bytes, zero-filled); call terminateSerial
    // after a vendor library wrote into it.
    char* serialBuffer() { return serial_.get(); }
    size_t serialSize() const { return serialSize_; }
    void terminateSerial() { serial_[serialSize_ - 1] = '\0'; }

private:
    struct ImageWaiter;
    using MonotonicClock = std::chrono::steady_clock;

    // Capture passes for as long as capture stays on. False when the grabs
    // have failed for READER_REOPEN_AFTER_MS: the device must be reopened.
    bool captureWhileOn();
    // Callers may wait again: the device is open (again).
    void acceptWaiters();
    // The device just opened again has another geometry than the reader's.
    bool geometryChanged() const;
    void deviceReplaced();
    // The capture thread could not be launched: callers waiting now, and
    // later ones, get CAPTURE_NOT_STARTED.
    void loopEnds() { endWaits(CAPTURE_NOT_STARTED); }
    // Releases every waiting caller with result and turns later callers away;
    // for good (even once the device opens again) when forGood.
    void endWaits(int32_t result, bool forGood = false);
    void publishGeometry();
    bool hasUnservedWaiter() const;  // caller holds imageMutex
    bool serveWaiters();
    void releaseFrame();

    const std::string readerName_;
    const CaptureTiming timing_;

    // The five ReaderInfo texts; name holds the full name.
    std::unique_ptr<char[]> name_;
    std::unique_ptr<char[]> description_;
    std::unique_ptr<char[]> vendor_;
    std::unique_ptr<char[]> model_;
    std::unique_ptr<char[]> serial_;
    const size_t serialSize_;

    // Set by start, read by every event. Atomic: host threads store, plug-in
    // threads load.
    std::atomic<CaptureCallback> callback_{nullptr};

    // State flags, written and read without a lock by host threads and the
    // capture thread.
    std::atomic<bool> fingerPresent_{false};  // capture thread: a placement is in progress
    std::atomic<bool> running_{false};        // started and not stopped
    std::atomic<bool> capturing_{false};      // startCapture .. stopCapture
    std::atomic<bool> deviceReady_{false};    // device open, geometry in record_
    // Bumped by every startCapture that switches capture on and every
    // stopCapture (host threads); the capture thread ends the placement in
    // progress when it sees a change.
    std::atomic<uint32_t> captureSwitches_{0};
    // Width (high half) and height (low half) of the open device, for
    // getImageSize on host threads; written by the capture thread before it
    // sets deviceReady_.
    std::atomic<uint64_t> imageSize_{0};
    // Set once by the capture thread when the device came back with another
    // geometry; read by the module's watch thread.
    std::atomic<bool> replaced_{false};
    std::function<void()> replacedNotice_;  // set before start, then read by the capture thread only

    // Geometry is written by the capture thread: once before deviceReady_ is
    // set, and for brands that call setImageGeometry before each image is
    // handed on; pixels are written by the capture thread (or the vendor thread it
    // waits for) only, and read by the host only inside EVENT_IMAGE.
    ImageRecord record_{};
    // Capture thread only: grabs so far, and the grab whose frame the
    // remembered verdict belongs to; whether the latest grab failed.
    uint64_t frameNumber_ = 0;
    int64_t frameCapacity_ = 0;  // bytes of the frame allocateFrame made
    uint64_t verdictFrame_ = 0;
    bool verdict_ = false;
    bool grabFailed_ = false;

    // Serialises start and stop, which the watch thread, a host thread in the
    // module's stop and a vendor notification thread may all call.
    std::mutex lifecycleMutex_;
    WorkerThread* captureThread_ = nullptr;  // guarded by lifecycleMutex_
    bool retired_ = false;                   // guarded by lifecycleMutex_; see retire
    Pacer pacer_{running_};

    // Guarded by the plug-in's imageMutex: the getImage callers waiting on
    // this reader; whether the current placement served one; whether its
    // EVENT_FINGER_PLACED was held back for a waiter that its image has not
    // reached yet; whether that event was sent (its lifting then sends
    // EVENT_FINGER_REMOVED); and whether callers may wait at all (the capture
    // loop runs and can still serve them).
    ImageWaiter* waiters_ = nullptr;
    bool placementServed_ = false;
    bool placementHeldBack_ = false;
    bool placementAnnounced_ = false;
    bool acceptingWaiters_ = false;
    bool waitsEnded_ = false;  // released for good: stopping, or replaced
};

}  // namespace olm

#endif
