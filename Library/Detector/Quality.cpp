#include <olm/detector/Quality.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace olm::detector {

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

// Ridge structure is judged on a copy of the frame whose contrast is made the
// same everywhere: the frame is smoothed, and each pixel taken less the mean
// of the square window reaching NORMALISE_RADIUS pixels around it and divided
// by the window's standard deviation (or NOISE_SPREAD where that is smaller).
// A faint print and a dark one, a sensor with a narrow grey range and one with
// a wide range, then look alike to the tests of ridge structure; contrast, the
// one figure about grey levels, is taken from the frame itself.
constexpr int32_t NORMALISE_RADIUS = 12;
constexpr double NOISE_SPREAD = 1.0;
// A block that is not ridges itself joins the print's area when this many of
// its eight neighbours are in it: BORDER_NEIGHBOURS for a block whose
// gradients point one way, HOLE_NEIGHBOURS for one whose grey values merely
// vary; the rule is applied FILL_PASSES times.
constexpr int BORDER_NEIGHBOURS = 3;
constexpr int HOLE_NEIGHBOURS = 5;
constexpr int FILL_PASSES = 2;

struct Block {
    double sxx = 0, sxy = 0, syy = 0;  // sums of gx^2, gx*gy, gy^2
    double sum = 0, sumSq = 0;         // of the grey values
    int count = 0;
};

double bilinear(const float* pixels, int32_t width, int32_t height, double x, double y) {
    x = std::clamp(x, 0.0, double(width - 1));
    y = std::clamp(y, 0.0, double(height - 1));
    const int32_t x0 = std::min(int32_t(x), width - 2), y0 = std::min(int32_t(y), height - 2);
    const double fx = x - x0, fy = y - y0;
    const float* row = pixels + size_t(y0) * size_t(width) + size_t(x0);
    const double top = row[0] + fx * (row[1] - row[0]);
    const double bottom = row[width] + fx * (row[width + 1] - row[width]);
    return top + fy * (bottom - top);
}

// The ridge period around (cx, cy), where the gradient points at angle theta;
// 0 when the profile shows no clear period.
double ridgePeriodAt(const float* pixels, int32_t width, int32_t height, double cx, double cy, double theta) {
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

// The frame smoothed with a 5 x 5 binomial kernel (edges repeated), which
// keeps ridges about ten pixels apart and removes pores, dust and sensor noise
// of a pixel or two, then with its contrast evened out in windows of
// NORMALISE_RADIUS. Both steps run down the frame in place, each keeping the
// few rows above that it still needs: the result is the only frame-sized
// buffer (four bytes a pixel).
std::vector<float> normalised(const uint8_t* pixels, int32_t width, int32_t height) {
    const size_t w = size_t(width);
    std::vector<float> image(w * size_t(height));
    const auto row = [&](int32_t y) { return image.data() + size_t(y) * w; };
    // Along the rows, with the weights 1 4 6 4 1 (sixteenths).
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = pixels + size_t(y) * w;
        float* out = row(y);
        const auto at = [&](int32_t x) { return float(in[std::clamp(x, 0, width - 1)]); };
        const auto edge = [&](int32_t x) {
            out[x] = (at(x - 2) + 4 * at(x - 1) + 6 * at(x) + 4 * at(x + 1) + at(x + 2)) * (1 / 16.f);
        };
        for (int32_t x = 0; x < std::min(2, width); ++x) edge(x);
        for (int32_t x = 2; x < width - 2; ++x)
            out[x] =
                (float(in[x - 2]) + 4.f * in[x - 1] + 6.f * in[x] + 4.f * in[x + 1] + float(in[x + 2])) * (1 / 16.f);
        for (int32_t x = std::max(2, width - 2); x < width; ++x) edge(x);
    }
    // Down the columns; rows y - 2 and y - 1 as they were before their turn.
    {
        std::vector<float> kept(3 * w);
        const auto keptRow = [&](int32_t y) { return kept.data() + size_t(y % 3) * w; };
        for (int32_t y = 0; y < height; ++y) {
            std::copy(row(y), row(y) + w, keptRow(y));
            const float* rows[5];
            for (int k = -2; k <= 2; ++k) {
                const int32_t source = std::clamp(y + k, 0, height - 1);
                rows[k + 2] = source <= y ? keptRow(source) : row(source);
            }
            float* out = row(y);
            for (size_t x = 0; x < w; ++x)
                out[x] = (rows[0][x] + 4 * rows[1][x] + 6 * rows[2][x] + 4 * rows[3][x] + rows[4][x]) * (1 / 16.f);
        }
    }
    // Each pixel less the mean of its window, over the window's standard
    // deviation: column sums over the window's rows, moved down one row at a
    // time, and running sums of them along the row.
    const int32_t ring = NORMALISE_RADIUS + 2;
    std::vector<float> kept(size_t(ring) * w);
    const auto keptRow = [&](int32_t y) { return kept.data() + size_t(y % ring) * w; };
    std::vector<double> columnSum(w, 0.0), columnSumSq(w, 0.0), runSum(w + 1, 0.0), runSumSq(w + 1, 0.0);
    for (int32_t y = 0; y < std::min(height, NORMALISE_RADIUS); ++y)
        for (size_t x = 0; x < w; ++x) {
            columnSum[x] += row(y)[x];
            columnSumSq[x] += double(row(y)[x]) * row(y)[x];
        }
    for (int32_t y = 0; y < height; ++y) {
        if (y + NORMALISE_RADIUS < height) {
            const float* entering = row(y + NORMALISE_RADIUS);
            for (size_t x = 0; x < w; ++x) {
                columnSum[x] += entering[x];
                columnSumSq[x] += double(entering[x]) * entering[x];
            }
        }
        if (y - NORMALISE_RADIUS - 1 >= 0) {
            const float* leaving = keptRow(y - NORMALISE_RADIUS - 1);
            for (size_t x = 0; x < w; ++x) {
                columnSum[x] -= leaving[x];
                columnSumSq[x] -= double(leaving[x]) * leaving[x];
            }
        }
        for (size_t x = 0; x < w; ++x) {
            runSum[x + 1] = runSum[x] + columnSum[x];
            runSumSq[x + 1] = runSumSq[x] + columnSumSq[x];
        }
        std::copy(row(y), row(y) + w, keptRow(y));
        const int32_t rows = std::min(height, y + NORMALISE_RADIUS + 1) - std::max(0, y - NORMALISE_RADIUS);
        for (int32_t x = 0; x < width; ++x) {
            const size_t left = size_t(std::max(0, x - NORMALISE_RADIUS));
            const size_t right = size_t(std::min(width, x + NORMALISE_RADIUS + 1));
            const double count = double(rows) * double(right - left);
            const double mean = (runSum[right] - runSum[left]) / count;
            const double spread = std::sqrt(std::max(0.0, (runSumSq[right] - runSumSq[left]) / count - mean * mean));
            row(y)[x] = float((row(y)[x] - mean) / std::max(spread, NOISE_SPREAD));
        }
    }
    return image;
}

}  // namespace

QualityFigures imageQuality(const uint8_t* pixels, int32_t width, int32_t height) {
    QualityFigures figures;
    if (pixels == nullptr || width < 2 * QUALITY_BLOCK || height < 2 * QUALITY_BLOCK) return figures;
    const int32_t columns = width / QUALITY_BLOCK, rows = height / QUALITY_BLOCK;
    std::vector<Block> blocks(size_t(columns) * size_t(rows));
    const std::vector<float> flat = normalised(pixels, width, height);

    // Grey values, and Sobel gradients of the normalised frame at every pixel
    // but the frame's outermost ones, summed into the block that holds the
    // pixel.
    for (int32_t y = 0; y < rows * QUALITY_BLOCK; ++y) {
        const uint8_t* row = pixels + size_t(y) * size_t(width);
        for (int32_t x = 0; x < columns * QUALITY_BLOCK; ++x) {
            Block& block = blocks[size_t(y / QUALITY_BLOCK) * size_t(columns) + size_t(x / QUALITY_BLOCK)];
            const double grey = row[x];
            block.sum += grey;
            block.sumSq += grey * grey;
            ++block.count;
            if (x == 0 || y == 0 || x == width - 1 || y == height - 1) continue;
            const float* centre = flat.data() + size_t(y) * size_t(width);
            const float* up = centre - width;
            const float* down = centre + width;
            const double gx =
                (up[x + 1] + 2 * centre[x + 1] + down[x + 1]) - (up[x - 1] + 2 * centre[x - 1] + down[x - 1]);
            const double gy = (down[x - 1] + 2 * down[x] + down[x + 1]) - (up[x - 1] + 2 * up[x] + up[x + 1]);
            block.sxx += gx * gx;
            block.sxy += gx * gy;
            block.syy += gy * gy;
        }
    }

    // Each block's verdict: Ridges when its grey values vary, its gradients
    // (judged with its eight neighbours, which noise in one block cannot
    // overturn) mostly point one way and a ridge period shows across it;
    // Varied when only its grey values vary enough; Flat otherwise.
    enum class Kind : uint8_t { Flat, Varied, Ridges };
    struct Verdict {
        Kind kind = Kind::Flat;
        bool aligned = false;  // the gradients around it point one way
        double spread = 0;
        double period = 0;
    };
    std::vector<Verdict> verdicts(blocks.size());
    for (int32_t by = 0; by < rows; ++by) {
        for (int32_t bx = 0; bx < columns; ++bx) {
            const Block& block = blocks[size_t(by) * size_t(columns) + size_t(bx)];
            Verdict& verdict = verdicts[size_t(by) * size_t(columns) + size_t(bx)];
            const double mean = block.sum / block.count;
            verdict.spread = std::sqrt(std::max(0.0, block.sumSq / block.count - mean * mean));
            if (verdict.spread < QUALITY_MIN_SPREAD) continue;
            verdict.kind = Kind::Varied;
            double sxx = 0, sxy = 0, syy = 0;
            for (int32_t ny = std::max(0, by - 1); ny <= std::min(rows - 1, by + 1); ++ny)
                for (int32_t nx = std::max(0, bx - 1); nx <= std::min(columns - 1, bx + 1); ++nx) {
                    const Block& near = blocks[size_t(ny) * size_t(columns) + size_t(nx)];
                    sxx += near.sxx;
                    sxy += near.sxy;
                    syy += near.syy;
                }
            if (certaintyOf(sxx, sxy, syy) < QUALITY_MIN_CERTAINTY) continue;
            verdict.aligned = true;
            const double theta = 0.5 * std::atan2(2 * sxy, sxx - syy);
            verdict.period = ridgePeriodAt(flat.data(), width, height, (bx + 0.5) * QUALITY_BLOCK,
                                           (by + 0.5) * QUALITY_BLOCK, theta);
            if (verdict.period > 0) verdict.kind = Kind::Ridges;  // else an edge or a smudge
        }
    }
    // The print's area is one piece: a varied block among ridge blocks belongs
    // to it (a crease, a scar, a blot of sweat), and so does an aligned one
    // beside them at the print's border, whose period the background beyond
    // hides. Blocks that join this way count towards coverage and the centre
    // only; the other figures are measured on ridge blocks.
    std::vector<bool> inPrint(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) inPrint[i] = verdicts[i].kind == Kind::Ridges;
    for (int pass = 0; pass < FILL_PASSES; ++pass) {
        std::vector<bool> next = inPrint;
        for (int32_t by = 0; by < rows; ++by)
            for (int32_t bx = 0; bx < columns; ++bx) {
                const size_t at = size_t(by) * size_t(columns) + size_t(bx);
                if (inPrint[at] || verdicts[at].kind == Kind::Flat) continue;
                int around = 0;
                for (int32_t ny = std::max(0, by - 1); ny <= std::min(rows - 1, by + 1); ++ny)
                    for (int32_t nx = std::max(0, bx - 1); nx <= std::min(columns - 1, bx + 1); ++nx)
                        around += inPrint[size_t(ny) * size_t(columns) + size_t(nx)] ? 1 : 0;
                if (around >= (verdicts[at].aligned ? BORDER_NEIGHBOURS : HOLE_NEIGHBOURS)) next[at] = true;
            }
        inPrint.swap(next);
    }

    figures.analysed = true;
    figures.blocks = columns * rows;
    double spreadSum = 0, certaintySum = 0, centreX = 0, centreY = 0;
    int measured = 0;
    std::vector<double> periods;
    for (int32_t by = 0; by < rows; ++by)
        for (int32_t bx = 0; bx < columns; ++bx) {
            const size_t at = size_t(by) * size_t(columns) + size_t(bx);
            if (!inPrint[at]) continue;
            ++figures.ridgeBlocks;
            centreX += (bx + 0.5) * QUALITY_BLOCK;
            centreY += (by + 0.5) * QUALITY_BLOCK;
            if (verdicts[at].kind != Kind::Ridges) continue;
            ++measured;
            spreadSum += verdicts[at].spread;
            certaintySum += certaintyOf(blocks[at].sxx, blocks[at].sxy, blocks[at].syy);
            periods.push_back(verdicts[at].period);
        }
    if (figures.ridgeBlocks == 0) return figures;

    const double n = figures.ridgeBlocks;
    figures.coverage = n / figures.blocks;
    figures.contrast = spreadSum / measured;
    figures.orientationCertainty = certaintySum / measured;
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

}  // namespace olm::detector
