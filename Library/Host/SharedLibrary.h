// Loading a shared library and looking up its functions, for plug-ins and
// simulators alike, on the platform layer. Any thread may call these.
#ifndef OLM_HOST_SHARED_LIBRARY_H
#define OLM_HOST_SHARED_LIBRARY_H

#include <olm/platform/Platform.h>

#include <string>

#include <olm/host/ExportTable.h>
#include <olm/host/Plugin.h>

namespace olm::host::detail {

// Loads with local symbols and immediate binding, so that a missing symbol
// fails here and two plug-ins never see each other's; the library's own
// dependencies come from its folder. Throws Error naming what the library
// was meant to be, and, when a library it links is missing, that library as
// what it is to this one: a plug-in's vendor library (a machine without the
// simulators' package, or without the vendor's library). A file the loader
// cannot map whole (cut short, say) is refused before the loader sees it.
inline void* openLibrary(const std::string& path, const char* what, const char* dependency = "library") {
    const std::string unloadable = unloadableReason(path);
    if (!unloadable.empty()) throw Error(path + " is not a " + what + ": " + unloadable);
    std::string error;
    void* handle = platform::loadLibrary(path, &error);
    if (handle != nullptr) return handle;
    const std::string missing = platform::missingDependency(path, error);
    if (!missing.empty())
        throw Error(std::string("cannot load ") + what + " " + path + ": it has no " + dependency + ": " + missing +
                    ", which it links, is neither beside it nor in the system's library folders");
    throw Error(std::string("cannot load ") + what + ": " + error);
}

inline void closeLibrary(void* handle) { platform::freeLibrary(handle); }

// The function named name that the library itself defines, or null: not one
// of a library it depends on, or a plug-in that links its simulator would
// pass for one.
template <class Function>
Function findFunction(void* handle, const char* name) {
    return reinterpret_cast<Function>(platform::librarySymbol(handle, name));
}

}  // namespace olm::host::detail

#endif
