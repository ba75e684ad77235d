// One attached Suprema reader: the capture hooks on the device handle that
// the watch loop obtained for it. Everything else is the framework's reader.
#ifndef OLM_SUPREMA_READER_H
#define OLM_SUPREMA_READER_H

#include <cstdint>

#include "ReaderBase.h"
#include "SupremaVendor.h"

namespace olm::suprema {

// Reader names are this prefix and a number (Biomini_0, Biomini_1, ...): the
// device's list position, or another free number when that name is taken.
constexpr char MODULE_NAME[] = "Suprema ";
constexpr char READER_PREFIX[] = "Biomini_";
static_assert(fitsFullName(MODULE_NAME, "Biomini_-2147483648"), "every Suprema full name fits its 30-byte field");

// Thread affinity as for every reader (ReaderBase.h): constructed on the
// watch thread, the capture hooks on the capture thread, stopCaptureExtra on
// the thread that calls stopCapture. The library is not serialised: the
// watch thread's listing and other readers' grabs run beside this reader's
// calls, each reader passing only its own handle.
class SupremaReader final : public ReaderBase {
public:
    // handle: what the library gave for the device's list position; number:
    // the number in the reader's name. Reads the serial number from the
    // library unless the handle is 0.
    SupremaReader(const char* moduleName, SupremaHandle handle, int32_t number);

protected:
    // Sets the grab time-out, then reads the geometry and allocates the frame.
    // Nothing to release on failure: the plug-in never opens a Suprema device.
    bool openDevice() override;
    // Grab, copy, release the library's image, then the detector. A grab that
    // throws gives no verdict; any later standard exception ends the pass.
    Grab grabFrame() override;
    // Aborts the library's capture on the handle, if there is one.
    void closeDevice() override;
    // Aborts the library's capture, every time capture is switched off.
    void stopCaptureExtra() override;

private:
    const SupremaHandle handle_;
    // Handed to the library by address as the grab time-out; lives as long
    // as the reader.
    int32_t grabTimeoutMs_ = SUPREMA_GRAB_TIMEOUT_MS;
};

}  // namespace olm::suprema

#endif
