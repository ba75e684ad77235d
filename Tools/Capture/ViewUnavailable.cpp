// olm-capture view in a build without it (OLM_BUILD_VIEW off: on Windows,
// where Debian's cpp-httplib, a library built for Linux, cannot be linked).
// The command is there and says so.
#include <cstdio>

#include "Commands.h"

namespace olm::capture {

namespace {
const char* const VIEW_UNAVAILABLE_HELP =
    "Usage: olm-capture view\n"
    "\n"
    "Not available in this build: the view's web server (cpp-httplib) is not\n"
    "built for this system. Use watch or capture instead.\n";
}  // namespace

Command addViewCommand(CLI::App& app) {
    CLI::App* command = tools::addCommand(app, "view", "not available in this build", VIEW_UNAVAILABLE_HELP);
    command->allow_extras();
    return {command, [] {
                tools::printError(PROGRAM, "view is not available in this build (no web server for this system)");
                return EXIT_FAILED;
            }};
}

}  // namespace olm::capture
