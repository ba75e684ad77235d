#include "FprintReader.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace olm::fprint {

namespace {

// The pass is the wait for the helper's next message: no pause of its own.
constexpr CaptureTiming kTiming = {0, 0, false};
// Longest wait of one pass; a message or a wake ends it sooner.
constexpr std::chrono::milliseconds PASS_WAIT{200};
// How long an open may take before the reader gives up on its device.
constexpr std::chrono::seconds OPEN_TIMEOUT{10};
// After a failed capture, the next one is asked for no sooner than this.
constexpr std::chrono::milliseconds RETRY_AFTER{500};
// The serial text: the helper's texts fill at most this many bytes.
constexpr size_t SERIAL_SIZE = 128;

std::string truncated(const std::string& text, size_t size) { return text.substr(0, size - 1); }

}  // namespace

FprintReader::FprintReader(int32_t number, const DeviceEntry& device, std::shared_ptr<HelperLink> link)
    : ReaderBase(MODULE_NAME, readerNameFor(number),
                 ReaderTexts{truncated(device.name, DESCRIPTION_SIZE).c_str(), "libfprint",
                             truncated(device.driver, MODEL_SIZE).c_str(), SERIAL_SIZE},
                 kTiming),
      device_(device.id),
      link_(std::move(link)),
      mailbox_(link_->mailboxFor(device.id)) {
    // libfprint has no serial numbers: its device id, the scan type and the
    // resolution rule instead.
    std::snprintf(serialBuffer(), serialSize(), "device %s, %s, %d dpi where libfprint gives none",
                  device.deviceId.c_str(), device.scanType == SCAN_PRESS ? "press" : "swipe", DEFAULT_RESOLUTION_DPI);
    terminateSerial();
}

std::string FprintReader::readerNameFor(int32_t number) { return READER_PREFIX + std::to_string(number); }

bool FprintReader::nextMessage(DeviceMessage& message, Clock::time_point deadline) {
    const bool got = mailbox_->next(message, deadline, lastWake_);
    lastWake_ = mailbox_->wakes();
    return got;
}

bool FprintReader::openDevice() {
    if (mailbox_->isLinkDown()) return false;
    inFlight_ = imageReady_ = placementOpen_ = failing_ = false;
    retryAt_ = Clock::time_point{};
    FrameWriter open(Message::Open, device_);
    if (!link_->send(open)) return false;
    const Clock::time_point deadline = Clock::now() + OPEN_TIMEOUT;
    const uint64_t wakes = mailbox_->wakes();
    DeviceMessage message;
    for (;;) {
        if (!mailbox_->next(message, deadline, wakes)) return false;  // timed out, woken by stop, or the helper gone
        if (message.type != Message::Opened) continue;                // what an earlier open left behind
        if (message.value == 0) return false;                         // the helper has logged libfprint's reason
        break;
    }
    return allocateFrame(MAX_IMAGE_WIDTH, MAX_IMAGE_HEIGHT, DEFAULT_RESOLUTION_DPI);
}

void FprintReader::closeDevice() {
    if (inFlight_) {
        FrameWriter cancel(Message::Cancel, device_);
        link_->send(cancel);
    }
    inFlight_ = false;
    FrameWriter close(Message::Close, device_);
    link_->send(close);
}

void FprintReader::stopCaptureExtra() {
    {
        std::lock_guard<std::mutex> lock(captureMutex_);
        stops_.fetch_add(1);
        FrameWriter cancel(Message::Cancel, device_);
        link_->send(cancel);
    }
    mailbox_->wake();
}

void FprintReader::interruptDevice() { mailbox_->wake(); }

void FprintReader::beginCapture() {
    const uint64_t stops = stops_.load();
    std::lock_guard<std::mutex> lock(captureMutex_);
    // Capture was switched off since this pass began: its cancel has gone
    // out already and must not be overtaken by a new request.
    if (stops != stops_.load()) return;
    FrameWriter capture(Message::Capture, device_);
    capture.u32(sequence_ + 1);
    if (!link_->send(capture)) return;
    ++sequence_;
    inFlight_ = true;
}

Grab FprintReader::grabFrame() {
    // The capture of the last placement is over: so is the placement.
    if (placementOpen_ && !inFlight_) {
        placementOpen_ = false;
        return Grab::NoFinger;
    }
    const Clock::time_point deadline = Clock::now() + PASS_WAIT;
    if (mailbox_->isLinkDown()) {
        // The helper has gone: nothing will come until the module removes
        // this reader, which wakes the pass.
        mailbox_->sleep(deadline, lastWake_);
        lastWake_ = mailbox_->wakes();
        return Grab::FailedNoFinger;
    }
    if (!inFlight_ && Clock::now() >= retryAt_) beginCapture();
    DeviceMessage message;
    while (nextMessage(message, deadline)) {
        switch (consume(message)) {
            case Step::Finger:
            case Step::Image: return Grab::Finger;
            case Step::Ended: return Grab::NoFinger;
            case Step::Failed: return Grab::FailedNoFinger;
            case Step::Continue: break;
        }
    }
    // Until a capture works again, every pass counts as a failed grab, so
    // that a device that keeps failing is closed and opened again.
    return failing_ || mailbox_->isLinkDown() ? Grab::FailedNoFinger : Grab::NoFinger;
}

FprintReader::Step FprintReader::consume(DeviceMessage& message) {
    if (message.type != Message::Finger && message.type != Message::Image && message.type != Message::Failed)
        return Step::Continue;
    if (!inFlight_ || message.sequence != sequence_) return Step::Continue;  // an earlier capture's
    switch (message.type) {
        case Message::Finger: return message.value != 0 ? Step::Finger : Step::Continue;
        case Message::Image:
            inFlight_ = false;
            failing_ = false;
            if (!storeImage(message)) return Step::Ended;
            imageReady_ = true;
            return Step::Image;
        default:
            inFlight_ = false;
            if (FailureKind(message.value) == FailureKind::Cancelled) return Step::Ended;
            failing_ = true;
            retryAt_ = Clock::now() + RETRY_AFTER;
            return Step::Failed;
    }
}

bool FprintReader::storeImage(const DeviceMessage& message) {
    const double ppmm = message.ppmmMilli / 1000.0;
    const int32_t dpi = ppmm > 0 ? int32_t(std::lround(ppmm * 25.4)) : DEFAULT_RESOLUTION_DPI;
    if (!setImageGeometry(int32_t(message.width), int32_t(message.height), dpi > 0 ? dpi : 1)) return false;
    std::memcpy(record().pixels, message.pixels.data(), message.pixels.size());
    return true;
}

void FprintReader::takePlacementImage() {
    placementOpen_ = true;
    // The finger came: wait for the capture's image or its end, or for a
    // stop, capture switched off, or the helper gone.
    DeviceMessage message;
    while (!imageReady_ && inFlight_ && !mailbox_->isLinkDown()) {
        const uint64_t before = lastWake_;
        if (nextMessage(message, Clock::now() + PASS_WAIT)) {
            consume(message);
        } else if (lastWake_ != before) {
            break;
        }
    }
    markFingerPresent();
    if (!imageReady_) return;
    imageReady_ = false;
    imageStep(false);
}

}  // namespace olm::fprint
