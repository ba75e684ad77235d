// The fprint capture module: runs libfprint in a helper program it starts
// and owns (olm-fprint-helper, in the plug-in's own folder), so that neither
// GLib nor libfprint nor a driver's fault ever runs in the host's process,
// and keeps one FprintReader per device of the helper that can capture
// images. A helper that dies is the removal of its readers; the module then
// starts a new one, waiting longer while they keep dying.
#ifndef OLM_FPRINT_CAPTURE_MODULE_H
#define OLM_FPRINT_CAPTURE_MODULE_H

#include <chrono>
#include <cstdint>
#include <memory>

#include "FprintHelperLink.h"
#include "ModuleBase.h"

namespace olm::fprint {

// Readers are keyed by the helper's run (high half) and its device number
// (low half), so that a device of a restarted helper is a new reader.
//
// Thread affinity: as ModuleBase. start and stop (openVendorLibrary,
// closeVendorLibrary) on host threads; scanDevices, and the restarting of a
// helper that died, on the watch thread, which never overlaps them.
class FprintCaptureModule final : public ModuleBase<uint64_t> {
public:
    FprintCaptureModule();

protected:
    bool openVendorLibrary() override;
    bool closeVendorLibrary() override;
    bool scanDevices() override;

private:
    bool startHelper();

    // The plug-in's own folder, where its helper is, found when the module is
    // made (a host's first getModules): a plug-in loaded by a relative path
    // is still found after the host changes its current folder. Empty when
    // it could not be found. Read-only after construction. A fixed buffer,
    // not a string: the module is never destroyed, and must hold no heap.
    char folder_[4096] = {};

    // Shared with the readers of its run: a host call may still be inside a
    // stopped reader (stopCapture sends through the link) when the module's
    // stop ends the helper, so the last of them frees it.
    std::shared_ptr<HelperLink> link_;
    uint32_t run_ = 0;  // the helper's run, counted from 1
    std::chrono::steady_clock::time_point startedAt_{};
    std::chrono::steady_clock::time_point restartAt_{};
    std::chrono::milliseconds restartDelay_{0};
};

}  // namespace olm::fprint

#endif
