// The framed protocol between the fprint plug-in and its helper program,
// which runs libfprint in a process of its own. Both sides include this
// header; it depends on nothing but the standard library.
//
// The plug-in starts the helper with one end of a stream socket as the
// helper's file descriptor 3. Every message is a FrameHeader followed by
// length bytes of payload: little-endian 32-bit integers and texts (a 32-bit
// byte count, then the bytes), in the order given beside each message type.
// The plug-in closing its end tells the helper to cancel what runs, close its
// devices and exit; the helper ending closes the other end, which the plug-in
// reads as the loss of every device.
#ifndef OLM_FPRINT_PROTOCOL_H
#define OLM_FPRINT_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace olm::fprint {

constexpr uint32_t PROTOCOL_VERSION = 1;
// The helper's end of the socket.
constexpr int HELPER_CHANNEL_FD = 3;
// The helper's file name, looked for in the plug-in's own folder.
constexpr const char HELPER_FILE_NAME[] = "olm-fprint-helper";
// A frame announcing more payload than this is a protocol fault.
constexpr uint32_t MAX_PAYLOAD = 64u << 20;

// The largest image a reader delivers: what getImageSize reports. libfprint
// gives no geometry before the first capture, and swipe readers return a
// different height for each swipe, so every fprint reader reports this
// bound, and each image's record carries its true width, height and size
// (width x height <= the bound). The helper refuses, as a failed capture,
// an image beyond it rather than crop it.
constexpr int32_t MAX_IMAGE_WIDTH = 1024;
constexpr int32_t MAX_IMAGE_HEIGHT = 4096;
// The resolution given where libfprint's image has none (fp_image_get_ppmm
// answers 0, as for every driver we have seen).
constexpr int32_t DEFAULT_RESOLUTION_DPI = 500;

enum class Message : uint32_t {
    // Plug-in to helper; device is the helper's device number.
    Open = 1,     // (none): open the device; answered by Opened
    Capture = 2,  // sequence: one fp_device_capture with wait-for-finger
    Cancel = 3,   // (none): cancel the capture in progress and those queued
    Close = 4,    // (none): close the device once what runs has ended

    // Helper to plug-in.
    Hello = 100,    // version (device 0)
    DeviceAdded,    // features, scan type, driver, device id, name
    DeviceRemoved,  // (none)
    Enumerated,     // (none, device 0): the first listing is complete
    Opened,         // ok (0 or 1), libfprint's error text
    Finger,         // sequence, present (0 or 1): the finger status changed
    Image,          // sequence, width, height, ppmm x 1000, width x height pixels
    Failed,         // sequence, FailureKind, libfprint's error text
};

enum class FailureKind : uint32_t {
    Other = 0,      // the capture failed (a timed-out transfer, a protocol error...)
    Cancelled = 1,  // cancelled by Cancel or Close
    Removed = 2,    // the device is gone
};

// Bits of DeviceAdded's features.
constexpr uint32_t FEATURE_CAPTURE = 1;
// DeviceAdded's scan type.
constexpr uint32_t SCAN_SWIPE = 0;
constexpr uint32_t SCAN_PRESS = 1;

struct FrameHeader {
    uint32_t type;
    uint32_t device;
    uint32_t length;  // payload bytes that follow
};
static_assert(sizeof(FrameHeader) == 12, "the frame header is three 32-bit words");

// Builds one frame: header, then payload fields in order.
class FrameWriter {
public:
    FrameWriter(Message type, uint32_t device) : bytes_(sizeof(FrameHeader)) {
        FrameHeader header{uint32_t(type), device, 0};
        std::memcpy(bytes_.data(), &header, sizeof header);
    }
    FrameWriter& u32(uint32_t value) { return raw(&value, sizeof value); }
    FrameWriter& text(const std::string& value) {
        u32(uint32_t(value.size()));
        return raw(value.data(), value.size());
    }
    FrameWriter& raw(const void* data, size_t size) {
        const size_t at = bytes_.size();
        bytes_.resize(at + size);
        if (size > 0) std::memcpy(bytes_.data() + at, data, size);
        return *this;
    }
    // The frame, its header's length filled in.
    const std::vector<uint8_t>& frame() {
        const uint32_t length = uint32_t(bytes_.size() - sizeof(FrameHeader));
        std::memcpy(bytes_.data() + offsetof(FrameHeader, length), &length, sizeof length);
        return bytes_;
    }

private:
    std::vector<uint8_t> bytes_;
};

// Reads a payload's fields in order; any read past its end fails, and so do
// all that follow.
class PayloadReader {
public:
    PayloadReader(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    bool u32(uint32_t& value) { return copy(&value, sizeof value); }
    bool text(std::string& value) {
        uint32_t size = 0;
        if (!u32(size) || size > left_) return fail();
        value.assign(reinterpret_cast<const char*>(data_), size);
        data_ += size;
        left_ -= size;
        return true;
    }
    // size bytes in place, or null.
    const uint8_t* raw(size_t size) {
        if (!ok_ || size > left_) return fail(), nullptr;
        const uint8_t* at = data_;
        data_ += size;
        left_ -= size;
        return at;
    }
    bool ok() const { return ok_; }

private:
    bool copy(void* target, size_t size) {
        if (!ok_ || size > left_) return fail();
        std::memcpy(target, data_, size);
        data_ += size;
        left_ -= size;
        return true;
    }
    bool fail() {
        ok_ = false;
        return false;
    }
    const uint8_t* data_;
    size_t left_;
    bool ok_ = true;
};

}  // namespace olm::fprint

#endif
