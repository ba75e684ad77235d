#include "LiveSession.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <olm/CaptureHost.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "GreyPictures.h"
#include "ImageFiles.h"

namespace olm::capture {

const std::set<std::string> SESSION_VALUED_OPTIONS = {"plugin", "place"};
const std::set<std::string> SESSION_FLAGS = {"json", "no-simulate"};

namespace {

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

// Turns SIGINT and SIGTERM into Interrupted items. Constructed on the main
// thread before any other thread exists: it blocks the signals there, every
// later thread (the plug-in's included) inherits the mask, and its own thread
// takes them with sigwait. A second interrupt ends the process at once, for
// a module that does not stop.
class InterruptWatch {
public:
    explicit InterruptWatch(Inbox& inbox) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGUSR1);  // ours: ends the thread
        pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
        thread_ = std::thread([this, &inbox] {
            int interrupts = 0;
            for (;;) {
                int signal = 0;
                if (sigwait(&signals_, &signal) != 0 || signal == SIGUSR1) return;
                if (++interrupts > 1) _exit(EXIT_INTERRUPTED);
                Item item;
                item.kind = Item::Kind::Interrupted;
                inbox.push(std::move(item));
            }
        });
    }
    ~InterruptWatch() {
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    sigset_t signals_{};
    sigset_t previous_{};
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Output: human lines, or one JSON object per line. Main thread only.

std::string jsonText(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '\n': quoted += "\\n"; break;
            case '\t': quoted += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
                    quoted += escaped;
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "\"";
}

class JsonLine {
public:
    JsonLine& text(const char* key, const std::string& value) { return field(key, jsonText(value)); }
    JsonLine& number(const char* key, long value) { return field(key, std::to_string(value)); }
    JsonLine& decimal(const char* key, double value, int digits) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", digits, value);
        return field(key, text);
    }
    JsonLine& object(const char* key, const JsonLine& inner) { return field(key, inner.str()); }
    std::string str() const { return body_ + "}"; }

private:
    JsonLine& field(const char* key, const std::string& value) {
        body_ += (body_.size() > 1 ? "," : "") + jsonText(key) + ":" + value;
        return *this;
    }
    std::string body_ = "{";
};

std::string clockText(std::chrono::system_clock::time_point time, bool utc) {
    const auto sinceEpoch = std::chrono::duration_cast<milliseconds>(time.time_since_epoch()).count();
    const time_t seconds = time_t(sinceEpoch / 1000);
    tm parts{};
    if (utc) {
        gmtime_r(&seconds, &parts);
    } else {
        localtime_r(&seconds, &parts);
    }
    char text[40];
    const size_t length = std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03d%s", int(sinceEpoch % 1000), utc ? "Z" : "");
    return text;
}

// The host library's quality figures of an image, as a JSON object.
JsonLine qualityJson(const host::QualityFigures& q) {
    JsonLine fields;
    fields.decimal("coverage", q.coverage, 3)
        .decimal("contrast", q.contrast, 1)
        .decimal("orientationCertainty", q.orientationCertainty, 3)
        .decimal("ridgePeriod", q.ridgePeriod, 2)
        .decimal("centreOffset", q.centreOffset, 3)
        .decimal("centreOffsetX", q.centreOffsetX, 3)
        .decimal("centreOffsetY", q.centreOffsetY, 3);
    return fields;
}

class Printer {
public:
    explicit Printer(bool json) : json_(json) {}
    bool json() const { return json_; }

    // A line for people: on standard output, or standard error beside JSON.
    void note(const std::string& text) const { line(json_ ? stderr : stdout, text); }

    void event(const host::Event& event) const {
        const char* kind = host::eventKindName(event.kind);
        if (json_) {
            JsonLine out;
            out.text("time", clockText(event.time, true)).text("event", kind).text("reader", event.reader);
            if (event.kind == host::EventKind::Image)
                out.number("width", event.image.width)
                    .number("height", event.image.height)
                    .number("resolution", event.image.resolution);
            line(stdout, out.str());
            return;
        }
        char text[64];
        std::snprintf(text, sizeof text, "%-15s ", kind);
        std::string out = clockText(event.time, false) + "  " + text + event.reader;
        if (event.kind == host::EventKind::Image) out += "  " + geometry(event.image);
        line(stdout, out);
    }

    // A JSON record of the tool's own, stamped now.
    void record(const JsonLine& fields) const {
        line(stdout, "{\"time\":" + jsonText(clockText(std::chrono::system_clock::now(), true)) + "," +
                         fields.str().substr(1));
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

    bool json_;
};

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
    explicit Session(const Options& options) : out_(options.has("json")), interrupts_(inbox_) {
        if (!options.has("plugin"))
            throw UsageError("olm-capture " + options.command() + " needs --plugin PATH or --plugin BRAND");
        if (options.has("place") && options.has("no-simulate"))
            throw UsageError("--place drives the simulated reader and cannot go with --no-simulate");

        const std::string path = host::findPlugin(options.text("plugin", ""), defaultPluginFolders());
        plugin_ = std::make_unique<host::Plugin>(path);
        out_.note("plug-in " + path + " (module \"" + plugin_->moduleName() + "\")");

        if (options.has("no-simulate")) return;
        const std::string simulatorPath = host::simulatorBeside(path);
        const host::BrandFiles* brand = host::brandOfPlugin(path);
        if (simulatorPath.empty() || brand == nullptr) {
            if (options.has("place")) throw host::Error("--place needs a simulated vendor library beside " + path);
            out_.note("no simulated vendor library beside the plug-in: waiting for a real reader");
            return;
        }
        std::optional<tools::GreyImage> finger;
        if (options.has("place")) {
            const std::string file = options.text("place", "");
            tools::GreyImage image;
            std::string error;
            if (!tools::readGreyImage(file, image, error)) throw host::Error("cannot read " + file + ": " + error);
            finger = std::move(image);
        }
        // Our own handle keeps the simulator's state while the plug-in
        // loads and releases the library with each start and stop.
        simulated_.emplace(std::make_unique<host::Simulator>(simulatorPath), brand->simulatedDevice,
                           std::move(finger));
        out_.note("simulating a reader: " + simulatorPath + ", device " + brand->simulatedDevice +
                  (options.has("place") ? ", finger from " + options.text("place", "")
                                        : ", synthetic finger"));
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
    bool interrupted() const { return interrupted_; }
    Inbox& inbox() { return inbox_; }

    void start() {
        if (simulated_) simulated_->attach();
        plugin_->start([this](const host::Event& event) {
            Item item;
            item.event = event;
            inbox_.push(std::move(item));
        });
    }

    // The next item until deadline; events are printed as they come out, and
    // an interrupt is remembered.
    std::optional<Item> next(Clock::time_point deadline) {
        std::optional<Item> item = inbox_.pop(deadline);
        if (!item) return item;
        if (item->kind == Item::Kind::PluginEvent) out_.event(item->event);
        if (item->kind == Item::Kind::Interrupted) interrupted_ = true;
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
    Printer out_;
    Inbox inbox_;
    InterruptWatch interrupts_;
    std::unique_ptr<host::Plugin> plugin_;
    std::optional<SimulatedReader> simulated_;
    bool interrupted_ = false;
};

Clock::time_point deadlineAfter(long ms) {
    return ms > 0 ? Clock::now() + milliseconds(ms) : Clock::time_point::max();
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

int runWatch(const Options& options) {
    const long seconds = options.number("seconds", 0, 0, 31L * 24 * 3600);
    Session session(options);
    SimulatedReader* simulated = session.simulated();
    const Printer& out = session.out();
    out.note(seconds > 0 ? "watching for " + std::to_string(seconds) + " s (Ctrl-C stops)"
                         : "watching until Ctrl-C");
    session.start();

    const Clock::time_point end = seconds > 0 ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max();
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
    return EXIT_OK;
}

// ---------------------------------------------------------------------------
// capture

int runCapture(const Options& options) {
    const long count = options.number("count", 1, 1, 1000);
    const long timeoutMs = options.number("timeout", 30000, 0, 24L * 3600 * 1000);
    const std::string wanted = options.text("reader", "");
    const std::string outPath = options.text("out", "fingerprint.png");
    Session session(options);
    SimulatedReader* simulated = session.simulated();
    const Printer& out = session.out();
    const std::string limit = timeoutMs > 0 ? " (up to " + std::to_string(timeoutMs) + " ms)" : "";
    out.note((wanted.empty() ? std::string("waiting for a reader") : "waiting for reader " + wanted) + limit);
    session.start();

    // 1. A reader: the first to arrive, or the one named.
    std::string reader;
    for (const Clock::time_point deadline = deadlineAfter(timeoutMs); reader.empty();) {
        std::optional<Item> item = session.next(deadline);
        if (session.interrupted()) break;
        if (!item) throw host::Error(wanted.empty() ? "no reader arrived within " + std::to_string(timeoutMs) + " ms"
                                                    : "reader " + wanted + " did not arrive within " +
                                                          std::to_string(timeoutMs) + " ms");
        if (isEvent(*item, host::EventKind::ReaderAdded) && (wanted.empty() || item->event.reader == wanted))
            reader = item->event.reader;
    }
    const std::string simulatedReader = simulated != nullptr ? reader : "";
    bool readerGone = false;
    auto follow = [&](const Item& item) {
        if (isEvent(item, host::EventKind::ReaderRemoved) && item.event.reader == reader) readerGone = true;
    };

    if (!session.interrupted()) {
        const host::ReaderDetails details = session.plugin().readerDetails(reader);
        if (out.json()) {
            JsonLine fields;
            fields.text("event", "reader-info")
                .text("reader", details.name)
                .text("description", details.description)
                .text("vendor", details.vendor)
                .text("model", details.model)
                .text("serial", details.serial);
            out.record(fields);
        } else {
            out.note("reader " + details.name + "\n  description  " + details.description + "\n  vendor       " +
                     details.vendor + "\n  model        " + details.model + "\n  serial       " +
                     (details.serial.empty() ? "(none)" : details.serial));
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
            throw host::Error("the device of " + reader + " did not open within " + std::to_string(timeoutMs) + " ms");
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
            throw host::Error(result->error);
        }

        ++taken;
        last = std::move(result->image);
        const host::QualityFigures quality = host::imageQuality(last);
        const std::string path = imagePath(outPath, taken, count);
        std::string error;
        if (!writeGreyPicture(path, last, error)) throw std::runtime_error("cannot write " + path + ": " + error);
        if (out.json()) {
            JsonLine fields;
            fields.text("event", "image-saved")
                .text("reader", reader)
                .number("index", taken)
                .text("path", path)
                .text("format", isPgmPath(path) ? "pgm" : "png")
                .number("width", last.width)
                .number("height", last.height)
                .number("resolution", last.resolution)
                .object("quality", qualityJson(quality));
            out.record(fields);
        } else {
            char figures[200];
            std::snprintf(figures, sizeof figures,
                          "  coverage %.2f, contrast %.1f, orientation certainty %.2f, ridge period %.1f px, "
                          "centre offset %.2f",
                          quality.coverage, quality.contrast, quality.orientationCertainty, quality.ridgePeriod,
                          quality.centreOffset);
            out.note("image " + std::to_string(taken) + " of " + std::to_string(count) + ": " +
                     Printer::geometry(last) + ", written to " + path + "\n" + figures);
        }
    }

    // 4. A clean end: capture off, the simulated device gone, the module stopped.
    if (!session.interrupted() && !readerGone) session.plugin().stopCapture(reader);
    session.finish(simulatedReader, !session.interrupted());
    if (session.interrupted()) {
        out.note("interrupted after " + std::to_string(taken) + " of " + std::to_string(count) + " images");
        return EXIT_INTERRUPTED;
    }
    if (out.json()) {
        JsonLine fields;
        fields.text("event", "done")
            .text("reader", reader)
            .number("images", taken)
            .number("width", last.width)
            .number("height", last.height)
            .number("resolution", last.resolution);
        out.record(fields);
    } else {
        out.note("done: " + std::to_string(taken) + (taken == 1 ? " image" : " images") + " of " +
                 Printer::geometry(last) + " from " + reader);
    }
    return EXIT_OK;
}

}  // namespace olm::capture
