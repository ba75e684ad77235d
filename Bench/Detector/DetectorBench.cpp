// The shipped finger-presence detector against the reference analysis, in
// one run, at the sensors' frame sizes, on a fingerprint-like frame and on an
// empty one. After the usual table, a summary gives the ratio of the times
// and the peak working memory of one call of each.
#include "FingerDetector.h"
#include "ReferenceDetector.h"
#include "TestImages.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

size_t liveBytes = 0;
size_t peakBytes = 0;

void* allocate(size_t bytes) noexcept {
    void* block = std::malloc(bytes + 16);
    if (block == nullptr) return nullptr;
    *static_cast<size_t*>(block) = bytes;
    liveBytes += bytes;
    peakBytes = std::max(peakBytes, liveBytes);
    return static_cast<char*>(block) + 16;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - 16;
    liveBytes -= *static_cast<size_t*>(block);
    std::free(block);
}

}  // namespace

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
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using olm::testing::Frame;

struct Sensor {
    int32_t width, height;
};
const Sensor SENSORS[] = {{260, 300}, {248, 292}, {320, 480}, {640, 480}};

using Detector = bool (*)(const ImageRecord&) noexcept;

// Peak bytes allocated while one call runs.
size_t peakOfOneCall(Detector detector, const ImageRecord& record) {
    const size_t before = liveBytes;
    peakBytes = liveBytes;
    benchmark::DoNotOptimize(detector(record));
    return peakBytes - before;
}

struct Result {
    double nanoseconds = 0;
    size_t peakBytes = 0;
    bool fromMedian = false;
};
// (frame, width, height) -> (detector name -> result)
std::map<std::tuple<std::string, int32_t, int32_t>, std::map<std::string, Result>> results;

void run(benchmark::State& state, const std::string& detectorName, Detector detector, const std::string& frameName,
         Sensor sensor) {
    Frame frame = frameName == "finger" ? olm::testing::syntheticFingerprint(sensor.width, sensor.height, 1)
                                        : olm::testing::emptyBackground(sensor.width, sensor.height, 1);
    const ImageRecord record = frame.record();
    if (detector(record) != (frameName == "finger")) {
        state.SkipWithError("the frame does not give the intended answer");
        return;
    }
    const size_t peak = peakOfOneCall(detector, record);
    for (auto _ : state) benchmark::DoNotOptimize(detector(record));
    state.counters["peak_KiB"] = double(peak) / 1024.0;
    Result& r = results[{frameName, sensor.width, sensor.height}][detectorName];
    r.peakBytes = peak;
}

// Collects the measured times for the summary, then reports as usual. Runs
// on the benchmark thread only.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions, the median stands for the run.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            // Names are detect/<detector>/<frame>/<width>x<height>.
            const std::string name = run.benchmark_name();
            const size_t a = name.find('/'), b = name.find('/', a + 1), c = name.find('/', b + 1),
                         x = name.find('x', c + 1);
            if (x == std::string::npos) continue;
            const std::string detector = name.substr(a + 1, b - a - 1), frame = name.substr(b + 1, c - b - 1);
            const int32_t width = std::atoi(name.c_str() + c + 1), height = std::atoi(name.c_str() + x + 1);
            Result& r = results[{frame, width, height}][detector];
            if (median || !r.fromMedian) {
                r.nanoseconds = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMicrosecond ? 1e3 : 1.0);
                r.fromMedian = median;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (const char* frame : {"finger", "empty"})
        for (const Sensor& s : SENSORS)
            for (auto [name, detector] : {std::pair<std::string, Detector>{"reference", olm::reference::isFingerPresent},
                                          std::pair<std::string, Detector>{"fast", olm::isFingerPresent}}) {
                const std::string title = "detect/" + name + "/" + frame + "/" + std::to_string(s.width) + "x" +
                                          std::to_string(s.height);
                benchmark::RegisterBenchmark(title.c_str(), run, name, detector, std::string(frame), s)
                    ->Unit(benchmark::kMicrosecond);
            }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-7s %-9s %14s %10s %8s %16s %11s %8s\n", "frame", "size", "reference_us", "fast_us", "ratio",
                "reference_KiB", "fast_KiB", "memory");
    for (const auto& [key, byDetector] : results) {
        const auto ref = byDetector.find("reference"), fast = byDetector.find("fast");
        if (ref == byDetector.end() || fast == byDetector.end() || fast->second.nanoseconds <= 0) continue;
        const auto& [frame, width, height] = key;
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        std::printf("%-7s %-9s %14.1f %10.2f %7.1fx %16.1f %11.1f %7.1f%%\n", frame.c_str(), size.c_str(),
                    ref->second.nanoseconds / 1e3, fast->second.nanoseconds / 1e3,
                    ref->second.nanoseconds / fast->second.nanoseconds, ref->second.peakBytes / 1024.0,
                    fast->second.peakBytes / 1024.0, 100.0 * double(fast->second.peakBytes) / double(ref->second.peakBytes));
    }
    return 0;
}
