// Grey frames between the host library and numpy: images handed to Python as
// owning uint8 arrays of shape (height, width) without a copy, and arrays
// taken from Python as the plug-ins' ImageRecord. Python threads only, with
// the GIL held.
#ifndef OLM_PYTHON_FRAMES_H
#define OLM_PYTHON_FRAMES_H

#include <olm/CaptureInterface.h>
#include <olm/host/Plugin.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace olm::python {

// The image as an olmcapture.Image (a numpy array of uint8, shape (height,
// width), with its dpi); the array owns the image's pixel buffer, moved
// out of image. Throws host::Error (olmcapture.Error) when the pixels do
// not fill the geometry.
pybind11::object imageObject(host::Image&& image);

// A 2-D uint8 array, row after row: the array itself when it is C-contiguous,
// else a contiguous copy. Throws TypeError or ValueError for anything else.
pybind11::array_t<uint8_t> frameArray(const pybind11::handle& frame, const char* what);

// The record of a frame from frameArray; it points into the array's buffer.
ImageRecord recordOf(const pybind11::array_t<uint8_t>& frame, int32_t dpi);

// The dpi attribute of an olmcapture.Image (or any object that has one),
// else 0.
int32_t dpiOf(const pybind11::handle& frame);

// Adds analyse, quality, read_image, write_image and the Analysis and
// Quality classes to the extension module (FrameBindings.cpp).
void bindFrames(pybind11::module_& m);

}  // namespace olm::python

#endif
