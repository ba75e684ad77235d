// One libfprint device that can capture images, driven through the helper
// program. Each placement is one libfprint capture with wait-for-finger:
// it begins when libfprint reports the finger present (or, for a driver
// that reports no finger status, when the image arrives), its image is the
// capture's image, and it ends when the capture is over. So a host sees
// EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED per capture, or
// PLACED and REMOVED alone when the capture fails after the finger came; a
// waiting getImage gets the image instead, with no events.
//
// Geometry: getImageSize reports the bound MAX_IMAGE_WIDTH x
// MAX_IMAGE_HEIGHT (FprintProtocol.h) for every fprint reader; each image's
// record carries its true width, height and size, never more than the
// bound, top row first, no row dropped. Resolution: libfprint's ppmm in dots
// per inch, or DEFAULT_RESOLUTION_DPI where it gives none (the serial text
// says so).
#ifndef OLM_FPRINT_READER_H
#define OLM_FPRINT_READER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FprintHelperLink.h"
#include "ReaderBase.h"

namespace olm::fprint {

// Reader names are this prefix and a free number: "FP_2147483647" at the
// longest.
constexpr char MODULE_NAME[] = "Fprint ";
constexpr char READER_PREFIX[] = "FP_";
static_assert(fitsFullName(MODULE_NAME, "FP_2147483647"), "every Fprint full name fits its 30-byte field");

// Thread affinity: as ReaderBase. The capture thread sends the open, capture
// and close requests and consumes the mailbox; stopCaptureExtra (a host
// thread) sends the cancel; interruptDevice (the stopping thread) wakes the
// mailbox.
class FprintReader final : public ReaderBase {
public:
    FprintReader(int32_t number, const DeviceEntry& device, std::shared_ptr<HelperLink> link);

    static std::string readerNameFor(int32_t number);

protected:
    bool openDevice() override;
    Grab grabFrame() override;
    void closeDevice() override;
    void stopCaptureExtra() override;
    void interruptDevice() override;
    void takePlacementImage() override;

private:
    using Clock = std::chrono::steady_clock;
    enum class Step { Continue, Finger, Image, Ended, Failed };

    // The next message, waiting until deadline or a wake since the last.
    bool nextMessage(DeviceMessage& message, Clock::time_point deadline);
    // What one message means for the capture in progress.
    Step consume(DeviceMessage& message);
    bool storeImage(const DeviceMessage& message);
    void beginCapture();

    const uint32_t device_;
    const std::shared_ptr<HelperLink> link_;  // of the helper run that found the device
    const std::shared_ptr<Mailbox> mailbox_;

    // Bumped by every stopCaptureExtra. A pass sends a capture request only
    // if none came since the pass began, under captureMutex_, which orders
    // that request with stopCaptureExtra's cancel.
    std::atomic<uint64_t> stops_{0};
    std::mutex captureMutex_;

    // Capture thread only.
    uint64_t lastWake_ = 0;        // the mailbox's wakes already acted on
    uint32_t sequence_ = 0;        // the latest capture request
    bool inFlight_ = false;        // that capture has not ended
    bool imageReady_ = false;      // its image is in the record, not yet handed on
    bool placementOpen_ = false;   // a placement was begun for it
    bool failing_ = false;         // the latest capture failed
    Clock::time_point retryAt_{};  // no capture request before this
};

}  // namespace olm::fprint

#endif
