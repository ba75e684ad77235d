// The quality figures of an image as our programs write them in JSON lines:
// {"coverage":0.861,"contrast":18.9,...}, rounded to what the figures can
// tell. The figures come from the detector (olm/detector/Quality.h) or, the
// same record, from the host library (olm/host/Quality.h).
#ifndef OLM_TOOLS_QUALITY_RECORD_H
#define OLM_TOOLS_QUALITY_RECORD_H

#include <olm/detector/QualityFigures.h>

#include <cmath>

#include "JsonLines.h"

namespace olm::tools {

inline Record qualityRecord(const detector::QualityFigures& q) {
    // Divided by a power of ten last, so that the nearest double is written
    // (0.813, not 0.8130000000000001).
    const auto rounded = [](double value, double scale) { return std::round(value * scale) / scale; };
    Record fields;
    fields["coverage"] = rounded(q.coverage, 1000);
    fields["contrast"] = rounded(q.contrast, 10);
    fields["orientation_certainty"] = rounded(q.orientationCertainty, 1000);
    fields["ridge_period"] = rounded(q.ridgePeriod, 100);
    fields["centre_offset"] = rounded(q.centreOffset, 1000);
    fields["centre_offset_x"] = rounded(q.centreOffsetX, 1000);
    fields["centre_offset_y"] = rounded(q.centreOffsetY, 1000);
    return fields;
}

}  // namespace olm::tools

#endif
