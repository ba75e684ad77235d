/*
 * Turns PGM or PNG bytes into rows of one grey byte per pixel, and pixel rows back into PNG. A
 * path is read whole into memory and handed to decodeGreyImage, which picks a decoder by the
 * leading bytes, so files and uploads take the same route. Both decoders compare the frame's size
 * with the pixel limit before they allocate. Failures come back as false with a reason in error,
 * and the image counts only when the result is true. Nothing is kept between calls.
 */
#include "ImageFiles.h"

#include <png.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace olm::tools {

namespace {

// Cursor over a PGM file's bytes.
struct PgmCursor {
    // Borrowed, not copied: the vector has to outlive the cursor.
    const std::vector<uint8_t>& bytes;
    size_t pos = 0;

    // Skips whitespace and '#' comments (which run to the end of the line).
    void skipSpace() {
        while (pos < bytes.size()) {
            // The inner loop stops on the line end itself, which the next turn then skips as
            // whitespace.
            if (bytes[pos] == '#') {
                while (pos < bytes.size() && bytes[pos] != '\n' && bytes[pos] != '\r') ++pos;
            } else if (std::isspace(bytes[pos])) {
                ++pos;
            } else {
                break;
            }
        }
    }
    // Reads one unsigned decimal number; false when none is there or it is too large.
    bool number(int64_t& value) {
        // Skipping first lets successive calls walk through the header, and later the ASCII
        // samples. The byte that ends a number is left unread.
        skipSpace();
        if (pos >= bytes.size() || !std::isdigit(bytes[pos])) return false;
        value = 0;
        while (pos < bytes.size() && std::isdigit(bytes[pos])) {
            value = value * 10 + (bytes[pos++] - '0');
            // Tested after each digit, so value is at most 2^31 before it is multiplied by ten and
            // cannot overflow however many digits follow.
            if (value > (int64_t(1) << 31)) return false;
        }
        return true;
    }
};

bool readPgm(const std::vector<uint8_t>& bytes, int64_t maxPixels, GreyImage& image, std::string& error) {
    // The caller has already checked that there are two bytes and that they are P5 or P2; the
    // cursor starts just behind them.
    const bool binary = bytes[1] == '5';
    PgmCursor in{bytes, 2};
    int64_t width = 0, height = 0, maxValue = 0;
    if (!in.number(width) || !in.number(height) || !in.number(maxValue)) {
        error = "malformed PGM header";
        return false;
    }
    // number() caps each side at 2^31, so the product is at most 2^62 and fits. Under the default
    // limit of 2^28 pixels each side also fits the int32_t casts below.
    if (width <= 0 || height <= 0 || width * height > maxPixels) {
        error = "unsupported PGM size " + std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    if (maxValue <= 0 || maxValue > 255) {
        error = "PGM maximum value " + std::to_string(maxValue) + " (only 8-bit samples are supported)";
        return false;
    }
    const size_t count = size_t(width * height);
    image.width = int32_t(width);
    image.height = int32_t(height);
    image.pixels.assign(count, 0);
    if (binary) {
        ++in.pos;  // the single whitespace character after the maximum value
        // If the header ends the file, pos is now one past the size; the first test catches that
        // before the unsigned subtraction could wrap. A 4 x 2 frame needs 8 bytes here: 7 are
        // refused, and bytes beyond the eighth are ignored.
        if (in.pos > bytes.size() || bytes.size() - in.pos < count) {
            error = "file ends before its " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
            return false;
        }
        std::memcpy(image.pixels.data(), bytes.data() + in.pos, count);
    } else {
        for (size_t i = 0; i < count; ++i) {
            int64_t v = 0;
            if (!in.number(v)) {
                error = "ASCII PGM ends or breaks off before pixel " + std::to_string(i);
                return false;
            }
            if (v > maxValue) {
                error = "ASCII PGM sample " + std::to_string(v) + " exceeds the maximum value";
                return false;
            }
            // Fits a byte, since v is at most maxValue and that is at most 255.
            image.pixels[i] = uint8_t(v);
        }
    }
    return true;
}

bool readPng(const std::vector<uint8_t>& bytes, int64_t maxPixels, GreyImage& image, std::string& error) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
        error = std::string("PNG: ") + png.message;
        return false;
    }
    // Only the header has been read so far. Returning here skips png_image_finish_read, so the
    // reader's state has to be released by hand.
    if (int64_t(png.width) * png.height > maxPixels) {
        png_image_free(&png);
        error = "unsupported PNG size " + std::to_string(png.width) + " x " + std::to_string(png.height);
        return false;
    }
    // Set before PNG_IMAGE_SIZE and the final read, which both go by it: one byte per pixel and no
    // alpha.
    png.format = PNG_FORMAT_GRAY;  // colour and 16-bit samples are converted by libpng
    image.width = int32_t(png.width);
    image.height = int32_t(png.height);
    image.pixels.assign(PNG_IMAGE_SIZE(png), 0);
    png_color background{255, 255, 255};  // transparent parts read as an empty, bright sensor
    if (png_image_finish_read(&png, &background, image.pixels.data(), 0, nullptr) == 0) {
        error = std::string("PNG: ") + png.message;
        png_image_free(&png);
        return false;
    }
    return true;
}

}  // namespace

bool readGreyImage(const std::string& path, GreyImage& image, std::string& error) {
    image = GreyImage{};
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        error = "read error";
        return false;
    }
    if (bytes.empty()) {
        error = "empty file";
        return false;
    }
    return decodeGreyImage(bytes, image, error);
}

bool decodeGreyImage(const std::vector<uint8_t>& bytes, GreyImage& image, std::string& error, int64_t maxPixels) {
    image = GreyImage{};
    static const uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), pngSignature, 8) == 0) return readPng(bytes, maxPixels, image, error);
    if (bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '2'))
        return readPgm(bytes, maxPixels, image, error);
    error = bytes.empty() ? "no data" : "not a PGM (P2, P5) or PNG file";
    return false;
}

bool encodeGreyPng(const GreyImage& image, std::vector<uint8_t>& png, std::string& error) {
    png_image header;
    std::memset(&header, 0, sizeof header);
    header.version = PNG_IMAGE_VERSION;
    header.width = png_uint_32(image.width);
    header.height = png_uint_32(image.height);
    header.format = PNG_FORMAT_GRAY;
    // libpng gets a bare pointer without a length, so a short buffer has to be refused here.
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() < size_t(image.width) * size_t(image.height)) {
        error = "no image to encode";
        return false;
    }
    png_alloc_size_t size = 0;
    // With a null buffer libpng only works out the size; the second call writes the bytes.
    if (png_image_write_to_memory(&header, nullptr, &size, 0, image.pixels.data(), 0, nullptr) == 0) {
        error = std::string("PNG: ") + header.message;
        return false;
    }
    png.resize(size);
    if (png_image_write_to_memory(&header, png.data(), &size, 0, image.pixels.data(), 0, nullptr) == 0) {
        error = std::string("PNG: ") + header.message;
        return false;
    }
    png.resize(size);
    return true;
}

// The caller must supply at least width * height * 3 bytes in rgb; the length is not checked here.
bool writeRgbPng(const std::string& path, int32_t width, int32_t height,
                 const std::vector<uint8_t>& rgb, std::string& error) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(width);
    png.height = png_uint_32(height);
    png.format = PNG_FORMAT_RGB;
    if (png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr) == 0) {
        error = std::string("PNG: ") + png.message;
        return false;
    }
    return true;
}

}  // namespace olm::tools
