// The Suprema capture module: brings the vendor library up and down, polls
// its device list every 30 ms for arrivals and departures, and also learns
// of removals from the library's device-change notification.
#ifndef OLM_SUPREMA_CAPTURE_MODULE_H
#define OLM_SUPREMA_CAPTURE_MODULE_H

#include <cstdint>
#include <map>
#include <string>

#include "ModuleBase.h"
#include "SupremaVendor.h"

namespace olm::suprema {

// Readers are keyed by the identifying text that the library reports for
// each device (at most 63 characters).
//
// Thread affinity as for every module (ModuleBase.h): host threads call the
// host operations and the library hooks; the watch thread registers the
// handler and scans; the library's notification thread runs
// deviceChangeHandler, which removes readers.
class SupremaCaptureModule final : public ModuleBase<std::string> {
public:
    SupremaCaptureModule();

protected:
    // libraryInit; false when it does not answer 0.
    bool openVendorLibrary() override;
    // libraryUninit; false when it does not answer 0.
    bool closeVendorLibrary() override;
    // Registers deviceChangeHandler with the module as context, once per run.
    void prepareWatch() override;
    // Lists the devices and adds a reader for each identifying text not yet
    // registered, or registered with another handle (after retiring that
    // reader). Positions whose handle or text cannot be read, or whose
    // text is empty, are skipped. False when the count cannot be read.
    bool scanDevices() override;

private:
    // The library's notification: on change code 0 the reader registered
    // under idText is stopped, destroyed and reported removed. Runs on the
    // library's thread, as one of the plug-in's own for the host's calls back
    // in (a stop from the removal event is refused). Always answers 0.
    static int32_t deviceChangeHandler(const char* idText, int32_t changeCode, void* context);

    // The handle each reader was made with, by identifying text; entries of
    // removed readers stay until the text is registered again or the module
    // stops. Watch thread, and closeVendorLibrary once the watch loop ended.
    std::map<std::string, SupremaHandle> handles_;
};

}  // namespace olm::suprema

#endif
