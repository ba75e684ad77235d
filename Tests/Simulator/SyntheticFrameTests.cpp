// The frames the simulator draws: a synthetic print that the plug-ins'
// detector takes for a finger at every brand geometry, and an empty sensor
// that it does not.
#include "ScratchFolder.h"
#include "SimulatorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using olmsim::DeviceRegistry;
using simtest::fingerFound;
using simtest::frameOf;

// Checks the drawn frames from two sides: through a DeviceRegistry, as a device would show them,
// and by calling the render functions directly with fixed seeds. The detector gives the verdict on
// finger or no finger, while pixel statistics check grey levels, ridge spacing and noise
// independently of it. The remaining tests cover repeatability, the bounds of the buffer and the
// PGM file. SIZES and the print helper are shared by several tests.
struct Size {
    int width;
    int height;
};

// The brands' default geometries, and a large optical frame.
const Size SIZES[] = {{320, 480}, {248, 292}, {260, 300}, {640, 480}};
constexpr int PLACEMENTS = 4;

std::string sizeText(const Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

std::vector<uint8_t> print(const Size& s, int dpi, uint64_t seed) {
    std::vector<uint8_t> pixels(std::size_t(s.width) * std::size_t(s.height));
    olmsim::renderFingerprint(pixels.data(), s.width, s.height, dpi, seed);
    return pixels;
}

// Shortest distance between ridge centres met along a line through the
// centre of the frame, over four directions: the true ridge period or a
// little more. Dark below 100 and light above 160, with hysteresis.
double apparentPeriod(const std::vector<uint8_t>& pixels, int width, int height) {
    // The directions lie 45 degrees apart, so straight ridges are crossed at most 22.5 degrees off
    // the perpendicular by one of them. A period of 9 then measures 9 / cos(22.5°), about 9.7.
    const int steps[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    double best = 1e9;
    for (const auto& step : steps) {
        // A diagonal step covers the square root of 2 pixels, so step counts must be scaled to
        // compare with the straight directions.
        const double stepLength = (step[0] != 0 && step[1] != 0) ? 1.41421356 : 1.0;
        int x = width / 2;
        int y = height / 2;
        // Backs up from the centre to the last point still inside the central half, where the
        // forward walk starts. For 320x480 and step {1, 0}, x goes from 160 back to 80, and the
        // walk then covers 80 to 239.
        while (x - step[0] >= width / 4 && x - step[0] < 3 * width / 4 && y - step[1] >= height / 4 &&
               y - step[1] < 3 * height / 4) {
            x -= step[0];
            y -= step[1];
        }
        int ridges = 0;
        int first = -1;
        int last = -1;
        bool dark = false;
        for (int i = 0; x >= width / 4 && x < 3 * width / 4 && y >= height / 4 && y < 3 * height / 4;
             ++i, x += step[0], y += step[1]) {
            const int v = pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)];
            // Values from 100 to 160 leave the state as it is, so a grey pixel of 130 inside a
            // ridge does not split it in two.
            if (!dark && v < 100) {
                dark = true;
                ++ridges;
                if (first < 0) first = i;
                // Both marks are taken at the first dark pixel of a ridge, so distances run from
                // edge to edge.
                last = i;
            } else if (dark && v > 160) {
                dark = false;
            }
        }
        // Ridges met at 10, 19 and 28 span two periods: (28 - 10) / 2 = 9. A direction with fewer
        // than three ridges, such as one running along them, is left out; if all four are, the
        // result stays 1e9 and fails the caller's upper bound.
        if (ridges >= 3) best = std::min(best, (last - first) * stepLength / (ridges - 1));
    }
    return best;
}

TEST(SyntheticFrames, DetectorFindsThePrintAtEveryGeometry) {
    DeviceRegistry registry(simtest::config());
    for (const Size& s : SIZES) {
        // The loop variable must stay a reference: its address minus the array's start is the
        // index, which gives each size its own device name, "0" to "3", in the one registry.
        const std::string device = std::to_string(&s - SIZES);
        ASSERT_EQ(registry.attach(device.c_str(), s.width, s.height, 500), 0);
        for (int placement = 1; placement <= PLACEMENTS; ++placement) {
            SCOPED_TRACE(sizeText(s) + " placement " + std::to_string(placement));
            ASSERT_EQ(registry.place(device.c_str(), nullptr), 0);
            std::vector<uint8_t> frame = frameOf(registry, device.c_str());
            // frameOf returns an empty vector on failure, so the size is settled before the
            // detector reads width times height pixels.
            ASSERT_EQ(frame.size(), std::size_t(s.width) * std::size_t(s.height));
            EXPECT_TRUE(fingerFound(frame, s.width, s.height));
        }
        ASSERT_EQ(registry.lift(device.c_str()), 0);
        std::vector<uint8_t> empty = frameOf(registry, device.c_str());
        EXPECT_FALSE(fingerFound(empty, s.width, s.height)) << sizeText(s) << " empty sensor";
    }
}

TEST(SyntheticFrames, DetectorFindsThePrintAtOtherResolutions) {
    for (int dpi : {250, 1000}) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE("dpi " + std::to_string(dpi) + " seed " + std::to_string(seed));
            std::vector<uint8_t> pixels = print({320, 480}, dpi, seed);
            EXPECT_TRUE(fingerFound(pixels, 320, 480));
        }
    }
}

TEST(SyntheticFrames, PrintHasDarkRidgesOnLightValleysAtAboutNinePixels) {
    for (const Size& s : SIZES) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(sizeText(s) + " seed " + std::to_string(seed));
            const std::vector<uint8_t> pixels = print(s, 500, seed);
            // The central half of the frame is finger: both ridges and valleys.
            int dark = 0;
            int light = 0;
            int total = 0;
            for (int y = s.height / 4; y < 3 * s.height / 4; ++y) {
                for (int x = s.width / 4; x < 3 * s.width / 4; ++x) {
                    const int v = pixels[std::size_t(y) * std::size_t(s.width) + std::size_t(x)];
                    dark += v < 100;
                    light += v > 170;
                    ++total;
                }
            }
            // Greys from 100 to 170 count for neither side, so they must make up less than half of
            // the area. At 320x480 the total is 160 * 240 = 38400, and dark and light must each
            // exceed 9600.
            EXPECT_GT(dark, total / 4);
            EXPECT_GT(light, total / 4);
            const double period = apparentPeriod(pixels, s.width, s.height);
            // The bounds leave room around nine pixels for slanted crossings and for ridges that
            // bend.
            EXPECT_GE(period, 7.5);
            EXPECT_LE(period, 13.0);
            // The top corners lie outside the finger: light background.
            for (int x : {0, s.width - 1}) EXPECT_GT(pixels[std::size_t(x)], 190) << "corner x=" << x;
        }
    }
}

TEST(SyntheticFrames, EmptySensorIsLightWithFaintNoise) {
    for (const Size& s : SIZES) {
        SCOPED_TRACE(sizeText(s));
        std::vector<uint8_t> pixels(std::size_t(s.width) * std::size_t(s.height));
        olmsim::renderBackground(pixels.data(), s.width, s.height, 12345);
        const auto range = std::minmax_element(pixels.begin(), pixels.end());
        EXPECT_GE(*range.first, 195);
        EXPECT_LE(*range.second, 235);
        long stepSum = 0;
        for (int y = 0; y < s.height; ++y)
            for (int x = 1; x < s.width; ++x)
                stepSum +=
                    std::abs(int(pixels[std::size_t(y) * s.width + x]) - int(pixels[std::size_t(y) * s.width + x - 1]));
        const double meanStep = double(stepSum) / (double(s.height) * (s.width - 1));
        EXPECT_GT(meanStep, 0.3) << "not flat: some noise";
        EXPECT_LT(meanStep, 4.0) << "only a few grey levels of noise";
        EXPECT_FALSE(fingerFound(pixels, s.width, s.height));
    }
}

TEST(SyntheticFrames, DrawingIsDeterministicInTheSeed) {
    EXPECT_EQ(print({260, 300}, 500, 77), print({260, 300}, 500, 77));
    EXPECT_NE(print({260, 300}, 500, 77), print({260, 300}, 500, 78));
    std::vector<uint8_t> a(100 * 80), b(100 * 80);
    olmsim::renderBackground(a.data(), 100, 80, 5);
    olmsim::renderBackground(b.data(), 100, 80, 5);
    EXPECT_EQ(a, b);
    // Both the text and the number must change the seed, or two devices, or two placements on one
    // device, would show the same picture.
    EXPECT_NE(olmsim::frameSeed("1", 1), olmsim::frameSeed("1", 2));
    EXPECT_NE(olmsim::frameSeed("1", 1), olmsim::frameSeed("2", 1));
    EXPECT_EQ(olmsim::frameSeed("1", 1), olmsim::frameSeed("1", 1));
}

TEST(SyntheticFrames, AnyGeometryIsDrawnExactlyIntoItsBuffer) {
    const Size odd[] = {{1, 1}, {2, 3}, {13, 7}, {olmsim::MAX_DIMENSION, 2}, {3, 1000}};
    for (const Size& s : odd) {
        SCOPED_TRACE(sizeText(s));
        const std::size_t size = std::size_t(s.width) * std::size_t(s.height);
        std::vector<uint8_t> pixels(size + 16, 0x5A);
        olmsim::renderFingerprint(pixels.data(), s.width, s.height, 500, 9);
        EXPECT_TRUE(
            std::all_of(pixels.begin() + std::ptrdiff_t(size), pixels.end(), [](uint8_t v) { return v == 0x5A; }));
        olmsim::renderBackground(pixels.data(), s.width, s.height, 9);
        EXPECT_TRUE(
            std::all_of(pixels.begin() + std::ptrdiff_t(size), pixels.end(), [](uint8_t v) { return v == 0x5A; }));
    }
    olmsim::renderFingerprint(nullptr, 10, 10, 500, 1);  // ignored, no crash
    olmsim::renderBackground(nullptr, 10, 10, 1);
}

TEST(SyntheticFrames, WritesReadablePgm) {
    const olmtest::ScratchFolder scratch("olmsim-frames");
    // With an empty path, file() would name a file in the root folder, so the test stops here
    // instead.
    ASSERT_FALSE(scratch.path().empty());
    const std::string path = scratch.file("print-260x300.pgm");
    const std::vector<uint8_t> pixels = print({260, 300}, 500, 3);
    ASSERT_TRUE(olmsim::writePgm(path, pixels.data(), 260, 300)) << path;
    std::ifstream file(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string header = "P5\n260 300\n255\n";
    // The exact length, 15 header bytes plus 78000 pixels, must hold before the comparison below,
    // which reads that many bytes from content without a check of its own.
    ASSERT_EQ(content.size(), header.size() + pixels.size());
    EXPECT_EQ(content.substr(0, header.size()), header);
    // char may be signed: a pixel of 200 comes back as -56 and matches only after the cast.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), content.begin() + std::ptrdiff_t(header.size()),
                           [](uint8_t p, char c) { return p == uint8_t(c); }));
    std::remove(path.c_str());
    EXPECT_FALSE(olmsim::writePgm("/nonexistent-folder/x.pgm", pixels.data(), 260, 300));
    // This path could be written before, so the null pixels are what makes the call fail.
    EXPECT_FALSE(olmsim::writePgm(path, nullptr, 260, 300));
}

}  // namespace
