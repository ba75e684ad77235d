// The view subcommand of olm-capture. Runs on the tool's main thread.
#ifndef OLM_CAPTURE_VIEW_COMMAND_H
#define OLM_CAPTURE_VIEW_COMMAND_H

#include "Commands.h"
#include "ViewServer.h"

namespace olm::capture {

// Loads the plug-ins, starts their modules and the server, prints the
// address, and on SIGINT or SIGTERM stops everything cleanly; returns 130 or
// 143 then. Errors throw.
int runView(const ViewOptions& options);

}  // namespace olm::capture

#endif
