// The detector as compiled at -O2 (DetectorO2.cpp and the detector's
// sources, built under the namespace olm_o2), for the benchmark.
#ifndef OLM_DETECTOR_O2_H
#define OLM_DETECTOR_O2_H

#include <olm/CaptureInterface.h>

// path: an olm::VectorPath as a number. Same answers as the -O3 build.
bool detectorO2IsFingerPresent(int path, const ImageRecord& record) noexcept;
bool detectorO2AnalyseFinger(int path, const ImageRecord& record) noexcept;

#endif
