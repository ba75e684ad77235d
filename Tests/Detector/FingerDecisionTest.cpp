// The presence decision on frames whose answers are known, the sizes that are
// not analysed, and the figures that the analysis reports.
#include <olm/detector/FingerDetector.h>
#include "TestImages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace olm {
namespace {

using testing::Frame;

// Holds one frame and its known answers for the parameterised test below, which calls make itself,
// so each frame is built when its case runs. The test then analyses the frame, its negative and a
// copy with an odd edge, and expects the same verdict from all three. A pinned value of 0 is a
// real expectation; just -1 turns a check off.
struct DecisionCase {
    const char* name;
    std::function<Frame()> make;
    bool finger;
    int32_t marked;   // -1: not pinned
    int32_t minArea;  // -1: not pinned
};

// Two copies of the grating disc of radius 12 (158 marked pixels each), far
// apart in one 80 x 160 frame whose minimum area is 213.
Frame twoSmallDiscs() {
    Frame disc = testing::ridgeDisc(80, 80, 12);
    Frame f(80, 160, 255);
    // Rows 0 to 79 of the disc also fill rows 80 to 159, so the case expects 2 * 158 = 316 marked
    // pixels. That passes 213 in total, but neither region does alone, so adding regions together
    // would give the wrong verdict.
    for (int32_t y = 0; y < 80; ++y)
        for (int32_t x = 0; x < 80; ++x) f.at(x, y) = f.at(x, y + 80) = disc.at(x, y);
    return f;
}

// The frame with one more column and row of noise, which the analysis drops.
Frame withOddEdge(const Frame& frame, uint64_t seed) {
    testing::Random rnd(seed);
    Frame f(frame.width + 1, frame.height + 1, 0);
    // Only the added pixels draw from rnd, as the conditional evaluates one branch. For an even
    // width w the noise sits in column w, and halving w + 1 still gives w / 2 columns, the last
    // one read being w - 2.
    for (int32_t y = 0; y < f.height; ++y)
        for (int32_t x = 0; x < f.width; ++x)
            f.at(x, y) = (x < frame.width && y < frame.height) ? frame.at(x, y) : uint8_t(rnd.next() >> 56);
    return f;
}

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// DecisionCase; it prints the name in place of raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, GivesTheKnownAnswer) {
    const DecisionCase& c = GetParam();
    Frame frame = c.make();
    const std::vector<uint8_t> before = frame.pixels;
    ImageRecord record = frame.record();
    EXPECT_EQ(isFingerPresent(record), c.finger);
    const FingerAnalysis a = analyseFinger(record, true);
    // An assertion that stops the test, since the figures and masks below mean something only for
    // an analysed frame.
    ASSERT_EQ(a.outcome, FingerAnalysis::Outcome::Analysed);
    EXPECT_EQ(a.finger, c.finger);
    if (c.marked >= 0) {
        EXPECT_EQ(a.marked, c.marked);
    }
    if (c.minArea >= 0) {
        EXPECT_EQ(a.minArea, c.minArea);
    }
    // The verdict follows from the largest region alone, and equality is enough: Edge120x100 has
    // 200 pixels against a minimum of 200 and is a finger, while Edge122x100 has 200 against 203
    // and is not.
    EXPECT_EQ(a.finger, a.largest >= a.minArea && a.largest > 0);
    EXPECT_EQ(frame.pixels, before);  // the frame is only read

    // The masks hold the same figures.
    ASSERT_EQ(a.markedMask.size(), size_t(a.width) * size_t(a.height));
    int32_t marked = 0, kept = 0;
    for (size_t i = 0; i < a.markedMask.size(); ++i) {
        // Adding the elements gives the count only because a marked pixel is stored as 1 here, not
        // as 255.
        marked += a.markedMask[i];
        kept += a.regionMask[i];
        // A kept region may hold marked pixels only, so a region pixel outside the marked mask
        // fails.
        ASSERT_TRUE(a.markedMask[i] || !a.regionMask[i]);
    }
    EXPECT_EQ(marked, a.marked);
    EXPECT_EQ(kept > 0, a.finger);

    // The negative gives the same answer and figures.
    Frame inverse = testing::negative(frame);
    ImageRecord inverseRecord = inverse.record();
    const FingerAnalysis n = analyseFinger(inverseRecord, false);
    // Inverting the grey levels flips the sign of both gradients, and the analysis uses only their
    // squares and products, so the figures must match exactly.
    EXPECT_EQ(n.finger, a.finger);
    EXPECT_EQ(n.marked, a.marked);
    EXPECT_EQ(n.largest, a.largest);
    EXPECT_EQ(isFingerPresent(inverseRecord), c.finger);

    // An odd last column and row take no part.
    Frame odd = withOddEdge(frame, 5);
    ImageRecord oddRecord = odd.record();
    const FingerAnalysis o = analyseFinger(oddRecord, false);
    EXPECT_EQ(o.finger, a.finger);
    EXPECT_EQ(o.marked, a.marked);
    EXPECT_EQ(o.largest, a.largest);
}

// The pinned minimum areas are a fifteenth of the halved frame's pixels, rounded down: 64 x 80
// halves to 32 x 40 = 1280 pixels, which gives 85.
INSTANTIATE_TEST_SUITE_P(
    KnownFrames, Decision,
    ::testing::Values(
        DecisionCase{"Grating64x80", [] { return testing::ridgeGrating(64, 80); }, true, -1, 85},
        DecisionCase{"Grating256x360", [] { return testing::ridgeGrating(256, 360); }, true, -1, 1536},
        DecisionCase{"Grating320x480", [] { return testing::ridgeGrating(320, 480); }, true, -1, 2560},
        DecisionCase{"DiscRadius9", [] { return testing::ridgeDisc(80, 80, 9); }, false, 97, 106},
        DecisionCase{"DiscRadius12", [] { return testing::ridgeDisc(80, 80, 12); }, true, 158, 106},
        DecisionCase{"TwoDiscsEachUnderTheMinimum", twoSmallDiscs, false, 316, 213},
        DecisionCase{"Edge120x100", [] { return testing::verticalEdge(120, 100); }, true, 200, 200},
        DecisionCase{"Edge122x100", [] { return testing::verticalEdge(122, 100); }, false, 200, 203},
        DecisionCase{"UniformBlack", [] { return testing::uniform(100, 80, 0); }, false, 0, 133},
        DecisionCase{"UniformGrey", [] { return testing::uniform(100, 80, 128); }, false, 0, 133},
        DecisionCase{"UniformWhite", [] { return testing::uniform(100, 80, 255); }, false, 0, 133},
        DecisionCase{"Checkerboard2x2", [] { return testing::checkerboard(100, 80, 2); }, false, 0, 133},
        DecisionCase{"FaintGrating", [] { return testing::faintGrating(320, 480, 20); }, false, 0, 2560},
        DecisionCase{"Smallest14x14", [] { return testing::verticalEdge(14, 14); }, true, 28, 3},
        DecisionCase{"OddSize65x81", [] { return testing::ridgeGrating(65, 81); }, true, -1, 85},
        DecisionCase{"SyntheticFingerprint", [] { return testing::syntheticFingerprint(260, 300, 1); }, true, -1, 1300},
        DecisionCase{"EmptyBackground", [] { return testing::emptyBackground(260, 300, 1); }, false, 0, 1300}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// The sizes include ones that are reported as too small when pixels are present, so the null check
// has to come before the size check.
TEST(DecisionLimits, NullPixelsCountAsAFingerWhateverTheSize) {
    for (auto [w, h] : {std::pair{320, 480}, std::pair{0, 0}, std::pair{-5, 7}, std::pair{3, 3}}) {
        ImageRecord record{};
        record.width = w;
        record.height = h;
        record.pixels = nullptr;
        EXPECT_TRUE(isFingerPresent(record));
        const FingerAnalysis a = analyseFinger(record, true);
        EXPECT_EQ(a.outcome, FingerAnalysis::Outcome::NoPixels);
        EXPECT_TRUE(a.finger);
    }
}

// Each side needs at least 14 pixels, which halve to the 7 of one whole window. In 65536 x 65536
// the sides are large enough, but their product, 2^32, does not fit in 32 bits, and the frame must
// be refused as well.
TEST(DecisionLimits, FramesOutsideTheAnalysedSizesAreNoFingerAndUntouched) {
    // One byte only: a frame that is not analysed must not read its pixels.
    uint8_t pixel = 0;
    for (auto [w, h] : {std::pair{13, 100}, std::pair{100, 13}, std::pair{0, 100}, std::pair{100, 0},
                        std::pair{-14, 14}, std::pair{14, -14}, std::pair{1, 1}, std::pair{65536, 65536}}) {
        ImageRecord record{};
        record.width = w;
        record.height = h;
        record.channels = 1;
        record.pixels = &pixel;
        EXPECT_FALSE(isFingerPresent(record)) << w << "x" << h;
        EXPECT_EQ(analyseFinger(record, true).outcome, FingerAnalysis::Outcome::TooSmall) << w << "x" << h;
    }
}

TEST(DecisionLimits, OtherRecordFieldsPlayNoPart) {
    Frame frame = testing::ridgeGrating(64, 80);
    ImageRecord record = frame.record();
    record.channels = 0;
    record.size = 0;
    record.resolution = -1;
    EXPECT_TRUE(isFingerPresent(record));
}

}  // namespace
}  // namespace olm
