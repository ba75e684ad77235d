// The two exports of a plug-in. A brand names its module class and its USB
// pairs once, at file scope:
//
//     constexpr olm::UsbPair kSupportedDevices[] = {{0x16D1, 0x0400}, {0x16D1, 0x0402}};
//     OLM_CAPTURE_PLUGIN(olm::suprema::SupremaCaptureModule, kSupportedDevices)
//
// in exactly one source file of the plug-in.
#ifndef OLM_PLUGIN_ENTRY_H
#define OLM_PLUGIN_ENTRY_H

#include <olm/CaptureInterface.h>
#include <olm/platform/Export.h>

#include <cstddef>
#include <iterator>
#include <new>
#include <type_traits>

namespace olm {

struct UsbPair {
    int32_t vendorId;
    int32_t productId;
};

// The module-info list, the module table and the module singleton of one
// plug-in. The host must not call getModules from two threads at once; the
// singleton is created without a lock on first use and never destroyed. It
// lives in static storage rather than on the heap so that unloading the
// plug-in after stopping the module leaves nothing behind.
template <class Module, size_t N>
class PluginEntry {
    static_assert(std::is_base_of<CaptureModule, Module>::value, "a plug-in serves a CaptureModule");

public:
    // Runs as the library's static initialiser: one ModuleInfo per pair, in order.
    explicit PluginEntry(const UsbPair (&pairs)[N]) {
        for (size_t i = 0; i < N; ++i) {
            infos_[i].vendorId = pairs[i].vendorId;
            infos_[i].productId = pairs[i].productId;
            infos_[i].flag = 0;
            pairs_[i] = pairs[i];
            list_[i] = &infos_[i];
        }
        list_[N] = nullptr;
    }

    ModuleInfo** moduleInfoList() { return list_; }

    CaptureModule** modules(int32_t vendorId, int32_t productId) {
        if (serves(vendorId, productId)) {
            if (module_ == nullptr) module_ = new (&storage_) Module();
            table_[0] = module_;
        } else {
            table_[0] = nullptr;
        }
        table_[1] = nullptr;
        return table_;
    }

private:
    bool serves(int32_t vendorId, int32_t productId) const {
        if (vendorId == MODULE_WILDCARD && productId == MODULE_WILDCARD) return true;
        for (const UsbPair& pair : pairs_)
            if (pair.vendorId == vendorId && pair.productId == productId) return true;
        return false;
    }

    ModuleInfo infos_[N];
    ModuleInfo* list_[N + 1];
    UsbPair pairs_[N];
    ModuleTable table_ = {nullptr, nullptr};
    alignas(Module) unsigned char storage_[sizeof(Module)];
    Module* module_ = nullptr;
};

}  // namespace olm

#define OLM_CAPTURE_PLUGIN(ModuleClass, supportedPairs)                                                    \
    namespace {                                                                                            \
    olm::PluginEntry<ModuleClass, std::size(supportedPairs)> olmPluginEntry(supportedPairs);               \
    }                                                                                                      \
    extern "C" OLM_EXPORT ModuleInfo** getModuleInfoList(void) { return olmPluginEntry.moduleInfoList(); } \
    extern "C" OLM_EXPORT CaptureModule** getModules(int32_t vendorId, int32_t productId) {                \
        return olmPluginEntry.modules(vendorId, productId);                                                \
    }

#endif
