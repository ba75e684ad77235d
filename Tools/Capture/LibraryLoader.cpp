// olm-capture check's loader, on the platform layer.
#include "LibraryLoader.h"

#include <olm/host/ExportTable.h>
#include <olm/platform/Platform.h>

namespace olm::check {

void* loadLibrary(const std::string& path, std::string& error) {
    // The loader maps a file cut short as it is and dies reading past its end.
    error = host::unloadableReason(path);
    if (!error.empty()) {
        error = path + " is not a plug-in: " + error;
        return nullptr;
    }
    void* handle = platform::loadLibrary(path, &error);
    if (handle == nullptr && error.empty()) error = "the loader refused it";
    return handle;
}

void* findSymbol(void* library, const char* name) { return platform::librarySymbol(library, name); }

void unloadLibrary(void* library) { platform::freeLibrary(library); }

bool isLoaded(const std::string& path) { return platform::isLibraryLoaded(path); }

}  // namespace olm::check
