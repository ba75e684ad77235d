// Test support: loads a plug-in and its simulated vendor library exactly as a
// host would (the system loader, the two exports, the module's table of operations) and
// records the events the plug-in delivers, so that end-to-end tests can wait
// for them with generous deadlines.
#ifndef OLM_TEST_PLUGIN_HARNESS_H
#define OLM_TEST_PLUGIN_HARNESS_H

#include <olm/BrandTable.h>
#include <olm/CaptureInterface.h>
#include <olm/platform/Platform.h>

#include "EventRecorder.h"
#include "TestBrands.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace olmtest {

// The tests name libraries as Linux does (libOlmModuleNitgen.so); this is
// the file of that library here. On Windows: OlmModuleNitgen.dll, and for a
// simulator the vendor DLL's name (libOlmSimNitgen.so: NBioBSP.dll).
inline std::string platformFile(const std::string& linuxFile) {
    const std::string prefix = "lib", suffix = ".so";
    if (olm::platform::kSharedLibraryPrefix == prefix && olm::platform::kSharedLibrarySuffix == suffix)
        return linuxFile;
    if (linuxFile.size() <= prefix.size() + suffix.size() || linuxFile.compare(0, prefix.size(), prefix) != 0 ||
        linuxFile.compare(linuxFile.size() - suffix.size(), suffix.size(), suffix) != 0)
        return linuxFile;
    const std::string base = linuxFile.substr(prefix.size(), linuxFile.size() - prefix.size() - suffix.size());
    for (const olm::brands::Brand& brand : olm::brands::kBrands)
        if (*brand.simulator != '\0' && base == brand.simulator && olm::platform::kSimulatorsUseVendorFileNames)
            return olm::platform::sharedLibraryFile(brand.simulatorWindows);
    return olm::platform::sharedLibraryFile(base);
}

// A file of the built plug-in folder (given by the build), named as on
// Linux; a path with a folder is taken as it stands.
inline std::string pluginPath(const std::string& file) {
    if (olm::platform::hasFolderSeparator(file)) return file;
    return std::string(OLM_PLUGIN_DIR) + "/" + platformFile(file);
}

// A loaded shared library, released on destruction.
class Library {
public:
    explicit Library(const std::string& path) {
        std::string error;
        handle_ = olm::platform::loadLibrary(path, &error);
        if (handle_ == nullptr) throw std::runtime_error("cannot load " + error);
    }
    ~Library() { olm::platform::freeLibrary(handle_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    template <class Function>
    Function symbol(const char* name) const {
        void* address = olm::platform::librarySymbol(handle_, name);
        if (address == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
        return reinterpret_cast<Function>(address);
    }
    void* handle() const { return handle_; }

private:
    void* handle_ = nullptr;
};

// The eight control functions of one simulated vendor library.
class Simulator {
public:
    explicit Simulator(const std::string& file)
        : library_(pluginPath(file)),
          attach_(library_.symbol<int (*)(const char*, int, int, int)>("olmsimAttach")),
          detach_(library_.symbol<int (*)(const char*)>("olmsimDetach")),
          place_(library_.symbol<int (*)(const char*, const unsigned char*)>("olmsimPlace")),
          lift_(library_.symbol<int (*)(const char*)>("olmsimLift")),
          fail_(library_.symbol<int (*)(const char*, int)>("olmsimFail")),
          calls_(library_.symbol<long (*)(const char*)>("olmsimCalls")),
          reset_(library_.symbol<void (*)()>("olmsimReset")),
          set_(library_.symbol<int (*)(const char*, long)>("olmsimSet")) {}

    int attach(const std::string& device, int width = 0, int height = 0, int dpi = 0) const {
        return attach_(device.c_str(), width, height, dpi);
    }
    int detach(const std::string& device) const { return detach_(device.c_str()); }
    int place(const std::string& device, const unsigned char* pixels = nullptr) const {
        return place_(device.c_str(), pixels);
    }
    int lift(const std::string& device) const { return lift_(device.c_str()); }
    int fail(const std::string& operation, int count) const { return fail_(operation.c_str(), count); }
    long calls(const std::string& operation) const { return calls_(operation.c_str()); }
    void reset() const { reset_(); }
    int set(const std::string& name, long value) const { return set_(name.c_str(), value); }

private:
    Library library_;
    int (*attach_)(const char*, int, int, int);
    int (*detach_)(const char*);
    int (*place_)(const char*, const unsigned char*);
    int (*lift_)(const char*);
    int (*fail_)(const char*, int);
    long (*calls_)(const char*);
    void (*reset_)();
    int (*set_)(const char*, long);
};

// A plug-in loaded as a host loads it.
class Plugin {
public:
    explicit Plugin(const std::string& file)
        : library_(pluginPath(file)),
          getModuleInfoList_(library_.symbol<GetModuleInfoListFunction>("getModuleInfoList")),
          getModules_(library_.symbol<GetModulesFunction>("getModules")) {}

    ModuleInfo** moduleInfoList() const { return getModuleInfoList_(); }
    CaptureModule** modules(int32_t vendorId, int32_t productId) const { return getModules_(vendorId, productId); }
    CaptureModule& module() const { return *getModules_(MODULE_WILDCARD, MODULE_WILDCARD)[0]; }

private:
    Library library_;
    GetModuleInfoListFunction getModuleInfoList_;
    GetModulesFunction getModules_;
};

// One delivered event, with a copy of the image for EVENT_IMAGE.
struct Event {
    int32_t code = 0;
    std::string name;
    bool dataNull = true;
    intptr_t zero = 0;
    ImageRecord record{};  // EVENT_IMAGE only; pixels points nowhere useful
    std::vector<uint8_t> pixels;
    std::thread::id thread;
};

// Records every event of the plug-in whose callback() it is. The raw callback
// has no context pointer, so one log is current per process at a time.
// callback() runs on the plug-in's threads; everything else on test threads.
class EventLog {
public:
    EventLog() { current() = this; }
    ~EventLog() {
        if (current() == this) current() = nullptr;
    }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    static CaptureCallback callback() { return &EventLog::deliver; }

    // Runs inside every callback, on the plug-in's thread, after recording.
    void onEvent(std::function<void(const Event&)> hook) { recorder_.onEvent(std::move(hook)); }

    std::vector<Event> events() const { return recorder_.events(); }
    std::vector<Event> eventsOf(const std::string& name) const {
        std::vector<Event> matching;
        for (const Event& event : events())
            if (event.name == name) matching.push_back(event);
        return matching;
    }
    std::vector<int32_t> codesOf(const std::string& name) const {
        std::vector<int32_t> codes;
        for (const Event& event : eventsOf(name)) codes.push_back(event.code);
        return codes;
    }
    size_t count(int32_t code, const std::string& name) const {
        return recorder_.countIf([&](const Event& event) { return event.code == code && event.name == name; });
    }
    // Events with that code, whatever the reader.
    size_t total(int32_t code) const {
        return recorder_.countIf([&](const Event& event) { return event.code == code; });
    }
    // Waits until at least n events with that code (and name, unless empty) arrived.
    bool waitFor(int32_t code, const std::string& name, size_t n = 1, std::chrono::milliseconds timeout = kWait) const {
        return recorder_.waitForCount(
            [&](const Event& event) { return event.code == code && (name.empty() || event.name == name); }, n, timeout);
    }
    void clear() { recorder_.clear(); }

private:
    static EventLog*& current() {
        static EventLog* log = nullptr;
        return log;
    }
    static void deliver(int32_t code, const char* name, void* data, intptr_t zero) {
        EventLog* log = current();
        if (log == nullptr) return;
        Event event;
        event.code = code;
        event.name = name != nullptr ? name : "";
        event.dataNull = data == nullptr;
        event.zero = zero;
        event.thread = std::this_thread::get_id();
        if (code == EVENT_IMAGE && data != nullptr) {
            event.record = *static_cast<const ImageRecord*>(data);
            const uint8_t* pixels = event.record.pixels;
            if (pixels != nullptr && event.record.size > 0) event.pixels.assign(pixels, pixels + event.record.size);
        }
        log->recorder_.record(std::move(event));
    }

    EventRecorder<Event> recorder_;
};

// A frame in which the detector finds a finger: vertical ridges, period 8.
inline std::vector<uint8_t> stripedFrame(int width, int height, uint8_t dark = 30, uint8_t light = 220) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels[size_t(y) * width + x] = (x / 4) % 2 ? light : dark;
    return pixels;
}

}  // namespace olmtest

#endif
