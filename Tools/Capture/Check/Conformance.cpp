#include "Conformance.h"

#include <olm/CaptureInterface.h>
#include <olm/host/ExportTable.h>
#include <olm/host/Plugin.h>
#include <olm/host/PluginFiles.h>
#include <olm/host/Simulator.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "FingerDetector.h"
#include "LibraryLoader.h"

namespace olm::check {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::vector<CheckInfo> kChecks = {
    {"file.exports", "the file exports getModuleInfoList and getModules and nothing else", false},
    {"file.load", "the file loads with every symbol bound at once", false},
    {"file.module-info", "the module-info list: USB pairs, each flag 0, ended by a null entry", false},
    {"modules.listed", "getModules with a listed pair gives the module, the table ended by null", false},
    {"modules.wildcard", "getModules(-1, -1) gives the same module", false},
    {"modules.unlisted", "getModules with an unlisted pair gives an empty table", false},
    {"modules.shared-table", "every getModules returns the one table, which each call rewrites", false},
    {"module.name", "the module's name is a word followed by one blank", false},
    {"module.stop-before-start", "stop before start answers CAPTURE_NOT_STARTED", false},
    {"module.start", "start answers CAPTURE_OK", false},
    {"module.second-start", "a second start answers CAPTURE_ALREADY_STARTED", false},
    {"module.stop", "stop answers CAPTURE_OK", false},
    {"module.second-stop", "a second stop answers CAPTURE_NOT_STARTED", false},
    {"module.restart", "a stopped module starts again", false},
    {"reader.added", "an attached reader is announced with EVENT_READER_ADDED", false},
    {"reader.name", "its full name is the module's name and a reader name, at most 29 characters", false},
    {"reader.lookup", "readers are found by the text after the first blank, and only so", false},
    {"reader.info", "getReaderInfo: five texts, terminated within their fields", false},
    {"reader.image-size", "getImageSize: CAPTURE_NOT_STARTED until the device is open, then its size", false},
    {"capture.not-capturing", "getImage on a reader not capturing answers CAPTURE_NOT_STARTED at once", false},
    {"capture.start-stop", "startCapture and stopCapture answer with their codes", false},
    {"capture.null-arguments", "a null record, buffer or slot gives CAPTURE_ERROR; a null name is not found", false},
    {"capture.timeout", "getImage with no finger answers CAPTURE_TIMEOUT at its time-out, not before", false},
    {"capture.get-image", "a waiting getImage is served by the next placement, in the reader's geometry", false},
    {"capture.events", "finger events alternate: PLACED, IMAGE, REMOVED, the image a finger", false},
    {"sim.image-bytes", "the image holds exactly the frame placed on the sensor", true},
    {"sim.two-devices", "two readers at once, each with its own events", true},
    {"capture.stop-releases", "the module's stop releases a waiting getImage with CAPTURE_TIMEOUT", false},
    {"capture.quiet-after-stop", "no event arrives once the module's stop has returned", false},
    {"module.rediscover", "a restarted module announces the attached readers again", false},
    {"removal.event", "an unplugged reader is announced with EVENT_READER_REMOVED, its texts readable meanwhile", false},
    {"removal.names-gone", "its name is no longer found once removed", false},
    {"removal.others-unaffected", "the other readers go on working", true},
    {"events.threads", "every event arrives on a plug-in thread, never inside a host call", false},
    {"events.from-inside", "stop and start from inside every kind of event answer as documented", false},
    {"sim.vendor-failure", "a vendor failure at start gives CAPTURE_ERROR, and the module recovers", true},
};

// How long getImage is given in the time-out check, and how late it may end.
constexpr int32_t TIMEOUT_PROBE_MS = 1500;
constexpr milliseconds TIMEOUT_LATENESS{2000};
// What "at once" allows for an answer that involves no waiting.
constexpr milliseconds AT_ONCE{1000};
// A getImage thread is given this long to start waiting before the finger
// comes; if the placement still comes first it goes to events and is retried
// with twice the head start.
constexpr milliseconds WAITER_HEAD_START{300};
constexpr int PLACEMENT_TRIES = 3;
constexpr milliseconds STOP_WAITER_HEAD_START{1500};
// How long the run listens for stray events after the module's stop.
constexpr milliseconds QUIET_WINDOW{500};
// Bytes past the image that getImage must leave alone.
constexpr size_t GUARD_BYTES = 64;
constexpr uint8_t GUARD_VALUE = 0xA5;
// The sizes of the reader's info texts, terminator included; the serial's
// size is the brand's, at most this.
constexpr size_t INFO_FIELD_SIZES[5] = {30, 30, 10, 20, 128};
constexpr const char* INFO_FIELD_NAMES[5] = {"name", "description", "vendor", "model", "serial"};
constexpr size_t MAX_FULL_NAME = 29;
// More module-info entries than any plug-in serves (fprint's, libfprint's
// USB ids, are some 270): a list without its terminator is caught here
// rather than read on for ever.
constexpr int MAX_MODULE_INFOS = 4096;
// Geometry a plug-in may sensibly report; beyond it the copy is not taken.
constexpr int64_t MAX_PIXELS = 64L * 1024 * 1024;
// The simulated vendor libraries' names for the call that brings a vendor
// library up: the first that the simulator beside the plug-in knows and whose
// failure fails the module's start is the one injected.
constexpr const char* START_UP_OPERATIONS[] = {"libraryInit", "NBioAPI_Init", "CreateSGFPMObject", "op0",
                                               "setDeviceCallback", "OpenVendor"};

std::string codeText(int32_t code) { return std::string(host::resultName(code)) + " (" + std::to_string(code) + ")"; }

std::string eventName(int32_t code) {
    switch (code) {
        case EVENT_READER_REMOVED: return "EVENT_READER_REMOVED";
        case EVENT_READER_ADDED: return "EVENT_READER_ADDED";
        case EVENT_FINGER_REMOVED: return "EVENT_FINGER_REMOVED";
        case EVENT_FINGER_PLACED: return "EVENT_FINGER_PLACED";
        case EVENT_IMAGE: return "EVENT_IMAGE";
    }
    return "event " + std::to_string(code);
}

long msSince(Clock::time_point start) {
    return long(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// ---------------------------------------------------------------------------
// What the plug-in delivered, as the run saw it

// Marks the calling thread as inside a call into the plug-in, so that an
// event delivered synchronously from that call is told apart.
thread_local int tCallsIntoPlugin = 0;
// The operation being called, for the messages.
thread_local const char* tCurrentCall = "";

// The run's own thread, and since when its current call into the plug-in has
// been under way (0: none), for the watch on calls that never return.
thread_local bool tRunThread = false;
std::atomic<int64_t> gRunCallSince{0};
std::atomic<const char*> gRunCallName{""};

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

class InCall {
public:
    InCall() {
        if (tRunThread && tCallsIntoPlugin == 0) {
            gRunCallName.store(tCurrentCall);
            gRunCallSince.store(nowTicks());
        }
        ++tCallsIntoPlugin;
    }
    ~InCall() {
        --tCallsIntoPlugin;
        if (tRunThread && tCallsIntoPlugin == 0) gRunCallSince.store(0);
    }
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;
};

template <class Call>
auto into(Call&& call) {
    InCall mark;
    return call();
}

// One event of the plug-in as the run saw it, in the order of arrival.
struct Entry {
    int32_t code = 0;          // event code
    std::string reader;        // full name
    bool duringCall = false;   // delivered inside one of the run's calls
    std::string duringWhat;    // the call it was delivered in
    Clock::time_point at;
    // EVENT_IMAGE: the record as delivered, its pixels copied.
    bool hasRecord = false;
    ImageRecord record{};
    std::vector<uint8_t> pixels;
};

// Thread affinity: record runs on the plug-in's threads, everything else on
// the run's threads. mutex_ guards every member; the plug-in is called with it
// released (the probes run on the delivering thread, outside the lock).
class Recorder {
public:
    explicit Recorder(CaptureModule* module) : module_(module) {}

    void record(int32_t code, const char* name, void* data) {
        Entry entry;
        entry.code = code;
        entry.reader = name != nullptr ? std::string(name, strnlen(name, 256)) : "";
        entry.duringCall = tCallsIntoPlugin > 0;
        entry.duringWhat = tCurrentCall;
        entry.at = Clock::now();
        if (code == EVENT_IMAGE && data != nullptr) {
            entry.hasRecord = true;
            std::memcpy(&entry.record, data, sizeof entry.record);
            // Copied only when the record's own figures agree: a size beyond
            // the geometry would read past the plug-in's buffer.
            const ImageRecord& r = entry.record;
            if (r.pixels != nullptr && r.width > 0 && r.height > 0 && r.size > 0 && r.size <= MAX_PIXELS &&
                int64_t(r.width) * r.height == r.size)
                entry.pixels.assign(r.pixels, r.pixels + r.size);
        }
        if (code == EVENT_READER_REMOVED) compareLent(entry.reader);
        probe(code);
        if (code == EVENT_READER_ADDED) {
            int32_t width = 0, height = 0;
            const int32_t sizeCode = into([&] { return module_->getImageSize(name, &width, &height); });
            std::lock_guard<std::mutex> lock(mutex_);
            sizeAtArrival_[entry.reader] = sizeCode;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_.size();
    }

    std::vector<Entry> since(size_t from) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (from >= log_.size()) return {};
        return std::vector<Entry>(log_.begin() + long(from), log_.end());
    }

    // Index of the first event at or after from for which match holds, once
    // it is there, waiting until deadline; tick runs about once a second.
    std::optional<size_t> waitFor(size_t from, const std::function<bool(const Entry&)>& match,
                                  Clock::time_point deadline, const std::function<void()>& tick = {}) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            for (size_t i = from; i < log_.size(); ++i)
                if (match(log_[i])) return i;
            from = log_.size();
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return std::nullopt;
            changed_.wait_until(lock, std::min(deadline, now + std::chrono::seconds(1)));
            if (tick && Clock::now() < deadline) {
                lock.unlock();
                tick();
                lock.lock();
            }
        }
    }

    Entry at(size_t index) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_.at(index);
    }

    // The texts a reader lent, and copies of them, to be compared while its
    // EVENT_READER_REMOVED is handled.
    void lend(const std::string& reader, const ReaderInfo& info) {
        std::lock_guard<std::mutex> lock(mutex_);
        Lent& lent = lent_[reader];
        lent.info = info;
        const char* texts[5] = {info.name, info.description, info.vendor, info.model, info.serial};
        for (int i = 0; i < 5; ++i) lent.copies[i] = texts[i] != nullptr ? texts[i] : "";
    }
    // While the removal of the reader was handled: empty when its texts read
    // as lent, the first that did not otherwise; nothing if it was not seen.
    std::optional<std::string> textsAtRemoval(const std::string& reader) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = textsAtRemoval_.find(reader);
        if (found == textsAtRemoval_.end()) return std::nullopt;
        return found->second;
    }

    std::optional<int32_t> sizeAtArrival(const std::string& reader) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = sizeAtArrival_.find(reader);
        if (found == sizeAtArrival_.end()) return std::nullopt;
        return found->second;
    }

    // From now on the first event of each kind also calls the module's stop
    // and start from inside the event, and keeps their answers.
    void armProbes() {
        std::lock_guard<std::mutex> lock(mutex_);
        probesArmed_ = true;
    }
    void disarmProbes() {
        std::lock_guard<std::mutex> lock(mutex_);
        probesArmed_ = false;
    }
    std::map<int32_t, std::pair<int32_t, int32_t>> probes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return probes_;
    }

    static void callback(int32_t code, const char* name, void* data, intptr_t);

private:
    struct Lent {
        ReaderInfo info{};
        std::string copies[5];
    };

    void probe(int32_t code);
    void compareLent(const std::string& reader) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = lent_.find(reader);
        if (found == lent_.end()) return;
        const ReaderInfo& info = found->second.info;
        const char* texts[5] = {info.name, info.description, info.vendor, info.model, info.serial};
        std::string problem;
        for (int i = 0; i < 5 && problem.empty(); ++i) {
            const std::string& copy = found->second.copies[i];
            if (texts[i] != nullptr && std::strncmp(texts[i], copy.c_str(), copy.size() + 1) != 0)
                problem = INFO_FIELD_NAMES[i];
        }
        textsAtRemoval_[reader] = problem;
        lent_.erase(found);
    }

    CaptureModule* const module_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> log_;
    std::map<std::string, int32_t> sizeAtArrival_;
    std::map<std::string, Lent> lent_;
    std::map<std::string, std::string> textsAtRemoval_;
    bool probesArmed_ = false;
    std::set<int32_t> probing_;                              // kinds whose probe is under way or done
    std::map<int32_t, std::pair<int32_t, int32_t>> probes_;  // kind -> (stop's code, start's code)
};

// The recorder of the run in progress; the callback has no other way to it.
std::atomic<Recorder*> gRecorder{nullptr};
std::mutex gRunMutex;  // one run per process at a time

void Recorder::callback(int32_t code, const char* name, void* data, intptr_t) {
    Recorder* recorder = gRecorder.load();
    if (recorder != nullptr) recorder->record(code, name, data);
}

void Recorder::probe(int32_t code) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!probesArmed_ || !probing_.insert(code).second) return;
    }
    const int32_t stopCode = into([&] { return module_->stop(); });
    const int32_t startCode = into([&] { return module_->start(&Recorder::callback); });
    std::lock_guard<std::mutex> lock(mutex_);
    probes_[code] = {stopCode, startCode};
}

// ---------------------------------------------------------------------------
// The one who acts on the devices when the simulator does. Run's thread only.

class SimulatedPerson final : public Person {
public:
    explicit SimulatedPerson(host::Simulator& simulator) : simulator_(simulator) {}

    void ask(const Prompt& prompt) override {
        switch (prompt.action) {
            case Action::Attach:
                pending_ = attachNext();
                break;
            case Action::Place:
                simulator_.place(deviceOf(prompt.reader));
                break;
            case Action::Lift:
                simulator_.lift(deviceOf(prompt.reader));
                break;
            case Action::Detach:
                simulator_.detach(deviceOf(prompt.reader));
                break;
        }
    }
    void readerArrived(const std::string& fullName) override {
        if (!pending_.empty()) devices_[fullName] = pending_;
        pending_.clear();
    }

    // The simulated device behind a reader; empty if none.
    std::string deviceOf(const std::string& reader) const {
        auto found = devices_.find(reader);
        return found != devices_.end() ? found->second : std::string();
    }

private:
    // Identities "1", "2", ...: every simulated library takes small decimal
    // numbers, and 0 is left out because some brand gives it no reader.
    std::string attachNext() {
        for (int id = 1; id <= 64; ++id) {
            const std::string device = std::to_string(id);
            bool used = false;
            for (const auto& known : devices_) used = used || known.second == device;
            if (!used && simulator_.attach(device)) return device;
        }
        return "";
    }

    host::Simulator& simulator_;
    std::string pending_;
    std::map<std::string, std::string> devices_;  // reader full name -> device
};

// ---------------------------------------------------------------------------
// The run

struct Reader {
    std::string name;
    size_t addedAt = 0;  // log index of its EVENT_READER_ADDED
    int32_t width = 0;
    int32_t height = 0;
};

// One run of the checks. Thread affinity: the thread of runChecks; the
// recorder and the getImage threads it starts report to it through their
// own locks.
class Run {
public:
    explicit Run(const Options& options) : options_(options) {
        for (const std::string& wanted : options.only) {
            bool known = false;
            for (const CheckInfo& check : kChecks) {
                const std::string name = check.name;
                known = known || name == wanted || name.compare(0, wanted.size() + 1, wanted + ".") == 0;
            }
            if (!known) throw std::invalid_argument("no check or group \"" + wanted + "\" (see --list)");
        }
    }

    ~Run() {
        gRecorder.store(nullptr);
        // A thread still inside the plug-in keeps its code mapped for good.
        if (library_ != nullptr && stuckThreads_ == 0) unloadLibrary(library_);
    }

    std::vector<CheckResult> go();
    const std::atomic<size_t>& progress() const { return progress_; }

private:
    // ---- Results ----
    bool wanted(const char* name) const {
        if (options_.only.empty()) return true;
        const std::string check = name;
        for (const std::string& item : options_.only)
            if (check == item || check.compare(0, item.size() + 1, item + ".") == 0) return true;
        return false;
    }
    void report(const char* name, Outcome outcome, const std::string& detail = "") {
        if (!wanted(name) || reported_.count(name) != 0) return;
        reported_.insert(name);
        for (size_t i = 0; i < kChecks.size(); ++i)
            if (std::strcmp(kChecks[i].name, name) == 0 && i + 1 > progress_.load()) progress_.store(i + 1);
        CheckResult result{name, outcome, detail};
        if (options_.onResult) options_.onResult(result);
        results_.push_back(std::move(result));
    }
    void pass(const char* name) { report(name, Outcome::Pass); }
    void fail(const char* name, const std::string& detail) { report(name, Outcome::Fail, detail); }
    void skip(const char* name, const std::string& why) { report(name, Outcome::Skip, why); }
    // Pass when detail is empty, else fail with it.
    void verdict(const char* name, const std::string& detail) {
        if (detail.empty())
            pass(name);
        else
            fail(name, detail);
    }
    // Skips every check not yet reported, from first on in run order.
    void skipRest(const char* first, const std::string& why) {
        bool on = false;
        for (const CheckInfo& check : kChecks) {
            on = on || std::strcmp(check.name, first) == 0;
            if (on) skip(check.name, why);
        }
    }

    // ---- Steps ----
    bool checkFile();
    bool checkGetModules();
    bool checkModuleLifecycle();
    // Asks for a reader and waits for its arrival; fails check if none comes
    // and passes it when reportPass is set.
    bool acquireReader(Reader& reader, const char* check, bool reportPass);
    void checkReader(Reader& reader);
    bool checkCapture(Reader& reader);
    void checkImageBytes(Reader& reader);
    bool checkTwoDevices(Reader& first, Reader& second);
    bool checkStop(Reader& reader, std::vector<Reader*> attached);
    void checkRemoval(Reader& reader, Reader* other);
    void checkEventThreads();
    void checkFromInside();
    void checkVendorFailure(Reader* attached);

    // ---- Helpers ----
    // Whether the run is to end before the next step.
    bool stopping() const { return options_.stopRequested && options_.stopRequested(); }
    // Ends the run between two steps: the module stopped, the simulator's
    // devices gone; the checks not run are not reported.
    std::vector<CheckResult> endEarly() {
        if (recorder_) recorder_->disarmProbes();
        if (started_) stopModule();
        if (simulator_) simulator_->reset();
        return results_;
    }
    Clock::time_point deadline() const { return Clock::now() + milliseconds(options_.timeoutMs); }
    // Asks the person and waits until match holds for an event after from.
    std::optional<size_t> askAndWait(const Prompt& prompt, size_t from, const std::function<bool(const Entry&)>& match);
    std::optional<size_t> waitEvent(size_t from, int32_t code, const std::string& reader) {
        return recorder_->waitFor(from, [&](const Entry& e) { return e.code == code && e.reader == reader; },
                                  deadline());
    }
    Prompt prompt(Action action, const std::string& reader = "") const {
        return Prompt{action, reader, options_.timeoutMs};
    }
    int32_t startModule() {
        lastStart_ = recorder_ ? recorder_->size() : 0;
        tCurrentCall = "start";
        const int32_t code = into([&] { return module_->start(&Recorder::callback); });
        started_ = started_ || code == CAPTURE_OK;
        return code;
    }
    int32_t stopModule() {
        tCurrentCall = "stop";
        const int32_t code = into([&] { return module_->stop(); });
        if (code == CAPTURE_OK || code == CAPTURE_ERROR) started_ = false;
        return code;
    }
    int32_t startCapture(const std::string& reader) {
        tCurrentCall = "startCapture";
        return into([&] { return module_->startCapture(reader.c_str()); });
    }
    int32_t stopCapture(const std::string& reader) {
        tCurrentCall = "stopCapture";
        return into([&] { return module_->stopCapture(reader.c_str()); });
    }
    int32_t reservedA(const std::string& reader) {
        tCurrentCall = "reservedA";
        return into([&] { return module_->reservedA(reader.c_str(), 0); });
    }
    int32_t imageSize(const std::string& reader, int32_t& width, int32_t& height) {
        tCurrentCall = "getImageSize";
        return into([&] { return module_->getImageSize(reader.c_str(), &width, &height); });
    }
    // Switches capture off and on again, which ends the placement in
    // progress: the next placement is one whatever the reader saw of the
    // last lifting.
    void restartCapture(const std::string& reader) {
        stopCapture(reader);
        startCapture(reader);
    }
    // What is wrong with an image in the reader's geometry, or empty.
    std::string imageProblems(const ImageRecord& record, const uint8_t* pixels, const Reader& reader) const;
    // One placement through events: PLACED, then IMAGE; returns the image
    // entry, or explains in problem what came instead.
    std::optional<Entry> placeForEvents(Reader& reader, std::string& problem) {
        const size_t from = recorder_->size();
        const Prompt place = prompt(Action::Place, reader.name);
        return awaitPlacement(reader, from, &place, problem);
    }
    // The same for a finger already on the sensor, from log index from on,
    // asking the person to place it first when place is given.
    std::optional<Entry> awaitPlacement(Reader& reader, size_t from, const Prompt* place, std::string& problem);
    // Asks for something whose outcome the plug-in does not show.
    void tell(const Prompt& prompt) {
        person_->ask(prompt);
        person_->answered(prompt, true);
    }
    bool liftForEvents(Reader& reader, std::string& problem);

    struct Waiter;

    const Options& options_;
    std::vector<CheckResult> results_;
    std::set<std::string> reported_;
    std::unique_ptr<host::Simulator> apartSimulator_;  // loaded before the plug-in, see checkFile
    void* library_ = nullptr;
    GetModuleInfoListFunction moduleInfoList_ = nullptr;
    GetModulesFunction getModules_ = nullptr;
    CaptureModule* module_ = nullptr;
    std::string moduleName_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<host::Simulator> simulator_;
    std::unique_ptr<SimulatedPerson> simulatedPerson_;
    Person* person_ = nullptr;
    std::string noSimulator_;  // why the simulator-only checks are skipped
    std::pair<int32_t, int32_t> firstPair_{0, 0};  // the first USB pair listed
    bool started_ = false;
    size_t lastStart_ = 0;  // log index at the latest start of the module
    int stuckThreads_ = 0;
    std::atomic<size_t> progress_{0};  // index in run order of the first check not yet reported
};

// A getImage on its own thread, into a buffer with guard bytes past the image.
// What the thread writes lives apart from the Waiter, shared with the thread,
// so that a call that never returns can be left behind safely.
struct Run::Waiter {
    struct State {
        std::vector<uint8_t> buffer;
        ImageRecord record{};
        std::mutex mutex;  // guards code, elapsed, done
        std::condition_variable ended;
        int32_t code = 0;
        milliseconds elapsed{0};
        bool done = false;
    };

    Waiter(CaptureModule* module, const std::string& reader, int32_t timeoutMs, size_t bytes)
        : state_(std::make_shared<State>()) {
        state_->buffer.assign(bytes + GUARD_BYTES, GUARD_VALUE);
        ImageRecord& record = state_->record;
        record.pixels = state_->buffer.data();
        // Values getImage must overwrite, so that a field left alone shows.
        record.width = record.height = record.resolution = record.size = -7;
        record.channels = record.attributeA = record.attributeB = record.attributeC = -7;
        record.reserved = -7;
        thread_ = std::thread([state = state_, module, reader, timeoutMs] {
            tCurrentCall = "getImage";
            const Clock::time_point start = Clock::now();
            const int32_t result = into([&] { return module->getImage(reader.c_str(), timeoutMs, &state->record); });
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->code = result;
                state->elapsed = milliseconds(msSince(start));
                state->done = true;
            }
            state->ended.notify_all();
        });
    }
    ~Waiter() {
        if (thread_.joinable()) finish();
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // True once getImage returned, waiting until deadline.
    bool wait(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->ended.wait_until(lock, deadline, [this] { return state_->done; });
    }
    bool isDone() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->done;
    }
    // Joins a thread that returned; leaves one still inside the plug-in.
    bool finish() {
        if (!isDone()) {
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }
    // Valid once isDone.
    int32_t code() const { return state_->code; }
    milliseconds elapsed() const { return state_->elapsed; }
    const ImageRecord& record() const { return state_->record; }
    const uint8_t* pixels() const { return state_->buffer.data(); }
    bool guardIntact(size_t bytes) const {
        const std::vector<uint8_t>& buffer = state_->buffer;
        for (size_t i = bytes; i < buffer.size(); ++i)
            if (buffer[i] != GUARD_VALUE) return false;
        return true;
    }

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

std::vector<CheckResult> Run::go() {
    if (!checkFile() || stopping() || !checkGetModules() || stopping()) return endEarly();
    recorder_ = std::make_unique<Recorder>(module_);
    gRecorder.store(recorder_.get());

    if (!checkModuleLifecycle()) {
        if (stopping()) return endEarly();
        skipRest("reader.added", "the module did not start");
        return results_;
    }
    if (stopping()) return endEarly();
    // The module runs, so its vendor library is loaded: the simulator beside
    // the plug-in is driven only if it is that library.
    if (options_.interactive) {
        person_ = options_.person;
        noSimulator_ = "needs the simulated vendor library; an interactive run drives real readers";
    } else {
        std::string why = "no simulated vendor library beside the plug-in (or in ../simulators)";
        const std::string simulatorPath = host::findSimulator(options_.plugin);
        if (!simulatorPath.empty()) {
            if (!isLoaded(simulatorPath)) {
                why = "the simulated vendor library beside the plug-in is not the library it uses";
            } else {
                try {
                    simulator_ = std::make_unique<host::Simulator>(simulatorPath);
                    simulator_->reset();
                    simulatedPerson_ = std::make_unique<SimulatedPerson>(*simulator_);
                    person_ = simulatedPerson_.get();
                } catch (const host::Error& error) {
                    simulator_.reset();
                    why = error.what();
                }
            }
        }
        if (!simulator_) {
            noSimulator_ = "needs the simulated vendor library: " + why;
            skipRest("reader.added", why + "; run with --interactive and a reader in hand");
            stopModule();
            return results_;
        }
    }

    recorder_->armProbes();
    Reader first;
    if (!acquireReader(first, "reader.added", true)) {
        if (stopping()) return endEarly();
        skipRest("reader.name", "no reader arrived");
        stopModule();
        return results_;
    }
    if (stopping()) return endEarly();
    checkReader(first);
    if (stopping()) return endEarly();
    if (first.width <= 0) {
        skipRest("capture.not-capturing", "the reader's device did not open");
        stopModule();
        return results_;
    }
    const bool capturing = checkCapture(first);
    if (stopping()) return endEarly();
    if (!simulator_)
        skip("sim.image-bytes", noSimulator_);
    else if (capturing)
        checkImageBytes(first);
    if (stopping()) return endEarly();

    Reader second;
    std::vector<Reader*> attached = {&first};
    if (!simulator_)
        skip("sim.two-devices", noSimulator_);
    else if (checkTwoDevices(first, second))
        attached.push_back(&second);
    if (stopping()) return endEarly();

    if (checkStop(first, attached)) {
        if (stopping()) return endEarly();
        checkRemoval(first, attached.size() > 1 ? &second : nullptr);
    } else if (!stopping()) {
        skipRest("removal.event", "the module did not start again with its readers");
    }
    if (stopping()) return endEarly();
    recorder_->disarmProbes();
    checkEventThreads();
    if (stopping()) return endEarly();
    checkFromInside();
    if (stopping()) return endEarly();
    if (simulator_)
        checkVendorFailure(attached.size() > 1 ? &second : nullptr);
    else
        skip("sim.vendor-failure", noSimulator_);

    if (started_) stopModule();
    if (simulator_) simulator_->reset();
    skipRest("file.exports", "not reached");
    return results_;
}

// ---- The file and its entry points ----

bool Run::checkFile() {
    try {
        const std::set<std::string> exported = host::exportedSymbols(options_.plugin);
        const std::set<std::string> expected = {"getModuleInfoList", "getModules"};
        std::string problem;
        for (const std::string& name : expected)
            if (exported.count(name) == 0) problem += (problem.empty() ? "" : "; ") + ("missing " + name);
        for (const std::string& name : exported)
            if (expected.count(name) == 0) problem += (problem.empty() ? "" : "; ") + ("also exports " + name);
        verdict("file.exports", problem.empty() ? "" : "expected exactly getModuleInfoList and getModules: " + problem);
    } catch (const host::Error& error) {
        fail("file.exports", std::string("expected a shared object: ") + error.what());
    }

    // A simulator kept apart from the plug-in (the Windows package's
    // simulators/) serves it only once loaded: load it first, as a host
    // that uses it does. One beside the plug-in is found by the plug-in.
    if (!options_.interactive) {
        const std::string apart = host::findSimulator(options_.plugin);
        if (!apart.empty() && apart != host::simulatorBeside(options_.plugin)) {
            try {
                apartSimulator_ = std::make_unique<host::Simulator>(apart);
            } catch (const host::Error&) {
            }
        }
    }
    std::string reason;
    library_ = loadLibrary(options_.plugin, reason);
    if (library_ == nullptr) {
        fail("file.load", "expected the file to load: " + reason);
        skipRest("file.module-info", "the plug-in did not load");
        return false;
    }
    pass("file.load");
    moduleInfoList_ = reinterpret_cast<GetModuleInfoListFunction>(findSymbol(library_, "getModuleInfoList"));
    getModules_ = reinterpret_cast<GetModulesFunction>(findSymbol(library_, "getModules"));
    if (moduleInfoList_ == nullptr || getModules_ == nullptr) {
        skipRest("file.module-info", "the plug-in lacks an entry point");
        return false;
    }

    ModuleInfo** list = moduleInfoList_();
    std::string problem;
    int count = 0;
    std::set<std::pair<int32_t, int32_t>> pairs;
    if (list == nullptr) {
        problem = "expected a list, saw a null pointer";
    } else {
        for (; count < MAX_MODULE_INFOS && list[count] != nullptr; ++count) {
            const ModuleInfo& info = *list[count];
            if (count == 0) firstPair_ = {info.vendorId, info.productId};
            const std::string which = "entry " + std::to_string(count);
            if (info.vendorId < 0 || info.vendorId > 0xFFFF || info.productId < 0 || info.productId > 0xFFFF)
                problem = which + ": expected USB ids 0..0xFFFF, saw " + std::to_string(info.vendorId) + ":" +
                          std::to_string(info.productId);
            else if (info.flag != 0)
                problem = which + ": expected flag 0, saw " + std::to_string(info.flag);
            else if (!pairs.insert({info.vendorId, info.productId}).second)
                problem = which + ": the pair is listed twice";
            if (!problem.empty()) break;
        }
        if (problem.empty() && count == MAX_MODULE_INFOS)
            problem = "expected a null pointer ending the list, saw none in " + std::to_string(MAX_MODULE_INFOS) + " entries";
        else if (problem.empty() && count == 0)
            problem = "expected at least one USB pair, saw an empty list";
        // A list that is filled at load time stays the same.
        if (problem.empty() && moduleInfoList_() != list) problem = "expected the same list on every call";
    }
    verdict("file.module-info", problem);
    if (count == 0) {
        skipRest("modules.listed", "the module-info list gives no pair to ask for");
        return false;
    }
    return true;
}

bool Run::checkGetModules() {
    const ModuleInfo first{firstPair_.first, firstPair_.second, 0};
    CaptureModule** table = getModules_(first.vendorId, first.productId);
    if (table == nullptr || table[0] == nullptr) {
        fail("modules.listed", "expected a module for the listed pair " + std::to_string(first.vendorId) + ":" +
                                   std::to_string(first.productId) + ", saw " +
                                   (table == nullptr ? "a null table" : "an empty table"));
        CaptureModule** wildcard = getModules_(MODULE_WILDCARD, MODULE_WILDCARD);
        if (wildcard == nullptr || wildcard[0] == nullptr) {
            fail("modules.wildcard", "expected a module for (-1, -1), saw none");
            skipRest("modules.unlisted", "the plug-in gives no module");
            return false;
        }
        table = wildcard;
    } else {
        verdict("modules.listed", table[1] != nullptr ? "expected a null second entry, saw a pointer" : "");
    }
    module_ = table[0];

    CaptureModule** wildcard = getModules_(MODULE_WILDCARD, MODULE_WILDCARD);
    std::string problem;
    if (wildcard == nullptr || wildcard[0] == nullptr)
        problem = "expected the module for (-1, -1), saw none";
    else if (wildcard[0] != module_)
        problem = "expected the same module as for the listed pair, saw another";
    verdict("modules.wildcard", problem);

    // Unlisted: the wildcard with one part only, and a listed vendor with a
    // product it does not list.
    std::vector<std::pair<int32_t, int32_t>> unlisted = {{MODULE_WILDCARD, 0}, {0, MODULE_WILDCARD}};
    for (int32_t product = 0; product <= 0xFFFF; ++product) {
        bool listed = false;
        ModuleInfo** list = moduleInfoList_();
        for (int i = 0; i < MAX_MODULE_INFOS && list[i] != nullptr; ++i)
            listed = listed || (list[i]->vendorId == first.vendorId && list[i]->productId == product);
        if (!listed) {
            unlisted.push_back({first.vendorId, product});
            break;
        }
    }
    problem.clear();
    CaptureModule** emptied = nullptr;
    for (const auto& pair : unlisted) {
        emptied = getModules_(pair.first, pair.second);
        if (emptied != nullptr && emptied[0] != nullptr) {
            problem = "expected an empty table for " + std::to_string(pair.first) + ", " + std::to_string(pair.second) +
                      ", saw a module";
            break;
        }
    }
    verdict("modules.unlisted", problem);

    problem.clear();
    if (emptied != table || wildcard != table)
        problem = "expected one table for every call, saw different addresses";
    else if (table[0] != nullptr)
        problem = "expected the unlisted call to empty the table the earlier calls returned";
    verdict("modules.shared-table", problem);
    getModules_(MODULE_WILDCARD, MODULE_WILDCARD);

    const char* name = module_->getName();
    problem.clear();
    if (name == nullptr) {
        problem = "expected a name, saw a null pointer";
    } else {
        moduleName_.assign(name, strnlen(name, 64));
        const size_t blank = moduleName_.find(' ');
        if (moduleName_.size() < 2 || blank != moduleName_.size() - 1)
            problem = "expected a word followed by one blank, saw \"" + moduleName_ + "\"";
    }
    verdict("module.name", problem);
    return true;
}

bool Run::checkModuleLifecycle() {
    auto expect = [&](const char* check, int32_t code, int32_t wanted) {
        verdict(check, code == wanted ? "" : "expected " + codeText(wanted) + ", saw " + codeText(code));
        return code == wanted;
    };
    expect("module.stop-before-start", stopModule(), CAPTURE_NOT_STARTED);
    if (!expect("module.start", startModule(), CAPTURE_OK)) return false;
    expect("module.second-start", startModule(), CAPTURE_ALREADY_STARTED);
    expect("module.stop", stopModule(), CAPTURE_OK);
    expect("module.second-stop", stopModule(), CAPTURE_NOT_STARTED);
    return expect("module.restart", startModule(), CAPTURE_OK);
}

// ---- Readers ----

std::optional<size_t> Run::askAndWait(const Prompt& prompt, size_t from, const std::function<bool(const Entry&)>& match) {
    person_->ask(prompt);
    const Clock::time_point end = Clock::now() + milliseconds(prompt.timeoutMs);
    auto tick = [&] {
        const long left = long(std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
        person_->waiting(prompt, int((left + 999) / 1000));
    };
    std::optional<size_t> found = recorder_->waitFor(from, match, end, tick);
    person_->answered(prompt, found.has_value());
    return found;
}

bool Run::acquireReader(Reader& reader, const char* check, bool reportPass) {
    std::set<std::string> known;
    std::map<std::string, size_t> present;  // announced since the latest start, not removed
    const std::vector<Entry> log = recorder_->since(0);
    for (size_t i = 0; i < log.size(); ++i) {
        const Entry& entry = log[i];
        if (entry.code == EVENT_READER_ADDED) {
            known.insert(entry.reader);
            if (i >= lastStart_) present[entry.reader] = i;
        } else if (entry.code == EVENT_READER_REMOVED) {
            present.erase(entry.reader);
        }
    }
    // A reader attached before the run began is taken as it is.
    if (!present.empty() && simulatedPerson_ == nullptr) {
        reader.name = present.begin()->first;
        reader.addedAt = present.begin()->second;
        if (reportPass) pass(check);
        return true;
    }
    const std::optional<size_t> added =
        askAndWait(prompt(Action::Attach), recorder_->size(), [&](const Entry& e) {
            return e.code == EVENT_READER_ADDED && known.count(e.reader) == 0;
        });
    if (!added) {
        fail(check, "expected EVENT_READER_ADDED within " + std::to_string(options_.timeoutMs) + " ms, saw none");
        return false;
    }
    reader.name = recorder_->at(*added).reader;
    reader.addedAt = *added;
    person_->readerArrived(reader.name);
    if (reportPass) pass(check);
    return true;
}

void Run::checkReader(Reader& reader) {
    const std::string& name = reader.name;
    std::string problem;
    const std::string rest = name.compare(0, moduleName_.size(), moduleName_) == 0 ? name.substr(moduleName_.size()) : "";
    if (name.size() > MAX_FULL_NAME)
        problem = "expected at most 29 characters, saw " + std::to_string(name.size()) + " in \"" + name + "\"";
    else if (rest.empty())
        problem = "expected the module's name \"" + moduleName_ + "\" and a reader name, saw \"" + name + "\"";
    else if (rest.find(' ') != std::string::npos)
        problem = "expected a reader name without blanks after \"" + moduleName_ + "\", saw \"" + rest + "\"";
    for (char c : name)
        if (problem.empty() && (c < 0x20 || c > 0x7E)) problem = "expected printable ASCII, saw a byte " + std::to_string(int(uint8_t(c)));
    verdict("reader.name", problem);

    // Found by what follows the first blank, whatever precedes it; not found
    // without a blank, with nothing after it, or with anything more.
    const size_t blank = name.find(' ');
    const std::string readerName = blank == std::string::npos ? name : name.substr(blank + 1);
    const std::vector<std::pair<std::string, int32_t>> lookups = {
        {name, CAPTURE_NOT_SUPPORTED},
        {"x " + readerName, CAPTURE_NOT_SUPPORTED},
        {readerName, CAPTURE_READER_NOT_FOUND},
        {name.substr(0, blank + 1), CAPTURE_READER_NOT_FOUND},
        {name + "0", CAPTURE_READER_NOT_FOUND},
        {"", CAPTURE_READER_NOT_FOUND},
    };
    problem.clear();
    for (const auto& lookup : lookups) {
        const int32_t code = reservedA(lookup.first);
        if (code != lookup.second) {
            problem = "expected reservedA(\"" + lookup.first + "\") to answer " + codeText(lookup.second) + ", saw " +
                      codeText(code);
            break;
        }
    }
    if (problem.empty()) {
        tCurrentCall = "reservedB";
        const int32_t code = into([&] { return module_->reservedB(name.c_str(), 1); });
        if (code != CAPTURE_NOT_SUPPORTED)
            problem = "expected reservedB to answer " + codeText(CAPTURE_NOT_SUPPORTED) + ", saw " + codeText(code);
    }
    verdict("reader.lookup", problem);

    ReaderInfo info{};
    tCurrentCall = "getReaderInfo";
    const int32_t infoCode = into([&] { return module_->getReaderInfo(name.c_str(), &info); });
    problem.clear();
    if (infoCode != CAPTURE_OK) {
        problem = "expected " + codeText(CAPTURE_OK) + ", saw " + codeText(infoCode);
    } else {
        const char* texts[5] = {info.name, info.description, info.vendor, info.model, info.serial};
        for (int i = 0; i < 5 && problem.empty(); ++i) {
            const std::string field = INFO_FIELD_NAMES[i];
            if (texts[i] == nullptr) {
                problem = "expected a text in " + field + ", saw a null pointer";
                continue;
            }
            const size_t length = strnlen(texts[i], INFO_FIELD_SIZES[i]);
            if (length == INFO_FIELD_SIZES[i]) {
                problem = "expected " + field + " terminated within " + std::to_string(INFO_FIELD_SIZES[i]) +
                          " bytes, saw no terminator";
                continue;
            }
            for (size_t c = 0; c < length && problem.empty(); ++c)
                if (texts[i][c] < 0x20 || texts[i][c] > 0x7E)
                    problem = "expected printable ASCII in " + field + ", saw a byte " +
                              std::to_string(int(uint8_t(texts[i][c])));
        }
        if (problem.empty() && name != info.name)
            problem = "expected name \"" + name + "\", saw \"" + std::string(info.name) + "\"";
    }
    verdict("reader.info", problem);

    // The answer at arrival, then until the device opens: only
    // CAPTURE_NOT_STARTED, then the size for good.
    problem.clear();
    const std::optional<int32_t> atArrival = recorder_->sizeAtArrival(name);
    if (atArrival && *atArrival != CAPTURE_OK && *atArrival != CAPTURE_NOT_STARTED)
        problem = "expected " + codeText(CAPTURE_NOT_STARTED) + " or the size at arrival, saw " + codeText(*atArrival);
    const Clock::time_point end = deadline();
    int32_t code = CAPTURE_NOT_STARTED;
    int32_t width = 0, height = 0;
    while (problem.empty()) {
        code = imageSize(name, width, height);
        if (code != CAPTURE_NOT_STARTED || Clock::now() >= end) break;
        std::this_thread::sleep_for(milliseconds(20));
    }
    if (problem.empty()) {
        if (code == CAPTURE_NOT_STARTED)
            problem = "expected the device to open within " + std::to_string(options_.timeoutMs) +
                      " ms, saw CAPTURE_NOT_STARTED throughout";
        else if (code != CAPTURE_OK)
            problem = "expected " + codeText(CAPTURE_OK) + " once the device is open, saw " + codeText(code);
        else if (width <= 0 || height <= 0 || int64_t(width) * height > MAX_PIXELS)
            problem = "expected a positive size, saw " + std::to_string(width) + " x " + std::to_string(height);
    }
    if (problem.empty()) {
        int32_t again = 0, againHeight = 0;
        const int32_t second = imageSize(name, again, againHeight);
        if (second != CAPTURE_OK || again != width || againHeight != height)
            problem = "expected the same size on every call once the device is open, saw " + codeText(second) + " " +
                      std::to_string(again) + " x " + std::to_string(againHeight);
    }
    verdict("reader.image-size", problem);
    if (problem.empty()) {
        reader.width = width;
        reader.height = height;
    } else if (code == CAPTURE_OK && width > 0 && height > 0 && int64_t(width) * height <= MAX_PIXELS) {
        reader.width = width;
        reader.height = height;
    }
}

// ---- Capture ----

std::string Run::imageProblems(const ImageRecord& r, const uint8_t* pixels, const Reader& reader) const {
    auto seen = [](int64_t value) { return std::to_string(value); };
    // getImageSize gives the frame every image fits in: for most readers the
    // image's own size, for readers whose images vary (libfprint's swipe
    // readers) the largest; the record says each image's own.
    if (r.width <= 0 || r.height <= 0 || r.width > reader.width || r.height > reader.height)
        return "expected at most " + seen(reader.width) + " x " + seen(reader.height) + " as getImageSize says, saw " +
               seen(r.width) + " x " + seen(r.height);
    if (int64_t(r.size) != int64_t(r.width) * r.height) return "expected size width x height, saw " + seen(r.size);
    if (r.resolution <= 0) return "expected a resolution in dpi, saw " + seen(r.resolution);
    if (r.channels != 1 || r.attributeA != 1 || r.attributeB != 1 || r.attributeC != 1)
        return "expected channels and the three attributes 1, saw " + seen(r.channels) + ", " + seen(r.attributeA) +
               ", " + seen(r.attributeB) + ", " + seen(r.attributeC);
    if (pixels == nullptr) return "expected pixels, saw none";
    ImageRecord frame = r;
    frame.pixels = const_cast<uint8_t*>(pixels);
    if (!isFingerPresent(frame)) return "expected a frame the finger-presence analysis calls a finger, saw one it does not";
    return "";
}

std::optional<Entry> Run::awaitPlacement(Reader& reader, size_t from, const Prompt* place, std::string& problem) {
    auto fingerEvent = [&](const Entry& e) {
        return e.reader == reader.name && (e.code == EVENT_FINGER_PLACED || e.code == EVENT_IMAGE ||
                                           e.code == EVENT_FINGER_REMOVED);
    };
    const std::optional<size_t> placed =
        place != nullptr ? askAndWait(*place, from, fingerEvent) : recorder_->waitFor(from, fingerEvent, deadline());
    if (!placed) {
        problem = "expected EVENT_FINGER_PLACED within " + std::to_string(options_.timeoutMs) + " ms, saw none";
        return std::nullopt;
    }
    const Entry first = recorder_->at(*placed);
    if (first.code != EVENT_FINGER_PLACED) {
        problem = "expected EVENT_FINGER_PLACED first, saw " + eventName(first.code);
        return std::nullopt;
    }
    const std::optional<size_t> image = recorder_->waitFor(*placed + 1, [&](const Entry& e) {
        return e.reader == reader.name && (e.code == EVENT_FINGER_PLACED || e.code == EVENT_IMAGE ||
                                           e.code == EVENT_FINGER_REMOVED);
    }, deadline());
    if (!image) {
        problem = "expected EVENT_IMAGE after EVENT_FINGER_PLACED, saw none";
        return std::nullopt;
    }
    Entry entry = recorder_->at(*image);
    if (entry.code != EVENT_IMAGE) {
        problem = "expected EVENT_IMAGE after EVENT_FINGER_PLACED, saw " + eventName(entry.code);
        return std::nullopt;
    }
    if (!entry.hasRecord) {
        problem = "expected EVENT_IMAGE to carry the reader's record, saw a null pointer";
        return std::nullopt;
    }
    problem = imageProblems(entry.record, entry.pixels.empty() ? nullptr : entry.pixels.data(), reader);
    if (!problem.empty()) problem = "EVENT_IMAGE: " + problem;
    return entry;
}

bool Run::liftForEvents(Reader& reader, std::string& problem) {
    const size_t from = recorder_->size();
    const std::optional<size_t> lifted = askAndWait(prompt(Action::Lift, reader.name), from, [&](const Entry& e) {
        return e.reader == reader.name && (e.code == EVENT_FINGER_PLACED || e.code == EVENT_IMAGE ||
                                           e.code == EVENT_FINGER_REMOVED);
    });
    if (!lifted) {
        problem = "expected EVENT_FINGER_REMOVED within " + std::to_string(options_.timeoutMs) + " ms of the lifting, saw none";
        return false;
    }
    const int32_t code = recorder_->at(*lifted).code;
    if (code != EVENT_FINGER_REMOVED) {
        problem = "expected EVENT_FINGER_REMOVED after the lifting, saw " + eventName(code);
        return false;
    }
    return true;
}

bool Run::checkCapture(Reader& reader) {
    const std::string& name = reader.name;
    const size_t bytes = size_t(reader.width) * size_t(reader.height);

    // Capture is off: getImage answers at once, whatever its time-out.
    {
        Waiter waiter(module_, name, 3000, bytes);
        const bool ended = waiter.wait(Clock::now() + milliseconds(options_.timeoutMs));
        if (!ended) {
            fail("capture.not-capturing", "expected " + codeText(CAPTURE_NOT_STARTED) + " at once, saw no answer in " +
                                              std::to_string(options_.timeoutMs) + " ms");
        } else if (waiter.code() != CAPTURE_NOT_STARTED) {
            fail("capture.not-capturing", "expected " + codeText(CAPTURE_NOT_STARTED) + ", saw " + codeText(waiter.code()));
        } else if (waiter.elapsed() > AT_ONCE) {
            fail("capture.not-capturing", "expected the answer at once, saw it after " +
                                              std::to_string(waiter.elapsed().count()) + " ms");
        } else {
            pass("capture.not-capturing");
        }
        if (!waiter.finish()) ++stuckThreads_;
    }

    const std::vector<std::pair<const char*, int32_t>> steps = {
        {"stopCapture", CAPTURE_OK},   {"startCapture", CAPTURE_OK}, {"startCapture", CAPTURE_ALREADY_STARTED},
        {"stopCapture", CAPTURE_OK},   {"stopCapture", CAPTURE_OK},  {"startCapture", CAPTURE_OK},
    };
    std::string problem;
    std::string done;
    for (const auto& step : steps) {
        const bool start = std::strcmp(step.first, "startCapture") == 0;
        const int32_t code = start ? startCapture(name) : stopCapture(name);
        if (problem.empty() && code != step.second)
            problem = "expected " + std::string(step.first) + " after " + (done.empty() ? "nothing" : done) +
                      " to answer " + codeText(step.second) + ", saw " + codeText(code);
        done += (done.empty() ? "" : ", ") + std::string(step.first);
    }
    verdict("capture.start-stop", problem);

    // Capture is on and the device open: a null where the plug-in would
    // write gives CAPTURE_ERROR, a null name finds no reader.
    problem.clear();
    {
        int32_t width = 0, height = 0;
        ReaderInfo info{};
        ImageRecord noPixels{};
        const char* none = nullptr;
        const std::vector<std::pair<std::string, std::function<int32_t()>>> calls = {
            {"getReaderInfo with a null record", [&] { return module_->getReaderInfo(name.c_str(), nullptr); }},
            {"getImageSize with a null width", [&] { return module_->getImageSize(name.c_str(), nullptr, &height); }},
            {"getImageSize with a null height", [&] { return module_->getImageSize(name.c_str(), &width, nullptr); }},
            {"getImage with a null record", [&] { return module_->getImage(name.c_str(), 1000, nullptr); }},
            {"getImage with null pixels", [&] { return module_->getImage(name.c_str(), 1000, &noPixels); }},
        };
        for (const auto& call : calls) {
            tCurrentCall = "a call with a null argument";
            const int32_t code = into(call.second);
            if (code != CAPTURE_ERROR) {
                problem = "expected " + call.first + " to answer " + codeText(CAPTURE_ERROR) + ", saw " + codeText(code);
                break;
            }
        }
        const std::vector<std::pair<std::string, std::function<int32_t()>>> nameless = {
            {"startCapture", [&] { return module_->startCapture(none); }},
            {"stopCapture", [&] { return module_->stopCapture(none); }},
            {"getImage", [&] { return module_->getImage(none, 1000, &noPixels); }},
            {"reservedA", [&] { return module_->reservedA(none, 0); }},
            {"reservedB", [&] { return module_->reservedB(none, 0); }},
            {"getReaderInfo", [&] { return module_->getReaderInfo(none, &info); }},
            {"getImageSize", [&] { return module_->getImageSize(none, &width, &height); }},
        };
        for (const auto& call : nameless) {
            if (!problem.empty()) break;
            tCurrentCall = "a call with a null name";
            const int32_t code = into(call.second);
            if (code != CAPTURE_READER_NOT_FOUND)
                problem = "expected " + call.first + " with a null name to answer " + codeText(CAPTURE_READER_NOT_FOUND) +
                          ", saw " + codeText(code);
        }
    }
    verdict("capture.null-arguments", problem);

    // No finger: CAPTURE_TIMEOUT, no earlier than the time-out and not much later.
    {
        Waiter waiter(module_, name, TIMEOUT_PROBE_MS, bytes);
        const bool ended = waiter.wait(Clock::now() + milliseconds(TIMEOUT_PROBE_MS) + TIMEOUT_LATENESS);
        if (!ended)
            fail("capture.timeout", "expected " + codeText(CAPTURE_TIMEOUT) + " after " + std::to_string(TIMEOUT_PROBE_MS) +
                                        " ms, saw no answer " + std::to_string(TIMEOUT_LATENESS.count()) + " ms later");
        else if (waiter.code() != CAPTURE_TIMEOUT)
            fail("capture.timeout", "expected " + codeText(CAPTURE_TIMEOUT) + ", saw " + codeText(waiter.code()));
        else if (waiter.elapsed() < milliseconds(TIMEOUT_PROBE_MS))
            fail("capture.timeout", "expected the answer no earlier than " + std::to_string(TIMEOUT_PROBE_MS) +
                                        " ms, saw it after " + std::to_string(waiter.elapsed().count()) + " ms");
        else
            pass("capture.timeout");
        if (!waiter.finish()) {
            ++stuckThreads_;
            // Another caller would wait beside the stuck one.
            skipRest("capture.get-image", "a getImage did not return");
            return false;
        }
    }

    // A waiting getImage is served by the next placement. A placement that
    // reaches the reader before the call waits goes to events instead; then
    // the finger is lifted and placed again.
    problem.clear();
    {
        Waiter waiter(module_, name, options_.timeoutMs * (PLACEMENT_TRIES + 1), bytes);
        std::this_thread::sleep_for(WAITER_HEAD_START);
        const Prompt place = prompt(Action::Place, name);
        for (int attempt = 0; attempt < PLACEMENT_TRIES && !waiter.isDone(); ++attempt) {
            const size_t from = recorder_->size();
            person_->ask(place);
            const Clock::time_point end = Clock::now() + milliseconds(options_.timeoutMs);
            bool raced = false;
            while (!waiter.isDone() && !raced && Clock::now() < end) {
                const long left = long(std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
                person_->waiting(place, int((left + 999) / 1000));
                const std::optional<size_t> event = recorder_->waitFor(from, [&](const Entry& e) {
                    return e.reader == name && (e.code == EVENT_FINGER_PLACED || e.code == EVENT_IMAGE);
                }, std::min(end, Clock::now() + milliseconds(1000)));
                raced = event && !waiter.wait(Clock::now() + milliseconds(200));
            }
            person_->answered(place, waiter.isDone());
            if (!raced) break;
            // Lifted while the call waits, the finger raises no event; capture
            // switched off and on makes the next placement one whatever the
            // reader saw of the lifting.
            tell(prompt(Action::Lift, name));
            restartCapture(name);
            std::this_thread::sleep_for(WAITER_HEAD_START * (2 << attempt));
        }
        if (waiter.isDone() && waiter.code() == CAPTURE_OK) {
            const ImageRecord& r = waiter.record();
            problem = imageProblems(r, waiter.pixels(), reader);
            if (problem.empty() && r.reserved != 0) problem = "expected reserved 0, saw " + std::to_string(r.reserved);
            if (problem.empty() && r.pixels != waiter.pixels())
                problem = "expected the caller's pixels pointer left as it was, saw it changed";
            if (problem.empty() && !waiter.guardIntact(bytes))
                problem = "expected exactly size bytes copied, saw bytes written past them";
        } else if (waiter.isDone()) {
            problem = "expected " + codeText(CAPTURE_OK) + " for a placement, saw " + codeText(waiter.code());
        } else {
            problem = "expected a placement to end the waiting getImage within " + std::to_string(options_.timeoutMs) +
                      " ms, saw it go on";
        }
        // A served placement raises no event, also not when it is lifted.
        tell(prompt(Action::Lift, name));
        // One that was never served ends at its own time-out.
        waiter.wait(Clock::now() + milliseconds(options_.timeoutMs * (PLACEMENT_TRIES + 2)));
        if (!waiter.finish()) ++stuckThreads_;
        restartCapture(name);
    }
    verdict("capture.get-image", problem);

    // Through events: a placement and its lifting; then a placement ended
    // by switching capture off, and seen anew when it is switched on again
    // with the finger still resting.
    problem.clear();
    if (placeForEvents(reader, problem) && problem.empty() && liftForEvents(reader, problem) &&
        placeForEvents(reader, problem) && problem.empty()) {
        const size_t off = recorder_->size();
        stopCapture(name);
        if (!waitEvent(off, EVENT_FINGER_REMOVED, name)) {
            problem = "expected EVENT_FINGER_REMOVED once capture was switched off with the finger resting, saw none";
        } else {
            const size_t on = recorder_->size();
            startCapture(name);
            if (awaitPlacement(reader, on, nullptr, problem) && problem.empty()) liftForEvents(reader, problem);
            if (!problem.empty()) problem = "with capture switched on again, the finger resting: " + problem;
        }
    }
    // The whole story of the reader since it arrived.
    if (problem.empty()) {
        enum class State { None, Placed, Imaged } state = State::None;
        for (const Entry& entry : recorder_->since(reader.addedAt)) {
            if (entry.reader != reader.name) continue;
            if (entry.code == EVENT_FINGER_PLACED) {
                if (state != State::None) problem = "expected EVENT_FINGER_REMOVED before the next EVENT_FINGER_PLACED, saw none";
                state = State::Placed;
            } else if (entry.code == EVENT_IMAGE) {
                if (state != State::Placed)
                    problem = state == State::None ? "expected EVENT_FINGER_PLACED before EVENT_IMAGE, saw none"
                                                   : "expected one EVENT_IMAGE per placement, saw two";
                state = State::Imaged;
            } else if (entry.code == EVENT_FINGER_REMOVED) {
                if (state == State::None) problem = "expected EVENT_FINGER_PLACED before EVENT_FINGER_REMOVED, saw none";
                state = State::None;
            }
            if (!problem.empty()) break;
        }
    }
    verdict("capture.events", problem);
    return true;
}

void Run::checkImageBytes(Reader& reader) {
    if (!simulator_ || !wanted("sim.image-bytes")) return;
    const std::string device = simulatedPerson_->deviceOf(reader.name);
    // The last image mirrored: still a finger, and a frame the simulator
    // would not draw by itself.
    std::vector<uint8_t> frame;
    for (const Entry& entry : recorder_->since(reader.addedAt))
        if (entry.code == EVENT_IMAGE && entry.reader == reader.name &&
            entry.pixels.size() == size_t(reader.width) * size_t(reader.height))
            frame = entry.pixels;
    if (frame.empty()) {
        skip("sim.image-bytes", "no image of the reader to place");
        return;
    }
    for (int32_t y = 0; y < reader.height; ++y)
        std::reverse(frame.begin() + long(y) * reader.width, frame.begin() + long(y + 1) * reader.width);
    const size_t from = recorder_->size();
    simulator_->place(device, frame.data());
    std::string problem;
    const std::optional<size_t> image = recorder_->waitFor(from, [&](const Entry& e) {
        return e.reader == reader.name && e.code == EVENT_IMAGE;
    }, deadline());
    if (!image) {
        problem = "expected EVENT_IMAGE for the placed frame, saw none";
    } else {
        const Entry entry = recorder_->at(*image);
        if (entry.pixels != frame) {
            size_t differ = 0;
            for (size_t i = 0; i < frame.size() && i < entry.pixels.size(); ++i) differ += entry.pixels[i] != frame[i];
            problem = "expected the " + std::to_string(frame.size()) + " bytes placed, saw " +
                      std::to_string(entry.pixels.size()) + " bytes, " + std::to_string(differ) + " of them different";
        }
    }
    simulator_->lift(device);
    recorder_->waitFor(from, [&](const Entry& e) { return e.reader == reader.name && e.code == EVENT_FINGER_REMOVED; },
                       deadline());
    verdict("sim.image-bytes", problem);
}

bool Run::checkTwoDevices(Reader& first, Reader& second) {
    if (!acquireReader(second, "sim.two-devices", false)) return false;
    std::string problem;
    if (second.name == first.name) problem = "expected a name of its own for the second reader, saw \"" + first.name + "\" again";
    int32_t width = 0, height = 0;
    const Clock::time_point end = deadline();
    while (problem.empty() && imageSize(second.name, width, height) == CAPTURE_NOT_STARTED && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(20));
    second.width = width;
    second.height = height;
    if (problem.empty() && (width <= 0 || height <= 0))
        problem = "expected the second reader's device to open, saw no size";
    if (problem.empty() && reservedA(first.name) != CAPTURE_NOT_SUPPORTED)
        problem = "expected the first reader still found beside the second, saw it gone";
    if (problem.empty() && startCapture(second.name) != CAPTURE_OK)
        problem = "expected startCapture on the second reader to succeed";
    if (problem.empty()) {
        const size_t from = recorder_->size();
        placeForEvents(second, problem);
        if (problem.empty()) liftForEvents(second, problem);
        if (problem.empty())
            for (const Entry& entry : recorder_->since(from))
                if (entry.reader == first.name)
                    problem = "expected the second reader's finger to raise nothing on the first, saw " +
                              eventName(entry.code) + " on it";
    }
    verdict("sim.two-devices", problem);
    return true;
}

bool Run::checkStop(Reader& reader, std::vector<Reader*> attached) {
    const size_t bytes = size_t(reader.width) * size_t(reader.height);
    // No placement comes to end this wait, so it may be given time enough
    // to be waiting for sure when stop comes.
    Waiter waiter(module_, reader.name, 0, bytes);
    std::this_thread::sleep_for(STOP_WAITER_HEAD_START);
    const int32_t code = stopModule();
    const Clock::time_point stoppedAt = Clock::now();
    const size_t stoppedIndex = recorder_->size();
    const bool released = waiter.wait(stoppedAt + milliseconds(options_.timeoutMs));
    if (code != CAPTURE_OK)
        fail("capture.stop-releases", "expected stop to answer " + codeText(CAPTURE_OK) + ", saw " + codeText(code));
    else if (!released)
        fail("capture.stop-releases", "expected the waiting getImage to return once stop did, saw it still waiting " +
                                          std::to_string(options_.timeoutMs) + " ms later");
    else if (waiter.code() != CAPTURE_TIMEOUT)
        fail("capture.stop-releases", "expected the released getImage to answer " + codeText(CAPTURE_TIMEOUT) + ", saw " +
                                          codeText(waiter.code()));
    else
        pass("capture.stop-releases");
    if (!waiter.finish()) ++stuckThreads_;

    std::this_thread::sleep_for(QUIET_WINDOW);
    std::string problem;
    for (const Entry& entry : recorder_->since(stoppedIndex))
        if (problem.empty())
            problem = "expected no event after stop returned, saw " + eventName(entry.code) + " for \"" + entry.reader +
                      "\" " + std::to_string(std::chrono::duration_cast<milliseconds>(entry.at - stoppedAt).count()) +
                      " ms later";
    verdict("capture.quiet-after-stop", problem);

    const size_t from = recorder_->size();
    const int32_t again = startModule();
    if (again != CAPTURE_OK) {
        fail("module.rediscover", "expected start after stop to answer " + codeText(CAPTURE_OK) + ", saw " + codeText(again));
        return false;
    }
    problem.clear();
    for (Reader* each : attached) {
        const std::optional<size_t> added = waitEvent(from, EVENT_READER_ADDED, each->name);
        if (!added) {
            problem = "expected \"" + each->name + "\" announced again, saw no EVENT_READER_ADDED for it";
            break;
        }
        each->addedAt = *added;
    }
    verdict("module.rediscover", problem);
    return problem.empty();
}

void Run::checkRemoval(Reader& reader, Reader* other) {
    // The texts of this reader (the module's restart made it anew), to be
    // read again while its removal is handled.
    ReaderInfo lent{};
    tCurrentCall = "getReaderInfo";
    if (into([&] { return module_->getReaderInfo(reader.name.c_str(), &lent); }) == CAPTURE_OK)
        recorder_->lend(reader.name, lent);
    const size_t from = recorder_->size();
    const std::optional<size_t> removed = askAndWait(prompt(Action::Detach, reader.name), from, [&](const Entry& e) {
        return e.code == EVENT_READER_REMOVED && e.reader == reader.name;
    });
    if (!removed) {
        fail("removal.event", "expected EVENT_READER_REMOVED for \"" + reader.name + "\" within " +
                                  std::to_string(options_.timeoutMs) + " ms, saw none");
        skip("removal.names-gone", "the reader was not removed");
        skip("removal.others-unaffected", "the reader was not removed");
        return;
    }
    const std::optional<std::string> texts = recorder_->textsAtRemoval(reader.name);
    verdict("removal.event", !texts || texts->empty()
                                 ? ""
                                 : "expected the " + *texts + " text lent by getReaderInfo to read the same while "
                                   "EVENT_READER_REMOVED is handled, saw it changed");

    std::string problem;
    const int32_t found = reservedA(reader.name);
    ReaderInfo info{};
    tCurrentCall = "getReaderInfo";
    const int32_t infoCode = into([&] { return module_->getReaderInfo(reader.name.c_str(), &info); });
    if (found != CAPTURE_READER_NOT_FOUND || infoCode != CAPTURE_READER_NOT_FOUND)
        problem = "expected " + codeText(CAPTURE_READER_NOT_FOUND) + " for the removed name, saw " +
                  codeText(found != CAPTURE_READER_NOT_FOUND ? found : infoCode);
    verdict("removal.names-gone", problem);

    if (other == nullptr) {
        skip("removal.others-unaffected", simulator_ ? "there was no second reader" : noSimulator_);
        return;
    }
    problem.clear();
    if (reservedA(other->name) != CAPTURE_NOT_SUPPORTED) {
        problem = "expected \"" + other->name + "\" still found, saw it gone";
    } else {
        startCapture(other->name);
        placeForEvents(*other, problem);
        if (problem.empty()) liftForEvents(*other, problem);
    }
    verdict("removal.others-unaffected", problem);
}

void Run::checkEventThreads() {
    std::string problem;
    for (const Entry& entry : recorder_->since(0))
        if (entry.duringCall && problem.empty())
            problem = "expected every event on a plug-in thread, saw " + eventName(entry.code) + " for \"" +
                      entry.reader + "\" on the thread calling " + entry.duringWhat;
    verdict("events.threads", problem);
}

void Run::checkFromInside() {
    const std::map<int32_t, std::pair<int32_t, int32_t>> probes = recorder_->probes();
    std::string problem;
    std::string unseen;
    for (int32_t code : {EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED, EVENT_READER_REMOVED}) {
        auto found = probes.find(code);
        if (found == probes.end()) {
            unseen += (unseen.empty() ? "" : ", ") + eventName(code);
            continue;
        }
        if (problem.empty() && found->second.first != CAPTURE_WRONG_THREAD)
            problem = "expected stop inside " + eventName(code) + " to answer " + codeText(CAPTURE_WRONG_THREAD) +
                      ", saw " + codeText(found->second.first);
        if (problem.empty() && found->second.second != CAPTURE_ALREADY_STARTED)
            problem = "expected start inside " + eventName(code) + " to answer " + codeText(CAPTURE_ALREADY_STARTED) +
                      ", saw " + codeText(found->second.second);
    }
    if (!problem.empty())
        fail("events.from-inside", problem);
    else if (!unseen.empty())
        skip("events.from-inside", "no " + unseen + " arrived to call from");
    else
        pass("events.from-inside");
}

void Run::checkVendorFailure(Reader* attached) {
    if (!wanted("sim.vendor-failure")) return;
    if (started_) stopModule();
    std::string problem;
    const char* injected = nullptr;
    for (const char* operation : START_UP_OPERATIONS) {
        if (!simulator_->fail(operation, 1)) continue;  // not an operation of this library
        const size_t from = recorder_->size();
        const int32_t code = startModule();
        simulator_->fail(operation, 0);
        if (code == CAPTURE_OK) {
            stopModule();
            continue;
        }
        injected = operation;
        if (code != CAPTURE_ERROR) {
            problem = "expected start with " + std::string(operation) + " failing to answer " + codeText(CAPTURE_ERROR) +
                      ", saw " + codeText(code);
            break;
        }
        if (recorder_->size() != from) {
            problem = "expected a failed start to raise no event, saw one";
            break;
        }
        const int32_t again = startModule();
        if (again != CAPTURE_OK) {
            problem = "expected start after the failure to answer " + codeText(CAPTURE_OK) + ", saw " + codeText(again);
        } else if (attached != nullptr &&
                   !recorder_->waitFor(from, [](const Entry& e) { return e.code == EVENT_READER_ADDED; }, deadline())) {
            // Its name may differ: some brands number readers by their place
            // in the vendor's device list, which the removals have changed.
            problem = "expected the attached reader announced after the recovery, saw no EVENT_READER_ADDED";
        }
        break;
    }
    if (injected == nullptr)
        skip("sim.vendor-failure", "no operation of the simulated vendor library runs in the module's start");
    else
        verdict("sim.vendor-failure", problem);
}

}  // namespace

const std::vector<CheckInfo>& allChecks() { return kChecks; }

std::string promptText(const Prompt& prompt) {
    switch (prompt.action) {
        case Action::Attach: return "attach a reader";
        case Action::Place: return "place a finger on " + prompt.reader;
        case Action::Lift: return "lift it off " + prompt.reader;
        case Action::Detach: return "unplug " + prompt.reader;
    }
    return "";
}

namespace {

// Watches the run's calls into the plug-in from a thread of its own and
// reports the first that outlasts the limit.
class HangWatch {
public:
    HangWatch(const Options& options, const std::atomic<size_t>& progress) {
        if (!options.onHang) return;
        const milliseconds limit = milliseconds(2L * options.timeoutMs) + std::chrono::seconds(2);
        thread_ = std::thread([this, &options, &progress, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!ending_) {
                ended_.wait_for(lock, milliseconds(200));
                const int64_t since = gRunCallSince.load();
                if (since == 0 || Clock::now().time_since_epoch().count() - since <
                                      std::chrono::duration_cast<Clock::duration>(limit).count())
                    continue;
                const size_t next = std::min(progress.load(), kChecks.size() - 1);
                options.onHang({kChecks[next].name, Outcome::Fail,
                                std::string("expected ") + gRunCallName.load() + " to return, saw it blocked for " +
                                    std::to_string(limit.count()) + " ms"});
                return;
            }
        });
    }
    ~HangWatch() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }
    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;

private:
    std::mutex mutex_;  // guards ending_
    std::condition_variable ended_;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace

std::vector<CheckResult> runChecks(const Options& options) {
    if (options.interactive && options.person == nullptr)
        throw std::invalid_argument("an interactive run needs someone to prompt");
    std::lock_guard<std::mutex> lock(gRunMutex);
    Run run(options);
    tRunThread = true;
    gRunCallSince.store(0);
    std::vector<CheckResult> results;
    {
        HangWatch watch(options, run.progress());
        results = run.go();
    }
    tRunThread = false;
    return results;
}

}  // namespace olm::check
