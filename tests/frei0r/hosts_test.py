# SPDX-License-Identifier: Apache-2.0
"""The frei0r plug-in in the real hosts: melt renders a transition between a
still input and a still map, gst-launch-1.0 a pipeline that mixes two
stills, and every frame equals, byte for byte, what `dmap render` makes of
the same files with the same values. Bad values and sizes from a host are
clamped, refused or rendered black, with a message, and the host goes on.

Run one test as CTest does:
  DMAP_BINARY=build/bin/dmap DMAP_FREI0R_DIR=build/frei0r-1 \\
    /usr/bin/python3 hosts_test.py MeltTest.test_matches_render
"""
import math
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from PIL import Image

DMAP = os.path.abspath(os.environ["DMAP_BINARY"])
FREI0R_DIR = os.path.abspath(os.environ["DMAP_FREI0R_DIR"])
SOURCE = os.path.abspath(os.environ["DMAP_SOURCE_DIR"])

WIDTH, HEIGHT = 64, 48
SECONDS = 300

# The plug-in's parameters as frei0r names them, by the names dmap gives
# them, with the kind that decides how a host spells a value.
PARAMS = {
    "use-for-horizontal-displacement": ("Use For Horizontal Displacement",
                                        "popup"),
    "max-horizontal-displacement": ("Max Horizontal Displacement", "slider"),
    "use-for-vertical-displacement": ("Use For Vertical Displacement",
                                      "popup"),
    "max-vertical-displacement": ("Max Vertical Displacement", "slider"),
    "displacement-map-behavior": ("Displacement Map Behavior", "popup"),
    "edge-behavior": ("Edge Behavior", "checkbox"),
    "expand-output": ("Expand Output", "checkbox"),
}

# Parameter sets by dmap's names and values. The hosts leave Expand Output
# at its default, on, which has no room to grow in a host's frame: each is
# compared with dmap's render without it.
CASES = [
    ("defaults", {}),
    ("both maxima, wrap, the alpha channel",
     {"max-horizontal-displacement": 14, "max-vertical-displacement": -20,
      "edge-behavior": "on", "use-for-horizontal-displacement": "alpha"}),
    ("luminance and hue, tiled, fractions",
     {"use-for-horizontal-displacement": "luminance",
      "use-for-vertical-displacement": "hue",
      "displacement-map-behavior": "tile-map",
      "max-horizontal-displacement": 33.5,
      "max-vertical-displacement": 0.3}),
    ("stretched, beyond the slider range",
     {"displacement-map-behavior": "stretch-map-to-fit",
      "use-for-horizontal-displacement": "saturation",
      "use-for-vertical-displacement": "lightness",
      "max-vertical-displacement": 250}),
    ("constant values, by number",
     {"use-for-horizontal-displacement": "9",
      "use-for-vertical-displacement": "10",
      "max-horizontal-displacement": -3.25, "edge-behavior": "on"}),
]


def slider_value(pixels):
    """A slider's frei0r double: 0..1 spans its hard range, -32000..32000."""
    return repr((pixels + 32000.0) / 64000.0)


def write_fixtures(directory):
    """An input whose alpha varies, colour behind transparent pixels
    included, and a smooth map with an alpha of its own."""
    layer = Image.new("RGBA", (WIDTH, HEIGHT))
    ripple = Image.new("RGBA", (WIDTH, HEIGHT))
    for y in range(HEIGHT):
        for x in range(WIDTH):
            alpha = 0 if (x + y) % 7 == 0 else (x * 4 + y * 3) % 256
            layer.putpixel((x, y), ((x * 37 + y * 11) % 256,
                                    (x * 5 + y * 53) % 256,
                                    (x * x + y) % 256, alpha))
            level = 0.5 + 0.5 * math.sin(x / 3.0) * math.cos(y / 4.0)
            ripple.putpixel((x, y), (round(255 * level),
                                     round(255 * (1 - level)),
                                     (x * y) % 256, 255 - x * 3))
    paths = (os.path.join(directory, "input.png"),
             os.path.join(directory, "map.png"))
    layer.save(paths[0])
    ripple.save(paths[1])
    return paths


def pixels(path):
    with Image.open(path) as image:
        return image.mode, image.size, image.convert("RGBA").tobytes()


def host_env():
    env = {k: v for k, v in os.environ.items()
           if k not in ("DMAP_PLUGIN", "DISPLAY")}
    env["FREI0R_PATH"] = FREI0R_DIR
    return env


def run(argv, env=None):
    result = subprocess.run(argv, env=env, capture_output=True, text=True,
                            timeout=SECONDS, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s%s" % (
            argv[0], result.returncode, result.stdout, result.stderr))
    return result


# melt 7.12 on a heavily loaded machine now and then ends with status 0
# without having written its file. That is melt's, not the plug-in's, so a
# run that leaves a file missing is tried again, at most three times in all.
MELT_TRIES = 3


def melt_until_written(attempt, paths):
    result = None
    for _ in range(MELT_TRIES):
        for path in paths:
            if os.path.exists(path):
                os.remove(path)
        result = attempt()
        if all(os.path.exists(path) for path in paths):
            return result
    raise AssertionError("melt wrote no %s in %d runs:\n%s%s" % (
        ", ".join(p for p in paths if not os.path.exists(p)), MELT_TRIES,
        result.stdout, result.stderr))


def dmap_render(layer, ripple, output, settings, frames=None):
    argv = [DMAP, "render", layer, ripple, "-o", output, "-q",
            "--set", "expand-output=off"]
    for name, value in settings.items():
        argv += ["--set", "%s=%s" % (name, value)]
    if frames is not None:
        argv += ["--frames", frames]
    run(argv, env={k: v for k, v in os.environ.items()
                   if k != "DMAP_PLUGIN"})


class HostTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dmap-frei0r-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.layer, self.map = write_fixtures(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def assertSamePixels(self, got, expected):
        mode, size, data = pixels(got)
        e_mode, e_size, e_data = pixels(expected)
        self.assertEqual((mode, size), (e_mode, e_size))
        if data != e_data:
            wrong = sum(1 for a, b in zip(data, e_data) if a != b)
            self.fail("%s differs from %s in %d of %d bytes" % (
                got, expected, wrong, len(data)))


class MeltTest(HostTest):
    """melt: a transition between a still input (track 0) and a still map
    (track 1), written as PNG through MLT's avformat consumer."""

    def profile(self, width=WIDTH, height=HEIGHT):
        # Square pixels at the pictures' own size, so MLT scales nothing.
        path = self.path("profile")
        with open(path, "w") as f:
            f.write("description=Test\nframe_rate_num=25\nframe_rate_den=1\n"
                    "width=%d\nheight=%d\nprogressive=1\n"
                    "sample_aspect_num=1\nsample_aspect_den=1\n"
                    "display_aspect_num=%d\ndisplay_aspect_den=%d\n"
                    "colorspace=709\n" % (width, height, width, height))
        return path

    def melt(self, output, properties, frames=1, profile=None):
        last = str(frames - 1)
        argv = ["melt", "-quiet", "-profile", profile or self.profile(),
                "pixbuf:" + self.layer, "out=" + last,
                "-track", "pixbuf:" + self.map, "out=" + last,
                "-transition", "frei0r.displacement_map", "a_track=0",
                "b_track=1", "in=0", "out=" + last, *properties,
                "-consumer", "avformat:" + output, "vcodec=png",
                "pix_fmt=rgba", "real_time=0"]
        first = output.replace("%d", "1")
        return melt_until_written(lambda: run(argv, env=host_env()),
                                  [first])

    @staticmethod
    def melt_value(name, value):
        title, kind = PARAMS[name]
        if kind == "slider":
            text = slider_value(float(value))
        elif kind == "checkbox":
            text = "1" if value == "on" else "0"
        else:
            text = str(value)
        return "%s=%s" % (title, text)

    def test_matches_render(self):
        for label, settings in CASES:
            with self.subTest(label):
                melt_out = self.path("melt.png")
                dmap_out = self.path("dmap.png")
                self.melt(melt_out, [self.melt_value(n, v)
                                     for n, v in settings.items()])
                dmap_render(self.layer, self.map, dmap_out, settings)
                self.assertSamePixels(melt_out, dmap_out)

    def test_bad_values_are_clamped_or_refused(self):
        # What melt is given, what dmap renders the same as, what the
        # plug-in says on melt's standard error.
        cases = [
            ("Max Horizontal Displacement=1.5",
             {"max-horizontal-displacement": 32000},
             "1.5 is beyond 0 to 1"),
            ("Max Vertical Displacement=-7",
             {"max-vertical-displacement": -32000}, "-7 is beyond 0 to 1"),
            ("Max Vertical Displacement=nan", {}, "NaN is not a number"),
            ("Use For Horizontal Displacement=purple", {},
             '"purple" is not one of its choices'),
            ("Displacement Map Behavior=0", {}, '"0" is not one of its'),
            ("Edge Behavior=5", {"edge-behavior": "on"},
             "5 is beyond 0 to 1; it is taken as on."),
        ]
        for given, settings, said in cases:
            with self.subTest(given):
                melt_out = self.path("melt.png")
                dmap_out = self.path("dmap.png")
                result = self.melt(melt_out, [given])
                self.assertIn("Displacement Map (frei0r): ", result.stderr)
                self.assertIn(said, result.stderr)
                dmap_render(self.layer, self.map, dmap_out, settings)
                self.assertSamePixels(melt_out, dmap_out)

    def test_unrenderable_size_is_black(self):
        # 16.16 positions reach 32767 pixels; melt's frame is wider.
        output = self.path("wide.png")
        result = self.melt(output, [], profile=self.profile(40000, 8))
        self.assertIn("Frames of 40000 x 8 pixels cannot be rendered",
                      result.stderr)
        mode, size, data = pixels(output)
        self.assertEqual(size, (40000, 8))
        self.assertEqual(data, bytes([0, 0, 0, 255]) * (40000 * 8))

    def test_keyframes_match_render(self):
        # Keys at frames 0, 4 and 11, values exact in 16.16, so that MLT's
        # interpolation of the doubles and dmap's of the 16.16 values give
        # the same value at every frame.
        keys = [(0, 0.0), (4, 20.0), (11, -12.75)]
        frames = 12
        animated = ";".join("%d=%s" % (f, slider_value(v)) for f, v in keys)
        self.melt(self.path("melt.%d.png"),
                  ["Max Horizontal Displacement=" + animated,
                   "Edge Behavior=1"], frames=frames)
        dmap_render(self.layer, self.map, self.path("dmap.####.png"),
                    {"max-horizontal-displacement":
                         ",".join("%g@%d" % (v, f) for f, v in keys),
                     "edge-behavior": "on"},
                    frames="0-%d" % (frames - 1))
        # MLT's image writer numbers the frames from 1.
        rendered = []
        for frame in range(frames):
            with self.subTest(frame=frame):
                melt_out = self.path("melt.%d.png" % (frame + 1))
                self.assertSamePixels(melt_out,
                                      self.path("dmap.%04d.png" % frame))
                rendered.append(pixels(melt_out)[2])
        self.assertEqual(len(set(rendered)), frames,
                         "every frame is displaced by another amount")


class GstTest(HostTest):
    """gst-launch-1.0: GStreamer's frei0r mixer element between two PNG
    stills, its frame written by pngenc."""

    def gst(self, output, properties):
        env = host_env()
        # A registry of this test's own, so that GStreamer scans the
        # plug-in as built rather than what a cache remembers of it.
        env["GST_REGISTRY"] = self.path("registry.bin")
        still = ["!", "pngdec", "!", "imagefreeze", "num-buffers=1", "!"]
        return run(["gst-launch-1.0", "-q",
             "frei0r-mixer-displacement-map", "name=mix", *properties,
             "!", "pngenc", "!", "filesink", "location=" + output,
             "filesrc", "location=" + self.layer, *still, "mix.sink_0",
             "filesrc", "location=" + self.map, *still, "mix.sink_1"],
            env=env)

    @staticmethod
    def gst_value(name, value):
        kind = PARAMS[name][1]
        if kind == "slider":
            text = slider_value(float(value))
        elif kind == "checkbox":
            text = "true" if value == "on" else "false"
        else:
            text = str(value)
        return "%s=%s" % (name, text)

    def test_matches_render(self):
        for label, settings in CASES:
            with self.subTest(label):
                gst_out = self.path("gst.png")
                dmap_out = self.path("dmap.png")
                self.gst(gst_out, [self.gst_value(n, v)
                                   for n, v in settings.items()])
                dmap_render(self.layer, self.map, dmap_out, settings)
                self.assertSamePixels(gst_out, dmap_out)

    def test_bad_values_are_refused(self):
        # GStreamer keeps doubles within 0..1 itself; a text is the plug-in's
        # to refuse.
        cases = [
            ("use-for-vertical-displacement=purple",
             '"purple" is not one of its choices'),
            ("displacement-map-behavior=4", '"4" is not one of its choices'),
        ]
        for given, said in cases:
            with self.subTest(given):
                gst_out = self.path("gst.png")
                dmap_out = self.path("dmap.png")
                result = self.gst(gst_out, [given])
                self.assertIn("Displacement Map (frei0r): ", result.stderr)
                self.assertIn(said, result.stderr)
                dmap_render(self.layer, self.map, dmap_out, {})
                self.assertSamePixels(gst_out, dmap_out)


class DocExamplesTest(unittest.TestCase):
    """The shell examples of docs/frei0r.md, run as written from a folder
    laid out as the top of a build tree, and the files they write compared
    as the page says."""

    def test_examples_run_and_agree(self):
        with open(os.path.join(SOURCE, "docs", "frei0r.md")) as f:
            blocks = re.findall(r"^```sh\n(.*?)^```$", f.read(),
                                re.MULTILINE | re.DOTALL)
        self.assertGreaterEqual(len(blocks), 2)
        top = tempfile.mkdtemp(prefix="dmap-frei0r-doc-")
        self.addCleanup(shutil.rmtree, top)
        os.symlink(os.path.join(SOURCE, "examples"),
                   os.path.join(top, "examples"))
        os.mkdir(os.path.join(top, "build"))
        os.symlink(os.path.dirname(DMAP), os.path.join(top, "build", "bin"))
        os.symlink(FREI0R_DIR, os.path.join(top, "build", "frei0r-1"))
        env = host_env()
        del env["FREI0R_PATH"]  # the page sets it
        env["GST_REGISTRY"] = os.path.join(top, "registry.bin")
        out = os.path.join(top, "out")
        # What each block must leave behind; a block whose melt wrote
        # nothing is run again, as melt_until_written says.
        written = [
            [os.path.join(out, n)
             for n in ("melt.png", "gst.png", "displaced.png")],
            [os.path.join(out, "melt-ripple.%d.png" % (f + 1))
             for f in range(48)],
        ]
        self.assertEqual(len(blocks), len(written))
        for i, block in enumerate(blocks):
            with self.subTest(block=i):
                def attempt():
                    result = subprocess.run(
                        ["bash", "-e", "-c", block], cwd=top, env=env,
                        capture_output=True, text=True, timeout=SECONDS,
                        stdin=subprocess.DEVNULL)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    return result
                melt_until_written(attempt, written[i])

        expected = pixels(os.path.join(out, "displaced.png"))
        for name in ("melt.png", "gst.png"):
            self.assertEqual(pixels(os.path.join(out, name)), expected, name)
        frames = [pixels(os.path.join(out, "melt-ripple.%d.png" % (f + 1)))
                  for f in range(48)]
        for f, frame in enumerate(frames):
            self.assertEqual(
                frame, pixels(os.path.join(out, "dmap-ripple.%04d.png" % f)),
                "frame %d" % f)
        self.assertEqual(len(set(frames)), 48)


if __name__ == "__main__":
    unittest.main()
