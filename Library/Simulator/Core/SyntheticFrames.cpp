// Frames the simulated sensors deliver: the empty background and the
// synthetic fingerprint, drawn deterministically from a seed.
//
// The print's ridges are the level lines of a distance field, so that their
// spacing stays even: the distance to a half-line from the core (nested
// hairpins: the loop, with a rod at its centre) united with the distance to
// an arc below the finger (the flatter ridges near the crease). Where the two
// meet at a wide angle, below the core on the side away from the loop's
// opening, they form the delta; a soft minimum rounds the seam. A gentle
// warp bends the lines, a few phase spirals add ridge endings and
// bifurcations, and slow noise fields vary pressure and ink.
#include "SimulatorCore.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace olmsim {

namespace {

constexpr double PI = 3.14159265358979323846;

uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Sequential random numbers for the print's parameters.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
    double between(double low, double high) { return low + (high - low) * uniform(); }
    uint64_t next() { return state_ = mix(state_); }

private:
    uint64_t state_;
};

uint64_t hashPoint(int64_t x, int64_t y, uint64_t seed) {
    return mix(seed ^ mix(uint64_t(x) * 0x632BE59BD9B4E019ull ^ uint64_t(y) * 0x85157AF5ull));
}

// Per-pixel noise of roughly triangular shape in [-amplitude, amplitude].
double pixelNoise(int x, int y, uint64_t seed, double amplitude) {
    const uint64_t h = hashPoint(x, y, seed);
    const double a = double(h & 0xFFFF) / 65535.0;
    const double b = double((h >> 16) & 0xFFFF) / 65535.0;
    return (a + b - 1.0) * amplitude;
}

// Smooth value noise in [-1, 1] over the frame: random values on a lattice
// of square cells, blended with smoothstep weights. The lattice is drawn once
// per frame, so sampling is four reads and a blend.
class NoiseField {
public:
    NoiseField(double width, double height, double cell, uint64_t seed)
        : cell_(cell > 1.0 ? cell : 1.0),
          columns_(int(width / cell_) + 2 * MARGIN + 2),
          rows_(int(height / cell_) + 2 * MARGIN + 2),
          values_(std::size_t(columns_) * std::size_t(rows_)) {
        for (std::size_t i = 0; i < values_.size(); ++i)
            values_[i] = double(mix(seed ^ mix(i)) >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }

    // Sample at a pixel position; positions beyond the margin are clamped.
    double operator()(double x, double y) const {
        double gx = x / cell_ + MARGIN;
        double gy = y / cell_ + MARGIN;
        if (gx < 0.0) gx = 0.0;
        if (gy < 0.0) gy = 0.0;
        if (gx > columns_ - 1.001) gx = columns_ - 1.001;
        if (gy > rows_ - 1.001) gy = rows_ - 1.001;
        const int ix = int(gx);
        const int iy = int(gy);
        double tx = gx - ix;
        double ty = gy - iy;
        tx = tx * tx * (3.0 - 2.0 * tx);
        ty = ty * ty * (3.0 - 2.0 * ty);
        const double* row = &values_[std::size_t(iy) * std::size_t(columns_) + std::size_t(ix)];
        const double top = row[0] + (row[1] - row[0]) * tx;
        const double bottom = row[columns_] + (row[columns_ + 1] - row[columns_]) * tx;
        return top + (bottom - top) * ty;
    }

private:
    static constexpr int MARGIN = 2;
    double cell_;
    int columns_;
    int rows_;
    std::vector<double> values_;
};

double smoothstep(double edge0, double edge1, double x) {
    if (x <= edge0) return 0.0;
    if (x >= edge1) return 1.0;
    const double t = (x - edge0) / (edge1 - edge0);
    return t * t * (3.0 - 2.0 * t);
}

// atan2 to within about 0.01 rad, several times cheaper than the library's;
// the spirals of the minutiae need no more.
double fastAtan2(double y, double x) {
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const double big = ax > ay ? ax : ay;
    if (big == 0.0) return 0.0;
    const double a = (ax > ay ? ay : ax) / big;
    const double s = a * a;
    double r = ((-0.0464964749 * s + 0.15931422) * s - 0.327622764) * s * a + a;
    if (ay > ax) r = PI / 2 - r;
    if (x < 0) r = PI - r;
    return y < 0 ? -r : r;
}

uint8_t toGrey(double v) {
    if (v <= 0.0) return 0;
    if (v >= 255.0) return 255;
    return uint8_t(v + 0.5);
}

// The empty sensor's grey at one pixel, with blotch a noise field over the frame.
double backgroundValue(int x, int y, int width, int height, const NoiseField& blotch, uint64_t seed) {
    const double nx = (x + 0.5) / width - 0.5;
    const double ny = (y + 0.5) / height - 0.5;
    const double vignette = -20.0 * (nx * nx + ny * ny);  // 0 at the centre, -10 in the corners
    return 217.0 + vignette + 3.0 * blotch(x + 0.5, y + 0.5) + pixelNoise(x, y, seed, 2.5);
}

struct Minutia {
    double x;
    double y;
    double turn;  // +1 or -1: which way the ridge count grows around it
};

}  // namespace

uint64_t frameSeed(const std::string& key, uint64_t placement) noexcept {
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a of the key
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return mix(h ^ mix(placement));
}

void renderBackground(uint8_t* out, int width, int height, uint64_t seed) noexcept {
    if (out == nullptr || width <= 0 || height <= 0) return;
    try {
        const NoiseField blotch(width, height, 0.3 * (width < height ? width : height) + 1.0, seed ^ 0xB1u);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                out[std::size_t(y) * std::size_t(width) + std::size_t(x)] =
                    toGrey(backgroundValue(x, y, width, height, blotch, seed ^ 0xB2u));
    } catch (...) {
        std::memset(out, 217, std::size_t(width) * std::size_t(height));  // out of memory: plain grey
    }
}

namespace {

void drawFingerprint(uint8_t* out, int width, int height, int dpi, uint64_t seed) {
    Random random(seed);
    const double w = width;
    const double h = height;
    const double shortSide = w < h ? w : h;

    // Ridge period: about 9 pixels at 500 dpi, never below 8 pixels, whatever
    // the resolution, so that the half-resolution detector still sees ridges.
    double period = 9.0 * (dpi > 0 ? dpi : 500) / 500.0 * random.between(0.96, 1.08);
    if (period < 8.0) period = 8.0;

    // The finger: an oval with its tip near the top and its base below the
    // frame, turned by a few degrees.
    const double fingerX = w * random.between(0.47, 0.53);
    const double fingerY = h * random.between(0.58, 0.62);
    double semiX = 0.46 * w;
    if (semiX > 0.6 * h) semiX = 0.6 * h;
    const double semiY = 0.56 * h;
    const double tilt = random.between(-0.12, 0.12);
    const double cosT = std::cos(tilt);
    const double sinT = std::sin(tilt);
    const double edgeWidth = 2.5 * period;  // soft rim, in pixels

    // The loop: its core, the direction of its opening (left or right and a
    // little downwards).
    const double mirror = (random.next() & 1) ? 1.0 : -1.0;
    const double coreX = fingerX + w * random.between(-0.05, 0.05);
    const double coreY = h * random.between(0.44, 0.50);
    const double openAngle = random.between(0.30, 0.45);
    const double rayX = -std::cos(openAngle);
    const double rayY = std::sin(openAngle);
    // The ridges below are arcs around a point below the frame on the delta
    // side, so that on the opening side they run along the loop's legs and
    // only at the delta meet the loop at a wide angle.
    const double baseY = h * random.between(1.05, 1.15);
    const double baseRadius = h * random.between(0.6, 0.8);
    const double baseCentreX = coreX + w * random.between(0.15, 0.3);
    const double baseCentreY = baseY + baseRadius;
    const double seamSoftness = 0.6 * period;
    const double phase0 = random.between(0.0, 2.0 * PI);

    // Gentle bending of all lines.
    const double warpAmplitude = 0.9 * period;
    // Noise fields over the frame and a margin, for the tilt may carry
    // pattern coordinates a little beyond it.
    const double pad = 0.15 * (w > h ? w : h) + 2.0 * period;
    auto field = [&](double cell) { return NoiseField(w + 2.0 * pad, h + 2.0 * pad, cell, random.next()); };
    const NoiseField warpX = field(0.45 * shortSide + 1.0);
    const NoiseField warpY = field(0.45 * shortSide + 1.0);
    // Pressure and ink.
    const NoiseField pressure = field(0.35 * shortSide + 1.0);
    const NoiseField darkness = field(0.35 * shortSide + 1.0);
    const NoiseField lightness = field(0.35 * shortSide + 1.0);
    const NoiseField breaks = field(0.8 * period);
    const NoiseField rimField(10.0, 10.0, 1.0, random.next());
    const uint64_t grainSeed = random.next();
    const NoiseField blotch(w, h, 0.3 * shortSide + 1.0, random.next() ^ 0xB1u);
    const uint64_t backgroundSeed = random.next() ^ 0xB2u;

    // Minutiae, in pattern coordinates, as many turning one way as the other
    // so that far from them the ridge flow is unchanged.
    Minutia minutiae[12];
    int minutiaCount = 0;
    const int wanted = 2 * int(4 + random.next() % 3);
    for (int attempt = 0; attempt < 200 && minutiaCount < wanted; ++attempt) {
        const double mx = fingerX + semiX * random.between(-0.8, 0.8);
        const double my = fingerY + semiY * random.between(-0.8, 0.5);
        const double ex = (mx - fingerX) / semiX;
        const double ey = (my - fingerY) / semiY;
        if (ex * ex + ey * ey > 0.7) continue;
        const double dx = mx - coreX;
        const double dy = my - coreY;
        if (dx * dx + dy * dy < 9.0 * period * period) continue;
        minutiae[minutiaCount] = {mx, my, (minutiaCount & 1) ? 1.0 : -1.0};
        ++minutiaCount;
    }

    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double background = backgroundValue(x, y, width, height, blotch, backgroundSeed);
            uint8_t& pixel = out[std::size_t(y) * std::size_t(width) + std::size_t(x)];

            // Pattern coordinates: the frame turned back by the tilt.
            const double rx = x + 0.5 - fingerX;
            const double ry = y + 0.5 - fingerY;
            const double px = fingerX + cosT * rx + sinT * ry;
            const double py = fingerY - sinT * rx + cosT * ry;

            // Finger outline, with a slightly irregular rim (noise sampled on
            // a circle, so that it closes on itself).
            const double ex = (px - fingerX) / semiX;
            const double ey = (py - fingerY) / semiY;
            const double radius = std::sqrt(ex * ex + ey * ey);
            const double ux = radius > 0.0 ? ex / radius : 1.0;
            const double uy = radius > 0.0 ? ey / radius : 0.0;
            const double rim = 1.0 + 0.025 * rimField(5.0 + 4.0 * ux, 5.0 + 4.0 * uy);
            const double inside = (rim - radius) * (semiX < semiY ? semiX : semiY);  // pixels inside the rim
            const double cover = smoothstep(0.0, edgeWidth, inside);
            if (cover <= 0.0) {
                pixel = toGrey(background);
                continue;
            }
            const double fx = px + pad;  // position in the noise fields
            const double fy = py + pad;

            // Ridge phase.
            const double qx0 = px + warpAmplitude * warpX(fx, fy);
            const double qy = py + warpAmplitude * warpY(fx, fy);
            const double qx = coreX + mirror * (qx0 - coreX);
            const double cx = qx - coreX;
            const double cy = qy - coreY;
            const double along = cx * rayX + cy * rayY;
            const double loopDistance = along <= 0.0 ? std::sqrt(cx * cx + cy * cy) : std::fabs(cx * rayY - cy * rayX);
            const double bx = qx - baseCentreX;
            const double by = qy - baseCentreY;
            const double baseDistance = std::sqrt(bx * bx + by * by) - baseRadius;
            const double apart = std::fabs(loopDistance - baseDistance);
            double distance = loopDistance < baseDistance ? loopDistance : baseDistance;
            if (apart < 12.0 * seamSoftness) distance -= seamSoftness * std::log1p(std::exp(-apart / seamSoftness));
            double phase = 2.0 * PI * distance / period + phase0;
            for (int i = 0; i < minutiaCount; ++i)
                phase += minutiae[i].turn * fastAtan2(py - minutiae[i].y, px - minutiae[i].x);
            const double wave = std::cos(phase);  // 1 on a ridge's centre line

            // Pressure: wider, darker ridges where the finger presses harder.
            const double threshold = -0.05 - 0.25 * pressure(fx, fy);
            double ink = smoothstep(threshold - 0.45, threshold + 0.45, wave);
            ink *= 1.0 - 0.8 * smoothstep(0.72, 0.9, breaks(fx, fy));  // a few breaks and pores
            const double ridge = 55.0 + 14.0 * darkness(fx, fy);
            const double valley = 214.0 + 9.0 * lightness(fx, fy);
            const double finger = valley + (ridge - valley) * ink + pixelNoise(x, y, grainSeed, 7.0);

            pixel = toGrey(background + (finger - background) * cover);
        }
    }
}
}  // namespace

void renderFingerprint(uint8_t* out, int width, int height, int dpi, uint64_t seed) noexcept {
    if (out == nullptr || width <= 0 || height <= 0) return;
    try {
        drawFingerprint(out, width, height, dpi, seed);
    } catch (...) {
        renderBackground(out, width, height, seed);  // out of memory: no finger to draw
    }
}

bool writePgm(const std::string& path, const uint8_t* pixels, int width, int height) noexcept {
    if (pixels == nullptr || width <= 0 || height <= 0) return false;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const std::size_t size = std::size_t(width) * std::size_t(height);
    bool ok = std::fprintf(file, "P5\n%d %d\n255\n", width, height) > 0 && std::fwrite(pixels, 1, size, file) == size;
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

}  // namespace olmsim
