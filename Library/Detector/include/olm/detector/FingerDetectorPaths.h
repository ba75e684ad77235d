// The code paths of the finger-presence analysis. The same analysis is built
// once per instruction set; the one for this processor is chosen at the first
// call and used by isFingerPresent and analyseFinger. Every path gives the
// same answers; tests and benchmarks run each one by name.
//
// Pure functions, like the rest of the detector: any thread may call them.
#ifndef OLM_FINGER_DETECTOR_PATHS_H
#define OLM_FINGER_DETECTOR_PATHS_H

#include <olm/detector/FingerDetector.h>

namespace olm {

enum class VectorPath {
    Portable,  // plain C++, for any processor
    Sse2,      // 16-byte vectors, every x86-64 processor
    Avx2,      // 32-byte vectors
    Avx512,    // 64-byte vectors (AVX-512 F and BW)
};

constexpr VectorPath ALL_VECTOR_PATHS[] = {VectorPath::Portable, VectorPath::Sse2, VectorPath::Avx2,
                                           VectorPath::Avx512};

// Whether this build has the path and this processor can run it.
bool vectorPathAvailable(VectorPath path) noexcept;
// The path isFingerPresent and analyseFinger take on this processor.
VectorPath chosenVectorPath() noexcept;
// "portable", "sse2", "avx2", "avx512".
const char* vectorPathName(VectorPath path) noexcept;

// isFingerPresent and analyseFinger on the given path, which must be
// available (an unavailable one is answered like a frame whose memory cannot
// be had: no finger, Outcome::OutOfMemory).
bool isFingerPresentOn(VectorPath path, const ImageRecord& record) noexcept;
FingerAnalysis analyseFingerOn(VectorPath path, const ImageRecord& record, bool withMasks) noexcept;

}  // namespace olm

#endif
