// Frames for the detector's tests, benchmarks and fuzz target: the images
// with known answers, and synthetic fingerprints and empty backgrounds.
// Every generator is deterministic (its own random generator, seeded).
#ifndef OLM_TEST_IMAGES_H
#define OLM_TEST_IMAGES_H

#include <olm/CaptureInterface.h>

#include <cstdint>
#include <vector>

namespace olm::testing {

// One 8-bit grey frame, row by row.
struct Frame {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;

    Frame() = default;
    Frame(int32_t w, int32_t h, uint8_t value = 0);
    uint8_t& at(int32_t x, int32_t y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    uint8_t at(int32_t x, int32_t y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    // A record as a reader fills it, pointing at this frame's pixels.
    ImageRecord record();
};

// Small deterministic generator (splitmix64), the same on every platform.
// One thread at a time; each test makes its own.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next();
    int32_t uniform(int32_t lo, int32_t hi);  // lo..hi inclusive
    double unit();                            // [0, 1)

private:
    uint64_t state_;
};

// 128 + 100 sin(2 pi (x cos 0.6 + y sin 0.6) / 8) inside the centred ellipse of
// semi-axes W/3 and H/3, 255 outside.
Frame ridgeGrating(int32_t width, int32_t height);
// The same grating inside a centred disc of the given radius, 255 outside.
Frame ridgeDisc(int32_t width, int32_t height, int32_t radius);
// Black (0) on the left half of the columns, white (255) on the right.
Frame verticalEdge(int32_t width, int32_t height);
Frame uniform(int32_t width, int32_t height, uint8_t value);
// Squares of side 'square' pixels alternating 0 and 255.
Frame checkerboard(int32_t width, int32_t height, int32_t square);
// 255 - value in every pixel.
Frame negative(const Frame& frame);
// The grating with its amplitude scaled down to 'amplitude' grey levels.
Frame faintGrating(int32_t width, int32_t height, int32_t amplitude);

// A fingerprint-like frame: curved ridges of about nine pixels' period on a
// finger-shaped contact area, with varying pressure and sensor noise, on a
// bright background.
Frame syntheticFingerprint(int32_t width, int32_t height, uint64_t seed);
// A frame with nothing on the sensor: bright background, shading, faint
// smudges and sensor noise.
Frame emptyBackground(int32_t width, int32_t height, uint64_t seed);
// Uniform random bytes.
Frame randomNoise(int32_t width, int32_t height, uint64_t seed);
// A random mixture of shapes: gratings at random angles and periods in
// random discs and rectangles, edges, blocks of noise, over a random
// background. Meant to land near the decision's thresholds often.
Frame randomScene(int32_t width, int32_t height, uint64_t seed);

}  // namespace olm::testing

#endif
