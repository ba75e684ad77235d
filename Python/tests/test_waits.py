"""Waits: released by stop, the GIL free while they wait, Ctrl-C ending them."""

import _thread
import os
import signal
import threading
import time

import pytest

import olmcapture
from olmcapture import EventKind

from conftest import WAIT, Background, capture_placement, image_size

# Nitgen finds devices at once, so these tests do not wait on a slow pace.
BRAND = ["nitgen"]


def capturing_reader(plugin):
    """Starts the module, attaches a device and returns its reader, capturing,
    with the reader's arrival taken from the events."""
    module = plugin.module(0)
    module.start()
    plugin.simulator.attach()
    [reader] = module.wait_readers(1, timeout=WAIT)
    assert module.wait_for(EventKind.READER_ADDED).reader == reader.name
    reader.start_capture()
    image_size(reader)
    return module, reader


@pytest.mark.parametrize("plugin", BRAND, indirect=True)
def test_stop_releases_waits(plugin):
    """A capture without limit ends with CAPTURE_TIMEOUT, and an event
    iteration and a reader wait end, when another thread stops the module."""
    module, reader = capturing_reader(plugin)
    capture = Background(lambda: reader.capture())
    events = Background(lambda: list(module.events()))
    readers = Background(lambda: module.wait_readers(2))
    for call in (capture, events, readers):
        call.start()
    for call in (capture, events, readers):
        call.join(0.3)
        assert call.is_alive()
    module.stop()
    _, error = capture.outcome()
    assert isinstance(error, olmcapture.CaptureError) and error.code == olmcapture.CAPTURE_TIMEOUT
    assert events.outcome() == ([], None)
    _, error = readers.outcome()
    assert isinstance(error, TimeoutError)
    # Stopped with nothing queued: waits end at once.
    assert module.next_event(None) is None


@pytest.mark.parametrize("plugin", BRAND, indirect=True)
@pytest.mark.parametrize("wait", ["capture", "next_event", "wait_readers"])
def test_waits_release_the_gil(plugin, wait):
    """A second Python thread runs while the main thread waits."""
    module, reader = capturing_reader(plugin)
    calls = {
        "capture": lambda: reader.capture(timeout=1.0),
        "next_event": lambda: module.next_event(1.0),
        "wait_readers": lambda: module.wait_readers(2, timeout=1.0),
    }
    counter = [0]
    done = threading.Event()

    def count():
        while not done.is_set():
            counter[0] += 1

    counting = threading.Thread(target=count, daemon=True)
    counting.start()
    # Let the counter run first so that its thread holds the GIL in turns.
    while counter[0] < 1000:
        time.sleep(0.001)
    before = counter[0]
    try:
        calls[wait]()
    except (olmcapture.CaptureError, TimeoutError):
        pass
    during = counter[0] - before
    done.set()
    counting.join(WAIT)
    # Held through the second-long wait, the GIL would let the counter run
    # only around the call (a few thousand at most).
    assert during > 100000, during


@pytest.mark.parametrize("plugin", BRAND, indirect=True)
@pytest.mark.parametrize("wait", ["capture", "events", "wait_readers"])
@pytest.mark.parametrize("interrupt", ["SIGINT", "interrupt_main"])
def test_ctrl_c_interrupts_a_wait(plugin, wait, interrupt):
    module, reader = capturing_reader(plugin)
    calls = {
        "capture": lambda: reader.capture(),
        "events": lambda: list(module.events()),
        "wait_readers": lambda: module.wait_readers(2),
    }
    # A real SIGINT to the process, as Ctrl-C sends, or Python's own.
    timer = threading.Timer(0.3, _thread.interrupt_main if interrupt == "interrupt_main" else
                            lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        calls[wait]()
    assert time.monotonic() - started < WAIT
    timer.join()
    # The module still works: an abandoned capture is ended by stop.
    if wait != "capture":
        image, _ = capture_placement(module, plugin.simulator, reader)
        assert image.shape[0] > 0
    module.stop()
