// The analysis on 64-byte vectors (AVX-512 F and BW): thirty-two 16-bit or
// sixteen 32-bit columns a step, comparisons into mask registers. Compiled
// with -mavx512f -mavx512bw and run only where the processor has both
// (FingerDetector.cpp).
#include "FingerDetectorStream.h"

// GCC 12 takes the deliberately undefined vectors inside its AVX-512
// intrinsics for uninitialised ones.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace olm::detector {
namespace {

// Stateless. Unpacking and packing work within each 16-byte quarter; where
// columns must come out in order, the quarters are rearranged first.
struct Avx512 {
    using I16 = __m512i;
    using I32 = __m512i;
    static constexpr int32_t N16 = 32, N32 = 16;

    static I16 halve(const uint8_t* p) { return _mm512_and_si512(_mm512_loadu_si512(p), _mm512_set1_epi16(0xff)); }
    static I16 load16(const int16_t* p) { return _mm512_load_si512(p); }
    static I16 loadu16(const int16_t* p) { return _mm512_loadu_si512(p); }
    static void store16(int16_t* p, I16 v) { _mm512_store_si512(p, v); }
    static I16 set16(int16_t v) { return _mm512_set1_epi16(v); }
    static I16 add16(I16 a, I16 b) { return _mm512_add_epi16(a, b); }
    static I16 sub16(I16 a, I16 b) { return _mm512_sub_epi16(a, b); }
    static I16 min16(I16 a, I16 b) { return _mm512_min_epi16(a, b); }
    static I16 max16(I16 a, I16 b) { return _mm512_max_epi16(a, b); }
    static I16 and16(I16 a, I16 b) { return _mm512_and_si512(a, b); }
    static I16 or16(I16 a, I16 b) { return _mm512_or_si512(a, b); }
    static I16 andnot16(I16 a, I16 b) { return _mm512_andnot_si512(a, b); }
    // The least of lo's lanes and the largest of hi's (values 0..32767),
    // each by one unsigned minimum search over eight lanes.
    static void minMax(I16 lo, I16 hi, int16_t* least, int16_t* largest) {
        const __m256i l4 = _mm256_min_epi16(_mm512_castsi512_si256(lo), _mm512_extracti64x4_epi64(lo, 1));
        const __m256i h4 = _mm256_max_epi16(_mm512_castsi512_si256(hi), _mm512_extracti64x4_epi64(hi, 1));
        const __m128i l = _mm_min_epi16(_mm256_castsi256_si128(l4), _mm256_extracti128_si256(l4, 1));
        const __m128i h = _mm_max_epi16(_mm256_castsi256_si128(h4), _mm256_extracti128_si256(h4, 1));
        *least = int16_t(_mm_cvtsi128_si32(_mm_minpos_epu16(l)) & 0xffff);
        *largest =
            int16_t(0x7fff - (_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(h, _mm_set1_epi16(0x7fff)))) & 0xffff));
    }
    static uint64_t strongBits(I16 gx, I16 gy) {
        const __m512i lo = _mm512_unpacklo_epi16(gx, gy), hi = _mm512_unpackhi_epi16(gx, gy);
        const __m512i sq = _mm512_packs_epi32(_mm512_madd_epi16(lo, lo), _mm512_madd_epi16(hi, hi));
        return uint64_t(_mm512_cmpgt_epi16_mask(sq, _mm512_set1_epi16(int16_t(GRADIENT_SQ_THRESHOLD))));
    }
    // Quarters 0, 4, 1, 5, 2, 6, 3, 7, so that the low unpack holds columns
    // 0..15 and the high one 16..31.
    static void products(I16 gx, I16 gy, int32_t* l, int32_t* d, int32_t* e) {
        const __m512i order = _mm512_set_epi64(7, 3, 6, 2, 5, 1, 4, 0);
        gx = _mm512_permutexvar_epi64(order, gx);
        gy = _mm512_permutexvar_epi64(order, gy);
        const __m512i ngy = _mm512_sub_epi16(_mm512_setzero_si512(), gy);
        const __m512i lo = _mm512_unpacklo_epi16(gx, gy), hi = _mm512_unpackhi_epi16(gx, gy);
        store32(l, _mm512_madd_epi16(lo, lo));
        store32(l + 16, _mm512_madd_epi16(hi, hi));
        store32(d, _mm512_madd_epi16(lo, _mm512_unpacklo_epi16(gx, ngy)));
        store32(d + 16, _mm512_madd_epi16(hi, _mm512_unpackhi_epi16(gx, ngy)));
        store32(e, _mm512_madd_epi16(lo, _mm512_unpacklo_epi16(gy, gx)));
        store32(e + 16, _mm512_madd_epi16(hi, _mm512_unpackhi_epi16(gy, gx)));
    }
    static I32 load32(const int32_t* p) { return _mm512_load_si512(p); }
    static I32 loadu32(const int32_t* p) { return _mm512_loadu_si512(p); }
    static void store32(int32_t* p, I32 v) { _mm512_store_si512(p, v); }
    static I32 add32(I32 a, I32 b) { return _mm512_add_epi32(a, b); }
    static I32 sub32(I32 a, I32 b) { return _mm512_sub_epi32(a, b); }
    // passesCoherence, sixteen windows at once, subtracting under masks.
    static uint64_t coherentBits(I32 l, I32 d, I32 e) {
        const __m512i one = _mm512_set1_epi32(1);
        const __m512i a = _mm512_add_epi32(_mm512_slli_epi32(_mm512_abs_epi32(d), 4), one);
        const __m512i b = _mm512_add_epi32(_mm512_slli_epi32(_mm512_abs_epi32(e), 4), one);
        const __m512i l2 = _mm512_add_epi32(l, l), l3 = _mm512_add_epi32(l2, l), l5 = _mm512_add_epi32(l3, l2);
        const __m512i l6 = _mm512_add_epi32(l5, l), l7 = _mm512_add_epi32(l6, l), l8 = _mm512_add_epi32(l7, l);
        const __m512i l9 = _mm512_add_epi32(l8, l), l10 = _mm512_add_epi32(l5, l5);
        __m512i least = l10;
        least = _mm512_mask_sub_epi32(least, _mm512_cmpgt_epi32_mask(a, l2), least, l);
        least = _mm512_mask_sub_epi32(least, _mm512_cmpgt_epi32_mask(a, l5), least, l);
        least = _mm512_mask_sub_epi32(least, _mm512_cmpgt_epi32_mask(a, l6), least, l);
        least = _mm512_mask_sub_epi32(least, _mm512_cmpgt_epi32_mask(a, l7), least, l);
        least = _mm512_mask_sub_epi32(least, _mm512_cmpgt_epi32_mask(a, l8), least, l);
        least = _mm512_mask_sub_epi32(least, _mm512_cmpgt_epi32_mask(a, l9), least, l3);
        least = _mm512_mask_sub_epi32(least, _mm512_cmpgt_epi32_mask(a, l10), least, l2);
        return uint64_t(_mm512_cmpgt_epi32_mask(b, least));
    }
};

}  // namespace

Verdict detectAvx512(const Layout& layout, Figures& figures) noexcept { return detect<Avx512>(layout, figures); }

}  // namespace olm::detector
