// The quality figures on real frames: each degradation of a finger frame
// moves the figure it concerns the right way, frames without a finger score
// below every finger frame on coverage, and on the images of four real
// sensors coverage and centre follow a mask of the print's area whatever the
// grey range.
#include <olm/host/Plugin.h>
#include <olm/host/Quality.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ImageFiles.h"

namespace fs = std::filesystem;
using olm::host::QualityFigures;
using olm::tools::GreyImage;

namespace {

// The finger and background frames lie together in this directory and are told apart by file name;
// the other two directories are addressed by driver, as a folder per driver for the recordings and
// a PNG per driver for the masks.
const fs::path kFingerprints = OLM_FINGERPRINT_DATA;
const fs::path kRecordings = OLM_RECORDING_DATA;
const fs::path kMasks = OLM_MASK_DATA;

struct Frame {
    std::string name;
    GreyImage image;
};

// Picks one of the two kinds of frame by whether the file name contains "background". A frame that
// cannot be read is reported as a failure but still added, so the calling test goes on with
// whatever the reader left in the image.
std::vector<Frame> frames(bool fingers) {
    std::vector<Frame> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(kFingerprints)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".pgm") continue;
        const bool background = name.find("background") != std::string::npos;
        // Skips the kind that was not asked for: with fingers true, a background file gives true
        // == true and is left out, while a finger file gives false and stays.
        if (background == fingers) continue;
        Frame frame{name, {}};
        std::string error;
        if (!olm::tools::readGreyImage(entry.path().string(), frame.image, error))
            ADD_FAILURE() << name << ": " << error;
        found.push_back(std::move(frame));
    }
    // Directory iteration has no specified order. Sorting by name makes the failure messages, and
    // the frame that fingers.front() picks in a later test, the same on every run.
    std::sort(found.begin(), found.end(), [](const Frame& a, const Frame& b) { return a.name < b.name; });
    return found;
}

// ADD_FAILURE is used because gtest's fatal assertions only compile in functions returning void;
// the image is returned even after a failed read.
GreyImage readImage(const fs::path& path) {
    GreyImage image;
    std::string error;
    if (!olm::tools::readGreyImage(path.string(), image, error)) ADD_FAILURE() << path << ": " << error;
    return image;
}

// The pointer form gets no buffer length, so the image must hold width x height pixels.
QualityFigures quality(const GreyImage& image) {
    return olm::host::imageQuality(image.pixels.data(), image.width, image.height);
}

// ---- Degradations

GreyImage boxBlur(GreyImage image) {
    // A 7 x 7 box twice: ridges about ten pixels apart are all but smoothed away.
    for (int pass = 0; pass < 2; ++pass) {
        // Each pass reads from a copy, since writing in place would feed already blurred
        // neighbours into later sums. The second pass starts from the first one's output.
        const std::vector<uint8_t> source = image.pixels;
        for (int32_t y = 0; y < image.height; ++y)
            for (int32_t x = 0; x < image.width; ++x) {
                int sum = 0, count = 0;
                for (int32_t dy = -3; dy <= 3; ++dy)
                    for (int32_t dx = -3; dx <= 3; ++dx) {
                        const int32_t sx = x + dx, sy = y + dy;
                        // The window is clipped at the frame's edges: a corner pixel averages 4 x
                        // 4 = 16 values instead of 49. The pixel itself is always inside, so count
                        // is never zero.
                        if (sx < 0 || sy < 0 || sx >= image.width || sy >= image.height) continue;
                        sum += source[size_t(sy) * size_t(image.width) + size_t(sx)];
                        ++count;
                    }
                image.pixels[size_t(y) * size_t(image.width) + size_t(x)] = uint8_t(sum / count);
            }
    }
    return image;
}

GreyImage addNoise(GreyImage image) {
    uint32_t state = 12345;  // the same noise on every run
    for (uint8_t& pixel : image.pixels) {
        // A linear congruential generator; the unsigned arithmetic wraps modulo 2^32, which is
        // well defined.
        state = state * 1103515245u + 12345u;
        // The upper 16 bits are used because the low bits of such a generator repeat after short
        // periods. The remainder 0..160 less 80 gives an offset from -80 to 80.
        const int offset = int((state >> 16) % 161) - 80;
        // Clamped before narrowing: 250 + 80 = 330 must become 255, where a bare conversion to
        // uint8_t would wrap it to 74.
        pixel = uint8_t(std::clamp(int(pixel) + offset, 0, 255));
    }
    return image;
}

GreyImage lowerContrast(GreyImage image) {
    // A quarter of the distance from 128 is kept, so black 0 becomes 96 and white 255 becomes 159
    // (127 / 4 is cut to 31).
    for (uint8_t& pixel : image.pixels) pixel = uint8_t(128 + (int(pixel) - 128) / 4);
    return image;
}

// The grey values spread over the whole range 0..255.
GreyImage stretchContrast(GreyImage image) {
    const auto [low, high] = std::minmax_element(image.pixels.begin(), image.pixels.end());
    // Both values are copied out before the loop, because low and high point into the pixels it
    // overwrites. The minimum range of 1 avoids dividing by zero on a uniform frame, which comes
    // out all 0.
    const int lo = *low, range = std::max(1, *high - *low);
    // Multiplying before dividing keeps the precision: with grey values 100 to 150, a pixel of 125
    // gives 25 * 255 / 50 = 127, whereas 25 / 50 first would give 0.
    for (uint8_t& pixel : image.pixels) pixel = uint8_t((int(pixel) - lo) * 255 / range);
    return image;
}

// The grey values squeezed to half their range about the middle grey.
GreyImage halveContrast(GreyImage image) {
    for (uint8_t& pixel : image.pixels) pixel = uint8_t(128 + (int(pixel) - 128) / 2);
    return image;
}

// Paints the columns from width / 2 onwards white and keeps the frame's size, so the number of
// blocks stays the same and only the print shrinks. With an odd width the middle column is painted
// too.
GreyImage cutRightHalf(GreyImage image) {
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = image.width / 2; x < image.width; ++x)
            image.pixels[size_t(y) * size_t(image.width) + size_t(x)] = 255;
    return image;
}

GreyImage enlarge(GreyImage image) {
    // Half as large again about the centre, as from a sensor of 2/3 the resolution.
    const std::vector<uint8_t> source = image.pixels;
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) {
            // Works backwards from each target pixel to its source, so that no target is left
            // unfilled. In a frame 300 wide, x = 0 reads column 50 and x = 299 reads column 249:
            // the middle two thirds fill the frame, the index stays inside it, and ridges 10
            // pixels apart end up 15 apart.
            const int32_t sx = int32_t(image.width / 2.0 + (x - image.width / 2.0) / 1.5);
            const int32_t sy = int32_t(image.height / 2.0 + (y - image.height / 2.0) / 1.5);
            image.pixels[size_t(y) * size_t(image.width) + size_t(x)] =
                source[size_t(sy) * size_t(image.width) + size_t(sx)];
        }
    return image;
}

// One expectation: apply changes the frame, value reads the figure to compare before and after,
// and name and figure only label the failure message.
struct Degradation {
    const char* name;
    std::function<GreyImage(GreyImage)> apply;
    const char* figure;
    std::function<double(const QualityFigures&)> value;
    int direction;  // +1: the figure must grow, -1: shrink
};

// The cut appears three times because it must move three figures. Its horizontal offset must fall,
// since losing the right half shifts the print's centre to the left, while the overall centre
// offset grows.
const std::vector<Degradation>& degradations() {
    static const std::vector<Degradation> table = {
        {"blur", boxBlur, "contrast", [](const QualityFigures& q) { return q.contrast; }, -1},
        {"noise", addNoise, "orientation certainty", [](const QualityFigures& q) { return q.orientationCertainty; },
         -1},
        {"lower contrast", lowerContrast, "contrast", [](const QualityFigures& q) { return q.contrast; }, -1},
        {"right half cut away", cutRightHalf, "coverage", [](const QualityFigures& q) { return q.coverage; }, -1},
        {"right half cut away", cutRightHalf, "centre offset", [](const QualityFigures& q) { return q.centreOffset; },
         +1},
        {"right half cut away", cutRightHalf, "horizontal centre offset",
         [](const QualityFigures& q) { return q.centreOffsetX; }, -1},
        {"enlarged 1.5 times", enlarge, "ridge period", [](const QualityFigures& q) { return q.ridgePeriod; }, +1},
    };
    return table;
}

TEST(QualityFigures, EachDegradationMovesItsFigureTheRightWay) {
    const std::vector<Frame> fingers = frames(true);
    // Without a minimum count, an empty data directory would let the loop below pass without
    // checking anything.
    ASSERT_GE(fingers.size(), 6u);
    for (const Frame& frame : fingers) {
        const QualityFigures original = quality(frame.image);
        ASSERT_TRUE(original.analysed) << frame.name;
        for (const Degradation& degradation : degradations()) {
            // apply takes its image by value, so each degradation starts from the untouched frame
            // rather than from the previous one's result.
            const QualityFigures degraded = quality(degradation.apply(frame.image));
            // The comparisons below are strict: a figure that does not move at all fails as well.
            const double before = degradation.value(original), after = degradation.value(degraded);
            if (degradation.direction > 0)
                EXPECT_GT(after, before) << frame.name << ", " << degradation.name << ": " << degradation.figure;
            else
                EXPECT_LT(after, before) << frame.name << ", " << degradation.name << ": " << degradation.figure;
        }
    }
}

TEST(QualityFigures, BackgroundsCoverLessThanEveryFinger) {
    const std::vector<Frame> fingers = frames(true), backgrounds = frames(false);
    ASSERT_GE(backgrounds.size(), 2u);
    for (const Frame& background : backgrounds) {
        // Checked against each finger in turn, which amounts to asking that the highest background
        // coverage lies below the lowest finger coverage.
        const double coverage = quality(background.image).coverage;
        for (const Frame& finger : fingers)
            EXPECT_LT(coverage, quality(finger.image).coverage) << background.name << " against " << finger.name;
    }
}

// Frames of four real sensors (two press, two swipe; grey ranges from a
// faint 10 to a full 85 levels of contrast) against a mask of the print's
// area drawn for each (Tests/Data/fprint-masks). Blocks are 16 pixels, so a
// print's border can shift coverage by half a block along its length: the
// tolerance, 0.1 of the frame, is about that for these prints.
struct Recording {
    const char* driver = "";
    double maskShare = 0;    // of the frame inside the mask
    double maskOffsetX = 0;  // the mask's centre from the frame's, as shares of width
    double maskOffsetY = 0;  // and height
    GreyImage image;
};

// Measures each mask's share and centre in the same units as the quality figures, so that the
// tests can compare them directly.
std::vector<Recording> recordings() {
    std::vector<Recording> found;
    for (const char* driver : {"aes3500", "egis0570", "nb1010", "upektc_img"}) {
        Recording recording;
        recording.driver = driver;
        recording.image = readImage(kRecordings / driver / "capture.png");
        const GreyImage mask = readImage(kMasks / (std::string(driver) + ".png"));
        EXPECT_EQ(mask.width, recording.image.width) << driver;
        EXPECT_EQ(mask.height, recording.image.height) << driver;
        double inside = 0, sumX = 0, sumY = 0;
        for (int32_t y = 0; y < mask.height; ++y)
            for (int32_t x = 0; x < mask.width; ++x)
                if (mask.pixels[size_t(y) * size_t(mask.width) + size_t(x)] >= 128) {
                    ++inside;
                    // Half a pixel is added to use pixel centres. For a mask filling a width of 4
                    // the mean is then 2.0, exactly the frame's centre; without it the offset
                    // would come out as -0.125.
                    sumX += x + 0.5;
                    sumY += y + 0.5;
                }
        // A mask with nothing inside would divide by zero; its share and offsets stay 0 instead.
        if (inside > 0 && !mask.pixels.empty()) {
            recording.maskShare = inside / double(mask.pixels.size());
            // Negative means left of the centre: in a mask 200 wide, a mean x of 90 gives (90 -
            // 100) / 200 = -0.05.
            recording.maskOffsetX = (sumX / inside - mask.width / 2.0) / mask.width;
            recording.maskOffsetY = (sumY / inside - mask.height / 2.0) / mask.height;
        }
        found.push_back(std::move(recording));
    }
    return found;
}

constexpr double kCoverageTolerance = 0.1;
// A share of the width or height, so 10 pixels in a frame 200 wide.
constexpr double kCentreTolerance = 0.05;

TEST(QualityFigures, CoverageFollowsThePrintOnEverySensor) {
    for (const Recording& recording : recordings()) {
        const QualityFigures q = quality(recording.image);
        ASSERT_TRUE(q.analysed) << recording.driver;
        EXPECT_NEAR(q.coverage, recording.maskShare, kCoverageTolerance) << recording.driver;
        EXPECT_NEAR(q.centreOffsetX, recording.maskOffsetX, kCentreTolerance) << recording.driver;
        EXPECT_NEAR(q.centreOffsetY, recording.maskOffsetY, kCentreTolerance) << recording.driver;
        EXPECT_GE(q.ridgePeriod, 6.0) << recording.driver;
        EXPECT_GT(q.orientationCertainty, 0.5) << recording.driver;
    }
}

TEST(QualityFigures, CoverageDoesNotDependOnTheGreyRange) {
    // The same frame with its grey range stretched to the full 0..255, or
    // squeezed to half: contrast follows, coverage stays.
    for (const Recording& recording : recordings()) {
        const QualityFigures original = quality(recording.image);
        const QualityFigures stretched = quality(stretchContrast(recording.image));
        const QualityFigures squeezed = quality(halveContrast(recording.image));
        // Not required to be equal, because integer rounding merges grey levels: halving turns
        // 127, 128 and 129 all into 128.
        EXPECT_NEAR(stretched.coverage, original.coverage, 0.03) << recording.driver << ", stretched";
        EXPECT_NEAR(squeezed.coverage, original.coverage, 0.03) << recording.driver << ", squeezed";
        // Equality is allowed here because a frame that already spans 0..255 comes back from the
        // stretch unchanged. Halving always narrows the range, so the next check is strict.
        EXPECT_GE(stretched.contrast, original.contrast) << recording.driver;
        EXPECT_LT(squeezed.contrast, original.contrast) << recording.driver;
    }
}

TEST(QualityFigures, FiguresStayInTheirRanges) {
    std::vector<Frame> all = frames(true);
    for (Frame& background : frames(false)) all.push_back(std::move(background));
    for (const Frame& frame : all) {
        const QualityFigures q = quality(frame.image);
        // Integer division drops the partial blocks at the right and bottom edges, so only whole
        // blocks count.
        EXPECT_EQ(q.blocks,
                  (frame.image.width / olm::host::QUALITY_BLOCK) * (frame.image.height / olm::host::QUALITY_BLOCK));
        EXPECT_DOUBLE_EQ(q.coverage, double(q.ridgeBlocks) / q.blocks) << frame.name;
        EXPECT_GE(q.orientationCertainty, 0.0) << frame.name;
        EXPECT_LE(q.orientationCertainty, 1.0) << frame.name;
        EXPECT_LE(std::abs(q.centreOffsetX), 0.5) << frame.name;
        EXPECT_LE(std::abs(q.centreOffsetY), 0.5) << frame.name;
        EXPECT_LE(q.centreOffset, 1.0) << frame.name;
        // Without ridge blocks the period is 0, which would fail the lower limit though nothing is
        // wrong, as can happen on a background frame.
        if (q.ridgeBlocks > 0) {
            // 500 dpi sensors: ridges roughly 0.4 to 0.6 mm apart.
            EXPECT_GE(q.ridgePeriod, 6.0) << frame.name;
            // At 500 dpi, 0.4 to 0.6 mm is about 7.9 to 11.8 pixels; the limits of 6 and 14 leave
            // a margin on both sides.
            EXPECT_LE(q.ridgePeriod, 14.0) << frame.name;
        }
    }
}

TEST(QualityFigures, NarrowAndFlatFramesAreAnalysedWithinTheirBounds) {
    // Cuts of a real print down to two blocks across, narrower than the
    // windows the analysis works in (the sanitizer builds check every access).
    const std::vector<Frame> fingers = frames(true);
    ASSERT_FALSE(fingers.empty());
    const GreyImage& source = fingers.front().image;
    for (const auto& [width, height] : std::vector<std::pair<int32_t, int32_t>>{
             {32, 32}, {33, 47}, {32, source.height}, {source.width, 32}, {37, 35}}) {
        // The buffer holds exactly the cut's own pixels, so a read beyond its geometry leaves the
        // buffer instead of landing in the rest of the print.
        GreyImage cut{width, height, std::vector<uint8_t>(size_t(width) * size_t(height)), 0};
        // Coordinates wrap around the source, so a cut larger than the source repeats it instead
        // of reading past its end.
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                cut.pixels[size_t(y) * size_t(width) + size_t(x)] =
                    source.pixels[size_t(y % source.height) * size_t(source.width) + size_t(x % source.width)];
        const QualityFigures q = quality(cut);
        EXPECT_TRUE(q.analysed) << width << " x " << height;
        EXPECT_EQ(q.blocks, (width / olm::host::QUALITY_BLOCK) * (height / olm::host::QUALITY_BLOCK));
        EXPECT_GE(q.coverage, 0.0) << width << " x " << height;
        EXPECT_LE(q.coverage, 1.0) << width << " x " << height;
    }
}

// Having no ridges is not the same as not being analysed: a uniform frame is analysed and finds
// nothing, while one too small is refused. The figures must be zero in both cases.
TEST(QualityFigures, FramesWithoutStructureOrTooSmall) {
    struct Case {
        const char* name;
        GreyImage image;
        bool analysed;
    };
    const std::vector<Case> cases = {
        {"uniform grey", {64, 64, std::vector<uint8_t>(64 * 64, 128)}, true},
        {"one straight edge",
         [] {
             // The edge is strong and has one clear direction but does not repeat, so contrast and
             // direction alone must not make a block count as ridges.
             GreyImage edge{96, 96, std::vector<uint8_t>(96 * 96, 230)};
             for (int32_t y = 0; y < 96; ++y)
                 for (int32_t x = 0; x < 48; ++x) edge.pixels[size_t(y) * 96 + size_t(x)] = 30;
             return edge;
         }(),
         true},
        {"under two blocks wide", {31, 200, std::vector<uint8_t>(31 * 200, 128)}, false},
        {"empty", {0, 0, {}}, false},
    };
    for (const Case& c : cases) {
        const QualityFigures q = quality(c.image);
        EXPECT_EQ(q.analysed, c.analysed) << c.name;
        EXPECT_EQ(q.ridgeBlocks, 0) << c.name;
        EXPECT_EQ(q.coverage, 0.0) << c.name;
        EXPECT_EQ(q.ridgePeriod, 0.0) << c.name;
        EXPECT_EQ(q.centreOffset, 0.0) << c.name;
    }
    // A plausible size with a null pointer must be reported as not analysed.
    EXPECT_FALSE(olm::host::imageQuality(nullptr, 100, 100).analysed);
    olm::host::Image shortImage;  // fewer pixels than its geometry claims
    shortImage.width = 100;
    shortImage.height = 100;
    // 50 pixels where 100 x 100 = 10000 are claimed. Only the overload taking an Image can notice
    // this, since it sees the pixel count as well as the geometry.
    shortImage.pixels.resize(50);
    EXPECT_FALSE(olm::host::imageQuality(shortImage).analysed);
}

}  // namespace
