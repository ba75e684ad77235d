#include <olm/host/Plugin.h>
#include <olm/host/Quality.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace olm::host {

namespace {

// The ridge period is read from a grey profile across the ridges through the
// block's centre: PROFILE_LENGTH samples along the gradient direction, each
// the mean of PROFILE_WIDTH samples along the ridges. Periods outside
// MIN_PERIOD..MAX_PERIOD pixels (about 1.5 to 0.4 ridges per millimetre at
// 500 dpi) are taken as no period.
constexpr int PROFILE_LENGTH = 48;
constexpr int PROFILE_WIDTH = 12;
constexpr int MIN_PERIOD = 3;
constexpr int MAX_PERIOD = 24;
// A period counts only if the profile's autocorrelation at that lag reaches
// this share of its value at lag 0.
constexpr double MIN_PERIODICITY = 0.2;

struct Block {
    double sxx = 0, sxy = 0, syy = 0;  // sums of gx^2, gx*gy, gy^2
    double sum = 0, sumSq = 0;         // of the grey values
    int count = 0;
};

double bilinear(const uint8_t* pixels, int32_t width, int32_t height, double x, double y) {
    x = std::clamp(x, 0.0, double(width - 1));
    y = std::clamp(y, 0.0, double(height - 1));
    const int32_t x0 = std::min(int32_t(x), width - 2), y0 = std::min(int32_t(y), height - 2);
    const double fx = x - x0, fy = y - y0;
    const uint8_t* row = pixels + size_t(y0) * size_t(width) + size_t(x0);
    const double top = row[0] + fx * (row[1] - row[0]);
    const double bottom = row[width] + fx * (row[width + 1] - row[width]);
    return top + fy * (bottom - top);
}

// The ridge period around (cx, cy), where the gradient points at angle theta;
// 0 when the profile shows no clear period.
double ridgePeriodAt(const uint8_t* pixels, int32_t width, int32_t height, double cx, double cy, double theta) {
    const double nx = std::cos(theta), ny = std::sin(theta);  // across the ridges
    const double rx = -ny, ry = nx;                           // along them
    double profile[PROFILE_LENGTH];
    double mean = 0;
    for (int t = 0; t < PROFILE_LENGTH; ++t) {
        const double along = t - PROFILE_LENGTH / 2.0;
        double sum = 0;
        for (int s = 0; s < PROFILE_WIDTH; ++s) {
            const double across = s - PROFILE_WIDTH / 2.0;
            sum += bilinear(pixels, width, height, cx + along * nx + across * rx, cy + along * ny + across * ry);
        }
        profile[t] = sum / PROFILE_WIDTH;
        mean += profile[t];
    }
    mean /= PROFILE_LENGTH;
    for (double& value : profile) value -= mean;

    double correlation[MAX_PERIOD + 2] = {};
    for (int lag = 0; lag <= MAX_PERIOD + 1; ++lag) {
        double sum = 0;
        for (int t = 0; t + lag < PROFILE_LENGTH; ++t) sum += profile[t] * profile[t + lag];
        correlation[lag] = sum / (PROFILE_LENGTH - lag);
    }
    if (correlation[0] <= 0) return 0;
    // The first local maximum past the first trough, refined with a parabola
    // through it and its neighbours.
    int lag = 1;
    while (lag <= MAX_PERIOD && correlation[lag + 1] < correlation[lag]) ++lag;
    while (lag <= MAX_PERIOD && correlation[lag + 1] >= correlation[lag]) ++lag;
    if (lag < MIN_PERIOD || lag > MAX_PERIOD) return 0;
    if (correlation[lag] < MIN_PERIODICITY * correlation[0]) return 0;
    const double left = correlation[lag - 1], centre = correlation[lag], right = correlation[lag + 1];
    const double curvature = left - 2 * centre + right;
    const double shift = curvature < 0 ? 0.5 * (left - right) / curvature : 0.0;
    return lag + std::clamp(shift, -0.5, 0.5);
}

// How clearly gradients with these sums point one way: 0 for no preferred
// direction, 1 for all along one line.
double certaintyOf(double sxx, double sxy, double syy) {
    const double energy = sxx + syy;
    return energy > 0 ? std::hypot(sxx - syy, 2 * sxy) / energy : 0.0;
}

}  // namespace

QualityFigures imageQuality(const uint8_t* pixels, int32_t width, int32_t height) {
    QualityFigures figures;
    if (pixels == nullptr || width < 2 * QUALITY_BLOCK || height < 2 * QUALITY_BLOCK) return figures;
    const int32_t columns = width / QUALITY_BLOCK, rows = height / QUALITY_BLOCK;
    std::vector<Block> blocks(size_t(columns) * size_t(rows));

    // Sobel gradients of every pixel but the frame's outermost ones, summed
    // into the block that holds the pixel.
    for (int32_t y = 0; y < rows * QUALITY_BLOCK; ++y) {
        const uint8_t* row = pixels + size_t(y) * size_t(width);
        for (int32_t x = 0; x < columns * QUALITY_BLOCK; ++x) {
            Block& block = blocks[size_t(y / QUALITY_BLOCK) * size_t(columns) + size_t(x / QUALITY_BLOCK)];
            const double grey = row[x];
            block.sum += grey;
            block.sumSq += grey * grey;
            ++block.count;
            if (x == 0 || y == 0 || x == width - 1 || y == height - 1) continue;
            const uint8_t* up = row - width;
            const uint8_t* down = row + width;
            const int gx = (up[x + 1] + 2 * row[x + 1] + down[x + 1]) - (up[x - 1] + 2 * row[x - 1] + down[x - 1]);
            const int gy = (down[x - 1] + 2 * down[x] + down[x + 1]) - (up[x - 1] + 2 * up[x] + up[x + 1]);
            block.sxx += double(gx) * gx;
            block.sxy += double(gx) * gy;
            block.syy += double(gy) * gy;
        }
    }

    figures.analysed = true;
    figures.blocks = columns * rows;
    double spreadSum = 0, certaintySum = 0, centreX = 0, centreY = 0;
    std::vector<double> periods;
    for (int32_t by = 0; by < rows; ++by) {
        for (int32_t bx = 0; bx < columns; ++bx) {
            const Block& block = blocks[size_t(by) * size_t(columns) + size_t(bx)];
            const double mean = block.sum / block.count;
            const double spread = std::sqrt(std::max(0.0, block.sumSq / block.count - mean * mean));
            if (spread < QUALITY_MIN_SPREAD) continue;
            // Whether the block lies in ridges is judged with its eight
            // neighbours, which noise in one block cannot overturn; its
            // certainty figure is its own.
            double sxx = 0, sxy = 0, syy = 0;
            for (int32_t ny = std::max(0, by - 1); ny <= std::min(rows - 1, by + 1); ++ny)
                for (int32_t nx = std::max(0, bx - 1); nx <= std::min(columns - 1, bx + 1); ++nx) {
                    const Block& near = blocks[size_t(ny) * size_t(columns) + size_t(nx)];
                    sxx += near.sxx;
                    sxy += near.sxy;
                    syy += near.syy;
                }
            if (certaintyOf(sxx, sxy, syy) < QUALITY_MIN_CERTAINTY) continue;
            const double cx = (bx + 0.5) * QUALITY_BLOCK, cy = (by + 0.5) * QUALITY_BLOCK;
            const double theta = 0.5 * std::atan2(2 * sxy, sxx - syy);
            const double period = ridgePeriodAt(pixels, width, height, cx, cy, theta);
            if (period <= 0) continue;  // an edge or a smudge, not ridges

            ++figures.ridgeBlocks;
            spreadSum += spread;
            certaintySum += certaintyOf(block.sxx, block.sxy, block.syy);
            centreX += cx;
            centreY += cy;
            periods.push_back(period);
        }
    }
    if (figures.ridgeBlocks == 0) return figures;

    const double n = figures.ridgeBlocks;
    figures.coverage = n / figures.blocks;
    figures.contrast = spreadSum / n;
    figures.orientationCertainty = certaintySum / n;
    {
        const auto middle = periods.begin() + std::ptrdiff_t(periods.size() / 2);
        std::nth_element(periods.begin(), middle, periods.end());
        figures.ridgePeriod = *middle;
    }
    const double dx = centreX / n - width / 2.0, dy = centreY / n - height / 2.0;
    figures.centreOffsetX = dx / width;
    figures.centreOffsetY = dy / height;
    figures.centreOffset = std::hypot(dx, dy) / (0.5 * std::hypot(double(width), double(height)));
    return figures;
}

QualityFigures imageQuality(const Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < size_t(image.width) * size_t(image.height))
        return QualityFigures{};
    return imageQuality(image.pixels.data(), image.width, image.height);
}

}  // namespace olm::host
