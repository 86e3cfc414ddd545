# SPDX-License-Identifier: Apache-2.0
"""`dmap preview` end to end: the built dmap serving its page on a free
loopback port, driven by headless Chromium through Selenium.

Run one test as CTest does:
  DMAP_BINARY=build/bin/dmap DMAP_EXAMPLES=examples \\
    /usr/bin/python3 preview_test.py PreviewTest.test_controls_match_params
DMAP_CHROMIUM and DMAP_CHROMEDRIVER name the browser and its driver when
they are not `chromium` and `chromedriver` on PATH.
"""
import base64
import http.client
import os
import re
import selectors
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from PIL import Image
from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

DMAP = os.path.abspath(os.environ["DMAP_BINARY"])
EXAMPLES = os.path.abspath(os.environ["DMAP_EXAMPLES"])
INPUT = os.path.join(EXAMPLES, "input.png")
MAP = os.path.join(EXAMPLES, "map.png")

# Every wait is bounded; sanitizer builds render several times slower.
START_SECONDS = 60
RENDER_SECONDS = 60
STOP_SECONDS = 30

# What the image library makes the sanitizers report in dmap's process;
# the same lists as tests/imageio/sanitizer_hooks.cpp hands the runtimes.
LEAK_SUPPRESSIONS = "leak:OpenImageIO_v2_4::ImageInput::geterror\n"
RACE_SUPPRESSIONS = ("race:libOpenImageIO_Util.so\nrace:libOpenImageIO.so\n"
                     "race:libOpenEXR\nrace:libIlmThread\n")


def sanitizer_env(directory):
    env = dict(os.environ)
    env.pop("DMAP_PLUGIN", None)
    leaks = os.path.join(directory, "lsan.supp")
    races = os.path.join(directory, "tsan.supp")
    with open(leaks, "w") as f:
        f.write(LEAK_SUPPRESSIONS)
    with open(races, "w") as f:
        f.write(RACE_SUPPRESSIONS)
    env["LSAN_OPTIONS"] = "fast_unwind_on_malloc=0:suppressions=" + leaks
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") +
                           " suppressions=" + races)
    return env


class Preview:
    """A `dmap preview` process and the address it printed."""

    def __init__(self, directory, args, files=None):
        self.env = sanitizer_env(directory)
        self.process = subprocess.Popen(
            [DMAP, "preview"] + (files or [INPUT, MAP]) + ["--port", "0"] +
            args,
            cwd=directory, env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        self.output = ""
        self.url = self._read_url()
        parts = urllib.parse.urlsplit(self.url)
        self.netloc = parts.netloc
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    def _read_url(self):
        # Raw reads: a buffered reader could hold the line the selector
        # has already reported.
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        fd = self.process.stdout.fileno()
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if not selector.select(timeout=deadline - time.monotonic()):
                break
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            self.output += chunk.decode()
            found = re.search(r"(http://\S+)\n", self.output)
            if found:
                return found.group(1)
        self.process.kill()
        _, err = self.process.communicate(timeout=STOP_SECONDS)
        raise AssertionError("dmap preview printed no address:\n" +
                             self.output + err.decode())

    def stop(self, how=signal.SIGTERM):
        """Stops the server and returns (exit status, stdout, stderr)."""
        if self.process.poll() is None:
            self.process.send_signal(how)
        try:
            out, err = self.process.communicate(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            raise AssertionError("dmap preview did not stop:\n" +
                                 err.decode())
        return (self.process.returncode, self.output + out.decode(),
                err.decode())

    def get(self, path, headers=None):
        """(status, body) of a GET on the server's own connection."""
        connection = http.client.HTTPConnection(self.netloc, timeout=30)
        try:
            connection.request("GET", path, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()


def driver_port():
    """A free loopback port below the kernel's ephemeral range. Selenium
    would pick chromedriver's port by binding port 0 and letting it go,
    and a `dmap preview --port 0` of another test starting meanwhile can be
    handed the same port, so that the browser's session requests reach a
    preview instead. Ports below the range are never handed out so."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    first = 10000
    span = max(1, low - first)
    start = (os.getpid() * 7919) % span
    for i in range(span):
        port = first + (start + i) % span
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port below the ephemeral range")


def chromium():
    options = webdriver.ChromeOptions()
    options.binary_location = (os.environ.get("DMAP_CHROMIUM") or
                               shutil.which("chromium") or
                               "/usr/bin/chromium")
    profile = tempfile.mkdtemp(prefix="dmap-preview-chromium-")
    for flag in ["--headless", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1400,900",
                 "--user-data-dir=" + profile]:
        options.add_argument(flag)
    # Chromium's sandbox cannot start as root; anyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver_path = (os.environ.get("DMAP_CHROMEDRIVER") or
                   shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(
        service=Service(executable_path=driver_path, port=driver_port()),
        options=options)
    driver.set_page_load_timeout(START_SECONDS)
    driver.set_script_timeout(RENDER_SECONDS)
    return driver, profile


def rgba_of_file(path):
    with Image.open(path) as image:
        return image.size, image.convert("RGBA").tobytes()


def dashed(text):
    return "-".join(re.findall(r"[a-z0-9]+", text.lower()))


def declared_params():
    """The rows of `dmap params` but the layer: name -> (type, default,
    values)."""
    out = subprocess.run([DMAP, "params"], check=True, capture_output=True,
                         text=True, timeout=START_SECONDS,
                         env=sanitizer_env(tempfile.gettempdir())).stdout
    rows = {}
    for line in out.splitlines():
        m = re.match(r"^\s*(\d+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(.*)$", line)
        if m and m.group(3) != "layer":
            rows[m.group(2)] = (m.group(3), m.group(4), m.group(5))
    return rows


class PreviewCase(unittest.TestCase):
    """A preview of `files()` with `args`, and a browser to drive it."""
    args = []

    def files(self):
        """INPUT and MAP for the preview."""
        return [INPUT, MAP]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dmap-preview-")
        self.preview = Preview(self.dir, self.args, self.files())
        self.driver, self.profile = chromium()

    def tearDown(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        status, out, err = self.preview.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        self.assertEqual(status, 0, out + err)
        self.assertIn("Preview stopped", out)

    def status(self):
        return self.driver.execute_script(
            "return window.dmapPreview ? window.dmapPreview.status() : null")

    def open_page(self):
        self.driver.get(self.preview.url)
        return self.wait_for_full_render(0)

    def wait_for_full_render(self, after):
        """Waits until a full render newer than `after` full renders is
        shown and nothing is in flight; returns the page's status."""
        def settled(_):
            s = self.status()
            if s and s["error"]:
                raise AssertionError("the page shows: " + s["error"])
            if s and s["fullRenders"] > after and s["full"] and not s["busy"]:
                return s
            return False
        try:
            return WebDriverWait(self.driver, RENDER_SECONDS).until(settled)
        except TimeoutException:
            raise AssertionError("no full render came; the page says %r, "
                                 "%r" % (self.status(), self.driver.
                                         find_element(By.ID, "status").text))

    def pixels(self):
        return base64.b64decode(
            self.driver.execute_script("return window.dmapPreview.pixels()"))

    def render_copied_command(self):
        """Copies the page's command, runs it, and returns the RGBA bytes
        and size it writes."""
        self.driver.find_element(By.ID, "copy").click()
        WebDriverWait(self.driver, RENDER_SECONDS).until(
            lambda _: self.status()["copied"])
        s = self.status()
        self.assertEqual(s["copied"], s["command"])
        words = shlex.split(s["copied"])
        self.assertEqual(words[:2], ["dmap", "render"])
        output = os.path.join(self.dir, words[words.index("-o") + 1])
        subprocess.run([DMAP] + words[1:], cwd=self.dir, check=True,
                       env=self.preview.env, timeout=RENDER_SECONDS)
        return output, rgba_of_file(output)

    def control(self, address):
        return self.driver.find_element(
            By.CSS_SELECTOR, '[data-address="%s"]' % address)



class PreviewTest(PreviewCase):
    def test_controls_match_params(self):
        self.open_page()
        declared = declared_params()
        shown = [e.get_attribute("data-address") for e in
                 self.driver.find_elements(By.CSS_SELECTOR, "[data-address]")]
        self.assertEqual(shown, list(declared))
        for name, (kind, default, values) in declared.items():
            with self.subTest(name=name):
                control = self.control(name)
                self.assertEqual(control.get_attribute("data-kind"), kind)
                label = control.text
                if kind == "slider":
                    self.assertEqual(dashed(label), name)
                    hard, soft = re.match(
                        r"(\S+ to \S+) \(slider (\S+ to \S+)\)",
                        values).groups()
                    ranged = control.find_element(By.CSS_SELECTOR,
                                                  "input[type=range]")
                    number = control.find_element(By.CSS_SELECTOR,
                                                  "input[type=number]")
                    self.assertEqual(
                        [float(ranged.get_attribute(a)) for a in
                         ("min", "max")],
                        [float(v) for v in soft.split(" to ")])
                    self.assertEqual(
                        [float(number.get_attribute(a)) for a in
                         ("min", "max")],
                        [float(v) for v in hard.split(" to ")])
                    self.assertEqual(float(number.get_attribute("value")),
                                     float(default))
                elif kind == "popup":
                    self.assertEqual(dashed(label.splitlines()[0]), name)
                    select = Select(control.find_element(By.TAG_NAME,
                                                         "select"))
                    choices = values.split(" (or ")[0].split(", ")
                    self.assertEqual([dashed(o.text) for o in
                                      select.options], choices)
                    self.assertEqual(
                        dashed(select.first_selected_option.text), default)
                else:
                    self.assertEqual(kind, "checkbox")
                    box = control.find_element(By.CSS_SELECTOR,
                                               "input[type=checkbox]")
                    checkbox_label = re.search(r'labelled "([^"]*)"',
                                               values).group(1)
                    self.assertIn(checkbox_label, label)
                    # Named after its declared name, else its label.
                    self.assertTrue(dashed(label).startswith(name), label)
                    self.assertEqual(box.is_selected(), default == "on")
        # The host's controls beside the module's.
        for host in ("host-depth", "host-scale", "host-proxy",
                     "host-pixel-aspect"):
            self.assertTrue(self.driver.find_element(By.ID, host)
                            .is_displayed())

    def test_slider_changes_picture(self):
        first = self.open_page()
        before = self.pixels()
        ranged = self.control("max-horizontal-displacement").find_element(
            By.CSS_SELECTOR, "input[type=range]")
        # A drag across the slider's right half: proxy renders while it
        # moves, one in full where it is let go.
        ActionChains(self.driver).click_and_hold(ranged) \
            .move_by_offset(20, 0).move_by_offset(20, 0) \
            .move_by_offset(20, 0).release().perform()
        after = self.wait_for_full_render(first["fullRenders"])
        self.assertIn("--set max-horizontal-displacement=", after["command"])
        self.assertNotEqual(self.pixels(), before)

    def test_picture_equals_render(self):
        first = self.open_page()
        popup = self.control("use-for-horizontal-displacement") \
            .find_element(By.TAG_NAME, "select")
        Select(popup).select_by_visible_text("Luminance")
        s = self.wait_for_full_render(first["fullRenders"])
        number = self.control("max-vertical-displacement").find_element(
            By.CSS_SELECTOR, "input[type=number]")
        # Typed over the selected value, so no empty value is sent.
        number.send_keys(Keys.CONTROL, "a")
        number.send_keys("-12.25", Keys.ENTER)
        s = self.wait_for_full_render(s["fullRenders"])
        self.assertIn("--set max-vertical-displacement=-12.25", s["command"])
        self.assertIn("--set use-for-horizontal-displacement=luminance",
                      s["command"])
        shown = self.pixels()
        output, (size, written) = self.render_copied_command()
        self.assertEqual(size, (s["width"], s["height"]))
        self.assertTrue(written == shown, "the page shows other pixels "
                        "than `%s` writes" % s["command"])

        # The page's Write goes through the same render and write.
        os.remove(output)
        self.driver.find_element(By.ID, "write").click()
        WebDriverWait(self.driver, RENDER_SECONDS).until(
            lambda d: d.find_element(By.ID, "status").text.startswith(
                "Wrote"))
        self.assertEqual(rgba_of_file(output), (size, written))

    def test_refuses_without_token(self):
        p = self.preview
        own = {"X-Dmap-Token": p.token}
        self.assertEqual(p.get("/api/describe", own)[0], 200)
        for case, path, headers, status in [
            ("no token", "/", {}, 403),
            ("no token, api", "/api/describe", {}, 403),
            ("wrong token", "/?token=" + "0" * 32, {}, 403),
            ("token's prefix", "/api/describe",
             {"X-Dmap-Token": p.token[:-1]}, 403),
            ("another Host", "/api/describe",
             dict(own, Host="attacker.example:" + p.netloc.split(":")[1]),
             421),
            ("a file's path", "/../../../etc/passwd", own, 404),
            ("the input's path", "/" + INPUT, own, 404),
        ]:
            with self.subTest(case=case):
                got, body = p.get(path, headers)
                self.assertEqual(got, status, body)
                self.assertNotIn(b"PNG", body)
        self.driver.get(self.preview.url.split("?")[0])
        self.assertIn("token", self.driver.find_element(By.TAG_NAME,
                                                        "body").text)

    def test_bad_value_message(self):
        p = self.preview
        for value in ["40000", "wide", ""]:
            with self.subTest(value=value):
                query = urllib.parse.urlencode(
                    {"set": "max-horizontal-displacement=" + value})
                got, body = p.get("/api/render?" + query,
                                  {"X-Dmap-Token": p.token})
                cli = subprocess.run(
                    [DMAP, "render", INPUT, MAP, "-o",
                     os.path.join(self.dir, "unused.png"), "--set",
                     "max-horizontal-displacement=" + value],
                    capture_output=True, text=True, env=p.env,
                    timeout=RENDER_SECONDS)
                self.assertEqual(cli.returncode, 2)
                self.assertEqual(got, 400)
                self.assertEqual(body.decode(), cli.stderr)


class PreviewSequenceTest(PreviewCase):
    """A numbered INPUT in a folder whose name needs quoting, and a slider
    animated over its frames."""
    args = ["--frames", "1-3", "--set",
            "max-horizontal-displacement=0@1,30@3"]

    def files(self):
        folder = os.path.join(self.dir, "shot 'one'")
        os.mkdir(folder)
        for frame in (1, 2, 3):
            shutil.copy(INPUT, os.path.join(folder, "plate.%04d.png" % frame))
        return [os.path.join(folder, "plate.####.png"), MAP]

    def test_frame_slider_renders_each_frame(self):
        first = self.open_page()
        self.assertIn("--frames 1", first["command"])
        at_first = self.pixels()
        frame = self.driver.find_element(By.ID, "host-frame")
        self.assertTrue(frame.is_displayed())
        frame.send_keys(Keys.END)
        s = self.wait_for_full_render(first["fullRenders"])
        self.assertIn("--frames 3", s["command"])
        self.assertIn("--set max-horizontal-displacement=0@1,30@3",
                      s["command"])
        shown = self.pixels()
        self.assertNotEqual(shown, at_first)
        _, (size, written) = self.render_copied_command()
        self.assertEqual(size, (s["width"], s["height"]))
        self.assertTrue(written == shown, s["command"])


class PreviewStopTest(unittest.TestCase):
    def test_stops_on_sigint(self):
        directory = tempfile.mkdtemp(prefix="dmap-preview-")
        try:
            preview = Preview(directory, [])
            self.assertEqual(preview.get(
                "/api/describe", {"X-Dmap-Token": preview.token})[0], 200)
            status, out, err = preview.stop(signal.SIGINT)
            self.assertEqual(status, 0, err)
            self.assertIn("Preview stopped (interrupted)", out)
        finally:
            shutil.rmtree(directory, ignore_errors=True)

    def test_stops_on_quit(self):
        directory = tempfile.mkdtemp(prefix="dmap-preview-")
        try:
            preview = Preview(directory, [])
            connection = http.client.HTTPConnection(preview.netloc,
                                                    timeout=30)
            connection.request("POST", "/api/quit", body=b"",
                               headers={"X-Dmap-Token": preview.token})
            self.assertEqual(connection.getresponse().status, 200)
            connection.close()
            preview.process.wait(timeout=STOP_SECONDS)
            status, out, err = preview.stop()
            self.assertEqual(status, 0, err)
            self.assertIn("Preview stopped.", out)
        finally:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
