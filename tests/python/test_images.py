# SPDX-License-Identifier: Apache-2.0
"""dmap.Image against the command line: files with windows, layers and
depth channels read, rendered and written from Python give the very bytes
`dmap render` writes, and every usage error is a ValueError.

Run by ctest (PythonTest) as test_dmap.py is.
"""
import filecmp
import os
import subprocess
import warnings

import numpy as np
import pytest

import dmap

DMAP = os.environ["DMAP_BINARY"]
MODULE = os.environ["DMAP_MODULE"]


def run_dmap(*args):
    env = {k: v for k, v in os.environ.items() if k != "DMAP_PLUGIN"}
    return subprocess.run([DMAP, *args, "--plugin", MODULE], env=env,
                          capture_output=True, text=True, timeout=120)


def premultiplied_rgba(rng, height, width):
    """Half RGBA as a renderer stores it: colour times alpha, with fully
    transparent and fully opaque pixels among the others."""
    a = rng.random((height, width, 4), dtype=np.float32)
    a[::4, ::3, 3] = 1.0
    a[1::5, ::2, 3] = 0.0
    a[..., :3] *= a[..., 3:]
    return a.astype(np.float16)


def cg_render(rng, width, height, data_window, display_window, layers=True):
    """A CG element: beauty RGBA, and with layers diffuse.RGB and a float Z."""
    w, h = data_window[2], data_window[3]
    image = dmap.Image(premultiplied_rgba(rng, h, w), data_window=data_window,
                       display_window=display_window, premultiplied=True,
                       attributes={"comment": "made by the tests",
                                   "worldToCamera": tuple(
                                       float(v) for v in range(16))})
    if layers:
        for c in "RGB":
            image["diffuse." + c] = rng.random((h, w), np.float32).astype(
                np.float16)
        image["Z"] = rng.random((h, w), np.float32) * 1000
    return image


def ripple_map(width, height):
    y, x = np.mgrid[0:height, 0:width]
    m = np.zeros((height, width, 3), np.uint8)
    m[..., 0] = np.round(127.5 + 120 * np.sin(x / 3.0))
    m[..., 1] = np.round(127.5 + 120 * np.cos(y / 4.0))
    return m


SETS = {"max-horizontal-displacement": 9.5,
        "max-vertical-displacement": -6.25}


def set_args(sets):
    args = []
    for name, value in sets.items():
        args += ["--set", f"{name}={value}"]
    return args


# Each case: the input (data window, display window, with layers), the
# output's extension, dmap's options and the same as render()'s keywords.
CASES = [
    pytest.param((-9, -5, 50, 34), (0, 0, 32, 24), True, ".exr", [], {},
                 id="overscan_multilayer"),
    pytest.param((6, 4, 17, 11), (0, 0, 32, 24), True, ".exr", [], {},
                 id="cropped_multilayer"),
    pytest.param((-30, -22, 25, 19), (-40, -30, 32, 24), False, ".exr", [],
                 {}, id="negative_origin"),
    pytest.param((-9, -5, 50, 34), (0, 0, 32, 24), True, ".exr",
                 ["--layer", "diffuse"], {"layer": "diffuse"},
                 id="layer_diffuse"),
    pytest.param((-9, -5, 50, 34), (0, 0, 32, 24), True, ".exr",
                 ["--channels", "R,G,B,A,Z"], {"channels": ["R", "G", "B",
                                                            "A", "Z"]},
                 id="channels_beauty_and_depth"),
    pytest.param((-9, -5, 50, 34), (0, 0, 32, 24), True, ".exr",
                 ["--scale", "1/2", "--output-type", "float"],
                 {"scale": "1/2", "dtype": np.float32}, id="half_scale_float"),
    pytest.param((-9, -5, 50, 34), (0, 0, 32, 24), True, ".exr",
                 ["--depth", "16", "--pixel-aspect", "2/1"],
                 {"depth": 16, "pixel_aspect": (2, 1)}, id="at_16_bits"),
    pytest.param((6, 4, 17, 11), (0, 0, 32, 24), True, ".png", [],
                 {"format": "png"}, id="cropped_to_png"),
    pytest.param((-9, -5, 50, 34), (0, 0, 32, 24), False, ".tif",
                 ["--output-type", "uint16"],
                 {"format": "tif", "dtype": "uint16"}, id="overscan_to_tiff"),
]


@pytest.mark.parametrize("data,display,layers,ext,args,kwargs", CASES)
def test_a_file_rendered_from_python_is_dmap_renders_byte_for_byte(
        tmp_path, data, display, layers, ext, args, kwargs):
    rng = np.random.default_rng(7)
    dmap.write_image(str(tmp_path / "in.exr"),
                     cg_render(rng, 32, 24, data, display, layers))
    dmap.write_image(str(tmp_path / "map.png"), ripple_map(32, 24))
    cli = str(tmp_path / ("cli" + ext))
    r = run_dmap("render", str(tmp_path / "in.exr"), str(tmp_path / "map.png"),
                 "-o", cli, "-q", *set_args(SETS), *args)
    assert r.returncode == 0, r.stderr

    fx = dmap.Effect(MODULE)
    for name, value in SETS.items():
        fx.set(name, value)
    plate = dmap.read_image(str(tmp_path / "in.exr"), image=True)
    ripple = dmap.read_image(str(tmp_path / "map.png"), image=True)
    with warnings.catch_warnings(record=True) as heard:
        warnings.simplefilter("always")
        out = fx.render(plate, ripple, **kwargs)
        py = str(tmp_path / ("py" + ext))
        dmap.write_image(py, out)
    assert filecmp.cmp(cli, py, shallow=False)
    # What dmap printed as warnings, Python said as warnings.
    said = {str(w.message) for w in heard}
    printed = {line.split(": ", 3)[-1] for line in r.stderr.splitlines()
               if line.startswith("dmap: warning:")}
    assert said == printed

    # The result is the file: every window (where the format records
    # them), channel and sample.
    back = dmap.read_image(cli, image=True)
    if ext == ".exr":
        assert out.display_window == back.display_window
        assert out.data_window == back.data_window
    assert sorted(out.channels) == sorted(back.channels)
    assert out.channel_types == back.channel_types
    for name in out.channels:
        assert out[name].tobytes() == back[name].tobytes(), name


def same_file(a, b):
    """Byte for byte, or, where a file records its own name (DPX), in every
    window, channel, sample and attribute."""
    if filecmp.cmp(a, b, shallow=False):
        return True
    x, y = dmap.read_image(a, image=True), dmap.read_image(b, image=True)
    return (x.data_window == y.data_window and
            x.display_window == y.display_window and
            x.channel_types == y.channel_types and
            x.premultiplied == y.premultiplied and
            all(x[c].tobytes() == y[c].tobytes() for c in x.channels) and
            x.attributes == y.attributes)


@pytest.mark.parametrize("dtype,source,target", [
    pytest.param(np.uint16, ".png", ".exr", id="png16_to_exr"),
    pytest.param(np.uint8, ".tif", ".tif", id="tiff8"),
    pytest.param(np.float32, ".tif", ".dpx", id="float_tiff_to_dpx"),
])
def test_straight_files_render_from_python_as_dmap_renders_them(
        tmp_path, dtype, source, target):
    rng = np.random.default_rng(11)
    full = 1.0 if dtype is np.float32 else np.iinfo(dtype).max
    a = (rng.random((19, 27, 4)) * full).astype(dtype)
    a[::3, ::2, 3] = full
    a[1::4, ::3, 3] = 0
    dmap.write_image(str(tmp_path / ("in" + source)), a)
    dmap.write_image(str(tmp_path / "map.png"), ripple_map(27, 19))
    cli = str(tmp_path / ("cli" + target))
    r = run_dmap("render", str(tmp_path / ("in" + source)),
                 str(tmp_path / "map.png"), "-o", cli, "-q", *set_args(SETS))
    assert r.returncode == 0, r.stderr
    fx = dmap.Effect(MODULE)
    for name, value in SETS.items():
        fx.set(name, value)
    out = fx.render(dmap.read_image(str(tmp_path / ("in" + source)),
                                    image=True),
                    dmap.read_image(str(tmp_path / "map.png"), image=True),
                    format=target)
    py = str(tmp_path / ("py" + target))
    dmap.write_image(py, out)
    assert same_file(cli, py)


def test_expanded_output_keeps_its_offset(tmp_path):
    plate = dmap.Image(np.full((20, 30, 4), 0.5, np.float16),
                       premultiplied=True)
    fx = dmap.Effect(MODULE)
    fx.set("max-horizontal-displacement", 12)
    fx.set("expand-output", True)
    out = fx.render(plate, ripple_map(30, 20))
    x, y, w, h = out.data_window
    assert x < 0 and w > 30
    assert out.display_window == (0, 0, 30, 20)
    assert out.format == "OpenEXR"


def test_a_sequence_is_rendered_as_dmap_renders_its_frames(tmp_path):
    rng = np.random.default_rng(3)
    plates = [cg_render(rng, 32, 24, (-4, -2, 40, 28), (0, 0, 32, 24))
              for _ in range(3)]
    for frame, plate in enumerate(plates, 1):
        dmap.write_image(str(tmp_path / f"in.{frame:04d}.exr"), plate)
    dmap.write_image(str(tmp_path / "map.png"), ripple_map(32, 24))
    r = run_dmap("render", str(tmp_path / "in.####.exr"),
                 str(tmp_path / "map.png"), "-o",
                 str(tmp_path / "cli.####.exr"), "-q", "--frames", "1-3",
                 "--set", "max-horizontal-displacement=0@1,30@3")
    assert r.returncode == 0, r.stderr

    fx = dmap.Effect(MODULE, threads=3)
    fx.set("max-horizontal-displacement", {1: 0, 3: 30})
    read = [dmap.read_image(str(tmp_path / f"in.{f:04d}.exr"), image=True)
            for f in (1, 2, 3)]
    outs = fx.render_sequence(read, dmap.read_image(str(tmp_path / "map.png"),
                                                    image=True),
                              frames=[1, 2, 3])
    for frame, out in zip((1, 2, 3), outs):
        py = str(tmp_path / f"py.{frame:04d}.exr")
        dmap.write_image(py, out)
        assert filecmp.cmp(str(tmp_path / f"cli.{frame:04d}.exr"), py,
                           shallow=False), frame


def test_a_file_read_gives_its_header_and_samples_as_written(tmp_path):
    rng = np.random.default_rng(5)
    image = cg_render(rng, 32, 24, (-9, -5, 50, 34), (0, 0, 32, 24))
    image.pixel_aspect = 2.0
    path = str(tmp_path / "element.exr")
    dmap.write_image(path, image)
    back = dmap.read_image(path, image=True)
    assert back.format == "OpenEXR"
    assert back.data_window == (-9, -5, 50, 34)
    assert back.display_window == (0, 0, 32, 24)
    assert back.shape == (34, 50, 8)
    assert back.channel_types == {"R": "half", "G": "half", "B": "half",
                                  "A": "half", "diffuse.R": "half",
                                  "diffuse.G": "half", "diffuse.B": "half",
                                  "Z": "float"}
    assert back.alpha == "A" and back.premultiplied
    assert back.pixel_aspect == 2.0
    assert back.layers == ["", "diffuse"]
    assert back.attributes["comment"] == "made by the tests"
    assert back.attributes["worldToCamera"] == tuple(
        float(v) for v in range(16))
    for name in image.channels:
        assert back[name].dtype == image[name].dtype
        assert back[name].tobytes() == image[name].tobytes(), name
    assert back.layer("diffuse").shape == (34, 50, 3)
    assert back.pixels(["R", "Z"]).dtype == np.float32
    # Written again unchanged, it is the same file.
    again = str(tmp_path / "again.exr")
    dmap.write_image(again, back)
    assert filecmp.cmp(path, again, shallow=False)


@pytest.mark.parametrize("dtype,ext", [
    pytest.param(np.uint8, ".png", id="uint8_png"),
    pytest.param(np.uint16, ".tif", id="uint16_tiff"),
    pytest.param(np.float32, ".tif", id="float32_tiff"),
])
def test_straight_files_come_back_sample_for_sample(tmp_path, dtype, ext):
    rng = np.random.default_rng(2)
    full = 1.0 if dtype is np.float32 else np.iinfo(dtype).max
    a = (rng.random((9, 13, 4)) * full).astype(dtype)
    path = str(tmp_path / ("image" + ext))
    dmap.write_image(path, dmap.Image(a))
    back = dmap.read_image(path, image=True)
    assert back.channels == ["R", "G", "B", "A"] and not back.premultiplied
    assert back.pixels().tobytes() == a.tobytes()
    assert back.pixels().dtype == a.dtype


def test_arrays_and_images_render_alike():
    rng = np.random.default_rng(4)
    rgba = (rng.random((16, 20, 4)) * 255).astype(np.uint8)
    m = ripple_map(20, 16)
    fx = dmap.Effect(MODULE)
    fx.set("max-vertical-displacement", 8)
    out = fx.render(dmap.Image(rgba), m, format="png")
    assert out.pixels().tobytes() == fx.render(rgba, m).tobytes()


def test_images_are_changed_in_place_by_channel():
    image = dmap.Image(np.zeros((4, 6, 3), np.uint16))
    assert image.channels == ["R", "G", "B"] and image.alpha is None
    image["A"] = np.full((4, 6), 65535, np.uint16)
    assert image.alpha == "A"
    image["R"][0, 0] = 7
    assert image.pixels()[0, 0, 0] == 7
    del image["G"]
    assert "G" not in image and image.channels == ["R", "B", "A"]
    image.data_window = (-2, 3)
    assert image.data_window == (-2, 3, 6, 4)
    image.attributes = {"comment": "x", "frames": (1, 2)}
    assert image.attributes == {"comment": "x", "frames": (1, 2)}
    copy = image.copy()
    copy["R"][0, 0] = 9
    assert image["R"][0, 0] == 7
    assert "6×4 at (-2, 3)" in repr(image)


USAGE_ERRORS = [
    pytest.param(lambda fx, i, m: fx.render(i, m, channels="R,Q"),
                 "--channels Q", id="unknown_channel"),
    pytest.param(lambda fx, i, m: fx.render(i, m, layer="specular"),
                 "--layer specular", id="unknown_layer"),
    pytest.param(lambda fx, i, m: fx.render(i, m, format="xyz"),
                 "xyz", id="unknown_format"),
    pytest.param(lambda fx, i, m: fx.render(i, m, format="png",
                                            dtype=np.float16),
                 "PNG files do not store it", id="type_the_format_lacks"),
    pytest.param(lambda fx, i, m: fx.render(i, m, dtype=np.int32),
                 "output type", id="unknown_type"),
    pytest.param(lambda fx, i, m: fx.render(i, m, depth=12),
                 "--depth takes", id="bad_depth"),
    pytest.param(lambda fx, i, m: fx.render(i, m, scale="2/1"),
                 "--scale", id="bad_scale"),
    pytest.param(lambda fx, i, m: dmap.write_image("/tmp/x.exr", i,
                                                   compression="zip level"),
                 "--compression", id="bad_compression"),
    pytest.param(lambda fx, i, m: dmap.write_image("/tmp/x.png", i,
                                                   file_type="half"),
                 "PNG files do not store it", id="write_type_the_format_lacks"),
    pytest.param(lambda fx, i, m: dmap.Image(np.zeros((2, 2, 5), np.uint8)),
                 "Name the 5 channels", id="unnamed_channels"),
    pytest.param(lambda fx, i, m: dmap.Image(np.zeros((2, 2), np.uint8),
                                             data_window=(0, 0, 3, 2)),
                 "data_window", id="window_of_another_size"),
    pytest.param(lambda fx, i, m: dmap.Image(np.zeros((2, 2), np.uint8),
                                             display_window=(0, 0, 0, 2)),
                 "display_window takes", id="empty_display_window"),
    pytest.param(lambda fx, i, m: fx.render(np.zeros((8, 8, 4), np.uint8), m,
                                            dtype=np.int8),
                 "dtype must be", id="array_result_of_unknown_type"),
    pytest.param(lambda fx, i, m: dmap.Image(np.zeros((2, 2), np.uint8),
                                             pixel_aspect=-1.0),
                 "pixel_aspect takes", id="negative_pixel_aspect"),
    pytest.param(lambda fx, i, m: i.__setitem__("Z", np.zeros((3, 3),
                                                              np.float32)),
                 "Every channel", id="channel_of_another_size"),
]


@pytest.mark.parametrize("call,words", USAGE_ERRORS)
def test_usage_errors_are_value_errors(call, words):
    fx = dmap.Effect(MODULE)
    image = dmap.Image(np.zeros((8, 8, 4), np.float16), premultiplied=True)
    with pytest.raises(ValueError, match=words):
        call(fx, image, ripple_map(8, 8))


def test_a_part_that_is_not_there_is_a_value_error(tmp_path):
    path = str(tmp_path / "one.exr")
    dmap.write_image(path, dmap.Image(np.zeros((2, 2, 4), np.float16)))
    assert dmap.read_image(path, part=0).parts == [""]
    with pytest.raises(ValueError, match="no part of that name"):
        dmap.read_image(path, part="diffuse")
    with pytest.raises(ValueError, match="numbered from 0"):
        dmap.read_image(path, part=3)


def test_samples_of_other_types_are_type_errors():
    with pytest.raises(TypeError, match="float64"):
        dmap.Image(np.zeros((2, 2, 3)))
    image = dmap.Image(np.zeros((2, 2, 3), np.uint8))
    with pytest.raises(TypeError, match="int32"):
        image["Z"] = np.zeros((2, 2), np.int32)
    with pytest.raises(KeyError):
        image["Q"]


# Two parts: "beauty", half RGBA, and "depth", a float Z, both 12 × 8 at
# (-2, -1) over an 8 × 6 frame.
PARTS = os.path.join(os.path.dirname(__file__), "data", "parts.exr")


def test_every_part_of_a_multi_part_file_is_read():
    parts = dmap.read_parts(PARTS)
    assert [p.part for p in parts] == ["beauty", "depth"]
    assert parts[0].parts == ["beauty", "depth"]
    assert parts[0].channel_types == {"R": "half", "G": "half", "B": "half",
                                      "A": "half"}
    assert parts[1].channel_types == {"Z": "float"}
    for p in parts:
        assert p.data_window == (-2, -1, 12, 8)
        assert p.display_window == (0, 0, 8, 6)
    assert dmap.read_image(PARTS, part="depth")["Z"].tobytes() == \
        parts[1]["Z"].tobytes()
    assert dmap.read_image(PARTS, part=1).part == "depth"
    with pytest.warns(UserWarning, match="parts depth are left out"):
        assert dmap.read_image(PARTS, image=True).part == "beauty"


@pytest.mark.parametrize("part", ["beauty", "depth"])
def test_a_part_rendered_from_python_is_dmap_renders(tmp_path, part):
    dmap.write_image(str(tmp_path / "map.png"), ripple_map(8, 6))
    cli = str(tmp_path / "cli.exr")
    r = run_dmap("render", PARTS, str(tmp_path / "map.png"), "-o", cli, "-q",
                 "--part", part, *set_args(SETS))
    assert r.returncode == 0, r.stderr
    fx = dmap.Effect(MODULE)
    for name, value in SETS.items():
        fx.set(name, value)
    out = fx.render(dmap.read_image(PARTS, part=part),
                    dmap.read_image(str(tmp_path / "map.png"), image=True))
    py = str(tmp_path / "py.exr")
    dmap.write_image(py, out)
    assert filecmp.cmp(cli, py, shallow=False)


def cg_parts(rng):
    """A multi-part CG render over a 32 × 24 frame: "beauty", premultiplied
    half RGBA and a diffuse layer with overscan, and "depth", a float Z over
    a cropped window with attributes and a compression of its own."""
    beauty = cg_render(rng, 32, 24, (-9, -5, 50, 34), (0, 0, 32, 24),
                       layers=False)
    for c in "RGB":
        beauty["diffuse." + c] = rng.random((34, 50), np.float32).astype(
            np.float16)
    beauty.part = "beauty"
    depth = dmap.Image({"Z": rng.random((11, 17), np.float32) * 1000},
                       data_window=(6, 4), display_window=(0, 0, 32, 24),
                       attributes={"comment": "the depth part",
                                   "compression": "piz"})
    depth.part = "depth"
    return [beauty, depth]


def test_parts_written_from_python_are_the_file_they_were_read_from(
        tmp_path):
    # The fixture was written by oiiotool.
    again = str(tmp_path / "again.exr")
    dmap.write_image(again, dmap.read_parts(PARTS))
    assert filecmp.cmp(PARTS, again, shallow=False)

    parts = cg_parts(np.random.default_rng(8))
    path = str(tmp_path / "parts.exr")
    dmap.write_image(path, parts)
    back = dmap.read_parts(path)
    assert [p.part for p in back] == ["beauty", "depth"]
    assert back[1].parts == ["beauty", "depth"]
    assert repr(back[1]).startswith('<dmap.Image "depth" 17×11 at (6, 4)')
    for made, read in zip(parts, back):
        assert read.data_window == made.data_window
        assert read.display_window == made.display_window
        assert read.channel_types == made.channel_types
        assert read.premultiplied == made.premultiplied
        for name in made.channels:
            assert read[name].tobytes() == made[name].tobytes(), name
    assert back[0].attributes["comment"] == "made by the tests"
    assert back[1].attributes["comment"] == "the depth part"
    assert [p.attributes["compression"] for p in back] == ["zip", "piz"]
    # A format without parts gets the first, and says so.
    with pytest.warns(UserWarning, match="the parts depth are left out"):
        dmap.write_image(str(tmp_path / "first.tif"), parts)
    assert dmap.read_image(str(tmp_path / "first.tif"),
                           image=True).channels == ["R", "G", "B", "A"]


# Each case: the output's extension, dmap's options and the same as
# render()'s keywords, for the parts of cg_parts.
PART_CASES = [
    pytest.param(".exr", [], {}, id="every_part"),
    pytest.param(".exr", ["--channels", "R,G,B,A,Z"],
                 {"channels": "R,G,B,A,Z"}, id="channels_across_parts"),
    pytest.param(".exr", ["--channels", "Z"], {"channels": ["Z"]},
                 id="channels_of_one_part"),
    pytest.param(".exr", ["--layer", "diffuse"], {"layer": "diffuse"},
                 id="layer_of_one_part"),
    pytest.param(".exr", ["--scale", "1/2", "--output-type", "float"],
                 {"scale": "1/2", "dtype": np.float32}, id="half_scale_float"),
    pytest.param(".png", [], {"format": "png"}, id="to_png_first_part"),
]


@pytest.mark.parametrize("ext,args,kwargs", PART_CASES)
def test_a_multi_part_file_rendered_from_python_is_dmap_renders(
        tmp_path, ext, args, kwargs):
    source = str(tmp_path / "in.exr")
    dmap.write_image(source, cg_parts(np.random.default_rng(9)))
    dmap.write_image(str(tmp_path / "map.png"), ripple_map(32, 24))
    cli = str(tmp_path / ("cli" + ext))
    r = run_dmap("render", source, str(tmp_path / "map.png"), "-o", cli,
                 "-q", *set_args(SETS), *args)
    assert r.returncode == 0, r.stderr

    fx = dmap.Effect(MODULE)
    for name, value in SETS.items():
        fx.set(name, value)
    with warnings.catch_warnings(record=True) as heard:
        warnings.simplefilter("always")
        out = fx.render(dmap.read_parts(source),
                        dmap.read_image(str(tmp_path / "map.png"),
                                        image=True), **kwargs)
        py = str(tmp_path / ("py" + ext))
        dmap.write_image(py, out)
    assert filecmp.cmp(cli, py, shallow=False)
    said = {str(w.message) for w in heard}
    printed = {line.split(": ", 3)[-1] for line in r.stderr.splitlines()
               if line.startswith("dmap: warning:")}
    assert said == printed

    # The parts given back are the file's.
    back = dmap.read_parts(cli) if ext == ".exr" else [
        dmap.read_image(cli, image=True)]
    assert len(out) == len(back)
    for part, read in zip(out, back):
        if ext == ".exr":
            assert part.data_window == read.data_window
            assert part.display_window == read.display_window
        if len(out) > 1:
            assert part.part == read.part and part.parts == read.parts
        assert part.channel_types == read.channel_types
        for name in part.channels:
            assert part[name].tobytes() == read[name].tobytes(), name


def test_a_sequence_of_multi_part_frames_is_rendered_as_dmap_renders_it(
        tmp_path):
    rng = np.random.default_rng(6)
    frames = [cg_parts(rng) for _ in range(2)]
    for frame, parts in enumerate(frames, 1):
        dmap.write_image(str(tmp_path / f"in.{frame:04d}.exr"), parts)
    dmap.write_image(str(tmp_path / "map.png"), ripple_map(32, 24))
    r = run_dmap("render", str(tmp_path / "in.####.exr"),
                 str(tmp_path / "map.png"), "-o",
                 str(tmp_path / "cli.####.exr"), "-q", "--frames", "1-2",
                 "--set", "max-horizontal-displacement=0@1,30@2")
    assert r.returncode == 0, r.stderr
    fx = dmap.Effect(MODULE, threads=3)
    fx.set("max-horizontal-displacement", {1: 0, 2: 30})
    read = [dmap.read_parts(str(tmp_path / f"in.{f:04d}.exr")) for f in (1, 2)]
    outs = fx.render_sequence(read, dmap.read_image(str(tmp_path / "map.png"),
                                                    image=True),
                              frames=[1, 2])
    for frame, parts in zip((1, 2), outs):
        assert [p.part for p in parts] == ["beauty", "depth"]
        py = str(tmp_path / f"py.{frame:04d}.exr")
        dmap.write_image(py, parts)
        assert filecmp.cmp(str(tmp_path / f"cli.{frame:04d}.exr"), py,
                           shallow=False), frame


def named(part, image):
    image.part = part
    return image


PART_USAGE_ERRORS = [
    pytest.param(lambda fx, p, m: dmap.write_image("/tmp/x.exr", []),
                 "not an empty one", id="write_no_part"),
    pytest.param(lambda fx, p, m: dmap.write_image(
        "/tmp/x.exr", [p[0], named("", p[1].copy())]), "part 1 has none",
                 id="write_unnamed_part"),
    pytest.param(lambda fx, p, m: dmap.write_image(
        "/tmp/x.exr", [p[0], named("beauty", p[1].copy())]),
                 "parts 0 and 1 are both named beauty",
                 id="write_two_parts_of_one_name"),
    pytest.param(lambda fx, p, m: fx.render([], m), "No input image",
                 id="render_no_part"),
    pytest.param(lambda fx, p, m: fx.render(p, m, channels="Q"),
                 "--channels Q: no part of the input", id="channel_no_part_has"),
    pytest.param(lambda fx, p, m: fx.render(p, m, layer="specular"),
                 "--layer specular: no part of the input",
                 id="layer_no_part_has"),
]


@pytest.mark.parametrize("call,words", PART_USAGE_ERRORS)
def test_usage_errors_about_parts_are_value_errors(call, words):
    fx = dmap.Effect(MODULE)
    with pytest.raises(ValueError, match=words):
        call(fx, cg_parts(np.random.default_rng(1)), ripple_map(32, 24))


def test_parts_that_are_not_images_are_type_errors():
    with pytest.raises(TypeError, match="dmap.Image objects, not ndarray"):
        dmap.write_image("/tmp/x.exr", [np.zeros((2, 2, 4), np.float16)])


def test_an_image_the_host_cannot_address_is_named_in_the_error():
    fx = dmap.Effect(MODULE)
    wide = dmap.Image(np.zeros((2, 40000, 4), np.float16))
    with pytest.raises(dmap.Error, match="the input of frame 5.*40000 by 2"):
        fx.render(wide, ripple_map(4, 4), frame=5)
