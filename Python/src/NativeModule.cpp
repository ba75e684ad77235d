// olmcapture._native: the host library, the finger-presence analysis and the
// quality figures for Python. The package's classes (olmcapture/__init__.py)
// build on it; its stub is olmcapture/_native.pyi.
//
// No Python code runs on a plug-in thread: events are copied out of it into
// a Session's queue and turned into Python objects on the thread that takes
// them. Every call that can block (loading, start, stop, waits, captures,
// file input and output, the analyses) releases the GIL, and waits check for
// signals every few milliseconds so that Ctrl-C ends them.
#include <olm/host/Plugin.h>
#include <olm/host/PluginFiles.h>
#include <olm/host/Version.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Frames.h"
#include "Session.h"

namespace py = pybind11;
namespace host = olm::host;
using olm::python::Session;

namespace {

// ---------------------------------------------------------------------------
// Errors: host::CaptureError becomes olmcapture.CaptureError with its code,
// host::Error olmcapture.Error (both defined in olmcapture/_errors.py).

void translateErrors(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const host::CaptureError& error) {
        py::object type = py::module_::import("olmcapture._errors").attr("CaptureError");
        py::object value =
            type(error.what(), error.code(), host::resultName(error.code()), host::resultMessage(error.code()));
        PyErr_SetObject(type.ptr(), value.ptr());
    } catch (const host::Error& error) {
        py::object type = py::module_::import("olmcapture._errors").attr("Error");
        PyErr_SetString(type.ptr(), error.what());
    }
}

// Whether the interpreter is shutting down: a thread that takes the GIL then
// is ended on the spot (pthread_exit), which C++ frames cannot unwind from.
bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Where a daemon thread still waiting in the package at the interpreter's
// exit ends up instead: asleep, holding nothing, until the process ends.
void parkIfFinalizing() {
    while (finalizing()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Ends a wait when a signal handler raised (Ctrl-C: KeyboardInterrupt).
// Runs on the waiting thread with no lock held and takes the GIL briefly.
void checkSignals() {
    parkIfFinalizing();
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// A wait's limit from Python: None is no limit.
double seconds(const py::object& timeout) {
    if (timeout.is_none()) return -1;
    const double value = timeout.cast<double>();
    if (!(value >= 0)) throw py::value_error("timeout must be None or at least 0 seconds");
    return value;
}

// ---------------------------------------------------------------------------
// Sessions, with the registry that lets the interpreter's exit stop them.

struct Registry {
    std::mutex mutex;  // guards sessions, between Python threads
    std::vector<std::weak_ptr<Session>> sessions;
};

Registry& registry() {
    static Registry* registry = new Registry;  // never destroyed: used until the very end
    return *registry;
}

// Destroys a session without the GIL: its destructor stops the module and
// joins the plug-in's threads.
void destroySession(Session* session) {
    if (PyGILState_Check()) {
        py::gil_scoped_release nogil;
        delete session;
    } else {
        delete session;
    }
}

std::shared_ptr<Session> openSession(const std::string& path) {
    std::shared_ptr<Session> session;
    {
        py::gil_scoped_release nogil;
        session = std::shared_ptr<Session>(new Session(path), destroySession);
    }
    Registry& live = registry();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.sessions.erase(std::remove_if(live.sessions.begin(), live.sessions.end(),
                                       [](const std::weak_ptr<Session>& s) { return s.expired(); }),
                        live.sessions.end());
    live.sessions.push_back(session);
    return session;
}

// Stops every module still started: run at the interpreter's exit, before
// it tears down, so that no plug-in thread outlives it.
void shutdown() {
    std::vector<std::shared_ptr<Session>> sessions;
    {
        Registry& live = registry();
        std::lock_guard<std::mutex> lock(live.mutex);
        for (const std::weak_ptr<Session>& weak : live.sessions)
            if (std::shared_ptr<Session> session = weak.lock()) sessions.push_back(session);
    }
    {
        py::gil_scoped_release nogil;
        for (const std::shared_ptr<Session>& session : sessions) {
            try {
                session->stop();
            } catch (...) {}
        }
    }
}

// ---------------------------------------------------------------------------
// Events as Python takes them.

struct PyEvent {
    host::EventKind kind;
    std::string reader;
    double time;       // seconds since the epoch, as time.time()
    py::object image;  // olmcapture.Image for EventKind::Image, else None
};

py::object takeEvent(Session& session, const py::object& timeout) {
    const double limit = seconds(timeout);
    std::optional<host::Event> event;
    {
        py::gil_scoped_release nogil;
        event = session.nextEvent(limit, checkSignals);
        parkIfFinalizing();
    }
    if (!event) return py::none();
    PyEvent result;
    result.kind = event->kind;
    result.reader = std::move(event->reader);
    result.time = std::chrono::duration<double>(event->time.time_since_epoch()).count();
    result.image = event->kind == host::EventKind::Image ? olm::python::imageObject(std::move(event->image))
                                                         : py::object(py::none());
    return py::cast(std::move(result));
}

// ---------------------------------------------------------------------------
// Simulator controls; each refusal is an Error naming what was refused.

host::Simulator& simulatorOf(Session& session) {
    host::Simulator* simulator = session.simulator();
    if (simulator == nullptr) throw host::Error("no simulated vendor library lies beside " + session.plugin().path());
    return *simulator;
}

void refused(bool done, const std::string& what) {
    if (!done) throw host::Error("the simulator refused to " + what);
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "The host library of the Olm capture plug-ins (olmcapture's native part; use olmcapture).";
    py::register_exception_translator(translateErrors);
    m.attr("host_version") = host::version();
    m.attr("MAX_STARTED_PLUGINS") = host::MAX_STARTED_PLUGINS;

    py::enum_<host::EventKind>(m, "EventKind", "What an event reports.")
        .value("READER_REMOVED", host::EventKind::ReaderRemoved, "a reader was unplugged (or the module stopped it)")
        .value("READER_ADDED", host::EventKind::ReaderAdded, "a reader arrived")
        .value("FINGER_REMOVED", host::EventKind::FingerRemoved, "the finger was lifted off a reader")
        .value("FINGER_PLACED", host::EventKind::FingerPlaced, "a finger was placed on a reader")
        .value("IMAGE", host::EventKind::Image, "the image of a placement no capture() waited for")
        .def_property_readonly(
            "label", [](host::EventKind kind) { return host::eventKindName(kind); },
            "The kind as olm-capture writes it: \"reader-added\", \"image\", ...");

    py::class_<PyEvent>(m, "Event", "One event of a module, copied out of the plug-in when it was sent.")
        .def_readonly("kind", &PyEvent::kind, "What happened (EventKind).")
        .def_readonly("reader", &PyEvent::reader, "The full name of the reader concerned.")
        .def_readonly("time", &PyEvent::time, "When it arrived, in seconds since the epoch (as time.time()).")
        .def_readonly("image", &PyEvent::image, "The image (olmcapture.Image) of an IMAGE event, else None.")
        .def("__repr__", [](const PyEvent& event) {
            std::string text = std::string("<Event ") + host::eventKindName(event.kind) + " " + event.reader;
            if (!event.image.is_none()) text += " " + std::string(py::str(event.image.attr("shape")));
            return text + ">";
        });

    py::class_<Session, std::shared_ptr<Session>>(
        m, "Session", "One loaded plug-in, its module and its simulator (use olmcapture.load).")
        .def(py::init(&openSession), py::arg("path"))
        .def_property_readonly("path", [](Session& s) { return s.plugin().path(); })
        .def_property_readonly("module_name", [](Session& s) { return s.plugin().moduleName(); })
        .def_property_readonly("supported_devices",
                               [](Session& s) {
                                   std::vector<std::pair<int32_t, int32_t>> ids;
                                   for (const host::UsbId& id : s.plugin().supportedDevices())
                                       ids.emplace_back(id.vendorId, id.productId);
                                   return ids;
                               })
        .def_property_readonly("simulator_path",
                               [](Session& s) -> py::object {
                                   if (s.simulator() == nullptr) return py::none();
                                   return py::str(s.simulator()->path());
                               })
        .def("start", &Session::start, py::arg("queue_limit") = 0, py::call_guard<py::gil_scoped_release>())
        .def("stop", &Session::stop, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("started", &Session::started)
        .def("next_event", &takeEvent, py::arg("timeout"))
        .def_property_readonly("dropped_events", &Session::droppedEvents)
        .def("readers", &Session::readers)
        .def(
            "wait_readers",
            [](Session& s, size_t count, const py::object& timeout) {
                const double limit = seconds(timeout);
                py::gil_scoped_release nogil;
                const bool present = s.waitReaders(count, limit, checkSignals);
                parkIfFinalizing();
                return present;
            },
            py::arg("count"), py::arg("timeout"))
        .def(
            "reader_details",
            [](Session& s, const std::string& reader) {
                const host::ReaderDetails d = s.plugin().readerDetails(reader);
                return py::make_tuple(d.name, d.description, d.vendor, d.model, d.serial);
            },
            py::arg("reader"))
        .def(
            "image_size",
            [](Session& s, const std::string& reader) {
                const host::ImageSize size = s.plugin().imageSize(reader);
                return py::make_tuple(size.width, size.height);
            },
            py::arg("reader"))
        .def("resolution", &Session::resolution, py::arg("reader"))
        .def("capturing", &Session::capturing, py::arg("reader"))
        .def("start_capture", &Session::startCapture, py::arg("reader"), py::call_guard<py::gil_scoped_release>())
        .def("stop_capture", &Session::stopCapture, py::arg("reader"), py::call_guard<py::gil_scoped_release>())
        .def(
            "capture",
            [](Session& s, const std::string& reader, const py::object& timeout) {
                const double limit = seconds(timeout);
                host::Image image;
                {
                    py::gil_scoped_release nogil;
                    try {
                        image = s.capture(reader, limit, checkSignals);
                    } catch (...) {
                        parkIfFinalizing();
                        throw;
                    }
                    parkIfFinalizing();
                }
                return olm::python::imageObject(std::move(image));
            },
            py::arg("reader"), py::arg("timeout"))
        .def(
            "sim_attach",
            [](Session& s, const std::string& device, int width, int height, int dpi) {
                host::Simulator& simulator = simulatorOf(s);
                py::gil_scoped_release nogil;
                refused(simulator.attach(device, width, height, dpi),
                        "attach device \"" + device +
                            "\" (attached already, not an identity of its brand, "
                            "or a geometry it refuses)");
            },
            py::arg("device"), py::arg("width"), py::arg("height"), py::arg("dpi"))
        .def(
            "sim_detach",
            [](Session& s, const std::string& device) {
                host::Simulator& simulator = simulatorOf(s);
                py::gil_scoped_release nogil;
                refused(simulator.detach(device), "detach device \"" + device + "\": it is not attached");
            },
            py::arg("device"))
        .def(
            "sim_place",
            [](Session& s, const std::string& device, const py::object& frame, int width, int height) {
                host::Simulator& simulator = simulatorOf(s);
                if (frame.is_none()) {
                    py::gil_scoped_release nogil;
                    refused(simulator.place(device, nullptr),
                            "place a finger on device \"" + device + "\": it is not attached");
                    return;
                }
                // The simulator reads the device's width * height bytes:
                // the frame must have exactly that shape.
                const py::array_t<uint8_t> pixels = olm::python::frameArray(frame, "the frame placed");
                if (pixels.shape(0) != height || pixels.shape(1) != width)
                    throw py::value_error("the frame placed on device \"" + device + "\" must have shape (" +
                                          std::to_string(height) + ", " + std::to_string(width) + "), not (" +
                                          std::to_string(pixels.shape(0)) + ", " + std::to_string(pixels.shape(1)) +
                                          ")");
                py::gil_scoped_release nogil;
                refused(simulator.place(device, pixels.data()),
                        "place a frame on device \"" + device + "\": it is not attached");
            },
            py::arg("device"), py::arg("frame"), py::arg("width"), py::arg("height"))
        .def(
            "sim_lift",
            [](Session& s, const std::string& device) {
                host::Simulator& simulator = simulatorOf(s);
                py::gil_scoped_release nogil;
                refused(simulator.lift(device), "lift the finger off device \"" + device + "\": it is not attached");
            },
            py::arg("device"))
        .def(
            "sim_fail",
            [](Session& s, const std::string& operation, int count) {
                host::Simulator& simulator = simulatorOf(s);
                py::gil_scoped_release nogil;
                refused(simulator.fail(operation, count),
                        "fail operation \"" + operation + "\": it knows no such operation");
            },
            py::arg("operation"), py::arg("count"))
        .def(
            "sim_calls",
            [](Session& s, const std::string& operation) {
                host::Simulator& simulator = simulatorOf(s);
                const long calls = simulator.calls(operation);
                if (calls < 0) throw host::Error("the simulator knows no operation \"" + operation + "\"");
                return calls;
            },
            py::arg("operation"))
        .def("sim_reset",
             [](Session& s) {
                 host::Simulator& simulator = simulatorOf(s);
                 py::gil_scoped_release nogil;
                 simulator.reset();
             })
        .def(
            "sim_set",
            [](Session& s, const std::string& name, long value) {
                host::Simulator& simulator = simulatorOf(s);
                py::gil_scoped_release nogil;
                refused(simulator.set(name, value), "set \"" + name + "\": it knows no such setting");
            },
            py::arg("name"), py::arg("value"));

    olm::python::bindFrames(m);
    m.def("result_name", &host::resultName, py::arg("code"));
    m.def("result_message", &host::resultMessage, py::arg("code"));
    m.def("brands", [] {
        std::vector<py::tuple> brands;
        for (const host::BrandFiles& brand : host::knownBrands())
            brands.push_back(py::make_tuple(brand.word, brand.pluginFile, brand.simulatorFile, brand.simulatedDevice));
        return brands;
    });
    m.def("brand_of_plugin", [](const std::string& path) -> py::object {
        const host::BrandFiles* brand = host::brandOfPlugin(path);
        if (brand == nullptr) return py::none();
        return py::make_tuple(brand->word, brand->pluginFile, brand->simulatorFile, brand->simulatedDevice);
    });
    m.def("plugins_in", &host::pluginsIn, py::arg("folder"));
    m.def("find_plugin", &host::findPlugin, py::arg("path_or_brand"), py::arg("folders"));
    m.def("shutdown", &shutdown);
}
