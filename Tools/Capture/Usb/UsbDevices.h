// The USB devices attached to this machine: read from sysfs on Linux, from
// the device-setup interface (SetupAPI) on Windows. Plain functions; any
// thread may call them.
#ifndef OLM_CAPTURE_USB_DEVICES_H
#define OLM_CAPTURE_USB_DEVICES_H

#include <string>
#include <vector>

namespace olm::capture {

// Where the devices are read from by default: the sysfs folder on Linux; on
// Windows none (empty), the system's device list.
#if defined(_WIN32)
constexpr const char* SYSFS_USB_DEVICES = "";
#else
constexpr const char* SYSFS_USB_DEVICES = "/sys/bus/usb/devices";
#endif

struct UsbDevice {
    std::string port;  // the sysfs name: "1-2.3", or "usb1" for a root hub
    int bus = 0;
    int address = 0;
    int vendorId = 0;
    int productId = 0;
    std::string manufacturer;  // empty where the device gives none
    std::string product;
    std::string node;  // the device file programs open: "/dev/bus/usb/001/003"
    bool nodeExists = false;
    bool accessible = false;  // the current user may open the node for reading and writing
};

// The devices under folder (one sub-folder per device, with idVendor and
// idProduct files; interfaces have none and are skipped), sorted by bus and
// address. Empty when the folder does not exist. The node is the DEVNAME of
// the device's uevent, else the one its bus and address give.
// An empty folder asks the system's device list (systemUsbDevices).
std::vector<UsbDevice> usbDevices(const std::string& folder = SYSFS_USB_DEVICES);

// The attached devices as the system lists them: Windows' device-setup
// interface, where port is the device instance id, bus and address the hub
// and port numbers, node the instance id, accessible whether a driver is
// bound. Elsewhere (where sysfs serves), empty.
std::vector<UsbDevice> systemUsbDevices();

}  // namespace olm::capture

#endif
