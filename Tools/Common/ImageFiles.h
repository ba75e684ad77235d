// Image files of our programs, in one module: grey frames read from PGM and
// PNG files, grey frames written as PNG or PGM and colour pictures as PNG.
// PNG goes through stb (stb_image, stb_image_write). Inputs are read with
// size limits; outputs appear complete or not at all. Plain functions; any
// thread may call them.
#ifndef OLM_TOOLS_IMAGE_FILES_H
#define OLM_TOOLS_IMAGE_FILES_H

#include <olm/CaptureInterface.h>

#include <cstdint>
#include <string>
#include <vector>

namespace olm::tools {

struct GreyImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;  // width * height bytes, row by row
    int32_t resolution = 0;       // dots per inch written with the image; 0: none
};

// The image as the plug-ins' record of it, for the finger-presence
// analysis; it points into image's pixels.
inline ImageRecord imageRecordOf(GreyImage& image) {
    ImageRecord record{};
    record.width = image.width;
    record.height = image.height;
    record.resolution = image.resolution;
    record.channels = 1;
    record.size = int32_t(image.pixels.size());
    record.pixels = image.pixels.data();
    return record;
}

// Inputs larger than these are refused before they are read or decoded.
constexpr uint64_t MAX_IMAGE_FILE_BYTES = uint64_t(64) << 20;  // 64 MiB
constexpr int32_t MAX_IMAGE_SIDE = 8192;                       // pixels of width, and of height
// The limits as the messages state them.
std::string imageLimitsText();

// Reads a binary (P5) or ASCII (P2) PGM of at most 8 bits per sample, or a
// PNG (grey, or colour converted to grey, transparent parts taken as white;
// 16-bit samples reduced to 8), chosen by the file's first bytes. PGM samples
// are taken as they are. Only regular files are read. On failure returns
// false and puts the reason, one short phrase, into error.
bool readGreyImage(const std::string& path, GreyImage& image, std::string& error);

// The same for a file's bytes held in memory (an upload, say), refusing
// frames wider or higher than maxSide (never more than MAX_IMAGE_SIDE) before
// anything is allocated for them.
bool decodeGreyImage(const std::string& bytes, GreyImage& image, std::string& error, int32_t maxSide = MAX_IMAGE_SIDE);

// An 8-bit grey PNG of the image (with its resolution, if any), in memory.
bool encodeGreyPng(const GreyImage& image, std::string& png, std::string& error);

enum class ImageFormat { Png, Pgm };

// The format a path is written in: ".png" or ".pgm", in any case; "-" is
// standard output, written as PNG. False with the reason for any other name.
bool imageFormatOf(const std::string& path, ImageFormat& format, std::string& error);

// Whether an image can be written to path: a known format, a name that is
// not a folder, a device, a pipe or a socket, and a folder that exists and
// takes new files (always true for "-"). For checking a command line before
// any work is done. A symbolic link is judged, and written, by the file it
// leads to.
bool checkImageOutput(const std::string& path, std::string& error);

// Writes an 8-bit grey PNG (with the resolution in its pHYs chunk) or a binary
// PGM (with the resolution in a comment), chosen by imageFormatOf. The file
// appears only once it is complete; a failure leaves nothing behind. Through
// a symbolic link the file it leads to is replaced and the link stays.
bool writeGreyImage(const std::string& path, const GreyImage& image, std::string& error);

// Writes an 8-bit RGB PNG of width * height * 3 bytes, in the same way.
bool writeRgbPng(const std::string& path, int32_t width, int32_t height, const std::vector<uint8_t>& rgb,
                 std::string& error);

}  // namespace olm::tools

#endif
