// What the entry points of the finger-presence analysis (FingerDetector.cpp)
// share with its per-instruction-set builds (FingerDetector<Path>.cpp).
//
// Those builds are compiled with their own instruction-set flags, so nothing
// here may be an inline function with external linkage: the linker could
// keep the copy compiled for a newer processor and hand it to every caller.
// Plain records and function declarations only.
#ifndef OLM_FINGER_DETECTOR_CORE_H
#define OLM_FINGER_DETECTOR_CORE_H

#include <cstddef>
#include <cstdint>

namespace olm::detector {

// One run of marked pixels of a mask row, columns x0..x1, and its label.
struct Run {
    int32_t x0;
    int32_t x1;
    int32_t label;
};

// A run as analyseFinger records it, for painting the surviving regions.
struct RecordedRun {
    int32_t y;
    Run run;
};

// What a full analysis reports besides the answer.
struct Figures {
    bool stopAtFinger = true;       // stop once a region reaches the minimum area
    int32_t marked = 0;             // marked pixels (complete only without stopping)
    int32_t largest = 0;            // area of the largest region (likewise)
    uint8_t* markedMask = nullptr;  // w * h, optional
    uint8_t* regionMask = nullptr;  // w * h, optional; needs runs
    RecordedRun* runs = nullptr;    // room for maxRuns, optional
};

enum class Verdict { NoFinger, Finger, OutOfMemory };

// The sizes of one analysis: the frame, the half-resolution image, and the
// working block (filled by layoutFor in FingerDetector.cpp).
struct Layout {
    const uint8_t* source;  // the frame, stride bytes a row
    size_t sourceBytes;     // bytes of the frame that may be read
    int32_t stride;
    int32_t w, h;     // half-resolution size
    int32_t wp;       // w rounded up to a whole number of 64-column words
    int32_t rowRuns;  // runs one mask row can hold
    int32_t maxRuns;  // runs, and so labels, a whole mask can hold (plus label 0)
    uint8_t* block;   // working memory of blockBytes bytes, 64-byte aligned
    size_t blockBytes;
};

// Row buffers hold wp columns plus ROW_PAD elements on each side, each
// buffer on a 64-byte boundary. Half rows are kept in a ring of RING rows
// (a window's gradients reach one row further either way), gradient and
// product rows in a ring of GRADIENT_RING (rows r-4..r+3 around row r).
constexpr int32_t ROW_PAD = 32;
constexpr int32_t RING = 16;
constexpr int32_t GRADIENT_RING = 8;
constexpr size_t ALIGN = 64;

// Working memory the analysis of one layout needs.
size_t workingBytes(int32_t wp, int32_t rowRuns, int32_t maxRuns) noexcept;

// The analysis, once per instruction set. Each runs only where the
// processor has its instructions.
Verdict detectPortable(const Layout& layout, Figures& figures) noexcept;
Verdict detectSse2(const Layout& layout, Figures& figures) noexcept;
Verdict detectAvx2(const Layout& layout, Figures& figures) noexcept;
Verdict detectAvx512(const Layout& layout, Figures& figures) noexcept;

}  // namespace olm::detector

#endif
