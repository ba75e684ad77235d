/*
 * Converts between image files and grey pixels held in memory, and writes RGB pictures as PNG.
 * Input passes from readInput(), which bounds the file size, to decodeGreyImage(), which picks the
 * PGM or PNG reader by the leading bytes rather than by the file name. Output goes the other way:
 * the extension chooses the format, the whole file is built in a string, and writeEncoded() puts
 * it in place or sends it to standard output. Functions that can fail return false with the reason
 * in error, and a failed read leaves an empty image. checkImageOutput() lets a caller test a
 * destination before there is an image to write.
 */
#include "ImageFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <olm/platform/Program.h>

// stb's PNG reader and writer, private to this file. Reading works from
// memory only: the file is read here, within the size limit.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// stb refuses sides above 65536 by itself, in addition to the limit checked by sizeAccepted().
#define STBI_MAX_DIMENSIONS (1 << 16)
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace olm::tools {

namespace {

namespace fs = std::filesystem;

constexpr double METRES_PER_INCH = 0.0254;

// ---------------------------------------------------------------------------
// Reading

// Cursor over a PGM file's bytes.
struct PgmCursor {
    // A reference, not a copy: the string must outlive the cursor.
    const std::string& bytes;
    size_t pos = 0;

    // The bounds test comes first, so a position at or past the end simply answers false. The cast
    // matters because the character tests are undefined for negative values, which bytes above 127
    // would be where char is signed.
    bool at(size_t i, int (*test)(int)) const { return i < bytes.size() && test(static_cast<unsigned char>(bytes[i])); }
    // Skips whitespace and '#' comments (which run to the end of the line).
    void skipSpace() {
        // Loops because comments and whitespace may alternate. A comment stops at its line end,
        // which the next round then skips as whitespace.
        while (pos < bytes.size()) {
            if (bytes[pos] == '#') {
                while (pos < bytes.size() && bytes[pos] != '\n' && bytes[pos] != '\r') ++pos;
            } else if (at(pos, std::isspace)) {
                ++pos;
            } else {
                break;
            }
        }
    }
    // Reads one unsigned decimal number; false when none is there or it is too large.
    bool number(int64_t& value) {
        skipSpace();
        if (!at(pos, std::isdigit)) return false;
        value = 0;
        while (at(pos, std::isdigit)) {
            value = value * 10 + (bytes[pos++] - '0');
            // Checked after each digit, so the value is at most 2^31 before the next
            // multiplication by ten and cannot overflow 64 bits, however long the run of digits.
            if (value > (int64_t(1) << 31)) return false;
        }
        return true;
    }
};

// Both readers call this before allocating pixels, so a small file that claims a huge size costs
// no memory. The message quotes the general limits, or the caller's own when maxSide is tighter.
bool sizeAccepted(int64_t width, int64_t height, int32_t maxSide, const char* format, std::string& error) {
    if (width <= 0 || height <= 0 || width > maxSide || height > maxSide) {
        error = std::string("unsupported ") + format + " size " + std::to_string(width) + " x " +
                std::to_string(height) + " (" +
                (maxSide == MAX_IMAGE_SIDE
                     ? imageLimitsText()
                     : "at most " + std::to_string(maxSide) + " x " + std::to_string(maxSide) + " pixels") +
                ")";
        return false;
    }
    return true;
}

bool readPgm(const std::string& bytes, int32_t maxSide, GreyImage& image, std::string& error) {
    const bool binary = bytes[1] == '5';
    // Starts after the two format characters; the caller has checked that they are there.
    PgmCursor in{bytes, 2};
    int64_t width = 0, height = 0, maxValue = 0;
    if (!in.number(width) || !in.number(height) || !in.number(maxValue)) {
        error = "malformed PGM header";
        return false;
    }
    if (!sizeAccepted(width, height, maxSide, "PGM", error)) return false;
    // A larger maximum would mean two bytes per sample in the binary form, and the samples here
    // are single bytes.
    if (maxValue <= 0 || maxValue > 255) {
        error = "PGM maximum value " + std::to_string(maxValue) + " (only 8-bit samples are supported)";
        return false;
    }
    // Neither side exceeds a 32-bit maxSide, so the product fits in 64 bits.
    const size_t count = size_t(width * height);
    if (binary) {
        // Exactly one byte is skipped, not a run of whitespace: a first pixel of value 10 or 32
        // looks like whitespace and would be lost.
        ++in.pos;  // the single whitespace character after the maximum value
        // When the file ends right after the header, pos is now one past the size. Testing that
        // first keeps the unsigned subtraction from wrapping round to a huge number.
        if (in.pos > bytes.size() || bytes.size() - in.pos < count) {
            error = "file ends before its " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
            return false;
        }
    } else if ((bytes.size() - in.pos) / 2 + 1 < count) {
        // Each ASCII sample takes at least two bytes: refuse before allocating.
        error = "ASCII PGM ends before its " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
        return false;
    }
    image.width = int32_t(width);
    image.height = int32_t(height);
    image.pixels.assign(count, 0);
    if (binary) {
        std::memcpy(image.pixels.data(), bytes.data() + in.pos, count);
        return true;
    }
    // The length estimate above is slightly generous, so samples can still run out here: with 6
    // bytes left for 4 samples, 6 / 2 + 1 = 4 passes, though " 0 0 0" holds only three.
    for (size_t i = 0; i < count; ++i) {
        int64_t v = 0;
        if (!in.number(v)) {
            error = "ASCII PGM ends or breaks off before pixel " + std::to_string(i);
            return false;
        }
        // maxValue is at most 255, so a sample that passes fits the 8-bit pixel.
        if (v > maxValue) {
            error = "ASCII PGM sample " + std::to_string(v) + " exceeds the maximum value";
            return false;
        }
        image.pixels[i] = uint8_t(v);
    }
    return true;
}

struct StbFree {
    // Memory handed out by stb goes back through stb's own release function, on early returns as
    // well.
    void operator()(unsigned char* pixels) const { stbi_image_free(pixels); }
};

// Grey level of a colour, exact for equal red, green and blue.
uint8_t greyOf(int r, int g, int b) { return uint8_t((r * 77 + g * 150 + b * 29 + 128) >> 8); }
// A value seen through its alpha over white: transparent parts read as an
// empty, bright sensor.
int overWhite(int value, int alpha) { return (value * alpha + 255 * (255 - alpha) + 127) / 255; }

bool readPng(const std::string& bytes, int32_t maxSide, GreyImage& image, std::string& error) {
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = int(bytes.size());
    int width = 0, height = 0, channels = 0;
    // Reads only the header, so the size can be refused before the decoder allocates room for the
    // pixels.
    if (stbi_info_from_memory(data, length, &width, &height, &channels) == 0) {
        error = std::string("PNG: ") + stbi_failure_reason();
        return false;
    }
    if (!sizeAccepted(width, height, maxSide, "PNG", error)) return false;
    // The final 0 asks for the channels the file has, from 1 to 4. The loop below needs that
    // number both to choose a conversion and as its step.
    std::unique_ptr<unsigned char, StbFree> decoded(stbi_load_from_memory(data, length, &width, &height, &channels, 0));
    if (decoded == nullptr) {
        error = std::string("PNG: ") + stbi_failure_reason();
        return false;
    }
    const size_t count = size_t(width) * size_t(height);
    image.width = width;
    image.height = height;
    image.pixels.resize(count);
    const unsigned char* in = decoded.get();
    for (size_t i = 0; i < count; ++i, in += channels) {
        switch (channels) {
            case 1: image.pixels[i] = in[0]; break;
            // Grey with alpha. A fully transparent black pixel gives (0 + 255 * 255 + 127) / 255 =
            // 255, and a fully opaque one keeps its value.
            case 2: image.pixels[i] = uint8_t(overWhite(in[0], in[1])); break;
            // The weights add up to 256, so equal parts come through unchanged: for 200, (200 *
            // 256 + 128) >> 8 = 200.
            case 3: image.pixels[i] = greyOf(in[0], in[1], in[2]); break;
            default:
                // Each colour is laid over white before the mix to grey; the alpha itself is not
                // part of the result.
                image.pixels[i] = greyOf(overWhite(in[0], in[3]), overWhite(in[1], in[3]), overWhite(in[2], in[3]));
        }
    }
    return true;
}

// The file's bytes, refusing what is not a regular file or is too large.
bool readInput(const std::string& path, std::string& bytes, std::string& error) {
    std::error_code failure;
    // Follows symbolic links, so a link to an image is accepted. The kind of file is settled
    // before opening, since opening a pipe could wait for a writer without end.
    const fs::file_status status = fs::status(platform::fileSystemPath(path), failure);
    if (failure) {
        error = "cannot open: " + failure.message();
        return false;
    }
    if (fs::is_directory(status)) {
        error = "is a folder, not an image file";
        return false;
    }
    if (!fs::is_regular_file(status)) {
        error = "is not a regular file";
        return false;
    }
    std::ifstream file(platform::fileSystemPath(path), std::ios::binary);
    if (!file) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    // Read at most one byte past the limit: the size seen by status may change.
    bytes.resize(size_t(MAX_IMAGE_FILE_BYTES) + 1);
    file.read(bytes.data(), std::streamsize(bytes.size()));
    // Reaching the end early is the normal case and sets the stream's fail and end flags, so only
    // bad() counts as an error.
    if (file.bad()) {
        error = "read error";
        return false;
    }
    bytes.resize(size_t(file.gcount()));
    // The extra byte asked for is what tells a file of exactly the limit from a longer one.
    if (bytes.size() > MAX_IMAGE_FILE_BYTES) {
        error = "larger than the largest image file accepted (" + imageLimitsText() + ")";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Writing

uint32_t crc32(const std::string& bytes, size_t from, size_t to) {
    // The CRC-32 that PNG uses, over the bytes from "from" up to but not including "to", worked
    // out bit by bit without a table. That is enough for the few bytes of one chunk.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = from; i < to; ++i) {
        crc ^= static_cast<unsigned char>(bytes[i]);
        // The bracket on the right is all ones when the lowest bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void appendBigEndian(std::string& out, uint32_t value) {
    // PNG stores its numbers with the highest byte first: 9 becomes 00 00 00 09.
    for (int shift = 24; shift >= 0; shift -= 8) out += char((value >> shift) & 0xFF);
}

// The callback through which stb delivers the encoded file; context is the string that encodePng()
// passes. It appends, so that string must start out empty.
void collect(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
}

// A PNG of the pixels; with a resolution, a pHYs chunk follows the header.
bool encodePng(int32_t width, int32_t height, int channels, const uint8_t* pixels, int32_t resolution, std::string& png,
               std::string& error) {
    png.clear();
    if (stbi_write_png_to_func(collect, &png, width, height, channels, pixels, width * channels) == 0) {
        error = "PNG encoding failed";
        return false;
    }
    if (resolution <= 0) return true;
    // Signature (8 bytes), then IHDR: length, type, 13 bytes, CRC.
    constexpr size_t AFTER_HEADER = 8 + 4 + 4 + 13 + 4;
    // PNG counts pixels per metre: 500 dpi gives 500 / 0.0254 = 19685.04, stored as 19685.
    const auto perMetre = uint32_t(std::lround(resolution / METRES_PER_INCH));
    std::string chunk;
    // The length counts the data alone, two 4-byte numbers and the unit byte, without the type or
    // the CRC.
    appendBigEndian(chunk, 9);
    chunk += "pHYs";
    appendBigEndian(chunk, perMetre);
    appendBigEndian(chunk, perMetre);
    chunk += char(1);  // unit: the metre
    // Starts at 4 because the CRC covers the type and the data but not the length field.
    appendBigEndian(chunk, crc32(chunk, 4, chunk.size()));
    // PNG requires pHYs before the image data. Right after IHDR, at byte 33, meets that whatever
    // stb writes next.
    png.insert(AFTER_HEADER, chunk);
    return true;
}

// The file an output path names: the path itself, or for a symbolic link the
// file at the end of its chain (which need not exist yet). False with the
// reason, the path's own name first, when that is a folder or something
// other than a regular file, or the chain does not end.
bool outputTarget(const std::string& path, std::string& target, std::string& error) {
    fs::path at = platform::fileSystemPath(path);
    std::error_code failure;
    // symlink_status looks at the link itself, so the walk goes one link at a time and also works
    // when the last target does not exist yet.
    for (int hops = 0; fs::is_symlink(fs::symlink_status(at, failure)); ++hops) {
        const fs::path next = fs::read_symlink(at, failure);
        // Forty links are followed and one more is refused, which also ends a chain that leads
        // back to itself.
        if (failure || hops == 40) {
            error = "cannot write " + path + ": its symbolic links do not end in a file";
            return false;
        }
        // A relative target counts from the folder of its link, not from the working directory:
        // /a/b/link pointing to ../c.png leads to /a/b/../c.png.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    target = platform::utf8Path(at);
    const std::string shown = target == path ? path : path + " (a link to " + target + ")";
    // A file that does not exist yet passes both tests below, as it is neither a folder nor an
    // existing file of another kind.
    const fs::file_status status = fs::status(at, failure);
    if (fs::is_directory(status)) {
        error = "cannot write " + shown + ": it is a folder";
        return false;
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        error = "cannot write " + shown + ": it is not a regular file (a device, pipe or socket)";
        return false;
    }
    return true;
}

bool writeEncoded(const std::string& path, const std::string& bytes, std::string& error) {
    // "-" is dealt with before outputTarget(), which would take it for a file name.
    if (path == "-") return platform::writeStandardOutput(bytes, error);
    std::string target;
    if (!outputTarget(path, target, error)) return false;
    return platform::replaceFile(target, bytes, error);
}

std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    // A dot before the last separator belongs to a folder, so "out.d/image" has no extension. Both
    // kinds of slash count as separators.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
    std::string extension = path.substr(dot);
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

}  // namespace

std::string imageLimitsText() {
    return "at most " + std::to_string(MAX_IMAGE_FILE_BYTES >> 20) + " MiB and " + std::to_string(MAX_IMAGE_SIDE) +
           " x " + std::to_string(MAX_IMAGE_SIDE) + " pixels";
}

bool readGreyImage(const std::string& path, GreyImage& image, std::string& error) {
    // Cleared at once, because the returns for an unreadable or empty file never reach the
    // decoder.
    image = GreyImage{};
    std::string bytes;
    if (!readInput(path, bytes, error)) return false;
    if (bytes.empty()) {
        error = "empty file";
        return false;
    }
    return decodeGreyImage(bytes, image, error);
}

bool decodeGreyImage(const std::string& bytes, GreyImage& image, std::string& error, int32_t maxSide) {
    image = GreyImage{};
    static const char pngSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    bool read = false;
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), pngSignature, 8) == 0) {
        // A caller can tighten the limit but not raise it above MAX_IMAGE_SIDE.
        read = readPng(bytes, std::min(maxSide, MAX_IMAGE_SIDE), image, error);
    } else if (bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '2')) {
        read = readPgm(bytes, std::min(maxSide, MAX_IMAGE_SIDE), image, error);
    } else {
        error = bytes.empty() ? "no data" : "not a PGM (P2, P5) or PNG file";
    }
    // A reader can fail with the image half filled, as when an ASCII PGM breaks off among its
    // samples. Clearing it keeps callers from using partial pixels.
    if (!read) image = GreyImage{};
    return read;
}

bool encodeGreyPng(const GreyImage& image, std::string& png, std::string& error) {
    // stb receives a bare pointer and trusts the geometry, so a pixel buffer too short for it
    // would be read past its end.
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() != size_t(image.width) * size_t(image.height)) {
        error = "the image has no pixels or its size does not match its geometry";
        return false;
    }
    return encodePng(image.width, image.height, 1, image.pixels.data(), image.resolution, png, error);
}

bool imageFormatOf(const std::string& path, ImageFormat& format, std::string& error) {
    // Standard output has no extension to go by, so it gets PNG.
    if (path == "-") {
        format = ImageFormat::Png;
        return true;
    }
    const std::string extension = lowerExtension(path);
    if (extension == ".png") {
        format = ImageFormat::Png;
    } else if (extension == ".pgm") {
        format = ImageFormat::Pgm;
    } else {
        error = path.empty() ? std::string("no file name given")
                             : "\"" + path + "\" does not end in .png or .pgm (the formats written)";
        return false;
    }
    return true;
}

// Goes through the same format and link checks as the writing functions, then asks whether the
// folder takes files. Success is no promise, since the disk or the folder can change before the
// write.
bool checkImageOutput(const std::string& path, std::string& error) {
    ImageFormat format;
    if (!imageFormatOf(path, format, error)) return false;
    if (path == "-") return true;
    std::string target;
    if (!outputTarget(path, target, error)) return false;
    // The folder of the resolved target is tested, not that of the link, because the new file is
    // written there.
    const std::string folder = platform::utf8Path(platform::fileSystemPath(target).parent_path());
    // A bare name such as "a.png" has no parent part and means the working directory.
    const std::string shown = folder.empty() ? "." : folder;
    std::string reason;
    if (!platform::folderAcceptsFiles(shown, reason)) {
        error = "cannot write " + path + ": folder " + shown + " " + reason;
        return false;
    }
    return true;
}

bool writeGreyImage(const std::string& path, const GreyImage& image, std::string& error) {
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() != size_t(image.width) * size_t(image.height)) {
        error = "the image has no pixels or its size does not match its geometry";
        return false;
    }
    ImageFormat format;
    if (!imageFormatOf(path, format, error)) return false;
    std::string bytes;
    if (format == ImageFormat::Pgm) {
        // At 500 dpi, 640 x 480 pixels get the header "P5", "# 500 dpi", "640 480", "255", one
        // item to a line. The resolution is a comment because PGM has no field for it, and
        // PgmCursor skips it on reading.
        bytes = "P5\n";
        if (image.resolution > 0) bytes += "# " + std::to_string(image.resolution) + " dpi\n";
        bytes += std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
        bytes.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
    } else if (!encodePng(image.width, image.height, 1, image.pixels.data(), image.resolution, bytes, error)) {
        return false;
    }
    return writeEncoded(path, bytes, error);
}

bool writeRgbPng(const std::string& path, int32_t width, int32_t height, const std::vector<uint8_t>& rgb,
                 std::string& error) {
    // Three bytes per pixel, row by row without padding, as encodePng() takes its row length from
    // width * channels.
    if (width <= 0 || height <= 0 || rgb.size() != size_t(width) * size_t(height) * 3) {
        error = "the picture has no pixels or its size does not match its geometry";
        return false;
    }
    std::string bytes;
    // A resolution of 0 leaves out the pHYs chunk.
    if (!encodePng(width, height, 3, rgb.data(), 0, bytes, error)) return false;
    return writeEncoded(path, bytes, error);
}

}  // namespace olm::tools
