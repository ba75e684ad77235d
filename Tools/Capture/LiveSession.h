// The subcommands that run a plug-in's module: watch and capture. Each loads
// the plug-in, drives its simulated reader where there is one, starts the
// module, prints its events as they arrive and stops it cleanly, also on
// Ctrl-C. Run on the tool's main thread.
#ifndef OLM_CAPTURE_LIVE_SESSION_H
#define OLM_CAPTURE_LIVE_SESSION_H

#include "CommandLine.h"

namespace olm::capture {

// The options both subcommands take, besides their own.
extern const std::set<std::string> SESSION_VALUED_OPTIONS;
extern const std::set<std::string> SESSION_FLAGS;

// Each returns the tool's exit status; errors throw (olm::host::Error for the
// plug-in and the simulator, UsageError for the command line, std::runtime_error
// for the rest), after the module has been stopped.
int runWatch(const Options& options);
int runCapture(const Options& options);

}  // namespace olm::capture

#endif
