// olm-capture usb: the attached USB devices, the plug-in that serves each,
// and whether the current user can open it.
#include <olm/CaptureHost.h>
#include <olm/platform/Platform.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "Commands.h"
#include "JsonLines.h"
#include "UsbDevices.h"

namespace olm::capture {

namespace {

const char* const USB_HELP =
    "Usage: olm-capture usb [--plugins DIR] [--sysfs DIR] [--json]\n"
    "\n"
    "Lists the USB devices attached to this machine, read from sysfs, and for each\n"
    "its device node, whether you may open it (\"rw\": yes; \"no access\": install the\n"
    "udev rules, see \"Using real readers\" in the README; \"no node\": the node\n"
    "is not there), and the plug-in whose list of supported devices claims it, or\n"
    "none.\n"
    "\n"
    "Options:\n"
    "  --plugins DIR   the plug-ins to match against (default: as for plugins)\n"
    "  --sysfs DIR     read the devices from DIR instead of /sys/bus/usb/devices,\n"
    "                  for example a copy taken on another machine\n"
    "  --json          one JSON object per line on standard output, for scripts: a\n"
    "                  start record, one {\"event\":\"device\",...} per device (bus,\n"
    "                  address, usb, name, node, access, and plugins: the files of\n"
    "                  the plug-ins that claim it, a list) and a last\n"
    "                  {\"event\":\"done\",...} (sysfs, devices, and usb_bus: false\n"
    "                  when this system shows no USB bus at all)\n"
    "\n"
    "Exit status: 0, also when no device is attached and when the system has no\n"
    "USB bus at all (no /sys/bus/usb/devices: a container, say); 1 when a folder\n"
    "given does not exist or a plug-in could not be loaded.\n";

struct UsbOptions {
    std::string plugins;
    std::string sysfs = SYSFS_USB_DEVICES;
    bool sysfsGiven = false;  // --sysfs on the command line: it must exist
    bool json = false;
};

const char* accessText(const UsbDevice& device) {
    if (device.node.empty() || !device.nodeExists) return "no node";
    return device.accessible ? "rw" : "no access";
}

int runUsb(const UsbOptions& options) {
    std::unique_ptr<tools::JsonLines> json;
    if (options.json) json = std::make_unique<tools::JsonLines>(stdout, PROGRAM, "usb");
    auto fail = [&](const std::string& message) {
        if (json) json->error(message);
        tools::printError(PROGRAM, message);
    };
    std::error_code failure;
    // The system's own folder is missing where there is no USB bus at all
    // (no host controller, or a container without one): nothing attached.
    const bool noBus = !options.sysfs.empty() && options.sysfs == SYSFS_USB_DEVICES && !options.sysfsGiven &&
                       !std::filesystem::exists(options.sysfs, failure);
    for (const std::string& folder : {options.plugins, noBus ? std::string() : options.sysfs}) {
        if (!folder.empty() && !std::filesystem::is_directory(folder, failure)) {
            fail("folder " + folder + " does not exist");
            return EXIT_FAILED;
        }
    }

    std::vector<std::string> pluginFiles;
    if (!options.plugins.empty()) {
        pluginFiles = host::pluginsIn(options.plugins);
    } else {
        for (const std::string& candidate : defaultPluginFolders()) {
            pluginFiles = host::pluginsIn(candidate);
            if (!pluginFiles.empty()) break;
        }
    }
    int status = EXIT_OK;
    std::vector<std::unique_ptr<host::Plugin>> plugins;
    for (const std::string& path : pluginFiles) {
        try {
            plugins.push_back(std::make_unique<host::Plugin>(path));
        } catch (const host::Error& error) {
            fail(error.what());
            status = EXIT_FAILED;
        }
    }

    const std::vector<UsbDevice> devices = noBus ? std::vector<UsbDevice>() : usbDevices(options.sysfs);
    if (noBus && !json)
        std::printf("no USB bus on this system (%s does not exist): no USB devices\n", options.sysfs.c_str());
    else if (devices.empty() && !json)
        std::printf("no USB devices%s%s\n", options.sysfs.empty() ? "" : " in ", options.sysfs.c_str());
    for (const UsbDevice& device : devices) {
        std::string claimedBy;
        tools::Record claims = tools::Record::array();
        for (const auto& plugin : plugins) {
            if (plugin->serves({device.vendorId, device.productId})) {
                const std::string& path = plugin->path();
                const std::string file = platform::fileNameOf(path);
                claimedBy += (claimedBy.empty() ? "" : ", ") + file + " (module \"" + plugin->moduleName() + "\")";
                claims.push_back(file);
            }
        }
        std::string name = device.manufacturer;
        if (!device.product.empty()) name += (name.empty() ? "" : " ") + device.product;
        if (json) {
            tools::Record fields;
            fields["bus"] = device.bus;
            fields["address"] = device.address;
            fields["usb"] = hex4(device.vendorId) + ":" + hex4(device.productId);
            fields["name"] = name;
            fields["node"] = device.node;
            fields["access"] = accessText(device);
            fields["plugins"] = claims;
            json->write("device", fields);
            continue;
        }
        std::printf("bus %03d device %03d  %s:%s  %-32s %s (%s) -> %s\n", device.bus, device.address,
                    hex4(device.vendorId).c_str(), hex4(device.productId).c_str(),
                    name.empty() ? "(no name)" : name.c_str(), device.node.empty() ? "-" : device.node.c_str(),
                    accessText(device), claimedBy.empty() ? "none" : claimedBy.c_str());
    }
    if (json) {
        tools::Record fields;
        fields["sysfs"] = options.sysfs;
        fields["devices"] = devices.size();
        fields["usb_bus"] = !noBus;
        json->write("done", fields);
    }
    std::fflush(stdout);
    return status;
}

}  // namespace

Command addUsbCommand(CLI::App& app) {
    auto options = std::make_shared<UsbOptions>();
    CLI::App* command = tools::addCommand(app, "usb", "list the USB devices", USB_HELP);
    command->add_option("--plugins", options->plugins)->check(tools::notEmpty());
    CLI::Option* sysfs = command->add_option("--sysfs", options->sysfs)->check(tools::notEmpty());
    command->add_flag("--json", options->json);
    return {command, [options, sysfs] {
                options->sysfsGiven = sysfs->count() > 0;
                return runUsb(*options);
            }};
}

}  // namespace olm::capture
