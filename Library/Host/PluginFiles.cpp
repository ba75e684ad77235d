#include <olm/host/Plugin.h>
#include <olm/host/PluginFiles.h>

#include <olm/BrandTable.h>
#include <olm/platform/Platform.h>

#include <algorithm>
#include <cctype>

namespace olm::host {

namespace {

const std::string kPluginPrefix = std::string(platform::kSharedLibraryPrefix) + "OlmModule";
const std::string kSimulatorPrefix = std::string(platform::kSharedLibraryPrefix) + "OlmSim";
const std::string kSuffix = platform::kSharedLibrarySuffix;

std::string lowered(std::string text) {
    // The cast matters: tolower is undefined for negative values other than EOF, which a signed
    // char above 127 would give.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

bool isPluginFileName(const std::string& name) {
    // Strictly greater, so at least one character must stand between prefix and suffix:
    // libOlmModule.so alone is refused.
    return name.size() > kPluginPrefix.size() + kSuffix.size() && startsWith(name, kPluginPrefix) &&
           endsWith(name, kSuffix);
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace

const std::vector<BrandFiles>& knownBrands() {
    // The file names, made once from the brand table: lib<Name>.so on Linux,
    // <Name>.dll on Windows, where the simulators carry the vendor DLLs' names.
    struct Names {
        std::string plugin, simulator;
    };
    static const std::vector<Names> names = [] {
        std::vector<Names> made;
        for (const brands::Brand& brand : brands::kBrands) {
            const char* simulator = platform::kSimulatorsUseVendorFileNames ? brand.simulatorWindows : brand.simulator;
            made.push_back({platform::sharedLibraryFile(brand.plugin),
                            *brand.simulator ? platform::sharedLibraryFile(simulator) : std::string()});
        }
        return made;
    }();
    static const std::vector<BrandFiles> known = [] {
        std::vector<BrandFiles> made;
        for (size_t i = 0; i < brands::kBrandCount; ++i)
            made.push_back({brands::kBrands[i].word, names[i].plugin.c_str(), names[i].simulator.c_str(),
                            brands::kBrands[i].device});
        return made;
    }();
    return known;
}

// Ignores case, so "Futronic" finds "futronic". The result points into the static table and is not
// the caller's to free; null means no such brand.
const BrandFiles* brandByWord(const std::string& word) {
    const std::string wanted = lowered(word);
    for (const BrandFiles& brand : knownBrands())
        if (wanted == brand.word) return &brand;
    return nullptr;
}

const BrandFiles* brandOfPlugin(const std::string& path) {
    const std::string name = platform::fileNameOf(path);
    for (const BrandFiles& brand : knownBrands())
        if (name == brand.pluginFile) return &brand;
    return nullptr;
}

std::vector<std::string> pluginsIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::string& name : platform::folderEntries(folder))
        if (isPluginFileName(name) && platform::isRegularFile(platform::joinPath(folder, name))) names.push_back(name);
    // Sorted so that the result does not depend on the order in which the folder is listed.
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(folder + "/" + name);
    return paths;
}

std::string findPlugin(const std::string& pathOrWord, const std::vector<std::string>& folders) {
    // A bare file name with the library suffix counts as a path too: it is tested as given and the
    // folders are not searched.
    if (platform::hasFolderSeparator(pathOrWord) || endsWith(pathOrWord, kSuffix)) {
        if (!platform::isRegularFile(pathOrWord)) throw Error("no plug-in file " + pathOrWord);
        return pathOrWord;
    }
    const BrandFiles* brand = brandByWord(pathOrWord);
    if (brand == nullptr) {
        std::vector<std::string> words;
        for (const BrandFiles& known : knownBrands()) words.push_back(known.word);
        throw Error("unknown plug-in \"" + pathOrWord + "\": give a path or one of " + joined(words));
    }
    // The first folder that holds the file wins, so the order of folders sets the precedence.
    for (const std::string& folder : folders) {
        const std::string path = folder + "/" + brand->pluginFile;
        if (platform::isRegularFile(path)) return path;
    }
    throw Error(std::string("plug-in ") + brand->pluginFile + " not found in " +
                (folders.empty() ? std::string("any folder") : joined(folders)));
}

std::string simulatorBeside(const std::string& pluginPath) {
    const BrandFiles* brand = brandOfPlugin(pluginPath);
    std::string name;
    if (brand != nullptr) {
        name = brand->simulatorFile;
        if (name.empty()) return "";
    } else {
        // A plug-in of no known brand: its simulator by the naming rule.
        const std::string file = platform::fileNameOf(pluginPath);
        if (!isPluginFileName(file) || platform::kSimulatorsUseVendorFileNames) return "";
        name = kSimulatorPrefix + file.substr(kPluginPrefix.size());
    }
    const std::string path = platform::folderOf(pluginPath) + "/" + name;
    return platform::isRegularFile(path) ? path : "";
}

std::string findSimulator(const std::string& pluginPath) {
    const std::string beside = simulatorBeside(pluginPath);
    if (!beside.empty()) return beside;
    const BrandFiles* brand = brandOfPlugin(pluginPath);
    if (brand == nullptr) return "";
    const std::string apart = platform::folderOf(pluginPath) + "/../simulators/" + brand->simulatorFile;
    return platform::isRegularFile(apart) ? apart : "";
}

}  // namespace olm::host
