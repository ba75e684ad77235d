// A host that loads a plug-in itself, with nothing but olm/CaptureInterface.h
// and dlopen: lists its USB ids, starts its module, and takes one image from
// the first reader. With the simulated vendor library beside the plug-in it
// plugs in a device and places a finger itself.
//
//   olm-example-raw-host PLUGIN [SIMULATOR DEVICE]
//   olm-example-raw-host /usr/local/lib/olm/libOlmModuleNitgen.so /usr/local/lib/olm/libOlmSimNitgen.so 1
#include <dlfcn.h>
#include <olm/CaptureInterface.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// The callback runs on the plug-in's threads: hand the name over, return fast.
std::atomic<bool> readerArrived{false};
char readerName[256];

void onEvent(int32_t event, const char* fullName, void*, intptr_t) {
    if (event == EVENT_READER_ADDED && !readerArrived) {
        std::snprintf(readerName, sizeof readerName, "%s", fullName);  // the text is the plug-in's
        readerArrived = true;
    }
}

template <typename Function>
Function symbol(void* library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s PLUGIN [SIMULATOR DEVICE]\n", argv[0]);
        return 2;
    }
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    void* simulator = argc == 4 ? dlopen(argv[2], RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (plugin == nullptr || (argc == 4 && simulator == nullptr)) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto infoList = symbol<GetModuleInfoListFunction>(plugin, "getModuleInfoList");
    auto getModules = symbol<GetModulesFunction>(plugin, "getModules");
    if (infoList == nullptr || getModules == nullptr) return 1;

    // The list ends with a null entry. The module table is shared by every
    // call of getModules: take entry 0 before calling again.
    std::printf("USB ids:");
    for (ModuleInfo** info = infoList(); *info != nullptr; ++info)
        std::printf(" %04x:%04x", unsigned((*info)->vendorId), unsigned((*info)->productId));
    CaptureModule* module = getModules(MODULE_WILDCARD, MODULE_WILDCARD)[0];
    std::printf("\nmodule \"%s\"\n", module->getName());

    if (simulator != nullptr) symbol<int (*)(const char*, int, int, int)>(simulator, "olmsimAttach")(argv[3], 0, 0, 0);
    if (module->start(onEvent) != CAPTURE_OK) return 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!readerArrived && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int status = 1;
    int32_t width = 0, height = 0;
    if (readerArrived && module->startCapture(readerName) == CAPTURE_OK) {
        // The geometry is known once the device has opened; getImage fills a
        // buffer of that size that the host provides.
        while (module->getImageSize(readerName, &width, &height) != CAPTURE_OK &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<uint8_t> pixels(size_t(width) * size_t(height));
        ImageRecord image{};
        image.pixels = pixels.data();
        // getImage waits for the next placement, and holds the reader's
        // finger events back while it waits: place the finger meanwhile.
        std::thread finger([simulator, argv] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (simulator != nullptr)
                symbol<int (*)(const char*, const unsigned char*)>(simulator, "olmsimPlace")(argv[3], nullptr);
        });
        const int32_t result = pixels.empty() ? CAPTURE_NOT_STARTED : module->getImage(readerName, 20000, &image);
        finger.join();
        if (result == CAPTURE_OK) {
            std::printf("image of %d x %d pixels at %d dpi from %s\n", image.width, image.height, image.resolution,
                        readerName);
            status = 0;
        } else {
            std::fprintf(stderr, "getImage: %d\n", result);
        }
        module->stopCapture(readerName);
    } else {
        std::fprintf(stderr, "no reader arrived\n");
    }
    module->stop();  // before the plug-in is unloaded
    if (simulator != nullptr) symbol<int (*)(const char*)>(simulator, "olmsimDetach")(argv[3]);
    dlclose(plugin);
    if (simulator != nullptr) dlclose(simulator);
    return status;
}
