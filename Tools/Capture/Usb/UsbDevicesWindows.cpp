// The USB devices as Windows' device-setup interface lists them.
#include "UsbDevices.h"

#include <windows.h>

#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace olm::capture {

namespace {

std::string property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD which) {
    char text[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &device, which, &type, reinterpret_cast<BYTE*>(text), sizeof text - 1,
                                           nullptr))
        return {};
    return type == REG_SZ || type == REG_MULTI_SZ ? std::string(text) : std::string();
}

// The four hexadecimal digits after key ("VID_", "PID_") in an instance id,
// or -1.
int hexAfter(const std::string& id, const char* key) {
    const size_t at = id.find(key);
    if (at == std::string::npos || at + std::strlen(key) + 4 > id.size()) return -1;
    const std::string digits = id.substr(at + std::strlen(key), 4);
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
    return int(std::strtol(digits.c_str(), nullptr, 16));
}

// "Port_#0003.Hub_#0001": the number after key, or 0.
int numberAfter(const std::string& text, const char* key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + std::strlen(key));
}

}  // namespace

std::vector<UsbDevice> systemUsbDevices() {
    std::vector<UsbDevice> devices;
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return devices;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        char id[512] = {};
        if (!SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id - 1, nullptr)) continue;
        UsbDevice entry;
        entry.vendorId = hexAfter(id, "VID_");
        entry.productId = hexAfter(id, "PID_");
        if (entry.vendorId < 0 || entry.productId < 0) continue;  // a hub or controller
        // Composite devices list each interface as well ("...&MI_00").
        if (std::strstr(id, "&MI_") != nullptr) continue;
        const std::string location = property(set, device, SPDRP_LOCATION_INFORMATION);
        entry.port = id;
        entry.bus = numberAfter(location, "Hub_#");
        entry.address = numberAfter(location, "Port_#");
        entry.manufacturer = property(set, device, SPDRP_MFG);
        entry.product = property(set, device, SPDRP_DEVICEDESC);
        entry.node = id;
        entry.nodeExists = true;
        entry.accessible = !property(set, device, SPDRP_SERVICE).empty();
        devices.push_back(entry);
    }
    SetupDiDestroyDeviceInfoList(set);
    std::sort(devices.begin(), devices.end(), [](const UsbDevice& a, const UsbDevice& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.address != b.address ? a.address < b.address : a.port < b.port;
    });
    return devices;
}

}  // namespace olm::capture
