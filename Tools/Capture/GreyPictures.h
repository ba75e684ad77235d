// Writing captured grey images as PNG or PGM files. Plain functions; any
// thread may call them. (Reading image files is olm-detect's ImageFiles.h.)
#ifndef OLM_CAPTURE_GREY_PICTURES_H
#define OLM_CAPTURE_GREY_PICTURES_H

#include <olm/host/Plugin.h>

#include <string>

namespace olm::capture {

// True when the path names a PGM file (ends in .pgm, in any case); every
// other path is written as PNG.
bool isPgmPath(const std::string& path);

// Writes an 8-bit grey PNG carrying the image's resolution (pHYs), or a
// binary PGM (P5) with the resolution in a comment, chosen by isPgmPath. On
// failure returns false and puts the reason, one short phrase, into error.
bool writeGreyPicture(const std::string& path, const olm::host::Image& image, std::string& error);

}  // namespace olm::capture

#endif
