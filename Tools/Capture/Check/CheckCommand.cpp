// olm-capture check: its command line. The checks and their report live in
// Conformance.h.
#include <stdexcept>

#include <olm/BrandTable.h>

#include "Commands.h"
#include "Conformance.h"

namespace olm::capture {

namespace {

// The text repeats facts the code holds elsewhere: the range of actions in promptText, the limit
// of twice the time-out and 2 s in HangWatch, the names in kChecks' groups. A change there has to
// be made here too. OLM_BRAND_WORDS is joined to its neighbours as a string literal, so it must
// expand to one.
const char* const CHECK_HELP =
    "Usage: olm-capture check --plugin P [--interactive] [--only NAME,...] [--list]\n"
    "                         [--json] [--timeout S]\n"
    "\n"
    "Loads the plug-in as a host does and checks, step by step, what a host relies\n"
    "on: its exports and module-info list, getModules, the module's start and stop,\n"
    "its readers' names, texts and geometry, the capture codes, finger events and\n"
    "getImage, the threads events arrive on, and the removal of a reader. Prints\n"
    "one line per check, PASS name, FAIL name: what was expected, what was seen,\n"
    "or SKIP name: why, and last N passed, M failed, K skipped.\n"
    "\n"
    "Where the plug-in's simulated vendor library lies beside it and is the library\n"
    "it uses, the simulator attaches the readers and places the fingers, and the\n"
    "checks only a simulator allows run too. Otherwise give --interactive and\n"
    "follow the prompts with a real reader.\n"
    "\n"
    "Options:\n"
    "  --plugin P      a path, or " OLM_BRAND_WORDS
    "\n"
    "  --interactive   prompt for each action (attach a reader, place a finger,\n"
    "                  lift it, unplug it) on standard error with a countdown;\n"
    "                  the simulator is not driven and its checks are skipped\n"
    "  --only NAMES    report only these checks or groups, separated by commas\n"
    "                  (the steps they build on still run)\n"
    "  --list          list the checks and what each promises, and exit\n"
    "  --json          one JSON object per line on standard output: a start\n"
    "                  record, one {\"event\":\"check\",\"check\":..,\"result\":\"pass\"|\n"
    "                  \"fail\"|\"skip\",\"detail\":..} per check (detail: for a pass\n"
    "                  what held, as --list gives it; else as on the line), a last\n"
    "                  {\"event\":\"summary\",\"plugin\":..,\"passed\":..,\"failed\":..,\n"
    "                  \"skipped\":..}; with --interactive, each prompt also as\n"
    "                  {\"event\":\"prompt\",\"action\":\"attach\"|\"place\"|\"lift\"|\n"
    "                  \"unplug\",\"reader\":..,\"text\":..,\"seconds\":..}\n"
    "  --timeout S     how long each wait for the plug-in or the person lasts, in\n"
    "                  seconds or with a unit (\"500ms\"; default 15); a call into\n"
    "                  the plug-in that has not returned in twice that and 2 s\n"
    "                  fails and ends the run\n"
    "\n"
    "Ctrl-C (SIGINT) or SIGTERM lets the checks under way finish (a step of a few\n"
    "checks that build on one another), stops the module, prints the summary and\n"
    "\"interrupted by SIGINT: no check after NAME was run\" (with --json an\n"
    "{\"event\":\"interrupted\",\"signal\":..,\"status\":..,\"last\":..} record); a\n"
    "second one ends the run at once.\n"
    "\n"
    "Exit status: 0 when no check failed, 1 when one did or on an error, 2 for a\n"
    "wrong command line, 130 when stopped by Ctrl-C (SIGINT), 143 by SIGTERM.\n";

}  // namespace

// Declares the options and returns the command with the action to run once the line has been
// parsed. The parser writes into the options after this function has returned, so they live in
// shared pointers, and the action's copies keep them alive until it has run.
Command addCheckCommand(CLI::App& app) {
    auto options = std::make_shared<check::CommandOptions>();
    CLI::App* command = tools::addCommand(app, "check", "check a plug-in against the host contract", CHECK_HELP);
    CLI::Option* list = command->add_flag("--list", options->list);
    // Not marked as required, because --list works without a plug-in; the action below asks for it
    // when --list is absent. Giving both is refused while parsing.
    command->add_option("-p,--plugin", options->plugin)->check(tools::notEmpty())->excludes(list);
    command->add_flag("--interactive", options->interactive);
    // One argument can hold several names: "reader.name,capture.events" arrives as two entries,
    // and each must not be empty.
    command->add_option("--only", options->only)->delimiter(',')->check(tools::notEmpty());
    command->add_flag("--json", options->json);
    // The option is read in seconds but kept in milliseconds. Starting from the present value
    // means that leaving --timeout out changes nothing: 15000 becomes 15.0 and then 15000 again.
    auto timeoutSeconds = std::make_shared<double>(options->timeoutMs / 1000.0);
    command->add_option("-t,--timeout", *timeoutSeconds)->transform(tools::secondsFrom(0.1, 3600));
    return {command, [options, timeoutSeconds] {
                // Adds a half before cutting off the fraction, so the value is rounded. 1.005 s
                // times 1000 comes out just below 1005 in floating point; a plain cast would give
                // 1004.
                options->timeoutMs = static_cast<int>(*timeoutSeconds * 1000 + 0.5);
                if (!options->list && options->plugin.empty())
                    throw UsageError("check needs --plugin PATH or --plugin BRAND (see olm-capture check --help)");
                try {
                    return check::runCheckCommand(*options, defaultPluginFolders());
                } catch (const std::invalid_argument& error) {
                    // A std::invalid_argument from the run is shown as a wrong command line, with
                    // the option's name in front. Other exceptions pass through to the caller.
                    throw UsageError(std::string("--only: ") + error.what());
                }
            }};
}

}  // namespace olm::capture
