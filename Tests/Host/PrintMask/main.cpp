// olm-print-mask: the area a print covers in a frame, drawn for the test data
// that the quality figures are checked against. Not part of any product.
//
//   olm-print-mask IN THRESHOLD OUT.png [PREVIEW.png]
//
// Each pixel's grey-level standard deviation over the 13 x 13 window around
// it is smoothed with a 17 x 17 box and compared with THRESHOLD (grey
// levels, chosen per frame by eye); of the pixels at or above it, the largest
// 8-connected region is kept and the holes in it filled. OUT is 255 inside
// the print and 0 outside; PREVIEW shows the frame with the area outside the
// mask tinted red, for checking the threshold by eye. Prints the mask's share
// of the frame.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ImageFiles.h"

namespace {

using olm::tools::GreyImage;

// Mean of values over the (2r+1)^2 window around each pixel, clipped at the
// frame's edges.
std::vector<double> boxMean(const std::vector<double>& values, int32_t width, int32_t height, int32_t r) {
    const size_t stride = size_t(width) + 1;
    std::vector<double> table(stride * (size_t(height) + 1), 0.0);
    for (int32_t y = 0; y < height; ++y) {
        double row = 0;
        for (int32_t x = 0; x < width; ++x) {
            row += values[size_t(y) * size_t(width) + size_t(x)];
            table[(size_t(y) + 1) * stride + size_t(x) + 1] = table[size_t(y) * stride + size_t(x) + 1] + row;
        }
    }
    std::vector<double> mean(values.size());
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const size_t t = size_t(std::max(0, y - r)), b = size_t(std::min(height, y + r + 1));
            const size_t l = size_t(std::max(0, x - r)), rr = size_t(std::min(width, x + r + 1));
            const double sum =
                table[b * stride + rr] - table[t * stride + rr] - table[b * stride + l] + table[t * stride + l];
            mean[size_t(y) * size_t(width) + size_t(x)] = sum / double((b - t) * (rr - l));
        }
    return mean;
}

// Labels the 8-connected regions of pixels equal to value; returns the label
// of each pixel (-1 elsewhere) and the size of each label.
std::vector<int> regions(const std::vector<uint8_t>& mask, int32_t width, int32_t height, uint8_t value,
                         std::vector<size_t>& sizes) {
    std::vector<int> label(mask.size(), -1);
    std::vector<size_t> stack;
    for (size_t start = 0; start < mask.size(); ++start) {
        if (mask[start] != value || label[start] >= 0) continue;
        const int id = int(sizes.size());
        sizes.push_back(0);
        stack.push_back(start);
        label[start] = id;
        while (!stack.empty()) {
            const size_t at = stack.back();
            stack.pop_back();
            ++sizes[size_t(id)];
            const int32_t x = int32_t(at % size_t(width)), y = int32_t(at / size_t(width));
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int32_t nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                    const size_t next = size_t(ny) * size_t(width) + size_t(nx);
                    if (mask[next] == value && label[next] < 0) {
                        label[next] = id;
                        stack.push_back(next);
                    }
                }
        }
    }
    return label;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: olm-print-mask IN THRESHOLD OUT.png [PREVIEW.png]\n");
        return 2;
    }
    GreyImage image;
    std::string error;
    if (!olm::tools::readGreyImage(argv[1], image, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    const double threshold = std::atof(argv[2]);
    const int32_t w = image.width, h = image.height;
    std::vector<double> grey(image.pixels.begin(), image.pixels.end()), square(grey.size());
    for (size_t i = 0; i < grey.size(); ++i) square[i] = grey[i] * grey[i];
    const std::vector<double> mean = boxMean(grey, w, h, 6), meanSq = boxMean(square, w, h, 6);
    std::vector<double> spread(grey.size());
    for (size_t i = 0; i < grey.size(); ++i) spread[i] = std::sqrt(std::max(0.0, meanSq[i] - mean[i] * mean[i]));
    const std::vector<double> smooth = boxMean(spread, w, h, 8);

    std::vector<uint8_t> mask(grey.size());
    for (size_t i = 0; i < grey.size(); ++i) mask[i] = smooth[i] >= threshold ? 255 : 0;
    // The largest region of print, then the holes in it: background regions
    // that do not touch the frame's edge.
    std::vector<size_t> sizes;
    std::vector<int> label = regions(mask, w, h, 255, sizes);
    const int largest = sizes.empty() ? -1 : int(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = label[i] == largest && largest >= 0 ? 255 : 0;
    sizes.clear();
    label = regions(mask, w, h, 0, sizes);
    std::vector<bool> touchesEdge(sizes.size(), false);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t at = size_t(y) * size_t(w) + size_t(x);
            if (label[at] >= 0 && (x == 0 || y == 0 || x == w - 1 || y == h - 1)) touchesEdge[size_t(label[at])] = true;
        }
    size_t inside = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        if (label[i] >= 0 && !touchesEdge[size_t(label[i])]) mask[i] = 255;
        inside += mask[i] != 0;
    }

    GreyImage out{w, h, mask, 0};
    if (!olm::tools::writeGreyImage(argv[3], out, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[3], error.c_str());
        return 1;
    }
    if (argc == 5) {
        std::vector<uint8_t> rgb(grey.size() * 3);
        for (size_t i = 0; i < grey.size(); ++i) {
            const uint8_t g = image.pixels[i];
            rgb[3 * i] = mask[i] ? g : uint8_t(std::min(255, g / 2 + 128));
            rgb[3 * i + 1] = mask[i] ? g : uint8_t(g / 2);
            rgb[3 * i + 2] = mask[i] ? g : uint8_t(g / 2);
        }
        if (!olm::tools::writeRgbPng(argv[4], w, h, rgb, error)) {
            std::fprintf(stderr, "%s: %s\n", argv[4], error.c_str());
            return 1;
        }
    }
    std::printf("%s: print over %.3f of the frame\n", argv[1], double(inside) / double(mask.size()));
    return 0;
}
