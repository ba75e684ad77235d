// What the reliability tests and the stress program share: the brands (from
// the tests' one list), frames that the detector takes for a finger and that tell apart
// every device and placement, and a look at a library's dynamic symbols.
#ifndef OLM_RELIABILITY_SUPPORT_H
#define OLM_RELIABILITY_SUPPORT_H

#include <olm/CaptureInterface.h>

#include <TestBrands.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace olmrel {

// Folder of the built plug-ins and simulators, given by the build.
inline std::string pluginPath(const std::string& file) { return std::string(OLM_PLUGIN_DIR) + "/" + file; }

// The brands, from the tests' one list.
using olmtest::Brand;
using olmtest::brandByWord;
using olmtest::BrandId;
using olmtest::brands;

// A frame in which the detector finds a finger (straight ridges, period 8)
// whose bytes tell apart every (tag, seed) pair: the tag picks the ridge
// direction, phase and contrast, the seed adds a faint pattern of its own.
inline std::vector<uint8_t> fingerFrame(int width, int height, uint32_t tag, uint32_t seed) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height));
    const int direction = int(tag % 3);
    const int phase = int((tag / 3) % 8);
    const uint8_t dark = uint8_t(25 + (tag / 24) % 20);
    const uint8_t light = uint8_t(215 - (tag / 24) % 20);
    uint64_t state = 0x9E3779B97F4A7C15ull ^ (uint64_t(tag) << 32) ^ seed;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int along = direction == 0 ? x : direction == 1 ? y : x + y;
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const uint8_t grain = uint8_t(state & 7);
            const bool ridge = ((along + phase) / 4) % 2 == 0;
            pixels[size_t(y) * size_t(width) + size_t(x)] = ridge ? uint8_t(dark + grain) : uint8_t(light - grain);
        }
    }
    return pixels;
}

// A frame of the wrong content: one flat grey, in which there is no finger.
inline std::vector<uint8_t> flatFrame(int width, int height, uint8_t grey) {
    return std::vector<uint8_t>(size_t(width) * size_t(height), grey);
}

// FNV-1a over a frame: images are compared by it once they are recorded.
inline uint64_t frameHash(const uint8_t* pixels, size_t size) {
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ pixels[i]) * 1099511628211ull;
    return hash;
}
inline uint64_t frameHash(const std::vector<uint8_t>& pixels) { return frameHash(pixels.data(), pixels.size()); }

// The dynamic symbols a library defines, with their nm type letter ('T',
// 'u' for a process-wide unique symbol, ...). ok is false when nm fails.
struct DynamicSymbol {
    std::string name;
    char type;
};
inline std::vector<DynamicSymbol> definedDynamicSymbols(const std::string& path, bool* ok) {
    std::vector<DynamicSymbol> symbols;
    *ok = false;
    FILE* pipe = popen(("nm -D --defined-only '" + path + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return symbols;
    char line[1024];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], type[8], name[900];
        if (sscanf(line, "%63s %7s %899s", address, type, name) == 3) symbols.push_back({name, type[0]});
    }
    *ok = pclose(pipe) == 0 && !symbols.empty();
    return symbols;
}

}  // namespace olmrel

#endif
