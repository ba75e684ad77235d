#include <olm/host/ExportTable.h>
#include <olm/host/Plugin.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "ExportTableFile.h"

namespace olm::host {

std::set<std::string> exportedSymbols(const std::string& path) {
    // The path is UTF-8, also on Windows.
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) throw Error(path + ": cannot be read");
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error(path + ": cannot be read");
    try {
        return exportTableOf(file);
    } catch (const Error& error) {
        throw Error(path + ": " + error.what());
    }
}

}  // namespace olm::host
