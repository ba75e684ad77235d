// The shipped detector against the reference analysis: the same verdict,
// marked-pixel count, largest region and masks on every frame, on every code
// path this processor can run.
#include <olm/detector/FingerDetector.h>
#include <olm/detector/FingerDetectorPaths.h>
#include "FingerDetectorStream.h"
#include "ReferenceDetector.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace olm {
namespace {

using testing::Frame;
using testing::Random;

// Compares everything both analyses report on one frame, on one path.
void expectSameAnswersOn(VectorPath path, const ImageRecord& record, const FingerAnalysis& expected,
                         bool expectedFinger) {
    SCOPED_TRACE(vectorPathName(path));
    const FingerAnalysis actual = analyseFingerOn(path, record, true);
    ASSERT_EQ(actual.outcome, expected.outcome);
    EXPECT_EQ(isFingerPresentOn(path, record), expectedFinger);
    EXPECT_EQ(actual.finger, expected.finger);
    EXPECT_EQ(actual.marked, expected.marked);
    EXPECT_EQ(actual.largest, expected.largest);
    EXPECT_EQ(actual.minArea, expected.minArea);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    EXPECT_TRUE(actual.markedMask == expected.markedMask) << "marked masks differ";
    EXPECT_TRUE(actual.regionMask == expected.regionMask) << "region masks differ";
}

void expectSameAnswers(Frame& frame, const std::string& what) {
    SCOPED_TRACE(what + " " + std::to_string(frame.width) + "x" + std::to_string(frame.height));
    ImageRecord record = frame.record();
    const FingerAnalysis expected = reference::analyseFinger(record, true);
    const bool expectedFinger = reference::isFingerPresent(record);
    EXPECT_EQ(isFingerPresent(record), expectedFinger);
    for (VectorPath path : ALL_VECTOR_PATHS)
        if (vectorPathAvailable(path)) expectSameAnswersOn(path, record, expected, expectedFinger);
}

// The paths the tests above compare: the portable one always, the chosen one
// among those available, and on x86 at least SSE2.
TEST(Equivalence, PathsToCompare) {
    EXPECT_TRUE(vectorPathAvailable(VectorPath::Portable));
    EXPECT_TRUE(vectorPathAvailable(chosenVectorPath()));
#if defined(__x86_64__)
    EXPECT_TRUE(vectorPathAvailable(VectorPath::Sse2));
#endif
    std::string names;
    for (VectorPath path : ALL_VECTOR_PATHS)
        if (vectorPathAvailable(path)) names += std::string(" ") + vectorPathName(path);
    std::printf("paths compared:%s; chosen: %s\n", names.c_str(), vectorPathName(chosenVectorPath()));
}

TEST(Equivalence, KnownFrames) {
    struct Known {
        const char* name;
        Frame frame;
    };
    Known frames[] = {
        {"grating", testing::ridgeGrating(64, 80)},
        {"grating", testing::ridgeGrating(256, 360)},
        {"grating", testing::ridgeGrating(320, 480)},
        {"disc9", testing::ridgeDisc(80, 80, 9)},
        {"disc12", testing::ridgeDisc(80, 80, 12)},
        {"edge", testing::verticalEdge(120, 100)},
        {"edge", testing::verticalEdge(122, 100)},
        {"edge", testing::verticalEdge(14, 14)},
        {"uniform", testing::uniform(100, 80, 0)},
        {"uniform", testing::uniform(100, 80, 255)},
        {"checkerboard", testing::checkerboard(100, 80, 2)},
        {"checkerboard", testing::checkerboard(101, 79, 3)},
        {"negative", testing::negative(testing::ridgeGrating(64, 80))},
        {"faint", testing::faintGrating(320, 480, 20)},
    };
    for (Known& k : frames) expectSameAnswers(k.frame, k.name);
}

TEST(Equivalence, SyntheticFingerprintsAndBackgrounds) {
    const std::pair<int32_t, int32_t> sizes[] = {{260, 300}, {248, 292}, {320, 480}, {640, 480}, {101, 137}, {14, 14}};
    uint64_t seed = 1;
    for (auto [w, h] : sizes) {
        Frame finger = testing::syntheticFingerprint(w, h, seed++);
        expectSameAnswers(finger, "fingerprint");
        Frame empty = testing::emptyBackground(w, h, seed++);
        expectSameAnswers(empty, "background");
    }
}

// Gradients next to the threshold, and steps next to the largest that a row
// may skip as too flat. In a frame of two grey levels v apart,
// each half-resolution gradient is v times a whole number, (i, j) with
// i^2 + j^2 up to 20. With v = 39, pixels with (3, 3) pass (gradMagSq
// 27378) with components of 117, just above what the row filter rules out;
// other levels put many gradients on either side of the threshold. (Sobel
// gradients always have gradX and gradY of equal parity, so gradMagSq is
// even and never equals the odd 165^2 itself.)
TEST(Equivalence, GradientsAtTheThreshold) {
    Random rnd(11);
    for (int trial = 0; trial < 120; ++trial) {
        // 36 and 37: the largest step that cannot make a strong gradient
        // ((4, 2) gives 20 * 36^2 < 165^2) and the smallest that can.
        const int32_t v = trial < 60 ? 39 : trial < 70 ? 36 : trial < 90 ? 37 : rnd.uniform(30, 70);
        const int32_t low = rnd.uniform(0, 255 - v);
        const int32_t block = 2 * rnd.uniform(1, 3);  // source pixels per blob cell
        const int32_t density = rnd.uniform(20, 80);
        Frame f(rnd.uniform(14, 90), rnd.uniform(14, 90), uint8_t(low));
        for (int32_t y = 0; y < f.height; y += block)
            for (int32_t x = 0; x < f.width; x += block) {
                if (rnd.uniform(0, 99) >= density) continue;
                for (int32_t yy = y; yy < std::min(y + block, f.height); ++yy)
                    for (int32_t xx = x; xx < std::min(x + block, f.width); ++xx) f.at(xx, yy) = uint8_t(low + v);
            }
        expectSameAnswers(f, "two levels " + std::to_string(v) + " trial " + std::to_string(trial));
        if (HasFailure()) return;
    }
}

// The bound behind skipping flat rows: over the 512 neighbourhoods of two
// levels R apart (the corners of the box of neighbourhoods within a range of
// R), the largest gradX^2 + gradY^2 is 20 R^2, so a range of FLAT_RANGE can
// never give a strong gradient and one more can.
TEST(Equivalence, FlatNeighbourhoodsHaveNoStrongGradient) {
    int32_t largest = 0;
    for (int32_t pattern = 0; pattern < 512; ++pattern) {
        auto at = [pattern](int32_t x, int32_t y) { return (pattern >> (3 * y + x)) & 1; };
        const int32_t gx = at(2, 0) + 2 * at(2, 1) + at(2, 2) - at(0, 0) - 2 * at(0, 1) - at(0, 2);
        const int32_t gy = at(0, 2) + 2 * at(1, 2) + at(2, 2) - at(0, 0) - 2 * at(1, 0) - at(2, 0);
        largest = std::max(largest, gx * gx + gy * gy);
    }
    EXPECT_EQ(largest, 20);
    const int32_t r = detector::FLAT_RANGE;
    EXPECT_LE(largest * r * r, GRADIENT_SQ_THRESHOLD);
    EXPECT_GT(largest * (r + 1) * (r + 1), GRADIENT_SQ_THRESHOLD);
}

// The coherence test against the coherence value itself, over every small
// set of window sums (where quotients fall exactly on whole numbers often)
// and random large ones.
TEST(Equivalence, CoherenceThresholdWithoutDivision) {
    for (int32_t sxx = 0; sxx <= 100; ++sxx)
        for (int32_t syy = 0; syy <= 100; ++syy) {
            if (sxx + syy == 0) continue;
            for (int32_t sxy = -100; sxy <= 100; ++sxy)
                ASSERT_EQ(exceedsCoherenceThreshold(sxx, sxy, syy),
                          reference::coherenceValue(sxx, sxy, syy) > COHERENCE_THRESHOLD ? 1 : 0)
                    << sxx << " " << sxy << " " << syy;
        }
    // The largest sums a window can hold (49 gradients of 1020 in magnitude),
    // where the 32-bit test is closest to overflowing.
    const int32_t most = 49 * 1020 * 1020;
    const int32_t extremes[][3] = {{most, 0, 0},        {0, 0, most},         {most, most, most},  {most, -most, most},
                                   {most, most / 2, 1}, {1, -most / 2, most}, {most, 1, most - 1}, {most - 1, 0, most}};
    for (const auto& e : extremes)
        EXPECT_EQ(exceedsCoherenceThreshold(e[0], e[1], e[2]),
                  reference::coherenceValue(e[0], e[1], e[2]) > COHERENCE_THRESHOLD ? 1 : 0)
            << e[0] << " " << e[1] << " " << e[2];
    Random rnd(3);
    for (int i = 0; i < 200000; ++i) {
        const int32_t sxx = rnd.uniform(0, most), syy = rnd.uniform(1, most), sxy = rnd.uniform(-most, most);
        ASSERT_EQ(exceedsCoherenceThreshold(sxx, sxy, syy),
                  reference::coherenceValue(sxx, sxy, syy) > COHERENCE_THRESHOLD ? 1 : 0)
            << sxx << " " << sxy << " " << syy;
    }
}

// Many frames of random sizes, the smallest and odd ones included, whose
// content lands near the thresholds often: random shapes, noise, and small
// patches of the grating.
TEST(Equivalence, RandomFramesOfRandomSizes) {
    Random rnd(20240611);
    for (int trial = 0; trial < 400; ++trial) {
        const bool small = trial % 4 != 0;
        int32_t w = small ? rnd.uniform(14, 64) : rnd.uniform(14, 200);
        int32_t h = small ? rnd.uniform(14, 64) : rnd.uniform(14, 200);
        if (trial < 3) w = h = 14 + trial;  // 14 x 14, 15 x 15, 16 x 16
        const uint64_t seed = rnd.next();
        Frame f;
        std::string kind;
        switch (trial % 5) {
            case 0:
                f = testing::randomNoise(w, h, seed);
                kind = "noise";
                break;
            case 1:
                f = testing::syntheticFingerprint(w, h, seed);
                kind = "fingerprint";
                break;
            case 2: {
                f = testing::ridgeDisc(w, h, rnd.uniform(3, std::max(w, h) / 2));
                kind = "disc";
                break;
            }
            default:
                f = testing::randomScene(w, h, seed);
                kind = "scene";
                break;
        }
        expectSameAnswers(f, kind + " trial " + std::to_string(trial));
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace olm
