// Reading grey frames from image files and writing colour pictures, for the
// detect tool and its tests. Plain functions; any thread may call them.
#ifndef OLM_IMAGE_FILES_H
#define OLM_IMAGE_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace olm::tools {

struct GreyImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;  // width * height bytes, row by row
};

// Reads a binary (P5) or ASCII (P2) PGM of at most 8 bits per sample, or a
// PNG (grey, or colour converted to grey; 16-bit samples reduced to 8), chosen
// by the file's first bytes. PGM samples are taken as they are. On failure
// returns false and puts the reason, one short phrase, into error.
bool readGreyImage(const std::string& path, GreyImage& image, std::string& error);

// Writes an 8-bit RGB PNG of width * height * 3 bytes.
bool writeRgbPng(const std::string& path, int32_t width, int32_t height,
                 const std::vector<uint8_t>& rgb, std::string& error);

}  // namespace olm::tools

#endif
