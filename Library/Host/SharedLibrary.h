// Loading a shared library and looking up its functions, for plug-ins and
// simulators alike. Any thread may call these.
#ifndef OLM_HOST_SHARED_LIBRARY_H
#define OLM_HOST_SHARED_LIBRARY_H

#include <dlfcn.h>
#include <link.h>

#include <string>

#include <olm/host/Plugin.h>

namespace olm::host::detail {

// dlopen with local symbols and immediate binding, so that a missing symbol
// fails here and two plug-ins never see each other's. Throws Error naming what
// the library was meant to be.
inline void* openLibrary(const std::string& path, const char* what) {
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw Error(std::string("cannot load ") + what + ": " + (reason != nullptr ? reason : path));
    }
    return handle;
}

// The function named name that the library itself defines, or null. dlsym
// also searches the libraries it depends on: a plug-in that links its
// simulator would otherwise pass for one.
template <class Function>
Function findFunction(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    link_map* library = nullptr;
    link_map* definer = nullptr;
    Dl_info info{};
    if (address == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &library) != 0 ||
        dladdr1(address, &info, reinterpret_cast<void**>(&definer), RTLD_DL_LINKMAP) == 0 || definer != library)
        return nullptr;
    return reinterpret_cast<Function>(address);
}

}  // namespace olm::host::detail

#endif
