// Images as the view server sends and receives them: grey frames and
// analysis masks encoded as PNG in memory, and uploaded PGM or PNG files
// decoded in memory and fitted to a sensor's geometry. Nothing touches a
// file. Plain functions; any thread may call them.
#ifndef OLM_CAPTURE_VIEW_IMAGES_H
#define OLM_CAPTURE_VIEW_IMAGES_H

#include <cstdint>
#include <string>

#include "ImageFiles.h"

namespace olm::capture {

// Uploads wider or higher are refused before they are decoded, so that a
// small compressed file cannot claim a huge frame.
constexpr int32_t MAX_UPLOAD_SIDE = 4096;

// An 8-bit grey PNG of width * height bytes, with the resolution (dots per
// inch) when it is given; empty on failure.
std::string encodeGreyPng(const uint8_t* pixels, int32_t width, int32_t height, int32_t resolution = 0);

// Decodes a binary or ASCII PGM, or a PNG (colour taken as grey), held in
// memory. On failure returns false and puts the reason, one short phrase,
// into error.
bool decodeUpload(const std::string& bytes, tools::GreyImage& frame, std::string& error);

// The frame cut or widened about its centre to width * height; new area is
// white, the colour of an empty sensor.
tools::GreyImage fitFrame(const tools::GreyImage& frame, int32_t width, int32_t height);

}  // namespace olm::capture

#endif
