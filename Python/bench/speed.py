#!/usr/bin/env python3
"""What the Python package costs over the C++ host library.

    python3 Python/bench/speed.py [--build build-release] [--captures 40] [--batches 200]

1. One capture: the Suprema simulator's finger placed (by another thread,
   just after a grab) while a capture waits, timed from the placement to the
   image in hand, through olmcapture (reader.capture, the copy into numpy
   included) and through host::Plugin::getImage (olm-python-baseline), the
   same rounds on both sides. Median microseconds.
2. The finger-presence analysis of a 320 x 480 frame (a real finger cut from
   Tests/Data/fingerprints/fvc2004_db1_101_1.pgm) held in numpy,
   olmcapture.analyse against olm::analyseFinger, in batches of 100. Median
   microseconds per call.
Python and C++ take turns in five rounds. Prints each pair of medians and
their ratio (Python / C++).
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FRAME = os.path.join(ROOT, "Tests", "Data", "fingerprints", "fvc2004_db1_101_1.pgm")


def next_grab(sim):
    seen = sim.calls("grabImage")
    while sim.calls("grabImage") == seen:
        time.sleep(0.0005)


def python_captures(olmcapture, count):
    plugin = olmcapture.load("suprema")
    sim = plugin.simulator
    times = []
    sim.set("grab-ms", 0)  # as olm-python-baseline: a frame is taken when its grab is counted
    with plugin.module(0) as module:
        sim.attach()
        [reader] = module.wait_readers(1, timeout=30)
        reader.start_capture()
        reader.wait_size(timeout=30)
        for _ in range(count):
            # As olm-python-baseline does: lifted and seen lifted; placed just
            # after a grab by another thread while the capture waits; timed
            # from the placement to the image in hand.
            sim.lift()
            next_grab(sim)
            next_grab(sim)
            placed = []

            def place():
                next_grab(sim)
                next_grab(sim)
                placed.append(time.perf_counter())
                sim.place()

            placer = threading.Thread(target=place)
            placer.start()
            image = reader.capture(timeout=10)
            done = time.perf_counter()
            placer.join()
            times.append((done - placed[0]) * 1e6)
            assert image.size > 0
    return times


def python_analyses(olmcapture, batches):
    import numpy as np

    frame = np.ascontiguousarray(olmcapture.read_image(FRAME)[:480, 160:480])
    assert frame.shape == (480, 320)
    analyse = olmcapture.analyse
    times = []
    for _ in range(batches):
        start = time.perf_counter()
        for _ in range(100):
            analyse(frame)
        times.append((time.perf_counter() - start) * 1e6 / 100)
    return times


def baseline(build, what, target, count):
    tool = os.path.join(build, "bin", "olm-python-baseline")
    out = subprocess.run([tool, what, target, str(count)], check=True, capture_output=True, text=True).stdout
    return [float(line) for line in out.split()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-release"), help="the build folder")
    parser.add_argument("--captures", type=int, default=40)
    parser.add_argument("--batches", type=int, default=200)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    os.environ["OLM_PLUGIN_PATH"] = os.path.join(args.build, "plugins")
    import olmcapture

    plugin_path = olmcapture.load("suprema").path  # unloaded again at once
    # Python and C++ in turns, so that both meet the same load of a shared
    # machine.
    rounds = 5
    captures = ([], [])
    analyses = ([], [])
    for _ in range(rounds):
        captures[0].extend(python_captures(olmcapture, args.captures // rounds))
        captures[1].extend(baseline(args.build, "capture", plugin_path, args.captures // rounds))
        analyses[0].extend(python_analyses(olmcapture, args.batches // rounds))
        analyses[1].extend(baseline(args.build, "analyse", FRAME, args.batches // rounds))
    rows = [("capture (Suprema, 320 x 480)", *captures), ("analyse (320 x 480 real finger)", *analyses)]
    print(f"{'what':34} {'python us':>12} {'c++ us':>12} {'ratio':>7}")
    for name, python, native in rows:
        p, c = statistics.median(python), statistics.median(native)
        print(f"{name:34} {p:12.2f} {c:12.2f} {p / c:7.3f}")


if __name__ == "__main__":
    main()
