"""Failures as exceptions: the interface's codes and texts, and the
package's own refusals."""

import os
import pickle

import numpy as np
import pytest

import olmcapture
from olmcapture import EventKind

from conftest import WAIT, image_size, release

BRAND = ["nitgen"]


@pytest.mark.parametrize("plugin", BRAND, indirect=True)
def test_capture_errors_carry_code_and_text(plugin):
    module = plugin.module(0)
    sim = plugin.simulator
    with module:
        sim.attach()
        [reader] = module.wait_readers(1, timeout=WAIT)

        def capturing(call):
            def run():
                if not reader.capturing:
                    reader.start_capture()
                    image_size(reader)
                call()
            return run

        cases = [  # in this order: capture is off for the first three
            (lambda: module.start(), olmcapture.CAPTURE_ALREADY_STARTED),
            (lambda: reader.capture(timeout=0.1), olmcapture.CAPTURE_NOT_STARTED),
            (lambda: module.reader(plugin.name + "NTG_99"), olmcapture.CAPTURE_READER_NOT_FOUND),
            (capturing(lambda: reader.start_capture()), olmcapture.CAPTURE_ALREADY_STARTED),
            (capturing(lambda: reader.capture(timeout=0.2)), olmcapture.CAPTURE_TIMEOUT),
        ]
        for call, code in cases:
            with pytest.raises(olmcapture.CaptureError) as caught:
                call()
            error = caught.value
            assert isinstance(error, olmcapture.Error)
            assert error.code == code
            assert error.name == olmcapture.result_name(code) and error.name in str(error)
            assert error.text == olmcapture.result_message(code) and error.text in str(error)
            copy = pickle.loads(pickle.dumps(error))
            assert (copy.code, copy.name, str(copy)) == (error.code, error.name, str(error))
        # A reader gone: its object answers READER_NOT_FOUND.
        sim.detach()
        module.wait_for(EventKind.READER_REMOVED, timeout=WAIT)
        with pytest.raises(olmcapture.CaptureError) as caught:
            reader.size
        assert caught.value.code == olmcapture.CAPTURE_READER_NOT_FOUND
    # A stopped module has no readers to capture with.
    with pytest.raises(olmcapture.CaptureError) as caught:
        reader.capture(timeout=0.1)
    assert caught.value.code == olmcapture.CAPTURE_READER_NOT_FOUND


@pytest.mark.parametrize("plugin", BRAND, indirect=True)
def test_refusals(plugin, tmp_path):
    sim = plugin.simulator
    # The same file once per process; an unknown brand; a missing file.
    for target in (plugin.path, "nosuchbrand", str(tmp_path / "libOlmModuleNone.so")):
        with pytest.raises(olmcapture.Error) as caught:
            olmcapture.load(target)
        assert not isinstance(caught.value, olmcapture.CaptureError)
    # The simulator refuses; each refusal says what.
    device = sim.attach(width=256, height=300)
    with pytest.raises(olmcapture.Error, match="attached already"):
        sim.attach(device)
    for call in (lambda: sim.detach("77"), lambda: sim.lift("77"), lambda: sim.fail("noSuchCall"),
                 lambda: sim.calls("noSuchCall"), lambda: sim.set("no-such-setting", 1)):
        with pytest.raises(olmcapture.Error):
            call()
    # A frame placed must have the device's shape exactly, and be uint8.
    for frame, error in ((np.zeros((256, 300), np.uint8), ValueError), (np.zeros((300, 256), np.int16), TypeError),
                         (np.zeros(300 * 256, np.uint8), ValueError), ([[1, 2]], TypeError)):
        with pytest.raises(error):
            sim.place(device, frame)
    sim.attach("5")
    with pytest.raises(ValueError, match="width and height"):
        sim.place("5", np.zeros((292, 248), np.uint8))
    sim.place(device, np.zeros((300, 256), np.uint8))


def test_frame_arguments():
    for frame, error in ((np.zeros((64, 64), np.float32), TypeError), (np.zeros((4, 64, 64), np.uint8), ValueError),
                         ("not an array", TypeError)):
        for call in (olmcapture.analyse, olmcapture.quality):
            with pytest.raises(error):
                call(frame)
    with pytest.raises(ValueError, match=".png"):
        olmcapture.save_png(np.zeros((8, 8), np.uint8), "frame.pgm")
    with pytest.raises(olmcapture.Error):
        olmcapture.read_image(os.devnull)


def test_dropping_the_last_object_unloads_the_plugin():
    """No cycle keeps a plug-in loaded: once its last Plugin, Module and
    Reader are gone (a started module is stopped then), it loads again."""
    release("suprema")
    for _ in range(2):
        module = olmcapture.load("suprema").module(0)
        module.start()
        assert module.plugin.module(0) == module
        del module
    assert olmcapture.load("suprema").name == "Suprema "
