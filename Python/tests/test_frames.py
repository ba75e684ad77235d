"""Frames in numpy: the analysis and quality figures equal to olm-detect
--json's, image files written and read back, and the arrays taken as given."""

import glob
import json
import math
import os
import subprocess

import numpy as np
import pytest

import olmcapture

from conftest import DATA

FRAMES = sorted(glob.glob(os.path.join(DATA, "fingerprints", "*.pgm")))
FINGER = os.path.join(DATA, "fingerprints", "fvc2000_db2_101_1.pgm")
# olm-detect --json rounds each quality figure to what it can tell, halves
# away from zero.
SCALES = {"coverage": 1000, "contrast": 10, "orientation_certainty": 1000, "ridge_period": 100,
          "centre_offset": 1000, "centre_offset_x": 1000, "centre_offset_y": 1000}


def rounded(value, scale):
    return math.copysign(math.floor(abs(value * scale) + 0.5), value) / scale


def detect_json(files):
    tool = os.environ.get("OLM_DETECT")
    if not tool:
        pytest.skip("OLM_DETECT names no olm-detect (ctest sets it)")
    lines = subprocess.run([tool, "--json", *files], check=True, capture_output=True, text=True).stdout.splitlines()
    return {r["file"]: r for r in map(json.loads, lines) if r["event"] == "analysis"}


def synthetic_cases():
    """Frames olm-detect cannot be handed as they are: too small, flat, cut."""
    real = np.asarray(olmcapture.read_image(FRAMES[0]))
    return {
        "tiny": np.full((13, 40), 200, np.uint8),
        "flat": np.full((300, 260), 210, np.uint8),
        "noise": np.random.default_rng(7).integers(0, 256, (320, 480), dtype=np.uint8),
        "cut": np.ascontiguousarray(real[10:200, 5:150]),
    }


def test_figures_equal_olm_detect(tmp_path):
    files = list(FRAMES)
    for name, frame in synthetic_cases().items():
        path = str(tmp_path / f"{name}.pgm")
        olmcapture.save(frame, path)
        files.append(path)
    expected = detect_json(files)
    assert len(expected) == len(files)
    for path in files:
        record = expected[path]
        image = olmcapture.read_image(path)
        assert image.shape == (record["height"], record["width"])
        analysis = olmcapture.analyse(image)
        got = {key: getattr(analysis, key) for key in ("finger", "analysed", "marked", "largest", "min_area")}
        assert got == {key: record[key] for key in got}, path
        q = olmcapture.quality(image)
        assert {k: rounded(getattr(q, k), s) for k, s in SCALES.items()} == record["quality"], path


def test_masks_and_layouts():
    image = olmcapture.read_image(FINGER)
    plain = olmcapture.analyse(image)
    assert plain.marked_mask is None and plain.region_mask is None
    full = olmcapture.analyse(image, masks=True)
    assert full.marked_mask.shape == full.region_mask.shape == (full.height, full.width)
    assert full.marked_mask.dtype == np.uint8 and not isinstance(full.marked_mask, olmcapture.Image)
    assert int(full.marked_mask.sum()) == full.marked and int(full.region_mask.max()) == 1
    # A view that is not contiguous is analysed as the frame it shows.
    flipped = image[:, ::-1]
    assert not flipped.flags.c_contiguous
    assert olmcapture.analyse(flipped).marked == olmcapture.analyse(np.ascontiguousarray(flipped)).marked
    # Any uint8 array will do, not only an Image.
    assert olmcapture.analyse(np.asarray(image)).marked == plain.marked


def test_image_files_round_trip(tmp_path):
    image = olmcapture.Image(np.arange(60 * 40, dtype=np.uint32).reshape(60, 40) % 251, dpi=500)
    assert image.dtype == np.uint8 and image.dpi == 500 and (image.width, image.height) == (40, 60)
    assert image[::2].dpi == 500  # views keep it
    for name in ("frame.png", "frame.pgm"):
        path = str(tmp_path / name)
        if name.endswith(".png"):
            image.save_png(path)
        else:
            image.save(path)
        back = olmcapture.read_image(path)
        assert isinstance(back, olmcapture.Image) and back.tobytes() == image.tobytes() and back.shape == image.shape
    # The dpi goes into the PNG's pHYs chunk, in pixels per metre.
    assert png_pixels_per_metre(str(tmp_path / "frame.png")) == round(500 / 0.0254)
    assert pickle_round_trip(image).dpi == 500
    # A plain array takes its dpi from the argument.
    olmcapture.save_png(np.asarray(image), str(tmp_path / "plain.png"), dpi=300)
    assert png_pixels_per_metre(str(tmp_path / "plain.png")) == round(300 / 0.0254)
    assert not os.path.exists(str(tmp_path / "missing" / "x.png"))
    with pytest.raises(olmcapture.Error):
        image.save_png(str(tmp_path / "missing" / "x.png"))


def png_pixels_per_metre(path):
    data = open(path, "rb").read()
    at = data.index(b"pHYs") + 4
    return int.from_bytes(data[at:at + 4], "big")


def pickle_round_trip(value):
    import pickle

    return pickle.loads(pickle.dumps(value))
