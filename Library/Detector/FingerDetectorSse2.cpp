// The analysis on 16-byte vectors (SSE2, which every x86-64 processor has):
// eight 16-bit or four 32-bit columns a step.
#include "FingerDetectorStream.h"

#include <emmintrin.h>

namespace olm::detector {
namespace {

// Stateless.
struct Sse2 {
    using I16 = __m128i;
    using I32 = __m128i;
    // For w = 70 the 16-bit loops run to wv = 72, and lanes 70 and 71 are masked off through
    // columnValid.
    static constexpr int32_t N16 = 8, N32 = 4;

    // The even bytes of 16 source bytes, widened: one half-resolution row's
    // eight columns.
    static I16 halve(const uint8_t* p) {
        return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi16(0xff));
    }
    // Needs a 16-byte boundary. Row buffers start column 0 on a 64-byte one and loops step by
    // whole vectors, so column x qualifies; its neighbours x - 1 and x + 1 need loadu16.
    static I16 load16(const int16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
    static I16 loadu16(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store16(int16_t* p, I16 v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
    static I16 set16(int16_t v) { return _mm_set1_epi16(v); }
    static I16 add16(I16 a, I16 b) { return _mm_add_epi16(a, b); }
    static I16 sub16(I16 a, I16 b) { return _mm_sub_epi16(a, b); }
    static I16 min16(I16 a, I16 b) { return _mm_min_epi16(a, b); }
    static I16 max16(I16 a, I16 b) { return _mm_max_epi16(a, b); }
    static I16 and16(I16 a, I16 b) { return _mm_and_si128(a, b); }
    static I16 or16(I16 a, I16 b) { return _mm_or_si128(a, b); }
    // The first operand is the one complemented: andnot16(valid, top) is 0x7fff in padding lanes
    // and 0 in the others.
    static I16 andnot16(I16 a, I16 b) { return _mm_andnot_si128(a, b); }
    // The least of lo's lanes and the largest of hi's.
    static void minMax(I16 lo, I16 hi, int16_t* least, int16_t* largest) {
        *least = hmin16(lo);
        *largest = hmax16(hi);
    }
    // Folds the upper half onto the lower three times. Lanes 9 7 5 3 8 6 4 2 become 8 6 4 2, then
    // 4 2, then 2. The shifts bring in zeros, but only lanes that never reach lane 0 take them.
    static int16_t hmin16(I16 v) {
        v = _mm_min_epi16(v, _mm_srli_si128(v, 8));
        v = _mm_min_epi16(v, _mm_srli_si128(v, 4));
        v = _mm_min_epi16(v, _mm_srli_si128(v, 2));
        return int16_t(_mm_cvtsi128_si32(v));
    }
    static int16_t hmax16(I16 v) {
        v = _mm_max_epi16(v, _mm_srli_si128(v, 8));
        v = _mm_max_epi16(v, _mm_srli_si128(v, 4));
        v = _mm_max_epi16(v, _mm_srli_si128(v, 2));
        return int16_t(_mm_cvtsi128_si32(v));
    }
    // gx^2 + gy^2 by pairs (madd), narrowed again with saturation, which
    // keeps every value above the threshold above it.
    static uint64_t strongBits(I16 gx, I16 gy) {
        // Unpacking puts gx and gy of a column side by side, columns 0..3 in lo and 4..7 in hi;
        // the pack below restores that order.
        const __m128i lo = _mm_unpacklo_epi16(gx, gy), hi = _mm_unpackhi_epi16(gx, gy);
        const __m128i sq = _mm_packs_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
        // The assertion on FLAT_RANGE holds the threshold below 27380, so it fits a signed 16-bit
        // lane and a sum saturated to 32767 still exceeds it.
        const __m128i strong = _mm_cmpgt_epi16(sq, _mm_set1_epi16(int16_t(GRADIENT_SQ_THRESHOLD)));
        // Packing against zero leaves one byte a column and clears bits 8 and up, which the caller
        // would otherwise OR into later columns.
        return uint64_t(_mm_movemask_epi8(_mm_packs_epi16(strong, _mm_setzero_si128())));
    }
    // From pairs (gx, gy): gx^2 + gy^2, gx^2 - gy^2 and 2 gx gy by madd
    // with (gx, gy), (gx, -gy) and (gy, gx).
    static void products(I16 gx, I16 gy, int32_t* l, int32_t* d, int32_t* e) {
        // Negation cannot overflow, as gradients lie within -1020..1020.
        const __m128i ngy = _mm_sub_epi16(_mm_setzero_si128(), gy);
        const __m128i lo = _mm_unpacklo_epi16(gx, gy), hi = _mm_unpackhi_epi16(gx, gy);
        const __m128i dlo = _mm_unpacklo_epi16(gx, ngy), dhi = _mm_unpackhi_epi16(gx, ngy);
        const __m128i elo = _mm_unpacklo_epi16(gy, gx), ehi = _mm_unpackhi_epi16(gy, gx);
        store32(l, _mm_madd_epi16(lo, lo));
        store32(l + 4, _mm_madd_epi16(hi, hi));
        store32(d, _mm_madd_epi16(lo, dlo));
        store32(d + 4, _mm_madd_epi16(hi, dhi));
        store32(e, _mm_madd_epi16(lo, elo));
        store32(e + 4, _mm_madd_epi16(hi, ehi));
    }
    static I32 load32(const int32_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
    static I32 loadu32(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store32(int32_t* p, I32 v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
    static I32 add32(I32 a, I32 b) { return _mm_add_epi32(a, b); }
    static I32 sub32(I32 a, I32 b) { return _mm_sub_epi32(a, b); }
    static I32 abs32(I32 v) {
        // SSE2 has no 32-bit absolute value. The sign is -1 for negative lanes: -5 becomes 4 by
        // the exclusive or, then 5 by subtracting -1.
        const __m128i sign = _mm_srai_epi32(v, 31);
        return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
    }
    // passesCoherence, four windows at once; A >= k l is A + 1 > k l.
    static uint64_t coherentBits(I32 l, I32 d, I32 e) {
        const __m128i one = _mm_set1_epi32(1);
        // A is 16 |d| and B below is 16 |e|. Over 49 pixels of 8-bit gradients both stay under
        // 2^31.
        const __m128i a = _mm_add_epi32(_mm_slli_epi32(abs32(d), 4), one);
        const __m128i b = _mm_add_epi32(_mm_slli_epi32(abs32(e), 4), one);
        // Multiples of l are built by addition, as SSE2 has no 32-bit low multiply.
        const __m128i l2 = _mm_add_epi32(l, l), l3 = _mm_add_epi32(l2, l), l5 = _mm_add_epi32(l3, l2);
        const __m128i l6 = _mm_add_epi32(l5, l), l7 = _mm_add_epi32(l6, l), l8 = _mm_add_epi32(l7, l);
        const __m128i l9 = _mm_add_epi32(l8, l), l10 = _mm_add_epi32(l5, l5);
        // The least B that passes starts at 10 l and drops as A passes each multiple of l: 9 l
        // from 2 l, 8 l from 5 l, 7 l from 6 l, down to 0 from 10 l. With l = 100 and d = 40, A =
        // 640 and the least is 700, so e = 44 (704) passes and e = 43 (688) does not.
        __m128i least = l10;
        least = _mm_sub_epi32(least, _mm_and_si128(_mm_cmpgt_epi32(a, l2), l));
        least = _mm_sub_epi32(least, _mm_and_si128(_mm_cmpgt_epi32(a, l5), l));
        least = _mm_sub_epi32(least, _mm_and_si128(_mm_cmpgt_epi32(a, l6), l));
        least = _mm_sub_epi32(least, _mm_and_si128(_mm_cmpgt_epi32(a, l7), l));
        least = _mm_sub_epi32(least, _mm_and_si128(_mm_cmpgt_epi32(a, l8), l));
        least = _mm_sub_epi32(least, _mm_and_si128(_mm_cmpgt_epi32(a, l9), l3));
        least = _mm_sub_epi32(least, _mm_and_si128(_mm_cmpgt_epi32(a, l10), l2));
        // Takes the top bit of each 32-bit lane, lane 0 as bit 0; passRow then keeps only the bits
        // of strong pixels.
        return uint64_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(b, least))));
    }
};

}  // namespace

Verdict detectSse2(const Layout& layout, Figures& figures) noexcept { return detect<Sse2>(layout, figures); }

}  // namespace olm::detector
