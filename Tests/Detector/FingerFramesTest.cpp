// Real sensor frames, by the shipped detector (on every code path) and the
// reference analysis.
#include <olm/detector/FingerDetector.h>
#include <olm/detector/FingerDetectorPaths.h>
#include "ImageFiles.h"
#include "ReferenceDetector.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <string>

namespace olm {
namespace {

const std::string DATA = OLM_FINGERPRINT_DATA;

// The read is checked with EXPECT because ASSERT returns without a value and cannot stand in a
// function that returns an image. After a failed read the caller goes on with the image as it was
// left.
tools::GreyImage load(const std::string& name) {
    tools::GreyImage image;
    std::string error;
    EXPECT_TRUE(tools::readGreyImage(DATA + "/" + name, image, error)) << name << ": " << error;
    return image;
}

// Runs one frame through each analysis and hands back the shipped detector's figures. The record
// only borrows the image's pixels, so the image must outlive every call made here.
FingerAnalysis analyse(tools::GreyImage& image) {
    ImageRecord record{};
    record.width = image.width;
    record.height = image.height;
    record.channels = 1;
    record.pixels = image.pixels.data();
    const FingerAnalysis a = analyseFinger(record, true);
    EXPECT_EQ(isFingerPresent(record), a.finger);
    // The reference analysis gives the same figures and masks.
    const FingerAnalysis r = reference::analyseFinger(record, true);
    EXPECT_EQ(reference::isFingerPresent(record), a.finger);
    EXPECT_EQ(r.finger, a.finger);
    EXPECT_EQ(r.marked, a.marked);
    EXPECT_EQ(r.largest, a.largest);
    EXPECT_TRUE(r.markedMask == a.markedMask);
    EXPECT_TRUE(r.regionMask == a.regionMask);
    // So does every code path.
    for (VectorPath path : ALL_VECTOR_PATHS) {
        if (!vectorPathAvailable(path)) continue;
        // Adds the path's name to each failure reported in this round of the loop.
        SCOPED_TRACE(vectorPathName(path));
        const FingerAnalysis p = analyseFingerOn(path, record, true);
        EXPECT_EQ(isFingerPresentOn(path, record), r.finger);
        EXPECT_EQ(p.finger, r.finger);
        EXPECT_EQ(p.marked, r.marked);
        EXPECT_EQ(p.largest, r.largest);
        EXPECT_TRUE(p.markedMask == r.markedMask);
        EXPECT_TRUE(p.regionMask == r.regionMask);
    }
    return a;
}

struct RealFrame {
    const char* file;
    int32_t width, height;
    bool finger;
    int32_t marked, largest;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RealFrame.
void PrintTo(const RealFrame& f, std::ostream* os) { *os << f.file; }

class RealFrames : public ::testing::TestWithParam<RealFrame> {};

// The figures are those of the analysis as it stands; a change to any of
// them is a change of the detector's answers on real frames.
TEST_P(RealFrames, GiveTheirVerdictAndFigures) {
    const RealFrame& f = GetParam();
    tools::GreyImage image = load(f.file);
    // The figures hold for one exact size, so a file of another size ends the test here, before
    // the analysis.
    ASSERT_EQ(image.width, f.width);
    ASSERT_EQ(image.height, f.height);
    const FingerAnalysis a = analyse(image);
    EXPECT_EQ(a.finger, f.finger);
    EXPECT_EQ(a.marked, f.marked);
    EXPECT_EQ(a.largest, f.largest);
    // Each side is halved with truncation before the product, as in halveImage: 300 x 300 gives
    // 150 * 150 = 22500 over the divisor.
    EXPECT_EQ(a.minArea, (f.width / 2) * (f.height / 2) / MIN_AREA_DIVISOR);
}

// The verdict follows the largest region, not the marked total: the 448 x 250 crop has 659 marked
// pixels and still no finger, since its largest region of 446 lies below the minimum area of the
// 224 x 125 half image.
INSTANTIATE_TEST_SUITE_P(
    Sensors, RealFrames,
    ::testing::Values(RealFrame{"fvc2000_db1_101_1.pgm", 300, 300, true, 11128, 9868},
                      RealFrame{"fvc2000_db1_110_1.pgm", 300, 300, false, 184, 52},  // very faint print
                      RealFrame{"fvc2000_db2_101_1.pgm", 256, 364, true, 19738, 19716},
                      RealFrame{"fvc2000_db3_101_1.pgm", 448, 478, true, 25148, 24445},
                      RealFrame{"fvc2002_db1_102_1.pgm", 388, 374, true, 18975, 18762},
                      RealFrame{"fvc2004_db1_101_1.pgm", 640, 480, true, 7460, 6999},
                      RealFrame{"crop_fvc2000_db3_110_6_top_background.pgm", 448, 250, false, 659, 446},
                      RealFrame{"crop_fvc2004_db1_102_1_right_background.pgm", 240, 480, false, 0, 0}));

}  // namespace
}  // namespace olm
