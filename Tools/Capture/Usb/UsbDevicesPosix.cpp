// On Linux the devices come from sysfs (UsbDevices.cpp); there is no other
// system list to ask.
#include "UsbDevices.h"

namespace olm::capture {

std::vector<UsbDevice> systemUsbDevices() { return {}; }

}  // namespace olm::capture
