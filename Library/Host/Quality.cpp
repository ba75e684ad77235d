#include <olm/detector/Quality.h>
#include <olm/host/Plugin.h>
#include <olm/host/Quality.h>

namespace olm::host {

QualityFigures imageQuality(const uint8_t* pixels, int32_t width, int32_t height) {
    return detector::imageQuality(pixels, width, height);
}

QualityFigures imageQuality(const Image& image) {
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() < size_t(image.width) * size_t(image.height))
        return QualityFigures{};
    return detector::imageQuality(image.pixels.data(), image.width, image.height);
}

}  // namespace olm::host
