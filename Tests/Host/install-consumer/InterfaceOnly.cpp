// A host that loads a plug-in itself with nothing but the interface header:
// prints the plug-in's module name and USB pairs.
//
//   olm-interface-consumer PLUGIN
#include <dlfcn.h>
#include <olm/CaptureInterface.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto list = reinterpret_cast<GetModuleInfoListFunction>(dlsym(library, "getModuleInfoList"));
    auto modules = reinterpret_cast<GetModulesFunction>(dlsym(library, "getModules"));
    if (list == nullptr || modules == nullptr) return 1;
    CaptureModule* module = modules(MODULE_WILDCARD, MODULE_WILDCARD)[0];
    std::printf("module \"%s\"", module != nullptr ? module->getName() : "");
    for (ModuleInfo** info = list(); *info != nullptr; ++info)
        std::printf(" %04x:%04x", unsigned((*info)->vendorId), unsigned((*info)->productId));
    std::printf("\n");
    dlclose(library);
    return 0;
}
