#include "UsbDevices.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace olm::capture {

namespace {

// The first line of a sysfs attribute file, or empty.
std::string attribute(const std::string& device, const char* name) {
    std::ifstream file(device + "/" + name);
    std::string line;
    std::getline(file, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// A hexadecimal identifier of exactly four digits, or -1.
int hexId(const std::string& text) {
    if (text.size() != 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
    return int(std::strtol(text.c_str(), nullptr, 16));
}

int decimal(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return 0;
    return std::atoi(text.c_str());
}

// The DEVNAME= line of the device's uevent file, or empty.
std::string deviceName(const std::string& device) {
    std::ifstream file(device + "/uevent");
    for (std::string line; std::getline(file, line);)
        if (line.rfind("DEVNAME=", 0) == 0) return line.substr(8);
    return std::string();
}

}  // namespace

std::vector<UsbDevice> usbDevices(const std::string& folder) {
    if (folder.empty()) return systemUsbDevices();
    std::vector<UsbDevice> devices;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return devices;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        const std::string path = folder + "/" + name;
        UsbDevice device;
        device.vendorId = hexId(attribute(path, "idVendor"));
        device.productId = hexId(attribute(path, "idProduct"));
        if (device.vendorId < 0 || device.productId < 0) continue;  // an interface, or not a device
        device.port = name;
        device.bus = decimal(attribute(path, "busnum"));
        device.address = decimal(attribute(path, "devnum"));
        device.manufacturer = attribute(path, "manufacturer");
        device.product = attribute(path, "product");
        const std::string devName = deviceName(path);
        if (!devName.empty()) {
            device.node = devName[0] == '/' ? devName : "/dev/" + devName;
        } else if (device.bus > 0 && device.address > 0) {
            char node[40];
            std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", device.bus, device.address);
            device.node = node;
        }
        device.nodeExists = !device.node.empty() && access(device.node.c_str(), F_OK) == 0;
        device.accessible = device.nodeExists && access(device.node.c_str(), R_OK | W_OK) == 0;
        devices.push_back(device);
    }
    closedir(directory);
    std::sort(devices.begin(), devices.end(), [](const UsbDevice& a, const UsbDevice& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.address != b.address ? a.address < b.address : a.port < b.port;
    });
    return devices;
}

}  // namespace olm::capture
