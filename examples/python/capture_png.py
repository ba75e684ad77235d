#!/usr/bin/env python3
"""Captures one fingerprint from each plug-in named and writes it as PNG.

    capture_png.py [--out FOLDER] [--timeout SECONDS] [--real] [BRAND_OR_PATH ...]

Without brands, every plug-in found (olmcapture.plugins()). Where the
plug-in's simulated vendor library lies beside it, a simulated device is
attached and a synthetic finger placed on it (unless --real); otherwise
place a finger on the reader when asked.
"""

import argparse
import os
import sys
import threading

import olmcapture


def capture_one(path_or_brand, folder, timeout, real):
    plugin = olmcapture.load(path_or_brand)
    label = plugin.brand or os.path.basename(plugin.path)
    sim = None if real else plugin.simulator
    with plugin.module(0) as module:  # started here, always stopped
        if sim:
            sim.attach()
        reader = module.wait_readers(1, timeout=timeout)[0]
        print(f"{label}: {reader.name} ({reader.vendor} {reader.model})")
        reader.start_capture()
        reader.wait_size(timeout=timeout)  # a capture needs the device open
        if sim:
            # Placed while capture() waits: such a placement is its image.
            threading.Timer(0.3, sim.place).start()
        else:
            print(f"{label}: place a finger on {reader.name}")
        image = reader.capture(timeout=timeout)
        if sim:
            sim.lift()
            sim.detach()
    out = os.path.join(folder, f"{label}.png")
    image.save_png(out)
    analysis, quality = olmcapture.analyse(image), olmcapture.quality(image)
    print(f"{label}: {out}: {image.width} x {image.height} at {image.dpi} dpi, "
          f"{'finger' if analysis.finger else 'no finger'}, coverage {quality.coverage:.2f}, "
          f"contrast {quality.contrast:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("plugins", nargs="*", help="brand words or plug-in paths (default: every plug-in found)")
    parser.add_argument("--out", default=".", help="folder for the PNG files (default: the current one)")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for a reader and a finger")
    parser.add_argument("--real", action="store_true", help="never drive a simulator: wait for real readers")
    args = parser.parse_args()
    targets = args.plugins or olmcapture.plugins()
    if not targets:
        sys.exit("capture_png: no plug-in found (OLM_PLUGIN_PATH adds folders)")
    failed = 0
    for target in targets:
        try:
            capture_one(target, args.out, args.timeout, args.real)
        except (olmcapture.Error, TimeoutError) as error:
            print(f"capture_png: {target}: {error}", file=sys.stderr)
            failed += 1
        except KeyboardInterrupt:
            sys.exit(130)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
