// The reference finger-presence analysis: the plain sequence of steps on
// whole maps, each map allocated per call, as the analysis is defined. The
// shipped detector must give exactly its answers; tests and benchmarks
// compare the two.
//
// IntImage is a plain record that never releases its array; the step that
// allocates an array hands it to its caller, who releases it with
// releaseImage. Steps that allocate return an image with null pixels when the
// memory cannot be had. No step keeps state; any thread may call them.
#ifndef OLM_REFERENCE_DETECTOR_H
#define OLM_REFERENCE_DETECTOR_H

#include <olm/detector/FingerDetector.h>

#include <cstdint>

namespace olm::reference {

struct IntImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 1;       // carried along, never consulted
    int32_t* pixels = nullptr;  // width * height values, row by row
};

// An image of the given size; pixels null when the memory cannot be had.
IntImage allocateImage(int32_t width, int32_t height, bool zeroFilled) noexcept;
void releaseImage(IntImage& image) noexcept;

// Every second pixel of every second row, starting with the first.
IntImage halveImage(const IntImage& source) noexcept;

// 3 x 3 Sobel gradients of the interior; the outermost columns, then rows,
// copy their inner neighbours. Needs at least 3 x 3; fills all three maps.
void computeGradients(const IntImage& image, IntImage& gradX, IntImage& gradY, IntImage& gradMagSq) noexcept;

// Coherence (0..256) of the gradients in the 7 x 7 window around each pixel,
// cut off at the edges. Needs at least 7 x 7.
IntImage computeCoherence(const IntImage& image, const IntImage& gradX, const IntImage& gradY) noexcept;

// The coherence value of one window's sums of gradX^2, gradX*gradY, gradY^2.
int32_t coherenceValue(int32_t sumXX, int32_t sumXY, int32_t sumYY) noexcept;

// fingerMask: MARK_VALUE on the 3 x 3 block around every interior pixel whose
// gradient and coherence both pass their thresholds, 0 elsewhere.
IntImage markFingerPixels(const IntImage& half) noexcept;

// Keeps the mask's value on every 8-connected region of non-zero pixels of at
// least minArea pixels, 0 elsewhere. When largest is given, it receives the
// area of the largest region (0 for an empty mask).
IntImage removeSmallRegions(const IntImage& mask, int32_t minArea, int32_t* largest = nullptr) noexcept;

// 1 when the half-resolution image holds a finger, 0 otherwise (also when
// the working memory cannot be had). Needs at least 7 x 7.
int32_t analyseImage(const IntImage& half) noexcept;

// The entry as the readers call it, and the figures behind its answer, with
// the same answers for null pixels and sizes outside the analysed range as
// olm::isFingerPresent and olm::analyseFinger.
bool isFingerPresent(const ImageRecord& record) noexcept;
FingerAnalysis analyseFinger(const ImageRecord& record, bool withMasks) noexcept;

// 32-bit elements that one call holds at its peak, inside computeCoherence:
// the working image and eight half-resolution maps.
int64_t peakWorkingElements(int32_t width, int32_t height) noexcept;

}  // namespace olm::reference

#endif
