// olm-capture: lists plug-ins and USB devices, watches a plug-in's events and
// captures fingerprint images through it, with its simulated reader when no
// real one is attached.
#include <unistd.h>

#include <olm/CaptureHost.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "CommandLine.h"
#include "LiveSession.h"
#include "UsbDevices.h"
#include "ViewCommand.h"

namespace olm::capture {
namespace {

const char* const MAIN_HELP =
    "Usage: olm-capture COMMAND [OPTIONS]\n"
    "\n"
    "Loads the Olm fingerprint-capture plug-ins as a host application does and\n"
    "drives them from the command line.\n"
    "\n"
    "Commands:\n"
    "  plugins [DIR]        list the plug-ins, their modules and the USB devices they serve\n"
    "  usb                  list the attached USB devices and the plug-in that serves each\n"
    "  watch --plugin P     start a plug-in's module and print its events as they arrive\n"
    "  capture --plugin P   wait for a reader, capture fingerprint images, write them as PNG\n"
    "  view                 watch readers and fingers live in a browser, drive simulated readers\n"
    "  detect ARGS          the finger-presence analysis on image files (runs olm-detect)\n"
    "  help [COMMAND]       show this text, or a command's\n"
    "\n"
    "Every command takes --help. A plug-in P is a path to its file or a brand word:\n"
    "suprema, futronic, nitgen or secugen, looked up in the tool's ../plugins, then in\n"
    "the installed plug-in folder.\n"
    "\n"
    "Where the plug-in's vendor library is a simulator (libOlmSim<Brand>.so beside\n"
    "libOlmModule<Brand>.so), watch and capture drive it so that they show a complete\n"
    "capture on a machine with no reader: one device attached, a finger placed after\n"
    "a moment and lifted after the image, the device detached at the end.\n"
    "\n"
    "Example:\n"
    "  olm-capture capture --plugin futronic --out futronic.png\n"
    "\n"
    "Exit status: 0 on success, 1 on an error (one line on standard error),\n"
    "2 for a wrong command line, 130 for a capture interrupted with Ctrl-C.\n";

const char* const PLUGINS_HELP =
    "Usage: olm-capture plugins [DIR]\n"
    "\n"
    "Lists every plug-in (libOlmModule*.so) in DIR with its module name, the USB\n"
    "vendor and product ids it serves (hexadecimal), and its simulated vendor\n"
    "library if one lies beside it. Without DIR: the first of the tool's own\n"
    "../plugins and the installed plug-in folder that holds plug-ins.\n"
    "\n"
    "Exit status: 0 when every plug-in was listed, 1 when there is none or one\n"
    "could not be loaded (it is named on standard error).\n";

const char* const USB_HELP =
    "Usage: olm-capture usb [--plugins DIR] [--sysfs DIR]\n"
    "\n"
    "Lists the USB devices attached to this machine, read from sysfs, and for each\n"
    "the plug-in whose list of supported devices claims it, or none.\n"
    "\n"
    "Options:\n"
    "  --plugins DIR   the plug-ins to match against (default: as for plugins)\n"
    "  --sysfs DIR     read the devices from DIR instead of /sys/bus/usb/devices,\n"
    "                  for example a copy taken on another machine\n"
    "\n"
    "Exit status: 0, also when no device is attached; 1 when a plug-in could not\n"
    "be loaded.\n";

const char* const WATCH_HELP =
    "Usage: olm-capture watch --plugin P [--seconds N] [--json] [--no-simulate] [--place FILE]\n"
    "\n"
    "Starts the plug-in's module and prints each event as it arrives, with the time\n"
    "it arrived, until Ctrl-C or N seconds. Capture is switched on for each reader\n"
    "as it arrives, so that placing and lifting a finger show too.\n"
    "\n"
    "Options:\n"
    "  --plugin P      the plug-in: a path, or suprema, futronic, nitgen, secugen\n"
    "  --seconds N     stop after N seconds (default: run until Ctrl-C)\n"
    "  --json          one JSON object per line on standard output, for scripts:\n"
    "                  {\"time\":\"2026-01-02T03:04:05.678Z\",\"event\":\"reader-added\",\"reader\":\"...\"}\n"
    "                  (events: reader-added, reader-removed, finger-placed,\n"
    "                  finger-removed, image with width, height and resolution);\n"
    "                  other messages go to standard error\n"
    "  --no-simulate   do not drive the simulated reader; wait for real ones\n"
    "  --place FILE    the simulated finger is this PGM or PNG image (the simulated\n"
    "                  device takes its geometry) instead of a synthetic print\n"
    "\n"
    "Exit status: 0 when stopped by Ctrl-C or after N seconds, 1 on an error.\n";

const char* const CAPTURE_HELP =
    "Usage: olm-capture capture --plugin P [--reader NAME] [--count N] [--timeout MS]\n"
    "                           [--out PATH] [--json] [--no-simulate] [--place FILE]\n"
    "\n"
    "Starts the plug-in's module, waits for a reader (the first to arrive, unless one\n"
    "is named), shows its description, switches capture on and asks for a finger.\n"
    "Takes N images, each from its own placement of the finger, writes each to a\n"
    "file, reports its geometry and resolution, and stops the module.\n"
    "\n"
    "Options:\n"
    "  --plugin P      the plug-in: a path, or suprema, futronic, nitgen, secugen\n"
    "  --reader NAME   wait for the reader with this full name (\"Nitgen NTG_1\")\n"
    "  --count N       images to take (default 1)\n"
    "  --timeout MS    how long to wait for the reader, for its device to open and\n"
    "                  for each image, in milliseconds (default 30000; 0: no limit)\n"
    "  --out PATH      the image file (default fingerprint.png): PNG, or PGM when\n"
    "                  PATH ends in .pgm; with N > 1, PATH-1.png, PATH-2.png, ...\n"
    "  --json          one JSON object per line on standard output: the plug-in's\n"
    "                  events as for watch, and reader-info, image-saved (index,\n"
    "                  path, format, width, height, resolution, and quality: the\n"
    "                  image's coverage, contrast, orientationCertainty, ridgePeriod,\n"
    "                  centreOffset, centreOffsetX, centreOffsetY as olm-detect\n"
    "                  explains them) and done; prompts and other messages go to\n"
    "                  standard error\n"
    "  --no-simulate   do not drive the simulated reader; wait for a real one\n"
    "  --place FILE    the simulated finger is this PGM or PNG image (the simulated\n"
    "                  device takes its geometry) instead of a synthetic print\n"
    "\n"
    "Exit status: 0 when every image was written; 1 on an error (no reader within\n"
    "the time-out, no image, a result code of the plug-in, a file that cannot be\n"
    "written); 2 for a wrong command line; 130 when interrupted with Ctrl-C.\n";

const char* const DETECT_HELP =
    "Usage: olm-capture detect ARGS\n"
    "\n"
    "Runs olm-detect, found beside olm-capture, with ARGS: the finger-presence\n"
    "analysis on image files. See olm-capture detect --help for its options.\n";

std::string hex4(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", unsigned(value) & 0xFFFF);
    return text;
}

// The plug-ins of the first default folder that has any.
std::vector<std::string> defaultPlugins(std::string& folder) {
    for (const std::string& candidate : defaultPluginFolders()) {
        std::vector<std::string> plugins = host::pluginsIn(candidate);
        if (!plugins.empty()) {
            folder = candidate;
            return plugins;
        }
    }
    return {};
}

void printError(const std::string& message) { std::fprintf(stderr, "olm-capture: error: %s\n", message.c_str()); }

int runPlugins(const Options& options) {
    std::string folder;
    std::vector<std::string> plugins;
    if (!options.positional().empty()) {
        folder = options.positional()[0];
        plugins = host::pluginsIn(folder);
    } else {
        plugins = defaultPlugins(folder);
    }
    if (plugins.empty()) {
        std::string searched = folder;
        if (searched.empty())
            for (const std::string& candidate : defaultPluginFolders())
                searched += (searched.empty() ? "" : ", ") + candidate;
        printError("no plug-ins (libOlmModule*.so) in " + (searched.empty() ? std::string("any plug-in folder") : searched));
        return EXIT_FAILED;
    }
    std::printf("plug-ins in %s:\n", folder.c_str());
    int status = EXIT_OK;
    for (const std::string& path : plugins) {
        const std::string file = path.substr(path.rfind('/') + 1);
        try {
            host::Plugin plugin(path);
            std::string devices;
            for (const host::UsbId& id : plugin.supportedDevices())
                devices += " " + hex4(id.vendorId) + ":" + hex4(id.productId);
            const std::string simulator = host::simulatorBeside(path);
            std::printf("  %-26s module \"%s\"  USB%s%s\n", file.c_str(), plugin.moduleName().c_str(),
                        devices.empty() ? " (none)" : devices.c_str(),
                        simulator.empty() ? "" : ("  simulator " + simulator.substr(simulator.rfind('/') + 1)).c_str());
        } catch (const host::Error& error) {
            std::fflush(stdout);
            printError(error.what());
            status = EXIT_FAILED;
        }
    }
    return status;
}

int runUsb(const Options& options) {
    std::string folder;
    std::vector<std::string> pluginFiles =
        options.has("plugins") ? host::pluginsIn(options.text("plugins", "")) : defaultPlugins(folder);
    int status = EXIT_OK;
    std::vector<std::unique_ptr<host::Plugin>> plugins;
    for (const std::string& path : pluginFiles) {
        try {
            plugins.push_back(std::make_unique<host::Plugin>(path));
        } catch (const host::Error& error) {
            printError(error.what());
            status = EXIT_FAILED;
        }
    }

    const std::string sysfs = options.text("sysfs", SYSFS_USB_DEVICES);
    const std::vector<UsbDevice> devices = usbDevices(sysfs);
    if (devices.empty()) {
        std::printf("no USB devices in %s\n", sysfs.c_str());
        return status;
    }
    for (const UsbDevice& device : devices) {
        std::string claimedBy;
        for (const auto& plugin : plugins) {
            if (plugin->serves({device.vendorId, device.productId})) {
                const std::string& path = plugin->path();
                claimedBy += (claimedBy.empty() ? "" : ", ") + path.substr(path.rfind('/') + 1) + " (module \"" +
                             plugin->moduleName() + "\")";
            }
        }
        std::string name = device.manufacturer;
        if (!device.product.empty()) name += (name.empty() ? "" : " ") + device.product;
        std::printf("bus %03d device %03d  %s:%s  %-32s -> %s\n", device.bus, device.address,
                    hex4(device.vendorId).c_str(), hex4(device.productId).c_str(),
                    name.empty() ? "(no name)" : name.c_str(), claimedBy.empty() ? "none" : claimedBy.c_str());
    }
    return status;
}

int runDetect(const std::vector<std::string>& arguments) {
    const std::string detect = toolFolder() + "/olm-detect";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(detect.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(detect.c_str(), argv.data());
    printError("cannot run " + detect + ": " + std::strerror(errno));
    return EXIT_FAILED;
}

struct Command {
    const char* help;
    std::set<std::string> valued;
    std::set<std::string> flags;
    size_t maxPositional;
    std::function<int(const Options&)> run;
};

std::set<std::string> merged(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table = {
        {"plugins", {PLUGINS_HELP, {}, {}, 1, runPlugins}},
        {"usb", {USB_HELP, {"plugins", "sysfs"}, {}, 0, runUsb}},
        {"watch", {WATCH_HELP, merged({"seconds"}, SESSION_VALUED_OPTIONS), SESSION_FLAGS, 0, runWatch}},
        {"capture",
         {CAPTURE_HELP, merged({"reader", "count", "timeout", "out"}, SESSION_VALUED_OPTIONS), SESSION_FLAGS, 0,
          runCapture}},
        {"view", {VIEW_HELP, {"plugin", "port", "listen"}, {}, 0, runViewCommand}},
    };
    return table;
}

int run(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        std::fputs(MAIN_HELP, stderr);
        return EXIT_USAGE;
    }
    const std::string& name = arguments[0];
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (name == "--help" || name == "-h" || name == "help") {
        if (name == "help" && !rest.empty()) {
            if (rest[0] == "detect") {
                std::fputs(DETECT_HELP, stdout);
                return EXIT_OK;
            }
            auto found = commands().find(rest[0]);
            if (found == commands().end()) throw UsageError("no command \"" + rest[0] + "\" (see olm-capture --help)");
            std::fputs(found->second.help, stdout);
            return EXIT_OK;
        }
        std::fputs(MAIN_HELP, stdout);
        return EXIT_OK;
    }
    if (name == "detect") return runDetect(rest);
    auto found = commands().find(name);
    if (found == commands().end()) throw UsageError("no command \"" + name + "\" (see olm-capture --help)");
    const Command& command = found->second;
    const Options options(name, rest, command.valued, command.flags, command.maxPositional);
    if (options.help()) {
        std::fputs(command.help, stdout);
        return EXIT_OK;
    }
    return command.run(options);
}

}  // namespace
}  // namespace olm::capture

int main(int argc, char** argv) {
    using namespace olm::capture;
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        printError(error.what());
        return EXIT_USAGE;
    } catch (const std::exception& error) {
        printError(error.what());
        return EXIT_FAILED;
    }
}
