// A capture plug-in loaded into the host's process, with its module driven
// through typed C++ calls: events arrive as Event values at a std::function,
// result codes become CaptureError exceptions with a readable message.
#ifndef OLM_HOST_PLUGIN_H
#define OLM_HOST_PLUGIN_H

#include <olm/CaptureInterface.h>
#include <olm/host/Export.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace olm::host {

// Any failure of the host library: a plug-in or simulator that cannot be
// loaded, no free event slot, or (as CaptureError) a plug-in result code.
class OLM_HOST_EXPORT Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A plug-in operation returned a failure code. what() reads, for example:
//   getImage on "Suprema Biomini_0": no image arrived before the time-out (CAPTURE_TIMEOUT, -5)
class OLM_HOST_EXPORT CaptureError : public Error {
public:
    CaptureError(const std::string& operation, const std::string& reader, int32_t code);
    int32_t code() const { return code_; }

private:
    int32_t code_;
};

// The constant's name of a result code ("CAPTURE_TIMEOUT"), or "unknown".
OLM_HOST_EXPORT const char* resultName(int32_t code);
// What a result code means, in a short phrase ("no image arrived before the
// time-out"); for a code no plug-in uses, "unknown result code N".
OLM_HOST_EXPORT std::string resultMessage(int32_t code);

enum class EventKind : int32_t {
    ReaderRemoved = EVENT_READER_REMOVED,
    ReaderAdded = EVENT_READER_ADDED,
    FingerRemoved = EVENT_FINGER_REMOVED,
    FingerPlaced = EVENT_FINGER_PLACED,
    Image = EVENT_IMAGE,
};

// "reader-removed", "reader-added", "finger-removed", "finger-placed",
// "image", or "unknown".
OLM_HOST_EXPORT const char* eventKindName(EventKind kind);

// An 8-bit grey image owned by the host.
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t resolution = 0;       // dots per inch
    std::vector<uint8_t> pixels;  // width * height bytes, row after row
};

// One event as the handler receives it.
struct Event {
    EventKind kind = EventKind::ReaderAdded;
    std::string reader;                          // the reader's full name
    std::chrono::system_clock::time_point time;  // when it arrived in the host
    Image image;                                 // EventKind::Image only: a copy of the frame
};

// Runs on a plug-in thread (the module's watch thread, a reader's capture
// thread or a vendor-library thread), never on the thread that called in, and
// possibly on several threads at once. Exceptions it throws are dropped: none
// may reach the plug-in.
using EventHandler = std::function<void(const Event&)>;
// The same, taking each event as its own: it may move from it (keep the
// image's pixels without copying them again). Runs where an EventHandler runs.
using EventTaker = std::function<void(Event&&)>;

struct UsbId {
    int32_t vendorId = 0;
    int32_t productId = 0;
};
inline bool operator==(const UsbId& a, const UsbId& b) {
    return a.vendorId == b.vendorId && a.productId == b.productId;
}

// A reader's descriptive texts, copied out of the plug-in.
struct ReaderDetails {
    std::string name;
    std::string description;
    std::string vendor;
    std::string model;
    std::string serial;
};

struct ImageSize {
    int32_t width = 0;
    int32_t height = 0;
};

// The raw callback carries no context, so each started plug-in takes one of
// a fixed set of callback functions, each bound to one handler. This many
// plug-ins can be started in one process at a time; start throws beyond it.
constexpr int MAX_STARTED_PLUGINS = 8;

// One loaded plug-in and its module.
//
// Thread affinity: construction, start, stop and destruction belong to host
// threads, one at a time, and never to the handler (there start throws
// CAPTURE_ALREADY_STARTED, as the plug-in is started, and stop throws
// CAPTURE_WRONG_THREAD, since the module would join the thread that calls).
// The reader operations may be called from any thread, concurrently with each
// other and with stop, and from inside the handler (except getImage on the
// reader whose event is being delivered: that thread would wait on itself).
class OLM_HOST_EXPORT Plugin {
public:
    // Loads the plug-in with local symbols and immediate binding, checks its
    // two entry points, reads its module-info list and takes its module with
    // the wildcard pair. Throws Error when the file cannot be loaded, is no
    // capture plug-in, gives no module, or is already loaded by another Plugin
    // (the module is a per-library singleton). path is UTF-8 on every
    // system (on Windows any folder name works, whatever the code page).
    explicit Plugin(const std::string& path);
    // Stops the module if it is started, then unloads the plug-in. If the
    // module cannot be stopped (called from the handler), the plug-in stays
    // loaded for good rather than unmapping code that still runs.
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const std::string& path() const { return path_; }
    // The module's name: the brand word and one blank ("Futronic ").
    const std::string& moduleName() const { return moduleName_; }
    // The USB devices the plug-in serves, in the order of its list.
    const std::vector<UsbId>& supportedDevices() const { return supported_; }
    bool serves(const UsbId& device) const;

    // Starts the module; from then on handler receives its events.
    void start(EventHandler handler);
    // Starts the module like start, handing each event over to taker.
    void startTaking(EventTaker taker);
    // Stops the module (ending every plug-in thread), then releases the
    // handler once no delivery is running. Does nothing when not started.
    void stop();
    bool started() const { return slot_.load() >= 0; }

    // The module's name-taking operations. Each throws CaptureError with the
    // plug-in's code when it fails.
    void startCapture(const std::string& reader);
    void stopCapture(const std::string& reader);
    // Size of the reader's images; CAPTURE_NOT_STARTED until its device is open.
    ImageSize imageSize(const std::string& reader);
    // Waits for the next placement of a finger on the reader (capture must be
    // on) and returns its image. timeoutMs 0 or less waits without limit.
    Image getImage(const std::string& reader, int32_t timeoutMs);
    ReaderDetails readerDetails(const std::string& reader);

    // The raw module, for what the wrapper does not cover. Stays valid while
    // this Plugin lives.
    CaptureModule& module() { return *module_; }

private:
    void check(const char* operation, const std::string& reader, int32_t code) const;

    std::string path_;
    void* library_ = nullptr;  // loaded library (platform handle)
    CaptureModule* module_ = nullptr;
    std::string moduleName_;
    std::vector<UsbId> supported_;
    // Event slot while started, else -1. Written by start and stop only;
    // atomic so that any thread may ask started().
    std::atomic<int> slot_{-1};
};

}  // namespace olm::host

#endif
