/*
 * Loads libraries and looks up their symbols through the POSIX dlopen family; a handle from
 * loadLibrary serves findSymbol until unloadLibrary gives it back.
 */
#include "LibraryLoader.h"

#include <dlfcn.h>

namespace olm::check {

void* loadLibrary(const std::string& path, std::string& error) {
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "the loader refused it";
    }
    return handle;
}

void* findSymbol(void* library, const char* name) { return dlsym(library, name); }

void unloadLibrary(void* library) { dlclose(library); }

bool isLoaded(const std::string& path) {
    // RTLD_NOLOAD loads nothing, but a hit adds a reference, which the dlclose below gives back.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

}  // namespace olm::check
