#include "StartedModules.h"

#include <olm/platform/Platform.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace olm {

namespace {

struct Started {
    std::mutex mutex;  // guards modules
    std::vector<CaptureModule*> modules;
};

std::atomic<bool> exiting{false};

// Made before the exit handler is registered, so destroyed after it ran.
Started& started() {
    static Started state;
    return state;
}

void stopStartedModules() {
    if (platform::processIsEnding()) return;
    exiting.store(true);
    std::vector<CaptureModule*> modules;
    {
        std::lock_guard<std::mutex> lock(started().mutex);
        modules = started().modules;
    }
    // stop takes each module out of the list; from one of the plug-in's own
    // threads (exit called inside an event) it is refused and changes nothing.
    for (CaptureModule* module : modules) module->stop();
}

// Its destruction is the exit handler: a static object of this binary, so
// that it runs at exit and at unload (when nothing is started, since a
// started plug-in holds itself loaded), in the reverse order of
// construction, as the compiler registers every static object.
struct StopAtExit {
    ~StopAtExit() { stopStartedModules(); }
};

}  // namespace

void moduleStarted(CaptureModule* module) {
    Started& state = started();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.modules.push_back(module);
    }
    // Made at the first start, after the vendor library and its static
    // objects were loaded: destroyed, and so run, before them.
    static StopAtExit stopAtExit;
}

bool stoppingAtExit() { return exiting.load(); }

void moduleStopped(CaptureModule* module) {
    Started& state = started();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.modules.erase(std::remove(state.modules.begin(), state.modules.end(), module), state.modules.end());
}

}  // namespace olm
