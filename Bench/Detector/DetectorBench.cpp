// Time of one isFingerPresent call at the sensors' frame sizes, on a
// fingerprint-like frame and on an empty one.
#include "FingerDetector.h"
#include "TestImages.h"

#include <benchmark/benchmark.h>

namespace {

using olm::testing::Frame;

void detect(benchmark::State& state, bool finger) {
    const int32_t width = int32_t(state.range(0)), height = int32_t(state.range(1));
    Frame frame = finger ? olm::testing::syntheticFingerprint(width, height, 1)
                         : olm::testing::emptyBackground(width, height, 1);
    const ImageRecord record = frame.record();
    const bool expected = olm::isFingerPresent(record);
    if (expected != finger) state.SkipWithError("the frame does not give the intended answer");
    for (auto _ : state) benchmark::DoNotOptimize(olm::isFingerPresent(record));
    state.SetItemsProcessed(state.iterations());
}

void sensorSizes(benchmark::internal::Benchmark* b) {
    b->Args({260, 300})->Args({248, 292})->Args({320, 480})->Args({640, 480})->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(detect, finger, true)->Apply(sensorSizes);
BENCHMARK_CAPTURE(detect, empty, false)->Apply(sensorSizes);

}  // namespace

BENCHMARK_MAIN();
