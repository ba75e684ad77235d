// Compiled with -mavx2 on x86 and called only where the detector's AVX2
// build runs; plain C++ elsewhere.
#include "Floor.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

uint8_t readFrameWriteHalf(const uint8_t* frame, int32_t width, int32_t height, uint8_t* half) noexcept {
    const int32_t w = width / 2, h = height / 2;
    uint8_t seen = 0;
#if defined(__AVX2__)
    __m256i any = _mm256_setzero_si256();
    const __m256i low = _mm256_set1_epi16(0xff);
#endif
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* even = frame + int64_t(2 * y) * width;
        const uint8_t* odd = even + width;
        uint8_t* out = half + int64_t(y) * w;
        int32_t x = 0;
#if defined(__AVX2__)
        // 32 output columns from 64 columns of each source row.
        auto columns = [&](int32_t at) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(even + 2 * at));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(even + 2 * at + 32));
            any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd + 2 * at)));
            any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd + 2 * at + 32)));
            const __m256i packed = _mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), _mm256_permute4x64_epi64(packed, 0xd8));
        };
        for (; x + 32 <= w; x += 32) columns(x);
        if (x < w && w >= 32) {  // the last columns as one more vector, overlapping the one before
            columns(w - 32);
            x = w;
        }
#endif
        for (; x < w; ++x) {
            out[x] = even[2 * x];
            seen |= odd[2 * x] | odd[2 * x + 1];
        }
    }
#if defined(__AVX2__)
    alignas(32) uint8_t lanes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), any);
    for (uint8_t v : lanes) seen |= v;
#endif
    return seen;
}
