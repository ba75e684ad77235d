// Fuzz input: width - 1, height - 1 (one byte each), then pixel bytes,
// repeated as far as the frame needs (none: a black frame). The shipped
// detector, on every code path this processor can run, must give the
// reference analysis's answers and figures exactly, and neither may touch
// memory outside its own.
#include <olm/detector/FingerDetector.h>
#include <olm/detector/FingerDetectorPaths.h>
#include "ReferenceDetector.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int32_t width = int32_t(data[0]) + 1, height = int32_t(data[1]) + 1;
    const uint8_t* bytes = data + 2;
    const size_t count = size - 2;
    std::vector<uint8_t> pixels(size_t(width) * size_t(height), 0);
    for (size_t i = 0; count > 0 && i < pixels.size(); ++i) pixels[i] = bytes[i % count];

    ImageRecord record{};
    record.width = width;
    record.height = height;
    record.channels = 1;
    record.size = width * height;
    record.pixels = pixels.data();

    const bool withMasks = count % 2 == 0;
    const bool expected = olm::reference::isFingerPresent(record);
    const olm::FingerAnalysis r = olm::reference::analyseFinger(record, withMasks);
    if (olm::isFingerPresent(record) != expected) std::abort();
    for (olm::VectorPath path : olm::ALL_VECTOR_PATHS) {
        if (!olm::vectorPathAvailable(path)) continue;
        const bool fast = olm::isFingerPresentOn(path, record);
        const olm::FingerAnalysis a = olm::analyseFingerOn(path, record, withMasks);
        if (fast != expected || a.outcome != r.outcome || a.finger != r.finger || a.finger != fast ||
            a.marked != r.marked || a.largest != r.largest || a.minArea != r.minArea || a.markedMask != r.markedMask ||
            a.regionMask != r.regionMask)
            std::abort();
    }
    return 0;
}
