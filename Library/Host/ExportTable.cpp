#include <olm/host/ExportTable.h>
#include <olm/host/Plugin.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "ExportTableFile.h"

namespace olm::host {

namespace {

// The whole file, read (never mapped): a file cut short ends the vector, not
// the process.
std::vector<char> fileBytes(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) throw Error(path + ": cannot be read");
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error(path + ": cannot be read");
    return file;
}

}  // namespace

std::string unloadableReason(const std::string& path) {
    // A file that cannot be opened is the loader's to explain.
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) return "";
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return "the file cannot be read";
    return loadProblemOf(file);
}

std::set<std::string> exportedSymbols(const std::string& path) {
    const std::vector<char> file = fileBytes(path);
    try {
        return exportTableOf(file);
    } catch (const Error& error) {
        throw Error(path + ": " + error.what());
    }
}

}  // namespace olm::host
