/*
 * Builds grey test frames, from plain gratings, edges and noise to fingerprint-like pictures and
 * random scenes. A Frame owns its bytes, and record() lends them to a detector call. Seeded
 * pictures take their randomness from a local Random, so equal seeds repeat the same draws and no
 * state is shared between calls. The order of the draws is part of each picture: adding, removing
 * or moving one changes what follows it.
 */
#include "TestImages.h"

#include <algorithm>
#include <cmath>

namespace olm::testing {

namespace {

constexpr double PI = 3.14159265358979323846;

// The clamp comes first because converting a double outside the byte range is undefined. The
// fraction is cut off, so 254.9 becomes 254.
uint8_t clampByte(double v) { return uint8_t(std::clamp(v, 0.0, 255.0)); }

// Stripes with a period of 8 pixels, tilted by 0.6 radians, which leaves 4 samples per period
// after halving. Values stay within 28..228, so callers may cast them to a byte.
int32_t gratingValue(int32_t x, int32_t y) {
    return int32_t(128.0 + 100.0 * std::sin(2.0 * PI * (x * std::cos(0.6) + y * std::sin(0.6)) / 8.0));
}

}  // namespace

// A negative side gives an empty buffer while width and height keep the value given; converted
// directly to size_t it would ask for a huge array.
Frame::Frame(int32_t w, int32_t h, uint8_t value)
    : width(w),
      height(h),
      pixels(size_t(std::max(w, 0)) * size_t(std::max(h, 0)), value) {}

// The record points into pixels, so it is valid only while this Frame lives and its buffer is not
// resized.
ImageRecord Frame::record() {
    ImageRecord r{};
    r.width = width;
    r.height = height;
    r.resolution = 500;
    r.channels = 1;
    r.attributeA = 1;
    r.attributeB = 1;
    r.attributeC = 1;
    r.size = width * height;
    r.pixels = pixels.data();
    return r;
}

// The SplitMix64 generator: the state is a plain counter with a fixed step and the mixing is done
// on a copy, so any seed works, 0 included.
uint64_t Random::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Both ends are included: uniform(-6, 6) has a span of 13. The span is formed in 64 bits so that
// the full int32_t range fits; hi must not be below lo, as a span of 0 would divide by zero.
int32_t Random::uniform(int32_t lo, int32_t hi) {
    const uint64_t span = uint64_t(int64_t(hi) - lo + 1);
    return int32_t(lo + int64_t(next() % span));
}

// Keeps the top 53 bits, which a double holds exactly, and divides by 2^53, so the result reaches
// 0 but never 1.
double Random::unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }

Frame ridgeGrating(int32_t width, int32_t height) {
    Frame f(width, height, 255);
    const double cx = width / 2.0, cy = height / 2.0, ax = width / 3.0, ay = height / 3.0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const double dx = (x - cx) / ax, dy = (y - cy) / ay;
            // The ellipse has half axes of a third of each side; everything outside keeps the
            // white fill.
            if (dx * dx + dy * dy <= 1.0) f.at(x, y) = uint8_t(gratingValue(x, y));
        }
    return f;
}

Frame ridgeDisc(int32_t width, int32_t height, int32_t radius) {
    Frame f(width, height, 255);
    const int32_t cx = width / 2, cy = height / 2;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t dx = x - cx, dy = y - cy;
            if (dx * dx + dy * dy <= radius * radius) f.at(x, y) = uint8_t(gratingValue(x, y));
        }
    return f;
}

Frame verticalEdge(int32_t width, int32_t height) {
    Frame f(width, height, 0);
    // An odd width puts the extra column on the white side: of 5 columns, 2..4 are white.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = width / 2; x < width; ++x) f.at(x, y) = 255;
    return f;
}

Frame uniform(int32_t width, int32_t height, uint8_t value) { return Frame(width, height, value); }

// square is a divisor and must be at least 1.
Frame checkerboard(int32_t width, int32_t height, int32_t square) {
    Frame f(width, height, 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) f.at(x, y) = ((x / square + y / square) % 2) != 0 ? 255 : 0;
    return f;
}

Frame negative(const Frame& frame) {
    Frame f = frame;
    for (uint8_t& p : f.pixels) p = uint8_t(255 - p);
    return f;
}

Frame faintGrating(int32_t width, int32_t height, int32_t amplitude) {
    Frame f(width, height, 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) f.at(x, y) = uint8_t(128 + (gratingValue(x, y) - 128) * amplitude / 100);
    return f;
}

Frame syntheticFingerprint(int32_t width, int32_t height, uint64_t seed) {
    Random rnd(seed);
    Frame f(width, height, 0);
    // Contact area: an upright ellipse a little below the centre.
    const double cx = width * (0.5 + 0.04 * (rnd.unit() - 0.5));
    // unit() - 0.5 lies between -0.5 and 0.5, so the centre moves by at most 2 percent of the
    // side.
    const double cy = height * (0.55 + 0.04 * (rnd.unit() - 0.5));
    const double ax = width * 0.40, ay = height * 0.46;
    // Ridges: level lines of a warped distance from a core above the centre,
    // which gives arches near the tip and loops around the core.
    const double coreX = cx + width * 0.05 * (rnd.unit() - 0.5), coreY = cy - height * 0.1;
    const double period = 8.5 + rnd.unit();
    const double phase = 2.0 * PI * rnd.unit();
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double ex = (x - cx) / ax, ey = (y - cy) / ay;
            const double e = ex * ex + ey * ey;
            double v = 212.0 + 6.0 * (double(y) / height - 0.5);  // background with shading
            if (e < 1.0) {
                // Stretching y makes the level lines wider than they are tall.
                const double dx = x - coreX, dy = (y - coreY) * 1.25;
                const double r =
                    std::sqrt(dx * dx + dy * dy) + 4.0 * std::sin(x / 37.0) + 3.0 * std::sin(y / 29.0 + 1.0);
                const double ridge = std::cos(2.0 * PI * r / period + phase);
                // Pressure: strongest in the middle, fading towards the rim.
                const double pressure = std::min(1.0, 1.6 * (1.0 - e));
                // Full pressure holds up to e = 0.375, where ridges reach 205 - 150 = 55. At e =
                // 0.9 the pressure is 0.16 and the depth 24, so ridges fade into the valley level
                // of 205.
                const double valley = 205.0, depth = 150.0 * pressure;
                v = valley - depth * 0.5 * (1.0 + ridge);
            }
            // One draw per pixel, inside the contact area or not, so the noise pattern depends on
            // the row by row order of the loops.
            v += rnd.uniform(-6, 6);
            f.at(x, y) = clampByte(v);
        }
    }
    return f;
}

Frame emptyBackground(int32_t width, int32_t height, uint64_t seed) {
    Random rnd(seed);
    Frame f(width, height, 0);
    struct Smudge {
        double x, y, r, depth;
    };
    std::vector<Smudge> smudges;
    // The braces of the initialiser fix the order of the four draws from left to right; as plain
    // function arguments their order would be unspecified.
    for (int i = 0; i < 6; ++i)
        smudges.push_back(
            {rnd.unit() * width, rnd.unit() * height, 8.0 + rnd.unit() * width / 6.0, 4.0 + rnd.unit() * 10.0});
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double ex = (x - width / 2.0) / width, ey = (y - height / 2.0) / height;
            // In a corner the squares sum to 0.5, so the shading darkens by at most 15 levels.
            double v = 218.0 - 30.0 * (ex * ex + ey * ey);  // vignetting
            for (const Smudge& s : smudges) {
                const double d2 = ((x - s.x) * (x - s.x) + (y - s.y) * (y - s.y)) / (s.r * s.r);
                // The smudge fades to nothing at its rim and so adds no edge of its own.
                if (d2 < 1.0) v -= s.depth * (1.0 - d2);
            }
            v += rnd.uniform(-8, 8);
            f.at(x, y) = clampByte(v);
        }
    }
    return f;
}

Frame randomNoise(int32_t width, int32_t height, uint64_t seed) {
    Random rnd(seed);
    Frame f(width, height, 0);
    for (uint8_t& p : f.pixels) p = uint8_t(rnd.next() >> 56);
    return f;
}

// Shapes are painted in turn, later ones over earlier ones. The parameters are drawn for every
// shape, also those its kind does not use, so the draws ahead of the pixel loops do not depend on
// the kind.
Frame randomScene(int32_t width, int32_t height, uint64_t seed) {
    Random rnd(seed);
    Frame f(width, height, uint8_t(rnd.uniform(0, 255)));
    const int shapes = rnd.uniform(0, 6);
    for (int s = 0; s < shapes; ++s) {
        const int kind = rnd.uniform(0, 4);
        const double cx = rnd.unit() * width, cy = rnd.unit() * height;
        const double rx = 2.0 + rnd.unit() * width * 0.6, ry = 2.0 + rnd.unit() * height * 0.6;
        const bool disc = rnd.uniform(0, 1) == 0;
        const double angle = rnd.unit() * PI;
        const double period = 3.0 + rnd.unit() * 14.0;
        const double mean = rnd.uniform(40, 215);
        const double amplitude = rnd.uniform(5, 127);
        const int noise = rnd.uniform(0, 40);
        const uint8_t flat = uint8_t(rnd.uniform(0, 255));
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const double dx = (x - cx) / rx, dy = (y - cy) / ry;
                const bool inside = disc ? dx * dx + dy * dy <= 1.0 : std::fabs(dx) <= 1.0 && std::fabs(dy) <= 1.0;
                if (!inside) continue;
                double v;
                switch (kind) {
                    case 0:  // grating
                        v = mean +
                            amplitude * std::sin(2.0 * PI * (x * std::cos(angle) + y * std::sin(angle)) / period);
                        break;
                    case 1:  // straight edge
                        // The sign tells on which side of a line through the shape's centre the
                        // pixel lies.
                        v = (x - cx) * std::cos(angle) + (y - cy) * std::sin(angle) < 0 ? mean - amplitude
                                                                                        : mean + amplitude;
                        break;
                    case 2:  // flat patch
                        v = flat;
                        break;
                    case 3:  // concentric rings
                        v = mean + amplitude * std::cos(2.0 * PI *
                                                        std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy)) / period);
                        break;
                    default:  // noise block
                        v = rnd.uniform(0, 255);
                        break;
                }
                // Without noise no draw is made at all, so the noise setting also shifts the draws
                // of later shapes.
                if (noise > 0) v += rnd.uniform(-noise, noise);
                // Sums can leave the byte range, for example 215 + 127 + 40 = 382, and are cut to
                // 255 or 0.
                f.at(x, y) = clampByte(v);
            }
        }
    }
    return f;
}

}  // namespace olm::testing
