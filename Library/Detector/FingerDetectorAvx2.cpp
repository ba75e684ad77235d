// The analysis on 32-byte vectors (AVX2): sixteen 16-bit or eight 32-bit
// columns a step. Compiled with -mavx2 and run only where the processor has
// AVX2 (FingerDetector.cpp).
#include "FingerDetectorStream.h"

#include <immintrin.h>

namespace olm::detector {
namespace {

// Stateless. Unpacking and packing work within each 16-byte half; where
// columns must come out in order, the halves are rearranged first.
struct Avx2 {
    using I16 = __m256i;
    using I32 = __m256i;
    static constexpr int32_t N16 = 16, N32 = 8;

    static I16 halve(const uint8_t* p) {
        return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_set1_epi16(0xff));
    }
    static I16 load16(const int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    static I16 loadu16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store16(int16_t* p, I16 v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
    static I16 set16(int16_t v) { return _mm256_set1_epi16(v); }
    static I16 add16(I16 a, I16 b) { return _mm256_add_epi16(a, b); }
    static I16 sub16(I16 a, I16 b) { return _mm256_sub_epi16(a, b); }
    static I16 min16(I16 a, I16 b) { return _mm256_min_epi16(a, b); }
    static I16 max16(I16 a, I16 b) { return _mm256_max_epi16(a, b); }
    static I16 and16(I16 a, I16 b) { return _mm256_and_si256(a, b); }
    static I16 or16(I16 a, I16 b) { return _mm256_or_si256(a, b); }
    static I16 andnot16(I16 a, I16 b) { return _mm256_andnot_si256(a, b); }
    // The least of lo's lanes and the largest of hi's (values 0..32767),
    // each by one unsigned minimum search over eight lanes.
    static void minMax(I16 lo, I16 hi, int16_t* least, int16_t* largest) {
        const __m128i l = _mm_min_epi16(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
        const __m128i h = _mm_max_epi16(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
        *least = int16_t(_mm_cvtsi128_si32(_mm_minpos_epu16(l)) & 0xffff);
        *largest =
            int16_t(0x7fff - (_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(h, _mm_set1_epi16(0x7fff)))) & 0xffff));
    }
    // Unpacking and then packing within each half leaves the columns in
    // order; the byte mask has each column twice per half.
    static uint64_t strongBits(I16 gx, I16 gy) {
        const __m256i lo = _mm256_unpacklo_epi16(gx, gy), hi = _mm256_unpackhi_epi16(gx, gy);
        const __m256i sq = _mm256_packs_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi));
        const __m256i strong = _mm256_cmpgt_epi16(sq, _mm256_set1_epi16(int16_t(GRADIENT_SQ_THRESHOLD)));
        const uint32_t m = uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(strong, strong)));
        return uint64_t((m & 0xffu) | ((m >> 8) & 0xff00u));
    }
    // Quarters 0, 2, 1, 3, so that the low unpack holds columns 0..7 and the
    // high one 8..15.
    static void products(I16 gx, I16 gy, int32_t* l, int32_t* d, int32_t* e) {
        gx = _mm256_permute4x64_epi64(gx, 0xd8);
        gy = _mm256_permute4x64_epi64(gy, 0xd8);
        const __m256i ngy = _mm256_sub_epi16(_mm256_setzero_si256(), gy);
        const __m256i lo = _mm256_unpacklo_epi16(gx, gy), hi = _mm256_unpackhi_epi16(gx, gy);
        store32(l, _mm256_madd_epi16(lo, lo));
        store32(l + 8, _mm256_madd_epi16(hi, hi));
        store32(d, _mm256_madd_epi16(lo, _mm256_unpacklo_epi16(gx, ngy)));
        store32(d + 8, _mm256_madd_epi16(hi, _mm256_unpackhi_epi16(gx, ngy)));
        store32(e, _mm256_madd_epi16(lo, _mm256_unpacklo_epi16(gy, gx)));
        store32(e + 8, _mm256_madd_epi16(hi, _mm256_unpackhi_epi16(gy, gx)));
    }
    static I32 load32(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    static I32 loadu32(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store32(int32_t* p, I32 v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
    static I32 add32(I32 a, I32 b) { return _mm256_add_epi32(a, b); }
    static I32 sub32(I32 a, I32 b) { return _mm256_sub_epi32(a, b); }
    // passesCoherence, eight windows at once; A >= k l is A + 1 > k l.
    static uint64_t coherentBits(I32 l, I32 d, I32 e) {
        const __m256i one = _mm256_set1_epi32(1);
        const __m256i a = _mm256_add_epi32(_mm256_slli_epi32(_mm256_abs_epi32(d), 4), one);
        const __m256i b = _mm256_add_epi32(_mm256_slli_epi32(_mm256_abs_epi32(e), 4), one);
        const __m256i l2 = _mm256_add_epi32(l, l), l3 = _mm256_add_epi32(l2, l), l5 = _mm256_add_epi32(l3, l2);
        const __m256i l6 = _mm256_add_epi32(l5, l), l7 = _mm256_add_epi32(l6, l), l8 = _mm256_add_epi32(l7, l);
        const __m256i l9 = _mm256_add_epi32(l8, l), l10 = _mm256_add_epi32(l5, l5);
        __m256i least = l10;
        least = _mm256_sub_epi32(least, _mm256_and_si256(_mm256_cmpgt_epi32(a, l2), l));
        least = _mm256_sub_epi32(least, _mm256_and_si256(_mm256_cmpgt_epi32(a, l5), l));
        least = _mm256_sub_epi32(least, _mm256_and_si256(_mm256_cmpgt_epi32(a, l6), l));
        least = _mm256_sub_epi32(least, _mm256_and_si256(_mm256_cmpgt_epi32(a, l7), l));
        least = _mm256_sub_epi32(least, _mm256_and_si256(_mm256_cmpgt_epi32(a, l8), l));
        least = _mm256_sub_epi32(least, _mm256_and_si256(_mm256_cmpgt_epi32(a, l9), l3));
        least = _mm256_sub_epi32(least, _mm256_and_si256(_mm256_cmpgt_epi32(a, l10), l2));
        return uint64_t(uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(b, least)))));
    }
};

}  // namespace

Verdict detectAvx2(const Layout& layout, Figures& figures) noexcept { return detect<Avx2>(layout, figures); }

}  // namespace olm::detector
