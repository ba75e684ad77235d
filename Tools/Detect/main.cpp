// olm-detect: runs the readers' finger-presence analysis on image files and
// shows the figures behind each verdict, with the quality figures of each
// image. detectMain is the whole program; olm-detect's main
// (DetectProgram.cpp) and olm-capture detect call it.
#include "Detect.h"

#include <olm/detector/FingerDetector.h>
#include <olm/detector/Quality.h>

#include "CommandLine.h"
#include "ImageFiles.h"
#include "JsonLines.h"
#include "QualityRecord.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Given to describe as the help text. Report's columns, line wording and record fields are spelled
// out here, so a change to them has to be made in both places.
const char* const USAGE =
    "Usage: olm-detect [--tsv | --json] [--overlay OUT.png] FILE...\n"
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
    "  --json           one JSON object per line instead, for scripts: a start\n"
    "                   record (schema, program, version), then per file\n"
    "                   {\"event\":\"analysis\",\"file\":...,\"width\":...,\"height\":...,\n"
    "                   \"finger\":true,\"marked\":...,\"largest\":...,\"min_area\":...,\n"
    "                   \"quality\":{\"coverage\":...,\"contrast\":...,\n"
    "                   \"orientation_certainty\":...,\"ridge_period\":...,\n"
    "                   \"centre_offset\":...,\"centre_offset_x\":...,\"centre_offset_y\":...}}\n"
    "                   or {\"event\":\"error\",\"file\":...,\"message\":...}, and a\n"
    "                   last record {\"event\":\"done\",\"analysed\":N,\"failed\":N}\n"
    "  -o, --overlay OUT  with a single FILE, also write OUT as a PNG picture: the\n"
    "                   frame in grey, the marked pixels of regions too small to\n"
    "                   count tinted red, those of the regions that count (the\n"
    "                   reason for a finger verdict) tinted green. OUT ends in\n"
    "                   .png, or is - for standard output: the verdict then goes\n"
    "                   to standard error (not with --tsv or --json)\n"
    "  -h, --help       show this text\n"
    "  -V, --version    show the version\n"
    "\n"
    "Only regular files are read, of at most 64 MiB and 8192 x 8192 pixels. A file\n"
    "that cannot be read (missing, a folder, a device, too large, not an image)\n"
    "gives one line on standard error naming the file and the reason; the other\n"
    "files are still processed.\n"
    "Exit status: 0 when every file was analysed, 1 when a file could not be read\n"
    "or the overlay could not be written, 2 for a wrong command line.\n";

// Tints of the overlay, mixed half and half with the frame's grey.
constexpr uint8_t REMOVED_TINT[3] = {230, 40, 40};
// For pixels set in regionMask; REMOVED_TINT goes to those set in markedMask alone.
constexpr uint8_t SURVIVING_TINT[3] = {40, 210, 70};

// Builds a picture of the frame's full size from masks of the analysis's smaller size, so one mask
// cell colours up to 2 x 2 pixels. The analysis must belong to this image. One with an empty
// markedMask gives a plain grey picture.
std::vector<uint8_t> overlayPicture(const olm::tools::GreyImage& image, const olm::FingerAnalysis& analysis) {
    std::vector<uint8_t> rgb(size_t(image.width) * size_t(image.height) * 3);
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            const size_t i = size_t(y) * size_t(image.width) + size_t(x);
            const uint8_t grey = image.pixels[i];
            const uint8_t* tint = nullptr;
            // Integer halving finds the mask cell: x = 6 and x = 7 both give hx = 3.
            const int32_t hx = x / 2, hy = y / 2;
            // The bounds matter for odd sizes: in a frame 15 wide, x = 14 gives hx = 7, which lies
            // outside a mask 7 wide, and the pixel stays grey. Only markedMask is tested for being
            // empty, so regionMask must be filled whenever it is.
            if (!analysis.markedMask.empty() && hx < analysis.width && hy < analysis.height) {
                const size_t h = size_t(hy) * size_t(analysis.width) + size_t(hx);
                // regionMask is asked first because pixels of a region that counts are marked as
                // well; the other order would tint them red.
                if (analysis.regionMask[h] != 0)
                    tint = SURVIVING_TINT;
                else if (analysis.markedMask[h] != 0)
                    tint = REMOVED_TINT;
            }
            // The sum is an int, so it cannot wrap at 255: grey 200 with a tint of 210 gives 410 /
            // 2 = 205. Without a tint the three channels are equal.
            for (int c = 0; c < 3; ++c) rgb[i * 3 + size_t(c)] = tint ? uint8_t((grey + tint[c]) / 2) : grey;
        }
    }
    return rgb;
}

// The overlay is always a PNG: its name ends in .png, in any case, or is "-".
bool endsInPng(const std::string& path) {
    if (path == "-") return true;
    // For a shorter name size() - 4 would wrap round to a huge position and substr would throw.
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    // The cast is needed because tolower is undefined for negative values, which bytes of
    // non-ASCII names are where char is signed.
    for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".png";
}

// Gives an empty text for an analysed frame, so verdict calls it only for the other outcomes. The
// switch has no default, which lets a compiler warn when a new outcome is not handled.
std::string notAnalysedReason(const olm::FingerAnalysis& analysis, const olm::tools::GreyImage& image) {
    switch (analysis.outcome) {
        case olm::FingerAnalysis::Outcome::TooSmall:
            return "frame of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                   " is outside the analysed sizes (at least 14 x 14); not analysed";
        case olm::FingerAnalysis::Outcome::OutOfMemory: return "working memory could not be had; not analysed";
        case olm::FingerAnalysis::Outcome::NoPixels: return "no pixels; not analysed";
        case olm::FingerAnalysis::Outcome::Analysed: break;
    }
    return std::string();
}

// The verdicts, in the form chosen on the command line. Main thread only.
class Report {
public:
    // Writes the start record or the header row at once, so the output has its opening even when
    // no file can be read. The caller must not set both flags, since both openings would then go
    // to out.
    Report(bool tsv, bool json, FILE* out) : tsv_(tsv), out_(out) {
        if (json) json_ = std::make_unique<olm::tools::JsonLines>(out_, "olm-detect", "detect");
        if (tsv_)
            std::fprintf(out_,
                         "file\twidth\theight\tfinger\tmarked\tlargest\tmin_area\tcoverage\tcontrast\tcertainty"
                         "\tridge_period\tcentre_offset\tcentre_offset_x\tcentre_offset_y\n");
    }

    // Takes each file that could be read, including a frame the analysis turned down; that one
    // counts in analysed_ too and does not change the exit status.
    void verdict(const std::string& file, const olm::tools::GreyImage& image, const olm::FingerAnalysis& analysis) {
        ++analysed_;
        // Measured on the frame's own pixels, independently of the analysis and whatever its
        // outcome, since JSON records and TSV rows carry the figures in every case.
        const olm::detector::QualityFigures q =
            olm::detector::imageQuality(image.pixels.data(), image.width, image.height);
        if (json_) {
            olm::tools::Record fields;
            fields["file"] = file;
            fields["width"] = image.width;
            fields["height"] = image.height;
            fields["finger"] = analysis.finger;
            // Lets a script tell a frame without a finger from one that was not examined; reason
            // is added only for the latter.
            fields["analysed"] = analysis.outcome == olm::FingerAnalysis::Outcome::Analysed;
            fields["marked"] = analysis.marked;
            fields["largest"] = analysis.largest;
            fields["min_area"] = analysis.minArea;
            if (analysis.outcome != olm::FingerAnalysis::Outcome::Analysed)
                fields["reason"] = notAnalysedReason(analysis, image);
            fields["quality"] = olm::tools::qualityRecord(q);
            json_->write("analysis", fields);
        } else if (tsv_) {
            // The values must stay in the order of the constructor's header. The decimals match
            // the rounding in qualityRecord, so both forms show the same precision: three for
            // coverage, one for contrast.
            std::fprintf(out_, "%s\t%d\t%d\t%d\t%d\t%d\t%d\t%.3f\t%.1f\t%.3f\t%.2f\t%.3f\t%.3f\t%.3f\n", file.c_str(),
                         image.width, image.height, analysis.finger ? 1 : 0, analysis.marked, analysis.largest,
                         analysis.minArea, q.coverage, q.contrast, q.orientationCertainty, q.ridgePeriod,
                         q.centreOffset, q.centreOffsetX, q.centreOffsetY);
        } else if (analysis.outcome == olm::FingerAnalysis::Outcome::Analysed) {
            // The + in the format prints the sign of x and y even when positive, so the side of
            // the offset is plain.
            std::fprintf(out_,
                         "%s: %s (marked %d, largest region %d, minimum area %d); coverage %.2f, contrast %.1f, "
                         "orientation certainty %.2f, ridge period %.1f px, centre offset %.2f (x %+.2f, y %+.2f)\n",
                         file.c_str(), analysis.finger ? "finger" : "no finger", analysis.marked, analysis.largest,
                         analysis.minArea, q.coverage, q.contrast, q.orientationCertainty, q.ridgePeriod,
                         q.centreOffset, q.centreOffsetX, q.centreOffsetY);
        } else {
            std::fprintf(out_, "%s: %s (%s)\n", file.c_str(), analysis.finger ? "finger" : "no finger",
                         notAnalysedReason(analysis, image).c_str());
        }
        // Flushed after each file, so that verdicts appear as they are reached and keep their
        // order with the unbuffered lines on standard error.
        std::fflush(out_);
    }

    // One line on standard error naming the file, and an error record.
    void failure(const std::string& file, const std::string& reason) {
        // Also called when an overlay cannot be written. Its image has had a verdict by then, so a
        // run on one file can end with analysed 1 and failed 1.
        ++failed_;
        olm::tools::printError("olm-detect", file + ": " + reason);
        if (json_) {
            olm::tools::Record fields;
            fields["file"] = file;
            fields["message"] = reason;
            json_->write("error", fields);
        }
    }

    // To be called once, after the last file, because it writes the closing record. Three files
    // with one unreadable give analysed 2, failed 1 and EXIT_FAILED; the status is the same in all
    // three output forms.
    int finish() {
        if (json_) {
            olm::tools::Record fields;
            fields["analysed"] = analysed_;
            fields["failed"] = failed_;
            json_->write("done", fields);
        }
        return failed_ == 0 ? olm::tools::EXIT_OK : olm::tools::EXIT_FAILED;
    }

private:
    bool tsv_;
    FILE* out_;  // the verdicts: standard output, or standard error beside an overlay there
    // Set only for JSON output; the methods test this pointer instead of keeping a flag. It writes
    // to out_ as well, and Report does not close that stream.
    std::unique_ptr<olm::tools::JsonLines> json_;
    int analysed_ = 0;
    int failed_ = 0;
};

}  // namespace

// Settles every command line question before Report is built, so a run that ends with EXIT_USAGE
// has written no header or start record. After that a bad file is reported and the loop goes on.
int olm::detect::detectMain(int argc, char** argv) {
    bool tsv = false;
    bool json = false;
    std::string overlayPath;
    std::vector<std::string> files;
    CLI::App app;
    olm::tools::describe(app, "olm-detect", USAGE);
    CLI::Option* tsvFlag = app.add_flag("--tsv", tsv);
    // parse refuses the two flags together, which is what lets Report assume at most one of them.
    app.add_flag("--json", json)->excludes(tsvFlag);
    // An empty overlayPath means no overlay in the rest of the function, so an empty name given by
    // the user has to be refused here.
    app.add_option("-o,--overlay", overlayPath)->check(olm::tools::notEmpty());
    app.add_option("files", files);
    // The options are bound to the variables above and hold their values only after this call. A
    // status means the run is over already, as after --help or a wrong option.
    if (std::optional<int> status = olm::tools::parse(app, argc, argv)) return *status;
    if (files.empty()) {
        olm::tools::printError("olm-detect", "no image file given (see olm-detect --help)");
        return olm::tools::EXIT_USAGE;
    }
    if (!overlayPath.empty()) {
        std::string error;
        // There is one output name, so with several files each picture would replace the one
        // before.
        if (files.size() != 1) {
            olm::tools::printError("olm-detect", "--overlay takes exactly one image file (see olm-detect --help)");
            return olm::tools::EXIT_USAGE;
        }
        // PNG bytes mixed with rows or records would leave neither readable. The plain verdict can
        // move to standard error instead, as done below.
        if (overlayPath == "-" && (json || tsv)) {
            olm::tools::printError("olm-detect", std::string("--overlay - and ") + (json ? "--json" : "--tsv") +
                                                     " would share standard output: give a file to --overlay");
            return olm::tools::EXIT_USAGE;
        }
        // checkImageOutput would also accept a .pgm name, hence the stricter test first. Its
        // result shows in error: a text left there means refusal.
        if (!endsInPng(overlayPath))
            error = "\"" + overlayPath + "\" does not end in .png (the overlay is a colour PNG picture)";
        else
            olm::tools::checkImageOutput(overlayPath, error);
        if (!error.empty()) {
            olm::tools::printError("olm-detect", "--overlay: " + error);
            return olm::tools::EXIT_USAGE;
        }
    }

    // With the overlay on standard output, the verdict goes to standard error.
    Report report(tsv, json, overlayPath == "-" ? stderr : stdout);
    for (const std::string& file : files) {
        // Declared inside the loop, so nothing of one file's frame or error text carries over to
        // the next.
        olm::tools::GreyImage image;
        std::string error;
        if (!olm::tools::readGreyImage(file, image, error)) {
            report.failure(file, error);
            continue;
        }
        // The record points into image.pixels, so image must stay unchanged during the call. The
        // second argument is true only with an overlay, and overlayPicture is the one reader of
        // the masks here.
        const olm::FingerAnalysis analysis = olm::analyseFinger(olm::tools::imageRecordOf(image), !overlayPath.empty());
        // Reported before the overlay is tried, so the verdict stands even if the picture cannot
        // be written.
        report.verdict(file, image, analysis);
        if (!overlayPath.empty() &&
            !olm::tools::writeRgbPng(overlayPath, image.width, image.height, overlayPicture(image, analysis), error))
            report.failure(overlayPath, error);
    }
    return report.finish();
}
