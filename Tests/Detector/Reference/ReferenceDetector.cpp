/*
 * Decides whether a grey frame holds a fingerprint by looking for strong gradients that share one
 * direction over a neighbourhood. The frame is complemented and halved, its Sobel gradients give a
 * coherence map, pixels that pass both thresholds mark a mask, and a finger is present when a
 * connected region of the mask reaches the minimum area. isFingerPresent and analyseFinger run the
 * same steps; the second also counts and can copy out the masks. Both check the frame size first,
 * because the gradient and window steps rely on a minimum size without testing it. Maps are
 * released by hand on success and failure alike, and null pixels carry a failed allocation up to
 * the entry.
 */
#include "ReferenceDetector.h"

#include <algorithm>
#include <limits>
#include <new>

namespace olm::reference {

// The size fields are set even when no array is obtained, so callers must test pixels, not width
// or height.
IntImage allocateImage(int32_t width, int32_t height, bool zeroFilled) noexcept {
    IntImage image;
    image.width = width;
    image.height = height;
    // The product is formed in 64 bits so that the limit can be tested: 50000 x 50000 is
    // 2500000000, too many for the int32_t indices used on the maps.
    const int64_t count = int64_t(width) * height;
    if (width <= 0 || height <= 0 || count > std::numeric_limits<int32_t>::max()) return image;
    // The trailing parentheses zero the array. Without them the contents are indeterminate, so a
    // caller that passes false must write every element before it is read.
    image.pixels = zeroFilled ? new (std::nothrow) int32_t[size_t(count)]() : new (std::nothrow) int32_t[size_t(count)];
    return image;
}

// Resetting the pointer makes a second release harmless, and deleting null does nothing. The
// failure paths use this to release maps whether or not they were obtained.
void releaseImage(IntImage& image) noexcept {
    delete[] image.pixels;
    image.pixels = nullptr;
}

// Pixels are picked, not averaged, and an odd last column or row is dropped: a width of 7 gives 3,
// read from columns 0, 2 and 4.
IntImage halveImage(const IntImage& source) noexcept {
    IntImage half = allocateImage(source.width / 2, source.height / 2, false);
    if (half.pixels == nullptr) return half;
    for (int32_t y = 0; y < half.height; ++y)
        for (int32_t x = 0; x < half.width; ++x)
            half.pixels[y * half.width + x] = source.pixels[(2 * y) * source.width + 2 * x];
    return half;
}

void computeGradients(const IntImage& image, IntImage& gradX, IntImage& gradY, IntImage& gradMagSq) noexcept {
    const int32_t w = image.width;
    const int32_t h = image.height;
    const int32_t* in = image.pixels;
    int32_t* gx = gradX.pixels;
    int32_t* gy = gradY.pixels;
    int32_t* gm = gradMagSq.pixels;
    for (int32_t y = 1; y <= h - 2; ++y) {
        for (int32_t x = 1; x <= w - 2; ++x) {
            const int32_t* up = in + (y - 1) * w + x;
            const int32_t* mid = in + y * w + x;
            const int32_t* down = in + (y + 1) * w + x;
            // With pixels in 0..255 each gradient stays within -1020..1020. A vertical step from 0
            // to 255 gives vx = 4 * 255 = 1020, vy = 0 and a squared magnitude of 1040400.
            const int32_t vx = (up[1] + 2 * mid[1] + down[1]) - (up[-1] + 2 * mid[-1] + down[-1]);
            const int32_t vy = (down[-1] + 2 * down[0] + down[1]) - (up[-1] + 2 * up[0] + up[1]);
            const int32_t i = y * w + x;
            gx[i] = vx;
            gy[i] = vy;
            gm[i] = vx * vx + vy * vy;
        }
    }
    // Borders: first the outer columns of the interior rows, then the outer
    // rows over the full width, so that each corner copies its diagonal
    // interior neighbour.
    for (int32_t* map : {gx, gy, gm}) {
        // The gradient maps arrive unfilled and the coherence windows read them up to the edge, so
        // the border cells need values too.
        for (int32_t y = 1; y <= h - 2; ++y) {
            map[y * w] = map[y * w + 1];
            map[y * w + w - 1] = map[y * w + w - 2];
        }
        for (int32_t x = 0; x < w; ++x) {
            map[x] = map[w + x];
            map[(h - 1) * w + x] = map[(h - 2) * w + x];
        }
    }
}

// Treats the sums as a vector (XX - YY, 2 * XY) / (XX + YY), whose squared length is near 1 when
// the gradients lie along one line and near 0 when directions are mixed. Opposite gradients do not
// cancel, since only products enter. Truncation costs a little: gradients all equal to (3, 4) give
// a = -112 / 25 = -4, b = 384 / 25 = 15 and a result of 241, not 256.
int32_t coherenceValue(int32_t sumXX, int32_t sumXY, int32_t sumYY) noexcept {
    const int32_t l = sumXX + sumYY;
    // The total is a sum of squares, so it is 0 only for a window without gradients; the test
    // keeps the divisions below from dividing by zero.
    if (l <= 0) return 0;
    // The scaling fits 32 bits for byte images: 49 products of at most 1020 * 1020 sum to
    // 50979600, and 32 times that is 1631347200. A larger window or scale needs this checked
    // again.
    const int32_t a = (16 * (sumXX - sumYY)) / l;  // sixteenths, truncated toward zero
    const int32_t b = (32 * sumXY) / l;
    return a * a + b * b;
}

namespace {

// One row of the horizontal running sum over columns x-3..x+3, cut at the
// edges: column 0 sums 0..3, columns 1..3 add 4..6, the middle adds x+3 and
// drops x-4, the last three only drop x-4. Needs w >= 7.
template <typename Product>
void horizontalWindowRow(int32_t w, Product f, int32_t* out) {
    int32_t s = f(0) + f(1) + f(2) + f(3);
    out[0] = s;
    for (int32_t x = 1; x <= 3; ++x) {
        s += f(x + 3);
        out[x] = s;
    }
    // At x = 4 this adds column 7 and drops column 0, leaving 1..7. For w = 7 the loop does not
    // run, and the next one takes over from the full sum at column 3.
    for (int32_t x = 4; x <= w - 4; ++x) {
        s += f(x + 3) - f(x - 4);
        out[x] = s;
    }
    for (int32_t x = w - 3; x <= w - 1; ++x) {
        s -= f(x - 4);
        out[x] = s;
    }
}

}  // namespace

// Splits the 7 x 7 sum into a pass along the rows and a pass down the columns, so the work per
// pixel does not grow with the window. Only the size of image is read; the values come from the
// gradients.
IntImage computeCoherence(const IntImage& image, const IntImage& gradX, const IntImage& gradY) noexcept {
    const int32_t w = image.width;
    const int32_t h = image.height;
    IntImage coherence = allocateImage(w, h, false);
    IntImage sumXX = allocateImage(w, h, true);
    IntImage sumXY = allocateImage(w, h, true);
    IntImage sumYY = allocateImage(w, h, true);
    // All four are requested before the test, so one branch handles any mix of failures. The
    // coherence image returned from it has null pixels, which is the caller's sign of failure.
    if (coherence.pixels == nullptr || sumXX.pixels == nullptr || sumXY.pixels == nullptr || sumYY.pixels == nullptr) {
        releaseImage(coherence);
        releaseImage(sumXX);
        releaseImage(sumXY);
        releaseImage(sumYY);
        return coherence;
    }

    const int32_t* gx = gradX.pixels;
    const int32_t* gy = gradY.pixels;
    for (int32_t y = 0; y < h; ++y) {
        const int32_t* rx = gx + y * w;
        const int32_t* ry = gy + y * w;
        // The products are formed while summing, so no separate product maps are needed. Each
        // lambda holds its row pointers by value.
        horizontalWindowRow(
            w, [rx](int32_t x) { return rx[x] * rx[x]; }, sumXX.pixels + y * w);
        horizontalWindowRow(
            w, [rx, ry](int32_t x) { return rx[x] * ry[x]; }, sumXY.pixels + y * w);
        horizontalWindowRow(
            w, [ry](int32_t x) { return ry[x] * ry[x]; }, sumYY.pixels + y * w);
    }

    // Vertical pass, same pattern over rows; the window sums are turned into
    // the coherence value as soon as they are formed.
    const int32_t* hxx = sumXX.pixels;
    const int32_t* hxy = sumXY.pixels;
    const int32_t* hyy = sumYY.pixels;
    int32_t* out = coherence.pixels;
    for (int32_t x = 0; x < w; ++x) {
        int32_t sxx = 0, sxy = 0, syy = 0;
        for (int32_t y = 0; y <= 3; ++y) {
            sxx += hxx[y * w + x];
            sxy += hxy[y * w + x];
            syy += hyy[y * w + x];
        }
        // The top left window holds only 4 x 4 pixels, yet its value compares with that of a full
        // window, because coherenceValue divides by the window's own total.
        out[x] = coherenceValue(sxx, sxy, syy);
        for (int32_t y = 1; y <= 3; ++y) {
            const int32_t add = (y + 3) * w + x;
            sxx += hxx[add];
            sxy += hxy[add];
            syy += hyy[add];
            out[y * w + x] = coherenceValue(sxx, sxy, syy);
        }
        for (int32_t y = 4; y <= h - 4; ++y) {
            const int32_t add = (y + 3) * w + x;
            const int32_t drop = (y - 4) * w + x;
            sxx += hxx[add] - hxx[drop];
            sxy += hxy[add] - hxy[drop];
            syy += hyy[add] - hyy[drop];
            out[y * w + x] = coherenceValue(sxx, sxy, syy);
        }
        // The last three windows only shrink. With h below 7 this loop would start before row 4
        // and drop rows that do not exist.
        for (int32_t y = h - 3; y <= h - 1; ++y) {
            const int32_t drop = (y - 4) * w + x;
            sxx -= hxx[drop];
            sxy -= hxy[drop];
            syy -= hyy[drop];
            out[y * w + x] = coherenceValue(sxx, sxy, syy);
        }
    }

    releaseImage(sumXX);
    releaseImage(sumXY);
    releaseImage(sumYY);
    return coherence;
}

IntImage markFingerPixels(const IntImage& half) noexcept {
    const int32_t w = half.width;
    const int32_t h = half.height;
    IntImage gradX = allocateImage(w, h, false);
    IntImage gradY = allocateImage(w, h, false);
    IntImage gradMagSq = allocateImage(w, h, false);
    IntImage coherence;
    IntImage mask;
    if (gradX.pixels != nullptr && gradY.pixels != nullptr && gradMagSq.pixels != nullptr) {
        computeGradients(half, gradX, gradY, gradMagSq);
        coherence = computeCoherence(half, gradX, gradY);
    }
    // Only the squared magnitude and the coherence are needed from here on. Either release may
    // meet null pixels when an allocation above failed.
    releaseImage(gradX);
    releaseImage(gradY);
    if (coherence.pixels != nullptr) mask = allocateImage(w, h, true);
    if (mask.pixels != nullptr) {
        const int32_t* gm = gradMagSq.pixels;
        const int32_t* coh = coherence.pixels;
        // The outermost pixels are not tested, so that the 3 x 3 block stays inside the map. They
        // can still be marked from a neighbour: pixel (1, 1) marks rows and columns 0..2.
        for (int32_t y = 1; y <= h - 2; ++y) {
            for (int32_t x = 1; x <= w - 2; ++x) {
                const int32_t i = y * w + x;
                // Both tests are needed: coherence is relative to gradient strength, so a very
                // faint slope can score high, while strong noise has large gradients without a
                // common direction. Both comparisons are strict.
                if (gm[i] > GRADIENT_SQ_THRESHOLD && coh[i] > COHERENCE_THRESHOLD) {
                    for (int32_t dy = -1; dy <= 1; ++dy)
                        for (int32_t dx = -1; dx <= 1; ++dx) mask.pixels[i + dy * w + dx] = MARK_VALUE;
                }
            }
        }
    }
    releaseImage(gradMagSq);
    releaseImage(coherence);
    return mask;
}

namespace {

// Label tables of the single-scan labelling. A class is a list that starts
// at its representative (its smallest label) and runs through nextInClass;
// every label names its representative directly. One call's own.
struct LabelTables {
    int32_t* representative = nullptr;
    // The next label of the same class, -1 at the end of the list.
    int32_t* nextInClass = nullptr;
    // Kept up to date only for representatives; merge reads it for no other label.
    int32_t* classTail = nullptr;
    // Pixels counted under each label as first given; the counts of a class are added up only
    // after the scan.
    int32_t* labelArea = nullptr;

    // May leave some arrays allocated when it returns false; the destructor frees those. Only
    // labelArea needs zeros, since create fills the other tables label by label.
    bool allocate(int64_t capacity) noexcept {
        representative = new (std::nothrow) int32_t[size_t(capacity)];
        nextInClass = new (std::nothrow) int32_t[size_t(capacity)];
        classTail = new (std::nothrow) int32_t[size_t(capacity)];
        labelArea = new (std::nothrow) int32_t[size_t(capacity)]();
        return representative != nullptr && nextInClass != nullptr && classTail != nullptr && labelArea != nullptr;
    }
    ~LabelTables() {
        delete[] representative;
        delete[] nextInClass;
        delete[] classTail;
        delete[] labelArea;
    }

    // Relabels the class with the larger representative and appends its list to the other. With
    // classes 1, 4 and 2, 3, merge(4, 3) sets the representative of 2 and 3 to 1, links 4 to 2 and
    // makes 3 the tail, giving 1, 4, 2, 3.
    void merge(int32_t a, int32_t b) noexcept {
        if (a == b) return;
        const int32_t ra = representative[a];
        const int32_t rb = representative[b];
        if (ra == rb) return;
        const int32_t s = std::min(ra, rb);
        const int32_t g = std::max(ra, rb);
        for (int32_t j = g; j != -1; j = nextInClass[j]) representative[j] = s;
        nextInClass[classTail[s]] = g;
        classTail[s] = classTail[g];
    }
};

}  // namespace

// Labels the mask in one scan, adds up the areas of each class, then filters. The output array
// serves as the label map during the scan and receives the mask values at the end.
IntImage removeSmallRegions(const IntImage& mask, int32_t minArea, int32_t* largest) noexcept {
    const int32_t w = mask.width;
    const int32_t h = mask.height;
    if (largest != nullptr) *largest = 0;
    IntImage regions = allocateImage(w, h, true);
    if (regions.pixels == nullptr) return regions;

    // A new label starts only at a marked pixel whose W, NW, N and NE are all
    // unmarked, so no two of them share a 2 x 2 block aligned on even
    // coordinates: this many labels suffice for any mask.
    const int64_t capacity = int64_t((w + 1) / 2) * ((h + 1) / 2) + 1;
    LabelTables t;
    if (!t.allocate(capacity)) {
        releaseImage(regions);
        return regions;
    }
    // Label 0 stands for unmarked pixels, so real labels start at 1. A 5 x 5 mask gives a capacity
    // of 3 * 3 + 1 = 10: slot 0 and nine labels.
    int32_t nextLabel = 1;
    auto create = [&t, &nextLabel]() {
        const int32_t n = nextLabel++;
        t.representative[n] = n;
        t.classTail[n] = n;
        t.nextInClass[n] = -1;
        return n;
    };

    const int32_t* m = mask.pixels;
    int32_t* label = regions.pixels;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int32_t i = y * w + x;
            if (m[i] == 0) continue;
            int32_t l;
            // Only W, NW, N and NE are looked at, the neighbours already labelled by the scan. The
            // branches by position keep these reads inside the map.
            if (y == 0) {
                l = (x > 0 && m[i - 1] != 0) ? label[i - 1] : create();
            } else if (x == 0) {
                const int32_t n = i - w;
                if (m[n] != 0)
                    l = label[n];
                else if (w > 1 && m[n + 1] != 0)
                    l = label[n + 1];
                else
                    l = create();
            } else if (x < w - 1) {
                const int32_t n = i - w;
                if (m[i - 1] != 0) {
                    l = label[i - 1];
                    // W and NE do not touch, so this pixel may be what joins them. When N is
                    // marked it touches both and they already share a class.
                    if (m[n] == 0 && m[n + 1] != 0) t.merge(l, label[n + 1]);
                } else if (m[n] != 0) {
                    // N touches NW and NE, so whatever is marked there is already in its class and
                    // no merge is needed.
                    l = label[n];
                } else if (m[n - 1] != 0) {
                    l = label[n - 1];
                    // With N unmarked, NW and NE may belong to separate classes that meet in this
                    // pixel.
                    if (m[n + 1] != 0) t.merge(l, label[n + 1]);
                } else if (m[n + 1] != 0) {
                    l = label[n + 1];
                } else {
                    l = create();
                }
            } else {
                // The last column has no NE, and its other marked neighbours already share a
                // class, so nothing is merged here.
                const int32_t n = i - w;
                if (m[i - 1] != 0)
                    l = label[i - 1];
                else if (m[n] != 0)
                    l = label[n];
                else if (m[n - 1] != 0)
                    l = label[n - 1];
                else
                    l = create();
            }
            label[i] = l;
            ++t.labelArea[l];
        }
    }

    // Runs after the scan, when the representatives are final. A representative is never folded
    // into another label, so each pixel counts once.
    for (int32_t j = 1; j < nextLabel; ++j)
        if (t.representative[j] != j) t.labelArea[t.representative[j]] += t.labelArea[j];
    // create never fills slot 0 and the array was not zeroed, but the last loop looks it up for
    // every unmarked pixel.
    t.representative[0] = 0;
    // Taken before the filter, so it also reports a region that is too small to be kept.
    if (largest != nullptr)
        for (int32_t j = 1; j < nextLabel; ++j)
            if (t.representative[j] == j) *largest = std::max(*largest, t.labelArea[j]);

    const int32_t count = w * h;
    // Each cell's label is read before the cell is overwritten, which lets one array serve both
    // uses. A region of exactly minArea pixels is kept.
    for (int32_t i = 0; i < count; ++i) label[i] = t.labelArea[t.representative[label[i]]] < minArea ? 0 : m[i];
    return regions;
}

int32_t analyseImage(const IntImage& half) noexcept {
    const int32_t minArea = (half.width * half.height) / MIN_AREA_DIVISOR;
    IntImage mask = markFingerPixels(half);
    if (mask.pixels == nullptr) return 0;
    IntImage regions = removeSmallRegions(mask, minArea);
    releaseImage(mask);
    if (regions.pixels == nullptr) return 0;
    int32_t answer = 0;
    const int32_t count = regions.width * regions.height;
    // The filtered map holds only 0 and MARK_VALUE, so a single remaining pixel proves a region of
    // sufficient area.
    for (int32_t i = 0; i < count; ++i)
        if (regions.pixels[i] == MARK_VALUE) answer = 1;
    releaseImage(regions);
    return answer;
}

namespace {

// Frames the analysis takes: large enough for one whole window, and small
// enough that every index and area fits the 32-bit arithmetic.
bool analysableSize(const ImageRecord& record) noexcept {
    // MIN_FRAME_SIZE applies to the full frame while the windows need 7 pixels a side after
    // halving, so it must not go below 14.
    return record.width >= MIN_FRAME_SIZE && record.height >= MIN_FRAME_SIZE &&
           int64_t(record.width) * record.height <= std::numeric_limits<int32_t>::max();
}

// The working copy: the complement of every byte, so that ridges, which the
// sensor shows dark, are high values.
IntImage workingImageOf(const ImageRecord& record) noexcept {
    IntImage working = allocateImage(record.width, record.height, false);
    if (working.pixels == nullptr) return working;
    const int32_t count = record.width * record.height;
    // The complement flips the sign of both gradients but leaves their squares and their product
    // as they were, so the marks are the same for either polarity.
    for (int32_t i = 0; i < count; ++i) working.pixels[i] = 255 - int32_t(record.pixels[i]);
    return working;
}

}  // namespace

bool isFingerPresent(const ImageRecord& record) noexcept {
    // Tested before the size, so a record without pixels answers true whatever its dimensions say.
    if (record.pixels == nullptr) return true;
    if (!analysableSize(record)) return false;
    IntImage working = workingImageOf(record);
    if (working.pixels == nullptr) return false;
    IntImage half = halveImage(working);
    int32_t answer = 0;
    if (half.pixels != nullptr) answer = analyseImage(half);
    releaseImage(half);
    releaseImage(working);
    return answer != 0;
}

FingerAnalysis analyseFinger(const ImageRecord& record, bool withMasks) noexcept {
    FingerAnalysis result;
    if (record.pixels == nullptr) {
        result.outcome = FingerAnalysis::Outcome::NoPixels;
        result.finger = true;
        return result;
    }
    if (!analysableSize(record)) {
        // This outcome also covers frames whose pixel count passes the 32-bit limit.
        result.outcome = FingerAnalysis::Outcome::TooSmall;
        return result;
    }
    // Set in advance, so that each early return below, and the catch, reports it; only a completed
    // count replaces it.
    result.outcome = FingerAnalysis::Outcome::OutOfMemory;
    IntImage working = workingImageOf(record);
    if (working.pixels == nullptr) return result;
    IntImage half = halveImage(working);
    releaseImage(working);
    if (half.pixels == nullptr) return result;
    const int32_t w = half.width;
    const int32_t h = half.height;
    const int32_t minArea = (w * h) / MIN_AREA_DIVISOR;
    IntImage mask = markFingerPixels(half);
    releaseImage(half);
    if (mask.pixels == nullptr) return result;
    int32_t largest = 0;
    IntImage regions = removeSmallRegions(mask, minArea, &largest);
    if (regions.pixels == nullptr) {
        releaseImage(mask);
        return result;
    }
    // Resizing the masks can throw. An exception leaving this noexcept function would end the
    // program, and the two maps would not be released.
    try {
        const int32_t count = w * h;
        if (withMasks) {
            result.markedMask.resize(size_t(count));
            result.regionMask.resize(size_t(count));
        }
        int32_t marked = 0;
        bool finger = false;
        for (int32_t i = 0; i < count; ++i) {
            marked += mask.pixels[i] != 0;
            finger = finger || regions.pixels[i] == MARK_VALUE;
            if (withMasks) {
                result.markedMask[size_t(i)] = mask.pixels[i] != 0;
                result.regionMask[size_t(i)] = regions.pixels[i] != 0;
            }
        }
        result.outcome = FingerAnalysis::Outcome::Analysed;
        result.finger = finger;
        result.width = w;
        result.height = h;
        result.marked = marked;
        result.largest = largest;
        result.minArea = minArea;
    } catch (const std::bad_alloc&) {
        // The first resize may have succeeded before the second threw, so both are emptied to
        // leave no half-filled result.
        result.markedMask.clear();
        result.regionMask.clear();
    }
    releaseImage(mask);
    releaseImage(regions);
    return result;
}

// A 300 x 300 frame gives 90000 + 8 * 22500 = 270000. The full-size term is there because
// isFingerPresent keeps the working image until its end; the label tables come later, when fewer
// maps are held.
int64_t peakWorkingElements(int32_t width, int32_t height) noexcept {
    return int64_t(width) * height + 8 * int64_t(width / 2) * (height / 2);
}

}  // namespace olm::reference
