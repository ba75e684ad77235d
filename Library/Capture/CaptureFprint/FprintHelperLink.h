// The plug-in's side of the helper program: starts it with a socket of its
// own, reads its messages on a thread of its own, keeps the list of devices
// it has announced, hands each device's messages to that device's mailbox,
// and ends it (politely, then by force) when the module stops.
#ifndef OLM_FPRINT_HELPER_LINK_H
#define OLM_FPRINT_HELPER_LINK_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FprintProtocol.h"

namespace olm::fprint {

// A device as the helper announced it.
struct DeviceEntry {
    uint32_t id = 0;  // the helper's number for it
    bool canCapture = false;
    uint32_t scanType = SCAN_SWIPE;
    std::string driver;
    std::string deviceId;
    std::string name;
};

// One message about one device, as the reader consumes it.
struct DeviceMessage {
    Message type = Message::Failed;
    uint32_t sequence = 0;
    uint32_t value = 0;  // Opened: ok; Finger: present; Failed: FailureKind
    std::string text;    // Opened and Failed: libfprint's error text
    uint32_t width = 0, height = 0, ppmmMilli = 0;
    std::vector<uint8_t> pixels;  // Image
};

// The messages for one device, from the link's reader thread to the device's
// reader's capture thread. The mutex guards every field; the condition is
// notified on each message, on a wake and when the link goes down.
class Mailbox {
public:
    void push(DeviceMessage message);
    void linkDown();
    // Wakes a wait in progress (stop, capture switched off).
    void wake();
    // The next message, waiting until deadline, a wake after wakeBase, or the
    // link going down; false without one.
    bool next(DeviceMessage& message, std::chrono::steady_clock::time_point deadline, uint64_t wakeBase);
    // Waits until deadline or a wake after wakeBase, whatever else comes.
    void sleep(std::chrono::steady_clock::time_point deadline, uint64_t wakeBase);
    uint64_t wakes() const;
    bool isLinkDown() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<DeviceMessage> messages_;
    uint64_t wakes_ = 0;
    bool linkDown_ = false;
};

// Thread affinity: start and stop on the thread that starts and stops the
// module; send from any plug-in thread (capture threads, a host thread in
// stopCapture); devices and mailboxFor from any thread. The reader thread
// runs readLoop only.
class HelperLink {
public:
    HelperLink() = default;
    ~HelperLink();
    HelperLink(const HelperLink&) = delete;
    HelperLink& operator=(const HelperLink&) = delete;

    // Starts the helper program at path. False, with the reason in error,
    // when it cannot be started.
    bool start(const std::string& path, std::string& error);
    // Ends the helper: closes our end for writing so that it closes its
    // devices and exits, waits for that up to a grace time, kills it
    // otherwise, joins the reader thread and reaps the process. Returns
    // within about a second whatever the helper does.
    void stop();

    // Whether the helper runs: started, not stopped, its channel open.
    bool alive() const { return alive_.load(); }
    // The helper's devices; false until its first listing is complete.
    // Once the helper has gone, true with no devices.
    bool devices(std::vector<DeviceEntry>& out) const;
    // The mailbox of a device (created on first use, kept until stop).
    std::shared_ptr<Mailbox> mailboxFor(uint32_t device);

    // Sends one frame; false when the helper has gone or does not take it
    // within a second (it is then treated as gone).
    bool send(FrameWriter& frame);

private:
    void readLoop();
    bool readFully(void* buffer, size_t size);
    void dispatch(const FrameHeader& header, const std::vector<uint8_t>& payload);
    void markDown();

    pid_t process_ = -1;
    int channel_ = -1;
    std::thread reader_;
    std::atomic<bool> alive_{false};

    // Serialises writers of the channel, so that frames never interleave.
    std::mutex writeMutex_;
    // Guards devices_, enumerated_ and mailboxes_.
    mutable std::mutex stateMutex_;
    std::map<uint32_t, DeviceEntry> devices_;
    bool enumerated_ = false;
    std::map<uint32_t, std::shared_ptr<Mailbox>> mailboxes_;
    // Signalled by the reader thread as it ends.
    std::condition_variable readerEnded_;
    bool readerDone_ = false;  // guarded by stateMutex_
};

}  // namespace olm::fprint

#endif
