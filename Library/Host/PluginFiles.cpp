#include <olm/host/PluginFiles.h>
#include <olm/host/Plugin.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace olm::host {

namespace {

const std::string kPluginPrefix = "libOlmModule";
const std::string kSimulatorPrefix = "libOlmSim";
const std::string kSuffix = ".so";

std::string lowered(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string fileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

bool isPluginFileName(const std::string& name) {
    return name.size() > kPluginPrefix.size() + kSuffix.size() && startsWith(name, kPluginPrefix) &&
           endsWith(name, kSuffix);
}

bool isFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace

const std::vector<BrandFiles>& knownBrands() {
    // The simulated devices: Suprema takes any text, Futronic an interface
    // 0..127, Nitgen a device id other than 0 (which gets no reader), SecuGen
    // a device id.
    static const std::vector<BrandFiles> brands = {
        {"suprema", "libOlmModuleSuprema.so", "libOlmSimSuprema.so", "SIM-0001"},
        {"futronic", "libOlmModuleFutronic.so", "libOlmSimFutronic.so", "3"},
        {"nitgen", "libOlmModuleNitgen.so", "libOlmSimNitgen.so", "1"},
        {"secugen", "libOlmModuleSecugen.so", "libOlmSimSecugen.so", "2"},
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
    const std::string name = fileName(path);
    for (const BrandFiles& brand : knownBrands())
        if (name == brand.pluginFile) return &brand;
    return nullptr;
}

std::vector<std::string> pluginsIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* directory = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            const std::string name = entry->d_name;
            if (isPluginFileName(name) && isFile(folder + "/" + name)) names.push_back(name);
        }
        closedir(directory);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(folder + "/" + name);
    return paths;
}

std::string findPlugin(const std::string& pathOrWord, const std::vector<std::string>& folders) {
    if (pathOrWord.find('/') != std::string::npos || endsWith(pathOrWord, kSuffix)) {
        if (!isFile(pathOrWord)) throw Error("no plug-in file " + pathOrWord);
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
        if (isFile(path)) return path;
    }
    throw Error(std::string("plug-in ") + brand->pluginFile + " not found in " +
                (folders.empty() ? std::string("any folder") : joined(folders)));
}

std::string simulatorBeside(const std::string& pluginPath) {
    const std::string name = fileName(pluginPath);
    if (!isPluginFileName(name)) return "";
    const std::string path = folderOf(pluginPath) + "/" + kSimulatorPrefix + name.substr(kPluginPrefix.size());
    return isFile(path) ? path : "";
}

}  // namespace olm::host
