// olm-capture plugins: the plug-ins of a folder, their modules, the USB
// devices they serve and whether each is bound to our simulator.
#include <olm/CaptureHost.h>
#include <olm/platform/Platform.h>
#include <olm/platform/Program.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "Commands.h"
#include "JsonLines.h"

namespace olm::capture {

namespace {

const char* const PLUGINS_HELP =
    "Usage: olm-capture plugins [DIR] [--json]\n"
    "\n"
    "Lists every plug-in ({plugins}) in DIR with its module name, the USB\n"
    "vendor and product ids it serves (hexadecimal), and the simulated vendor\n"
    "library it is bound to, if it is (such a plug-in cannot drive a real\n"
    "reader; see \"Using real readers\" in the README). Without DIR: the first\n"
    "folder that holds\n"
    "plug-ins of OLM_PLUGIN_PATH (folders separated by {separator}), the tool's own\n"
    "../plugins and the installed plug-in folder.\n"
    "\n"
    "Options:\n"
    "  --json          one JSON object per line on standard output, for scripts: a\n"
    "                  start record, one {\"event\":\"plugin\",...} per plug-in (file,\n"
    "                  module, usb, simulator) and a last {\"event\":\"done\",...}\n"
    "\n"
    "Exit status: 0 when every plug-in was listed, 1 when the folder does not\n"
    "exist, holds none, or one could not be loaded (it is named on standard error).\n";

struct PluginsOptions {
    std::string folder;
    bool json = false;
};

int runPlugins(const PluginsOptions& options) {
    std::unique_ptr<tools::JsonLines> json;
    if (options.json) json = std::make_unique<tools::JsonLines>(stdout, PROGRAM, "plugins");
    auto fail = [&](const std::string& message) {
        if (json) json->error(message);
        tools::printError(PROGRAM, message);
    };

    std::string folder = options.folder;
    std::vector<std::string> plugins;
    if (!folder.empty()) {
        std::error_code failure;
        if (!std::filesystem::is_directory(platform::fileSystemPath(folder), failure)) {
            fail("folder " + folder +
                 (std::filesystem::exists(platform::fileSystemPath(folder), failure) ? " is not a folder"
                                                                                     : " does not exist"));
            return EXIT_FAILED;
        }
        plugins = host::pluginsIn(folder);
        if (plugins.empty()) {
            fail(platform::platformText("no plug-ins ({plugins}) in ") + folder);
            return EXIT_FAILED;
        }
    } else {
        const std::vector<std::string> candidates = defaultPluginFolders();
        for (const std::string& candidate : candidates) {
            plugins = host::pluginsIn(candidate);
            if (!plugins.empty()) {
                folder = candidate;
                break;
            }
        }
        if (plugins.empty()) {
            fail(platform::platformText("no plug-ins ({plugins}) found; looked in ") +
                 joined(candidatePluginFolders()) + " (OLM_PLUGIN_PATH adds folders)");
            return EXIT_FAILED;
        }
    }

    if (!json) std::printf("plug-ins in %s:\n", folder.c_str());
    int status = EXIT_OK;
    int listed = 0;
    for (const std::string& path : plugins) {
        const std::string file = platform::fileNameOf(path);
        try {
            // The simulator it is bound to first, so that a plug-in whose
            // simulator is kept apart (simulators/) loads as it does in use.
            // A vendor DLL under the simulator's name is not held.
            const std::string simulator = boundSimulator(path);
            std::unique_ptr<host::Simulator> held;
            try {
                if (!simulator.empty()) held = std::make_unique<host::Simulator>(simulator);
            } catch (const host::Error&) {}
            host::Plugin plugin(path);
            std::string devices;
            tools::Record usb = tools::Record::array();
            for (const host::UsbId& id : plugin.supportedDevices()) {
                devices += " " + hex4(id.vendorId) + ":" + hex4(id.productId);
                usb.push_back(hex4(id.vendorId) + ":" + hex4(id.productId));
            }
            const std::string simulatorFile = simulator.empty() ? "" : platform::fileNameOf(simulator);
            ++listed;
            if (json) {
                tools::Record fields;
                fields["file"] = path;
                fields["module"] = plugin.moduleName();
                fields["usb"] = usb;
                fields["simulator"] = simulator.empty() ? tools::Record() : tools::Record(simulatorFile);
                json->write("plugin", fields);
                continue;
            }
            std::printf("  %-26s module \"%s\"  USB%s%s\n", file.c_str(), plugin.moduleName().c_str(),
                        devices.empty() ? " (none)" : devices.c_str(),
                        simulator.empty() ? "" : ("  bound to simulator " + simulatorFile).c_str());
        } catch (const host::Error& error) {
            fail(error.what());
            status = EXIT_FAILED;
        }
    }
    if (json) {
        tools::Record fields;
        fields["folder"] = folder;
        fields["plugins"] = listed;
        json->write("done", fields);
    }
    std::fflush(stdout);
    return status;
}

}  // namespace

Command addPluginsCommand(CLI::App& app) {
    auto options = std::make_shared<PluginsOptions>();
    CLI::App* command = tools::addCommand(app, "plugins", "list the plug-ins", PLUGINS_HELP);
    command->add_option("dir", options->folder)->check(tools::notEmpty());
    command->add_flag("--json", options->json);
    return {command, [options] { return runPlugins(*options); }};
}

}  // namespace olm::capture
