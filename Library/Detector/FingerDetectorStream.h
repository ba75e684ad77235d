// The streaming finger-presence analysis, written once over a vector type V
// and built once per instruction set (FingerDetector<Path>.cpp, each with its
// own compiler flags). Everything here has internal linkage so that no copy
// compiled for one instruction set can stand in for another.
//
// For each interior half-resolution row r, top to bottom (each step a member
// of Analysis, named in brackets):
//
//   segment ranges  the least and largest value of source(2x, 2t) over each
//                   64-column segment of each pair of half rows, read from
//                   the even source rows as they are first needed
//                   (rangeThrough)
//   half rows       source(2x, 2t) as 16-bit values, made only for rows a
//                   gradient row that is not wholly flat needs (halve)
//   gradient row r  16-bit Sobel gradients and the strong-gradient bits
//                   (gradX^2 + gradY^2 > GRADIENT_SQ_THRESHOLD) in one pass;
//                   a segment whose 3 x 3 neighbourhoods are too flat for a
//                   strong gradient (FLAT_RANGE) is not computed at all
//                   (gradient; a row flat throughout, skipFlatRows)
//   window totals   only where row r has a strong pixel: per column, the
//                   totals of gx^2 + gy^2, gx^2 - gy^2 and 2 gx gy over rows
//                   r-3..r+3 (slid from row r-1's totals when those were
//                   formed, else summed afresh; products made once per row)
//                   (windowTotals, products)
//   pass row r      strong pixels whose window (seven columns of totals)
//                   passes the coherence test, as bits (makePassRow)
//   mask row r-1    the 3 x 3 dilation of pass rows r-2..r, as runs
//                   (maskRow, dilatedRuns)
//   regions         each run joined to the runs it touches in the row
//                   above, in a union-find that keeps each region's area
//                   (Regions)
//
// Every value used is the one the whole-map analysis defines, border copies
// included: a border row or column of a gradient map is a copy of its inner
// neighbour, so its products are too. The frame is not complemented: that
// changes the sign of both gradients and so none of the products, squares or
// answers. Row buffers are padded to whole vectors and whole 64-column words;
// the vector loops stop at the last whole vector of the row, and wherever
// columns from w on are read they hold zero gradients, products and totals,
// which is also what the cut-off windows at the right edge need.
#ifndef OLM_FINGER_DETECTOR_STREAM_H
#define OLM_FINGER_DETECTOR_STREAM_H

#include <olm/detector/FingerDetector.h>
#include "FingerDetectorCore.h"

#include <cstring>

namespace olm::detector {
namespace {

template <typename T>
T smaller(T a, T b) {
    return a < b ? a : b;
}
template <typename T>
T larger(T a, T b) {
    return a < b ? b : a;
}

// A pixel whose 3 x 3 neighbourhood holds values within a range of R of each
// other has gradX^2 + gradY^2 <= 20 R^2: both gradients are linear in the
// nine values, so their sum of squares is largest at a corner of the box of
// such neighbourhoods, where each value is the least or the largest, and of
// those 512 patterns the largest gives gradients (4 R, 2 R). With R <= 36,
// 20 R^2 <= 25920 <= GRADIENT_SQ_THRESHOLD: no pixel there is strong.
constexpr int32_t FLAT_RANGE = 36;
static_assert(20 * FLAT_RANGE * FLAT_RANGE <= GRADIENT_SQ_THRESHOLD &&
                  20 * (FLAT_RANGE + 1) * (FLAT_RANGE + 1) > GRADIENT_SQ_THRESHOLD,
              "FLAT_RANGE follows GRADIENT_SQ_THRESHOLD");
constexpr int32_t SEGMENT = 64;  // columns per segment and per word of bits

// The arrays of one analysis, carved out of the caller's block (or, with a
// null block, only measured).
struct Buffers {
    int16_t* half[RING];
    int16_t* segMin[RING];
    int16_t* segMax[RING];
    int16_t* gradX[GRADIENT_RING];
    int16_t* gradY[GRADIENT_RING];
    uint64_t* strong[GRADIENT_RING];
    int32_t* prodL[GRADIENT_RING];  // gx^2 + gy^2
    int32_t* prodD[GRADIENT_RING];  // gx^2 - gy^2
    int32_t* prodE[GRADIENT_RING];  // 2 gx gy
    int32_t* totalL;
    int32_t* totalD;
    int32_t* totalE;
    int16_t* columnValid;  // -1 for columns 0..w-1, 0 for the padding
    uint64_t* validBits;   // columns 0..w-1
    uint64_t* innerBits;   // columns 1..w-2
    uint64_t* pass[3];
    uint64_t* maskBits;
    uint8_t* lastRows[2];  // copies of source rows that end too near the frame's end to be read in whole vectors
    Run* above;
    Run* runs;
    int32_t* parent;
    int32_t* area;

    // Returns the bytes used.
    size_t carve(uint8_t* block, int32_t wp, int32_t rowRuns, int32_t maxRuns) {
        size_t used = 0;
        auto take = [&](size_t bytes) {
            uint8_t* p = block == nullptr ? nullptr : block + used;
            used += (bytes + ALIGN - 1) / ALIGN * ALIGN;
            return p;
        };
        const size_t padded = size_t(wp) + 2 * ROW_PAD, words = size_t(wp) / SEGMENT;
        auto row16 = [&] {
            int16_t* p = reinterpret_cast<int16_t*>(take(padded * 2));
            return p == nullptr ? nullptr : p + ROW_PAD;
        };
        auto row32 = [&] {
            int32_t* p = reinterpret_cast<int32_t*>(take(padded * 4));
            return p == nullptr ? nullptr : p + ROW_PAD;
        };
        auto bits = [&] { return reinterpret_cast<uint64_t*>(take(words * 8)); };
        for (int i = 0; i < RING; ++i) {
            half[i] = row16();
            segMin[i] = reinterpret_cast<int16_t*>(take(words * 2));
            segMax[i] = reinterpret_cast<int16_t*>(take(words * 2));
        }
        for (int i = 0; i < GRADIENT_RING; ++i) {
            gradX[i] = row16();
            gradY[i] = row16();
            strong[i] = bits();
            prodL[i] = reinterpret_cast<int32_t*>(take(size_t(wp) * 4));
            prodD[i] = reinterpret_cast<int32_t*>(take(size_t(wp) * 4));
            prodE[i] = reinterpret_cast<int32_t*>(take(size_t(wp) * 4));
        }
        totalL = row32();
        totalD = row32();
        totalE = row32();
        columnValid = row16();
        validBits = bits();
        innerBits = bits();
        for (auto& p : pass) p = bits();
        maskBits = bits();
        for (auto& p : lastRows) p = take(2 * size_t(wp) + ALIGN);
        above = reinterpret_cast<Run*>(take(size_t(rowRuns) * sizeof(Run)));
        runs = reinterpret_cast<Run*>(take(size_t(rowRuns) * sizeof(Run)));
        parent = reinterpret_cast<int32_t*>(take(size_t(maxRuns) * 4));
        area = reinterpret_cast<int32_t*>(take(size_t(maxRuns) * 4));
        return used;
    }
};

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
    void addRow(const Run* above, int32_t aboveCount, Run* runs, int32_t count) {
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
                    const int32_t keep = smaller(r, label), drop = larger(r, label);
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
        largest_ = larger(largest_, area_[r]);
        found_ = found_ || area_[r] >= minArea_;
    }

    int32_t* parent_;
    int32_t* area_;
    int32_t minArea_;
    int32_t labels_ = 0;
    int32_t largest_ = 0;
    bool found_ = false;
};

// Bits of columns lo..hi-1 within the 64-column word k.
uint64_t columnBits(int32_t k, int32_t lo, int32_t hi) {
    const int32_t a = larger(lo - k * SEGMENT, 0), b = smaller(hi - k * SEGMENT, SEGMENT);
    if (b <= a) return 0;
    const uint64_t upTo = b == SEGMENT ? ~0ull : (1ull << b) - 1;
    return upTo & ~((1ull << a) - 1);
}

// Runs of a row of mask bits (none beyond column w - 1). Returns their number.
int32_t runsOf(const uint64_t* bits, int32_t words, int32_t w, Run* runs) {
    int32_t count = 0;
    int32_t k = 0;
    uint64_t v = words > 0 ? bits[0] : 0;
    for (;;) {
        // The next marked column.
        while (v == 0) {
            if (++k >= words) return count;
            v = bits[k];
        }
        const int32_t x0 = k * SEGMENT + __builtin_ctzll(v);
        // The next unmarked column: fill the bits below x0 so that the
        // search for a clear bit starts there.
        uint64_t c = ~(v | ((1ull << (x0 - k * SEGMENT)) - 1));
        while (c == 0) {
            if (++k >= words) break;
            c = ~bits[k];
        }
        const int32_t x1 = k >= words ? w : k * SEGMENT + __builtin_ctzll(c);
        runs[count++] = Run{x0, x1 - 1, 0};
        if (k >= words) return count;
        // Continue after the run, in word k.
        v = bits[k] & ~((x1 - k * SEGMENT) == SEGMENT ? ~0ull : (1ull << (x1 - k * SEGMENT)) - 1);
    }
}

// One half row from its source row: the 16-bit values of its even bytes,
// columns 0..wv-1 (those from w on are never used).
template <class V>
void halveRow(const uint8_t* in, int16_t* out, int32_t wv) {
    for (int32_t x = 0; x < wv; x += V::N16) V::store16(out + x, V::halve(in + 2 * x));
}

// Each segment's least and largest half value over a pair of half rows,
// read straight from their source rows without storing the half rows (most
// rows are flat, and a flat row is never halved). A strong gradient at a
// segment's edge also sees the column on either side, so each segment's range
// takes in the whole vector on either side as well: a wider range only makes
// fewer segments flat. Columns from w on count as neither.
template <class V>
void rangeRows(const uint8_t* in0, const uint8_t* in1, int16_t* segMin, int16_t* segMax, const int16_t* columnValid,
               int32_t w, int32_t wv, int32_t words) {
    using I16 = typename V::I16;
    constexpr int32_t N = V::N16;
    const I16 top = V::set16(0x7fff);
    // The vector of columns x.. with the padding set to a value that moves
    // neither the least (lo) nor the largest (hi).
    auto column = [&](int32_t x, I16& lo, I16& hi) {
        const I16 v0 = V::halve(in0 + 2 * x), v1 = V::halve(in1 + 2 * x);
        lo = V::min16(v0, v1);
        hi = V::max16(v0, v1);
        if (x + N > w) {
            const I16 valid = V::load16(columnValid + x);
            lo = V::or16(lo, V::andnot16(valid, top));
            hi = V::and16(hi, valid);
        }
    };
    I16 edgeLo, edgeHi;  // the last vector of the segment before
    column(0, edgeLo, edgeHi);
    for (int32_t k = 0; k < words; ++k) {
        const int32_t x0 = k * SEGMENT;
        I16 lo = edgeLo, hi = edgeHi;
        for (int32_t x = x0; x < smaller(x0 + SEGMENT, wv); x += N) {
            column(x, edgeLo, edgeHi);
            lo = V::min16(lo, edgeLo);
            hi = V::max16(hi, edgeHi);
        }
        if (k + 1 < words) {
            I16 nextLo, nextHi;
            column(x0 + SEGMENT, nextLo, nextHi);
            lo = V::min16(lo, nextLo);
            hi = V::max16(hi, nextHi);
        }
        V::minMax(lo, hi, segMin + k, segMax + k);
    }
}

// Gradients of columns x0..x1-1 (whole vectors) of the middle one of three
// half rows, zero in the padding, and their strong bits (as many as
// columns, from bit 0).
template <class V>
uint64_t gradientColumns(const int16_t* up, const int16_t* mid, const int16_t* down, int16_t* gx, int16_t* gy,
                         const int16_t* columnValid, int32_t x0, int32_t x1, int32_t w) {
    using I16 = typename V::I16;
    constexpr int32_t N = V::N16;
    uint64_t bits = 0;
    for (int32_t x = x0; x < x1; x += N) {
        // Column sums up + 2 mid + down either side, and the differences
        // down - up in three columns.
        const I16 ul = V::loadu16(up + x - 1), ur = V::loadu16(up + x + 1), uc = V::load16(up + x);
        const I16 ml = V::loadu16(mid + x - 1), mr = V::loadu16(mid + x + 1);
        const I16 dl = V::loadu16(down + x - 1), dr = V::loadu16(down + x + 1), dc = V::load16(down + x);
        const I16 right = V::add16(V::add16(ur, dr), V::add16(mr, mr));
        const I16 left = V::add16(V::add16(ul, dl), V::add16(ml, ml));
        const I16 dcc = V::sub16(dc, uc);
        I16 vx = V::sub16(right, left);
        I16 vy = V::add16(V::add16(V::sub16(dl, ul), V::sub16(dr, ur)), V::add16(dcc, dcc));
        if (x + N > w) {
            const I16 valid = V::load16(columnValid + x);
            vx = V::and16(vx, valid);
            vy = V::and16(vy, valid);
        }
        V::store16(gx + x, vx);
        V::store16(gy + x, vy);
        bits |= V::strongBits(vx, vy) << (x - x0);
    }
    return bits;
}

// The three products of a gradient row, columns 0..wv-1.
template <class V>
void productRow(const int16_t* gx, const int16_t* gy, int32_t* l, int32_t* d, int32_t* e, int32_t wv) {
    constexpr int32_t N = V::N16;
    for (int32_t x = 0; x < wv; x += N) V::products(V::load16(gx + x), V::load16(gy + x), l + x, d + x, e + x);
}

// Column totals: t += a - d, t += a, or t -= d, columns 0..wv-1.
template <class V>
void slideRow(int32_t* t, const int32_t* a, const int32_t* d, int32_t wv) {
    for (int32_t x = 0; x < wv; x += V::N32)
        V::store32(t + x, V::add32(V::load32(t + x), V::sub32(V::load32(a + x), V::load32(d + x))));
}
template <class V>
void addRow(int32_t* t, const int32_t* a, int32_t wv) {
    for (int32_t x = 0; x < wv; x += V::N32) V::store32(t + x, V::add32(V::load32(t + x), V::load32(a + x)));
}
template <class V>
void dropRow(int32_t* t, const int32_t* d, int32_t wv) {
    for (int32_t x = 0; x < wv; x += V::N32) V::store32(t + x, V::sub32(V::load32(t + x), V::load32(d + x)));
}

// Column totals summed afresh from n (1..7) product rows.
template <class V>
void sumRows(int32_t* t, const int32_t* const* rows, int32_t n, int32_t wv) {
    for (int32_t x = 0; x < wv; x += V::N32) {
        typename V::I32 sum = V::load32(rows[0] + x);
        for (int32_t i = 1; i < n; ++i) sum = V::add32(sum, V::load32(rows[i] + x));
        V::store32(t + x, sum);
    }
}

// The window sum of seven column totals around each of the vector's columns.
template <class V>
typename V::I32 windowOf(const int32_t* t, int32_t x) {
    return V::add32(V::add32(V::add32(V::loadu32(t + x - 3), V::loadu32(t + x - 2)),
                             V::add32(V::loadu32(t + x - 1), V::load32(t + x))),
                    V::add32(V::add32(V::loadu32(t + x + 1), V::loadu32(t + x + 2)), V::loadu32(t + x + 3)));
}

// Pass bits of one row: the strong pixels whose window passes the coherence
// test. Returns whether any does. Vectors without a strong pixel are skipped.
template <class V>
bool passRow(const uint64_t* strong, const int32_t* tl, const int32_t* td, const int32_t* te, uint64_t* out,
             int32_t words) {
    constexpr int32_t M = V::N32;
    constexpr uint64_t LANES = M == 64 ? ~0ull : (1ull << M) - 1;
    uint64_t any = 0;
    for (int32_t k = 0; k < words; ++k) {
        const uint64_t sw = strong[k];
        uint64_t pw = 0;
        for (int32_t x = k * SEGMENT, i = 0; sw != 0 && i < SEGMENT; x += M, i += M) {
            const uint64_t want = (sw >> i) & LANES;
            if (want == 0) continue;
            pw |= (V::coherentBits(windowOf<V>(tl, x), windowOf<V>(td, x), windowOf<V>(te, x)) & want) << i;
        }
        out[k] = pw;
        any |= pw;
    }
    return any != 0;
}

// Whether segment k of gradient row g is too flat for a strong gradient, by
// the ranges of the two pairs of half rows that hold rows g-1..g+1.
bool flatSegment(const Buffers& b, int32_t g, int32_t k) {
    const int32_t pu = ((g - 1) >> 1) & (RING - 1), pd = ((g + 1) >> 1) & (RING - 1);
    return larger(b.segMax[pu][k], b.segMax[pd][k]) - smaller(b.segMin[pu][k], b.segMin[pd][k]) <= FLAT_RANGE;
}
// The same for every segment of the row.
bool flatThroughout(const Buffers& b, int32_t g, int32_t words) {
    for (int32_t k = 0; k < words; ++k)
        if (!flatSegment(b, g, k)) return false;
    return true;
}

// One analysis of one frame on vector type V: the steps of the row loop
// above, each a member, and the state they share (which rows each ring slot
// holds, the window totals, the regions so far). Made, run and dropped by
// one detect call, on its stack; its arrays are carved from the caller's
// block.
template <class V>
class Analysis {
    static_assert(SEGMENT % V::N16 == 0 && V::N16 % V::N32 == 0, "vectors tile a segment");

public:
    Analysis(const Layout& layout, Figures& figures)
        : layout_(layout),
          fig_(figures),
          w_(layout.w),
          h_(layout.h),
          wp_(layout.wp),
          words_(layout.wp / SEGMENT),
          wv_((layout.w + V::N16 - 1) / V::N16 * V::N16),
          b_(carved(layout)),
          regions_(b_.parent, b_.area, (w_ * h_) / MIN_AREA_DIVISOR),
          above_(b_.above),
          runs_(b_.runs) {
        for (int32_t& t : halfOf_) t = -1;
        for (int i = 0; i < GRADIENT_RING; ++i) gradientOf_[i] = productOf_[i] = -1;
        clearUnwritten();
    }

    // Row by row: pass row r, then mask row r-1; then the last two mask rows
    // and, when asked for, the region mask.
    Verdict run() {
        bool settled = false;
        uint32_t recent = 0;  // bit i: pass row r - i holds something
        for (int32_t r = 1; r <= h_ - 2 && !settled; ++r) {
            if (recent == 0 && idle() && skipFlatRows(r)) continue;
            const bool kept = makePassRow(r);
            recent = (recent << 1 | (kept ? 1u : 0u)) & 7u;
            // A mask row with no pass row near it and no run above it adds
            // nothing and is passed over.
            if (recent == 0 && idle()) continue;
            settled = maskRow(r - 1, passOf(r - 2), passOf(r - 1), passOf(r));
        }
        if (!settled) settled = maskRow(h_ - 2, passOf(h_ - 3), passOf(h_ - 2), nullptr);
        if (!settled) maskRow(h_ - 1, passOf(h_ - 2), nullptr, nullptr);
        fig_.largest = regions_.largest();
        if (fig_.regionMask != nullptr && fig_.runs != nullptr) paintRegions();
        return regions_.found() ? Verdict::Finger : Verdict::NoFinger;
    }

private:
    static Buffers carved(const Layout& layout) {
        Buffers b;
        b.carve(layout.block, layout.wp, layout.rowRuns, layout.maxRuns);
        return b;
    }

    // What is read but never computed: the columns either side of a half
    // row, the window totals' padding, the padding of the last rows' copy;
    // and the column masks.
    void clearUnwritten() {
        for (int i = 0; i < RING; ++i) b_.half[i][-1] = b_.half[i][wv_] = 0;
        for (int32_t* t : {b_.totalL, b_.totalD, b_.totalE})
            std::memset(t - ROW_PAD, 0, (size_t(wp_) + 2 * ROW_PAD) * sizeof(int32_t));
        for (uint8_t* p : b_.lastRows) std::memset(p, 0, 2 * size_t(wp_) + ALIGN);
        std::memset(b_.columnValid, 0xff, size_t(w_) * sizeof(int16_t));
        std::memset(b_.columnValid + w_, 0, size_t(wp_ - w_) * sizeof(int16_t));
        for (int32_t k = 0; k < words_; ++k) {
            b_.validBits[k] = columnBits(k, 0, w_);
            b_.innerBits[k] = columnBits(k, 1, w_ - 1);
            b_.pass[0][k] = b_.pass[1][k] = b_.pass[2][k] = 0;
        }
    }

    // Nothing of the mask rows so far reaches further: no run above, no
    // marked mask to fill.
    bool idle() const { return aboveCount_ == 0 && fig_.markedMask == nullptr; }

    // With nothing pending, a row flat in every segment needs only the
    // ranges of its half rows: its pass row is empty, and so is the next
    // one's where the same two pairs judge it. True when row r (and that
    // next row, by advancing r) is settled so.
    bool skipFlatRows(int32_t& r) {
        rangeThrough(r + 1);
        if (!flatThroughout(b_, r, words_)) return false;
        passKept_[r % 3] = false;
        // Rows 2p+1 and 2p+2 are judged by the same two pairs.
        if ((r & 1) != 0 && r + 1 <= h_ - 2) passKept_[++r % 3] = false;
        return true;
    }

    // The source row of half row t, read through a padded copy where whole
    // vectors would run past the frame's end (one copy for even t, one for
    // odd, as a pair of rows is read at once).
    const uint8_t* sourceRow(int32_t t) {
        const size_t offset = size_t(2 * t) * size_t(layout_.stride);
        const uint8_t* in = layout_.source + offset;
        if (offset + 2 * size_t(wv_) > layout_.sourceBytes) {
            std::memcpy(b_.lastRows[t & 1], in, 2 * size_t(w_));
            in = b_.lastRows[t & 1];
        }
        return in;
    }

    // The segment ranges of each pair of half rows 2p, 2p+1 (the last pair
    // may hold one row) through half row last, made in order as they are
    // needed; the half rows themselves only when a gradient needs them.
    void rangeThrough(int32_t last) {
        for (; 2 * ranged_ <= last; ++ranged_) {
            const int32_t s = ranged_ & (RING - 1), t = 2 * ranged_;
            const uint8_t* in0 = sourceRow(t);
            const uint8_t* in1 = t + 1 < h_ ? sourceRow(t + 1) : in0;
            rangeRows<V>(in0, in1, b_.segMin[s], b_.segMax[s], b_.columnValid, w_, wv_, words_);
        }
    }

    // Half row t into its ring slot, unless the slot holds it already.
    void halve(int32_t t) {
        const int32_t s = t & (RING - 1);
        if (halfOf_[s] == t) return;
        halveRow<V>(sourceRow(t), b_.half[s], wv_);
        halfOf_[s] = t;
    }

    // Gradient row g (1..h-2) and its strong bits. Partial: segments too
    // flat for a strong gradient are left out (their bits are 0, their
    // gradients not formed); complete: every column, border copies included.
    void gradient(int32_t g, bool complete) {
        const int32_t s = g & (GRADIENT_RING - 1);
        if (gradientOf_[s] == g && (gradientComplete_[s] || !complete)) return;
        rangeThrough(g + 1);
        if (!complete && flatThroughout(b_, g, words_)) {  // most rows are: settle those first
            for (int32_t j = 0; j < words_; ++j) b_.strong[s][j] = 0;
            gradientOf_[s] = g;
            gradientComplete_[s] = false;
            strongAny_[s] = false;
            return;
        }
        const int16_t *up = b_.half[(g - 1) & (RING - 1)], *mid = b_.half[g & (RING - 1)],
                      *down = b_.half[(g + 1) & (RING - 1)];
        const int16_t* valid = b_.columnValid;
        const uint64_t* inner = b_.innerBits;
        int16_t *gx = b_.gradX[s], *gy = b_.gradY[s];
        uint64_t* strong = b_.strong[s];
        const int32_t width = w_, count = words_, wv = wv_;
        bool whole = true, halved = false;
        uint64_t any = 0;
        for (int32_t k = 0; k < count; ++k) {
            if (!complete && flatSegment(b_, g, k)) {
                strong[k] = 0;
                whole = false;
                continue;
            }
            if (!halved) {
                halve(g - 1);
                halve(g);
                halve(g + 1);
                halved = true;
            }
            const uint64_t bits =
                gradientColumns<V>(up, mid, down, gx, gy, valid, k * SEGMENT, smaller((k + 1) * SEGMENT, wv), width) &
                inner[k];
            strong[k] = bits;
            any |= bits;
        }
        if (whole) {
            gx[0] = gx[1];
            gy[0] = gy[1];
            gx[width - 1] = gx[width - 2];
            gy[width - 1] = gy[width - 2];
        }
        gradientOf_[s] = g;
        gradientComplete_[s] = whole;
        strongAny_[s] = any != 0;
    }

    // Product rows of gradient row g (0..h-1); rows 0 and h-1 are copies of
    // rows 1 and h-2. Returns the ring slot holding them.
    int32_t products(int32_t g) {
        const int32_t from = g == 0 ? 1 : g == h_ - 1 ? h_ - 2 : g, s = from & (GRADIENT_RING - 1);
        if (productOf_[s] != from) {
            gradient(from, true);
            productRow<V>(b_.gradX[s], b_.gradY[s], b_.prodL[s], b_.prodD[s], b_.prodE[s], wv_);
            productOf_[s] = from;
        }
        return s;
    }

    // Column totals of row r's window, rows max(0, r-3)..min(h-1, r+3): slid
    // from those of row r-1 when they were formed, else summed afresh.
    void windowTotals(int32_t r) {
        const int32_t a = r + 3, d = r - 4;
        if (totalsOf_ != r - 1)
            sumTotals(r);
        else if (a <= h_ - 1 && d >= 0)
            slideTotals(products(a), products(d));
        else if (a <= h_ - 1)
            addTotals(products(a));
        else if (d >= 0)
            dropTotals(products(d));
        totalsOf_ = r;
    }
    // The totals gain the product rows in slot sa and lose those in slot sd.
    void slideTotals(int32_t sa, int32_t sd) {
        slideRow<V>(b_.totalL, b_.prodL[sa], b_.prodL[sd], wv_);
        slideRow<V>(b_.totalD, b_.prodD[sa], b_.prodD[sd], wv_);
        slideRow<V>(b_.totalE, b_.prodE[sa], b_.prodE[sd], wv_);
    }
    void addTotals(int32_t sa) {
        addRow<V>(b_.totalL, b_.prodL[sa], wv_);
        addRow<V>(b_.totalD, b_.prodD[sa], wv_);
        addRow<V>(b_.totalE, b_.prodE[sa], wv_);
    }
    void dropTotals(int32_t sd) {
        dropRow<V>(b_.totalL, b_.prodL[sd], wv_);
        dropRow<V>(b_.totalD, b_.prodD[sd], wv_);
        dropRow<V>(b_.totalE, b_.prodE[sd], wv_);
    }
    void sumTotals(int32_t r) {
        int32_t slots[7];
        int32_t n = 0;
        for (int32_t g = larger(0, r - 3); g <= smaller(h_ - 1, r + 3); ++g) slots[n++] = products(g);
        const int32_t *rl[7], *rd[7], *re[7];
        for (int32_t i = 0; i < n; ++i) {
            rl[i] = b_.prodL[slots[i]];
            rd[i] = b_.prodD[slots[i]];
            re[i] = b_.prodE[slots[i]];
        }
        sumRows<V>(b_.totalL, rl, n, wv_);
        sumRows<V>(b_.totalD, rd, n, wv_);
        sumRows<V>(b_.totalE, re, n, wv_);
    }

    // Pass row r into its slot of three: the strong pixels of gradient row r
    // whose window passes the coherence test. Returns whether it holds any.
    bool makePassRow(int32_t r) {
        gradient(r, false);
        bool kept = false;
        if (strongAny_[r & (GRADIENT_RING - 1)]) {
            windowTotals(r);
            kept =
                passRow<V>(b_.strong[r & (GRADIENT_RING - 1)], b_.totalL, b_.totalD, b_.totalE, b_.pass[r % 3], words_);
        }
        passKept_[r % 3] = kept;
        return kept;
    }

    // Pass row r; rows outside the interior, and rows with nothing kept, are
    // empty (null).
    const uint64_t* passOf(int32_t r) const {
        return r >= 1 && r <= h_ - 2 && passKept_[r % 3] ? b_.pass[r % 3] : nullptr;
    }

    // The runs of the 3 x 3 dilation of pass rows p, q, u (null: empty), in
    // runs_. Returns their number.
    int32_t dilatedRuns(const uint64_t* p, const uint64_t* q, const uint64_t* u) {
        uint64_t* m = b_.maskBits;
        const int32_t words = words_;
        uint64_t prev = 0;
        auto unionAt = [&](int32_t k) {
            return k >= words ? 0 : (p != nullptr ? p[k] : 0) | (q != nullptr ? q[k] : 0) | (u != nullptr ? u[k] : 0);
        };
        uint64_t cur = unionAt(0);
        for (int32_t k = 0; k < words; ++k) {
            const uint64_t next = unionAt(k + 1);
            m[k] = (cur | cur << 1 | prev >> 63 | cur >> 1 | next << 63) & b_.validBits[k];
            prev = cur;
            cur = next;
        }
        return runsOf(m, words, w_, runs_);
    }

    // Mask row y from pass rows y-1, y, y+1 (null: empty): its runs joined
    // to the regions and counted, and recorded where asked for. True when
    // the answer is settled.
    bool maskRow(int32_t y, const uint64_t* p, const uint64_t* q, const uint64_t* u) {
        const bool empty = p == nullptr && q == nullptr && u == nullptr;
        if (empty && idle()) return false;  // an empty row below an empty row changes nothing
        const int32_t count = empty ? 0 : dilatedRuns(p, q, u);
        regions_.addRow(above_, aboveCount_, runs_, count);
        for (int32_t i = 0; i < count; ++i) fig_.marked += runs_[i].x1 - runs_[i].x0 + 1;
        if (fig_.markedMask != nullptr) {
            uint8_t* out = fig_.markedMask + size_t(y) * size_t(w_);
            std::memset(out, 0, size_t(w_));
            for (int32_t i = 0; i < count; ++i)
                std::memset(out + runs_[i].x0, 1, size_t(runs_[i].x1 - runs_[i].x0 + 1));
        }
        if (fig_.runs != nullptr)
            for (int32_t i = 0; i < count; ++i) fig_.runs[recorded_++] = RecordedRun{y, runs_[i]};
        Run* t = above_;
        above_ = runs_;
        runs_ = t;
        aboveCount_ = count;
        return regions_.found() && fig_.stopAtFinger;
    }

    // The region mask: the recorded runs of every region that reached the
    // minimum area.
    void paintRegions() {
        std::memset(fig_.regionMask, 0, size_t(w_) * size_t(h_));
        for (int32_t i = 0; i < recorded_; ++i) {
            const RecordedRun& rr = fig_.runs[i];
            if (regions_.reached(rr.run.label))
                std::memset(fig_.regionMask + size_t(rr.y) * size_t(w_) + rr.run.x0, 1,
                            size_t(rr.run.x1 - rr.run.x0 + 1));
        }
    }

    const Layout& layout_;
    Figures& fig_;
    // The vector loops cover columns 0..wv-1, whole vectors; bit rows and
    // segments cover wp columns, whole 64-column words.
    const int32_t w_, h_, wp_, words_, wv_;
    Buffers b_;
    int32_t ranged_ = 0;    // pairs of half rows whose segment ranges are made
    int32_t halfOf_[RING];  // the half row each slot holds, or -1
    // The gradient and product rows each slot holds (or -1), whether the
    // gradients are complete, and whether any pixel of the row is strong.
    int32_t gradientOf_[GRADIENT_RING];
    int32_t productOf_[GRADIENT_RING];
    bool gradientComplete_[GRADIENT_RING] = {};
    bool strongAny_[GRADIENT_RING] = {};
    int32_t totalsOf_ = -2;  // the row whose window the totals hold
    bool passKept_[3] = {false, false, false};
    Regions regions_;
    Run* above_;  // the runs of the last mask row, aboveCount_ of them
    Run* runs_;   // room for the next row's
    int32_t aboveCount_ = 0;
    int32_t recorded_ = 0;  // runs recorded in fig_.runs
};

template <class V>
Verdict detect(const Layout& layout, Figures& figures) {
    return Analysis<V>(layout, figures).run();
}

}  // namespace
}  // namespace olm::detector

#endif
