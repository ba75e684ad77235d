// The subcommands of olm-capture and what they share. Each subcommand lives
// in its own file and offers one function that adds it, with its options, to
// the tool's parser and returns what runs it once the command line is parsed;
// CaptureTool.cpp lists them. Used by the tool's main thread only.
#ifndef OLM_CAPTURE_COMMANDS_H
#define OLM_CAPTURE_COMMANDS_H

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace olm::capture {

using tools::EXIT_FAILED;
using tools::EXIT_INTERRUPTED;
using tools::EXIT_OK;
using tools::EXIT_TERMINATED;
using tools::EXIT_USAGE;

constexpr const char* PROGRAM = "olm-capture";

// A wrong command line found after parsing (a value that only the command
// can judge); what() is one line without the program name. Ends the tool
// with EXIT_USAGE.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A subcommand as added to the parser: run() is called when it was chosen,
// after parsing, and returns the tool's exit status. Errors throw
// (olm::host::Error, UsageError, std::runtime_error).
struct Command {
    CLI::App* parser = nullptr;
    std::function<int()> run;
};

Command addPluginsCommand(CLI::App& app);
Command addUsbCommand(CLI::App& app);
Command addWatchCommand(CLI::App& app);
Command addCaptureCommand(CLI::App& app);
Command addCheckCommand(CLI::App& app);
Command addViewCommand(CLI::App& app);

// Where plug-ins are looked for, in order: the folders of OLM_PLUGIN_PATH
// (separated by ':'), the tool's own ../plugins (a build tree), the installed
// plug-in folder relative to the tool, and the installed plug-in folder of
// the configured prefix. candidatePluginFolders() gives them all,
// defaultPluginFolders() only those that exist, each once.
std::vector<std::string> candidatePluginFolders();
std::vector<std::string> defaultPluginFolders();

// The simulated vendor library a plug-in is bound to: the simulator beside it
// (libOlmSim<Brand>.so), or in the simulators folder next to the plug-ins'
// (host::findSimulator), when the plug-in's file names that library, as the
// library it links or the file it loads. Empty for a plug-in bound to
// another vendor library. Load it before the plug-in, as watch, capture and
// plugins do.
std::string boundSimulator(const std::string& pluginPath);

// What to tell a user whose plug-in is bound to our simulator and who wants
// a real reader.
std::string realReaderAdvice(const std::string& pluginPath, const std::string& simulatorPath);

// Why a plug-in's module may have failed to start for want of its vendor
// file, or empty: for a Futronic plug-in that loads the file this build
// names (OLM_FUTRONIC_VENDOR_FILE) when its module starts, and that file is
// neither beside it nor found where the system looks (Linux: the library
// search; Windows: System32).
std::string missingVendorFile(const std::string& pluginPath);

// A USB id as four hexadecimal digits: "0a86".
std::string hex4(int value);

// A plug-in given as a path or a brand word (looked up in the default
// folders). Throws host::Error; for a brand word not found, the message
// names every folder tried.
std::string locatePlugin(const std::string& pathOrWord);

// "a, b, c"
std::string joined(const std::vector<std::string>& items, const std::string& separator = ", ");

}  // namespace olm::capture

#endif
