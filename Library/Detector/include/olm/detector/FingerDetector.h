// Finger-presence detection: decides from one 8-bit grey frame whether a
// finger lies on the sensor.
//
// A finger shows as a large area of ridges: pixels whose gradient is strong
// and points the same way as the gradients around them. The analysis works on
// a half-resolution copy of the frame, marks every pixel that passes both
// tests together with its eight neighbours, and answers "finger" when one
// 8-connected region of marked pixels covers at least a fifteenth of the
// half-resolution image.
//
// Every function here is a pure function of its arguments: no shared or
// static data, so any number of threads may call them at once.
#ifndef OLM_FINGER_DETECTOR_H
#define OLM_FINGER_DETECTOR_H

#include <olm/CaptureInterface.h>

#include <cstdint>
#include <vector>

namespace olm {

// A pixel can be marked only if gradX^2 + gradY^2 is strictly greater (165^2).
constexpr int32_t GRADIENT_SQ_THRESHOLD = 27225;
// ... and only if its coherence (0..256) is strictly greater.
constexpr int32_t COHERENCE_THRESHOLD = 84;
// Value of a marked pixel in the masks.
constexpr int32_t MARK_VALUE = 255;
// Minimum region area = (w * h) / MIN_AREA_DIVISOR of the half-resolution image.
constexpr int32_t MIN_AREA_DIVISOR = 15;
// Radius of the square window over which the coherence is formed.
constexpr int32_t WINDOW_RADIUS = 3;
// Smallest frame width and height that are analysed: the half-resolution
// image must hold one whole 7 x 7 window. Smaller frames count as no finger.
constexpr int32_t MIN_FRAME_SIZE = 4 * WINDOW_RADIUS + 2;

// 1 when the coherence value (16 (Sxx - Syy) / L)^2 + (32 Sxy / L)^2 of a
// window, with L = Sxx + Syy > 0 and both divisions truncating toward zero,
// exceeds COHERENCE_THRESHOLD; else 0. Takes the window's sums in the form the
// analysis keeps them: l = Sxx + Syy, d = Sxx - Syy and e = 2 Sxy.
//
// It needs no division. With A = |16 d| and B = |16 e| = |32 Sxy|, the
// quotients have magnitudes a = floor(A / l) and b = floor(B / l), and
// a >= k exactly when A >= k l. a^2 + b^2 reaches 85 exactly when b reaches
// the least b for its a: 10 for a <= 1, 9 for a = 2..4, then 8, 7, 6, 5 for
// a = 5..8, 2 for a = 9 and 0 from a = 10 on; as a multiple of l that is
// 10 l less one l for each of a >= 2, 5, 6, 7, 8, three for a >= 9 and two
// for a >= 10.
//
// Exact in 32-bit arithmetic for the sums of any 8-bit frame: a gradient is
// at most 1020 in magnitude and a window has 49 pixels, so l <= 49 * 2 * 1020^2
// = 101,959,200, A <= 16 * 49 * 1020^2 = 815,673,600, B <= 16 * l =
// 1,631,347,200 and every multiple k l formed (k <= 10) is at most
// 1,019,592,000, all below 2^31 - 1 = 2,147,483,647. Narrower integers cannot
// hold one window's sums (l alone needs 27 bits), so every path tests in
// 32-bit lanes. Branch-free.
constexpr int32_t MAX_WINDOW_L = 49 * 2 * 1020 * 1020;
static_assert(int64_t(16) * MAX_WINDOW_L < (int64_t(1) << 31) - 1 && int64_t(10) * MAX_WINDOW_L < (int64_t(1) << 31),
              "the coherence test fits 32-bit integers");
inline int32_t passesCoherence(int32_t l, int32_t d, int32_t e) {
    static_assert(COHERENCE_THRESHOLD == 84, "the staircase is that of a^2 + b^2 >= 85");
    const int32_t a = (d < 0 ? -d : d) * 16;
    const int32_t b = (e < 0 ? -e : e) * 16;
    const int32_t l2 = l + l, l3 = l2 + l, l5 = l3 + l2, l6 = l5 + l, l7 = l6 + l, l8 = l7 + l, l9 = l8 + l,
                  l10 = l5 + l5;
    const int32_t least = l10 - (a >= l2 ? l : 0) - (a >= l5 ? l : 0) - (a >= l6 ? l : 0) - (a >= l7 ? l : 0) -
                          (a >= l8 ? l : 0) - (a >= l9 ? l3 : 0) - (a >= l10 ? l2 : 0);
    return b >= least ? 1 : 0;
}

// The same test on the window sums of gradX^2, gradX*gradY and gradY^2.
inline int32_t exceedsCoherenceThreshold(int32_t sxx, int32_t sxy, int32_t syy) {
    return passesCoherence(sxx + syy, sxx - syy, 2 * sxy);
}

// True when a finger lies on the sensor. A record without pixels counts as a
// finger; a frame smaller than MIN_FRAME_SIZE in either direction, or one
// whose working memory cannot be had, counts as none. Reads width, height and
// width * height bytes of pixels; never writes the record, never throws.
bool isFingerPresent(const ImageRecord& record) noexcept;

// What the analysis of one frame found, for tools that show why a frame
// counts as a finger or not.
struct FingerAnalysis {
    enum class Outcome {
        Analysed,     // the figures below hold
        NoPixels,     // pixels is null: a finger, nothing analysed
        TooSmall,     // under MIN_FRAME_SIZE, or too large for the 32-bit analysis: no finger
        OutOfMemory,  // working memory could not be had: no finger
    };
    Outcome outcome = Outcome::Analysed;
    bool finger = false;  // the answer of isFingerPresent for the same record
    int32_t width = 0;    // half-resolution columns
    int32_t height = 0;   // half-resolution rows
    int32_t marked = 0;   // marked pixels of the half-resolution image
    int32_t largest = 0;  // area of the largest 8-connected marked region
    int32_t minArea = 0;  // area a region needs to count as a finger
    // Filled only when asked for: width * height entries, row by row;
    // 1 where a pixel is marked / lies in a region of at least minArea.
    std::vector<uint8_t> markedMask;
    std::vector<uint8_t> regionMask;
};

// Runs the same analysis as isFingerPresent and reports its figures (and, with
// withMasks, its masks). Never throws.
FingerAnalysis analyseFinger(const ImageRecord& record, bool withMasks) noexcept;

}  // namespace olm

#endif
