// olm-capture watch and capture: the subcommands that run a plug-in's
// module. Each loads the plug-in, drives its simulated reader where there is
// one, starts the module, prints its events as they arrive and stops it
// cleanly, also on SIGINT and SIGTERM. Run on the tool's main thread.
#include <csignal>

#include <olm/BrandTable.h>
#include <olm/CaptureHost.h>
#include <olm/host/ExportTable.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Commands.h"
#include "FingerDetector.h"
#include "ImageFiles.h"
#include "JsonLines.h"
#include "Platform.h"
#include "QualityRecord.h"

namespace olm::capture {

namespace {

const char* const WATCH_HELP =
    "Usage: olm-capture watch --plugin P [--seconds N] [--json] [--no-simulate] [--place FILE]\n"
    "\n"
    "Starts the plug-in's module and prints each event as it arrives, with the time\n"
    "it arrived, until Ctrl-C or N seconds. Capture is switched on for each reader\n"
    "as it arrives, so that placing and lifting a finger show too.\n"
    "\n"
    "Options:\n"
    "  -p, --plugin P  a path, or " OLM_BRAND_WORDS "\n"
    "  -s, --seconds N stop after N seconds, fractions allowed (default: run until\n"
    "                  Ctrl-C)\n"
    "  --json          one JSON object per line on standard output, for scripts:\n"
    "                  first {\"time\":...,\"event\":\"start\",\"schema\":1,...}, then\n"
    "                  {\"time\":\"2026-01-02T03:04:05.678Z\",\"event\":\"reader-added\",\"reader\":\"...\"}\n"
    "                  (events: reader-added, reader-removed, finger-placed,\n"
    "                  finger-removed, image with width, height and resolution),\n"
    "                  error with its message, and at the end done, or interrupted\n"
    "                  with the signal and the exit status; other messages go to\n"
    "                  standard error\n"
    "  --no-simulate   do not drive the simulated reader; wait for real ones\n"
    "  --place FILE    the simulated finger is this PGM or PNG image (the simulated\n"
    "                  device takes its geometry) instead of a synthetic print\n"
    "\n"
    "Exit status: 0 after N seconds, 1 on an error, 2 for a wrong command line,\n"
    "130 when stopped by {interrupt}, 143 by {terminate}, each after a clean stop.\n";

const char* const CAPTURE_HELP =
    "Usage: olm-capture capture --plugin P [--reader NAME] [--count N] [--timeout S]\n"
    "                           [--out PATH] [--json] [--no-simulate] [--place FILE]\n"
    "\n"
    "Starts the plug-in's module, waits for a reader (the first to arrive, unless one\n"
    "is named), shows its description, switches capture on and asks for a finger.\n"
    "Takes N images, each from its own placement of the finger, writes each to a\n"
    "file, reports its geometry and resolution, and stops the module.\n"
    "\n"
    "Options:\n"
    "  -p, --plugin P  a path, or " OLM_BRAND_WORDS "\n"
    "  -r, --reader NAME  wait for the reader with this full name (\"Nitgen NTG_1\")\n"
    "  -n, --count N   images to take (default 1)\n"
    "  -t, --timeout S how long to wait for the reader, for its device to open and\n"
    "                  for each image, in seconds or with a unit (\"1.5\", \"500ms\";\n"
    "                  default 30; 0: no limit)\n"
    "  -o, --out PATH  the image file (default fingerprint.png): PNG when PATH ends\n"
    "                  in .png, PGM when it ends in .pgm, PNG on standard output\n"
    "                  for -; with N > 1, PATH-1.png, PATH-2.png, ... Each file\n"
    "                  appears only once complete. PATH and its folder are\n"
    "                  checked before the plug-in is loaded: a folder, a device\n"
    "                  or a folder that takes no files (/proc, /sys) is refused.\n"
    "                  A symbolic link is written through: the file it leads to\n"
    "                  is replaced, the link stays\n"
    "  --json          one JSON object per line on standard output: the start\n"
    "                  record and the plug-in's events as for watch, and\n"
    "                  reader-info, image-saved (index, path, format, width, height,\n"
    "                  resolution, and quality: the image's figures as olm-detect\n"
    "                  --json gives them), error, and done or interrupted; prompts and\n"
    "                  other messages go to standard error. While the tool waits in\n"
    "                  getImage for an image, the plug-in holds that reader's\n"
    "                  finger-placed and finger-removed events back: they do not\n"
    "                  show during a capture\n"
    "  --no-simulate   do not drive the simulated reader; wait for a real one (a\n"
    "                  plug-in bound to our simulator is refused at once: no real\n"
    "                  reader can arrive through it)\n"
    "  --place FILE    the simulated finger is this PGM or PNG image (the simulated\n"
    "                  device takes its geometry) instead of a synthetic print\n"
    "\n"
    "Exit status: 0 when every image was written; 1 on an error (no reader within\n"
    "the time-out, no image, a result code of the plug-in, a file that cannot be\n"
    "written); 2 for a wrong command line, an output name or folder that cannot\n"
    "take the image among them; 130 when stopped by {interrupt}, 143 by\n"
    "{terminate}, each after a clean stop.\n";

// What watch and capture both take.
struct SessionOptions {
    std::string command;
    std::string plugin;
    std::string place;
    bool json = false;
    bool noSimulate = false;
    bool imageToStandardOutput = false;  // lines for people then go to standard error
};

struct WatchOptions : SessionOptions {
    double seconds = 0;
};

struct CaptureOptions : SessionOptions {
    std::string reader;
    long count = 1;
    double timeout = 30;
    std::string out = "fingerprint.png";
};

void addSessionOptions(CLI::App& command, SessionOptions& options) {
    options.command = command.get_name();
    command.add_option("-p,--plugin", options.plugin)->required()->check(tools::notEmpty());
    CLI::Option* noSimulate = command.add_flag("--no-simulate", options.noSimulate);
    command.add_option("--place", options.place)->check(tools::notEmpty())->excludes(noSimulate);
    command.add_flag("--json", options.json);
}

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

// Turns SIGINT and SIGTERM into Interrupted items (tools::InterruptWatch).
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
    tools::InterruptWatch watch_;
};

// ---------------------------------------------------------------------------
// Output: human lines, or one JSON object per line. Main thread only.

std::string localClockText(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = std::chrono::duration_cast<milliseconds>(time.time_since_epoch()).count();
    const std::tm parts = tools::localCalendar(std::time_t(sinceEpoch / 1000));
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03d", int(sinceEpoch % 1000));
    return text;
}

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

    void event(const host::Event& event) const {
        const char* kind = host::eventKindName(event.kind);
        if (json_) {
            tools::Record fields;
            fields["reader"] = event.reader;
            if (event.kind == host::EventKind::Image) {
                fields["width"] = event.image.width;
                fields["height"] = event.image.height;
                fields["resolution"] = event.image.resolution;
            }
            json_->write(kind, fields, event.time);
            return;
        }
        char text[64];
        std::snprintf(text, sizeof text, "%-15s ", kind);
        std::string out = localClockText(event.time) + "  " + text + event.reader;
        if (event.kind == host::EventKind::Image) out += "  " + geometry(event.image);
        line(people_, out);
    }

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

// Whether the library is one of our simulated vendor libraries (it offers the
// olmsim control functions), read from its export table without loading it.
bool isOurSimulator(const std::string& path) {
    try {
        return host::exportedSymbols(path).count("olmsimAttach") != 0;
    } catch (const host::Error&) {
        return false;
    }
}

// The exit status and the final record of a session ended by a signal.
int interruptedEnd(const Printer& out, int signal) {
    const int status = signal == SIGTERM ? EXIT_TERMINATED : EXIT_INTERRUPTED;
    tools::Record fields;
    fields["signal"] = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    fields["status"] = status;
    out.record("interrupted", fields);
    return status;
}

// ---------------------------------------------------------------------------
// The simulated device of a session. Main thread only.

class SimulatedReader {
public:
    SimulatedReader(std::unique_ptr<host::Simulator> simulator, std::string device,
                    std::optional<tools::GreyImage> finger)
        : simulator_(std::move(simulator)), device_(std::move(device)), finger_(std::move(finger)) {}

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
    Session(const SessionOptions& options, const Printer& out) : out_(out), interrupts_(inbox_) {
        const std::string path = locatePlugin(options.plugin);
        const std::string simulatorPath = boundSimulator(path);
        const host::BrandFiles* brand = host::brandOfPlugin(path);
        // The simulator before the plug-in: the plug-in then takes the
        // library of that name already loaded, also from a simulators folder
        // kept apart from the plug-ins, where it would not look itself. Our
        // own handle keeps the simulator's state while the plug-in loads and
        // releases the library with each start and stop.
        std::unique_ptr<host::Simulator> simulator;
        if (!options.noSimulate && !simulatorPath.empty() && brand != nullptr)
            simulator = std::make_unique<host::Simulator>(simulatorPath);
        plugin_ = std::make_unique<host::Plugin>(path);
        out_.note("plug-in " + path + " (module \"" + plugin_->moduleName() + "\")");

        if (options.noSimulate) {
            // A simulator kept apart is not loaded: the plug-in looks for
            // the vendor's library itself.
            if (!simulatorPath.empty() && simulatorPath == host::simulatorBeside(path)) {
                noRealReader_ = realReaderAdvice(path, simulatorPath);
                // A capture would only run out its time; on Windows a vendor
                // DLL carries its simulator's name, so the file must be ours.
                if (options.command == "capture" && isOurSimulator(simulatorPath))
                    throw host::Error("--no-simulate: " + noRealReader_);
                out_.note("note: " + noRealReader_);
            }
            return;
        }
        if (simulator == nullptr) {
            if (!options.place.empty())
                throw host::Error("--place needs a simulated vendor library beside " + path);
            out_.note("no simulated vendor library beside the plug-in: waiting for a real reader");
            return;
        }
        std::optional<tools::GreyImage> finger;
        if (!options.place.empty()) {
            const std::string& file = options.place;
            tools::GreyImage image;
            std::string error;
            if (!tools::readGreyImage(file, image, error)) throw host::Error("cannot read " + file + ": " + error);
            if (!isFingerPresent(tools::imageRecordOf(image))) {
                noFinger_ = file + " holds no finger by the readers' finger-presence analysis, so the simulated "
                                   "reader never reports it placed nor takes its image (olm-capture detect " +
                            file + " shows the figures)";
                out_.note("note: " + noFinger_);
            }
            finger = std::move(image);
        }
        simulated_.emplace(std::move(simulator), brand->simulatedDevice, std::move(finger));
        out_.note("simulating a reader: " + simulatorPath + ", device " + brand->simulatedDevice +
                  (!options.place.empty() ? ", finger from " + options.place : ", synthetic finger"));
    }

    ~Session() {
        // Errors end up here too: the module stops and the device goes before
        // the plug-in is unloaded.
        if (simulated_) simulated_->detach();
        if (plugin_ != nullptr) {
            try {
                plugin_->stop();
            } catch (const host::Error&) {
            }
        }
    }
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

    void start() {
        if (simulated_) simulated_->attach();
        try {
            plugin_->start([this](const host::Event& event) {
                Item item;
                item.event = event;
                inbox_.push(std::move(item));
            });
        } catch (const host::CaptureError& error) {
            const std::string missing =
                error.code() == CAPTURE_ERROR ? missingVendorFile(plugin_->path()) : std::string();
            if (missing.empty()) throw;
            throw host::Error(std::string(error.what()) + ": " + missing);
        }
    }

    // The next item until deadline; events are printed as they come out, and
    // an interrupt is remembered.
    std::optional<Item> next(Clock::time_point deadline) {
        std::optional<Item> item = inbox_.pop(deadline);
        if (!item) return item;
        if (item->kind == Item::Kind::PluginEvent) out_.event(item->event);
        if (item->kind == Item::Kind::Interrupted && interruptSignal_ == 0) interruptSignal_ = item->signal;
        return item;
    }

    // Detaches the simulated device and, if the module still runs and
    // waitForRemoval is set, waits (boundedly) for the removal to be
    // announced; then stops the module and prints what came before the stop.
    // reader is the simulated device's reader, if one arrived.
    void finish(const std::string& reader, bool waitForRemoval) {
        if (simulated_ && simulated_->attached()) {
            simulated_->lift();
            simulated_->detach();
            const Clock::time_point deadline = Clock::now() + REMOVAL_WAIT;
            while (waitForRemoval && plugin_->started() && !reader.empty()) {
                std::optional<Item> item = next(deadline);
                if (!item || item->kind == Item::Kind::Interrupted) break;
                if (item->kind == Item::Kind::PluginEvent && item->event.kind == host::EventKind::ReaderRemoved &&
                    item->event.reader == reader)
                    break;
            }
        }
        plugin_->stop();
        while (next(Clock::now())) {
        }
    }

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

Clock::time_point deadlineAfter(long ms) {
    return ms > 0 ? Clock::now() + milliseconds(ms) : Clock::time_point::max();
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// "1.5 s"
std::string secondsText(long ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", double(ms) / 1000);
    return text;
}

// The file of image index (from 1) of count: path itself for one image,
// otherwise path with "-index" before its extension.
std::string imagePath(const std::string& path, long index, long count) {
    if (count == 1) return path;
    const size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
    return path.substr(0, dot) + "-" + std::to_string(index) + path.substr(dot);
}

// Joins the thread waiting in getImage however the capture loop is left; on
// an error the module is stopped first, which releases the wait.
struct ImageWaiterEnd {
    std::thread& waiter;
    host::Plugin& plugin;
    ~ImageWaiterEnd() {
        if (!waiter.joinable()) return;
        try {
            plugin.stop();
        } catch (const host::Error&) {
        }
        waiter.join();
    }
};

bool isEvent(const Item& item, host::EventKind kind) {
    return item.kind == Item::Kind::PluginEvent && item.event.kind == kind;
}

}  // namespace

// ---------------------------------------------------------------------------
// watch

int watch(const WatchOptions& options, const Printer& out) {
    const double seconds = options.seconds;
    Session session(options, out);
    SimulatedReader* simulated = session.simulated();
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", seconds);
    out.note(seconds > 0 ? std::string("watching for ") + shown + " s (Ctrl-C stops)" : "watching until Ctrl-C");
    session.start();

    const Clock::time_point end = seconds > 0 ? deadlineAfter(long(std::lround(seconds * 1000)))
                                              : Clock::time_point::max();
    std::string simulatedReader;  // the reader of our simulated device, once it arrived
    // When to place and lift the simulated finger; NEVER while not planned.
    Clock::time_point placeAt = NEVER, liftAt = NEVER;
    while (!session.interrupted()) {
        const Clock::time_point wake = std::min({end, placeAt, liftAt});
        std::optional<Item> item = session.next(wake);
        const Clock::time_point now = Clock::now();
        if (!item) {
            if (now >= placeAt) {
                placeAt = NEVER;
                simulated->place();
            } else if (now >= liftAt) {
                liftAt = NEVER;
                simulated->lift();
            } else if (now >= end) {
                break;
            }
            continue;
        }
        if (isEvent(*item, host::EventKind::ReaderAdded)) {
            // Capture on, so that the reader's finger events show too.
            try {
                session.plugin().startCapture(item->event.reader);
            } catch (const host::CaptureError& error) {
                out.note(std::string("note: ") + error.what());
            }
            if (simulated != nullptr && simulatedReader.empty()) {
                simulatedReader = item->event.reader;
                placeAt = now + SIMULATED_PLACE_DELAY;
            }
        } else if (isEvent(*item, host::EventKind::Image) && item->event.reader == simulatedReader) {
            liftAt = now + SIMULATED_LIFT_DELAY;
        } else if (isEvent(*item, host::EventKind::ReaderRemoved) && item->event.reader == simulatedReader) {
            simulatedReader.clear();
        }
    }
    // Ctrl-C is watch's usual end: the removal of the device is still shown.
    session.finish(simulatedReader, true);
    if (session.interrupted()) return interruptedEnd(out, session.interruptSignal());
    out.record("done", tools::Record::object());
    return EXIT_OK;
}

// ---------------------------------------------------------------------------
// capture

int capture(const CaptureOptions& options, const Printer& out) {
    const long count = options.count;
    const long timeoutMs = long(std::lround(options.timeout * 1000));
    const std::string& wanted = options.reader;
    const std::string& outPath = options.out;
    Session session(options, out);
    SimulatedReader* simulated = session.simulated();
    const std::string limit = timeoutMs > 0 ? " (up to " + secondsText(timeoutMs) + ")" : "";
    out.note((wanted.empty() ? std::string("waiting for a reader") : "waiting for reader " + wanted) + limit);
    session.start();

    // 1. A reader: the first to arrive, or the one named.
    std::string reader;
    std::vector<std::string> others;  // readers that arrived but were not the one named
    for (const Clock::time_point deadline = deadlineAfter(timeoutMs); reader.empty();) {
        std::optional<Item> item = session.next(deadline);
        if (session.interrupted()) break;
        if (!item) {
            std::string message = wanted.empty() ? "no reader arrived within " + secondsText(timeoutMs)
                                                 : "reader " + wanted + " did not arrive within " +
                                                       secondsText(timeoutMs) +
                                                       (others.empty() ? "; no reader arrived"
                                                                       : "; readers that did: " + joined(others));
            if (!session.noRealReader().empty()) message += "; " + session.noRealReader();
            throw host::Error(message);
        }
        if (!isEvent(*item, host::EventKind::ReaderAdded)) continue;
        const std::string& name = item->event.reader;
        if (wanted.empty() || name == wanted) {
            reader = name;
        } else if (sameIgnoringCase(name, wanted)) {
            // Names are compared exactly; waiting on would only run out the time.
            throw host::Error("reader " + wanted + " did not arrive, but " + name +
                              " did: reader names are compared exactly (--reader \"" + name + "\")");
        } else {
            others.push_back(name);
        }
    }
    const std::string simulatedReader = simulated != nullptr ? reader : "";
    bool readerGone = false;
    auto follow = [&](const Item& item) {
        if (isEvent(item, host::EventKind::ReaderRemoved) && item.event.reader == reader) readerGone = true;
    };

    if (!session.interrupted()) {
        const host::ReaderDetails details = session.plugin().readerDetails(reader);
        if (out.json()) {
            tools::Record fields;
            fields["reader"] = details.name;
            fields["description"] = details.description;
            fields["vendor"] = details.vendor;
            fields["model"] = details.model;
            fields["serial"] = details.serial;
            out.record("reader-info", fields);
        } else {
            // Texts as the plug-in gives them; an empty one shows as (none).
            auto shown = [](const std::string& text) { return text.empty() ? std::string("(none)") : text; };
            out.note("reader " + details.name + "\n  description  " + shown(details.description) +
                     "\n  vendor       " + shown(details.vendor) + "\n  model        " + shown(details.model) +
                     "\n  serial       " + shown(details.serial));
        }
        session.plugin().startCapture(reader);
    }

    // 2. The device opens in the reader's first pass: until then it has no geometry.
    for (const Clock::time_point deadline = deadlineAfter(timeoutMs); !session.interrupted();) {
        try {
            session.plugin().imageSize(reader);
            break;
        } catch (const host::CaptureError& error) {
            if (error.code() != CAPTURE_NOT_STARTED) throw;
        }
        if (readerGone) throw host::Error("reader " + reader + " was removed before its device opened");
        if (Clock::now() >= deadline)
            throw host::Error("the device of " + reader + " did not open within " + secondsText(timeoutMs));
        if (std::optional<Item> item = session.next(std::min(deadline, Clock::now() + OPEN_POLL))) follow(*item);
    }

    // 3. The images, each from its own placement of a finger.
    host::Image last;
    long taken = 0;
    while (taken < count && !session.interrupted()) {
        out.note(taken == 0 ? "Place a finger on " + reader + "."
                            : "Lift the finger and place it on " + reader + " again.");
        Inbox& inbox = session.inbox();
        host::Plugin& plugin = session.plugin();
        std::thread waiter([&inbox, &plugin, reader, timeoutMs] {
            Item item;
            try {
                item.image = plugin.getImage(reader, int32_t(timeoutMs));
                item.kind = Item::Kind::ImageTaken;
            } catch (const host::CaptureError& error) {
                item.kind = Item::Kind::ImageFailed;
                item.error = error.what();
                item.code = error.code();
            } catch (const host::Error& error) {
                item.kind = Item::Kind::ImageFailed;
                item.error = error.what();
            }
            inbox.push(std::move(item));
        });
        ImageWaiterEnd waiterEnd{waiter, plugin};
        // When to place the simulated finger and when to try again; NEVER
        // while not planned.
        Clock::time_point placeAt = simulated != nullptr ? Clock::now() + SIMULATED_PLACE_DELAY : NEVER;
        Clock::time_point retryAt = NEVER;
        std::optional<Item> result;
        while (!result) {
            const Clock::time_point wake = std::min(placeAt, retryAt);
            std::optional<Item> item = session.next(wake);
            if (!item) {
                const Clock::time_point now = Clock::now();
                if (now >= placeAt) {
                    placeAt = NEVER;
                    simulated->place();
                    retryAt = now + SIMULATED_RETRY_AFTER;
                } else if (now >= retryAt) {
                    // The placement reached the reader before getImage waited:
                    // lift, let the reader see it, place again.
                    retryAt = NEVER;
                    simulated->lift();
                    placeAt = now + SIMULATED_LIFT_DELAY;
                }
                continue;
            }
            follow(*item);
            if (item->kind == Item::Kind::Interrupted) {
                // Stopping the module releases the waiting getImage.
                session.plugin().stop();
            } else if (item->kind == Item::Kind::ImageTaken || item->kind == Item::Kind::ImageFailed) {
                result = std::move(item);
            }
        }
        waiter.join();
        if (simulated != nullptr) simulated->lift();
        if (session.interrupted()) break;
        if (result->kind == Item::Kind::ImageFailed) {
            if (readerGone) throw host::Error("reader " + reader + " was removed during the capture");
            if (result->code == CAPTURE_TIMEOUT && !session.noFinger().empty())
                throw host::Error("no image within " + secondsText(timeoutMs) + ": " + session.noFinger());
            throw host::Error(result->error);
        }

        ++taken;
        last = std::move(result->image);
        const host::QualityFigures quality = host::imageQuality(last);
        const std::string path = imagePath(outPath, taken, count);
        std::string error;
        tools::GreyImage picture;
        picture.width = last.width;
        picture.height = last.height;
        picture.resolution = last.resolution;
        picture.pixels = last.pixels;
        if (!tools::writeGreyImage(path, picture, error))
            throw std::runtime_error("cannot write " + (path == "-" ? std::string("to standard output") : path) +
                                     ": " + error);
        tools::ImageFormat format = tools::ImageFormat::Png;
        tools::imageFormatOf(path, format, error);
        if (out.json()) {
            tools::Record fields;
            fields["reader"] = reader;
            fields["index"] = taken;
            fields["path"] = path;
            fields["format"] = format == tools::ImageFormat::Pgm ? "pgm" : "png";
            fields["width"] = last.width;
            fields["height"] = last.height;
            fields["resolution"] = last.resolution;
            fields["quality"] = tools::qualityRecord(quality);
            out.record("image-saved", fields);
        } else {
            char figures[200];
            std::snprintf(figures, sizeof figures,
                          "\n  coverage %.2f, contrast %.1f, orientation certainty %.2f, ridge period %.1f px, "
                          "centre offset %.2f",
                          quality.coverage, quality.contrast, quality.orientationCertainty, quality.ridgePeriod,
                          quality.centreOffset);
            out.note("image " + std::to_string(taken) + " of " + std::to_string(count) + ": " +
                     Printer::geometry(last) + ", written to " + (path == "-" ? "standard output" : path) + figures);
        }
    }

    // 4. A clean end: capture off, the simulated device gone, the module stopped.
    if (!session.interrupted() && !readerGone) session.plugin().stopCapture(reader);
    session.finish(simulatedReader, !session.interrupted());
    if (session.interrupted()) {
        out.note("interrupted after " + std::to_string(taken) + " of " + std::to_string(count) + " images");
        return interruptedEnd(out, session.interruptSignal());
    }
    if (out.json()) {
        tools::Record fields;
        fields["reader"] = reader;
        fields["images"] = taken;
        fields["width"] = last.width;
        fields["height"] = last.height;
        fields["resolution"] = last.resolution;
        out.record("done", fields);
    } else {
        out.note("done: " + std::to_string(taken) + (taken == 1 ? " image" : " images") + " of " +
                 Printer::geometry(last) + " from " + reader);
    }
    return EXIT_OK;
}

// ---------------------------------------------------------------------------
// The subcommands

namespace {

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

}  // namespace

Command addWatchCommand(CLI::App& app) {
    auto options = std::make_shared<WatchOptions>();
    CLI::App* command = tools::addCommand(app, "watch", "print a plug-in's events", WATCH_HELP);
    addSessionOptions(*command, *options);
    command->add_option("-s,--seconds", options->seconds)->transform(tools::secondsFrom(0, 31 * 24 * 3600));
    return {command, [options] { return withPrinter(*options, watch); }};
}

Command addCaptureCommand(CLI::App& app) {
    auto options = std::make_shared<CaptureOptions>();
    CLI::App* command = tools::addCommand(app, "capture", "capture fingerprint images", CAPTURE_HELP);
    addSessionOptions(*command, *options);
    command->add_option("-r,--reader", options->reader)->check(tools::notEmpty());
    command->add_option("-n,--count", options->count)->check(tools::wholeNumber(1, 1000));
    command->add_option("-t,--timeout", options->timeout)->transform(tools::secondsFrom(0, 24 * 3600));
    command->add_option("-o,--out", options->out);
    return {command, [options] {
                // The output is checked before any finger is taken.
                if (options->out == "-" && options->count > 1)
                    throw UsageError("--out -: standard output takes one image only");
                if (options->out == "-" && options->json)
                    throw UsageError("--out - and --json would share standard output: give a file to --out");
                options->imageToStandardOutput = options->out == "-";
                std::string error;
                if (!tools::checkImageOutput(imagePath(options->out, 1, options->count), error))
                    throw UsageError("--out: " + error);
                return withPrinter(*options, capture);
            }};
}

}  // namespace olm::capture
