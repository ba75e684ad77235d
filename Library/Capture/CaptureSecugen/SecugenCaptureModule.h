// The SecuGen capture module: lists the attached devices through a vendor
// object of its own and keeps one SecugenReader per listed device id.
#ifndef OLM_SECUGEN_CAPTURE_MODULE_H
#define OLM_SECUGEN_CAPTURE_MODULE_H

#include <cstdint>
#include <mutex>

#include "ModuleBase.h"
#include "SecugenVendor.h"

namespace olm::secugen {

// Readers are keyed by the device id of the vendor's device list.
//
// Thread affinity: as ModuleBase. Host threads run start and stop (and so
// openVendorLibrary and closeVendorLibrary); the watch thread runs
// scanDevices. The vendor object is created before the watch thread is
// launched and destroyed after it has been joined.
class SecugenCaptureModule final : public ModuleBase<uint32_t> {
public:
    SecugenCaptureModule();

protected:
    // Creates the module's vendor object and prepares it for listing.
    bool openVendorLibrary() override;
    // Destroys it; never fails.
    bool closeVendorLibrary() override;
    // Lists the devices under the module lock, then removes the readers of
    // devices that are gone and adds readers for new ones, without the lock.
    bool scanDevices() override;

private:
    // The module lock. Serialises the vendor library's device listing (watch
    // thread) with every reader's openDevice and every grab (capture
    // threads). Covers vendor calls only: never held while the host is
    // called, nor while a reader is started or stopped (stopping joins a
    // capture thread that takes it every frame).
    std::mutex moduleLock_;
    SecugenVendorObject* vendor_ = nullptr;  // owned; from a successful openVendorLibrary to closeVendorLibrary
};

}  // namespace olm::secugen

#endif
