// What the subcommands of olm-capture share.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Commands.h"
#include "Platform.h"

namespace olm::capture {

std::vector<std::string> candidatePluginFolders() {
    std::vector<std::string> candidates;
    if (const char* path = std::getenv("OLM_PLUGIN_PATH")) {
        std::string list = path;
        for (size_t start = 0; start <= list.size();) {
            const size_t colon = std::min(list.find(':', start), list.size());
            if (colon > start) candidates.push_back(list.substr(start, colon - start));
            start = colon + 1;
        }
    }
    const std::string tool = tools::programFolder();
    candidates.push_back(tool + "/../plugins");
    candidates.push_back(tool + "/" + OLM_CAPTURE_PLUGINS_FROM_TOOL);
    candidates.push_back(OLM_CAPTURE_INSTALLED_PLUGINS);
    return candidates;
}

std::vector<std::string> defaultPluginFolders() {
    std::vector<std::string> folders;
    for (const std::string& folder : candidatePluginFolders()) {
        std::error_code failure;
        const std::filesystem::path canonical = std::filesystem::canonical(folder, failure);
        if (failure || !std::filesystem::is_directory(canonical, failure)) continue;
        if (std::find(folders.begin(), folders.end(), canonical.string()) != folders.end()) continue;
        folders.push_back(canonical.string());
    }
    return folders;
}

std::string hex4(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", unsigned(value) & 0xFFFF);
    return text;
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

}  // namespace olm::capture
