// The finger-presence analysis in one run, at the sensors' frame sizes, on
// four frames (a synthetic finger, a real finger, an empty frame and a real
// textured background without a finger): the memory floor, the reference
// analysis, the shipped detector on each code path at -O3 and at -O2, and the
// full analysis (analyseFinger). After the usual table, a summary gives each
// time against the floor, -O2 against -O3, the peak working memory, and the
// targets at 320 x 480.
//
//   build-release/bin/olm-bench [--benchmark_filter=REGEX] [--benchmark_repetitions=N ...]
#include <olm/detector/FingerDetector.h>
#include <olm/detector/FingerDetectorPaths.h>
#include "DetectorO2.h"
#include "Floor.h"
#include "ImageFiles.h"
#include "ReferenceDetector.h"
#include "TestImages.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <tuple>
#include <vector>

// --- allocation accounting ---------------------------------------------------
// Every operator new of this program goes through here, so the bytes live
// during one call can be followed. The benchmark runs on one thread; the
// counters are plain values.
namespace {

// Both counters hold requested sizes only, without the 16 header bytes, and see nothing that calls
// malloc directly. They are unsynchronised, so allocating from a second thread would corrupt the
// figures.
size_t liveBytes = 0;
size_t peakBytes = 0;

void* allocate(size_t bytes) noexcept {
    // The 16 extra bytes in front hold the requested size, which release needs to subtract the
    // same amount. A header of 16, not sizeof(size_t), keeps the returned pointer 16-byte aligned
    // wherever malloc's own blocks are.
    void* block = std::malloc(bytes + 16);
    if (block == nullptr) return nullptr;
    *static_cast<size_t*>(block) = bytes;
    liveBytes += bytes;
    peakBytes = std::max(peakBytes, liveBytes);
    return static_cast<char*>(block) + 16;
}

void release(void* p) noexcept {
    // Deleting null is legal C++, and there is no header to step back to in that case.
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - 16;
    liveBytes -= *static_cast<size_t*>(block);
    std::free(block);
}

}  // namespace

// These replacements belong together: release reads a header just before the pointer, so a block
// that did not come from allocate would be misread. The plain forms turn a null from allocate into
// bad_alloc, while the nothrow forms pass it on.
void* operator new(size_t bytes) {
    if (void* p = allocate(bytes)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t bytes) {
    if (void* p = allocate(bytes)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The size the compiler passes is ignored, because the header already holds what was counted at
// allocation.
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using olm::VectorPath;
using olm::testing::Frame;

struct Sensor {
    int32_t width, height;
};
// The target section of main looks up 320 x 480 by number, so without that entry no targets would
// be printed.
const Sensor SENSORS[] = {{248, 292}, {260, 300}, {320, 480}, {640, 480}};

// These names become part of the benchmark titles, which ReportRuns splits at slashes, so they
// must not contain one. frameFor treats a name it does not compare against as the textured frame,
// so a new name needs a branch there and in holdsFinger.
const char* const FRAMES[] = {"synthetic", "real", "empty", "textured"};
// Whether each frame holds a finger.
bool holdsFinger(const std::string& frame) { return frame == "synthetic" || frame == "real"; }

// One of the repository's real frames; empty on failure.
Frame readFrame(const std::string& name) {
    olm::tools::GreyImage image;
    std::string error;
    if (!olm::tools::readGreyImage(std::string(OLM_FINGERPRINT_DATA) + "/" + name, image, error)) {
        std::fprintf(stderr, "olm-bench: %s\n", error.c_str());
        return Frame();
    }
    Frame f(image.width, image.height, 0);
    f.pixels = image.pixels;
    return f;
}

// The source's centre cut to the given size, mirrored at its edges where the
// source is smaller, so that the texture runs on without a seam.
Frame fitted(const Frame& source, int32_t width, int32_t height) {
    Frame f(width, height, 0);
    // A source that could not be read has width 0; returning here keeps mirror from taking a
    // remainder by zero.
    if (source.width == 0) return f;
    // Folds any coordinate into 0..n-1 by reflection, repeating the edge pixel. With n = 4 the
    // period is 8: 4 gives 3, 5 gives 2, 8 gives 0, and -1 becomes 7 and then 0.
    auto mirror = [](int32_t v, int32_t n) {
        const int32_t period = 2 * n;
        v %= period;
        // The remainder of a negative number is zero or negative in C++, so it is shifted up into
        // 0..period-1 before folding.
        if (v < 0) v += period;
        return v < n ? v : period - 1 - v;
    };
    // Negative offsets are expected when the source is smaller. A source 300 wide for a frame 320
    // wide gives x0 = -10, and column 0 then reads source column 9.
    const int32_t x0 = (source.width - width) / 2, y0 = (source.height - height) / 2;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            f.at(x, y) = source.at(mirror(x0 + x, source.width), mirror(y0 + y, source.height));
    return f;
}

Frame frameFor(const std::string& name, Sensor s) {
    if (name == "synthetic") return olm::testing::syntheticFingerprint(s.width, s.height, 1);
    if (name == "empty") return olm::testing::emptyBackground(s.width, s.height, 1);
    // Both files are read once, on the first call that gets this far, and kept until exit. Their
    // bytes stay in liveBytes, which does no harm because peakOfOneCall measures from the level
    // before its call.
    static const Frame real = readFrame("fvc2004_db1_101_1.pgm");
    static const Frame textured = readFrame("crop_fvc2000_db3_110_6_top_background.pgm");
    return fitted(name == "real" ? real : textured, s.width, s.height);
}

// One row of the table: a name and a call that answers "finger".
struct Detector {
    std::string name;
    // Empty for the floor row, which run recognises by that and times through readFrameWriteHalf
    // instead.
    std::function<bool(const ImageRecord&)> call;
    bool checksAnswer;  // the floor gives no answer
};

// The names double as keys: ReportRuns recovers them from the titles and main looks them up again
// as "floor", "reference", "analyse" and the path names with or without "-O2". A renamed row would
// show as 0 in the summary.
std::vector<Detector> detectors() {
    std::vector<Detector> list;
    list.push_back({"floor", nullptr, false});
    list.push_back({"reference", [](const ImageRecord& r) { return olm::reference::isFingerPresent(r); }, true});
    for (VectorPath path : olm::ALL_VECTOR_PATHS) {
        if (!olm::vectorPathAvailable(path)) continue;
        const std::string name = olm::vectorPathName(path);
        list.push_back({name, [path](const ImageRecord& r) { return olm::isFingerPresentOn(path, r); }, true});
        list.push_back(
            {name + "-O2", [path](const ImageRecord& r) { return detectorO2IsFingerPresent(int(path), r); }, true});
    }
    // The -O2 entry point has to be told its path, so it gets the one chosen here. Both analyse
    // rows pass false for the masks and so ask for the same work.
    const VectorPath chosen = olm::chosenVectorPath();
    list.push_back({"analyse", [](const ImageRecord& r) { return olm::analyseFinger(r, false).finger; }, true});
    list.push_back(
        {"analyse-O2", [chosen](const ImageRecord& r) { return detectorO2AnalyseFinger(int(chosen), r); }, true});
    return list;
}

// Peak bytes allocated while one call runs.
size_t peakOfOneCall(const Detector& detector, const ImageRecord& record) {
    const size_t before = liveBytes;
    // Resetting the peak to the current level makes the result the rise caused by this call alone.
    // With 1000 bytes live, a call that allocates 300, frees them and allocates 200 peaks at 1300
    // and gives 300.
    peakBytes = liveBytes;
    benchmark::DoNotOptimize(detector.call(record));
    return peakBytes - before;
}

// Filled from two sides under the same key: run stores peakBytes, SummaryReporter stores the time.
// A field nobody filled stays 0, which the summary takes as not measured.
struct Result {
    double nanoseconds = 0;
    size_t peakBytes = 0;
    bool fromMedian = false;
};
// (frame, width, height) -> (detector name -> result)
std::map<std::tuple<std::string, int32_t, int32_t>, std::map<std::string, Result>> results;

// The library may call this several times for one benchmark while it looks for an iteration count,
// so everything outside the state loop can repeat; the stored peak is then simply overwritten.
void run(benchmark::State& state, const Detector& detector, const std::string& frameName, Sensor sensor) {
    Frame frame = frameFor(frameName, sensor);
    const ImageRecord record = frame.record();
    if (detector.call == nullptr) {
        // The floor is built for AVX2 where the detector is (Floor.cpp).
        if (olm::chosenVectorPath() == VectorPath::Sse2) {
            state.SkipWithError("the floor needs AVX2");
            return;
        }
        // Allocated before the loop so that the floor's time holds only the reading and writing.
        std::vector<uint8_t> half(size_t(sensor.width / 2) * size_t(sensor.height / 2));
        for (auto _ : state) {
            benchmark::DoNotOptimize(readFrameWriteHalf(frame.pixels.data(), frame.width, frame.height, half.data()));
            benchmark::ClobberMemory();
        }
        return;
    }
    // A detector that gives the wrong answer may have done a different amount of work, so its time
    // is not reported. This call also comes before the peak is taken, so memory a detector
    // allocates once and keeps is not charged to the measured call.
    if (detector.call(record) != holdsFinger(frameName)) {
        state.SkipWithError("the frame does not give the intended answer");
        return;
    }
    const size_t peak = peakOfOneCall(detector, record);
    // The timed calls still pass through the counting operator new, so its small cost is part of
    // the figures.
    for (auto _ : state) benchmark::DoNotOptimize(detector.call(record));
    state.counters["peak_KiB"] = double(peak) / 1024.0;
    results[{frameName, sensor.width, sensor.height}][detector.name].peakBytes = peak;
}

// Collects the measured times for the summary, then reports as usual. Runs
// on the benchmark thread only.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions, the median stands for the run.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Failed runs carry no usable time, and the other aggregates, such as the mean or
            // standard deviation, must not overwrite the stored one.
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            // Names are detect/<detector>/<frame>/<width>x<height>.
            const std::string name = run.benchmark_name();
            // For detect/reference/real/320x480 the slashes are at 6, 16 and 21 and the x at 25.
            // The search for x starts after the last slash because "textured" contains one too.
            // atoi stops at the first non-digit, so a suffix such as _median after the height is
            // ignored.
            const size_t a = name.find('/'), b = name.find('/', a + 1), c = name.find('/', b + 1),
                         x = name.find('x', c + 1);
            if (x == std::string::npos) continue;
            const std::string detector = name.substr(a + 1, b - a - 1), frame = name.substr(b + 1, c - b - 1);
            const int32_t width = std::atoi(name.c_str() + c + 1), height = std::atoi(name.c_str() + x + 1);
            Result& r = results[{frame, width, height}][detector];
            // Single repetitions overwrite each other until a median arrives; from then on only
            // another median may replace it.
            if (median || !r.fromMedian) {
                // The adjusted time is per iteration in the benchmark's own unit. main registers
                // in microseconds, so 12.5 is stored as 12500 ns.
                r.nanoseconds = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMicrosecond ? 1e3 : 1.0);
                r.fromMedian = median;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double micros(const std::map<std::string, Result>& row, const std::string& name) {
    const auto it = row.find(name);
    return it == row.end() ? 0.0 : it->second.nanoseconds / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Detector> list = detectors();
    for (const Sensor& s : SENSORS)
        for (const char* frame : FRAMES)
            for (const Detector& d : list) {
                const std::string title =
                    "detect/" + d.name + "/" + frame + "/" + std::to_string(s.width) + "x" + std::to_string(s.height);
                // The detector, frame name and sensor are copied into the registered benchmark, so
                // it does not depend on the loop variables when it runs later.
                benchmark::RegisterBenchmark(title.c_str(), run, d, std::string(frame), s)
                    ->Unit(benchmark::kMicrosecond);
            }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    // Fills results through run and the reporter, so the tables below must come after it.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const std::string chosen = olm::vectorPathName(olm::chosenVectorPath());
    std::printf(
        "\nTimes in microseconds; shipped = isFingerPresent (the %s path), analyse = analyseFinger;\n"
        "xF = times the floor in the same run; O2/O3 = the shipped path at -O2 against -O3.\n",
        chosen.c_str());
    std::vector<std::string> paths;
    for (VectorPath path : olm::ALL_VECTOR_PATHS)
        if (olm::vectorPathAvailable(path)) paths.push_back(olm::vectorPathName(path));
    std::printf("\n%-9s %-8s %7s %9s", "frame", "size", "floor", "reference");
    for (const std::string& p : paths) std::printf(" %8s %8s", p.c_str(), (p + "-O2").c_str());
    std::printf(" %8s %10s %9s %9s %6s %8s %8s\n", "analyse", "analyse-O2", "shipped_xF", "analyse_xF", "O2/O3",
                "ref_KiB", "ship_KiB");
    for (const Sensor& s : SENSORS)
        for (const char* frame : FRAMES) {
            const auto it = results.find({frame, s.width, s.height});
            // A combination that the filter left out, or whose runs were all skipped, has no entry
            // and gets no line.
            if (it == results.end()) continue;
            const auto& row = it->second;
            const double floor = micros(row, "floor");
            const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
            std::printf("%-9s %-8s %7.2f %9.1f", frame, size.c_str(), floor, micros(row, "reference"));
            for (const std::string& p : paths) std::printf(" %8.2f %8.2f", micros(row, p), micros(row, p + "-O2"));
            const double shipped = micros(row, chosen), analyse = micros(row, "analyse");
            // A missing divisor gives 0 rather than a division by zero, so 0.0x in the table means
            // there was nothing to compare.
            auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
            auto peak = [&row](const std::string& n) {
                const auto r = row.find(n);
                return r == row.end() ? 0.0 : double(r->second.peakBytes) / 1024.0;
            };
            std::printf(" %8.2f %10.2f %9.1fx %9.1fx %5.2fx %8.0f %8.0f\n", analyse, micros(row, "analyse-O2"),
                        ratio(shipped, floor), ratio(analyse, floor), ratio(micros(row, chosen + "-O2"), shipped),
                        peak("reference"), peak(chosen));
        }

    // The targets, at 320 x 480.
    std::printf("\nTargets at 320x480:\n");
    for (const char* frame : FRAMES) {
        const auto it = results.find({frame, 320, 480});
        if (it == results.end()) continue;
        const auto& row = it->second;
        const double floor = micros(row, "floor"), shipped = micros(row, chosen), o2 = micros(row, chosen + "-O2"),
                     analyse = micros(row, "analyse");
        // Without both times no verdict is possible; a shipped time of 0 would otherwise count as
        // within its limit.
        if (floor <= 0 || shipped <= 0) continue;
        auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
        std::printf("  %-9s", frame);
        // With shipped at 40 µs the limit is 52 µs: an -O2 time of 50 prints 1.25x and met, 54
        // prints 1.35x and NOT met.
        if (o2 > 0) std::printf(" -O2 %.2fx -O3 (<= 1.3): %s;", o2 / shipped, verdict(o2 <= 1.3 * shipped));
        const std::string f = frame;
        // The limit against the floor depends on the frame: 2.5 here and 10 for the textured one.
        // The real finger gets no such verdict, only the -O2 and analyse ones.
        if (f == "empty" || f == "synthetic")
            std::printf(" shipped %.1fx floor (<= 2.5): %s;", shipped / floor, verdict(shipped <= 2.5 * floor));
        if (f == "textured")
            std::printf(" shipped %.1fx floor (<= 10): %s;", shipped / floor, verdict(shipped <= 10 * floor));
        if (analyse > 0)
            std::printf(" analyse %.1fx floor (<= 10): %s", analyse / floor, verdict(analyse <= 10 * floor));
        std::printf("\n");
    }
    // Verdicts are only printed; a missed target does not change the exit status.
    return 0;
}
