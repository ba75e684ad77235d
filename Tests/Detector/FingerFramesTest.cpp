// Real sensor frames, by the shipped detector and the reference analysis,
// and the image files they are read from.
#include "FingerDetector.h"
#include "ImageFiles.h"
#include "ReferenceDetector.h"
#include "TestImages.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace olm {
namespace {

const std::string DATA = OLM_FINGERPRINT_DATA;

tools::GreyImage load(const std::string& name) {
    tools::GreyImage image;
    std::string error;
    EXPECT_TRUE(tools::readGreyImage(DATA + "/" + name, image, error)) << name << ": " << error;
    return image;
}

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
    return a;
}

struct RealFrame {
    const char* file;
    int32_t width, height;
    bool finger;
    int32_t marked, largest;
};

void PrintTo(const RealFrame& f, std::ostream* os) { *os << f.file; }

class RealFrames : public ::testing::TestWithParam<RealFrame> {};

// The figures are those of the analysis as it stands; a change to any of
// them is a change of the detector's answers on real frames.
TEST_P(RealFrames, GiveTheirVerdictAndFigures) {
    const RealFrame& f = GetParam();
    tools::GreyImage image = load(f.file);
    ASSERT_EQ(image.width, f.width);
    ASSERT_EQ(image.height, f.height);
    const FingerAnalysis a = analyse(image);
    EXPECT_EQ(a.finger, f.finger);
    EXPECT_EQ(a.marked, f.marked);
    EXPECT_EQ(a.largest, f.largest);
    EXPECT_EQ(a.minArea, (f.width / 2) * (f.height / 2) / MIN_AREA_DIVISOR);
}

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

class ImageFiles : public ::testing::Test {
protected:
    // The process id keeps runs in other checkouts on this machine, which
    // share the temporary folder, out of each other's files.
    std::string path(const std::string& name) {
        return std::string(::testing::TempDir()) + "olm_image_files_" + std::to_string(getpid()) + "_" + name;
    }
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    void TearDown() override {
        for (const char* name : {"ascii.pgm", "binary.pgm", "grey.png", "bad.pgm", "deep.pgm"})
            std::remove(path(name).c_str());
    }
};

TEST_F(ImageFiles, AsciiAndBinaryPgmWithCommentsReadAlike) {
    write("ascii.pgm", "P2\n# a comment\n3 2 # width height\n255\n0 10 20\n255 128\n7\n");
    write("binary.pgm", std::string("P5 3\n2\n#c\n255\n") + std::string("\x00\x0a\x14\xff\x80\x07", 6));
    tools::GreyImage a, b;
    std::string error;
    ASSERT_TRUE(tools::readGreyImage(path("ascii.pgm"), a, error)) << error;
    ASSERT_TRUE(tools::readGreyImage(path("binary.pgm"), b, error)) << error;
    EXPECT_EQ(a.width, 3);
    EXPECT_EQ(a.height, 2);
    EXPECT_EQ(a.pixels, (std::vector<uint8_t>{0, 10, 20, 255, 128, 7}));
    EXPECT_EQ(b.pixels, a.pixels);
}

TEST_F(ImageFiles, ColourPngReadsAsGreyAndGreyStaysExact) {
    // Grey written as equal R, G and B comes back as the same grey levels.
    std::vector<uint8_t> rgb;
    for (int v : {0, 1, 17, 128, 200, 255}) rgb.insert(rgb.end(), {uint8_t(v), uint8_t(v), uint8_t(v)});
    std::string error;
    ASSERT_TRUE(tools::writeRgbPng(path("grey.png"), 3, 2, rgb, error)) << error;
    tools::GreyImage image;
    ASSERT_TRUE(tools::readGreyImage(path("grey.png"), image, error)) << error;
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.pixels, (std::vector<uint8_t>{0, 1, 17, 128, 200, 255}));

    // A real frame through PNG gives the same analysis as from its PGM.
    tools::GreyImage frame = load("fvc2000_db2_101_1.pgm");
    std::vector<uint8_t> colour;
    for (uint8_t p : frame.pixels) colour.insert(colour.end(), {p, p, p});
    ASSERT_TRUE(tools::writeRgbPng(path("grey.png"), frame.width, frame.height, colour, error)) << error;
    tools::GreyImage again;
    ASSERT_TRUE(tools::readGreyImage(path("grey.png"), again, error)) << error;
    EXPECT_EQ(again.pixels, frame.pixels);
}

TEST_F(ImageFiles, BrokenFilesAreRefusedWithAReason) {
    tools::GreyImage image;
    std::string error;
    EXPECT_FALSE(tools::readGreyImage(path("missing.pgm"), image, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    write("bad.pgm", "P2\n2 2\n255\n1 2 3\n");
    EXPECT_FALSE(tools::readGreyImage(path("bad.pgm"), image, error));
    EXPECT_FALSE(error.empty());
    write("deep.pgm", "P5\n2 2\n65535\n12345678");
    EXPECT_FALSE(tools::readGreyImage(path("deep.pgm"), image, error));
    EXPECT_NE(error.find("8-bit"), std::string::npos) << error;
    write("bad.pgm", "P5\n0 2\n255\n");
    EXPECT_FALSE(tools::readGreyImage(path("bad.pgm"), image, error));
    write("bad.pgm", "\x89PNG\r\n\x1a\n truncated");
    EXPECT_FALSE(tools::readGreyImage(path("bad.pgm"), image, error));
    EXPECT_NE(error.find("PNG"), std::string::npos) << error;
}

}  // namespace
}  // namespace olm
