"""Shared fixtures: each brand's plug-in loaded once per test process (a
plug-in file can be loaded once at a time), its module stopped and its
simulator reset after every test."""

import os
import threading

import numpy as np
import pytest

import olmcapture
from olmcapture import EventKind

# The brands with simulated readers, from the build's brand table (the ctest
# entries set it).
BRANDS = os.environ.get("OLM_TEST_BRANDS", "").split()
if not BRANDS:
    raise RuntimeError("OLM_TEST_BRANDS is not set: run these tests through ctest, or set it to the brand words")
# Generous: Futronic and SecuGen look for devices every two seconds, and the
# machines running the tests are shared.
WAIT = 20.0
DATA = os.environ.get("OLM_TEST_DATA", os.path.join(os.path.dirname(__file__), "..", "..", "Tests", "Data"))

_loaded = {}


@pytest.fixture
def plugin(request):
    """The plug-in of the brand in request.param (or the test's 'brand')."""
    brand = getattr(request, "param", None) or request.getfixturevalue("brand")
    if brand not in _loaded:
        _loaded[brand] = olmcapture.load(brand)
    loaded = _loaded[brand]
    yield loaded
    loaded.module(0).stop()
    loaded.simulator.reset()


def release(brand):
    """Drops the fixture's Plugin of the brand, for a test that loads it."""
    _loaded.pop(brand, None)


def fingerprint(width, height, flip=False):
    """A real fingerprint of that geometry: the shared frame
    fvc2000_db2_101_1 (256 x 364), cut or repeated to size."""
    frame = olmcapture.read_image(os.path.join(DATA, "fingerprints", "fvc2000_db2_101_1.pgm"))
    if flip:
        frame = frame[::-1, ::-1]
    rows = np.resize(np.arange(frame.shape[0]), height)
    cols = np.resize(np.arange(frame.shape[1]), width)
    return np.ascontiguousarray(np.asarray(frame)[np.ix_(rows, cols)])


def image_size(reader):
    """The reader's (width, height) once its device has opened."""
    return reader.wait_size(timeout=WAIT)


class Background(threading.Thread):
    """Runs a call on another thread and keeps its result or exception."""

    def __init__(self, call):
        super().__init__(daemon=True)
        self._call = call
        self.result = None
        self.error = None

    def run(self):
        try:
            self.result = self._call()
        except BaseException as error:  # noqa: B902 - handed to the test
            self.error = error

    def outcome(self, timeout=WAIT):
        self.join(timeout)
        assert not self.is_alive(), "the call did not return"
        return self.result, self.error


def capture_placement(module, sim, reader, frame=None):
    """Places frame while reader.capture() waits and returns the image and
    whether the placement had to be repeated: one seen before the capture's
    wait began goes to events instead, and is then lifted and made again."""
    call = Background(lambda: reader.capture(timeout=WAIT))
    call.start()
    call.join(0.2)  # the capture's head start; correctness does not rest on it
    sim.place(pixels=frame)
    call.join(3.0)
    repeated = call.is_alive()
    if repeated:
        module.wait_for(EventKind.IMAGE, reader=reader.name, timeout=WAIT)
        sim.lift()
        module.wait_for(EventKind.FINGER_REMOVED, reader=reader.name, timeout=WAIT)
        sim.place(pixels=frame)
    image, error = call.outcome()
    if error is not None:
        raise error
    return image, repeated
