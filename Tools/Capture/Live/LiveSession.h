// What olm-capture watch and capture share: their options, the inbox the main
// thread waits on, the printer of lines or JSON records, the simulated device
// and the session that runs a plug-in's module and ends it cleanly, also on
// SIGINT and SIGTERM. Used on the tool's main thread unless a class says
// otherwise.
#ifndef OLM_CAPTURE_LIVE_SESSION_H
#define OLM_CAPTURE_LIVE_SESSION_H

#include <olm/CaptureHost.h>
#include <olm/platform/Program.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Commands.h"
#include "ImageFiles.h"
#include "JsonLines.h"

namespace olm::capture::live {

// What watch and capture both take.
struct SessionOptions {
    std::string command;
    std::string plugin;
    std::string place;
    bool json = false;
    bool noSimulate = false;
    bool imageToStandardOutput = false;  // lines for people then go to standard error
};

void addSessionOptions(CLI::App& command, SessionOptions& options);

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The simulated finger: placed this long after a reader is ready, lifted this
// long after the image (watch), placed again if no image came this long after
// a placement (capture: the placement went to events before getImage waited).
constexpr Clock::time_point NEVER = Clock::time_point::max();
constexpr milliseconds SIMULATED_PLACE_DELAY{800};
constexpr milliseconds SIMULATED_LIFT_DELAY{500};
constexpr milliseconds SIMULATED_RETRY_AFTER{4000};
// How long the end of a session waits for the simulated device's removal to
// be announced; the slowest watch loops look every two seconds.
constexpr milliseconds REMOVAL_WAIT{6000};
// How often capture asks whether the reader's device has opened.
constexpr milliseconds OPEN_POLL{50};

// ---------------------------------------------------------------------------
// What the main thread waits for

struct Item {
    enum class Kind { PluginEvent, ImageTaken, ImageFailed, Interrupted };
    Kind kind = Kind::PluginEvent;
    host::Event event;  // PluginEvent
    host::Image image;  // ImageTaken
    std::string error;  // ImageFailed
    int signal = 0;     // Interrupted: SIGINT or SIGTERM
    int32_t code = 0;   // ImageFailed: the plug-in's result code, if it gave one
};

// Thread affinity: push from any thread (plug-in threads, the image thread,
// the interrupt thread); pop from the main thread only.
class Inbox {
public:
    void push(Item item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
        }
        arrived_.notify_one();
    }
    // The next item, waiting for it until deadline; nothing when the deadline passed.
    std::optional<Item> pop(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!arrived_.wait_until(lock, deadline, [this] { return !items_.empty(); })) return std::nullopt;
        Item item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::mutex mutex_;  // guards items_
    std::condition_variable arrived_;
    std::deque<Item> items_;
};

// Turns SIGINT and SIGTERM into Interrupted items (platform::InterruptWatch).
// Constructed on the main thread before any other thread exists.
class InterruptWatch {
public:
    explicit InterruptWatch(Inbox& inbox)
        : watch_(
              [&inbox](int signal) {
                  Item item;
                  item.kind = Item::Kind::Interrupted;
                  item.signal = signal;
                  inbox.push(std::move(item));
              },
              [](int signal) { return signal == SIGTERM ? EXIT_TERMINATED : EXIT_INTERRUPTED; }) {}

private:
    platform::InterruptWatch watch_;
};

// ---------------------------------------------------------------------------
// Output: human lines, or one JSON object per line. Main thread only.

// "03:04:05.678" in the local time zone.
std::string localClockText(std::chrono::system_clock::time_point time);

class Printer {
public:
    explicit Printer(const SessionOptions& options)
        : people_(options.json || options.imageToStandardOutput ? stderr : stdout) {
        if (options.json) json_ = std::make_unique<tools::JsonLines>(stdout, PROGRAM, options.command);
    }
    bool json() const { return json_ != nullptr; }

    // A line for people: on standard output, or standard error beside JSON
    // or an image.
    void note(const std::string& text) const { line(people_, text); }

    // A plug-in's event: a line with its local time, or its JSON record.
    void event(const host::Event& event) const;

    // A JSON record of the tool's own, stamped now; nothing without --json.
    void record(const std::string& event, const tools::Record& fields) const {
        if (json_) json_->write(event, fields);
    }
    // The error record; the line on standard error is main's.
    void error(const std::string& message) const {
        if (json_) json_->error(message);
    }

    static std::string geometry(const host::Image& image) {
        return std::to_string(image.width) + " x " + std::to_string(image.height) + " pixels, " +
               std::to_string(image.resolution) + " dpi";
    }

private:
    static void line(FILE* stream, const std::string& text) {
        std::fprintf(stream, "%s\n", text.c_str());
        std::fflush(stream);
    }

    FILE* people_;
    std::unique_ptr<tools::JsonLines> json_;
};

// The exit status and the final record of a session ended by a signal.
int interruptedEnd(const Printer& out, int signal);

// ---------------------------------------------------------------------------
// The simulated device of a session. Main thread only.

class SimulatedReader {
public:
    SimulatedReader(std::unique_ptr<host::Simulator> simulator, std::string device,
                    std::optional<tools::GreyImage> finger)
        : simulator_(std::move(simulator)),
          device_(std::move(device)),
          finger_(std::move(finger)) {}

    const std::string& device() const { return device_; }
    const host::Simulator& simulator() const { return *simulator_; }

    void attach() {
        const int width = finger_ ? finger_->width : 0;
        const int height = finger_ ? finger_->height : 0;
        if (!simulator_->attach(device_, width, height, 0))
            throw host::Error("the simulator refused to attach device " + device_ +
                              (finger_ ? " with the geometry of the image to place" : ""));
        attached_ = true;
    }
    void detach() {
        if (attached_) simulator_->detach(device_);
        attached_ = false;
        fingerOn_ = false;
    }
    void place() {
        if (simulator_->place(device_, finger_ ? finger_->pixels.data() : nullptr)) fingerOn_ = true;
    }
    void lift() {
        if (fingerOn_) simulator_->lift(device_);
        fingerOn_ = false;
    }
    bool attached() const { return attached_; }
    bool fingerOn() const { return fingerOn_; }

private:
    std::unique_ptr<host::Simulator> simulator_;
    std::string device_;
    std::optional<tools::GreyImage> finger_;
    bool attached_ = false;
    bool fingerOn_ = false;
};

// ---------------------------------------------------------------------------
// What watch and capture share: the plug-in, its simulated device, the inbox
// of events and interrupts, and the clean end. Main thread only.

class Session {
public:
    Session(const SessionOptions& options, const Printer& out);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Printer& out() const { return out_; }
    host::Plugin& plugin() { return *plugin_; }
    SimulatedReader* simulated() { return simulated_ ? &*simulated_ : nullptr; }
    bool interrupted() const { return interruptSignal_ != 0; }
    // Why no reader or no image can come, when that is known; else empty.
    const std::string& noRealReader() const { return noRealReader_; }
    const std::string& noFinger() const { return noFinger_; }
    int interruptSignal() const { return interruptSignal_; }
    Inbox& inbox() { return inbox_; }

    void start();

    // The next item until deadline; events are printed as they come out, and
    // an interrupt is remembered.
    std::optional<Item> next(Clock::time_point deadline);

    // Detaches the simulated device and, if the module still runs and
    // waitForRemoval is set, waits (boundedly) for the removal to be
    // announced; then stops the module and prints what came before the stop.
    // reader is the simulated device's reader, if one arrived.
    void finish(const std::string& reader, bool waitForRemoval);

private:
    const Printer& out_;
    Inbox inbox_;
    InterruptWatch interrupts_;
    std::unique_ptr<host::Plugin> plugin_;
    std::optional<SimulatedReader> simulated_;
    int interruptSignal_ = 0;  // the first SIGINT or SIGTERM that came, or 0
    std::string noRealReader_;
    std::string noFinger_;
};

Clock::time_point deadlineAfter(long ms);

// "1.5 s"
std::string secondsText(long ms);

bool isEvent(const Item& item, host::EventKind kind);

// Runs a session's body with its printer, so that an error gets its record
// after the module has stopped (the session is gone by then).
template <typename Options, typename Body>
int withPrinter(const Options& options, Body body) {
    const Printer out(options);
    try {
        return body(options, out);
    } catch (const std::exception& error) {
        out.error(error.what());
        throw;
    }
}

}  // namespace olm::capture::live

#endif
