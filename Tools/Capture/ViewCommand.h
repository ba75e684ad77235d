// The view subcommand of olm-capture. Runs on the tool's main thread.
#ifndef OLM_CAPTURE_VIEW_COMMAND_H
#define OLM_CAPTURE_VIEW_COMMAND_H

#include "CommandLine.h"
#include "ViewServer.h"

namespace olm::capture {

extern const char* const VIEW_HELP;

// Loads the plug-ins, starts their modules and the server, prints the
// address, and on SIGINT or SIGTERM stops everything cleanly. Returns the
// tool's exit status; errors throw.
int runView(const ViewOptions& options);
// The same from the command line: --plugin (repeated), --port, --listen.
int runViewCommand(const Options& options);

}  // namespace olm::capture

#endif
