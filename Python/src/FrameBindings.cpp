// The package's functions on frames: the finger-presence analysis and the
// quality figures of any 2-D uint8 array, and image files read and written
// through the programs' own image code. Each releases the GIL while it works.
#include <olm/detector/FingerDetector.h>
#include <olm/detector/Quality.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "Frames.h"
#include "ImageFiles.h"

namespace py = pybind11;
namespace detector = olm::detector;
namespace host = olm::host;

namespace {

using olm::python::dpiOf;
using olm::python::frameArray;
using olm::python::imageObject;
using olm::python::recordOf;

// ---------------------------------------------------------------------------
// Analyses of frames held in numpy.

struct PyAnalysis {
    bool finger = false;
    bool analysed = false;
    int32_t marked = 0, largest = 0, minArea = 0;
    int32_t width = 0, height = 0;  // half-resolution
    py::object markedMask, regionMask;
};

py::object maskArray(std::vector<uint8_t>&& mask, int32_t width, int32_t height) {
    if (mask.empty()) return py::none();
    host::Image image;
    image.width = width;
    image.height = height;
    image.pixels = std::move(mask);
    // A plain array: a mask has no resolution of its own.
    return imageObject(std::move(image)).attr("view")(py::module_::import("numpy").attr("ndarray"));
}

PyAnalysis analyse(const py::handle& frame, bool masks) {
    const py::array_t<uint8_t> pixels = frameArray(frame, "the frame");
    const ImageRecord record = recordOf(pixels, 0);
    olm::FingerAnalysis analysis;
    {
        py::gil_scoped_release nogil;
        analysis = olm::analyseFinger(record, masks);
    }
    PyAnalysis result;
    result.finger = analysis.finger;
    result.analysed = analysis.outcome == olm::FingerAnalysis::Outcome::Analysed;
    result.marked = analysis.marked;
    result.largest = analysis.largest;
    result.minArea = analysis.minArea;
    result.width = analysis.width;
    result.height = analysis.height;
    result.markedMask = maskArray(std::move(analysis.markedMask), analysis.width, analysis.height);
    result.regionMask = maskArray(std::move(analysis.regionMask), analysis.width, analysis.height);
    return result;
}

detector::QualityFigures quality(const py::handle& frame) {
    const py::array_t<uint8_t> pixels = frameArray(frame, "the frame");
    const int32_t height = int32_t(pixels.shape(0)), width = int32_t(pixels.shape(1));
    py::gil_scoped_release nogil;
    return detector::imageQuality(pixels.data(), width, height);
}

// ---------------------------------------------------------------------------
// Image files, through the programs' own reader and writer.

py::object readImage(const std::string& path) {
    olm::tools::GreyImage grey;
    std::string error;
    bool read = false;
    {
        py::gil_scoped_release nogil;
        read = olm::tools::readGreyImage(path, grey, error);
    }
    if (!read) throw host::Error(path + ": " + error);
    host::Image image;
    image.width = grey.width;
    image.height = grey.height;
    image.resolution = grey.resolution;
    image.pixels = std::move(grey.pixels);
    return imageObject(std::move(image));
}

void writeImage(const py::handle& frame, const std::string& path, const py::object& dpi) {
    const py::array_t<uint8_t> pixels = frameArray(frame, "the image");
    olm::tools::GreyImage grey;
    grey.height = int32_t(pixels.shape(0));
    grey.width = int32_t(pixels.shape(1));
    grey.resolution = dpi.is_none() ? dpiOf(frame) : dpi.cast<int32_t>();
    std::string error;
    bool written = false;
    {
        py::gil_scoped_release nogil;
        grey.pixels.assign(pixels.data(), pixels.data() + pixels.size());
        written = olm::tools::writeGreyImage(path, grey, error);
    }
    if (!written) throw host::Error(path + ": " + error);
}

}  // namespace

namespace olm::python {

void bindFrames(py::module_& m) {
    py::class_<PyAnalysis>(m, "Analysis",
                           "What the finger-presence analysis found in a frame (see olmcapture.analyse).")
        .def_readonly("finger", &PyAnalysis::finger, "Whether the frame holds a finger, as a reader decides.")
        .def_readonly("analysed", &PyAnalysis::analysed,
                      "False for a frame under 14 x 14 pixels (no finger, nothing analysed).")
        .def_readonly("marked", &PyAnalysis::marked, "Marked pixels of the half-resolution image.")
        .def_readonly("largest", &PyAnalysis::largest, "Area of the largest 8-connected region of marked pixels.")
        .def_readonly("min_area", &PyAnalysis::minArea, "Area a region needs for a finger verdict.")
        .def_readonly("width", &PyAnalysis::width, "Columns of the half-resolution image.")
        .def_readonly("height", &PyAnalysis::height, "Rows of the half-resolution image.")
        .def_readonly("marked_mask", &PyAnalysis::markedMask,
                      "With masks=True: uint8 array (height, width), 1 where a pixel is marked; else None.")
        .def_readonly("region_mask", &PyAnalysis::regionMask,
                      "With masks=True: 1 where a pixel lies in a region of at least min_area; else None.")
        .def("__repr__", [](const PyAnalysis& a) {
            return std::string("<Analysis ") + (a.finger ? "finger" : "no finger") +
                   " marked=" + std::to_string(a.marked) + " largest=" + std::to_string(a.largest) +
                   " min_area=" + std::to_string(a.minArea) + ">";
        });

    py::class_<detector::QualityFigures>(m, "Quality", "Quality figures of a frame (see olmcapture.quality).")
        .def_readonly("analysed", &detector::QualityFigures::analysed,
                      "False for a frame too small to hold 2 x 2 blocks of 16 pixels (every figure 0).")
        .def_readonly("ridge_blocks", &detector::QualityFigures::ridgeBlocks, "Blocks that hold ridge structure.")
        .def_readonly("blocks", &detector::QualityFigures::blocks, "Blocks of 16 x 16 pixels in the frame.")
        .def_readonly("coverage", &detector::QualityFigures::coverage, "Share of the frame covered by ridges, 0 to 1.")
        .def_readonly("contrast", &detector::QualityFigures::contrast,
                      "Mean grey standard deviation of the ridge blocks.")
        .def_readonly("orientation_certainty", &detector::QualityFigures::orientationCertainty,
                      "How clearly the ridge blocks show one direction, 0 to 1.")
        .def_readonly("ridge_period", &detector::QualityFigures::ridgePeriod,
                      "Median distance between ridges in pixels (0: not measurable).")
        .def_readonly("centre_offset", &detector::QualityFigures::centreOffset,
                      "Distance of the ridge area's centre from the frame's, as a share of half the diagonal.")
        .def_readonly("centre_offset_x", &detector::QualityFigures::centreOffsetX,
                      "Rightward offset of that centre, as a share of the width.")
        .def_readonly("centre_offset_y", &detector::QualityFigures::centreOffsetY,
                      "Downward offset of that centre, as a share of the height.")
        .def("__repr__", [](const detector::QualityFigures& q) {
            return "<Quality coverage=" + std::to_string(q.coverage) + " contrast=" + std::to_string(q.contrast) +
                   " orientation_certainty=" + std::to_string(q.orientationCertainty) +
                   " ridge_period=" + std::to_string(q.ridgePeriod) + ">";
        });

    m.def("analyse", &analyse, py::arg("frame"), py::arg("masks") = false);
    m.def("quality", &quality, py::arg("frame"));
    m.def("read_image", &readImage, py::arg("path"));
    m.def("write_image", &writeImage, py::arg("frame"), py::arg("path"), py::arg("dpi") = py::none());
}

}  // namespace olm::python
