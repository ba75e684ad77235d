// olm-detect: runs the readers' finger-presence analysis on image files and
// shows the figures behind each verdict, with the host library's quality
// figures of each image.
#include <olm/host/Quality.h>

#include "FingerDetector.h"
#include "ImageFiles.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const USAGE =
    "Usage: olm-detect [--tsv] [--overlay OUT.png] FILE...\n"
    "\n"
    "Runs the finger-presence analysis of the capture plug-ins on each image file\n"
    "and tells whether it holds a finger, with the figures behind the verdict.\n"
    "\n"
    "Files: binary (P5) or ASCII (P2) PGM with samples of at most 8 bits, taken as\n"
    "they are; PNG, grey or colour (converted to grey), 8 or 16 bits per sample.\n"
    "\n"
    "The analysis works on the half-resolution image (every second pixel of every\n"
    "second row). It marks each pixel whose gradient is strong and points the same\n"
    "way as the gradients in its 7 x 7 neighbourhood, together with its eight\n"
    "neighbours. The frame holds a finger when one 8-connected region of marked\n"
    "pixels covers at least the minimum area, a fifteenth of the half-resolution\n"
    "image. Frames under 14 x 14 pixels are not analysed and hold no finger.\n"
    "\n"
    "Output, one line per file:\n"
    "  FILE: finger|no finger (marked M, largest region L, minimum area A);\n"
    "    coverage C, contrast K, orientation certainty O, ridge period P px,\n"
    "    centre offset D (x X, y Y)\n"
    "where M is the number of marked pixels of the half-resolution image and L the\n"
    "area of its largest region of marked pixels, both in half-resolution pixels.\n"
    "The quality figures (see olm/host/Quality.h) are taken over the 16 x 16 blocks\n"
    "that hold ridges: C the share of the frame they cover (0 to 1), K their grey\n"
    "standard deviation, O how clearly they show one ridge direction (0 to 1), P the\n"
    "distance between ridges, D how far their centre lies from the frame's (a share\n"
    "of half the diagonal; X and Y as shares of width and height).\n"
    "\n"
    "Options:\n"
    "  --tsv            print a header line and one tab-separated row per file:\n"
    "                   file width height finger marked largest min_area coverage\n"
    "                   contrast certainty ridge_period centre_offset\n"
    "                   centre_offset_x centre_offset_y\n"
    "                   (width and height of the file, finger 1 or 0)\n"
    "  --overlay OUT    with a single FILE, also write OUT as a PNG picture: the\n"
    "                   frame in grey, the marked pixels of regions too small to\n"
    "                   count tinted red, those of the regions that count (the\n"
    "                   reason for a finger verdict) tinted green\n"
    "  --help           show this text\n"
    "\n"
    "A file that cannot be read gives one line on standard error naming the file\n"
    "and the reason; the other files are still processed.\n"
    "Exit status: 0 when every file was analysed, 1 when a file could not be read\n"
    "or the overlay could not be written, 2 for a wrong command line.\n";

// Tints of the overlay, mixed half and half with the frame's grey.
constexpr uint8_t REMOVED_TINT[3] = {230, 40, 40};
constexpr uint8_t SURVIVING_TINT[3] = {40, 210, 70};

std::vector<uint8_t> overlayPicture(const olm::tools::GreyImage& image, const olm::FingerAnalysis& analysis) {
    std::vector<uint8_t> rgb(size_t(image.width) * size_t(image.height) * 3);
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            const size_t i = size_t(y) * size_t(image.width) + size_t(x);
            const uint8_t grey = image.pixels[i];
            const uint8_t* tint = nullptr;
            const int32_t hx = x / 2, hy = y / 2;
            if (!analysis.markedMask.empty() && hx < analysis.width && hy < analysis.height) {
                const size_t h = size_t(hy) * size_t(analysis.width) + size_t(hx);
                if (analysis.regionMask[h] != 0)
                    tint = SURVIVING_TINT;
                else if (analysis.markedMask[h] != 0)
                    tint = REMOVED_TINT;
            }
            for (int c = 0; c < 3; ++c) rgb[i * 3 + size_t(c)] = tint ? uint8_t((grey + tint[c]) / 2) : grey;
        }
    }
    return rgb;
}

std::string notAnalysedReason(const olm::FingerAnalysis& analysis, const olm::tools::GreyImage& image) {
    switch (analysis.outcome) {
        case olm::FingerAnalysis::Outcome::TooSmall:
            return "frame of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                   " is outside the analysed sizes (at least 14 x 14); not analysed";
        case olm::FingerAnalysis::Outcome::OutOfMemory:
            return "working memory could not be had; not analysed";
        case olm::FingerAnalysis::Outcome::NoPixels:
            return "no pixels; not analysed";
        case olm::FingerAnalysis::Outcome::Analysed:
            break;
    }
    return std::string();
}

}  // namespace

int main(int argc, char** argv) {
    bool tsv = false;
    std::string overlayPath;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--tsv") {
            tsv = true;
        } else if (arg == "--overlay") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "olm-detect: --overlay needs an output file\n%s", USAGE);
                return 2;
            }
            overlayPath = argv[++i];
        } else if (arg == "--") {
            for (++i; i < argc; ++i) files.push_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "olm-detect: unknown option %s\n%s", arg.c_str(), USAGE);
            return 2;
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "olm-detect: no image file given\n%s", USAGE);
        return 2;
    }
    if (!overlayPath.empty() && files.size() != 1) {
        std::fprintf(stderr, "olm-detect: --overlay takes exactly one image file\n");
        return 2;
    }

    int status = 0;
    if (tsv)
        std::printf("file\twidth\theight\tfinger\tmarked\tlargest\tmin_area\tcoverage\tcontrast\tcertainty"
                    "\tridge_period\tcentre_offset\tcentre_offset_x\tcentre_offset_y\n");
    for (const std::string& file : files) {
        olm::tools::GreyImage image;
        std::string error;
        if (!olm::tools::readGreyImage(file, image, error)) {
            std::fflush(stdout);
            std::fprintf(stderr, "olm-detect: %s: %s\n", file.c_str(), error.c_str());
            status = 1;
            continue;
        }
        ImageRecord record{};
        record.width = image.width;
        record.height = image.height;
        record.channels = 1;
        record.size = image.width * image.height;
        record.pixels = image.pixels.data();
        const olm::FingerAnalysis analysis = olm::analyseFinger(record, !overlayPath.empty());
        const olm::host::QualityFigures q = olm::host::imageQuality(image.pixels.data(), image.width, image.height);
        if (tsv) {
            std::printf("%s\t%d\t%d\t%d\t%d\t%d\t%d\t%.3f\t%.1f\t%.3f\t%.2f\t%.3f\t%.3f\t%.3f\n", file.c_str(),
                        image.width, image.height, analysis.finger ? 1 : 0, analysis.marked, analysis.largest,
                        analysis.minArea, q.coverage, q.contrast, q.orientationCertainty, q.ridgePeriod,
                        q.centreOffset, q.centreOffsetX, q.centreOffsetY);
        } else if (analysis.outcome == olm::FingerAnalysis::Outcome::Analysed) {
            std::printf("%s: %s (marked %d, largest region %d, minimum area %d); coverage %.2f, contrast %.1f, "
                        "orientation certainty %.2f, ridge period %.1f px, centre offset %.2f (x %+.2f, y %+.2f)\n",
                        file.c_str(), analysis.finger ? "finger" : "no finger", analysis.marked, analysis.largest,
                        analysis.minArea, q.coverage, q.contrast, q.orientationCertainty, q.ridgePeriod,
                        q.centreOffset, q.centreOffsetX, q.centreOffsetY);
        } else {
            std::printf("%s: %s (%s)\n", file.c_str(), analysis.finger ? "finger" : "no finger",
                        notAnalysedReason(analysis, image).c_str());
        }
        if (!overlayPath.empty() &&
            !olm::tools::writeRgbPng(overlayPath, image.width, image.height, overlayPicture(image, analysis), error)) {
            std::fflush(stdout);
            std::fprintf(stderr, "olm-detect: %s: %s\n", overlayPath.c_str(), error.c_str());
            status = 1;
        }
    }
    return status;
}
