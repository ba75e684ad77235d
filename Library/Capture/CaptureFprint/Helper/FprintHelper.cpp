// olm-fprint-helper: runs libfprint for the fprint plug-in, in a process of
// its own, so that GLib's main loop, libfprint and its drivers never run in
// the host's process. Started by the plug-in with its channel as file
// descriptor 3 (FprintProtocol.h); lists the devices, reports arrivals and
// removals, and opens, captures with and closes devices on request.
//
// One thread: everything runs on GLib's default main context, which
// libfprint's device listing iterates. Per device, requests run one after
// another (an open, a capture, a close); Cancel cuts the capture in progress
// short and drops the queued ones. libfprint's error texts go to standard
// error, which is the host's, as well as to the plug-in.
#include <fcntl.h>
#include <fprint.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "FprintProtocol.h"

namespace {

using olm::fprint::FailureKind;
using olm::fprint::FrameHeader;
using olm::fprint::FrameWriter;
using olm::fprint::Message;
using olm::fprint::PayloadReader;

// How long the helper waits for its devices to close once told to end.
constexpr guint SHUTDOWN_GRACE_MS = 500;

// Sequence is the plug-in's number for a capture and comes back in its Finger, Image and Failed
// messages. Open and Close carry 0, which nothing reads.
struct Request {
    Message type;
    uint32_t sequence;
};

// One per announced device, allocated on the heap because libfprint's callbacks and signal
// handlers hold its raw address. It stays in helper.devices even after the device is removed, and
// main frees it only once the loop has ended. Requests pass from queue to current in runNext, and
// finish makes room for the next one.
struct Device {
    uint32_t id = 0;
    FpDevice* device = nullptr;  // a reference of ours
    std::string label;           // "driver (name)" for messages
    std::deque<Request> queue;   // requests not yet begun
    bool busy = false;           // a request is in progress
    Request current{};
    // Set by runNext and dropped by finish, so it is non-null only while a capture runs; an open
    // or a close has none and cannot be cut short.
    GCancellable* cancellable = nullptr;  // of the capture in progress
    bool removed = false;
    bool lastPresent = false;  // finger status last reported for the current capture
};

struct Helper {
    GMainLoop* loop = nullptr;
    FpContext* context = nullptr;
    std::map<uint32_t, Device*> devices;  // by id
    // Counts from 1 because frames about no device, Hello and Enumerated, use 0. Numbers are not
    // reused, so a device plugged in again gets a new one.
    uint32_t nextId = 1;
    std::vector<uint8_t> input;  // bytes read but not yet a whole frame
    bool ending = false;
};

Helper helper;

void logLine(const std::string& text) { std::fprintf(stderr, "olm-fprint-helper: %s\n", text.c_str()); }

// Writes a whole frame; a plug-in that has gone ends the helper.
void sendFrame(FrameWriter& writer) {
    // frame() writes the payload length into the header, so it must come after the last field has
    // been added.
    const std::vector<uint8_t>& frame = writer.frame();
    size_t done = 0;
    while (done < frame.size()) {
        // A stream socket may take only part of a frame, so each turn goes on from the bytes
        // already sent.
        const ssize_t written =
            send(olm::fprint::HELPER_CHANNEL_FD, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        // _exit leaves at once from wherever the frame was being sent: no device is closed and
        // main's cleanup does not run.
        if (written <= 0) _exit(0);
        done += size_t(written);
    }
}

std::string errorText(const GError* error) {
    if (error == nullptr) return "unknown error";
    return std::string(error->message != nullptr ? error->message : "unknown error");
}

// The kind decides what the plug-in's reader does next: Cancelled ends the capture quietly,
// anything else counts as a failure and delays the next request. A null error matches neither test
// and gives Other.
FailureKind failureKind(const GError* error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return FailureKind::Cancelled;
    if (g_error_matches(error, FP_DEVICE_ERROR, FP_DEVICE_ERROR_REMOVED)) return FailureKind::Removed;
    return FailureKind::Other;
}

void runNext(Device& device);
void deviceGone(Device& device);
void removedChanged(GObject* source, GParamSpec*, gpointer data);

// Last step of opened, captured and closed. It may start the next request and overwrite current,
// so a callback must have sent its answer and finished with current before calling it.
void finish(Device& device) {
    device.busy = false;
    if (device.cancellable != nullptr) g_object_unref(device.cancellable);
    device.cancellable = nullptr;
    runNext(device);
}

void sendFailed(const Device& device, uint32_t sequence, FailureKind kind, const std::string& text) {
    FrameWriter writer(Message::Failed, device.id);
    writer.u32(sequence).u32(uint32_t(kind)).text(text);
    sendFrame(writer);
}

void opened(GObject* source, GAsyncResult* result, gpointer data) {
    auto* device = static_cast<Device*>(data);
    GError* error = nullptr;
    const bool ok = fp_device_open_finish(FP_DEVICE(source), result, &error);
    if (!ok) logLine(device->label + ": open failed: " + errorText(error));
    FrameWriter writer(Message::Opened, device->id);
    writer.u32(ok ? 1 : 0).text(ok ? "" : errorText(error));
    sendFrame(writer);
    g_clear_error(&error);
    finish(*device);
}

// Answers each capture with exactly one Image or Failed frame, then lets the queue go on. The
// answer precedes finish, so the plug-in receives it before anything the next request sends.
void captured(GObject* source, GAsyncResult* result, gpointer data) {
    auto* device = static_cast<Device*>(data);
    GError* error = nullptr;
    FpImage* image = fp_device_capture_finish(FP_DEVICE(source), result, &error);
    const uint32_t sequence = device->current.sequence;
    if (image == nullptr) {
        const FailureKind kind = failureKind(error);
        if (kind != FailureKind::Cancelled && !device->removed)
            logLine(device->label + ": capture failed: " + errorText(error));
        sendFailed(*device, sequence, kind, errorText(error));
        if (kind == FailureKind::Removed) deviceGone(*device);  // its close runs once this capture is finished
    } else {
        const guint width = fp_image_get_width(image);
        const guint height = fp_image_get_height(image);
        gsize size = 0;
        const guchar* pixels = fp_image_get_data(image, &size);
        // The bounds are checked before the size, and the product is taken in gsize. The largest
        // image accepted is 1024 x 4096 = 4194304 bytes, well under MAX_PAYLOAD.
        if (width == 0 || height == 0 || width > guint(olm::fprint::MAX_IMAGE_WIDTH) ||
            height > guint(olm::fprint::MAX_IMAGE_HEIGHT) || pixels == nullptr || size < gsize(width) * height) {
            const std::string text = "image of " + std::to_string(width) + " x " + std::to_string(height) +
                                     " pixels is beyond the largest the plug-in delivers (" +
                                     std::to_string(olm::fprint::MAX_IMAGE_WIDTH) + " x " +
                                     std::to_string(olm::fprint::MAX_IMAGE_HEIGHT) + ")";
            logLine(device->label + ": " + text);
            sendFailed(*device, sequence, FailureKind::Other, text);
        } else {
            const double ppmm = fp_image_get_ppmm(image);
            // Sent in thousandths to keep the payload in whole numbers: 19.685 dots per mm goes
            // out as 19685, which the reader turns back into 19.685 x 25.4, or 500 dpi. Zero,
            // negative or NaN values go out as 0, for which the reader takes its default. The
            // upper limit keeps the product below 1e9, so it fits 32 bits.
            const uint32_t ppmmMilli = ppmm > 0 && ppmm < 1e6 ? uint32_t(std::lround(ppmm * 1000)) : 0;
            FrameWriter writer(Message::Image, device->id);
            // raw copies the pixels into the frame, so the image can be released below. Bytes
            // beyond width x height are left out.
            writer.u32(sequence).u32(width).u32(height).u32(ppmmMilli).raw(pixels, size_t(width) * height);
            sendFrame(writer);
        }
        g_object_unref(image);
    }
    g_clear_error(&error);
    finish(*device);
}

void closed(GObject* source, GAsyncResult* result, gpointer data) {
    auto* device = static_cast<Device*>(data);
    GError* error = nullptr;
    if (!fp_device_close_finish(FP_DEVICE(source), result, &error) && !device->removed)
        logLine(device->label + ": close failed: " + errorText(error));
    g_clear_error(&error);
    finish(*device);
}

void fingerStatusChanged(GObject* source, GParamSpec*, gpointer data) {
    auto* device = static_cast<Device*>(data);
    // The status can also change while no capture runs, and then there is no sequence to report it
    // under.
    if (!device->busy || device->current.type != Message::Capture) return;
    // The status is a set of flags, and a change in another flag also raises the signal. Going
    // from none to needed leaves present false and sends nothing; adding present sends 1 once.
    const bool present = (fp_device_get_finger_status(FP_DEVICE(source)) & FP_FINGER_STATUS_PRESENT) != 0;
    if (present == device->lastPresent) return;
    device->lastPresent = present;
    FrameWriter writer(Message::Finger, device->id);
    writer.u32(device->current.sequence).u32(present ? 1 : 0);
    sendFrame(writer);
}

// Starts the oldest queued request unless one is running. A request that cannot run is dealt with
// on the spot and the next one tried, so on return the device is either busy or has an empty
// queue. Other functions rely on this: they queue a request and call runNext without checking the
// state.
void runNext(Device& device) {
    if (device.busy || device.queue.empty()) return;
    device.current = device.queue.front();
    device.queue.pop_front();
    // Set before the call into libfprint, and cleared by finish when the callback comes.
    device.busy = true;
    switch (device.current.type) {
        case Message::Open: fp_device_open(device.device, nullptr, opened, &device); break;
        case Message::Capture:
            if (!fp_device_is_open(device.device)) {
                sendFailed(device, device.current.sequence, FailureKind::Other, "the device is not open");
                device.busy = false;
                runNext(device);
                return;
            }
            device.lastPresent = false;
            device.cancellable = g_cancellable_new();
            fp_device_capture(device.device, TRUE, device.cancellable, captured, &device);
            break;
        case Message::Close:
            // Closing a device that is not open is skipped without an answer, so a second Close in
            // the queue does no harm.
            if (!fp_device_is_open(device.device)) {
                device.busy = false;
                runNext(device);
                return;
            }
            fp_device_close(device.device, nullptr, closed, &device);
            break;
        default:
            device.busy = false;
            runNext(device);
            break;
    }
}

// Cancels the capture in progress and drops the queued ones.
void cancelCaptures(Device& device) {
    // Each dropped capture is still answered with Failed, under its own sequence. Open and Close
    // requests keep their places.
    for (auto it = device.queue.begin(); it != device.queue.end();) {
        if (it->type == Message::Capture) {
            sendFailed(device, it->sequence, FailureKind::Cancelled, "cancelled");
            it = device.queue.erase(it);
        } else {
            ++it;
        }
    }
    // The running capture is only asked to stop. Its own Failed frame, or its image if that came
    // first, is sent when captured runs.
    if (device.cancellable != nullptr) g_cancellable_cancel(device.cancellable);
}

void deviceAdded(FpContext*, FpDevice* fpDevice, gpointer) {
    // A device can arrive both through the signal and in main's listing. Comparing addresses is
    // enough, because the reference taken below keeps the address from being reused while the
    // entry exists.
    for (const auto& entry : helper.devices)
        if (entry.second->device == fpDevice) return;  // already announced
    auto* device = new Device;
    device->id = helper.nextId++;
    device->device = FP_DEVICE(g_object_ref(fpDevice));
    const char* driver = fp_device_get_driver(fpDevice);
    const char* deviceId = fp_device_get_device_id(fpDevice);
    const char* name = fp_device_get_name(fpDevice);
    device->label = std::string(driver != nullptr ? driver : "?") + " (" + (name != nullptr ? name : "?") + ")";
    helper.devices[device->id] = device;
    g_signal_connect(fpDevice, "notify::finger-status", G_CALLBACK(fingerStatusChanged), device);
    g_signal_connect(fpDevice, "notify::removed", G_CALLBACK(removedChanged), device);
    const uint32_t features =
        fp_device_has_feature(fpDevice, FP_DEVICE_FEATURE_CAPTURE) ? olm::fprint::FEATURE_CAPTURE : 0;
    const uint32_t scan =
        fp_device_get_scan_type(fpDevice) == FP_SCAN_TYPE_PRESS ? olm::fprint::SCAN_PRESS : olm::fprint::SCAN_SWIPE;
    FrameWriter writer(Message::DeviceAdded, device->id);
    writer.u32(features)
        .u32(scan)
        .text(driver != nullptr ? driver : "")
        .text(deviceId != nullptr ? deviceId : "")
        .text(name != nullptr ? name : "");
    sendFrame(writer);
}

// The device has left the system: the plug-in hears of it at once, what
// runs is cancelled, and the device is closed, which libfprint needs before
// it lets the device go.
void deviceGone(Device& device) {
    // Removal can be noticed by the removed property, by the context's signal or by a capture
    // failing; the first to get here does the work.
    if (device.removed) return;
    // Set before anything is cancelled, so that captured and closed do not log the failures a
    // removal brings.
    device.removed = true;
    cancelCaptures(device);
    for (auto it = device.queue.begin(); it != device.queue.end();)
        it = it->type == Message::Open ? device.queue.erase(it) : it + 1;
    FrameWriter writer(Message::DeviceRemoved, device.id);
    sendFrame(writer);
    // While a request is still running this Close waits in the queue, and finish starts it.
    if (fp_device_is_open(device.device)) device.queue.push_back({Message::Close, 0});
    runNext(device);
}

void removedChanged(GObject*, GParamSpec*, gpointer data) {
    auto* device = static_cast<Device*>(data);
    gboolean removed = FALSE;
    g_object_get(device->device, "removed", &removed, nullptr);
    if (removed) deviceGone(*device);
}

void deviceRemoved(FpContext*, FpDevice* fpDevice, gpointer) {
    // deviceGone leaves the map itself unchanged, so it can be called while iterating.
    for (auto& entry : helper.devices)
        if (entry.second->device == fpDevice) deviceGone(*entry.second);
}

// The payload points into helper.input and is valid only during this call, so whatever must
// outlast it is copied into the queue.
void handleFrame(const FrameHeader& header, const uint8_t* payload) {
    auto found = helper.devices.find(header.device);
    if (found == helper.devices.end()) return;  // a device that has gone: nothing to do
    Device& device = *found->second;
    PayloadReader reader(payload, header.length);
    const auto type = Message(header.type);
    switch (type) {
        case Message::Open:
        case Message::Close: device.queue.push_back({type, 0}); break;
        case Message::Capture: {
            uint32_t sequence = 0;
            // A Capture too short to hold its sequence is dropped unanswered, since there is no
            // number to answer under.
            if (!reader.u32(sequence)) return;
            if (device.removed) {
                sendFailed(device, sequence, FailureKind::Removed, "the device has been removed");
                return;
            }
            device.queue.push_back({type, sequence});
            break;
        }
        // Needs no runNext: an idle device has nothing queued, and a busy one goes on through
        // finish.
        case Message::Cancel: cancelCaptures(device); return;
        default: return;
    }
    // The Close is already queued and survives this; captures waiting before it are dropped and
    // the running one is cut short, so the close comes soon.
    if (type == Message::Close) cancelCaptures(device);
    runNext(device);
}

bool anyBusy() {
    for (const auto& entry : helper.devices)
        if (entry.second->busy || !entry.second->queue.empty()) return true;
    return false;
}

gboolean graceOver(gpointer) {
    g_main_loop_quit(helper.loop);
    return G_SOURCE_REMOVE;
}

// Polled every 10 ms until no device has work left, which normally ends the loop well before
// graceOver does.
gboolean checkEnded(gpointer) {
    if (!anyBusy()) {
        g_main_loop_quit(helper.loop);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// The plug-in has closed its end: cancel, close, and leave the loop once all
// is done or the grace time is over.
void beginEnd() {
    if (helper.ending) return;
    helper.ending = true;
    for (auto& entry : helper.devices) {
        Device& device = *entry.second;
        // Cleared first, so queued captures get no Failed frames here and cancelCaptures only
        // reaches the one in progress.
        device.queue.clear();
        cancelCaptures(device);
        if (!device.removed && fp_device_is_open(device.device)) device.queue.push_back({Message::Close, 0});
        runNext(device);
    }
    g_timeout_add(SHUTDOWN_GRACE_MS, graceOver, nullptr);
    g_timeout_add(10, checkEnded, nullptr);
}

// Takes at most 4096 bytes a call; GLib calls again while more is waiting. Frames may arrive split
// or joined, so whole ones are handled and the rest is kept. With 20 bytes read, a Capture frame
// of 12 + 4 uses 16, and the last 4 wait for the rest of their header.
gboolean channelReady(gint fd, GIOCondition, gpointer) {
    uint8_t buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (got <= 0) {
        beginEnd();
        return G_SOURCE_REMOVE;
    }
    helper.input.insert(helper.input.end(), buffer, buffer + got);
    size_t used = 0;
    while (helper.input.size() - used >= sizeof(FrameHeader)) {
        FrameHeader header;
        // Copied out because a frame can start at any byte of the buffer, aligned or not.
        std::memcpy(&header, helper.input.data() + used, sizeof header);
        // Checked before waiting for the payload, which would otherwise be buffered up to whatever
        // length the header claims.
        if (header.length > olm::fprint::MAX_PAYLOAD) {
            logLine("protocol fault: a frame of " + std::to_string(header.length) + " bytes");
            beginEnd();
            return G_SOURCE_REMOVE;
        }
        // The loop condition guarantees a whole header here, so the subtraction cannot wrap below
        // zero.
        if (helper.input.size() - used - sizeof header < header.length) break;
        handleFrame(header, helper.input.data() + used + sizeof header);
        used += sizeof header + header.length;
    }
    helper.input.erase(helper.input.begin(), helper.input.begin() + long(used));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    // Only the channel and the standard streams stay open.
    for (int fd = olm::fprint::HELPER_CHANNEL_FD + 1; fd < 1024; ++fd) close(fd);
    signal(SIGPIPE, SIG_IGN);
    if (fcntl(olm::fprint::HELPER_CHANNEL_FD, F_GETFD) < 0) {
        logLine("no channel on file descriptor 3: this program is started by the fprint plug-in");
        return 2;
    }
    // Keeps the channel out of any program started from here. An inherited copy would hold the
    // socket open, and the plug-in would not see the helper end.
    fcntl(olm::fprint::HELPER_CHANNEL_FD, F_SETFD, FD_CLOEXEC);

    helper.loop = g_main_loop_new(nullptr, FALSE);
    helper.context = fp_context_new();
    FrameWriter hello(Message::Hello, 0);
    hello.u32(olm::fprint::PROTOCOL_VERSION);
    sendFrame(hello);

    // Connected before the listing, so that a device arriving during it is not missed; deviceAdded
    // drops the duplicates.
    g_signal_connect(helper.context, "device-added", G_CALLBACK(deviceAdded), nullptr);
    g_signal_connect(helper.context, "device-removed", G_CALLBACK(deviceRemoved), nullptr);
    // Lists the devices, iterating the default main context: this thread's.
    GPtrArray* devices = fp_context_get_devices(helper.context);
    // The array belongs to the context and is not freed here.
    for (guint i = 0; devices != nullptr && i < devices->len; ++i)
        deviceAdded(helper.context, FP_DEVICE(g_ptr_array_index(devices, i)), nullptr);
    FrameWriter enumerated(Message::Enumerated, 0);
    sendFrame(enumerated);

    // Watched only now, because the listing iterates the same context and could otherwise handle
    // requests before the loop runs, when a quit would be lost. Earlier requests wait in the
    // socket.
    g_unix_fd_add(olm::fprint::HELPER_CHANNEL_FD, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), channelReady, nullptr);
    g_main_loop_run(helper.loop);

    for (auto& entry : helper.devices) {
        Device* device = entry.second;
        // The handlers hold the Device's address, so they go before it is deleted; the FpDevice
        // itself may live on if others hold references.
        g_signal_handlers_disconnect_by_data(device->device, device);
        if (device->cancellable != nullptr) g_object_unref(device->cancellable);
        g_object_unref(device->device);
        delete device;
    }
    helper.devices.clear();
    g_object_unref(helper.context);
    g_main_loop_unref(helper.loop);
    return 0;
}
