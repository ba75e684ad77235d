// A minimal simulated vendor library for the core's tests: one vendor
// function over a Nitgen-style registry, and the control interface.
#include "SimulatorCore.h"

namespace {

enum Operation { PROBE_GRAB };

olmsim::DeviceRegistry& registry() {
    static olmsim::DeviceRegistry instance({olmsim::Brand::Nitgen, {248, 292, 500}, {"probeGrab"}, 0, {}});
    return instance;
}

}  // namespace

OLMSIM_DEFINE_CONTROL_INTERFACE(registry());

// Copies the current frame of the device into out: 0, -1 when failed by
// injection, -2 for an unknown device, -3 when out is too small.
extern "C" OLMSIM_EXPORT int probeGrab(const char* device, unsigned char* out, long bytes) {
    return olmsim::detail::guarded(-1, [&]() -> int {
        if (registry().enter(PROBE_GRAB)) return -1;
        olmsim::DeviceInfo info;
        if (!registry().findDevice(device, &info)) return -2;
        return registry().copyFrame(info.serial, out, bytes < 0 ? 0 : std::size_t(bytes)) ? 0 : -3;
    });
}
