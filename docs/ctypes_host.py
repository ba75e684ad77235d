#!/usr/bin/env python3
"""A host in Python with ctypes alone: the records and the module's table of
ten operations declared as olm/capture.h declares them, a plug-in and its
simulated vendor library loaded, one image captured and written as PGM.

    python3 ctypes_host.py <plug-in> <simulator> <device> [image.pgm]

for example, from the Windows zip's folder:

    py examples\\ctypes_host.py plugins\\OlmModuleNitgen.dll simulators\\NBioBSP.dll 1 nitgen.pgm

or in a Linux build folder:

    python3 docs/ctypes_host.py build/plugins/libOlmModuleNitgen.so build/plugins/libOlmSimNitgen.so 1

The device is one the simulator accepts (Suprema: any text; Futronic: 0..127;
Nitgen, SecuGen: a number other than 0). With a real vendor library there is
no simulator: load the plug-in alone and wait for EVENT_READER_ADDED.
"""
import ctypes
import sys
import threading
from ctypes import CFUNCTYPE, POINTER, Structure, c_char_p, c_int, c_int32, c_int64, c_ssize_t, c_uint8, c_void_p

# ---- olm/capture.h ----

EVENT_READER_REMOVED, EVENT_READER_ADDED, EVENT_FINGER_REMOVED, EVENT_FINGER_PLACED, EVENT_IMAGE = 1, 2, 4, 8, 32
CAPTURE_OK, CAPTURE_NOT_STARTED, CAPTURE_TIMEOUT = 0, -4, -5
MODULE_WILDCARD = -1


class ModuleInfo(Structure):
    _fields_ = [("vendorId", c_int32), ("productId", c_int32), ("flag", c_uint8)]


class ImageRecord(Structure):
    _fields_ = [(name, c_int32) for name in ("width", "height", "resolution", "channels", "attributeA",
                                            "attributeB", "attributeC", "size", "hostValueA", "hostValueB")]
    _fields_ += [("reserved", c_int64), ("pixels", POINTER(c_uint8))]


class ReaderInfo(Structure):
    _fields_ = [(name, c_char_p) for name in ("name", "description", "vendor", "model", "serial")]


# event, full reader name, data, a pointer-sized zero (intptr_t: c_ssize_t)
CaptureCallback = CFUNCTYPE(None, c_int32, c_char_p, c_void_p, c_ssize_t)


class CaptureModuleOps(Structure):
    """The module's ten operations, in their order; each takes the module first."""
    _fields_ = [
        ("start", CFUNCTYPE(c_int32, c_void_p, CaptureCallback)),
        ("stop", CFUNCTYPE(c_int32, c_void_p)),
        ("startCapture", CFUNCTYPE(c_int32, c_void_p, c_char_p)),
        ("stopCapture", CFUNCTYPE(c_int32, c_void_p, c_char_p)),
        ("getImage", CFUNCTYPE(c_int32, c_void_p, c_char_p, c_int32, POINTER(ImageRecord))),
        ("reservedA", CFUNCTYPE(c_int32, c_void_p, c_char_p, c_ssize_t)),
        ("reservedB", CFUNCTYPE(c_int32, c_void_p, c_char_p, c_ssize_t)),
        ("getReaderInfo", CFUNCTYPE(c_int32, c_void_p, c_char_p, POINTER(ReaderInfo))),
        ("getImageSize", CFUNCTYPE(c_int32, c_void_p, c_char_p, POINTER(c_int32), POINTER(c_int32))),
        ("getName", CFUNCTYPE(c_char_p, c_void_p)),
    ]


class CaptureModule(Structure):
    _fields_ = [("ops", POINTER(CaptureModuleOps))]


assert ctypes.sizeof(ImageRecord) == 56 and ImageRecord.pixels.offset == 48
assert ctypes.sizeof(ReaderInfo) == 40 and ctypes.sizeof(ModuleInfo) == 12
assert ctypes.sizeof(CaptureModuleOps) == 10 * ctypes.sizeof(c_void_p)


def main(plugin_path, simulator_path, device, out=None):
    # The simulator first: the plug-in then takes the library of that name
    # already loaded (the Windows zip keeps the simulators in simulators/).
    simulator = ctypes.CDLL(simulator_path)
    plugin = ctypes.CDLL(plugin_path)
    plugin.getModules.restype = POINTER(c_void_p)
    plugin.getModules.argtypes = [c_int32, c_int32]
    simulator.olmsimAttach.argtypes = [c_char_p, c_int, c_int, c_int]
    simulator.olmsimDetach.argtypes = [c_char_p]
    simulator.olmsimPlace.argtypes = [c_char_p, c_void_p]

    address = plugin.getModules(MODULE_WILDCARD, MODULE_WILDCARD)[0]  # take entry 0 out at once
    module = ctypes.cast(address, POINTER(CaptureModule))
    ops = module.contents.ops.contents
    print("module", repr(ops.getName(module).decode()))

    # Events arrive on the plug-in's threads.
    added = threading.Event()
    readers = []

    def on_event(event, full_name, data, zero):
        if event == EVENT_READER_ADDED:
            readers.append(full_name)
            added.set()

    callback = CaptureCallback(on_event)  # keep a reference while the module runs
    assert ops.start(module, callback) == CAPTURE_OK
    try:
        assert simulator.olmsimAttach(device.encode(), 0, 0, 0) == 0
        assert added.wait(60), "no reader arrived"
        reader = readers[0]
        info = ReaderInfo()
        ops.getReaderInfo(module, reader, ctypes.byref(info))
        print("reader", info.name.decode(), "-", info.vendor.decode(), info.model.decode())

        assert ops.startCapture(module, reader) == CAPTURE_OK
        width, height = c_int32(), c_int32()
        for _ in range(600):  # the size is known once the reader's device is open
            if ops.getImageSize(module, reader, ctypes.byref(width), ctypes.byref(height)) == CAPTURE_OK:
                break
            threading.Event().wait(0.1)
        buffer = (c_uint8 * (width.value * height.value))()
        image = ImageRecord(pixels=ctypes.cast(buffer, POINTER(c_uint8)))
        simulator.olmsimPlace(device.encode(), None)  # a synthetic finger
        result = ops.getImage(module, reader, 30000, ctypes.byref(image))
        assert result == CAPTURE_OK, "getImage: %d" % result
        print("image %d x %d at %d dpi" % (image.width, image.height, image.resolution))
        if out:
            with open(out, "wb") as file:
                file.write(b"P5\n%d %d\n255\n" % (image.width, image.height) + bytes(buffer))
            print("written to", out)
        ops.stopCapture(module, reader)
        simulator.olmsimDetach(device.encode())
    finally:
        ops.stop(module)  # always before unloading the plug-in


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    main(*sys.argv[1:])
