/*
 * Wraps the grey image codec for use in memory, reporting failure as an empty string or false, and
 * centres a frame on a canvas of another size by copying only the pixels where the two overlap.
 */
#include "ViewImages.h"

#include <algorithm>

namespace olm::capture {

std::string encodeGreyPng(const uint8_t* pixels, int32_t width, int32_t height, int32_t resolution) {
    if (pixels == nullptr || width <= 0 || height <= 0) return std::string();
    tools::GreyImage image;
    image.width = width;
    image.height = height;
    image.resolution = resolution;
    image.pixels.assign(pixels, pixels + size_t(width) * size_t(height));
    std::string png, error;
    // Cleared so that a failed encoding returns empty, whatever the encoder left in png.
    if (!tools::encodeGreyPng(image, png, error)) png.clear();
    return png;
}

bool decodeUpload(const std::string& bytes, tools::GreyImage& frame, std::string& error) {
    if (bytes.empty()) {
        error = "empty upload";
        return false;
    }
    return tools::decodeGreyImage(bytes, frame, error, MAX_UPLOAD_SIDE);
}

tools::GreyImage fitFrame(const tools::GreyImage& frame, int32_t width, int32_t height) {
    tools::GreyImage fitted;
    fitted.width = width;
    fitted.height = height;
    // Clamped because a negative side cast to size_t would become huge.
    fitted.pixels.assign(size_t(std::max(width, 0)) * size_t(std::max(height, 0)), 255);
    // Negative offsets crop: 400 columns into 300 give -50, keeping columns 50 to 349; 200 into
    // 300 give 50, leaving 50 white columns each side.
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
