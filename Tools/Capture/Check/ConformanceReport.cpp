// olm-capture check as a command: finds the plug-in, prompts the person at
// the console in an interactive run, and prints the results as lines or JSON.
#include <unistd.h>

#include <olm/host/PluginFiles.h>
#include <olm/platform/Program.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

#include "CommandLine.h"
#include "Conformance.h"
#include "JsonLines.h"

namespace olm::check {

namespace {

// Gives the word for the "action" field of a JSON prompt record; Detach becomes "unplug", as in
// the prompt's text. The switch has no default, so a compiler can warn when an Action is added
// without a word. The empty string after it is for a value outside the enum.
const char* actionWord(Action action) {
    switch (action) {
        case Action::Attach: return "attach";
        case Action::Place: return "place";
        case Action::Lift: return "lift";
        case Action::Detach: return "unplug";
    }
    return "";
}

// Someone at the reader, prompted on standard error, with the seconds left
// counted down in place on a terminal and every few seconds elsewhere; with
// JSON output each prompt is also a record, for a rig that acts on them. The
// run's thread only.
class ConsolePerson final : public Person {
public:
    // Looks at standard error rather than standard output, because prompts and countdown go there:
    // sending the results to a file leaves the countdown in place.
    explicit ConsolePerson(tools::JsonLines* json) : json_(json), terminal_(isatty(STDERR_FILENO) != 0) {}

    void ask(const Prompt& prompt) override {
        if (json_ != nullptr) {
            tools::Record fields;
            fields["action"] = actionWord(prompt.action);
            fields["reader"] = prompt.reader;
            fields["text"] = promptText(prompt);
            fields["seconds"] = seconds(prompt.timeoutMs);
            json_->write("prompt", fields);
        }
        const std::string text = "  >> " + promptText(prompt);
        if (terminal_) {
            std::fprintf(stderr, "%s (%d s) ", text.c_str(), seconds(prompt.timeoutMs));
        } else {
            std::fprintf(stderr, "%s (within %d s)\n", text.c_str(), seconds(prompt.timeoutMs));
        }
        std::fflush(stderr);
        // The prompt has just shown this number, so a first call of waiting with the same one
        // prints nothing.
        lastShown_ = seconds(prompt.timeoutMs);
    }
    void waiting(const Prompt& prompt, int secondsLeft) override {
        if (secondsLeft == lastShown_) return;
        lastShown_ = secondsLeft;
        if (terminal_) {
            // The carriage return redraws the prompt over itself. The four spaces wipe what a
            // longer number left behind, as when 10 becomes 9, and the backspaces bring the cursor
            // back to the closing bracket.
            std::fprintf(stderr, "\r  >> %s (%d s)    \b\b\b\b", promptText(prompt).c_str(), secondsLeft);
        } else if (secondsLeft % 5 == 0) {
            // A log gets only multiples of five: with 15000 ms, ask prints 15 and the lines that
            // can follow are 10, 5 and 0.
            std::fprintf(stderr, "     %d s left\n", secondsLeft);
        }
        std::fflush(stderr);
    }
    void answered(const Prompt& prompt, bool done) override {
        if (terminal_) std::fprintf(stderr, "\r  >> %s", promptText(prompt).c_str());
        std::fprintf(stderr, "%s%s\n", terminal_ ? ": " : "     ", done ? "done" : "time is up");
        std::fflush(stderr);
    }

private:
    // Rounds up, so a short wait is not shown as 0 s: 1 ms gives 1, 1500 gives 2, 15000 gives 15.
    static int seconds(int ms) { return (ms + 999) / 1000; }

    tools::JsonLines* const json_;  // null without --json
    const bool terminal_;
    int lastShown_ = 0;
};

const char* outcomeWord(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pass: return "pass";
        case Outcome::Fail: return "fail";
        case Outcome::Skip: return "skip";
    }
    return "";
}

// A name that is not in allChecks gives an empty string, not an error.
std::string summaryOf(const std::string& name) {
    for (const CheckInfo& check : allChecks())
        if (name == check.name) return check.summary;
    return std::string();
}

// Flushes after each line, so that a pipe sees a result when it is known and nothing is left in
// the buffer if onHang ends the process with _exit.
void printLine(const std::string& text) {
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace

int runCheckCommand(const CommandOptions& options, const std::vector<std::string>& pluginFolders) {
    std::unique_ptr<tools::JsonLines> json;
    if (options.json) json = std::make_unique<tools::JsonLines>(stdout, "olm-capture", "check");
    // Listing returns before findPlugin, so it works without any plug-in.
    if (options.list) {
        for (const CheckInfo& check : allChecks()) {
            if (json) {
                tools::Record fields;
                fields["check"] = check.name;
                fields["summary"] = check.summary;
                fields["simulator"] = check.simulatorOnly;
                json->write("check-info", fields);
            } else {
                std::printf("%-28s %s%s\n", check.name, check.summary, check.simulatorOnly ? " (simulator)" : "");
            }
        }
        std::fflush(stdout);
        return 0;
    }
    Options run;
    run.plugin = host::findPlugin(options.plugin, pluginFolders);
    run.interactive = options.interactive;
    run.only = options.only;
    run.timeoutMs = options.timeoutMs;
    // Borrows the JSON writer, which is declared earlier and so outlives it; the pointer is null
    // without --json.
    ConsolePerson console(json.get());
    if (options.interactive) {
        run.person = &console;
        std::fprintf(stderr, "checking %s with a reader in hand: do what each prompt asks before its time is up\n",
                     run.plugin.c_str());
    }
    // Counts only what runChecks reports: with --only, checks left out appear in no total.
    int passed = 0, failed = 0, skipped = 0;
    run.onResult = [&](const CheckResult& result) {
        passed += result.outcome == Outcome::Pass;
        failed += result.outcome == Outcome::Fail;
        skipped += result.outcome == Outcome::Skip;
        if (json) {
            tools::Record fields;
            fields["check"] = result.name;
            fields["result"] = outcomeWord(result.outcome);
            // A pass says what was found to hold: the check's promise.
            fields["detail"] = result.detail.empty() ? summaryOf(result.name) : result.detail;
            json->write("check", fields);
        } else if (result.outcome == Outcome::Pass) {
            printLine("PASS " + result.name);
        } else {
            printLine(std::string(result.outcome == Outcome::Fail ? "FAIL " : "SKIP ") + result.name + ": " +
                      result.detail);
        }
    };
    // Reads the counters when called, so the normal end, an interruption and a hang each print the
    // totals reached by then.
    auto summary = [&] {
        if (json) {
            tools::Record fields;
            fields["plugin"] = run.plugin;
            fields["passed"] = passed;
            fields["failed"] = failed;
            fields["skipped"] = skipped;
            json->write("summary", fields);
        } else {
            printLine(std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
                      std::to_string(skipped) + " skipped");
        }
    };
    // A call that never returns leaves a plug-in thread that cannot be
    // stopped: report it with what came before, and end the process.
    run.onHang = [&](const CheckResult& result) {
        // Goes through onResult first, so that the blocked check is printed and counted before the
        // totals.
        run.onResult(result);
        summary();
        std::fflush(stderr);
        // Unlike exit, _exit runs no destructors or exit handlers, which could wait for the
        // blocked call; it does not flush stdio either.
        _exit(1);
    };
    // Ctrl-C or SIGTERM: the step under way finishes (its checks are
    // reported), then the summary and the interruption; a second ends the
    // process at once.
    std::atomic<int> interruption{0};
    platform::InterruptWatch interrupts(
        [&interruption](int signal) {
            int none = 0;
            // Only the first signal is kept: after SIGINT, a later SIGTERM finds a non-zero value
            // and changes nothing, so the status stays 130. A failed exchange overwrites none,
            // hence a fresh local each time.
            if (!interruption.compare_exchange_strong(none, signal)) return;
            std::fprintf(stderr, "olm-capture check: stopping after the checks under way (again to stop at once)\n");
            std::fflush(stderr);
        },
        [](int signal) { return signal == SIGTERM ? tools::EXIT_TERMINATED : tools::EXIT_INTERRUPTED; });
    // Asked only between steps, so a step waiting for a finger still runs to its end or its
    // time-out.
    run.stopRequested = [&interruption] { return interruption.load() != 0; };
    const std::vector<CheckResult> results = runChecks(run);
    summary();
    // An interruption takes precedence over the result: the status is 130 or 143 even when checks
    // have failed.
    if (const int signal = interruption.load()) {
        const int status = signal == SIGTERM ? tools::EXIT_TERMINATED : tools::EXIT_INTERRUPTED;
        // The last check reported, which with --only need not be the last one carried out; empty
        // when the run ended before any result.
        const std::string last = results.empty() ? std::string() : results.back().name;
        const char* name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
        if (json) {
            tools::Record fields;
            fields["signal"] = name;
            fields["status"] = status;
            fields["last"] = last.empty() ? tools::Record() : tools::Record(last);
            json->write("interrupted", fields);
        } else {
            printLine(std::string("interrupted by ") + name + ": " +
                      (last.empty() ? std::string("no check was run") : "no check after " + last + " was run"));
        }
        return status;
    }
    // Skipped checks do not count against the plug-in: a run with 5 passed, 0 failed and 20
    // skipped returns 0.
    return failed == 0 ? 0 : 1;
}

}  // namespace olm::check
