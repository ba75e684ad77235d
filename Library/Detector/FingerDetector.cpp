// The entry points of the finger-presence analysis: the size checks, the
// working memory and the choice of code path. The analysis itself streams
// over the frame a few half-resolution rows at a time
// (FingerDetectorStream.h) and is built once per instruction set.
//
// Each call allocates one block for all of its working memory and releases
// it before it returns; nothing is shared between calls or threads.
#include <olm/detector/FingerDetector.h>

#include <olm/detector/FingerDetectorPaths.h>
#include "FingerDetectorCore.h"

#include <limits>
#include <memory>
#include <new>

namespace olm {

namespace {

using detector::Figures;
using detector::Layout;
using detector::RecordedRun;
using detector::Verdict;

// The block and the sizes of one analysis. Belongs to the one call that
// made it.
class Analysis {
public:
    explicit Analysis(const ImageRecord& record) {
        layout_.source = record.pixels;
        layout_.sourceBytes = size_t(record.width) * size_t(record.height);
        layout_.stride = record.width;
        layout_.w = record.width / 2;
        layout_.h = record.height / 2;
        layout_.wp = (layout_.w + 63) / 64 * 64;
        layout_.rowRuns = (layout_.w + 1) / 2;
        layout_.maxRuns = layout_.h * layout_.rowRuns + 1;
        layout_.blockBytes = detector::workingBytes(layout_.wp, layout_.rowRuns, layout_.maxRuns);
        block_.reset(new (std::nothrow) uint8_t[layout_.blockBytes + detector::ALIGN]);
        if (block_ != nullptr) {
            const uintptr_t base = reinterpret_cast<uintptr_t>(block_.get());
            layout_.block = block_.get() + ((detector::ALIGN - base % detector::ALIGN) % detector::ALIGN);
        }
    }
    bool ok() const { return block_ != nullptr; }
    const Layout& layout() const { return layout_; }

private:
    Layout layout_{};
    std::unique_ptr<uint8_t[]> block_;
};

using Detect = Verdict (*)(const Layout&, Figures&) noexcept;

// The processor's instruction sets, read once; read-only afterwards.
struct Processor {
    bool avx2 = false;
    bool avx512 = false;
    Processor() {
#if OLM_DETECTOR_X86
        __builtin_cpu_init();
        avx2 = __builtin_cpu_supports("avx2") != 0;
        avx512 = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
#endif
    }
};

const Processor& processor() {
    static const Processor p;
    return p;
}

// The build of the analysis for a path, or null where this build or this
// processor has none.
Detect detectorFor(VectorPath path) {
    switch (path) {
        case VectorPath::Portable: return detector::detectPortable;
#if OLM_DETECTOR_X86
        case VectorPath::Sse2: return detector::detectSse2;
        case VectorPath::Avx2: return processor().avx2 ? detector::detectAvx2 : nullptr;
        case VectorPath::Avx512: return processor().avx512 ? detector::detectAvx512 : nullptr;
#endif
        default: return nullptr;
    }
}

// AVX2 where the processor has it. The AVX-512 build is no faster on the
// empty frames a capturing reader sees nearly all the time and about a tenth
// faster on finger frames (olm-bench); on some processors 64-byte vectors
// also slow the core's other work for a while, so it is not preferred.
VectorPath bestPath() {
    static const VectorPath best = detectorFor(VectorPath::Avx2) != nullptr   ? VectorPath::Avx2
                                   : detectorFor(VectorPath::Sse2) != nullptr ? VectorPath::Sse2
                                                                              : VectorPath::Portable;
    return best;
}

Verdict run(VectorPath path, const Layout& layout, Figures& figures) {
    const Detect detect = detectorFor(path);
    return detect == nullptr ? Verdict::OutOfMemory : detect(layout, figures);
}

// Frames the analysis takes: large enough for one whole window, and small
// enough that every index and area fits the 32-bit arithmetic.
bool analysableSize(const ImageRecord& record) noexcept {
    return record.width >= MIN_FRAME_SIZE && record.height >= MIN_FRAME_SIZE &&
           int64_t(record.width) * record.height <= std::numeric_limits<int32_t>::max();
}

}  // namespace

bool vectorPathAvailable(VectorPath path) noexcept { return detectorFor(path) != nullptr; }

VectorPath chosenVectorPath() noexcept { return bestPath(); }

const char* vectorPathName(VectorPath path) noexcept {
    switch (path) {
        case VectorPath::Portable: return "portable";
        case VectorPath::Sse2: return "sse2";
        case VectorPath::Avx2: return "avx2";
        case VectorPath::Avx512: return "avx512";
    }
    return "?";
}

bool isFingerPresentOn(VectorPath path, const ImageRecord& record) noexcept {
    if (record.pixels == nullptr) return true;
    if (!analysableSize(record)) return false;
    const Analysis analysis(record);
    if (!analysis.ok()) return false;
    Figures figures;
    return run(path, analysis.layout(), figures) == Verdict::Finger;
}

bool isFingerPresent(const ImageRecord& record) noexcept { return isFingerPresentOn(bestPath(), record); }

FingerAnalysis analyseFinger(const ImageRecord& record, bool withMasks) noexcept {
    return analyseFingerOn(bestPath(), record, withMasks);
}

FingerAnalysis analyseFingerOn(VectorPath path, const ImageRecord& record, bool withMasks) noexcept {
    FingerAnalysis result;
    if (record.pixels == nullptr) {
        result.outcome = FingerAnalysis::Outcome::NoPixels;
        result.finger = true;
        return result;
    }
    if (!analysableSize(record)) {
        result.outcome = FingerAnalysis::Outcome::TooSmall;
        return result;
    }
    const Analysis analysis(record);
    const Layout& layout = analysis.layout();
    Figures figures;
    figures.stopAtFinger = false;
    std::unique_ptr<RecordedRun[]> runs;
    try {
        if (!analysis.ok()) throw std::bad_alloc();
        if (withMasks) {
            result.markedMask.resize(size_t(layout.w) * size_t(layout.h));
            result.regionMask.resize(size_t(layout.w) * size_t(layout.h));
            runs.reset(new RecordedRun[size_t(layout.maxRuns)]);
            figures.markedMask = result.markedMask.data();
            figures.regionMask = result.regionMask.data();
            figures.runs = runs.get();
        }
    } catch (const std::bad_alloc&) {
        result.outcome = FingerAnalysis::Outcome::OutOfMemory;
        result.markedMask.clear();
        result.regionMask.clear();
        return result;
    }
    const Verdict verdict = run(path, layout, figures);
    if (verdict == Verdict::OutOfMemory) {
        result.outcome = FingerAnalysis::Outcome::OutOfMemory;
        result.markedMask.clear();
        result.regionMask.clear();
        return result;
    }
    result.outcome = FingerAnalysis::Outcome::Analysed;
    result.finger = verdict == Verdict::Finger;
    result.width = layout.w;
    result.height = layout.h;
    result.marked = figures.marked;
    result.largest = figures.largest;
    result.minArea = (layout.w * layout.h) / MIN_AREA_DIVISOR;
    return result;
}

}  // namespace olm
