// olm-detect as a function: olm-detect's own main and olm-capture detect run
// it in their process. Main thread only.
#ifndef OLM_TOOLS_DETECT_H
#define OLM_TOOLS_DETECT_H

namespace olm::detect {

// Runs olm-detect with a program's arguments (argv[0] its name, the texts
// UTF-8) and returns its exit status; everything it prints goes to standard
// output and standard error as olm-detect's would.
int detectMain(int argc, char** argv);

}  // namespace olm::detect

#endif
