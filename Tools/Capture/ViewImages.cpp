/*
 * Converts 8-bit grey frames to and from image files held in memory, and fits a frame to another
 * size without scaling it. An upload is recognised by its first bytes: PGM goes to the parser
 * written here, PNG to stb. Both fill a GreyFrame with one byte per pixel, row after row without
 * padding, and both report a refusal as false with the cause in the error string.
 */
#include "ViewImages.h"

#include <algorithm>
#include <cctype>
#include <cstring>

// stb's functions stay private to this file (static), so that no other
// user of stb in the program meets them at link time.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS 4096
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace olm::capture {

// decodePgm checks MAX_UPLOAD_SIDE itself while stb checks its own macro for PNG, so the two must
// change together.
static_assert(MAX_UPLOAD_SIDE == STBI_MAX_DIMENSIONS, "the decoder refuses what the upload limit refuses");

namespace {

// stb hands over the encoded file through this callback; appending keeps the bytes in order if
// they come in several pieces.
void appendBytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
}

// PGM, binary (P5) or ASCII (P2), read here rather than by stb, which
// takes a binary file cut short for a whole one.
bool decodePgm(const std::string& bytes, GreyFrame& frame, std::string& error) {
    // Starts behind the two-byte magic, which decodeUpload has already checked.
    size_t at = 2;
    auto skip = [&] {
        for (;;) {
            while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
            if (at < bytes.size() && bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n') ++at;
                // Further blanks or another comment line may follow a comment, so look again.
                continue;
            }
            return;
        }
    };
    // The cap is tested after each digit, so the value stops growing long before a long could
    // overflow.
    auto number = [&](long& value) {
        skip();
        if (at >= bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[at]))) return false;
        value = 0;
        while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at]))) {
            value = value * 10 + (bytes[at++] - '0');
            if (value > 1000000) return false;
        }
        return true;
    };
    long width = 0, height = 0, maxValue = 0;
    if (!number(width) || !number(height) || !number(maxValue) || width <= 0 || height <= 0 || maxValue <= 0) {
        error = "not a valid PGM header";
        return false;
    }
    if (width > MAX_UPLOAD_SIDE || height > MAX_UPLOAD_SIDE) {
        error = "image larger than " + std::to_string(MAX_UPLOAD_SIDE) + " pixels in one direction";
        return false;
    }
    if (maxValue > 255) {
        error = "PGM samples of more than 8 bits";
        return false;
    }
    frame.width = int32_t(width);
    frame.height = int32_t(height);
    // At most 4096 * 4096 = 16777216 bytes, since both sides were checked above.
    const size_t count = size_t(width) * size_t(height);
    if (bytes[1] == '5') {
        // One whitespace byte ends the header; the samples follow.
        if (at >= bytes.size() || bytes.size() - at - 1 < count) {
            error = "PGM pixel data ends before " + std::to_string(count) + " samples";
            return false;
        }
        // For "P5 4 2 255" and a newline, at is 10, the samples start at 11 and the upload needs
        // at least 19 bytes.
        const uint8_t* samples = reinterpret_cast<const uint8_t*>(bytes.data()) + at + 1;
        frame.pixels.assign(samples, samples + count);
        return true;
    }
    frame.pixels.assign(count, 0);
    for (uint8_t& pixel : frame.pixels) {
        long value = 0;
        // A minus sign is not a digit, so number refuses negatives; with maxValue at most 255 the
        // cast below loses nothing.
        if (!number(value) || value > maxValue) {
            error = "PGM pixel data short or out of range";
            return false;
        }
        pixel = uint8_t(value);
    }
    return true;
}

}  // namespace

std::string encodeGreyPng(const uint8_t* pixels, int32_t width, int32_t height) {
    std::string png;
    if (pixels == nullptr || width <= 0 || height <= 0) return png;
    // The last argument is the row stride: width bytes, as rows have no padding. An empty string
    // means failure.
    if (stbi_write_png_to_func(appendBytes, &png, width, height, 1, pixels, width) == 0) png.clear();
    return png;
}

bool decodeUpload(const std::string& bytes, GreyFrame& frame, std::string& error) {
    static const char PNG_SIGNATURE[] = "\x89PNG\r\n\x1a\n";
    const bool png = bytes.size() >= 8 && std::memcmp(bytes.data(), PNG_SIGNATURE, 8) == 0;
    const bool pgm = bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '2');
    if (!png && !pgm) {
        error = bytes.empty() ? "empty upload" : "not a PGM or PNG image";
        return false;
    }
    if (pgm) return decodePgm(bytes, frame, error);
    int width = 0, height = 0, channels = 0;
    // The final 1 makes stb convert colour or alpha images to one grey channel, so the result
    // holds width * height bytes.
    stbi_uc* decoded = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()),
                                             &width, &height, &channels, 1);
    if (decoded == nullptr) {
        const char* reason = stbi_failure_reason();
        error = std::string("unreadable PNG") + (reason != nullptr ? std::string(": ") + reason : "");
        return false;
    }
    frame.width = width;
    frame.height = height;
    frame.pixels.assign(decoded, decoded + size_t(width) * size_t(height));
    stbi_image_free(decoded);
    return true;
}

// Centres the frame on a white canvas, cropping what sticks out. An empty or negative size gives
// no pixels.
GreyFrame fitFrame(const GreyFrame& frame, int32_t width, int32_t height) {
    GreyFrame fitted;
    fitted.width = width;
    fitted.height = height;
    fitted.pixels.assign(size_t(std::max(width, 0)) * size_t(std::max(height, 0)), 255);
    // Width 100 with a frame of 60 gives offset 20, so columns 20 to 79 are filled; a frame of 140
    // gives -20, so its columns 20 to 119 are kept.
    const int32_t offsetX = (width - frame.width) / 2, offsetY = (height - frame.height) / 2;
    for (int32_t y = 0; y < height; ++y) {
        const int32_t sy = y - offsetY;
        if (sy < 0 || sy >= frame.height) continue;
        for (int32_t x = 0; x < width; ++x) {
            const int32_t sx = x - offsetX;
            if (sx < 0 || sx >= frame.width) continue;
            fitted.pixels[size_t(y) * size_t(width) + size_t(x)] =
                frame.pixels[size_t(sy) * size_t(frame.width) + size_t(sx)];
        }
    }
    return fitted;
}

}  // namespace olm::capture
