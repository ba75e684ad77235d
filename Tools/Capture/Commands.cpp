// What the subcommands of olm-capture share.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <olm/BrandTable.h>
#include <olm/CaptureHost.h>
#include <olm/host/ExportTable.h>
#include <olm/platform/Platform.h>
#include <olm/platform/Program.h>

#include "Commands.h"

namespace olm::capture {

namespace {

// The brand table's row of a plug-in of a known brand; null otherwise.
const brands::Brand* tableBrandOfPlugin(const std::string& pluginPath) {
    const host::BrandFiles* files = host::brandOfPlugin(pluginPath);
    if (files == nullptr) return nullptr;
    for (const brands::Brand& brand : brands::kBrands)
        if (std::string(brand.word) == files->word) return &brand;
    return nullptr;
}

}  // namespace

std::vector<std::string> candidatePluginFolders() {
    std::vector<std::string> candidates;
    std::string list;
    if (platform::environmentValue("OLM_PLUGIN_PATH", list)) {
        for (size_t start = 0; start <= list.size();) {
            const size_t end = std::min(list.find(platform::kPathListSeparator, start), list.size());
            if (end > start) candidates.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    // The tool's own folder; "." when the system cannot tell.
    std::string tool = platform::folderOfProgram();
    if (tool.empty()) tool = ".";
    candidates.push_back(tool + "/../plugins");
    candidates.push_back(tool + "/" + OLM_CAPTURE_PLUGINS_FROM_TOOL);
    candidates.push_back(OLM_CAPTURE_INSTALLED_PLUGINS);
    return candidates;
}

std::vector<std::string> defaultPluginFolders() {
    std::vector<std::string> folders;
    for (const std::string& folder : candidatePluginFolders()) {
        std::error_code failure;
        const std::filesystem::path canonical = std::filesystem::canonical(platform::fileSystemPath(folder), failure);
        if (failure || !std::filesystem::is_directory(canonical, failure)) continue;
        const std::string text = platform::utf8Path(canonical);
        if (std::find(folders.begin(), folders.end(), text) != folders.end()) continue;
        folders.push_back(text);
    }
    return folders;
}

std::string locatePlugin(const std::string& pathOrWord) {
    try {
        return host::findPlugin(pathOrWord, defaultPluginFolders());
    } catch (const host::Error& error) {
        // Anything but a brand word keeps its error as thrown. For a brand word the message lists
        // the candidates, including folders that do not exist, so a mistyped OLM_PLUGIN_PATH
        // shows.
        if (host::brandByWord(pathOrWord) == nullptr) throw;
        throw host::Error(std::string(error.what()) + "; looked in " + joined(candidatePluginFolders()) +
                          " (OLM_PLUGIN_PATH adds folders)");
    }
}

std::string boundSimulator(const std::string& pluginPath) {
    const std::string simulator = host::findSimulator(pluginPath);
    if (simulator.empty()) return simulator;
    const std::string name = platform::fileNameOf(simulator);
    // A plug-in is a few hundred kilobytes; the name is in its dynamic
    // section (a linked library) or its constant data (a loaded file).
    std::ifstream file(platform::fileSystemPath(pluginPath), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.find(name + '\0') == std::string::npos) return "";
    // Where the simulators carry the vendor libraries' names (Windows), the
    // file may be the vendor's own DLL copied over ours: only a library with
    // the control interface is a simulator.
    try {
        if (host::exportedSymbols(simulator).count("olmsimAttach") == 0) return "";
    } catch (const host::Error&) {
        return "";
    }
    return simulator;
}

std::string realReaderAdvice(const std::string& pluginPath, const std::string& simulatorPath) {
    const brands::Brand* brand = tableBrandOfPlugin(pluginPath);
    const std::string setting =
        brand != nullptr && *brand->vendorSetting ? brand->vendorSetting : "OLM_<BRAND>_VENDOR_LIBRARY";
    const std::string name = platform::fileNameOf(simulatorPath);
    // On Windows the plug-ins bind to the vendor DLLs' own names: the vendor's
    // DLL takes the simulator's place, nothing is rebuilt.
    if (platform::kSimulatorsUseVendorFileNames)
        return "the plug-in's vendor library " + name + " in " + platform::folderOf(simulatorPath) +
               " is our simulator, so no real reader can arrive through it: copy the vendor's " + name +
               " over it (see \"Windows x64\" in the README)";
    return "the plug-in is bound to our simulated vendor library " + name +
           ", so no real reader can arrive through it: build it against the vendor's library with -D" + setting +
           "=... (see \"Using real readers\" in the README)";
}

std::string missingVendorFile(const std::string& pluginPath) {
    // Only for a brand that loads its library at run time, by the file this build names.
    const brands::Brand* brand = tableBrandOfPlugin(pluginPath);
    if (brand == nullptr || *brand->vendorFile == '\0') return "";
    const std::string name = platform::fileNameOf(brand->vendorFile);
    std::ifstream file(platform::fileSystemPath(pluginPath), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.find(name + '\0') == std::string::npos) return "";  // built to load another file
    const std::string folder = platform::folderOf(pluginPath);
    if (platform::isRegularFile(platform::joinPath(folder, name))) return "";
    if (void* found = platform::loadSystemLibrary(name)) {
        platform::freeLibrary(found);
        return "";
    }
    // Windows looks in the plug-in's folder and System32 only; Linux also
    // through the system's library search.
    return "the plug-in loads its vendor library " + name + " when its module starts, and " + name +
           " is neither in the plug-in's folder " + folder +
           (platform::kSimulatorsUseVendorFileNames
                ? " nor in the system folder (see \"Windows x64\" in the README)"
                : " nor found by the system's library search (see \"Using real readers\" in the README)");
}

std::string hex4(int value) {
    char text[8];
    // The mask keeps the value within four digits, which fit text with their terminator: 2694
    // gives "0a86", -1 gives "ffff".
    std::snprintf(text, sizeof text, "%04x", unsigned(value) & 0xFFFF);
    return text;
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    // The separator depends on the text so far, so empty items at the front leave no separator
    // behind.
    for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

}  // namespace olm::capture
