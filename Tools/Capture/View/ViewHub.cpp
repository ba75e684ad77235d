/*
 * Gathers what plug-ins report and what the page asks for into one picture of readers, simulated
 * devices and a log, given out as JSON and PNG. Plug-in callbacks only queue events; one worker
 * thread handles them in order, while requests act on their callers' threads. The inbox has its
 * own mutex, and stateMutex_ guards the rest of the changing state. A change raises the version
 * and wakes waiting clients, which then fetch the state and the new log lines. Plug-ins load in
 * the constructor, run between start and stop, and stay loaded until destruction.
 */
#include "ViewHub.h"

#include <ctime>

#include <olm/BrandTable.h>
#include <olm/platform/Program.h>
#include "QualityRecord.h"
#include "ViewImages.h"

namespace olm::capture {

namespace {

using Json = nlohmann::json;

// How long a placement waits for the reader to see the finger lifted before
// it (each grab takes 50 to 100 ms; the slowest watch loops look every 2 s).
constexpr std::chrono::milliseconds LIFT_SEEN_WAIT{3000};

// The brand table's row of a brand word; null if none.
const brands::Brand* tableBrand(const std::string& word) {
    for (const brands::Brand& brand : brands::kBrands)
        if (word == brand.word) return &brand;
    return nullptr;
}

// The simulator's name of a brand's operation named on the page (the same,
// but for the SecuGen object's operations, which the simulator counts by
// position: the brand table holds both); a name the table does not hold is
// passed on as it is. The simulator accepts any operation its brand's library has.
std::string simulatedOperation(const std::string& brand, const std::string& operation) {
    // A row's operations end at an entry whose name is null.
    if (const brands::Brand* row = tableBrand(brand))
        for (const brands::Operation* op = row->operations; op->name != nullptr; ++op)
            if (operation == op->name) return op->simulated;
    return operation;
}

// UTC with milliseconds: 1700000000123 ms splits into 1700000000 s and 123, giving
// "2023-11-14T22:13:20.123Z".
std::string isoTime(std::chrono::system_clock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const time_t seconds = time_t(ms / 1000);
    const tm parts = platform::utcCalendar(seconds);
    // A four-digit year needs 25 of these bytes: 19 for date and time, 5 for the fraction and Z, 1
    // for the terminator.
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", int(ms % 1000));
    return text;
}

const char* outcomeName(FingerAnalysis::Outcome outcome) {
    switch (outcome) {
        case FingerAnalysis::Outcome::Analysed: return "analysed";
        case FingerAnalysis::Outcome::NoPixels: return "no-pixels";
        case FingerAnalysis::Outcome::TooSmall: return "too-small";
        case FingerAnalysis::Outcome::OutOfMemory: return "out-of-memory";
    }
    // Reached only by a value outside the cases. With no default label, a compiler can warn when
    // an enumerator is added.
    return "unknown";
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so "b.so" stays whole while "a/b.so"
// becomes "b.so".
std::string fileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

// Loads the plug-ins but starts none. One that fails to load keeps its entry with the reason, so
// that the page can show it; construction fails only when not a single one loads.
ViewHub::ViewHub(const std::vector<ViewPlugin>& plugins) {
    plugins_.reserve(plugins.size());
    for (const ViewPlugin& given : plugins) {
        const std::string& path = given.path;
        PluginEntry entry;
        entry.path = path;
        entry.startAdvice = given.startAdvice;
        const host::BrandFiles* brand = host::brandOfPlugin(path);
        // Requests and readers refer to the plug-in by this id, so it must not change once the hub
        // is in use.
        entry.id = brand != nullptr ? brand->word : fileName(path);
        try {
            // The simulator first: our handle keeps its state while a plug-in
            // loads and releases it with each start and stop.
            if (!given.simulator.empty()) {
                entry.simulator = std::make_unique<host::Simulator>(given.simulator);
                if (brand != nullptr) {
                    // attach() falls back on this identity when a request names none.
                    entry.simulatedDevice = brand->simulatedDevice;
                    if (const brands::Brand* row = tableBrand(brand->word))
                        for (const brands::Operation* op = row->operations; op->name != nullptr; ++op)
                            entry.operations.push_back(op->name);
                }
            }
            entry.plugin = std::make_unique<host::Plugin>(path);
        } catch (const host::Error& error) {
            entry.error = error.what();
            // A null plugin marks the entry as failed from here on. The simulator goes too, so no
            // controls are offered for a plug-in that cannot run.
            entry.plugin.reset();
            entry.simulator.reset();
        }
        // Added even after a failure, so positions match the given list. The vector never changes
        // size afterwards, which is what lets references and indices into it be used without a
        // lock.
        plugins_.push_back(std::move(entry));
    }
    bool any = false;
    for (const PluginEntry& entry : plugins_) any = any || entry.plugin != nullptr;
    if (!any) {
        std::string reasons;
        // Joins the reasons with "; ", so two failures read "first; second".
        for (const PluginEntry& entry : plugins_) reasons += (reasons.empty() ? "" : "; ") + entry.error;
        throw host::Error(plugins_.empty() ? "no plug-in to show" : "no plug-in could be loaded: " + reasons);
    }
}

// Needed even if start() threw or stop() was never called: destroying a thread that is still
// joinable ends the process. After an earlier stop() this does nothing.
ViewHub::~ViewHub() { stop(); }

void ViewHub::start() {
    // The worker runs first, so that events raised while a module starts are handled at once.
    worker_ = std::thread([this] { work(); });
    for (size_t i = 0; i < plugins_.size(); ++i) {
        PluginEntry& entry = plugins_[i];
        if (entry.plugin == nullptr) continue;
        try {
            // The index tells deliver() which plug-in an event came from.
            entry.plugin->start([this, i](const host::Event& event) { deliver(i, event); });
            std::lock_guard<std::mutex> lock(stateMutex_);
            log("action", "", "module \"" + entry.plugin->moduleName() + "\" started (" + fileName(entry.path) + ")");
            changed();
        } catch (const host::Error& error) {
            std::lock_guard<std::mutex> lock(stateMutex_);
            // A module that fails to start does not hold up the others; its entry carries the
            // error, with the advice after a colon if there is any.
            entry.error = error.what();
            if (!entry.startAdvice.empty()) entry.error += ": " + entry.startAdvice;
            log("error", "", entry.id + ": " + entry.error);
            changed();
        }
    }
}

// Stops in a fixed order: waiting clients are released, devices detached, modules stopped, and
// only then the inbox closed, so events raised on the way down are still handled. A second call
// returns at once.
void ViewHub::stop() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    // Both waitForChange() and the wait in place() test stopping_ and must be woken to see it.
    changed_.notify_all();
    // Devices attached through the view go with it, then the modules stop;
    // the plug-ins stay loaded until the hub is destroyed.
    for (PluginEntry& entry : plugins_) {
        std::vector<Device> devices;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            // Taken out under the lock but detached after its release, so the worker can go on
            // handling events meanwhile.
            devices.swap(entry.devices);
        }
        // Only attach() adds devices, and only to an entry with a simulator, so the pointer is set
        // whenever this loop has a device.
        for (const Device& device : devices) entry.simulator->detach(device.identity);
        if (entry.plugin != nullptr) {
            try {
                // A failure here is passed over, because the remaining modules must still be
                // stopped and the worker joined.
                entry.plugin->stop();
            } catch (const host::Error&) {}
        }
    }
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        inboxClosed_ = true;
    }
    inboxReady_.notify_all();
    // Not joinable if start() never ran. Otherwise this waits until the queue is drained.
    if (worker_.joinable()) worker_.join();
}

uint64_t ViewHub::version() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return version_;
}

bool ViewHub::stopping() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return stopping_;
}

// ---------------------------------------------------------------------------
// Events

void ViewHub::deliver(size_t pluginIndex, const host::Event& event) {
    {
        // Runs on the plug-in's calling thread, so it only copies the event into the queue. It
        // takes inboxMutex_ alone and therefore never waits for a request that holds stateMutex_.
        std::lock_guard<std::mutex> lock(inboxMutex_);
        // Once the inbox is closed the worker may be gone, and nothing would take the event out.
        if (inboxClosed_) return;
        inbox_.emplace_back(pluginIndex, event);
    }
    inboxReady_.notify_one();
}

void ViewHub::work() {
    for (;;) {
        std::pair<size_t, host::Event> item;
        {
            std::unique_lock<std::mutex> lock(inboxMutex_);
            inboxReady_.wait(lock, [this] { return inboxClosed_ || !inbox_.empty(); });
            // An empty queue after the wait means that the inbox is closed; events still queued at
            // closing are handled first.
            if (inbox_.empty()) return;
            // Moved out so that the handling below runs without the inbox lock and new events can
            // come in.
            item = std::move(inbox_.front());
            inbox_.pop_front();
        }
        try {
            handle(item.first, item.second);
        } catch (const std::exception& error) {
            // One bad event costs a log line. An exception leaving the thread's function would end
            // the process.
            std::lock_guard<std::mutex> lock(stateMutex_);
            log("error", item.second.reader, error.what());
            changed();
        }
    }
}

// Called on the worker thread only. Plug-in calls and image analysis come before stateMutex_ is
// taken, so requests are not held up by them. The event is not const because its pixels are moved
// out. The plug-in is never null here, as only loaded ones are started.
void ViewHub::handle(size_t pluginIndex, host::Event& event) {
    PluginEntry& entry = plugins_[pluginIndex];
    host::Plugin& plugin = *entry.plugin;
    const std::string& name = event.reader;
    const char* kind = host::eventKindName(event.kind);
    switch (event.kind) {
        case host::EventKind::ReaderAdded: {
            Reader reader;
            reader.plugin = entry.id;
            std::string problem;
            try {
                reader.details = plugin.readerDetails(name);
                // Capture goes on at once, so that a finger shows without a click.
                plugin.startCapture(name);
                reader.capturing = true;
            } catch (const host::Error& error) {
                // The reader is listed all the same: details already read are kept, capturing
                // stays false, and the problem follows the arrival in the log.
                problem = error.what();
            }
            if (reader.details.name.empty()) reader.details.name = name;
            // Copied now, because the reader is moved into the map before the log line is written.
            const std::string description = reader.details.description;
            std::lock_guard<std::mutex> lock(stateMutex_);
            // The longest attached device without a reader gets this one: with A and B attached in
            // that order, the first reader announced goes to A and the second to B.
            for (Device& device : entry.devices)
                if (device.reader.empty()) {
                    device.reader = name;
                    break;
                }
            // A reader that comes back under the same name starts afresh, with no last image.
            readers_[name] = std::move(reader);
            log(kind, name, description);
            if (!problem.empty()) log("error", name, problem);
            changed();
            return;
        }
        case host::EventKind::ReaderRemoved: {
            std::lock_guard<std::mutex> lock(stateMutex_);
            readers_.erase(name);
            // The device stays attached without a reader, and can be matched to the next one
            // announced.
            for (Device& device : entry.devices)
                if (device.reader == name) device.reader.clear();
            log(kind, name, "");
            changed();
            return;
        }
        case host::EventKind::FingerPlaced:
        case host::EventKind::FingerRemoved: {
            std::lock_guard<std::mutex> lock(stateMutex_);
            auto found = readers_.find(name);
            // place() waits for this flag to clear before it puts down another finger. An event
            // for a reader no longer listed is only logged.
            if (found != readers_.end()) found->second.finger = event.kind == host::EventKind::FingerPlaced;
            log(kind, name, "");
            changed();
            return;
        }
        case host::EventKind::Image: {
            // Filled and analysed before the lock is taken, and not changed once it is published
            // as the reader's last image, so requests can read it without a lock.
            auto image = std::make_shared<ReaderImage>();
            image->time = event.time;
            // Must come before the record is filled: the record only borrows the pixels and would
            // otherwise point at the wrong buffer.
            image->image = std::move(event.image);
            ImageRecord record{};
            record.width = image->image.width;
            record.height = image->image.height;
            record.resolution = image->image.resolution;
            record.channels = 1;
            record.size = int32_t(image->image.pixels.size());
            record.pixels = image->image.pixels.data();
            image->analysis = analyseFinger(record, true);
            image->quality = host::imageQuality(image->image);
            char text[160];
            // Coverage is a fraction, so 0.42 is shown as 42%.
            std::snprintf(text, sizeof text, "%d x %d pixels, %d dpi: %s, coverage %.0f%%", image->image.width,
                          image->image.height, image->image.resolution, image->analysis.finger ? "finger" : "no finger",
                          image->quality.coverage * 100);
            std::lock_guard<std::mutex> lock(stateMutex_);
            auto found = readers_.find(name);
            if (found != readers_.end()) {
                Reader& reader = found->second;
                // Count and sequence agree: with 4 images so far, this one becomes number 5.
                image->sequence = ++reader.images;
                reader.width = image->image.width;
                reader.height = image->image.height;
                // The pointer is empty after this move, which is why the log text was made
                // earlier.
                reader.last = std::move(image);
            }
            log(kind, name, text);
            changed();
            return;
        }
    }
}

// The caller holds stateMutex_ and calls changed() afterwards. Numbers go on rising when old lines
// are dropped, so a client's last number stays usable.
void ViewHub::log(const std::string& kind, const std::string& reader, const std::string& text) {
    LogEntry entry;
    entry.sequence = ++logSequence_;
    entry.time = std::chrono::system_clock::now();
    entry.kind = kind;
    entry.reader = reader;
    entry.text = text;
    log_.push_back(std::move(entry));
    while (log_.size() > LOG_KEPT) log_.pop_front();
}

// The caller holds stateMutex_. Raising the version under the lock means that a waiter cannot miss
// a change between its test and its sleep.
void ViewHub::changed() {
    ++version_;
    changed_.notify_all();
}

// ---------------------------------------------------------------------------
// Snapshots

Json ViewHub::logJson(const LogEntry& entry) {
    return Json{{"sequence", entry.sequence},
                {"time", isoTime(entry.time)},
                {"kind", entry.kind},
                {"reader", entry.reader},
                {"text", entry.text}};
}

// The version and the contents are read under one lock and so belong together. Passing that
// version to waitForChange() returns at once if something has changed since.
Json ViewHub::state(uint64_t& version) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    version = version_;
    Json plugins = Json::array();
    for (const PluginEntry& entry : plugins_) {
        Json plugin{{"id", entry.id},
                    {"file", fileName(entry.path)},
                    {"module", entry.plugin != nullptr ? entry.plugin->moduleName() : ""},
                    {"running", entry.plugin != nullptr && entry.plugin->started()},
                    {"error", entry.error},
                    {"simulator", nullptr}};
        // For an entry without a simulator the value stays null instead of an empty list of
        // devices.
        if (entry.simulator != nullptr) {
            Json devices = Json::array();
            for (const Device& device : entry.devices)
                devices.push_back(Json{{"id", device.identity},
                                       {"width", device.width},
                                       {"height", device.height},
                                       {"reader", device.reader},
                                       {"finger", device.fingerOn}});
            plugin["simulator"] = Json{{"file", fileName(entry.simulator->path())},
                                       {"suggestedDevice", entry.simulatedDevice},
                                       {"operations", entry.operations},
                                       {"devices", devices}};
        }
        plugins.push_back(std::move(plugin));
    }
    Json readers = Json::array();
    for (const auto& [name, reader] : readers_) {
        Json item{{"name", name},
                  {"plugin", reader.plugin},
                  {"description", reader.details.description},
                  {"vendor", reader.details.vendor},
                  {"model", reader.details.model},
                  {"serial", reader.details.serial},
                  {"capturing", reader.capturing},
                  {"finger", reader.finger},
                  {"images", reader.images},
                  {"image", nullptr}};
        // The image stays null until the reader's first one has been handled.
        if (reader.last != nullptr) {
            const ReaderImage& last = *reader.last;
            const FingerAnalysis& a = last.analysis;
            item["image"] = Json{{"sequence", last.sequence},
                                 {"time", isoTime(last.time)},
                                 {"width", last.image.width},
                                 {"height", last.image.height},
                                 {"resolution", last.image.resolution},
                                 {"analysis",
                                  {{"outcome", outcomeName(a.outcome)},
                                   {"finger", a.finger},
                                   {"marked", a.marked},
                                   {"largest", a.largest},
                                   {"minArea", a.minArea},
                                   {"width", a.width},
                                   {"height", a.height}}},
                                 {"quality", Json(tools::qualityRecord(last.quality))}};
        }
        readers.push_back(std::move(item));
    }
    return Json{{"version", version_}, {"plugins", plugins}, {"readers", readers}};
}

std::vector<LogEntry> ViewHub::logAfter(uint64_t after) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::vector<LogEntry> entries;
    for (const LogEntry& entry : log_)
        if (entry.sequence > after) entries.push_back(entry);
    return entries;
}

// False means only that the hub is stopping. True comes from a change and from a passed deadline
// alike, so a caller that needs to know which compares versions.
bool ViewHub::waitForChange(uint64_t version, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(stateMutex_);
    changed_.wait_until(lock, deadline, [&] { return stopping_ || version_ != version; });
    return !stopping_;
}

// ---------------------------------------------------------------------------
// Readers

void ViewHub::setCapture(const std::string& name, bool on) {
    // Still valid after the lock is released, since plug-ins stay loaded until the hub is
    // destroyed. The call below is made without the lock.
    host::Plugin* plugin = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto found = readers_.find(name);
        if (found == readers_.end()) throw ViewRefusal(404, "no reader named \"" + name + "\"");
        for (PluginEntry& entry : plugins_)
            if (entry.id == found->second.plugin) plugin = entry.plugin.get();
    }
    try {
        if (on)
            plugin->startCapture(name);
        else
            plugin->stopCapture(name);
    } catch (const host::CaptureError& error) {
        throw ViewRefusal(409, error.what());
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Looked up again, because the reader may have been removed during the call.
    auto found = readers_.find(name);
    if (found != readers_.end()) {
        found->second.capturing = on;
        // Otherwise an old finger report would stay on show, and place() would wait on it.
        if (!on) found->second.finger = false;
    }
    log("action", name, on ? "capture on" : "capture off");
    changed();
}

// The caller shares ownership, so it can encode the image without the lock while a newer one takes
// its place.
std::shared_ptr<const ReaderImage> ViewHub::lastImage(const std::string& name) const {
    std::shared_ptr<const ReaderImage> last;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto found = readers_.find(name);
        if (found == readers_.end()) throw ViewRefusal(404, "no reader named \"" + name + "\"");
        last = found->second.last;
    }
    if (last == nullptr) throw ViewRefusal(404, "reader \"" + name + "\" has no image yet");
    return last;
}

std::string ViewHub::imagePng(const std::string& name) const {
    const std::shared_ptr<const ReaderImage> last = lastImage(name);
    return encodeGreyPng(last->image.pixels.data(), last->image.width, last->image.height, last->image.resolution);
}

std::string ViewHub::maskPng(const std::string& name) const {
    const std::shared_ptr<const ReaderImage> last = lastImage(name);
    const FingerAnalysis& a = last->analysis;
    // An empty mask stands for an image without analysis, for which there is nothing to draw.
    if (a.markedMask.empty()) throw ViewRefusal(404, "the image of \"" + name + "\" was not analysed");
    std::vector<uint8_t> mask(a.markedMask.size());
    // The region wins over the marks: a pixel in the region is 255, one only marked is 128, any
    // other 0. Both masks must have the same length, width times height.
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = a.regionMask[i] != 0 ? 255 : a.markedMask[i] != 0 ? 128 : 0;
    return encodeGreyPng(mask.data(), a.width, a.height);
}

// An unknown reader or one without an image gives number 0 here, not a refusal.
std::string ViewHub::imageFileName(const std::string& name) const {
    std::string file;
    uint64_t sequence = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto found = readers_.find(name);
        if (found != readers_.end() && found->second.last != nullptr) sequence = found->second.last->sequence;
    }
    // "Reader 1/A" with image 3 becomes "Reader_1_A-3.png". The cast is needed because isalnum is
    // undefined for negative values.
    for (const char c : name) file += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    return file + "-" + std::to_string(sequence) + ".png";
}

// ---------------------------------------------------------------------------
// Simulator controls

ViewHub::PluginEntry& ViewHub::simulated(const std::string& plugin) {
    // Needs no lock: the entries, their ids and their simulator pointers are fixed once the hub is
    // constructed.
    for (PluginEntry& entry : plugins_) {
        if (entry.id != plugin) continue;
        if (entry.simulator == nullptr)
            throw ViewRefusal(404, "plug-in \"" + plugin + "\" has no simulated vendor library");
        return entry;
    }
    throw ViewRefusal(404, "no plug-in \"" + plugin + "\"");
}

// The caller holds stateMutex_, and the reference is good only for as long as it does, since
// attach and detach change the vector.
ViewHub::Device& ViewHub::device(PluginEntry& entry, const std::string& identity) {
    for (Device& device : entry.devices)
        if (device.identity == identity) return device;
    throw ViewRefusal(404, "no device \"" + identity + "\" attached to the " + entry.id + " simulator");
}

void ViewHub::attach(const std::string& plugin, const std::string& identity, int width, int height) {
    PluginEntry& entry = simulated(plugin);
    const std::string wanted = identity.empty() ? entry.simulatedDevice : identity;
    // Held across the call so that devices keep attach order, which is the
    // order in which their readers are matched to them. The simulator never
    // calls back into the hub with its own lock held.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!entry.simulator->attach(wanted, width, height, 0))
        throw ViewRefusal(400, "the " + plugin + " simulator refused to attach \"" + wanted +
                                   "\": already attached, not an identity of its brand, or a geometry it refuses");
    // Listed before the lock is released, so the worker cannot handle the new reader's arrival
    // before there is a device to match it to.
    entry.devices.push_back(Device{wanted, width, height, "", false});
    log("action", "", plugin + ": device " + wanted + " attached");
    changed();
}

void ViewHub::detach(const std::string& plugin, const std::string& identity) {
    PluginEntry& entry = simulated(plugin);
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Called only for its refusal when the device is unknown.
    device(entry, identity);
    entry.simulator->detach(identity);
    for (auto it = entry.devices.begin(); it != entry.devices.end(); ++it)
        if (it->identity == identity) {
            entry.devices.erase(it);
            // Erasing makes the iterator invalid, so the loop must end here.
            break;
        }
    log("action", "", plugin + ": device " + identity + " detached");
    changed();
}

// Goes in stages: decode the upload, wait until the reader has seen the last finger go, find the
// frame size, then place. The lock is given up between stages, so the device is looked up afresh
// after each gap. A null upload asks for the synthetic finger.
void ViewHub::place(const std::string& plugin, const std::string& identity, const std::string* upload) {
    PluginEntry& entry = simulated(plugin);
    tools::GreyImage frame;
    if (upload != nullptr) {
        std::string error;
        // Decoded before any lock or wait, so that a bad file is refused at once.
        if (!decodeUpload(*upload, frame, error)) throw ViewRefusal(400, "cannot place the upload: " + error);
    }
    int32_t width = 0, height = 0;
    std::string reader;
    {
        std::unique_lock<std::mutex> lock(stateMutex_);
        // The reader takes an image when a finger arrives: another frame
        // under a finger that stays would never be seen.
        if (device(entry, identity).fingerOn)
            throw ViewRefusal(409, "a finger rests on device " + identity +
                                       " already: lift it first, so that the reader sees the new one arrive");
        // Lifted, but perhaps not yet seen lifted by the reader, which would
        // take the new frame for the same finger: wait for it to see that.
        const std::string lifted = device(entry, identity).reader;
        // The wait releases the lock, so the worker can record the removal. It also ends if the
        // reader is gone, if the device has none yet, or if the hub is stopping.
        const bool seen = changed_.wait_for(lock, LIFT_SEEN_WAIT, [&] {
            const auto found = readers_.find(lifted);
            return stopping_ || found == readers_.end() || !found->second.finger;
        });
        if (!seen)
            throw ViewRefusal(409, "the reader of device " + identity +
                                       " still sees the finger lifted from it: place again once it reports it removed");
        // The device may have been detached during the wait, which would leave an earlier
        // reference dangling.
        const Device& found = device(entry, identity);
        width = found.width;
        height = found.height;
        reader = found.reader;
    }
    if (upload != nullptr && (width == 0 || height == 0)) {
        // Attached with the simulator's default geometry: the reader knows it.
        if (reader.empty())
            throw ViewRefusal(409, "device " + identity + " has no reader yet: wait for it to be announced");
        try {
            // Asked without the lock held, as the answer comes from the plug-in.
            const host::ImageSize size = entry.plugin->imageSize(reader);
            width = size.width;
            height = size.height;
        } catch (const host::CaptureError& error) {
            throw ViewRefusal(409, "the size of the device's images is not known yet: " + std::string(error.what()));
        }
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    Device& found = device(entry, identity);
    // Tested again, because another request may have placed a finger while the lock was free.
    if (found.fingerOn) throw ViewRefusal(409, "a finger rests on device " + identity + " already: lift it first");
    bool placed = false;
    if (upload != nullptr) {
        // The simulator gets a bare pointer without a size, so the frame must first be brought to
        // the device's own width and height.
        const tools::GreyImage fitted = fitFrame(frame, width, height);
        placed = entry.simulator->place(identity, fitted.pixels.data());
    } else {
        placed = entry.simulator->place(identity, nullptr);
    }
    if (!placed) throw ViewRefusal(400, "the " + plugin + " simulator refused to place a finger on " + identity);
    found.fingerOn = true;
    log("action", found.reader,
        plugin + ": " +
            (upload != nullptr
                 ? "uploaded " + std::to_string(frame.width) + " x " + std::to_string(frame.height) + " image"
                 : std::string("synthetic finger")) +
            " placed on device " + identity);
    changed();
}

// Clears only the device's flag. The reader's own finger flag stays until its removal event is
// handled, and that gap is what place() waits out.
void ViewHub::lift(const std::string& plugin, const std::string& identity) {
    PluginEntry& entry = simulated(plugin);
    std::lock_guard<std::mutex> lock(stateMutex_);
    Device& found = device(entry, identity);
    entry.simulator->lift(identity);
    found.fingerOn = false;
    log("action", found.reader, plugin + ": finger lifted from device " + identity);
    changed();
}

void ViewHub::failOnce(const std::string& plugin, const std::string& operation) {
    PluginEntry& entry = simulated(plugin);
    // The count of 1 makes a single call fail. The simulator gets its own name for the operation,
    // while the log and the refusal keep the page's.
    if (!entry.simulator->fail(simulatedOperation(entry.id, operation), 1))
        throw ViewRefusal(400, "the " + plugin + " simulator has no operation \"" + operation + "\"");
    std::lock_guard<std::mutex> lock(stateMutex_);
    log("action", "", plugin + ": the next " + operation + " fails");
    changed();
}

}  // namespace olm::capture
