#!/usr/bin/env python3
"""Prints the events of plug-ins as they arrive, until Ctrl-C.

    event_printer.py [--seconds N] [--demo] [BRAND_OR_PATH ...]

Without brands, every plug-in found. Each reader that arrives is switched to
capture; each image is printed with the finger-presence verdict and its
quality figures. --demo drives the simulated vendor libraries: it attaches a
device to each and places and lifts a synthetic finger every second.
"""

import argparse
import sys
import threading
import time
from datetime import datetime

import olmcapture
from olmcapture import EventKind


def demo(plugins, stop):
    """Plays the user of each simulated reader: place, lift, again."""
    sims = [p.simulator for p in plugins if p.simulator]
    for sim in sims:
        sim.attach()
    while not stop.wait(1.0):
        for sim in sims:
            sim.place()
        if stop.wait(1.0):
            break
        for sim in sims:
            sim.lift()


def printer(plugin, stop):
    """Takes one module's events until stop; runs on a thread of its own."""
    module = plugin.module(0)
    while not stop.is_set():
        event = module.next_event(timeout=0.2)
        if event is None:
            continue
        when = datetime.fromtimestamp(event.time).strftime("%H:%M:%S.%f")[:-3]
        line = f"{when} {event.kind.label:15} {event.reader}"
        if event.kind == EventKind.READER_ADDED:
            reader = module.reader(event.reader)
            reader.start_capture()
            line += f" ({reader.vendor} {reader.model}, capture on)"
        elif event.kind == EventKind.IMAGE:
            image = event.image
            analysis, quality = olmcapture.analyse(image), olmcapture.quality(image)
            line += (f" {image.width} x {image.height} at {image.dpi} dpi:"
                     f" {'finger' if analysis.finger else 'no finger'} (largest region {analysis.largest},"
                     f" minimum {analysis.min_area}), coverage {quality.coverage:.2f}")
        print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("plugins", nargs="*", help="brand words or plug-in paths (default: every plug-in found)")
    parser.add_argument("--seconds", type=float, default=None, help="stop after this long (default: at Ctrl-C)")
    parser.add_argument("--demo", action="store_true", help="drive the simulated vendor libraries")
    args = parser.parse_args()
    plugins = [olmcapture.load(target) for target in (args.plugins or olmcapture.plugins())]
    stop = threading.Event()
    threads = [threading.Thread(target=printer, args=(p, stop)) for p in plugins]
    if args.demo:
        threads.append(threading.Thread(target=demo, args=(plugins, stop)))
    try:
        for plugin in plugins:
            plugin.module(0).start()
            print(f"started {plugin.name.strip()} ({plugin.path})", flush=True)
        for thread in threads:
            thread.start()
        deadline = None if args.seconds is None else time.monotonic() + args.seconds
        while deadline is None or time.monotonic() < deadline:
            time.sleep(0.1)
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        for thread in threads:
            if thread.is_alive():
                thread.join()
        for plugin in plugins:
            plugin.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
