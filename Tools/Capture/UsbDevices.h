// The USB devices attached to this machine, read from sysfs. Plain
// functions; any thread may call them.
#ifndef OLM_CAPTURE_USB_DEVICES_H
#define OLM_CAPTURE_USB_DEVICES_H

#include <string>
#include <vector>

namespace olm::capture {

constexpr const char* SYSFS_USB_DEVICES = "/sys/bus/usb/devices";

struct UsbDevice {
    std::string port;  // the sysfs name: "1-2.3", or "usb1" for a root hub
    int bus = 0;
    int address = 0;
    int vendorId = 0;
    int productId = 0;
    std::string manufacturer;  // empty where the device gives none
    std::string product;
    std::string node;       // the device file programs open: "/dev/bus/usb/001/003"
    bool nodeExists = false;
    bool accessible = false;  // the current user may open the node for reading and writing
};

// The devices under folder (one sub-folder per device, with idVendor and
// idProduct files; interfaces have none and are skipped), sorted by bus and
// address. Empty when the folder does not exist. The node is the DEVNAME of
// the device's uevent, else the one its bus and address give.
std::vector<UsbDevice> usbDevices(const std::string& folder = SYSFS_USB_DEVICES);

}  // namespace olm::capture

#endif
