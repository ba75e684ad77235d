// Compiled with olm defined as olm_o2, like the detector's sources beside it
// in this library.
#include "DetectorO2.h"

#include <olm/detector/FingerDetectorPaths.h>

bool detectorO2IsFingerPresent(int path, const ImageRecord& record) noexcept {
    return olm::isFingerPresentOn(static_cast<olm::VectorPath>(path), record);
}

bool detectorO2AnalyseFinger(int path, const ImageRecord& record) noexcept {
    return olm::analyseFingerOn(static_cast<olm::VectorPath>(path), record, false).finger;
}
