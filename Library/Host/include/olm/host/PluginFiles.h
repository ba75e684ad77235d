// Where plug-ins and their simulated vendor libraries are found: the brands'
// file names, the plug-ins in a folder, a plug-in named by path or by brand
// word, and the simulator beside a plug-in. Plain functions on file names
// (paths in UTF-8, also on Windows); any thread may call them.
#ifndef OLM_HOST_PLUGIN_FILES_H
#define OLM_HOST_PLUGIN_FILES_H

#include <olm/host/Export.h>

#include <string>
#include <vector>

namespace olm::host {

struct BrandFiles {
    const char* word;             // the brand as a user types it: "futronic"
    const char* pluginFile;       // "libOlmModuleFutronic.so"
    const char* simulatorFile;    // "libOlmSimFutronic.so"; empty for a brand without one (fprint)
    const char* simulatedDevice;  // an identity the simulator accepts and the plug-in serves: "3"; empty without one
};

// The brands of the brand table (cmake/Brands.cmake), in its order.
OLM_HOST_EXPORT const std::vector<BrandFiles>& knownBrands();
// The brand of a word, compared without regard to case; null if none.
OLM_HOST_EXPORT const BrandFiles* brandByWord(const std::string& word);
// The brand whose plug-in file the path names; null if none.
OLM_HOST_EXPORT const BrandFiles* brandOfPlugin(const std::string& path);

// The plug-ins in a folder (files named libOlmModule*.so), as paths sorted
// by file name; empty when the folder does not exist.
OLM_HOST_EXPORT std::vector<std::string> pluginsIn(const std::string& folder);

// A plug-in given as a path (it contains a '/' or ends in ".so") or as a
// brand word looked up in folders, in order. Throws Error, naming what was
// tried, when the file does not exist or the word is no brand.
OLM_HOST_EXPORT std::string findPlugin(const std::string& pathOrWord, const std::vector<std::string>& folders);

// The simulated vendor library of a plug-in: libOlmSim<Brand>.so in the
// plug-in's folder for libOlmModule<Brand>.so. Empty when there is no such file.
OLM_HOST_EXPORT std::string simulatorBeside(const std::string& pluginPath);

// The simulated vendor library of a plug-in beside it (simulatorBeside), or
// else in the folder "simulators" next to the plug-in's folder
// (<plugins>/../simulators), where the Windows package keeps the simulators
// apart from the plug-ins. Empty when neither holds one. A plug-in finds a
// simulator of the simulators folder only once a host has loaded it (a
// library of that name already loaded serves the plug-in), so load it before
// the plug-in.
OLM_HOST_EXPORT std::string findSimulator(const std::string& pluginPath);

}  // namespace olm::host

#endif
