// The quality figures of one fingerprint image and the constants they are
// judged by: plain values, shared by the analysis (olm/detector/Quality.h)
// and the host library (olm/host/Quality.h), which installs this header
// with its own.
//
// The frame is cut into square blocks of QUALITY_BLOCK pixels (a partial
// block at the right or bottom edge is left out). A block holds ridge
// structure when its grey values vary more than noise does (standard
// deviation at least QUALITY_MIN_SPREAD), and, judged on a copy of the frame
// whose contrast has been evened out locally, its gradients mostly point one
// way (orientation certainty at least QUALITY_MIN_CERTAINTY) and a ridge
// period shows across it. So the verdict does not depend on how faint or dark
// the print is, nor on the sensor's grey range. The print's area is these
// blocks, with the blocks among them or at their border that only miss a
// test (a crease, a smudge, the print's edge); coverage and the centre are
// taken over the area, the other figures over its ridge blocks.
#ifndef OLM_DETECTOR_QUALITY_FIGURES_H
#define OLM_DETECTOR_QUALITY_FIGURES_H

#include <cstdint>

namespace olm::detector {

constexpr int32_t QUALITY_BLOCK = 16;
constexpr double QUALITY_MIN_SPREAD = 2.0;  // grey levels: above sensor noise
constexpr double QUALITY_MIN_CERTAINTY = 0.4;

struct QualityFigures {
    // False for a frame too small to hold 2 x 2 blocks, or with no pixels;
    // then every figure is 0.
    bool analysed = false;
    // How many of the blocks are the print's area, of how many.
    int32_t ridgeBlocks = 0;
    int32_t blocks = 0;

    // Coverage: the share of the frame that the print covers (ridgeBlocks /
    // blocks), from 0 (no print) to 1 (ridges from edge to edge).
    double coverage = 0;
    // Contrast: how strongly ridges stand out from valleys, as the mean
    // standard deviation of the grey values within each ridge block, in grey
    // levels of the frame as given (a well-defined print gives 40 to 60, a
    // faint or dry one 10 to 20; 0 when the frame has no ridge blocks).
    double contrast = 0;
    // Orientation certainty: how clearly each ridge block shows one ridge
    // direction, averaged over the ridge blocks, from 0 (no direction; noise
    // or smudges) to 1 (straight parallel ridges).
    double orientationCertainty = 0;
    // Ridge period: the distance from one ridge to the next, in pixels, the
    // median over the ridge blocks where it can be measured (about 8 to 12 at
    // 500 dpi; 0 when it cannot be measured anywhere).
    double ridgePeriod = 0;
    // Centre offset: how far the centre of the print's area lies from the
    // centre of the frame, right and down positive, as shares of the frame's
    // width and height (so -0.5 to 0.5; 0 for a centred print), and the length
    // of that offset as a share of half the frame's diagonal (0 centred, 1 in
    // a corner). All 0 when the frame has no ridge blocks.
    double centreOffsetX = 0;
    double centreOffsetY = 0;
    double centreOffset = 0;
};

}  // namespace olm::detector

#endif
