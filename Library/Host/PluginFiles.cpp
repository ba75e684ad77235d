#include <olm/host/PluginFiles.h>
#include <olm/host/Plugin.h>

#include <olm/platform/Platform.h>

#include <algorithm>
#include <cctype>

namespace olm::host {

namespace {

const std::string kPluginPrefix = std::string(platform::kSharedLibraryPrefix) + "OlmModule";
const std::string kSimulatorPrefix = std::string(platform::kSharedLibraryPrefix) + "OlmSim";
const std::string kSuffix = platform::kSharedLibrarySuffix;

std::string lowered(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

bool isPluginFileName(const std::string& name) {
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
    // The file names, made once: lib<Name>.so on Linux, <Name>.dll on
    // Windows, where the simulators carry the vendor DLLs' names.
    struct Names {
        std::string plugin, simulator;
    };
    static const Names names[] = {
        {platform::sharedLibraryFile("OlmModuleSuprema"),
         platform::sharedLibraryFile(platform::kSimulatorsUseVendorFileNames ? "UFScanner" : "OlmSimSuprema")},
        {platform::sharedLibraryFile("OlmModuleFutronic"),
         platform::sharedLibraryFile(platform::kSimulatorsUseVendorFileNames ? "ftrScanAPI" : "OlmSimFutronic")},
        {platform::sharedLibraryFile("OlmModuleNitgen"),
         platform::sharedLibraryFile(platform::kSimulatorsUseVendorFileNames ? "NBioBSP" : "OlmSimNitgen")},
        {platform::sharedLibraryFile("OlmModuleSecugen"),
         platform::sharedLibraryFile(platform::kSimulatorsUseVendorFileNames ? "sgfplib" : "OlmSimSecugen")},
        {platform::sharedLibraryFile("OlmModuleFprint"), ""},
    };
    // The simulated devices: Suprema takes any text, Futronic an interface
    // 0..127, Nitgen a device id other than 0 (which gets no reader), SecuGen
    // a device id. The fprint plug-in drives real readers through libfprint
    // and has no simulator.
    static const std::vector<BrandFiles> brands = {
        {"suprema", names[0].plugin.c_str(), names[0].simulator.c_str(), "SIM-0001"},
        {"futronic", names[1].plugin.c_str(), names[1].simulator.c_str(), "3"},
        {"nitgen", names[2].plugin.c_str(), names[2].simulator.c_str(), "1"},
        {"secugen", names[3].plugin.c_str(), names[3].simulator.c_str(), "2"},
        {"fprint", names[4].plugin.c_str(), "", ""},
    };
    return brands;
}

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
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(folder + "/" + name);
    return paths;
}

std::string findPlugin(const std::string& pathOrWord, const std::vector<std::string>& folders) {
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
