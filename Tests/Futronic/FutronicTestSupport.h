// What both Futronic test programs need beyond the common harness: the
// control interface of a simulated library at any path (the harness finds
// files only in the product's plug-in folder), and the paths of this test
// folder's own libraries.
#ifndef OLM_FUTRONIC_TEST_SUPPORT_H
#define OLM_FUTRONIC_TEST_SUPPORT_H

#include <PluginHarness.h>

#include <string>

namespace futronictest {

// This test folder's plug-in folder, given by the build.
inline std::string testLibraryPath(const std::string& file) { return std::string(OLM_FUTRONIC_TEST_DIR) + "/" + file; }

constexpr const char* kSimulatorFile = "libOlmSimFutronic.so";
constexpr const char* kPluginFile = "libOlmModuleFutronic.so";
constexpr const char* kMissingSimulatorFile = "libOlmTestFutronicMissingSim.so";
constexpr const char* kOddSimulatorFile = "libOlmTestFutronicOddSim.so";
constexpr const char* kMissingPluginFile = "libOlmTestFutronicMissingPlugin.so";
constexpr const char* kOddPluginFile = "libOlmTestFutronicOddPlugin.so";
constexpr const char* kNowherePluginFile = "libOlmTestFutronicNowherePlugin.so";

// The seven control functions of the simulated library at path, loaded for as
// long as this object lives (so its state outlives the module's stops).
class Control {
public:
    explicit Control(const std::string& path)
        : library_(path),
          attach_(library_.symbol<int (*)(const char*, int, int, int)>("olmsimAttach")),
          detach_(library_.symbol<int (*)(const char*)>("olmsimDetach")),
          place_(library_.symbol<int (*)(const char*, const unsigned char*)>("olmsimPlace")),
          lift_(library_.symbol<int (*)(const char*)>("olmsimLift")),
          fail_(library_.symbol<int (*)(const char*, int)>("olmsimFail")),
          calls_(library_.symbol<long (*)(const char*)>("olmsimCalls")),
          reset_(library_.symbol<void (*)()>("olmsimReset")) {}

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

private:
    olmtest::Library library_;
    int (*attach_)(const char*, int, int, int);
    int (*detach_)(const char*);
    int (*place_)(const char*, const unsigned char*);
    int (*lift_)(const char*);
    int (*fail_)(const char*, int);
    long (*calls_)(const char*);
    void (*reset_)();
};

}  // namespace futronictest

#endif
