// The control interface of a simulated vendor library: attach and detach
// devices, place and lift fingers, inject failures and count calls, so that a
// plug-in can be driven on a machine with no reader.
#ifndef OLM_HOST_SIMULATOR_H
#define OLM_HOST_SIMULATOR_H

#include <olm/host/Export.h>

#include <cstdint>
#include <string>

namespace olm::host {

// One simulated vendor library, loaded through a handle of our own. The
// simulator keeps its state for as long as any handle holds it, so one that
// a plug-in loads and releases with each start and stop (Futronic) keeps its
// devices across them while this object lives. Open it before starting the
// plug-in's module.
//
// Thread affinity: every operation may be called from any thread at any time,
// also while the plug-in runs; the simulator serialises them itself.
class OLM_HOST_EXPORT Simulator {
public:
    // Loads the library and looks up its eight control functions. Throws
    // Error when it cannot be loaded or lacks one of them.
    explicit Simulator(const std::string& path);
    // Releases our handle; the library stays loaded while the plug-in holds it.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    const std::string& path() const { return path_; }

    // device is the device's identity as the brand's vendor library reports
    // it, as text (see simulatedDevice in PluginFiles.h for one per brand).
    // Each returns false when the simulator refuses: attach of a device
    // already attached or of an invalid identity; the others for a device
    // that is not attached; fail for an operation it does not know.

    // Plugs a device in; 0 in width, height or dpi takes the brand's default.
    bool attach(const std::string& device, int width = 0, int height = 0, int dpi = 0);
    bool detach(const std::string& device);
    // Puts a finger on the sensor: pixels (the device's width * height bytes)
    // or, when null, a synthetic fingerprint drawn by the simulator.
    bool place(const std::string& device, const uint8_t* pixels = nullptr);
    bool lift(const std::string& device);
    // Makes the next count calls of a vendor operation fail (-1: until healed;
    // 0: heal now).
    bool fail(const std::string& operation, int count);
    // Calls of a vendor operation since the last reset, or -1 for an unknown name.
    long calls(const std::string& operation);
    // Detaches everything silently, heals every failure, zeroes every count
    // and returns every setting to its default.
    void reset();
    // Changes one behaviour of the simulated library by name (grab-ms,
    // enumerate-ms, unlist-delay-ms, ...); false for a name it does not know.
    bool set(const std::string& name, long value);

private:
    std::string path_;
    void* library_ = nullptr;  // loaded library (platform handle)
    int (*attach_)(const char*, int, int, int) = nullptr;
    int (*detach_)(const char*) = nullptr;
    int (*place_)(const char*, const unsigned char*) = nullptr;
    int (*lift_)(const char*) = nullptr;
    int (*fail_)(const char*, int) = nullptr;
    long (*calls_)(const char*) = nullptr;
    void (*reset_)() = nullptr;
    int (*set_)(const char*, long) = nullptr;
};

}  // namespace olm::host

#endif
