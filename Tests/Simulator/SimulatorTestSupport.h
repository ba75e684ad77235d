// Small helpers shared by the simulator core's tests.
#ifndef OLM_SIMULATOR_TEST_SUPPORT_H
#define OLM_SIMULATOR_TEST_SUPPORT_H

#include <olm/detector/FingerDetector.h>
#include "SimulatorCore.h"

#include <cstdint>
#include <vector>

namespace simtest {

// Joins the simulator core to the plug-ins' detector: config describes a registry whose default
// geometry is the three constants here, frameOf copies out what one of its devices shows, and
// fingerFound puts such a copy before the detector.
constexpr int DEFAULT_WIDTH = 320;
constexpr int DEFAULT_HEIGHT = 480;
constexpr int DEFAULT_DPI = 500;

inline olmsim::RegistryConfig config(olmsim::Brand brand = olmsim::Brand::Futronic) {
    olmsim::RegistryConfig c;
    c.brand = brand;
    c.defaults = {DEFAULT_WIDTH, DEFAULT_HEIGHT, DEFAULT_DPI};
    c.operations = {"openDevice", "grabImage", "closeDevice"};
    c.defaultKind = 4;
    return c;
}

// The device's current frame, or an empty vector if it is gone.
inline std::vector<uint8_t> frameOf(const olmsim::DeviceRegistry& registry, const char* device) {
    olmsim::DeviceInfo info;
    if (!registry.findDevice(device, &info)) return {};
    std::vector<uint8_t> pixels(std::size_t(info.geometry.width) * std::size_t(info.geometry.height));
    // The copy is asked for by the serial that findDevice filled in, not by the device's name.
    if (!registry.copyFrame(info.serial, pixels.data(), pixels.size())) return {};
    return pixels;
}

// The record borrows the vector's memory, so width and height must be those the vector was made
// for.
inline bool fingerFound(std::vector<uint8_t>& pixels, int width, int height) {
    ImageRecord record{};
    record.width = width;
    record.height = height;
    record.resolution = DEFAULT_DPI;
    record.channels = 1;
    record.attributeA = record.attributeB = record.attributeC = 1;
    record.size = width * height;
    record.pixels = pixels.data();
    return olm::isFingerPresent(record);
}

}  // namespace simtest

#endif
