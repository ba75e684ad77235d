// The checks of the module's start and stop: the codes they answer, what stop
// releases and silences, the readers announced again after a restart, and the
// recovery from a vendor library's failure at start.
#include <chrono>
#include <thread>

#include "ConformanceRun.h"
#include "ImageWaiter.h"

namespace olm::check::detail {

// The sequence is the test, since each expected code depends on the state the step before left
// behind. A failed first start or restart returns false, as the checks that follow need a started
// module; the other mismatches are only recorded. On success the module is left started.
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

// Needs a started module and a reader whose width and height are known, as they size the waiter's
// buffer. On success the module is started again, and false means that it did not start or that a
// reader was not announced.
bool Run::checkStop(Reader& reader, std::vector<Reader*> attached) {
    const size_t bytes = size_t(reader.width) * size_t(reader.height);
    // No placement comes to end this wait, so it may be given time enough
    // to be waiting for sure when stop comes.
    ImageWaiter waiter(module_, reader.name, 0, bytes);
    std::this_thread::sleep_for(STOP_WAITER_HEAD_START);
    const int32_t code = stopModule();
    const Clock::time_point stoppedAt = Clock::now();
    // Taken after stop returned, so events delivered while it was running are not held against it.
    // With 12 events logged by now, the quiet check looks at index 12 and onwards.
    const size_t stoppedIndex = recorder_->size();
    const bool released = waiter.wait(stoppedAt + milliseconds(options_.timeoutMs));
    if (code != CAPTURE_OK)
        fail("capture.stop-releases", "expected stop to answer " + codeText(CAPTURE_OK) + ", saw " + codeText(code));
    else if (!released)
        fail("capture.stop-releases", "expected the waiting getImage to return once stop did, saw it still waiting " +
                                          std::to_string(options_.timeoutMs) + " ms later");
    else if (waiter.code() != CAPTURE_TIMEOUT)
        fail("capture.stop-releases", "expected the released getImage to answer " + codeText(CAPTURE_TIMEOUT) +
                                          ", saw " + codeText(waiter.code()));
    else
        pass("capture.stop-releases");
    // A thread still inside getImage cannot be joined without hanging the run, so finish detaches
    // it and it is counted. The state it writes to is shared and outlives the waiter.
    if (!waiter.finish()) ++stuckThreads_;

    // Gives a late event time to arrive before the log is read.
    std::this_thread::sleep_for(QUIET_WINDOW);
    std::string problem;
    for (const Entry& entry : recorder_->since(stoppedIndex))
        if (problem.empty())
            problem = "expected no event after stop returned, saw " + eventName(entry.code) + " for \"" + entry.reader +
                      "\" " + std::to_string(std::chrono::duration_cast<milliseconds>(entry.at - stoppedAt).count()) +
                      " ms later";
    verdict("capture.quiet-after-stop", problem);

    // Taken before start, so that readers announced while start is still running are found too.
    const size_t from = recorder_->size();
    const int32_t again = startModule();
    if (again != CAPTURE_OK) {
        fail("module.rediscover",
             "expected start after stop to answer " + codeText(CAPTURE_OK) + ", saw " + codeText(again));
        return false;
    }
    problem.clear();
    for (Reader* each : attached) {
        const std::optional<size_t> added = waitEvent(from, EVENT_READER_ADDED, each->name);
        if (!added) {
            problem = "expected \"" + each->name + "\" announced again, saw no EVENT_READER_ADDED for it";
            break;
        }
        // The old index points before the restart, so it is replaced by that of the new
        // announcement. The first reader that stays away ends the loop, and those after it keep
        // their old index.
        each->addedAt = *added;
    }
    verdict("module.rediscover", problem);
    return problem.empty();
}

// Looks for an operation whose failure makes start fail, then judges that failure and the recovery
// from it. The first such operation settles the verdict and the rest are not tried. With no
// attached reader, the recovery is judged by start's code alone.
void Run::checkVendorFailure(Reader* attached) {
    if (!wanted("sim.vendor-failure")) return;
    if (started_) stopModule();
    std::string problem;
    const char* injected = nullptr;
    for (const char* operation : START_UP_OPERATIONS) {
        if (!simulator_->fail(operation, 1)) continue;  // not an operation of this library
        const size_t from = recorder_->size();
        const int32_t code = startModule();
        // Withdrawn right after the attempt, whatever it answered, so that the recovery start
        // below is not made to fail as well.
        simulator_->fail(operation, 0);
        // Start did not depend on this operation. The module is stopped again because the next
        // attempt has to begin from a stopped one.
        if (code == CAPTURE_OK) {
            stopModule();
            continue;
        }
        injected = operation;
        if (code != CAPTURE_ERROR) {
            problem = "expected start with " + std::string(operation) + " failing to answer " +
                      codeText(CAPTURE_ERROR) + ", saw " + codeText(code);
            break;
        }
        // Even a reader announced before the failure struck counts, since the index was taken
        // ahead of start.
        if (recorder_->size() != from) {
            problem = "expected a failed start to raise no event, saw one";
            break;
        }
        const int32_t again = startModule();
        if (again != CAPTURE_OK) {
            problem = "expected start after the failure to answer " + codeText(CAPTURE_OK) + ", saw " + codeText(again);
        } else if (attached != nullptr &&
                   !recorder_->waitFor(
                       from, [](const Entry& e) { return e.code == EVENT_READER_ADDED; }, deadline())) {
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

}  // namespace olm::check::detail
