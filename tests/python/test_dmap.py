# SPDX-License-Identifier: Apache-2.0
"""The Python module against the command line: the same parameters, the same
pixels, byte for byte, and the same error sentences.

Run by ctest (PythonTest) with the built extension on PYTHONPATH, DMAP_BINARY
naming the built dmap and DMAP_MODULE the built module.
"""
import os
import subprocess
import threading
import time

import numpy as np
import pytest

import dmap

DMAP = os.environ["DMAP_BINARY"]
MODULE = os.environ["DMAP_MODULE"]

# The full intensity of each sample type, as the command line reads files.
FULL = {np.uint8: 255, np.uint16: 65535, np.float32: 1.0}


def run_dmap(*args):
    env = {k: v for k, v in os.environ.items() if k != "DMAP_PLUGIN"}
    return subprocess.run([DMAP, *args, "--plugin", MODULE], env=env,
                          capture_output=True, text=True, timeout=120)


def pattern(dtype, height, width, channels=4, seed=0):
    """Samples in which neighbouring pixels differ and alpha varies."""
    rng = np.random.default_rng(seed)
    full = FULL[dtype]
    if dtype is np.float32:
        a = rng.random((height, width, channels), dtype=np.float32)
    else:
        a = rng.integers(0, full, (height, width, channels), endpoint=True)
        a = a.astype(dtype)
    if channels == 4:
        a[::3, ::2, 3] = full
        a[1::5, ::3, 3] = 0
    return a


def ripple(dtype, height, width):
    """A smooth map, so that displacements fall between pixels."""
    y, x = np.mgrid[0:height, 0:width]
    level = 0.5 + 0.5 * np.sin(x / 3.0) * np.cos(y / 4.0)
    a = np.empty((height, width, 3), dtype=np.float64)
    a[..., 0] = level
    a[..., 1] = 1.0 - level
    a[..., 2] = 0.25
    if dtype is np.float32:
        return a.astype(np.float32)
    return np.round(a * FULL[dtype]).astype(dtype)


def bits(a):
    """The array's bytes, so that float results compare NaN for NaN."""
    return a.dtype, a.shape, a.tobytes()


@pytest.fixture(scope="module")
def effect():
    return dmap.Effect(MODULE)


@pytest.fixture
def fresh():
    return dmap.Effect(MODULE)


# Each case: samples, file extension that stores them straight, and the
# same render as dmap's options and as the module's keyword arguments.
RENDER_CASES = [
    pytest.param(np.uint8, ".png", [], {}, id="uint8_defaults"),
    pytest.param(np.uint16, ".png",
                 ["--set", "max-horizontal-displacement=12.5",
                  "--set", "max-vertical-displacement=-7.25"],
                 {"sets": {"max-horizontal-displacement": 12.5,
                           "max-vertical-displacement": -7.25}},
                 id="uint16_sliders"),
    pytest.param(np.float32, ".tif",
                 ["--set", "use-for-horizontal-displacement=luminance",
                  "--set", "displacement-map-behavior=tile-map",
                  "--set", "edge-behavior=on"],
                 {"sets": {"use-for-horizontal-displacement": "luminance",
                           "displacement-map-behavior": "tile-map",
                           "edge-behavior": True}},
                 id="float32_tile_wrap_luminance"),
    pytest.param(np.uint8, ".png", ["--depth", "16", "--output-type",
                                    "uint8"],
                 {"depth": 16, "dtype": np.uint8}, id="uint8_at_16_bits"),
    pytest.param(np.uint16, ".tif", ["--depth", "32", "--output-type",
                                     "uint16"],
                 {"depth": 32, "dtype": np.uint16}, id="uint16_at_float"),
    pytest.param(np.uint8, ".png",
                 ["--scale", "1/2,2/3", "--pixel-aspect", "2/1",
                  "--set", "max-horizontal-displacement=20"],
                 {"scale": ((1, 2), (2, 3)), "pixel_aspect": (2, 1),
                  "sets": {"max-horizontal-displacement": 20}},
                 id="uint8_scaled_anamorphic"),
    pytest.param(np.uint8, ".png",
                 ["--set", "expand-output=off",
                  "--set", "max-vertical-displacement=0@0,30@10",
                  "--frames", "4"],
                 {"sets": {"expand-output": "off",
                           "max-vertical-displacement": {0: 0, 10: 30}},
                  "frame": 4},
                 id="uint8_keyframed_frame_4"),
]


@pytest.mark.parametrize("dtype,ext,args,kwargs", RENDER_CASES)
def test_render_equals_dmap_render_byte_for_byte(tmp_path, fresh, dtype, ext,
                                                 args, kwargs):
    image = pattern(dtype, 30, 41)
    map_ = ripple(dtype, 23, 37)
    dmap.write_image(str(tmp_path / ("in" + ext)), image)
    dmap.write_image(str(tmp_path / ("map" + ext)), map_)
    out = str(tmp_path / ("out" + ext))
    r = run_dmap("render", str(tmp_path / ("in" + ext)),
                 str(tmp_path / ("map" + ext)), "-o", out, "-q", *args)
    assert r.returncode == 0, r.stderr

    kwargs = dict(kwargs)
    for name, value in kwargs.pop("sets", {}).items():
        fresh.set(name, value)
    result = fresh.render(image, map_, **kwargs)
    assert bits(result) == bits(dmap.read_image(out))


@pytest.mark.parametrize("dtype,ext", [
    pytest.param(np.uint8, ".png", id="uint8_png"),
    pytest.param(np.uint16, ".png", id="uint16_png"),
    pytest.param(np.uint16, ".tif", id="uint16_tiff"),
    pytest.param(np.float32, ".tif", id="float32_tiff"),
])
def test_files_give_back_the_samples_written(tmp_path, dtype, ext):
    image = pattern(dtype, 7, 13)
    path = str(tmp_path / ("image" + ext))
    dmap.write_image(path, image)
    assert bits(dmap.read_image(path)) == bits(image)


def test_rgb_is_opaque_rgba(effect):
    rgba = pattern(np.uint16, 12, 9)
    rgba[..., 3] = 65535
    map_ = ripple(np.uint16, 12, 9)
    assert bits(effect.render(rgba[..., :3], map_)) == \
        bits(effect.render(rgba, map_))


def test_non_contiguous_arrays_read_as_their_values(effect):
    image = pattern(np.float32, 20, 30)
    map_ = ripple(np.float32, 20, 30)
    flipped = image[::-1, :, :]
    assert not flipped.flags.c_contiguous
    assert bits(effect.render(flipped, map_)) == \
        bits(effect.render(np.ascontiguousarray(flipped), map_))


def test_a_sequence_renders_each_frame_as_alone(fresh):
    fresh.set("max-horizontal-displacement", [(1, -20), (5, 35.5)])
    fresh.threads = 3
    inputs = [pattern(np.uint8, 18, 25, seed=k) for k in range(5)]
    map_ = ripple(np.uint8, 18, 25)
    frames = [1, 2, 3, 4, 5]
    sequence = fresh.render_sequence(inputs, map_, frames=frames)
    assert len(sequence) == 5
    for image, frame, out in zip(inputs, frames, sequence):
        assert bits(out) == bits(fresh.render(image, map_, frame=frame))
    assert bits(sequence[0]) != bits(sequence[4])


def test_params_are_those_dmap_lists(effect):
    r = run_dmap("params")
    assert r.returncode == 0, r.stderr
    assert effect.param_table() in r.stdout
    names = [p["name"] for p in effect.params if p["settable"]]
    assert names == ["use-for-horizontal-displacement",
                     "max-horizontal-displacement",
                     "use-for-vertical-displacement",
                     "max-vertical-displacement",
                     "displacement-map-behavior", "edge-behavior",
                     "expand-output"]
    slider = effect.params[2]
    assert (slider["index"], slider["kind"], slider["default"]) == \
        (3, "slider", "5.0")


def test_about_and_version_are_the_modules(effect):
    r = run_dmap("about")
    assert r.returncode == 0, r.stderr
    assert effect.about().strip() == r.stdout.strip()
    assert effect.name == "Displacement Map"
    assert dmap.__version__ == run_dmap("--version").stdout.split()[-1]


# Each case: what dmap is given, and the same through the module.
ERROR_CASES = [
    pytest.param(["--set", "nope=1"], lambda fx, i, m: fx.set("nope", 1),
                 id="unknown_parameter"),
    pytest.param(["--set", "max-horizontal-displacement=40000"],
                 lambda fx, i, m: fx.set("max-horizontal-displacement",
                                         40000),
                 id="out_of_range"),
    pytest.param(["--set", "edge-behavior=maybe"],
                 lambda fx, i, m: fx.set("edge-behavior", "maybe"),
                 id="bad_checkbox"),
    pytest.param(["--set", "displacement-map-behavior=12"],
                 lambda fx, i, m: fx.set("displacement-map-behavior", 12),
                 id="bad_choice"),
    pytest.param(["--scale", "3/2"],
                 lambda fx, i, m: fx.render(i, m, scale="3/2"),
                 id="upscale"),
    pytest.param(["--pixel-aspect", "0/1"],
                 lambda fx, i, m: fx.render(i, m, pixel_aspect=(0, 1)),
                 id="zero_aspect"),
    pytest.param(["--depth", "12"],
                 lambda fx, i, m: fx.render(i, m, depth=12),
                 id="bad_depth"),
    pytest.param(["--channels", "R,Q"],
                 lambda fx, i, m: fx.render(i, m, channels="R,Q"),
                 id="unknown_channel"),
    pytest.param(["--layer", "diffuse"],
                 lambda fx, i, m: fx.render(i, m, layer="diffuse"),
                 id="unknown_layer"),
    pytest.param(["--output-type", "half"],
                 lambda fx, i, m: fx.render(i, m, format="png", dtype="half"),
                 id="type_png_lacks"),
    pytest.param(["--output-type", "int8"],
                 lambda fx, i, m: fx.render(i, m, format="png", dtype="int8"),
                 id="unknown_type"),
]


@pytest.mark.parametrize("args,call", ERROR_CASES)
def test_usage_errors_are_value_errors_with_dmaps_sentence(tmp_path, fresh,
                                                           args, call):
    image = pattern(np.uint8, 8, 8)
    dmap.write_image(str(tmp_path / "in.png"), image)
    r = run_dmap("render", str(tmp_path / "in.png"), str(tmp_path / "in.png"),
                 "-o", str(tmp_path / "out.png"), *args)
    assert r.returncode == 2
    with pytest.raises(ValueError) as e:
        call(fresh, image, image)
    assert r.stderr.strip() == "dmap: " + str(e.value)


@pytest.mark.parametrize("threads", [-1, 1025, -2**40])
def test_thread_counts_dmap_refuses_are_value_errors(fresh, threads):
    with pytest.raises(ValueError, match="threads takes 0"):
        dmap.Effect(MODULE, threads=threads)
    with pytest.raises(ValueError, match="threads takes 0"):
        fresh.threads = threads
    assert fresh.threads == 0


def test_failures_are_dmap_errors(tmp_path):
    with pytest.raises(dmap.Error) as e:
        dmap.Effect(str(tmp_path / "none.so"))
    r = subprocess.run([DMAP, "about", "--plugin", str(tmp_path / "none.so")],
                       capture_output=True, text=True, timeout=60)
    assert r.stderr.strip() == "dmap: " + str(e.value)
    assert isinstance(e.value, RuntimeError)
    with pytest.raises(dmap.Error, match="does not exist"):
        dmap.read_image(str(tmp_path / "none.png"))


def test_a_file_the_image_library_crashes_on_is_an_error(tmp_path):
    # A well-formed DXT4 of one transparent block: the library divides by
    # its alpha and dies of SIGFPE, in its worker process, not here.
    import struct
    header = struct.pack("<7I", 124, 0x100F, 4, 4, 16, 0, 0) + bytes(44)
    header += struct.pack("<II", 32, 4) + b"DXT4" + struct.pack("<10I",
        0, 0, 0, 0, 0, 0x1000, 0, 0, 0, 0)
    path = tmp_path / "crash.dds"
    path.write_bytes(b"DDS " + header + bytes(8) +
                     struct.pack("<HHI", 0xFFFF, 0x001F, 0x55555555))
    for _ in range(2):
        with pytest.raises(dmap.Error, match="the image library crashed"):
            dmap.read_image(str(path))
    # The next file is read by a new worker.
    good = tmp_path / "good.png"
    dmap.write_image(str(good), np.zeros((2, 2, 3), np.uint8))
    assert dmap.read_image(str(good)).shape[:2] == (2, 2)


def test_pixels_placed_beyond_what_the_host_addresses_are_refused(tmp_path):
    # A DPX whose pixels lie 2143289344 columns and rows out (the
    # orientation header's offsets at byte 1408, in the file's byte
    # order), which the library's reader may fail on: refused as dmap
    # refuses it, before any pixel is read.
    path = tmp_path / "far.dpx"
    dmap.write_image(str(path), np.zeros((2, 2, 3), np.uint8))
    data = bytearray(path.read_bytes())
    order = "<" if data[:4] == b"XPDS" else ">"
    data[1408:1416] = np.array([2143289344] * 2, order + "u4").tobytes()
    path.write_bytes(bytes(data))
    with pytest.raises(dmap.Error, match="more than the host addresses"):
        dmap.read_image(str(path))


@pytest.mark.parametrize("bad,error", [
    pytest.param(np.zeros((4, 4, 4), np.int32), TypeError, id="int32"),
    pytest.param(np.zeros((4, 4, 4), np.float64), TypeError, id="float64"),
    pytest.param(np.zeros((4, 4, 2), np.uint8), ValueError, id="2_channels"),
    pytest.param(np.zeros((4, 4), np.uint8), ValueError, id="2_dimensions"),
    pytest.param(np.zeros((0, 4, 4), np.uint8), ValueError, id="empty"),
    pytest.param(np.zeros((1, 32768, 4), np.uint8), ValueError,
                 id="too_wide"),
    pytest.param([[1, 2, 3]], TypeError, id="not_an_array"),
])
def test_arrays_it_cannot_hold_are_refused(effect, bad, error):
    good = np.zeros((4, 4, 4), np.uint8)
    with pytest.raises(error):
        effect.render(bad, good)
    with pytest.raises(error):
        effect.render(good, bad)


def test_the_gil_is_released_while_rendering():
    effect = dmap.Effect(MODULE, threads=1)
    effect.set("max-horizontal-displacement", 20)
    effect.set("use-for-vertical-displacement", "luminance")
    image = pattern(np.float32, 1500, 1500)
    map_ = ripple(np.float32, 1500, 1500)
    done = threading.Event()
    span = []

    def render():
        start = time.monotonic()
        effect.render(image, map_)
        span.extend([start, time.monotonic()])
        done.set()

    worker = threading.Thread(target=render)
    ticks = []
    worker.start()
    while not done.is_set():
        time.sleep(0.001)
        ticks.append(time.monotonic())
    worker.join()
    # Had the render held the GIL, this thread would have stood still for
    # the whole render. It may wait while the arrays are converted, at the
    # render's two ends, and whenever a loaded machine does not schedule
    # it; so only the middle half of the render is looked at, where it
    # must have gone on ticking.
    start, end = span
    quarter = (end - start) / 4
    middle = [start + quarter] + [
        t for t in ticks if start + quarter < t < end - quarter
    ] + [end - quarter]
    gaps = [b - a for a, b in zip(middle, middle[1:])]
    assert len(middle) > 2 and max(gaps) < 2 * quarter
