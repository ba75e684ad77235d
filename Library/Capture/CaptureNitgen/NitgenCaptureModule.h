// The Nitgen capture module: brings the vendor library up and down and, on
// its watch thread, enumerates the attached devices at most every 30 ms,
// keeping one NitgenReader per listed device id. The module's library handle
// serves the enumeration only; each reader opens a handle of its own.
#ifndef OLM_NITGEN_CAPTURE_MODULE_H
#define OLM_NITGEN_CAPTURE_MODULE_H

#include "ModuleBase.h"
#include "NitgenVendor.h"

namespace olm::nitgen {

// Thread affinity as ModuleBase: openVendorLibrary and closeVendorLibrary on
// the host thread in start and stop, scanDevices on the watch thread.
class NitgenCaptureModule final : public ModuleBase<NitgenDeviceId> {
public:
    NitgenCaptureModule();

protected:
    bool openVendorLibrary() override;
    bool closeVendorLibrary() override;
    bool scanDevices() override;

private:
    // Written by start before the watch thread exists, read by the watch
    // thread and by stop after it has been joined; readers keep a copy.
    NitgenHandle library_ = 0;
};

}  // namespace olm::nitgen

#endif
