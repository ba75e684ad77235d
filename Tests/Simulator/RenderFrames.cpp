// Writes synthetic frames as PGM files, to look at them:
//   olm_simulator_render <folder> [width height dpi [count]]
// writes print-<width>x<height>-<n>.pgm for placements 1..count and
// background-<width>x<height>.pgm, and says whether the detector finds a
// finger in each.
#include <olm/detector/FingerDetector.h>
#include "SimulatorCore.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One pixel buffer serves the whole run: main draws a frame into it, writes the file, then hands
// the same memory to detected, which wraps it in a record without copying. The background is drawn
// last, over the final print. Exit status 2 means unusable arguments and 1 a file that could not
// be written; the detector's answers are printed and do not affect the status.
bool detected(std::vector<uint8_t>& pixels, int width, int height) {
    ImageRecord record{};
    record.width = width;
    record.height = height;
    record.resolution = 500;
    record.channels = 1;
    record.size = width * height;
    record.pixels = pixels.data();
    return olm::isFingerPresent(record);
}

}  // namespace

int main(int argc, char** argv) {
    // argc includes the program's name, so width, height and dpi come all three or not at all.
    if (argc != 2 && argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s <folder> [width height dpi [count]]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const int width = argc > 2 ? std::atoi(argv[2]) : 320;
    const int height = argc > 3 ? std::atoi(argv[3]) : 480;
    const int dpi = argc > 4 ? std::atoi(argv[4]) : 500;
    const int count = argc > 5 ? std::atoi(argv[5]) : 4;
    // atoi gives 0 for text that is not a number, so such a width or height is refused here too.
    if (width <= 0 || height <= 0 || width > olmsim::MAX_DIMENSION || height > olmsim::MAX_DIMENSION) {
        std::fprintf(stderr, "bad geometry\n");
        return 2;
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::vector<uint8_t> pixels(std::size_t(width) * std::size_t(height));
    // With a count of 0 or less the loop is skipped and the background alone is written.
    for (int n = 1; n <= count; ++n) {
        olmsim::renderFingerprint(pixels.data(), width, height, dpi, olmsim::frameSeed("render", uint64_t(n)));
        const std::string path = folder + "/print-" + size + "-" + std::to_string(n) + ".pgm";
        if (!olmsim::writePgm(path, pixels.data(), width, height)) return 1;
        std::printf("%s finger=%d\n", path.c_str(), detected(pixels, width, height));
    }
    // Prints are numbered from 1, which leaves number 0 for the background's seed.
    olmsim::renderBackground(pixels.data(), width, height, olmsim::frameSeed("render", 0));
    const std::string path = folder + "/background-" + size + ".pgm";
    if (!olmsim::writePgm(path, pixels.data(), width, height)) return 1;
    std::printf("%s finger=%d\n", path.c_str(), detected(pixels, width, height));
    return 0;
}
