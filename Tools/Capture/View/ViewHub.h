// What the view shows: the plug-ins it runs, their readers with the last
// image of each and its analysis, and a log of events; and what it may do:
// switch capture, drive a simulated vendor library. The HTTP server reads
// snapshots of it and waits on it for changes.
//
// Thread affinity: constructed, started and stopped on one thread (the
// tool's main thread). Plug-in threads only queue their events; one thread of
// the hub's own turns them into state. Every other member may be called from
// any thread (the server's) at any time between start and stop.
#ifndef OLM_CAPTURE_VIEW_HUB_H
#define OLM_CAPTURE_VIEW_HUB_H

#include <olm/CaptureHost.h>

#include <nlohmann/json.hpp>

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

#include <olm/detector/FingerDetector.h>

namespace olm::capture {

// A request the hub refuses; status is the HTTP status that says why.
class ViewRefusal : public std::runtime_error {
public:
    ViewRefusal(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// One entry of the event log.
struct LogEntry {
    uint64_t sequence = 0;  // from 1, in order of arrival
    std::chrono::system_clock::time_point time;
    std::string kind;    // an event kind ("reader-added"), or "action", "error"
    std::string reader;  // empty when no reader is concerned
    std::string text;
};

// The last image of a reader and what the host made of it.
struct ReaderImage {
    uint64_t sequence = 0;  // from 1 per reader, so that pages can tell images apart
    std::chrono::system_clock::time_point time;
    host::Image image;
    FingerAnalysis analysis;  // with its masks
    host::QualityFigures quality;
};

// A plug-in to show and the simulated vendor library it is bound to (empty
// when it drives real readers).
struct ViewPlugin {
    std::string path;
    std::string simulator;
    // Why the module may fail to start, added to the error when it does
    // (a vendor file that is missing); empty for none known.
    std::string startAdvice;
};

class ViewHub {
public:
    // How many log entries are kept for pages that connect later.
    static constexpr size_t LOG_KEPT = 200;

    // Loads each plug-in and its simulated vendor library, if it has one. A
    // plug-in that cannot be loaded is shown with its error; throws
    // host::Error when none loads.
    explicit ViewHub(const std::vector<ViewPlugin>& plugins);
    ~ViewHub();
    ViewHub(const ViewHub&) = delete;
    ViewHub& operator=(const ViewHub&) = delete;

    // Starts every loaded module; a module that fails to start is logged.
    void start();
    // Stops every module, then the hub's thread. Wakes every waiter.
    void stop();

    // The whole state as JSON (plug-ins, readers, image figures) and its
    // version, which grows with every change; the JSON carries it too, so
    // that a page can drop a snapshot older than one it has shown.
    nlohmann::json state(uint64_t& version) const;
    // Log entries after sequence `after`.
    std::vector<LogEntry> logAfter(uint64_t after) const;
    static nlohmann::json logJson(const LogEntry& entry);
    // Waits until the version passes `version`, the hub stops or the
    // deadline passes; returns false once the hub is stopping.
    bool waitForChange(uint64_t version, std::chrono::steady_clock::time_point deadline) const;
    bool stopping() const;
    uint64_t version() const;

    // Capture on or off for a reader. Throws ViewRefusal.
    void setCapture(const std::string& reader, bool on);
    // The reader's last image (grey) or its analysis mask, as PNG; empty
    // when there is none. Throws ViewRefusal for an unknown reader.
    std::string imagePng(const std::string& reader) const;
    // Half-resolution mask: 0 unmarked, 128 marked in a region too small to
    // count, 255 in a region that counts.
    std::string maskPng(const std::string& reader) const;
    // The file name a saved image should take.
    std::string imageFileName(const std::string& reader) const;

    // Simulator controls; each throws ViewRefusal (404 for a plug-in without
    // a simulator or an unknown device, 400 for what the simulator refuses).
    // width and height 0 take the simulator's default geometry.
    void attach(const std::string& plugin, const std::string& device, int width, int height);
    void detach(const std::string& plugin, const std::string& device);
    // Without an upload, the simulator's synthetic finger; with one, that PGM
    // or PNG, fitted to the geometry of the device's reader. Refused (409)
    // while a finger placed earlier rests on the device.
    void place(const std::string& plugin, const std::string& device, const std::string* upload);
    void lift(const std::string& plugin, const std::string& device);
    void failOnce(const std::string& plugin, const std::string& operation);

private:
    struct Device {
        std::string identity;
        int width = 0, height = 0;  // as given to attach; 0 for the default
        std::string reader;         // its reader once announced
        bool fingerOn = false;
    };
    struct PluginEntry {
        std::string id;  // the brand word, or the file's name
        std::string path;
        std::string error;        // why it is not running
        std::string startAdvice;  // ViewPlugin::startAdvice
        std::unique_ptr<host::Simulator> simulator;
        std::string simulatedDevice;          // an identity to suggest
        std::vector<std::string> operations;  // vendor operations to suggest for failures, by the names the page shows
        std::unique_ptr<host::Plugin> plugin;
        std::vector<Device> devices;  // attached through the view, in attach order
    };
    struct Reader {
        std::string plugin;  // PluginEntry::id
        host::ReaderDetails details;
        bool capturing = false;
        bool finger = false;
        int32_t width = 0, height = 0;  // image size once the device is open
        std::shared_ptr<const ReaderImage> last;
        uint64_t images = 0;
    };

    void deliver(size_t pluginIndex, const host::Event& event);                             // plug-in threads
    void work();                                                                            // the hub's thread
    void handle(size_t pluginIndex, host::Event& event);                                    // the hub's thread
    void log(const std::string& kind, const std::string& reader, const std::string& text);  // stateMutex_ held
    PluginEntry& simulated(const std::string& plugin);
    Device& device(PluginEntry& entry, const std::string& identity);  // stateMutex_ held
    void changed();                                                   // stateMutex_ held
    // The reader's last image; throws ViewRefusal when there is none.
    std::shared_ptr<const ReaderImage> lastImage(const std::string& reader) const;

    // Built by the constructor, fixed from then on: entries are never added
    // or removed, so any thread may look one up; what changes inside them is
    // guarded by stateMutex_.
    std::vector<PluginEntry> plugins_;

    // Guards readers_, the devices of every entry, log_, version_ and
    // stopping_. Never held while calling into a plug-in (its calls may block
    // on its own threads, which deliver events to us).
    mutable std::mutex stateMutex_;
    mutable std::condition_variable changed_;  // version_ grew or stopping_ was set
    std::map<std::string, Reader> readers_;
    std::deque<LogEntry> log_;
    uint64_t logSequence_ = 0;
    uint64_t version_ = 1;
    bool stopping_ = false;

    // Guards inbox_ and inboxClosed_: events queued by plug-in threads.
    std::mutex inboxMutex_;
    std::condition_variable inboxReady_;
    std::deque<std::pair<size_t, host::Event>> inbox_;
    bool inboxClosed_ = false;
    std::thread worker_;
};

}  // namespace olm::capture

#endif
