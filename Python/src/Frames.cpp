#include "Frames.h"

#include <memory>
#include <vector>

namespace py = pybind11;

namespace olm::python {

namespace {

// The Image class of the pure-Python part of the package, looked up once.
// Held for the life of the process: it is never released, so nothing of it
// runs after the interpreter is gone.
py::handle imageType() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = py::object(py::module_::import("olmcapture._image").attr("Image")).release().ptr();
    return type;
}

}  // namespace

py::object imageObject(host::Image&& image) {
    const size_t expected = size_t(image.width > 0 ? image.width : 0) * size_t(image.height > 0 ? image.height : 0);
    if (image.pixels.size() != expected)
        throw host::Error("the plug-in delivered " + std::to_string(image.pixels.size()) + " bytes for an image of " +
                          std::to_string(image.width) + " x " + std::to_string(image.height) + " pixels");
    auto pixels = std::make_unique<std::vector<uint8_t>>(std::move(image.pixels));
    uint8_t* data = pixels->data();
    py::capsule owner(pixels.get(), [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
    pixels.release();
    const py::ssize_t width = image.width, height = image.height;
    py::array_t<uint8_t> array({height, width}, {width, py::ssize_t(1)}, data, owner);
    py::object result = array.attr("view")(imageType());
    result.attr("dpi") = image.resolution;
    return result;
}

py::array_t<uint8_t> frameArray(const py::handle& frame, const char* what) {
    if (!py::isinstance<py::array>(frame))
        throw py::type_error(std::string(what) + " must be a numpy array of uint8, shape (height, width)");
    py::array array = py::reinterpret_borrow<py::array>(frame);
    if (array.dtype().kind() != 'u' || array.itemsize() != 1)
        throw py::type_error(std::string(what) + " must hold uint8 values, not " + std::string(py::str(array.dtype())));
    if (array.ndim() != 2)
        throw py::value_error(std::string(what) + " must have two dimensions (height, width), not " +
                              std::to_string(array.ndim()));
    if (array.shape(0) > INT32_MAX || array.shape(1) > INT32_MAX ||
        array.shape(0) * array.shape(1) > py::ssize_t(INT32_MAX))
        throw py::value_error(std::string(what) + " is too large");
    return py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(array);
}

ImageRecord recordOf(const py::array_t<uint8_t>& frame, int32_t dpi) {
    ImageRecord record{};
    record.height = int32_t(frame.shape(0));
    record.width = int32_t(frame.shape(1));
    record.resolution = dpi;
    record.channels = 1;
    record.attributeA = record.attributeB = record.attributeC = 1;
    record.size = record.width * record.height;
    record.pixels = const_cast<uint8_t*>(frame.data());
    return record;
}

int32_t dpiOf(const py::handle& frame) {
    if (!py::hasattr(frame, "dpi")) return 0;
    py::object dpi = frame.attr("dpi");
    return dpi.is_none() ? 0 : dpi.cast<int32_t>();
}

}  // namespace olm::python
