// olm-detect's entry point.
#include "Detect.h"

#include "Platform.h"

int main(int argc, char** argv) {
    olm::tools::ProgramArguments arguments(argc, argv);
    return olm::detect::detectMain(arguments.count(), arguments.values());
}
