// The steps of the reference analysis on whole maps: halving, gradients and their
// borders, the cut-off window sums, the coherence value's truncation, and the
// single-scan region labelling.
#include <olm/detector/FingerDetector.h>
#include "ReferenceDetector.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace olm::reference {
namespace {

using testing::Random;

// An owned IntImage for the tests.
struct Map {
    // Owned by this object: the destructor releases it, so no other code may release the same
    // pixels.
    IntImage image;
    Map(int32_t w, int32_t h, int32_t fill = 0) : image(allocateImage(w, h, false)) {
        std::fill(image.pixels, image.pixels + w * h, fill);
    }
    // Takes over an image returned by halveImage, computeCoherence or removeSmallRegions, which
    // from then on is released with this Map.
    explicit Map(IntImage adopted) : image(adopted) {}
    // Clearing the source's pointer leaves one owner; otherwise both destructors would release the
    // same pixels. Copying is deleted for the same reason.
    Map(Map&& other) noexcept : image(other.image) { other.image.pixels = nullptr; }
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
    ~Map() { releaseImage(image); }
    // Row-major access without a bounds check, so callers must keep x and y inside the image.
    int32_t& at(int32_t x, int32_t y) { return image.pixels[y * image.width + x]; }
    int32_t at(int32_t x, int32_t y) const { return image.pixels[y * image.width + x]; }
};

Map randomMap(int32_t w, int32_t h, int32_t lo, int32_t hi, uint64_t seed) {
    Random rnd(seed);
    Map m(w, h);
    for (int32_t i = 0; i < w * h; ++i) m.image.pixels[i] = rnd.uniform(lo, hi);
    return m;
}

// Fills the three maps with a sentinel before computing them. 0x7f7f7f7f is far above any real
// result (a gradient reaches 1020, a squared magnitude at most 2 * 1020^2 = 2080800), so an
// element that computeGradients fails to write shows up in the comparisons.
struct Gradients {
    Map gx, gy, gm;
    Gradients(const IntImage& image)
        : gx(image.width, image.height, 0x7f7f7f7f),
          gy(image.width, image.height, 0x7f7f7f7f),
          gm(image.width, image.height, 0x7f7f7f7f) {
        computeGradients(image, gx.image, gy.image, gm.image);
    }
};

TEST(HalveImage, TakesEverySecondPixelAndDropsAnOddLastColumnAndRow) {
    // The sizes cover an odd width, an odd height, both odd and both even. 15 x 14 must give 7 x
    // 7, whose last column comes from source column 12, so column 14 is never used.
    for (auto [w, h] : {std::pair{15, 14}, std::pair{14, 15}, std::pair{17, 19}, std::pair{16, 16}}) {
        Map source = randomMap(w, h, 0, 255, uint64_t(w * 100 + h));
        Map half(halveImage(source.image));
        ASSERT_EQ(half.image.width, w / 2);
        ASSERT_EQ(half.image.height, h / 2);
        EXPECT_EQ(half.image.channels, 1);
        for (int32_t y = 0; y < h / 2; ++y)
            for (int32_t x = 0; x < w / 2; ++x) ASSERT_EQ(half.at(x, y), source.at(2 * x, 2 * y)) << w << "x" << h;
    }
}

// The interior is checked against the formula first, and the borders are then checked against that
// interior. At 3 x 3 there is a single interior pixel, so all nine elements must equal it.
TEST(ComputeGradients, InteriorIsSobelAndBordersCopyTheirInnerNeighbours) {
    for (auto [w, h] : {std::pair{3, 3}, std::pair{9, 7}, std::pair{12, 16}}) {
        Map image = randomMap(w, h, 0, 255, uint64_t(w * 31 + h));
        Gradients g(image.image);
        auto I = [&](int32_t x, int32_t y) { return image.at(x, y); };
        for (int32_t y = 1; y <= h - 2; ++y)
            for (int32_t x = 1; x <= w - 2; ++x) {
                // The right column minus the left one, weighted 1, 2, 1. With pixels from 0 to 255
                // the result stays within 4 * 255 = 1020 either way.
                const int32_t gx = I(x + 1, y - 1) + 2 * I(x + 1, y) + I(x + 1, y + 1) - I(x - 1, y - 1) -
                                   2 * I(x - 1, y) - I(x - 1, y + 1);
                const int32_t gy = I(x - 1, y + 1) + 2 * I(x, y + 1) + I(x + 1, y + 1) - I(x - 1, y - 1) -
                                   2 * I(x, y - 1) - I(x + 1, y - 1);
                ASSERT_EQ(g.gx.at(x, y), gx);
                ASSERT_EQ(g.gy.at(x, y), gy);
                ASSERT_EQ(g.gm.at(x, y), gx * gx + gy * gy);
            }
        // Every element equals the interior element nearest to it, which makes
        // each corner a copy of its diagonal neighbour; no sentinel survives.
        for (const Map* map : {&g.gx, &g.gy, &g.gm})
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    // Clamping finds the nearest interior element: in a 9 x 7 map, (8, 3) is
                    // compared with (7, 3) and (0, 0) with (1, 1). Interior elements are compared
                    // with themselves.
                    const int32_t ix = std::clamp(x, 1, w - 2), iy = std::clamp(y, 1, h - 2);
                    ASSERT_EQ(map->at(x, y), map->at(ix, iy)) << w << "x" << h << " at " << x << "," << y;
                }
    }
}

TEST(ComputeGradients, ExtremeStepsReachTheStatedRange) {
    Map image(5, 5, 0);
    // Columns 3 and 4 are white and the rest black, so at (2, 2) the right side gives 255 + 2 *
    // 255 + 255 = 1020 and the left side 0. The rows are equal, which leaves gradY at 0.
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 3; x < 5; ++x) image.at(x, y) = 255;
    Gradients g(image.image);
    EXPECT_EQ(g.gx.at(2, 2), 1020);
    EXPECT_EQ(g.gy.at(2, 2), 0);
    EXPECT_EQ(g.gm.at(2, 2), 1020 * 1020);
    EXPECT_EQ(g.gx.at(0, 0), 0);  // corner: copy of (1, 1), left of the step
}

TEST(CoherenceValue, TruncatesTowardZeroBeforeSquaring) {
    EXPECT_EQ(coherenceValue(3, 0, 1), 64);          // a = 32 / 4 = 8
    // The negative quotient is what tells truncation from flooring: -16 / 3 gives -5 and 25 + 100
    // = 125, where flooring would give -6 and 136.
    EXPECT_EQ(coherenceValue(1, 1, 2), 125);         // a = -16 / 3 = -5, b = 32 / 3 = 10
    EXPECT_EQ(coherenceValue(0, 0, 0), 0);           // no gradient in the window
    EXPECT_EQ(coherenceValue(500, 0, 0), 256);       // one direction only
    EXPECT_EQ(coherenceValue(700, 0, 700), 0);       // two perpendicular directions
    EXPECT_EQ(coherenceValue(700, -700, 700), 256);  // diagonal
    // The largest magnitudes the window sums can take stay exact.
    const int32_t big = 49 * 1020 * 1020;
    // big is 50979600, the sum of 49 squared gradients of 1020. Even 32 * big = 1631347200 still
    // fits in a signed 32-bit integer, so the products do not overflow.
    EXPECT_EQ(coherenceValue(big, big, big), 256);
    const int64_t sxx = big, sxy = -big / 2, syy = big / 3, l = sxx + syy;
    // The expected value is worked out in 64 bits, so it cannot share an overflow with the code
    // under test. Here a = 8 and b = -12, which gives 64 + 144 = 208.
    const int64_t a = 16 * (sxx - syy) / l, b = 32 * sxy / l;
    EXPECT_EQ(coherenceValue(int32_t(sxx), int32_t(sxy), int32_t(syy)), a * a + b * b);
}

// The window sums, written out directly: a 7 x 7 window cut at the edges.
int32_t windowSum(const Map& a, const Map& b, int32_t x, int32_t y) {
    const int32_t w = a.image.width, h = a.image.height;
    int32_t s = 0;
    // The limits cut the window instead of padding or mirroring the map: at (0, 0) it covers
    // columns and rows 0 to 3, so 16 products are added rather than 49.
    for (int32_t yy = std::max(0, y - WINDOW_RADIUS); yy <= std::min(h - 1, y + WINDOW_RADIUS); ++yy)
        for (int32_t xx = std::max(0, x - WINDOW_RADIUS); xx <= std::min(w - 1, x + WINDOW_RADIUS); ++xx)
            s += a.at(xx, yy) * b.at(xx, yy);
    return s;
}

TEST(ComputeCoherence, WindowSumsAreCutOffAtTheEdges) {
    // The sizes start at 7 x 7, the size of one window, and go up to maps where many windows are
    // whole, so cut and whole windows are both compared in each direction.
    for (auto [w, h] : {std::pair{7, 7}, std::pair{8, 7}, std::pair{7, 9}, std::pair{13, 11}, std::pair{20, 16}}) {
        Map gx = randomMap(w, h, -1020, 1020, uint64_t(w * 7 + h));
        Map gy = randomMap(w, h, -1020, 1020, uint64_t(w * 11 + h + 5));
        // Holds only zeros, and the expected values are worked out without it, so the result may
        // depend on the two gradient maps but not on these pixels.
        Map shape(w, h);
        Map coherence(computeCoherence(shape.image, gx.image, gy.image));
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                ASSERT_EQ(coherence.at(x, y),
                          coherenceValue(windowSum(gx, gx, x, y), windowSum(gx, gy, x, y), windowSum(gy, gy, x, y)))
                    << w << "x" << h << " at " << x << "," << y;
    }
}

TEST(ComputeCoherence, OnlyTheCentreOfASevenBySevenImageHasAWholeWindow) {
    // One gradient in the corner (0, 0): every window but those reaching it
    // sees nothing; with gradX only, a window that holds it scores 256.
    Map gx(7, 7, 0), gy(7, 7, 0), shape(7, 7);
    // A window centred on column x starts at x - 3, so it reaches column 0 up to x = 3, and the
    // same holds for rows. There the sums are 10000, 0 and 0, so a = 16 and the value is 256;
    // elsewhere they are all 0 and so is the value.
    gx.at(0, 0) = 100;
    Map coherence(computeCoherence(shape.image, gx.image, gy.image));
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 7; ++x) EXPECT_EQ(coherence.at(x, y), (x <= 3 && y <= 3) ? 256 : 0) << x << "," << y;
}

TEST(ComputeCoherence, UniformStripesAndNegative) {
    const int32_t w = 24, h = 20;
    auto coherenceOf = [](const Map& image, Gradients& g) {
        return Map(computeCoherence(image.image, g.gx.image, g.gy.image));
    };
    // A flat image makes the window sums zero, which exercises the case where the coherence value
    // has no divisor.
    Map flat(w, h, 77);
    Gradients gFlat(flat.image);
    Map cFlat = coherenceOf(flat, gFlat);
    for (int32_t i = 0; i < w * h; ++i) {
        ASSERT_EQ(gFlat.gm.image.pixels[i], 0);
        ASSERT_EQ(cFlat.image.pixels[i], 0);
    }

    Map stripes(w, h);
    // Stripes three pixels wide. Even the smallest cut window spans four columns, such as 0 to 3,
    // and so meets a change from 20 to 200. Rows are identical, so gradY is 0, which leaves one
    // direction and the full value of 256.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) stripes.at(x, y) = (x / 3) % 2 ? 200 : 20;
    Gradients gStripes(stripes.image);
    Map cStripes = coherenceOf(stripes, gStripes);
    for (int32_t i = 0; i < w * h; ++i) {
        ASSERT_EQ(gStripes.gy.image.pixels[i], 0);
        ASSERT_EQ(cStripes.image.pixels[i], 256);  // every window holds a stripe edge
    }

    Map image = randomMap(w, h, 0, 255, 99);
    Map inverse(w, h);
    // Each difference of two pixels changes sign under 255 - v, so both gradients are negated
    // while the squared magnitude and the coherence, built from products of two gradients, stay
    // equal.
    for (int32_t i = 0; i < w * h; ++i) inverse.image.pixels[i] = 255 - image.image.pixels[i];
    Gradients g(image.image), gi(inverse.image);
    Map c = coherenceOf(image, g), ci = coherenceOf(inverse, gi);
    for (int32_t i = 0; i < w * h; ++i) {
        ASSERT_EQ(gi.gx.image.pixels[i], -g.gx.image.pixels[i]);
        ASSERT_EQ(gi.gy.image.pixels[i], -g.gy.image.pixels[i]);
        ASSERT_EQ(gi.gm.image.pixels[i], g.gm.image.pixels[i]);
        ASSERT_EQ(ci.image.pixels[i], c.image.pixels[i]);
    }
}

// Masks written as rows of text: '.' is 0, a digit d is the value d, '#' is 255.
Map maskOf(const std::vector<std::string>& rows) {
    // The width is taken from the first row, so there must be at least one row and no row may be
    // longer than the first, or the writes below leave the image.
    Map m(int32_t(rows[0].size()), int32_t(rows.size()));
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x) {
            const char c = rows[y][x];
            m.at(int32_t(x), int32_t(y)) = c == '.' ? 0 : c == '#' ? MARK_VALUE : c - '0';
        }
    return m;
}

std::vector<std::string> textOf(const Map& m) {
    std::vector<std::string> rows;
    for (int32_t y = 0; y < m.image.height; ++y) {
        std::string row;
        for (int32_t x = 0; x < m.image.width; ++x) {
            const int32_t v = m.at(x, y);
            // The reverse of maskOf for 0, 255 and the digits 1 to 9, so masks can be compared,
            // and shown in a failure, as text.
            row += v == 0 ? '.' : v == MARK_VALUE ? '#' : char('0' + v);
        }
        rows.push_back(row);
    }
    return rows;
}

// One mask with the result expected from it. The expected largest area is that of the regions
// before any are removed: UShapeOnePixelShort keeps nothing and still expects 13.
struct LabellingCase {
    const char* name;
    std::vector<std::string> mask;
    int32_t minArea;
    std::vector<std::string> expected;
    int32_t largest;
};

void PrintTo(const LabellingCase& c, std::ostream* os) { *os << c.name; }

class RemoveSmallRegions : public ::testing::TestWithParam<LabellingCase> {};

TEST_P(RemoveSmallRegions, KeepsExactlyTheRegionsOfAtLeastTheMinimumArea) {
    const LabellingCase& c = GetParam();
    Map mask = maskOf(c.mask);
    const std::vector<std::string> before = textOf(mask);
    // Starts at -1, which no case expects, so a call that leaves it unset fails even for the empty
    // mask, whose answer is 0.
    int32_t largest = -1;
    Map regions(removeSmallRegions(mask.image, c.minArea, &largest));
    EXPECT_EQ(textOf(regions), c.expected);
    EXPECT_EQ(largest, c.largest);
    EXPECT_EQ(textOf(mask), before);  // the mask is not changed
}

// Pixels that touch at a side or a corner belong to one region, and the area counts pixels, not
// their values: in ValuesAreKeptAsTheyAre the pixels 1, 2, 3 and 4 form an area of 4, while the
// lone 5 has area 1 and is removed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveSmallRegions,
    ::testing::Values(
        LabellingCase{"Empty", {"....", "....", "...."}, 1, {"....", "....", "...."}, 0},
        LabellingCase{"MinimumOfOneOrLessKeepsAll", {"#.#.", "....", ".#.#"}, 0, {"#.#.", "....", ".#.#"}, 1},
        // Two arms labelled apart on the first rows, joined by the base: one
        // region of 5 + 5 + 3 pixels, which reaches 13 only as a whole.
        LabellingCase{"UShape",
                      {"#...#", "#...#", "#...#", "#...#", "#####"},
                      13,
                      {"#...#", "#...#", "#...#", "#...#", "#####"},
                      13},
        LabellingCase{"UShapeOnePixelShort",
                      {"#...#", "#...#", "#...#", "#...#", "#####"},
                      14,
                      {".....", ".....", ".....", ".....", "....."},
                      13},
        // Joined only through NE of a pixel inside a run, after N was empty.
        LabellingCase{"JoinedThroughNorthEast", {"#....#", "#...#.", "####.."}, 8, {"#....#", "#...#.", "####.."}, 8},
        LabellingCase{"DiagonalLineIsOneRegion",
                      {"#.....", ".#....", "..#...", "...#..", "....#.", ".....#"},
                      6,
                      {"#.....", ".#....", "..#...", "...#..", "....#.", ".....#"},
                      6},
        LabellingCase{"AntiDiagonalLineIsOneRegion",
                      {".....#", "....#.", "...#..", "..#...", ".#....", "#....."},
                      6,
                      {".....#", "....#.", "...#..", "..#...", ".#....", "#....."},
                      6},
        // A frame along all four borders, with a separate inner dot.
        LabellingCase{"RegionTouchingAllBorders",
                      {"#####", "#...#", "#.#.#", "#...#", "#####"},
                      16,
                      {"#####", "#...#", "#...#", "#...#", "#####"},
                      16},
        LabellingCase{"ExactAreaSurvives", {"##..", "##..", "...#"}, 4, {"##..", "##..", "...."}, 4},
        LabellingCase{
            "TwoRegionsJustUnderTheMinimum", {"###...", "......", "...###"}, 4, {"......", "......", "......"}, 3},
        LabellingCase{"ValuesAreKeptAsTheyAre", {"12..", "34..", "...5"}, 2, {"12..", "34..", "...."}, 4},
        // Column 0 joins NE; the last column joins NW.
        LabellingCase{"EdgeColumns", {".#..#.", "#....#", "......"}, 2, {".#..#.", "#....#", "......"}, 2},
        LabellingCase{"SingleColumn", {"#", "#", ".", "#"}, 2, {"#", "#", ".", "."}, 2}),
    [](const ::testing::TestParamInfo<LabellingCase>& info) { return std::string(info.param.name); });

TEST(RemoveSmallRegionsWorstCase, IsolatedPixelsOnEverySecondRowAndColumn) {
    // More labels than a quarter of the pixels: the tables must hold them.
    for (auto [w, h] : {std::pair{7, 7}, std::pair{9, 5}, std::pair{1, 1}, std::pair{15, 1}, std::pair{31, 29}}) {
        // Marks on even rows and columns never touch, not even at a corner, so each needs its own
        // label. A 7 x 7 mask has 4 * 4 = 16 of them, where a quarter of its pixels would be only
        // 12.
        Map mask(w, h, 0);
        for (int32_t y = 0; y < h; y += 2)
            for (int32_t x = 0; x < w; x += 2) mask.at(x, y) = MARK_VALUE;
        int32_t largest = 0;
        Map kept(removeSmallRegions(mask.image, 1, &largest));
        EXPECT_EQ(textOf(kept), textOf(mask));
        EXPECT_EQ(largest, 1);
        // One more than the area of each region, so nothing may remain. This call also leaves out
        // the pointer for the largest area.
        Map removed(removeSmallRegions(mask.image, 2));
        EXPECT_EQ(*std::max_element(removed.image.pixels, removed.image.pixels + w * h), 0);
    }
}

// Recomputes the regions with a simple flood fill and compares the result with the labelling,
// pixel by pixel, on small masks from sparse to dense.
TEST(RemoveSmallRegionsWorstCase, RandomMasksAgreeWithAFloodFill) {
    Random rnd(7);
    for (int trial = 0; trial < 200; ++trial) {
        const int32_t w = rnd.uniform(1, 24), h = rnd.uniform(1, 24);
        const int32_t density = rnd.uniform(10, 70);
        Map mask(w, h, 0);
        for (int32_t i = 0; i < w * h; ++i) mask.image.pixels[i] = rnd.uniform(0, 99) < density ? MARK_VALUE : 0;
        // Region areas by flood fill.
        std::vector<int32_t> component(size_t(w * h), -1), area;
        for (int32_t start = 0; start < w * h; ++start) {
            // Skips background and pixels that an earlier fill reached, so each region gets
            // exactly one id, which is also its index in area.
            if (mask.image.pixels[start] == 0 || component[size_t(start)] >= 0) continue;
            const int32_t id = int32_t(area.size());
            area.push_back(0);
            std::vector<int32_t> stack{start};
            // A pixel gets its id when it is pushed, not when it is popped. Otherwise several
            // neighbours could push it and it would be counted more than once.
            component[size_t(start)] = id;
            while (!stack.empty()) {
                const int32_t p = stack.back();
                stack.pop_back();
                ++area[size_t(id)];
                for (int32_t dy = -1; dy <= 1; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx) {
                        const int32_t x = p % w + dx, y = p / w + dy;
                        // The coordinates are tested before the index is formed, because an index
                        // alone would wrap: with w = 5, the step right from pixel 4 gives index 5,
                        // the first pixel of the next row.
                        if (x < 0 || y < 0 || x >= w || y >= h) continue;
                        const int32_t q = y * w + x;
                        if (mask.image.pixels[q] != 0 && component[size_t(q)] < 0) {
                            component[size_t(q)] = id;
                            stack.push_back(q);
                        }
                    }
            }
        }
        const int32_t minArea = rnd.uniform(0, 30);
        int32_t largest = 0;
        Map regions(removeSmallRegions(mask.image, minArea, &largest));
        // max_element must not be dereferenced on an empty list, so a mask without marks expects
        // 0.
        EXPECT_EQ(largest, area.empty() ? 0 : *std::max_element(area.begin(), area.end()));
        for (int32_t i = 0; i < w * h; ++i) {
            // The test for -1 has to come first, since a background pixel has no entry in area. It
            // also keeps background at 0 when minArea is 0.
            const bool keep = component[size_t(i)] >= 0 && area[size_t(component[size_t(i)])] >= minArea;
            ASSERT_EQ(regions.image.pixels[i], keep ? MARK_VALUE : 0) << "trial " << trial << " pixel " << i;
        }
    }
}

}  // namespace
}  // namespace olm::reference
