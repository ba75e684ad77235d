// The Futronic capture module: loads the vendor library when it starts,
// watches the library's 128 interfaces every two seconds, and keeps one
// FutronicReader per interface that reports an attached scanner.
#ifndef OLM_FUTRONIC_CAPTURE_MODULE_H
#define OLM_FUTRONIC_CAPTURE_MODULE_H

#include <cstdint>
#include <memory>

#include "FutronicVendor.h"
#include "ModuleBase.h"

namespace olm::futronic {

// Readers are keyed by interface index, 0 to 127.
//
// Thread affinity: as ModuleBase. The loader is created by start on the host
// thread before the watch thread is launched, and destroyed by stop after
// the watch thread and every capture thread have been joined; in between the
// watch thread and the capture threads call through it without a lock.
class FutronicCaptureModule final : public ModuleBase<int32_t> {
public:
    FutronicCaptureModule();

protected:
    bool openVendorLibrary() override;
    bool closeVendorLibrary() override;
    bool scanDevices() override;

private:
    std::unique_ptr<FutronicInter> loader_;  // present while started
};

}  // namespace olm::futronic

#endif
