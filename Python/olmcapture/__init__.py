"""Fingerprint readers of the Olm capture plug-ins, from Python.

    import olmcapture

    plugin = olmcapture.load("nitgen")          # a brand word or a plug-in path
    sim = plugin.simulator                       # the simulated vendor library, if any
    with plugin.module(0) as module:             # starts the module, always stops it
        sim.attach()
        reader = module.wait_readers(1, timeout=10)[0]
        reader.start_capture()
        reader.wait_size(timeout=10)                 # its device opens
        sim.place()                              # a synthetic finger (or a numpy array)
        image = reader.capture(timeout=10)       # numpy uint8 (height, width), image.dpi
        image.save_png("finger.png")
        print(olmcapture.analyse(image), olmcapture.quality(image))

Events arrive on the plug-in's threads; they are copied out of them at once
into a queue that ``module.events()`` and ``module.next_event()`` take from,
on any Python thread. No Python code ever runs on a plug-in thread. Every
call that waits releases the GIL and ends with KeyboardInterrupt on Ctrl-C.
"""

import atexit as _atexit
import os as _os
from typing import Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

from . import _native
from ._errors import CaptureError, Error
from ._image import Image
from ._native import Analysis, Event, EventKind, Quality

__all__ = [
    "Analysis", "CaptureError", "Error", "Event", "EventKind", "Image", "Module", "ModuleInfo", "Plugin",
    "Quality", "Reader", "Simulator", "analyse", "load", "plugin_folders", "plugins", "quality", "read_image",
    "result_message", "result_name", "save", "save_png",
    "CAPTURE_OK", "CAPTURE_ERROR", "CAPTURE_ALREADY_STARTED", "CAPTURE_NOT_STARTED", "CAPTURE_TIMEOUT",
    "CAPTURE_READER_NOT_FOUND", "CAPTURE_NOT_SUPPORTED", "CAPTURE_WRONG_THREAD",
]

__version__ = _native.host_version

# The interface's result codes, as CaptureError.code gives them.
CAPTURE_OK = 0
CAPTURE_ERROR = -1
CAPTURE_ALREADY_STARTED = -3
CAPTURE_NOT_STARTED = -4
CAPTURE_TIMEOUT = -5
CAPTURE_READER_NOT_FOUND = -25
CAPTURE_NOT_SUPPORTED = -26
CAPTURE_WRONG_THREAD = -27

# Modules still started when the interpreter exits are stopped first, so
# that no plug-in thread outlives it.
_atexit.register(_native.shutdown)


def result_name(code: int) -> str:
    """The constant's name of a result code ("CAPTURE_TIMEOUT"), or "unknown"."""
    return _native.result_name(code)


def result_message(code: int) -> str:
    """What a result code means, in a short phrase."""
    return _native.result_message(code)


# ---------------------------------------------------------------------------
# Finding plug-ins


def plugin_folders() -> List[str]:
    """The folders searched for plug-ins, in order: those in OLM_PLUGIN_PATH
    (separated by os.pathsep), then the plug-in folder of the build or
    installation this package belongs to. Only folders that exist."""
    from . import _location

    here = _os.path.dirname(_os.path.abspath(__file__))
    candidates = [p for p in _os.environ.get("OLM_PLUGIN_PATH", "").split(_os.pathsep) if p]
    candidates += [_os.path.join(here, p) for p in _location.PLUGIN_FOLDERS]
    folders: List[str] = []
    for candidate in candidates:
        folder = _os.path.realpath(candidate)
        if _os.path.isdir(folder) and folder not in folders:
            folders.append(folder)
    return folders


def plugins(folders: Optional[Sequence[str]] = None) -> List[str]:
    """The plug-in files in the folders (default: plugin_folders()), as
    paths; a file name found in an earlier folder hides later ones."""
    found: List[str] = []
    names = set()
    for folder in plugin_folders() if folders is None else folders:
        for path in _native.plugins_in(folder):
            name = _os.path.basename(path)
            if name not in names:
                names.add(name)
                found.append(path)
    return found


def load(path_or_brand: str, folders: Optional[Sequence[str]] = None) -> "Plugin":
    """Loads a plug-in, given by path or by brand word ("suprema",
    "futronic", "nitgen", "secugen", looked up in the folders, default
    plugin_folders()). A plug-in file can be loaded once per process at a
    time: its module is a singleton of the library."""
    path = _native.find_plugin(path_or_brand, list(plugin_folders() if folders is None else folders))
    return Plugin(path)


# ---------------------------------------------------------------------------
# Plug-ins, modules and readers


class ModuleInfo(NamedTuple):
    """A USB device type the plug-in serves."""

    vendor_id: int
    product_id: int


class Plugin:
    """One loaded plug-in: its module infos (the USB devices it serves), its
    one module and, when its simulated vendor library lies beside it, that
    simulator. Unloaded once no Plugin, Module or Reader of it is left (the
    module is stopped first); ``close()`` or the with-statement stops it at
    once."""

    def __init__(self, path: str) -> None:
        self._session = _native.Session(path)
        brand = _native.brand_of_plugin(path)
        self._brand = brand[0] if brand else None
        self._simulator = (
            Simulator(self, brand[3] if brand else None) if self._session.simulator_path is not None else None
        )

    @property
    def path(self) -> str:
        return self._session.path

    @property
    def brand(self) -> Optional[str]:
        """The brand word ("nitgen"), or None for a plug-in of no known brand."""
        return self._brand

    @property
    def name(self) -> str:
        """The module's name: the brand word and one blank ("Nitgen ")."""
        return self._session.module_name

    @property
    def module_infos(self) -> List[ModuleInfo]:
        """The USB devices the plug-in serves, in the order of its list."""
        return [ModuleInfo(v, p) for v, p in self._session.supported_devices]

    def serves(self, vendor_id: int, product_id: int) -> bool:
        return (vendor_id, product_id) in self._session.supported_devices

    @property
    def modules(self) -> List["Module"]:
        """The plug-in's modules: always exactly one. (Each Module object
        keeps its Plugin alive; the Plugin holds none, so that dropping the
        last of them unloads the plug-in at once.)"""
        return [Module(self)]

    def module(self, index: int = 0) -> "Module":
        return self.modules[index]

    @property
    def simulator(self) -> Optional["Simulator"]:
        """The simulated vendor library beside the plug-in, or None."""
        return self._simulator

    def close(self) -> None:
        """Stops the module (if started)."""
        self._session.stop()

    def __enter__(self) -> "Plugin":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<Plugin {self.path}>"


class Module:
    """A plug-in's capture module. ``start()`` and ``stop()``, or the
    with-statement, which starts it and always stops it. Readers arrive once
    it is started; its events are queued from then on until taken.

    Any Python thread may call any of these, also at once (start and stop
    one after the other); waits release the GIL."""

    def __init__(self, plugin: Plugin) -> None:
        self._plugin = plugin
        self._session = plugin._session

    @property
    def plugin(self) -> Plugin:
        return self._plugin

    @property
    def name(self) -> str:
        return self._session.module_name

    @property
    def started(self) -> bool:
        return self._session.started

    def start(self, queue_limit: int = 0) -> None:
        """Starts the module. queue_limit 0 keeps every event until taken;
        otherwise at most that many, dropping the oldest (dropped_events)."""
        self._session.start(queue_limit)

    def stop(self) -> None:
        """Stops the module and every reader: waiting captures end with
        CAPTURE_TIMEOUT, waits for events end once the queue is empty, and the
        readers are gone. Does nothing when not started."""
        self._session.stop()

    def __enter__(self) -> "Module":
        self.start()
        return self

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Module) and other._session is self._session

    def __hash__(self) -> int:
        return id(self._session)

    def __exit__(self, *exc) -> None:
        self.stop()

    def readers(self) -> List["Reader"]:
        """The readers present, in the order they arrived."""
        found = []
        for name in self._session.readers():
            try:
                found.append(Reader(self, name))
            except CaptureError as error:
                if error.code != CAPTURE_READER_NOT_FOUND:  # not gone meanwhile
                    raise
        return found

    def reader(self, name: str) -> "Reader":
        """The reader of that full name; CaptureError CAPTURE_READER_NOT_FOUND
        if there is none."""
        return Reader(self, name)

    def wait_readers(self, count: int = 1, timeout: Optional[float] = None) -> List["Reader"]:
        """Waits until at least count readers are present and returns them;
        raises TimeoutError when the time passed (or the module stopped)
        first. Takes no events."""
        if not self._session.wait_readers(count, timeout):
            raise TimeoutError(f"fewer than {count} readers on {self.name.strip()} module")
        return self.readers()

    def next_event(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The oldest event not yet taken, waiting up to timeout seconds (None:
        without limit) for one; None when the time passed, or when the module
        is stopped and every event has been taken."""
        return self._session.next_event(timeout)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Iterates over the events as they arrive. Ends when none came within
        timeout seconds (None: waits without limit), or when the module is
        stopped and every event has been taken. Several threads may iterate at
        once; each event goes to one of them."""
        while True:
            event = self._session.next_event(timeout)
            if event is None:
                return
            yield event

    def wait_for(self, kind: EventKind, reader: Optional[str] = None, timeout: Optional[float] = 10.0) -> Event:
        """Takes events until one of that kind (and reader) arrives and
        returns it, dropping those before it; TimeoutError when none came."""
        import time

        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            event = self._session.next_event(left)
            if event is None:
                raise TimeoutError(f"no {kind.label} event" + (f" from {reader}" if reader else ""))
            if event.kind == kind and (reader is None or event.reader == reader):
                return event

    @property
    def dropped_events(self) -> int:
        """Events dropped because the queue was full (see start)."""
        return self._session.dropped_events

    def __repr__(self) -> str:
        return f"<Module {self.name.strip()} {'started' if self.started else 'stopped'}>"


class Reader:
    """A reader present on a started module. Its texts are copied when the
    object is made; everything else asks the plug-in."""

    name: str
    description: str
    vendor: str
    model: str
    serial: str

    def __init__(self, module: Module, name: str) -> None:
        self._module = module
        self._session = module._session
        self.name, self.description, self.vendor, self.model, self.serial = self._session.reader_details(name)
        self.name = self.name or name

    @property
    def module(self) -> Module:
        return self._module

    @property
    def size(self) -> Tuple[int, int]:
        """(width, height) of the reader's images; CaptureError
        CAPTURE_NOT_STARTED until its device has opened. A numpy image's
        shape is the other way round: (height, width)."""
        return self._session.image_size(self.name)

    def wait_size(self, timeout: Optional[float] = None) -> Tuple[int, int]:
        """Waits until the reader's device has opened (after start_capture; a
        brand may open it only then) and returns size; TimeoutError when the
        time passed first."""
        import time

        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                return self.size
            except CaptureError as error:
                if error.code != CAPTURE_NOT_STARTED:
                    raise
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError(f"the device of {self.name} did not open")
            time.sleep(0.01)

    @property
    def resolution(self) -> Optional[int]:
        """Dots per inch of the last image seen from this reader (capture or
        event), None before the first."""
        return self._session.resolution(self.name) or None

    @property
    def capturing(self) -> bool:
        """Whether capture was switched on here and not off since."""
        return self._session.capturing(self.name)

    def start_capture(self) -> None:
        """Switches capture on: the reader looks for fingers from now on."""
        self._session.start_capture(self.name)

    def stop_capture(self) -> None:
        """Switches capture off (ends the placement in progress)."""
        self._session.stop_capture(self.name)

    def capture(self, timeout: Optional[float] = None) -> Image:
        """Waits for the next placement of a finger and returns its image
        (capture must be on). timeout in seconds, None without limit.
        CaptureError CAPTURE_TIMEOUT when the time passed or the module was
        stopped, CAPTURE_NOT_STARTED at once when capture is off or the
        reader's device has not opened yet (wait_size waits for it). A placement served
        here sends no finger events. On Ctrl-C the plug-in's wait goes on
        until its time-out (or stop) and its image, if any, is dropped."""
        if timeout is not None and timeout <= 0:
            raise ValueError("timeout must be None or more than 0 seconds")
        return self._session.capture(self.name, timeout)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Reader) and other._session is self._session and other.name == self.name

    def __hash__(self) -> int:
        return hash(self.name)

    def __repr__(self) -> str:
        return f"<Reader {self.name}: {self.vendor} {self.model}>"


class Simulator:
    """The simulated vendor library beside a plug-in: devices attached and
    detached, fingers placed and lifted, operations made to fail. ``device``
    is the device's identity as the brand's library reports it, as text;
    by default the brand's usual simulated device. Every refusal raises
    Error. Any thread may call these, also while the module runs."""

    def __init__(self, plugin: Plugin, default_device: Optional[str]) -> None:
        self._session = plugin._session
        self._default = default_device
        self._geometry: Dict[str, Tuple[int, int]] = {}  # device -> (width, height) given to attach

    @property
    def path(self) -> str:
        return self._session.simulator_path or ""

    @property
    def device(self) -> Optional[str]:
        """The brand's usual simulated device ("1" for Nitgen, ...)."""
        return self._default

    def _device(self, device: Optional[str]) -> str:
        device = device if device is not None else self._default
        if device is None:
            raise ValueError("give the device: this plug-in is of no known brand")
        return device

    def attach(self, device: Optional[str] = None, width: int = 0, height: int = 0, dpi: int = 0) -> str:
        """Plugs a device in, with that geometry (0: the simulator's default)
        and returns its identity."""
        device = self._device(device)
        self._session.sim_attach(device, width, height, dpi)
        self._geometry[device] = (width, height)
        return device

    def detach(self, device: Optional[str] = None) -> None:
        device = self._device(device)
        self._session.sim_detach(device)
        self._geometry.pop(device, None)

    def place(self, device: Optional[str] = None, pixels=None) -> None:
        """Puts a finger on the sensor: a synthetic fingerprint, or pixels, a
        uint8 array of exactly the device's shape (height, width). Placing an
        array needs the geometry given to attach."""
        device = self._device(device)
        if pixels is None:
            self._session.sim_place(device, None, 0, 0)
            return
        width, height = self._geometry.get(device, (0, 0))
        if width <= 0 or height <= 0:
            raise ValueError(
                f"device {device} was not attached here with its width and height: attach it with them to "
                "place an array on it"
            )
        self._session.sim_place(device, pixels, width, height)

    def lift(self, device: Optional[str] = None) -> None:
        """Lifts the finger: the sensor shows its empty background again."""
        self._session.sim_lift(self._device(device))

    def fail(self, operation: str, count: int = 1) -> None:
        """Makes the next count calls of a vendor operation fail (-1: until
        healed, 0: heal now)."""
        self._session.sim_fail(operation, count)

    def calls(self, operation: str) -> int:
        """Calls of a vendor operation since the last reset."""
        return self._session.sim_calls(operation)

    def reset(self) -> None:
        """Detaches everything silently, heals every failure, zeroes every
        count and returns every setting to its default."""
        self._geometry.clear()
        self._session.sim_reset()

    def set(self, name: str, value: int) -> None:
        """Changes one behaviour of the simulated library by name."""
        self._session.sim_set(name, value)

    def __repr__(self) -> str:
        return f"<Simulator {self.path}>"


# ---------------------------------------------------------------------------
# Frames


def analyse(frame, masks: bool = False) -> Analysis:
    """The readers' finger-presence analysis of a 2-D uint8 array: the
    verdict and the figures behind it, as olm-detect --json gives them."""
    return _native.analyse(frame, masks)


def quality(frame) -> Quality:
    """The host library's quality figures of a 2-D uint8 array (olm-detect
    --json writes them rounded)."""
    return _native.quality(frame)


def read_image(path: str) -> Image:
    """Reads a PGM or PNG file as a grey Image (colour converted to grey)."""
    return _native.read_image(path)


def save_png(frame, path: str, dpi: Optional[int] = None) -> None:
    """Writes a 2-D uint8 array as an 8-bit grey PNG, with dpi (default: the
    image's own). The file appears only once complete."""
    if not str(path).lower().endswith(".png"):
        raise ValueError("save_png writes PNG: give a name ending in .png")
    _native.write_image(frame, str(path), dpi)


def save(frame, path: str, dpi: Optional[int] = None) -> None:
    """Writes PNG for a name ending in .png, binary PGM for .pgm."""
    _native.write_image(frame, str(path), dpi)
