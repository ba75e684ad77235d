// The session that olm-capture watch and capture run a plug-in's module in.
#include "LiveSession.h"

#include <olm/host/ExportTable.h>

#include <csignal>
#include <ctime>

#include <olm/detector/FingerDetector.h>

namespace olm::capture::live {

void addSessionOptions(CLI::App& command, SessionOptions& options) {
    options.command = command.get_name();
    command.add_option("-p,--plugin", options.plugin)->required()->check(tools::notEmpty());
    CLI::Option* noSimulate = command.add_flag("--no-simulate", options.noSimulate);
    command.add_option("--place", options.place)->check(tools::notEmpty())->excludes(noSimulate);
    command.add_flag("--json", options.json);
}

std::string localClockText(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = std::chrono::duration_cast<milliseconds>(time.time_since_epoch()).count();
    const std::tm parts = platform::localCalendar(std::time_t(sinceEpoch / 1000));
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03d", int(sinceEpoch % 1000));
    return text;
}

void Printer::event(const host::Event& event) const {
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

namespace {

// Whether the library is one of our simulated vendor libraries (it offers the
// olmsim control functions), read from its export table without loading it.
bool isOurSimulator(const std::string& path) {
    try {
        return host::exportedSymbols(path).count("olmsimAttach") != 0;
    } catch (const host::Error&) {
        return false;
    }
}

}  // namespace

int interruptedEnd(const Printer& out, int signal) {
    const int status = signal == SIGTERM ? EXIT_TERMINATED : EXIT_INTERRUPTED;
    tools::Record fields;
    fields["signal"] = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    fields["status"] = status;
    out.record("interrupted", fields);
    return status;
}

Session::Session(const SessionOptions& options, const Printer& out) : out_(out), interrupts_(inbox_) {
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
        if (!options.place.empty()) throw host::Error("--place needs a simulated vendor library beside " + path);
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
            noFinger_ = file +
                        " holds no finger by the readers' finger-presence analysis, so the simulated "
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

Session::~Session() {
    // Errors end up here too: the module stops and the device goes before
    // the plug-in is unloaded.
    if (simulated_) simulated_->detach();
    if (plugin_ != nullptr) {
        try {
            plugin_->stop();
        } catch (const host::Error&) {}
    }
}

void Session::start() {
    if (simulated_) simulated_->attach();
    try {
        plugin_->start([this](const host::Event& event) {
            Item item;
            item.event = event;
            inbox_.push(std::move(item));
        });
    } catch (const host::CaptureError& error) {
        const std::string missing = error.code() == CAPTURE_ERROR ? missingVendorFile(plugin_->path()) : std::string();
        if (missing.empty()) throw;
        throw host::Error(std::string(error.what()) + ": " + missing);
    }
}

std::optional<Item> Session::next(Clock::time_point deadline) {
    std::optional<Item> item = inbox_.pop(deadline);
    if (!item) return item;
    if (item->kind == Item::Kind::PluginEvent) out_.event(item->event);
    if (item->kind == Item::Kind::Interrupted && interruptSignal_ == 0) interruptSignal_ = item->signal;
    return item;
}

void Session::finish(const std::string& reader, bool waitForRemoval) {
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
    while (next(Clock::now())) {}
}

Clock::time_point deadlineAfter(long ms) { return ms > 0 ? Clock::now() + milliseconds(ms) : Clock::time_point::max(); }

// "1.5 s"
std::string secondsText(long ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", double(ms) / 1000);
    return text;
}

bool isEvent(const Item& item, host::EventKind kind) {
    return item.kind == Item::Kind::PluginEvent && item.event.kind == kind;
}

}  // namespace olm::capture::live
