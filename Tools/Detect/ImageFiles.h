// Reading grey frames from image files (or their bytes in memory), writing
// colour pictures and encoding grey ones, for the tools and their tests. Plain functions; any thread may call them.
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

// Larger frames than this are refused rather than allocated.
constexpr int64_t MAX_IMAGE_PIXELS = int64_t(1) << 28;

// The same for a file's bytes held in memory (an upload, say), refusing
// frames of more than maxPixels before anything is allocated for them.
bool decodeGreyImage(const std::vector<uint8_t>& bytes, GreyImage& image, std::string& error,
                     int64_t maxPixels = MAX_IMAGE_PIXELS);

// An 8-bit grey PNG of the image, in memory.
bool encodeGreyPng(const GreyImage& image, std::vector<uint8_t>& png, std::string& error);

// Writes an 8-bit RGB PNG of width * height * 3 bytes.
bool writeRgbPng(const std::string& path, int32_t width, int32_t height,
                 const std::vector<uint8_t>& rgb, std::string& error);

}  // namespace olm::tools

#endif
