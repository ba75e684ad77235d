/*
 * Writes one 8-bit grey image to a file as PNG or binary PGM. writeGreyPicture checks the
 * geometry, opens the file, lets isPgmPath choose the encoder, and closes the file before it
 * reports success, since buffered bytes may fail only then. The encoders write to the open FILE
 * but leave closing it to OutputFile, which owns it.
 */
#include "GreyPictures.h"

#include <png.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace olm::capture {

namespace {

constexpr double METRES_PER_INCH = 0.0254;

// Closes a FILE when the writer returns, by any path.
class OutputFile {
public:
    explicit OutputFile(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {}
    ~OutputFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    FILE* get() const { return file_; }
    // Closes the file and tells whether everything reached it.
    bool close() {
        FILE* file = file_;
        // Cleared before the close, so that the destructor does not close the same FILE twice. The
        // file must be open here.
        file_ = nullptr;
        return std::fclose(file) == 0;
    }

private:
    FILE* file_;
};

bool writePgm(FILE* file, const olm::host::Image& image) {
    std::fprintf(file, "P5\n# %d dpi\n%d %d\n255\n", image.resolution, image.width, image.height);
    return std::fwrite(image.pixels.data(), 1, image.pixels.size(), file) == image.pixels.size();
}

// libpng reports errors by longjmp: nothing with a destructor lives in this
// frame, and the row pointers come from the caller.
bool writePng(FILE* file, const olm::host::Image& image, png_bytep* rows, std::string& error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        error = "out of memory";
        return false;
    }
    // A libpng error in any call below comes back here with a non-zero value, so this must stand
    // before them.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "PNG encoding failed";
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.resolution > 0) {
        // pHYs counts pixels per metre: 500 dpi / 0.0254 = 19685.04, stored as 19685.
        const auto perMetre = png_uint_32(std::lround(image.resolution / METRES_PER_INCH));
        png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool isPgmPath(const std::string& path) {
    // Keeps size() - 4 from wrapping round on shorter paths.
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".pgm";
}

bool writeGreyPicture(const std::string& path, const olm::host::Image& image, std::string& error) {
    // Tested before the file is opened, so a rejected image leaves an existing file untouched. The
    // sign tests come first because a negative value would turn huge as size_t.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != size_t(image.width) * size_t(image.height)) {
        error = "the image has no pixels or its size does not match its geometry";
        return false;
    }
    OutputFile file(path);
    if (file.get() == nullptr) {
        error = std::string("cannot create: ") + std::strerror(errno);
        return false;
    }
    bool written;
    if (isPgmPath(path)) {
        written = writePgm(file.get(), image);
        if (!written) error = std::string("write failed: ") + std::strerror(errno);
    } else {
        std::vector<png_bytep> rows(size_t(image.height));
        // Rows lie packed without padding: at width 300, row 2 starts at byte 600.
        for (size_t y = 0; y < rows.size(); ++y)
            rows[y] = const_cast<png_bytep>(image.pixels.data() + y * size_t(image.width));
        written = writePng(file.get(), image, rows.data(), error);
    }
    // close() runs even after a failed write; the test of written then keeps the encoder's error
    // from being overwritten.
    if (!file.close() && written) {
        error = std::string("write failed: ") + std::strerror(errno);
        written = false;
    }
    return written;
}

}  // namespace olm::capture
