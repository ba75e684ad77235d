#include "FprintCaptureModule.h"

#include <olm/platform/Platform.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "FprintReader.h"
#include "FprintSupportedDevices.h"
#include "PluginEntry.h"

namespace olm::fprint {

namespace {

// The device list is the helper's, kept in memory: a pass costs a lock and
// a comparison, so the loop looks often and arrivals show at once.
constexpr WatchTiming kTiming = {100, 500, 0};
// A helper that died is started again after this, doubling while helpers
// keep dying within HELPER_SETTLED of their start.
constexpr std::chrono::milliseconds RESTART_FIRST{1000};
constexpr std::chrono::milliseconds RESTART_MAX{30000};
constexpr std::chrono::seconds HELPER_SETTLED{10};

uint64_t keyOf(uint32_t run, uint32_t device) { return uint64_t(run) << 32 | device; }

void noteHelper() {}  // an address in the plug-in, to find its folder

}  // namespace

FprintCaptureModule::FprintCaptureModule() : ModuleBase(MODULE_NAME, kTiming) {
    const std::string folder = platform::folderOfBinaryContaining(reinterpret_cast<const void*>(&noteHelper));
    if (folder.size() < sizeof folder_) folder.copy(folder_, folder.size());
}

bool FprintCaptureModule::startHelper() {
    if (folder_[0] == '\0') return false;
    auto link = std::make_shared<HelperLink>();
    std::string error;
    if (!link->start(platform::joinPath(folder_, HELPER_FILE_NAME), error)) {
        std::fprintf(stderr, "olm fprint plug-in: cannot start its helper: %s\n", error.c_str());
        return false;
    }
    link_ = std::move(link);
    ++run_;
    startedAt_ = std::chrono::steady_clock::now();
    return true;
}

bool FprintCaptureModule::openVendorLibrary() {
    restartDelay_ = std::chrono::milliseconds(0);
    return startHelper();
}

bool FprintCaptureModule::closeVendorLibrary() {
    if (link_) link_->stop();
    link_.reset();
    return true;
}

bool FprintCaptureModule::scanDevices() {
    // Whether the helper runs is read before its list: a helper that dies in
    // between must not leave its readers behind with a link that is gone.
    const bool alive = link_ && link_->alive();
    std::vector<DeviceEntry> listed;
    if (alive && !link_->devices(listed)) return true;  // its first listing is not complete yet
    if (!alive) listed.clear();

    // Removals first: every reader of another run, or of a device the helper
    // no longer lists (none, once it has gone).
    for (uint64_t key : registeredKeys()) {
        const bool current = uint32_t(key >> 32) == run_ &&
                             std::any_of(listed.begin(), listed.end(),
                                         [key](const DeviceEntry& entry) { return entry.id == uint32_t(key); });
        if (!current) readerRemoved(key);
    }

    if (!alive) {
        const auto now = std::chrono::steady_clock::now();
        if (link_) {
            std::fprintf(stderr, "olm fprint plug-in: its helper ended; its readers are removed\n");
            link_->stop();
            link_.reset();
            restartDelay_ = now - startedAt_ >= HELPER_SETTLED || restartDelay_.count() == 0
                                ? RESTART_FIRST
                                : std::min(RESTART_MAX, 2 * restartDelay_);
            restartAt_ = now + restartDelay_;
        }
        if (now < restartAt_) return true;
        return startHelper();
    }

    for (const DeviceEntry& entry : listed) {
        if (!entry.canCapture) continue;  // a matching-only device is no reader
        const uint64_t key = keyOf(run_, entry.id);
        if (findReaderByKey(key)) continue;
        const int32_t number = freeReaderNumber(READER_PREFIX, 0);
        readerAdded(key, std::make_unique<FprintReader>(number, entry, link_));
    }
    return true;
}

}  // namespace olm::fprint

OLM_CAPTURE_PLUGIN(olm::fprint::FprintCaptureModule, kSupportedDevices)
