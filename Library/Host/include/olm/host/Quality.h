// Quality figures of one fingerprint image, for a host that wants to tell a
// good capture from a poor one (or show why it is poor). Computed by the host,
// not by the plug-ins: any 8-bit grey frame will do. A plain function; any
// thread may call it.
//
// The figures, their constants and how a block is judged are described in
// olm/detector/QualityFigures.h, installed beside this header.
#ifndef OLM_HOST_QUALITY_H
#define OLM_HOST_QUALITY_H

#include <olm/detector/QualityFigures.h>
#include <olm/host/Export.h>

#include <cstdint>

namespace olm::host {

struct Image;

using detector::QUALITY_BLOCK;
using detector::QUALITY_MIN_CERTAINTY;
using detector::QUALITY_MIN_SPREAD;
using detector::QualityFigures;

// The figures of a frame of width * height bytes, row after row. Works in a
// buffer of four bytes a pixel.
OLM_HOST_EXPORT QualityFigures imageQuality(const uint8_t* pixels, int32_t width, int32_t height);
// The same for an image the host holds.
OLM_HOST_EXPORT QualityFigures imageQuality(const Image& image);

}  // namespace olm::host

#endif
