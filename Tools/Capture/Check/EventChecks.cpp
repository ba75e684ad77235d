// The checks of how events are delivered: on the plug-in's threads only, and
// what stop and start answer when called from inside an event.
#include <map>

#include "ConformanceRun.h"

namespace olm::check::detail {

// Reports the first offending entry only. duringCall was read from a counter kept per thread, so
// an event raised on the plug-in's own thread does not count as inside a call, even while the
// run's thread is busy in one.
void Run::checkEventThreads() {
    std::string problem;
    for (const Entry& entry : recorder_->since(0))
        if (entry.duringCall && problem.empty())
            problem = "expected every event on a plug-in thread, saw " + eventName(entry.code) + " for \"" +
                      entry.reader + "\" on the thread calling " + entry.duringWhat;
    verdict("events.threads", problem);
}

// Judges the answers Recorder::probe kept, as (stop's code, start's code) per event kind. A wrong
// answer outranks a missing one: with a bad stop inside one kind and another kind never probed,
// the check fails. It is skipped only when all probed kinds answered well but some were unseen,
// and passes when all five were probed.
void Run::checkFromInside() {
    const std::map<int32_t, std::pair<int32_t, int32_t>> probes = recorder_->probes();
    std::string problem;
    std::string unseen;
    for (int32_t code :
         {EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED, EVENT_READER_REMOVED}) {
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

}  // namespace olm::check::detail
