// The analysis streams over the frame a few half-resolution rows at a time
// and keeps no whole map. For each interior row r, top to bottom:
//
//   half rows       255 - source(2x, 2t), made as needed, three in a ring
//   gradient rows   16-bit Sobel gradients of rows up to r+3, eight in a
//                   ring; a row whose largest component cannot give a
//                   strong gradient needs nothing more
//   strong pixels   gradMagSq > GRADIENT_SQ_THRESHOLD in row r; only if
//                   there are any:
//   window sums     per column, the total of each gradient product over
//                   rows r-3..r+3 (slid from row r-1's when those were
//                   formed, else summed afresh; products made only for rows
//                   that enter a window), then seven columns of these
//   pass row r      strong pixels whose coherence exceeds its threshold
//   mask row r-1    the 3 x 3 dilation of pass rows r-2..r, as runs
//   regions         each run joined to the runs it touches in the row
//                   above, in a union-find that keeps each region's area
//
// Every value kept is the one the whole-map analysis defines, border copies
// included: a border row or column of a gradient map is a copy of its inner
// neighbour, so its products are too. The coherence itself is never formed,
// only whether it exceeds the threshold (exceedsCoherenceThreshold), which
// needs no division. The answer is settled as soon as one region reaches
// the minimum area, so isFingerPresent stops there; analyseFinger runs to
// the end for its figures.
//
// Each call allocates one block for all of this and releases it before it
// returns; nothing is shared between calls or threads.
#include "FingerDetector.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace olm {

namespace {

// Row buffers are padded by this many elements on each side where a
// neighbour is read, and each buffer starts on a cache line.
constexpr int32_t PAD = 4;
constexpr size_t ALIGN = 64;
// Columns handled per step of the coherence test; a step without any strong
// gradient is skipped.
constexpr int32_t CHUNK = 32;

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
    bool stopAtFinger = true;           // stop once a region reaches the minimum area
    int32_t marked = 0;                 // marked pixels (complete only without stopping)
    int32_t largest = 0;                // area of the largest region (likewise)
    uint8_t* markedMask = nullptr;      // w * h, optional
    uint8_t* regionMask = nullptr;      // w * h, optional; needs runs
    RecordedRun* runs = nullptr;        // room for maxRuns, optional
};

enum class Verdict { NoFinger, Finger, OutOfMemory };

// Carves cache-line-aligned arrays out of one block, allocated per call.
// Belongs to the one call that made it.
class Arena {
public:
    explicit Arena(size_t bytes) : block_(new (std::nothrow) uint8_t[bytes + ALIGN]), size_(bytes + ALIGN) {}
    ~Arena() { delete[] block_; }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    bool ok() const { return block_ != nullptr; }
    // count elements, or null when the block is used up.
    template <typename T>
    T* take(size_t count) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(block_);
        used_ = (base + used_ + ALIGN - 1) / ALIGN * ALIGN - base;
        T* p = reinterpret_cast<T*>(block_ + used_);
        used_ += count * sizeof(T);
        return used_ <= size_ ? p : nullptr;
    }

private:
    uint8_t* block_;
    size_t size_;
    size_t used_ = 0;
};

// The sizes of one analysis and of its buffers.
struct Layout {
    int32_t w, h;
    int32_t rowRuns;  // runs one mask row can hold
    int32_t maxRuns;  // runs, and so labels, a whole mask can hold (plus label 0)

    Layout(int32_t width, int32_t height)
        : w(width / 2), h(height / 2), rowRuns((w + 1) / 2), maxRuns(h * rowRuns + 1) {}

    size_t bytes() const {
        const size_t row = size_t(w + 2 * PAD);
        size_t n = 0;
        n += 5 * row * 2 + ALIGN * 5;            // half rows, column sums and differences
        n += 16 * row * 2 + ALIGN * 16;          // gradient rows
        n += 24 * row * 4 + ALIGN * 24;          // product rows
        n += 3 * row * 4 + ALIGN * 3;            // vertical window totals
        n += 6 * row + ALIGN * 6;                // pass rows, an empty one, their union, the mask row
        n += 2 * size_t(rowRuns) * sizeof(Run) + ALIGN * 2;
        n += 2 * size_t(maxRuns) * 4 + ALIGN * 2;  // union-find parents and areas
        return n;
    }
};

// --- row kernels ---------------------------------------------------------------
// Each works on one row with every pointer restrict-qualified and the width
// a local value, so that the compiler vectorises its loop. All are inlined
// into the per-instruction-set entry points below.
#define OLM_KERNEL [[gnu::always_inline]] inline
#define OLM_LAMBDA __attribute__((always_inline))

// Half row: the complement of every second byte of a source row. Half
// rows and gradients are kept in 16 bits: 0..255 and -1020..1020.
OLM_KERNEL void halveRow(const uint8_t* __restrict in, int16_t* __restrict out, int32_t w) {
    for (int32_t x = 0; x < w; ++x) out[x] = int16_t(255 - in[2 * x]);
}

// Sobel gradients of the middle one of three half rows over the interior
// columns, the outer columns copying their neighbours, through the column
// sums up + 2 mid + down and differences down - up. Returns the largest
// magnitude of either gradient, which tells rows that cannot hold a strong
// gradient (see STRONG_COMPONENT) from the others.
OLM_KERNEL int32_t gradientRow(const int16_t* __restrict up, const int16_t* __restrict mid,
                               const int16_t* __restrict down, int16_t* __restrict sums,
                               int16_t* __restrict differences, int16_t* __restrict gradX,
                               int16_t* __restrict gradY, int32_t w) {
    for (int32_t x = 0; x < w; ++x) {
        sums[x] = int16_t(up[x] + 2 * mid[x] + down[x]);
        differences[x] = int16_t(down[x] - up[x]);
    }
    int16_t largest = 0;
    for (int32_t x = 1; x <= w - 2; ++x) {
        const int16_t gx = int16_t(sums[x + 1] - sums[x - 1]);
        const int16_t gy = int16_t(differences[x - 1] + 2 * differences[x] + differences[x + 1]);
        gradX[x] = gx;
        gradY[x] = gy;
        const int16_t ax = gx < 0 ? int16_t(-gx) : gx, ay = gy < 0 ? int16_t(-gy) : gy;
        largest = std::max(largest, std::max(ax, ay));
    }
    gradX[0] = gradX[1];
    gradY[0] = gradY[1];
    gradX[w - 1] = gradX[w - 2];
    gradY[w - 1] = gradY[w - 2];
    return largest;
}

// gradMagSq > GRADIENT_SQ_THRESHOLD is impossible while neither gradient
// exceeds this in magnitude: 2 * 116^2 = 26912 <= 27225.
constexpr int32_t STRONG_COMPONENT = 116;
static_assert(2 * STRONG_COMPONENT * STRONG_COMPONENT <= GRADIENT_SQ_THRESHOLD &&
                  2 * (STRONG_COMPONENT + 1) * (STRONG_COMPONENT + 1) > GRADIENT_SQ_THRESHOLD,
              "STRONG_COMPONENT follows GRADIENT_SQ_THRESHOLD");

// The three products of a gradient row, all columns.
OLM_KERNEL void productRow(const int16_t* __restrict gradX, const int16_t* __restrict gradY,
                           int32_t* __restrict pxx, int32_t* __restrict pxy, int32_t* __restrict pyy, int32_t w) {
    for (int32_t x = 0; x < w; ++x) {
        const int32_t gx = gradX[x], gy = gradY[x];
        pxx[x] = gx * gx;
        pxy[x] = gx * gy;
        pyy[x] = gy * gy;
    }
}

// 1 where gradMagSq = gradX^2 + gradY^2 exceeds its threshold, over the
// interior columns; returns whether any does.
OLM_KERNEL uint8_t strongRow(const int16_t* __restrict gradX, const int16_t* __restrict gradY,
                             uint8_t* __restrict out, int32_t w) {
    uint8_t any = 0;
    for (int32_t x = 1; x <= w - 2; ++x) {
        const int32_t gx = gradX[x], gy = gradY[x];
        const uint8_t s = gx * gx + gy * gy > GRADIENT_SQ_THRESHOLD;
        out[x] = s;
        any |= s;
    }
    return any;
}

// Window totals per column: v += a (add) or v += a - d (slide).
OLM_KERNEL void addRow(const int32_t* __restrict a, int32_t* __restrict v, int32_t w) {
    for (int32_t x = 0; x < w; ++x) v[x] += a[x];
}
OLM_KERNEL void dropRow(const int32_t* __restrict d, int32_t* __restrict v, int32_t w) {
    for (int32_t x = 0; x < w; ++x) v[x] -= d[x];
}
OLM_KERNEL void slideRow(const int32_t* __restrict a, const int32_t* __restrict d, int32_t* __restrict v,
                         int32_t w) {
    for (int32_t x = 0; x < w; ++x) v[x] += a[x] - d[x];
}

// Pass row: keeps the strong pixels of out (interior columns) whose window
// coherence exceeds its threshold, and returns whether any is kept. The
// window's sums are the column totals of seven neighbouring columns, which
// are zero outside the image. Steps of CHUNK columns without a strong pixel
// are skipped.
OLM_KERNEL uint8_t passRow(const int32_t* __restrict vxx, const int32_t* __restrict vxy,
                           const int32_t* __restrict vyy, uint8_t* __restrict out, int32_t w) {
    uint8_t any = 0;
    for (int32_t x0 = 1; x0 <= w - 2; x0 += CHUNK) {
        const int32_t n = std::min(CHUNK, w - 1 - x0);
        uint8_t strong = 0;
        for (int32_t i = 0; i < n; ++i) strong |= out[x0 + i];
        if (strong == 0) continue;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t x = x0 + i;
            const int32_t sxx = vxx[x - 3] + vxx[x - 2] + vxx[x - 1] + vxx[x] + vxx[x + 1] + vxx[x + 2] + vxx[x + 3];
            const int32_t sxy = vxy[x - 3] + vxy[x - 2] + vxy[x - 1] + vxy[x] + vxy[x + 1] + vxy[x + 2] + vxy[x + 3];
            const int32_t syy = vyy[x - 3] + vyy[x - 2] + vyy[x - 1] + vyy[x] + vyy[x + 1] + vyy[x + 2] + vyy[x + 3];
            const uint8_t p = uint8_t(out[x] & exceedsCoherenceThreshold(sxx, sxy, syy));
            out[x] = p;
            any |= p;
        }
    }
    return any;
}

// Union of three pass rows; returns whether any column is set.
OLM_KERNEL uint8_t unionRow(const uint8_t* __restrict a, const uint8_t* __restrict b, const uint8_t* __restrict c,
                            uint8_t* __restrict out, int32_t w) {
    uint8_t any = 0;
    for (int32_t x = 0; x < w; ++x) {
        out[x] = uint8_t(a[x] | b[x] | c[x]);
        any |= out[x];
    }
    return any;
}

// Mask row: column x is marked when the union u (padded with zeros) is set
// at x-1, x or x+1. Every value is 0 or 1.
OLM_KERNEL void dilateRow(const uint8_t* __restrict u, uint8_t* __restrict mask, int32_t w) {
    for (int32_t x = 0; x < w; ++x) mask[x] = uint8_t(u[x - 1] | u[x] | u[x + 1]);
}

// Runs of a mask row of 0 and 1 bytes, read eight columns at a time.
// Returns the number of runs.
OLM_KERNEL int32_t runsOf(const uint8_t* mask, int32_t w, Run* runs) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    auto word = [mask](int32_t x) OLM_LAMBDA {
        uint64_t v;
        std::memcpy(&v, mask + x, sizeof v);
        return v;  // column x in the lowest byte (little-endian)
    };
    int32_t count = 0;
    int32_t x = 0;
    while (x < w) {
        // The next marked column.
        while (x + 8 <= w) {
            const uint64_t v = word(x);
            if (v != 0) {
                x += __builtin_ctzll(v) >> 3;
                break;
            }
            x += 8;
        }
        while (x < w && mask[x] == 0) ++x;
        if (x >= w) break;
        const int32_t x0 = x;
        // The next unmarked column.
        while (x + 8 <= w) {
            const uint64_t v = ~word(x) & ONES;
            if (v != 0) {
                x += __builtin_ctzll(v) >> 3;
                break;
            }
            x += 8;
        }
        while (x < w && mask[x] != 0) ++x;
        runs[count++] = Run{x0, x - 1, 0};
    }
    return count;
}

// The regions of the mask rows seen so far: a union-find over labels, one
// label per run that touches no run of the row above, with the area of a
// class at its root. Areas only grow, so a class that reaches the minimum
// area settles the answer. Belongs to the one call that made it.
class Regions {
public:
    Regions(int32_t* parent, int32_t* area, int32_t minArea) : parent_(parent), area_(area), minArea_(minArea) {}

    int32_t root(int32_t l) const {
        while (parent_[l] != l) {
            parent_[l] = parent_[parent_[l]];
            l = parent_[l];
        }
        return l;
    }
    bool reached(int32_t l) const { return area_[root(l)] >= minArea_; }
    bool found() const { return found_; }
    int32_t largest() const { return largest_; }

    // Labels the runs of one mask row against those of the row above.
    OLM_KERNEL void addRow(const Run* above, int32_t aboveCount, Run* runs, int32_t count) {
        int32_t j = 0;
        for (int32_t i = 0; i < count; ++i) {
            Run& run = runs[i];
            while (j < aboveCount && above[j].x1 < run.x0 - 1) ++j;
            int32_t label = -1;
            for (int32_t k = j; k < aboveCount && above[k].x0 <= run.x1 + 1; ++k) {
                const int32_t r = root(above[k].label);
                if (label < 0) {
                    label = r;
                } else if (r != label) {
                    const int32_t keep = std::min(r, label), drop = std::max(r, label);
                    parent_[drop] = keep;
                    grow(keep, area_[drop]);
                    label = keep;
                }
            }
            if (label < 0) {
                label = ++labels_;
                parent_[label] = label;
                area_[label] = 0;
            }
            run.label = label;
            grow(label, run.x1 - run.x0 + 1);
        }
    }

private:
    void grow(int32_t r, int32_t by) {
        area_[r] += by;
        largest_ = std::max(largest_, area_[r]);
        found_ = found_ || area_[r] >= minArea_;
    }

    int32_t* parent_;
    int32_t* area_;
    int32_t minArea_;
    int32_t labels_ = 0;
    int32_t largest_ = 0;
    bool found_ = false;
};

// The streaming analysis. Inlined into one function per instruction set.
OLM_KERNEL Verdict detect(const uint8_t* source, int32_t stride, const Layout& L, Figures& fig) {
    const int32_t w = L.w, h = L.h;
    Arena arena(L.bytes());
    if (!arena.ok()) return Verdict::OutOfMemory;
    const size_t row = size_t(w + 2 * PAD);
    int16_t* half[3];
    for (auto& r : half) r = arena.take<int16_t>(row) + PAD;
    int16_t* const sums = arena.take<int16_t>(row) + PAD;
    int16_t* const differences = arena.take<int16_t>(row) + PAD;
    // Rings of eight rows, slot g & 7 for row g: a window needs rows r-3..r+3
    // and sliding it drops row r-4.
    int16_t *gradX[8], *gradY[8];
    int32_t *prodXX[8], *prodXY[8], *prodYY[8];
    for (int i = 0; i < 8; ++i) {
        for (int16_t** ring : {gradX, gradY}) ring[i] = arena.take<int16_t>(row) + PAD;
        for (int32_t** ring : {prodXX, prodXY, prodYY}) ring[i] = arena.take<int32_t>(row) + PAD;
    }
    int32_t* const vxx = arena.take<int32_t>(row) + PAD;
    int32_t* const vxy = arena.take<int32_t>(row) + PAD;
    int32_t* const vyy = arena.take<int32_t>(row) + PAD;
    uint8_t* pass[3];
    for (auto& r : pass) r = arena.take<uint8_t>(row) + PAD;
    uint8_t* const emptyPass = arena.take<uint8_t>(row) + PAD;
    uint8_t* const column = arena.take<uint8_t>(row) + PAD;
    uint8_t* const dilated = arena.take<uint8_t>(row) + PAD;
    Run* above = arena.take<Run>(size_t(L.rowRuns));
    Run* runs = arena.take<Run>(size_t(L.rowRuns));
    int32_t* const parent = arena.take<int32_t>(size_t(L.maxRuns));
    int32_t* const area = arena.take<int32_t>(size_t(L.maxRuns));
    if (area == nullptr) return Verdict::OutOfMemory;
    // Outside the image the column totals count nothing.
    for (int32_t* v : {vxx, vxy, vyy}) std::memset(v - PAD, 0, row * sizeof(int32_t));
    for (uint8_t* p : {pass[0], pass[1], pass[2], emptyPass, column}) std::memset(p - PAD, 0, row);
    const size_t rowBytes = size_t(w) * sizeof(int32_t);
    const size_t gradientBytes = size_t(w) * sizeof(int16_t);

    // Gradient rows in the order 1, 0 (a copy of 1), 2, ..., h-2, h-1 (a
    // copy of h-2); half rows are made as they are needed. maxComponent of a
    // slot tells whether its row can hold a strong gradient.
    int32_t maxComponent[8] = {};
    int32_t halved = 0, produced = 0;
    auto gradientsThrough = [&](int32_t last) OLM_LAMBDA {
        for (; produced <= last; ++produced) {
            const int32_t g = produced;
            if (g == 1) continue;  // made with row 0
            const int32_t from = g == 0 ? 1 : g == h - 1 ? h - 2 : g;
            if (from == g || g == 0) {
                for (; halved <= from + 1; ++halved)
                    halveRow(source + size_t(2 * halved) * size_t(stride), half[halved % 3], w);
                maxComponent[from & 7] = gradientRow(half[(from - 1) % 3], half[from % 3], half[(from + 1) % 3],
                                                     sums, differences, gradX[from & 7], gradY[from & 7], w);
            }
            if (from != g) {
                std::memcpy(gradX[g & 7], gradX[from & 7], gradientBytes);
                std::memcpy(gradY[g & 7], gradY[from & 7], gradientBytes);
                maxComponent[g & 7] = maxComponent[from & 7];
            }
        }
    };
    // Product rows, made only for rows that enter a window.
    int32_t productOf[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    auto products = [&](int32_t g) OLM_LAMBDA {
        const int32_t s = g & 7;
        if (productOf[s] != g) {
            productRow(gradX[s], gradY[s], prodXX[s], prodXY[s], prodYY[s], w);
            productOf[s] = g;
        }
    };
    // Column totals of row r's window, rows max(0, r-3)..min(h-1, r+3): slid
    // from those of row r-1 when they were formed, else summed afresh.
    int32_t totalsOf = -2;
    auto windowTotals = [&](int32_t r) OLM_LAMBDA {
        const int32_t a = r + 3, d = r - 4;
        if (totalsOf == r - 1) {
            if (a <= h - 1) products(a);
            if (d >= 0) products(d);
            if (a <= h - 1 && d >= 0) {
                slideRow(prodXX[a & 7], prodXX[d & 7], vxx, w);
                slideRow(prodXY[a & 7], prodXY[d & 7], vxy, w);
                slideRow(prodYY[a & 7], prodYY[d & 7], vyy, w);
            } else if (a <= h - 1) {
                addRow(prodXX[a & 7], vxx, w);
                addRow(prodXY[a & 7], vxy, w);
                addRow(prodYY[a & 7], vyy, w);
            } else if (d >= 0) {
                dropRow(prodXX[d & 7], vxx, w);
                dropRow(prodXY[d & 7], vxy, w);
                dropRow(prodYY[d & 7], vyy, w);
            }
        } else {
            std::memset(vxx, 0, rowBytes);
            std::memset(vxy, 0, rowBytes);
            std::memset(vyy, 0, rowBytes);
            for (int32_t g = std::max(0, r - 3); g <= std::min(h - 1, r + 3); ++g) {
                products(g);
                addRow(prodXX[g & 7], vxx, w);
                addRow(prodXY[g & 7], vxy, w);
                addRow(prodYY[g & 7], vyy, w);
            }
        }
        totalsOf = r;
    };

    Regions regions(parent, area, (w * h) / MIN_AREA_DIVISOR);
    int32_t aboveCount = 0, recorded = 0;
    // Mask row y from pass rows y-1, y, y+1. True when the answer is settled.
    auto maskRow = [&](int32_t y, const uint8_t* a, const uint8_t* b, const uint8_t* c) OLM_LAMBDA {
        const bool blank = a == emptyPass && b == emptyPass && c == emptyPass;
        int32_t count = 0;
        if (!blank && unionRow(a, b, c, column, w) != 0) {
            dilateRow(column, dilated, w);
            count = runsOf(dilated, w, runs);
        }
        regions.addRow(above, aboveCount, runs, count);
        for (int32_t i = 0; i < count; ++i) fig.marked += runs[i].x1 - runs[i].x0 + 1;
        if (fig.markedMask != nullptr) {
            uint8_t* out = fig.markedMask + size_t(y) * size_t(w);
            std::memset(out, 0, size_t(w));
            for (int32_t i = 0; i < count; ++i) std::memset(out + runs[i].x0, 1, size_t(runs[i].x1 - runs[i].x0 + 1));
        }
        if (fig.runs != nullptr)
            for (int32_t i = 0; i < count; ++i) fig.runs[recorded++] = RecordedRun{y, runs[i]};
        std::swap(above, runs);
        aboveCount = count;
        return regions.found() && fig.stopAtFinger;
    };
    // Pass row r; rows outside the interior, and rows with nothing kept, are
    // the empty row.
    bool passKept[3] = {false, false, false};
    auto passOf = [&](int32_t r) OLM_LAMBDA -> const uint8_t* {
        return r >= 1 && r <= h - 2 && passKept[r % 3] ? pass[r % 3] : emptyPass;
    };

    // Row by row: pass row r, then mask row r-1.
    bool settled = false;
    for (int32_t r = 1; r <= h - 2 && !settled; ++r) {
        gradientsThrough(std::min(r + 3, h - 1));
        const int32_t s = r & 7;
        bool kept = false;
        if (maxComponent[s] > STRONG_COMPONENT && strongRow(gradX[s], gradY[s], pass[r % 3], w) != 0) {
            windowTotals(r);
            kept = passRow(vxx, vxy, vyy, pass[r % 3], w) != 0;
        }
        passKept[r % 3] = kept;
        settled = maskRow(r - 1, passOf(r - 2), passOf(r - 1), passOf(r));
    }
    if (!settled) settled = maskRow(h - 2, passOf(h - 3), passOf(h - 2), emptyPass);
    if (!settled) maskRow(h - 1, passOf(h - 2), emptyPass, emptyPass);
    fig.largest = regions.largest();

    if (fig.regionMask != nullptr && fig.runs != nullptr) {
        std::memset(fig.regionMask, 0, size_t(w) * size_t(h));
        for (int32_t i = 0; i < recorded; ++i) {
            const RecordedRun& rr = fig.runs[i];
            if (regions.reached(rr.run.label))
                std::memset(fig.regionMask + size_t(rr.y) * size_t(w) + rr.run.x0, 1, size_t(rr.run.x1 - rr.run.x0 + 1));
        }
    }
    return regions.found() ? Verdict::Finger : Verdict::NoFinger;
}
#undef OLM_KERNEL
#undef OLM_LAMBDA

Verdict detectBaseline(const uint8_t* source, int32_t stride, const Layout& layout, Figures& figures) {
    return detect(source, stride, layout, figures);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) Verdict detectAvx2(const uint8_t* source, int32_t stride, const Layout& layout,
                                                   Figures& figures) {
    return detect(source, stride, layout, figures);
}

// The code path for this processor, chosen once; read-only afterwards.
Verdict detectHere(const uint8_t* source, int32_t stride, const Layout& layout, Figures& figures) {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2 ? detectAvx2(source, stride, layout, figures) : detectBaseline(source, stride, layout, figures);
}
#else
Verdict detectHere(const uint8_t* source, int32_t stride, const Layout& layout, Figures& figures) {
    return detectBaseline(source, stride, layout, figures);
}
#endif

// Frames the analysis takes: large enough for one whole window, and small
// enough that every index and area fits the 32-bit arithmetic.
bool analysableSize(const ImageRecord& record) noexcept {
    return record.width >= MIN_FRAME_SIZE && record.height >= MIN_FRAME_SIZE &&
           int64_t(record.width) * record.height <= std::numeric_limits<int32_t>::max();
}

}  // namespace

bool isFingerPresent(const ImageRecord& record) noexcept {
    if (record.pixels == nullptr) return true;
    if (!analysableSize(record)) return false;
    Figures figures;
    return detectHere(record.pixels, record.width, Layout(record.width, record.height), figures) == Verdict::Finger;
}

FingerAnalysis analyseFinger(const ImageRecord& record, bool withMasks) noexcept {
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
    const Layout layout(record.width, record.height);
    Figures figures;
    figures.stopAtFinger = false;
    std::unique_ptr<RecordedRun[]> runs;
    try {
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
    const Verdict verdict = detectHere(record.pixels, record.width, layout, figures);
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
