"""Each brand's plug-in and simulator end to end through the package: the
reader arrives, its details, events in order and paired, images equal to the
frames placed byte for byte, through events and through capture(), and the
reader's removal."""

import numpy as np
import pytest

import olmcapture
from olmcapture import EventKind

from conftest import BRANDS, WAIT, capture_placement, fingerprint, image_size

# A geometry every simulator accepts, different from each brand's default.
WIDTH, HEIGHT = 256, 364


def take(module, count):
    """The next count events, in order."""
    events = [module.next_event(WAIT) for _ in range(count)]
    assert None not in events, f"fewer than {count} events: {events}"
    return events


@pytest.mark.parametrize("plugin", BRANDS, indirect=True)
def test_reader_events_and_images(plugin):
    sim = plugin.simulator
    module = plugin.module(0)
    assert plugin.modules == [module]
    assert plugin.module_infos and all(isinstance(i, olmcapture.ModuleInfo) for i in plugin.module_infos)
    assert plugin.serves(*plugin.module_infos[0])
    with module:
        assert module.started
        device = sim.attach(width=WIDTH, height=HEIGHT)
        added = module.next_event(WAIT)
        assert added is not None and added.kind == EventKind.READER_ADDED
        name = added.reader
        assert name.startswith(plugin.name) and len(name) <= 29

        [reader] = module.readers()
        assert reader.name == name and reader == module.reader(name)
        assert reader.vendor == plugin.name.strip()
        assert all(isinstance(t, str) for t in (reader.description, reader.model, reader.serial))
        assert reader.resolution is None and not reader.capturing

        reader.start_capture()
        assert reader.capturing
        assert image_size(reader) == (WIDTH, HEIGHT)

        # A placement no capture waits for: PLACED, IMAGE, then REMOVED.
        first = fingerprint(WIDTH, HEIGHT)
        sim.place(device, first)
        placed = module.next_event(WAIT)
        image_event = module.next_event(WAIT)
        assert (placed.kind, image_event.kind) == (EventKind.FINGER_PLACED, EventKind.IMAGE)
        assert placed.reader == image_event.reader == name
        assert placed.time <= image_event.time
        image = image_event.image
        assert isinstance(image, olmcapture.Image) and isinstance(image, np.ndarray)
        assert image.dtype == np.uint8 and image.shape == (HEIGHT, WIDTH)
        assert image.flags.owndata is False and image.base is not None and image.flags.c_contiguous
        assert image.dpi > 0 and reader.resolution == image.dpi
        assert image.tobytes() == first.tobytes()
        sim.lift(device)
        lifted = module.next_event(WAIT)
        assert (lifted.kind, lifted.reader) == (EventKind.FINGER_REMOVED, name)

        # A placement served to capture(): the image, and no finger events.
        second = fingerprint(WIDTH, HEIGHT, flip=True)
        captured, repeated = capture_placement(module, sim, reader, second)
        assert captured.shape == (HEIGHT, WIDTH) and captured.dpi == image.dpi
        assert captured.tobytes() == second.tobytes()
        sim.lift(device)
        if not repeated:
            assert module.next_event(0.3) is None

        sim.detach(device)
        removed = module.wait_for(EventKind.READER_REMOVED, timeout=WAIT)
        assert removed.reader == name
        assert module.readers() == []
    assert not module.started


@pytest.mark.parametrize("plugin", BRANDS, indirect=True)
def test_events_pair_across_placements(plugin):
    """Finger events alternate per reader, beginning with PLACED, each
    placement's image between its two; also when capture is switched off with
    the finger resting and on again."""
    sim = plugin.simulator
    module = plugin.module(0)
    with module:
        device = sim.attach()
        [reader] = module.wait_readers(1, timeout=WAIT)
        assert take(module, 1)[0].kind == EventKind.READER_ADDED
        reader.start_capture()
        image_size(reader)
        sim.place(device)
        seen = take(module, 2)
        # Off with the finger resting ends the placement, on again starts one.
        reader.stop_capture()
        seen += take(module, 1)
        reader.start_capture()
        seen += take(module, 2)
        sim.lift(device)
        seen += take(module, 1)
        assert module.next_event(0.3) is None
    assert {event.reader for event in seen} == {reader.name}
    assert [event.kind for event in seen] == [
        EventKind.FINGER_PLACED, EventKind.IMAGE, EventKind.FINGER_REMOVED,
        EventKind.FINGER_PLACED, EventKind.IMAGE, EventKind.FINGER_REMOVED,
    ]
