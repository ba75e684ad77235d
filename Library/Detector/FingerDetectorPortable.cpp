// The analysis in plain C++, one column at a time: the path for processors
// without a vector build, and the measure of the working memory every path
// carves out of its block.
#include "FingerDetectorStream.h"

namespace olm::detector {
namespace {

// One lane: plain integers. Stateless.
struct Portable {
    using I16 = int16_t;
    using I32 = int32_t;
    // With one lane wv equals w, so x + N16 > w is never true in the row loops and columnValid is
    // never consulted on this path.
    static constexpr int32_t N16 = 1, N32 = 1;

    // Callers advance the source by two bytes a column, so reading p[0] alone picks the even
    // bytes.
    static I16 halve(const uint8_t* p) { return int16_t(p[0]); }
    static I16 load16(const int16_t* p) { return *p; }
    static I16 loadu16(const int16_t* p) { return *p; }
    static void store16(int16_t* p, I16 v) { *p = v; }
    static I16 set16(int16_t v) { return v; }
    static I16 add16(I16 a, I16 b) { return int16_t(a + b); }
    static I16 sub16(I16 a, I16 b) { return int16_t(a - b); }
    static I16 min16(I16 a, I16 b) { return a < b ? a : b; }
    static I16 max16(I16 a, I16 b) { return a < b ? b : a; }
    static I16 and16(I16 a, I16 b) { return int16_t(a & b); }
    static I16 or16(I16 a, I16 b) { return int16_t(a | b); }
    static I16 andnot16(I16 a, I16 b) { return int16_t(~a & b); }
    static void minMax(I16 lo, I16 hi, int16_t* least, int16_t* largest) {
        *least = lo;
        *largest = hi;
    }
    // The gradients of 8-bit pixels stay within -1020..1020, so the squares and their sum fit 32
    // bits. The comparison is strict: a pixel exactly at the threshold is not strong.
    static uint64_t strongBits(I16 gx, I16 gy) {
        return int32_t(gx) * gx + int32_t(gy) * gy > GRADIENT_SQ_THRESHOLD ? 1 : 0;
    }
    // For gx = 3 and gy = 1 this gives l = 10, d = 8 and e = 6.
    static void products(I16 gx, I16 gy, int32_t* l, int32_t* d, int32_t* e) {
        const int32_t x = gx, y = gy;
        *l = x * x + y * y;
        *d = x * x - y * y;
        *e = 2 * x * y;
    }
    static I32 load32(const int32_t* p) { return *p; }
    static I32 loadu32(const int32_t* p) { return *p; }
    static void store32(int32_t* p, I32 v) { *p = v; }
    static I32 add32(I32 a, I32 b) { return a + b; }
    static I32 sub32(I32 a, I32 b) { return a - b; }
    static uint64_t coherentBits(I32 l, I32 d, I32 e) { return uint64_t(passesCoherence(l, d, e)); }
};

}  // namespace

Verdict detectPortable(const Layout& layout, Figures& figures) noexcept { return detect<Portable>(layout, figures); }

size_t workingBytes(int32_t wp, int32_t rowRuns, int32_t maxRuns) noexcept {
    // Left unset on purpose: with a null block carve only assigns null pointers and adds up sizes,
    // each rounded up to 64 bytes. Measuring with the code that later lays out the block keeps the
    // two in step, and since the sizes follow wp and not the vector width, one figure serves every
    // path.
    Buffers buffers;
    return buffers.carve(nullptr, wp, rowRuns, maxRuns);
}

}  // namespace olm::detector
