#include "FingerDetector.h"

namespace olm {

// Placeholder until the analysis lands: any non-uniform frame counts as a finger.
bool isFingerPresent(const ImageRecord& record) noexcept {
    if (record.pixels == nullptr) return true;
    if (record.width <= 0 || record.height <= 0) return false;
    const int64_t n = int64_t(record.width) * record.height;
    for (int64_t i = 1; i < n; ++i)
        if (record.pixels[i] != record.pixels[0]) return true;
    return false;
}

}  // namespace olm
