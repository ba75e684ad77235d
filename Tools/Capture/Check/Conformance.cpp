// The runner of olm-capture check: the list of checks, the order of a run and
// the watch on calls that never return. The checks themselves live beside it,
// one file per concern.
#include "Conformance.h"

#include <olm/host/Plugin.h>
#include <olm/host/PluginFiles.h>
#include <olm/host/Simulator.h>
#include <olm/platform/Platform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ConformanceRun.h"

namespace olm::check {

namespace detail {

std::mutex gRunMutex;  // one run per process at a time

// The order counts: skipRest is given the name of a check to begin at, and HangWatch uses the
// run's progress as an index into this list to name the check under way. The flag is true for the
// checks that can only run with the simulator. The texts are what --list prints, so a changed
// promise must be changed here as well.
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
    {"removal.event", "an unplugged reader is announced with EVENT_READER_REMOVED, its texts readable meanwhile",
     false},
    {"removal.names-gone", "its name is no longer found once removed", false},
    {"removal.others-unaffected", "the other readers go on working", true},
    {"events.threads", "every event arrives on a plug-in thread, never inside a host call", false},
    {"events.from-inside", "stop and start from inside every kind of event answer as documented", false},
    {"sim.vendor-failure", "a vendor failure at start gives CAPTURE_ERROR, and the module recovers", true},
};

std::string codeText(int32_t code) { return std::string(host::resultName(code)) + " (" + std::to_string(code) + ")"; }

// A code that is none of the five still gets a text, such as "event 42", so a message can name an
// event nobody expected.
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

// Runs the groups in a fixed order, each building on the state the one before left: the module
// started, a reader attached, capture on. stopping() is asked between groups, so an interrupt lets
// the group under way finish and then leaves through endEarly(). Where a group fails in a way that
// leaves the next ones nothing to work on, the rest is skipped with the reason.
std::vector<CheckResult> Run::go() {
    if (!checkFile() || stopping() || !checkGetModules() || stopping()) return endEarly();
    recorder_ = std::make_unique<Recorder>(module_);
    // Published before checkModuleLifecycle starts the module, because events can arrive from then
    // on.
    gRecorder.store(recorder_.get());

    if (!checkModuleLifecycle()) {
        // An interrupt also makes the group answer false, so it is told apart first; otherwise the
        // skipped checks would blame the module's start.
        if (stopping()) return endEarly();
        skipRest("reader.added", "the module did not start");
        return results_;
    }
    if (stopping()) return endEarly();
    if (!chooseWhoActs()) return results_;

    // The probes stay armed from before the first reader arrives until after the removal;
    // checkEventThreads and checkFromInside follow once they are disarmed.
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
    // The capture checks size their buffers by width times height, so without a geometry none of
    // them can run. The module is running by now and is stopped before leaving.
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
    // Points at the locals first and second, which live until go() returns. The second joins only
    // if checkTwoDevices succeeded, and further down a size above 1 is what tells that it can be
    // used.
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

    // The checks before may have left the module stopped, so it is stopped here only if it still
    // runs.
    if (started_) stopModule();
    if (simulator_) simulator_->reset();
    // Starting at the first name covers the whole list, so that a check no path above has dealt
    // with is still accounted for.
    skipRest("file.exports", "not reached");
    return results_;
}

// Decides who attaches readers and places fingers for the rest of the run: the caller's person,
// who is not owned here, or one that drives the simulator, which the run owns. False means there
// is nobody to act; the remaining checks have then been skipped with the reason and the module
// stopped.
bool Run::chooseWhoActs() {
    // The module runs, so its vendor library is loaded: the simulator beside
    // the plug-in is driven only if it is that library.
    if (options_.interactive) {
        person_ = options_.person;
        noSimulator_ = "needs the simulated vendor library; an interactive run drives real readers";
    } else {
        // Begins with the reason that holds if nothing is found, and is replaced by a more exact
        // one as the search gets further.
        std::string why = "no simulated vendor library beside the plug-in (or in ../simulators)";
        const std::string simulatorPath = host::findSimulator(options_.plugin);
        if (!simulatorPath.empty()) {
            // A library that is not loaded yet cannot be the one the plug-in calls. Loading it
            // here would give a simulator whose readers the plug-in never sees.
            if (!platform::isLibraryLoaded(simulatorPath)) {
                why = "the simulated vendor library beside the plug-in is not the library it uses";
            } else {
                try {
                    simulator_ = std::make_unique<host::Simulator>(simulatorPath);
                    simulator_->reset();
                    simulatedPerson_ = std::make_unique<SimulatedPerson>(*simulator_);
                    person_ = simulatedPerson_.get();
                } catch (const host::Error& error) {
                    // The failure may come after simulator_ was set, from reset() for instance.
                    // Emptying it makes the test below treat this as no simulator, rather than go
                    // on with person_ unset.
                    simulator_.reset();
                    why = error.what();
                }
            }
        }
        if (!simulator_) {
            noSimulator_ = "needs the simulated vendor library: " + why;
            skipRest("reader.added", why + "; run with --interactive and a reader in hand");
            stopModule();
            return false;
        }
    }
    return true;
}

// Asks the person and waits up to the prompt's own time for an entry that matches, giving its
// index, or nothing when the time is up. The caller takes `from` before calling, so an event that
// arrives during the asking still counts. Each ask() is followed by answered(), also after a wait
// in vain, so the person can close the prompt.
std::optional<size_t> Run::askAndWait(const Prompt& prompt, size_t from,
                                      const std::function<bool(const Entry&)>& match) {
    person_->ask(prompt);
    const Clock::time_point end = Clock::now() + milliseconds(prompt.timeoutMs);
    // Handed to the wait to keep the countdown going. Part of a second counts as a whole one:
    // 14001 ms left are shown as 15.
    auto tick = [&] {
        const long left = long(std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
        person_->waiting(prompt, int((left + 999) / 1000));
    };
    std::optional<size_t> found = recorder_->waitFor(from, match, end, tick);
    person_->answered(prompt, found.has_value());
    return found;
}

}  // namespace detail

using namespace detail;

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
    // Without an onHang there is nobody to tell, so no thread is started. The thread keeps
    // references to the options and the progress, so both must outlive the watch.
    HangWatch(const Options& options, const std::atomic<size_t>& progress) {
        if (!options.onHang) return;
        // With the default of 15000 ms this gives 32000 ms, well beyond a single wait of the run,
        // so a call that is merely slow is not taken for one that hangs.
        const milliseconds limit = milliseconds(2L * options.timeoutMs) + std::chrono::seconds(2);
        thread_ = std::thread([this, &options, &progress, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!ending_) {
                // Wakes every 200 ms, or sooner when the destructor notifies. Waking for no reason
                // does no harm, since the loop tests everything again.
                ended_.wait_for(lock, milliseconds(200));
                // Zero means that no call is under way; otherwise it is the time the call began,
                // in the clock's own ticks, which is why the limit is converted to those below.
                const int64_t since = gRunCallSince.load();
                if (since == 0 || Clock::now().time_since_epoch().count() - since <
                                      std::chrono::duration_cast<Clock::duration>(limit).count())
                    continue;
                // The progress can stand one past the last check when all of them are done, so it
                // is held to the last valid index.
                const size_t next = std::min(progress.load(), kChecks.size() - 1);
                // Called on the watch's thread while the run's thread is still blocked in the
                // plug-in. The thread returns right after, so a run reports one such call at most.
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
            // The flag is set under the mutex, so the thread cannot test it, find it false and
            // then miss the notification before it begins to wait.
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

// Runs all checks on the calling thread and returns their results. An interactive run without a
// person is refused before the lock is taken, so it does not wait for another run to end first.
std::vector<CheckResult> runChecks(const Options& options) {
    if (options.interactive && options.person == nullptr)
        throw std::invalid_argument("an interactive run needs someone to prompt");
    // A second caller waits here. The recorder pointer and the start time of the current call are
    // kept once per process, and two runs would overwrite each other's.
    std::lock_guard<std::mutex> lock(gRunMutex);
    Run run(options);
    tRunThread = true;
    // Clears a start time an earlier run may have left, which the watch would otherwise take for a
    // call blocked since then.
    gRunCallSince.store(0);
    std::vector<CheckResult> results;
    {
        // The watch reads the run's progress, so it is declared after the run and ends with this
        // block: its thread is joined before the results are handed back.
        HangWatch watch(options, run.progress());
        results = run.go();
    }
    tRunThread = false;
    return results;
}

}  // namespace olm::check
