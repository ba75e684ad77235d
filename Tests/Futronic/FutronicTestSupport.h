// What both Futronic test programs need beyond the common harness: the
// paths of this test folder's own libraries.
#ifndef OLM_FUTRONIC_TEST_SUPPORT_H
#define OLM_FUTRONIC_TEST_SUPPORT_H

#include <PluginHarness.h>

#include <string>

namespace futronictest {

// This test folder's plug-in folder, given by the build.
inline std::string testLibraryPath(const std::string& file) {
    return std::string(OLM_FUTRONIC_TEST_DIR) + "/" + olmtest::platformFile(file);
}

constexpr const char* kSimulatorFile = "libOlmSimFutronic.so";
constexpr const char* kPluginFile = "libOlmModuleFutronic.so";
constexpr const char* kMissingSimulatorFile = "libOlmTestFutronicMissingSim.so";
constexpr const char* kOddSimulatorFile = "libOlmTestFutronicOddSim.so";
constexpr const char* kMissingPluginFile = "libOlmTestFutronicMissingPlugin.so";
constexpr const char* kOddPluginFile = "libOlmTestFutronicOddPlugin.so";
constexpr const char* kNowherePluginFile = "libOlmTestFutronicNowherePlugin.so";

// The control interface of the simulated library at any path, loaded for as
// long as the object lives (so its state outlives the module's stops).
using Control = olmtest::Simulator;
// A plug-in at any path, loaded as a host loads it.
using PluginAt = olmtest::Plugin;

}  // namespace futronictest

#endif
