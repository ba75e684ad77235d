// olm-capture check: loads a plug-in file as a host would and checks, step by
// step, what a host relies on: its exports and module-info list, getModules,
// the module's start and stop, its readers' names, texts and geometry, the
// capture codes, finger events and getImage, the threads events arrive on,
// and the removal of a reader. Nothing here knows a brand: everything comes
// from what the plug-in says of itself.
//
// Someone has to attach readers and place fingers. Where the plug-in's
// simulated vendor library lies beside it, the simulator does, unattended,
// and the checks only a simulator allows run too. Otherwise (or when asked
// to) a Person is prompted and the simulator-only checks are skipped.
//
// Thread affinity: runChecks and runCheckCommand run on one host thread and
// block it until the run is over. One run at a time per process: the plug-in
// callback carries no context, so a run owns the process's one recorder.
#ifndef OLM_CAPTURE_CONFORMANCE_H
#define OLM_CAPTURE_CONFORMANCE_H

#include <functional>
#include <string>
#include <vector>

namespace olm::check {

enum class Outcome { Pass, Fail, Skip };

struct CheckResult {
    std::string name;  // "capture.timeout"
    Outcome outcome = Outcome::Pass;
    std::string detail;  // Fail: what was expected, what was seen; Skip: why
};

struct CheckInfo {
    const char* name;
    const char* summary;  // one line: what it promises the host
    bool simulatorOnly;   // needs the simulated vendor library to drive devices
};

// Every check, in the order of a run.
const std::vector<CheckInfo>& allChecks();

// What a person (or the simulator standing in for one) is asked to do.
enum class Action { Attach, Place, Lift, Detach };

struct Prompt {
    Action action = Action::Attach;
    std::string reader;  // the reader concerned; empty for Attach
    int timeoutMs = 0;   // how long the run waits for it to be done
};

// "attach a reader", "place a finger on Nitgen NTG_1", "lift it off ...",
// "unplug ...".
std::string promptText(const Prompt& prompt);

// Who attaches readers and places fingers. Called on the run's thread only.
class Person {
public:
    virtual ~Person() = default;
    // Asked to act; the run then waits for the plug-in to show it.
    virtual void ask(const Prompt& prompt) = 0;
    // About once a second while the run waits for the prompt: seconds left.
    virtual void waiting(const Prompt& prompt, int secondsLeft) {
        (void)prompt;
        (void)secondsLeft;
    }
    // The wait is over: done, or the time ran out.
    virtual void answered(const Prompt& prompt, bool done) {
        (void)prompt;
        (void)done;
    }
    // The reader that arrived after the latest Attach prompt.
    virtual void readerArrived(const std::string& fullName) { (void)fullName; }
};

struct Options {
    std::string plugin;             // path of the plug-in file
    bool interactive = false;       // prompt the person, never drive a simulator
    Person* person = nullptr;       // interactive: who is prompted (required)
    std::vector<std::string> only;  // checks or groups ("capture") to report; empty: all
    int timeoutMs = 15000;          // each wait for the plug-in or the person
    // Each result as soon as it is known, in run order.
    std::function<void(const CheckResult&)> onResult;
    // Called once, on a thread of the run's own, when a call into the plug-in
    // from the run's thread has not returned within 2 x timeoutMs + 2 s: the
    // check in progress and what blocked. The run cannot go on; the caller
    // reports and ends the process. Without it the run waits.
    std::function<void(const CheckResult&)> onHang;
    // Asked on the run's thread after each step (a check or a few that build
    // on one another): true ends the run there, with the module stopped and
    // the checks not yet run left unreported.
    std::function<bool()> stopRequested;
};

// Runs the checks and returns the results of those reported. Throws
// std::invalid_argument for a name in only that is no check or group.
std::vector<CheckResult> runChecks(const Options& options);

// The command line's options of olm-capture check.
struct CommandOptions {
    std::string plugin;  // a path, or a brand word looked up in the tool's folders
    bool interactive = false;
    std::vector<std::string> only;
    bool list = false;
    bool json = false;
    int timeoutMs = 15000;
};

// Prints each result as a line (PASS name / FAIL name: ... / SKIP name: ...)
// or, with json, as one JSON object per line, then the summary; returns 0
// when nothing failed, 1 otherwise. Ctrl-C (SIGINT) or SIGTERM lets the step
// under way finish, then prints the summary and an interrupted line or
// record and returns 130 or 143; a second one ends the process at once. Prompts and countdowns of an interactive
// run go to standard error. Throws std::invalid_argument for a wrong --only.
int runCheckCommand(const CommandOptions& options, const std::vector<std::string>& pluginFolders);

}  // namespace olm::check

#endif
