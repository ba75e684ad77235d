// One run of the checks, its steps spread by concern: Conformance.cpp runs
// them in order and keeps the results; FileChecks.cpp, ModuleChecks.cpp,
// ReaderChecks.cpp, CaptureChecks.cpp and EventChecks.cpp hold the steps.
#ifndef OLM_CAPTURE_CONFORMANCE_RUN_H
#define OLM_CAPTURE_CONFORMANCE_RUN_H

#include <olm/CaptureInterface.h>
#include <olm/host/Simulator.h>
#include <olm/platform/Platform.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Conformance.h"
#include "ConformanceLimits.h"
#include "EventRecorder.h"
#include "SimulatedPerson.h"

namespace olm::check::detail {

// Every check in run order (allChecks).
extern const std::vector<CheckInfo> kChecks;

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
        if (library_ != nullptr && stuckThreads_ == 0) platform::freeLibrary(library_);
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
    // Who attaches readers and places fingers: the person of an interactive
    // run, else the simulated vendor library the plug-in uses. False, with
    // the reader checks skipped and the module stopped, when there is none.
    bool chooseWhoActs();
    bool checkFile();
    bool checkGetModules();
    bool checkModuleLifecycle();
    // Asks for a reader and waits for its arrival; fails check if none comes
    // and passes it when reportPass is set.
    bool acquireReader(Reader& reader, const char* check, bool reportPass);
    void checkReader(Reader& reader);
    // The capture checks in turn: false when a getImage did not return, and
    // the checks that need it were skipped.
    bool checkCapture(Reader& reader);
    void checkNotCapturing(const Reader& reader);
    void checkStartStop(const Reader& reader);
    void checkNullArguments(const Reader& reader);
    bool checkTimeout(const Reader& reader);
    void checkServedGetImage(const Reader& reader);
    void checkFingerEvents(Reader& reader);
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
        return recorder_->waitFor(
            from, [&](const Entry& e) { return e.code == code && e.reader == reader; }, deadline());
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
    std::string noSimulator_;                      // why the simulator-only checks are skipped
    std::pair<int32_t, int32_t> firstPair_{0, 0};  // the first USB pair listed
    bool started_ = false;
    size_t lastStart_ = 0;  // log index at the latest start of the module
    int stuckThreads_ = 0;
    std::atomic<size_t> progress_{0};  // index in run order of the first check not yet reported
};

}  // namespace olm::check::detail

#endif
