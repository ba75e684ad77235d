// Quality figures of one fingerprint image, for a program that wants to tell a
// good capture from a poor one (or show why it is poor): any 8-bit grey frame
// will do. A plain function; any thread may call it. The figures and how they
// are judged are described in QualityFigures.h.
#ifndef OLM_DETECTOR_QUALITY_H
#define OLM_DETECTOR_QUALITY_H

#include <olm/detector/QualityFigures.h>

#include <cstdint>

namespace olm::detector {

// The figures of a frame of width * height bytes, row after row. Works in a
// buffer of four bytes a pixel.
QualityFigures imageQuality(const uint8_t* pixels, int32_t width, int32_t height);

}  // namespace olm::detector

#endif
