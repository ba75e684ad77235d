// Finger-presence detection: decides from one 8-bit grey frame whether a
// finger lies on the sensor. Pure functions of their input; safe on any
// number of threads at once.
#ifndef OLM_FINGER_DETECTOR_H
#define OLM_FINGER_DETECTOR_H

#include <olm/CaptureInterface.h>

namespace olm {

// True when a finger lies on the sensor. Never throws; never writes the record.
bool isFingerPresent(const ImageRecord& record) noexcept;

}  // namespace olm

#endif
