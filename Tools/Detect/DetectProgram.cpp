// olm-detect's entry point.
#include "Detect.h"

#include <olm/platform/Program.h>

// Passes the arguments as ProgramArguments holds them to detectMain and returns its status.
int main(int argc, char** argv) {
    olm::platform::ProgramArguments arguments(argc, argv);
    return olm::detect::detectMain(arguments.count(), arguments.values());
}
