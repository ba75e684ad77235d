// Image files as our programs read and write them: the formats, the limits
// on what is read, and writes that leave a whole file or nothing.
#include "ImageFiles.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace olm::tools {
namespace {

namespace fs = std::filesystem;

// Folder of the real fingerprint frames, such as fvc2000_db2_101_1.pgm.
const std::string DATA = OLM_FINGERPRINT_DATA;

// A folder of its own for each test, removed afterwards.
class ImageFiles : public ::testing::Test {
protected:
    // The folder carries the test's name, for example images-RefusedInputsSayWhy, so that tests
    // run at the same time do not share files. It is emptied first because a failed run leaves its
    // folder behind.
    void SetUp() override {
        folder_ = fs::path(OLM_TOOLS_SCRATCH) /
                  (std::string("images-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // After a failure the files stay on disk for a look, until the same test runs again.
        if (!HasFailure()) fs::remove_all(folder_);
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    void write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before the next line reads it. Binary mode keeps line breaks as they are on
        // Windows.
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, not as an error.
    std::string bytesOf(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Names of everything in the folder, subfolders included. They are sorted because a directory
    // is listed in no fixed order and the tests compare whole lists.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder_;
};

// Reads an image that is expected to be readable. ASSERT_TRUE cannot be used in a function that
// returns a value, so after a failure the test goes on with whatever the image holds.
GreyImage load(const std::string& file) {
    GreyImage image;
    std::string error;
    EXPECT_TRUE(readGreyImage(file, image, error)) << file << ": " << error;
    return image;
}

// Pixels that compress badly, so that the size of a file follows the image's.
GreyImage noise(int32_t width, int32_t height, int32_t resolution) {
    GreyImage image;
    image.width = width;
    image.height = height;
    image.resolution = resolution;
    // The seed is fixed, so the same size gives the same pixels in every run. The state wraps at
    // 32 bits by the rules of unsigned arithmetic, and the top byte is taken because the low bits
    // of such a generator repeat after a short cycle.
    uint32_t state = 12345;
    for (int32_t i = 0; i < width * height; ++i) {
        state = state * 1103515245u + 12345u;
        image.pixels.push_back(uint8_t(state >> 24));
    }
    return image;
}

TEST_F(ImageFiles, AsciiAndBinaryPgmWithCommentsReadAlike) {
    write("ascii.pgm", "P2\n# a comment\n3 2 # width height\n255\n0 10 20\n255 128\n7\n");
    // The length 6 is spelled out because the pixels begin with a zero byte, at which a plain C
    // string would end.
    write("binary.pgm", std::string("P5 3\n2\n#c\n255\n") + std::string("\x00\x0a\x14\xff\x80\x07", 6));
    const GreyImage a = load(path("ascii.pgm"));
    const GreyImage b = load(path("binary.pgm"));
    EXPECT_EQ(a.width, 3);
    EXPECT_EQ(a.height, 2);
    EXPECT_EQ(a.pixels, (std::vector<uint8_t>{0, 10, 20, 255, 128, 7}));
    EXPECT_EQ(b.pixels, a.pixels);
}

TEST_F(ImageFiles, ColourPngReadsAsGreyAndGreyStaysExact) {
    // Grey written as equal R, G and B comes back as the same grey levels.
    std::vector<uint8_t> rgb;
    // Each grey level becomes three equal bytes, so six levels give the 18 bytes of a 3 x 2 image.
    for (int v : {0, 1, 17, 128, 200, 255}) rgb.insert(rgb.end(), {uint8_t(v), uint8_t(v), uint8_t(v)});
    std::string error;
    ASSERT_TRUE(writeRgbPng(path("grey.png"), 3, 2, rgb, error)) << error;
    GreyImage image = load(path("grey.png"));
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.pixels, (std::vector<uint8_t>{0, 1, 17, 128, 200, 255}));

    // A real frame through a colour PNG comes back as it was.
    const GreyImage frame = load(DATA + "/fvc2000_db2_101_1.pgm");
    std::vector<uint8_t> colour;
    for (uint8_t p : frame.pixels) colour.insert(colour.end(), {p, p, p});
    ASSERT_TRUE(writeRgbPng(path("grey.png"), frame.width, frame.height, colour, error)) << error;
    EXPECT_EQ(load(path("grey.png")).pixels, frame.pixels);
}

TEST_F(ImageFiles, GreyImagesRoundTripWithTheirResolution) {
    const GreyImage image = noise(37, 23, 500);
    std::string error;
    // The ending picks the format whatever its case. Each file is read back before the next is
    // written, so it does no harm if the file system takes round.png and ROUND.PNG for one name.
    for (const char* name : {"round.png", "round.PGM", "round.pgm", "ROUND.PNG"}) {
        ASSERT_TRUE(writeGreyImage(path(name), image, error)) << name << ": " << error;
        const GreyImage again = load(path(name));
        EXPECT_EQ(again.width, 37) << name;
        EXPECT_EQ(again.height, 23) << name;
        EXPECT_EQ(again.pixels, image.pixels) << name;
    }
    const std::string png = bytesOf("round.png");
    const size_t at = png.find("pHYs");
    ASSERT_NE(at, std::string::npos) << "the resolution is written";
    // After the four letters of the chunk's name come the horizontal and vertical pixels per unit,
    // four bytes each with the highest first, and the unit, 1 for the metre. 500 dpi is 500 /
    // 0.0254 = 19685.04 per metre, rounded to 19685, which is 0x4ce5.
    EXPECT_EQ(png.substr(at + 4, 9), std::string("\x00\x00\x4c\xe5\x00\x00\x4c\xe5\x01", 9)) << "19685 per metre";
    // The PGM header has no field for the resolution, so it is written as a comment line.
    EXPECT_EQ(bytesOf("round.pgm").rfind("P5\n# 500 dpi\n37 23\n255\n", 0), 0u);
}

// Everything that is no image, or too much of one, is refused with the
// reason, before it is read whole or decoded.
TEST_F(ImageFiles, RefusedInputsSayWhy) {
    fs::create_directories(path("folder.pgm"));
    write("deep.pgm", "P5\n2 2\n65535\n12345678");
    write("short.pgm", "P5\n64 64\n255\nabc");
    write("ascii-short.pgm", "P2\n2 2\n255\n1 2 3\n");
    write("zero.pgm", "P5\n0 2\n255\n");
    write("huge.pgm", "P5\n100000 100000\n255\n");
    // Few pixels, but wider than any side accepted.
    write("wide.pgm", "P5\n10000 100\n255\n" + std::string(10000 * 100, '\x80'));
    write("truncated.png", "\x89PNG\r\n\x1a\n truncated");
    write("empty.pgm", "");
    write("text.pgm", "not an image\n");
    // A PNG header announcing 10000 x 10000 pixels, and nothing else.
    write("huge.png",
          std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x27\x10\x00\x00\x27\x10\x08\x00\x00\x00\x00"
                      "\x00\x00\x00\x00",
                      33));
    {
        // One byte over the limit, as a sparse file.
        std::ofstream(path("big.pgm"), std::ios::binary) << "P5\n";
        fs::resize_file(path("big.pgm"), MAX_IMAGE_FILE_BYTES + 1);
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {path("missing.pgm"), "cannot open"},
        {path("folder.pgm"), "is a folder"},
#if !defined(_WIN32)  // Windows has no device to name by a path here
        {"/dev/zero", "is not a regular file"},
#endif
        {path("big.pgm"), "larger than the largest image file accepted (at most 64 MiB"},
        {path("deep.pgm"), "8-bit"},
        {path("short.pgm"), "file ends before its 64 x 64 pixels"},
        {path("ascii-short.pgm"), "ASCII PGM ends"},
        {path("zero.pgm"), "unsupported PGM size 0 x 2"},
        {path("huge.pgm"), "unsupported PGM size 100000 x 100000 (at most 64 MiB and 8192 x 8192 pixels)"},
        {path("wide.pgm"), "unsupported PGM size 10000 x 100 (at most 64 MiB and 8192 x 8192 pixels)"},
        {path("huge.png"), "unsupported PNG size 10000 x 10000"},
        {path("truncated.png"), "PNG"},
        {path("empty.pgm"), "empty file"},
        {path("text.pgm"), "not a PGM (P2, P5) or PNG file"},
    };
    for (const auto& [file, reason] : cases) {
        GreyImage image;
        std::string error;
        EXPECT_FALSE(readGreyImage(file, image, error)) << file;
        EXPECT_NE(error.find(reason), std::string::npos) << file << ": " << error;
        EXPECT_TRUE(image.pixels.empty()) << file;
    }
}

TEST_F(ImageFiles, OutputNamesAreCheckedBeforeAnyWork) {
    write("plain-file", "x");
    // The ending is looked for in the last part of the path only, so dir.png/picture has none. The
    // last two cases have a good ending and are refused for their folder: one is missing, the
    // other is a plain file.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "no file name given"},
        {"x.jpg", "does not end in .png or .pgm"},
        {"x.tiff", "does not end in .png or .pgm"},
        {path("picture"), "does not end in .png or .pgm"},
        {path("dir.png/picture"), "does not end in .png or .pgm"},
        {path("nowhere/x.png"), "folder " + path("nowhere") + " does not exist"},
        {path("plain-file/x.png"), "folder " + path("plain-file") + " is not a folder"},
    };
    for (const auto& [name, reason] : refused) {
        std::string error;
        EXPECT_FALSE(checkImageOutput(name, error)) << name;
        EXPECT_NE(error.find(reason), std::string::npos) << name << ": " << error;
    }
    // A lone dash passes without an ending, and a name without a folder passes without one being
    // looked for by name.
    for (const std::string& name : {std::string("-"), path("x.png"), path("x.PGM"), std::string("x.png")}) {
        std::string error;
        EXPECT_TRUE(checkImageOutput(name, error)) << name << ": " << error;
    }
    EXPECT_EQ(files(), std::vector<std::string>{"plain-file"}) << "checking creates nothing";
}

// A write that fails half-way (here: the file-size limit, whose signal would
// otherwise end the process) keeps the old file as it was and leaves no
// temporary behind; one that succeeds replaces it.
TEST_F(ImageFiles, FailedWritesLeaveTheOldFileAndNothingElse) {
    const GreyImage small = noise(8, 8, 500);
    const GreyImage large = noise(400, 400, 500);
    std::string error;
#if defined(_WIN32)
    // Windows has no file-size limit to make a write fail half-way.
    for (const char* name : {"kept.png", "kept.pgm"}) ASSERT_TRUE(writeGreyImage(path(name), small, error)) << error;
#else
    for (const char* name : {"kept.png", "kept.pgm"}) {
        ASSERT_TRUE(writeGreyImage(path(name), small, error)) << error;
        const std::string before = bytesOf(name);
        const pid_t child = fork();
        if (child == 0) {
            const rlimit limit{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::string reason;
            _exit(writeGreyImage(path(name), large, reason) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
            << name << ": the write must fail, status " << status;
        EXPECT_TRUE(bytesOf(name) == before) << name << " changed";
    }
#endif
    EXPECT_EQ(files(), (std::vector<std::string>{"kept.pgm", "kept.png"})) << "no temporary left";

    ASSERT_TRUE(writeGreyImage(path("kept.png"), large, error)) << error;
    EXPECT_TRUE(load(path("kept.png")).pixels == large.pixels);

    fs::create_directories(path("taken.png"));
    EXPECT_FALSE(writeGreyImage(path("taken.png"), small, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(writeGreyImage(path("nowhere/x.png"), small, error));
    EXPECT_FALSE(writeGreyImage(path("x.jpg"), small, error));
    EXPECT_EQ(files(), (std::vector<std::string>{"kept.pgm", "kept.png", "taken.png"}));
}

}  // namespace
}  // namespace olm::tools
