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
import ctypes
import http.client
import io
import os
import re
import selectors
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from PIL import Image
from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common import utils
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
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
# the same lists as tests/imageio/sanitizer_hooks.cpp hands the runtimes,
# the library's versioned namespace matched by its prefix.
LEAK_SUPPRESSIONS = "leak:OpenImageIO_v*::ImageInput::geterror\n"
RACE_SUPPRESSIONS = ("race:libOpenImageIO_Util.so\nrace:libOpenImageIO.so\n"
                     "race:libOpenEXR\nrace:libIlmThread\n")


def end_with_parent():
    """Run in a child before it executes: the kernel sends it SIGTERM
    when the test that started it ends, however the test ends, even
    killed at its time limit."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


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
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0,
            preexec_fn=end_with_parent)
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


class NumericService(Service):
    """chromedriver reached at 127.0.0.1. Selenium's own Service names it
    `localhost`, which does not resolve on a machine without /etc/hosts."""

    @property
    def service_url(self):
        return "http://127.0.0.1:%d" % self.port

    def is_connectable(self):
        return utils.is_connectable(self.port, "127.0.0.1")


class Browser:
    """A headless Chromium on a profile of its own, driven through
    chromedriver. The test starts the browser itself, with its DevTools
    port on 127.0.0.1, and hands chromedriver that address: chromedriver
    would otherwise start it and reach it as `localhost`, which does not
    resolve on a machine without /etc/hosts."""
    started = []  # every one made, for the test that checks they stop

    def __init__(self):
        Browser.started.append(self)
        self.profile = tempfile.mkdtemp(prefix="dmap-preview-chromium-")
        self.process = None
        self.service = None
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        binary = (os.environ.get("DMAP_CHROMIUM") or
                  shutil.which("chromium") or "/usr/bin/chromium")
        flags = ["--headless", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1400,900",
                 "--remote-debugging-address=127.0.0.1",
                 "--remote-debugging-port=0",
                 "--user-data-dir=" + self.profile]
        # Chromium's sandbox cannot start as root; anyone else keeps it.
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        self.process = subprocess.Popen(
            [binary] + flags + ["about:blank"], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=end_with_parent, start_new_session=True)
        # The browser writes the port it took, then its DevTools path.
        active = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + START_SECONDS
        port = None
        while port is None:
            if self.process.poll() is not None:
                raise AssertionError("Chromium exited with status %d" %
                                     self.process.returncode)
            if time.monotonic() > deadline:
                raise AssertionError("Chromium opened no DevTools port")
            try:
                with open(active) as f:
                    lines = f.read().splitlines()
                if len(lines) >= 2:
                    port = int(lines[0])
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        options = webdriver.ChromeOptions()
        options.debugger_address = "127.0.0.1:%d" % port
        driver_path = (os.environ.get("DMAP_CHROMEDRIVER") or
                       shutil.which("chromedriver") or
                       "/usr/bin/chromedriver")
        self.service = NumericService(
            executable_path=driver_path, port=driver_port(),
            popen_kw={"preexec_fn": end_with_parent})
        try:
            self.driver = webdriver.Chrome(service=self.service,
                                           options=options)
        except BaseException:
            # Selenium stops the driver when the session fails, not when
            # the driver itself never answers.
            self.service.stop()
            raise
        self.driver.set_page_load_timeout(START_SECONDS)
        self.driver.set_script_timeout(RENDER_SECONDS)

    def stop(self):
        if self.service is not None and self.service.process is not None:
            if getattr(self, "driver", None) is not None:
                try:
                    self.driver.quit()
                except Exception:
                    pass
            self.service.stop()
        if self.process is not None:
            # The browser's helpers (renderers, the crash handler) run in
            # its process group and may outlive it: all of them go.
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(timeout=STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
        for _ in range(50):
            shutil.rmtree(self.profile, ignore_errors=True)
            if not os.path.exists(self.profile):
                break
            time.sleep(0.1)

    def stopped(self):
        return ((self.process is None or self.process.poll() is not None)
                and (self.service is None or self.service.process is None or
                     self.service.process.poll() is not None))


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
        # Each thing started is stopped by a cleanup registered as soon as
        # it runs, so that a failure anywhere after it, setUp's own
        # included, leaves nothing behind.
        self.dir = tempfile.mkdtemp(prefix="dmap-preview-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.preview = Preview(self.dir, self.args, self.files())
        self.addCleanup(self.stop_preview)
        self.browser = Browser()
        self.addCleanup(self.browser.stop)
        self.driver = self.browser.driver

    def stop_preview(self):
        status, out, err = self.preview.stop()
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

    def test_shortcuts_leave_focused_controls_alone(self):
        self.open_page()
        popup = self.control("use-for-horizontal-displacement") \
            .find_element(By.TAG_NAME, "select")
        number = self.control("max-vertical-displacement").find_element(
            By.CSS_SELECTOR, "input[type=number]")
        box = self.control("edge-behavior").find_element(
            By.CSS_SELECTOR, "input[type=checkbox]")
        view = Select(self.driver.find_element(By.ID, "view"))
        # A control with focus takes the key as its own (a menu selects
        # the choice it starts); the viewer does not act on it.
        for focused in (popup, number, box):
            with self.subTest(focused=focused.tag_name):
                self.driver.execute_script("arguments[0].focus()", focused)
                ActionChains(self.driver).send_keys("b").perform()
                self.assertEqual(view.first_selected_option.text, "Wipe")
        # With the picture clicked, no control has focus and B toggles.
        self.driver.find_element(By.ID, "picture").click()
        ActionChains(self.driver).send_keys("b").perform()
        self.assertEqual(view.first_selected_option.text, "After")
        ActionChains(self.driver).send_keys("b").perform()
        self.assertEqual(view.first_selected_option.text, "Before")

    def test_refused_value_shown_at_its_control(self):
        self.open_page()
        control = self.control("max-horizontal-displacement")
        number = control.find_element(By.CSS_SELECTOR, "input[type=number]")
        ranged = control.find_element(By.CSS_SELECTOR, "input[type=range]")
        before = (number.get_attribute("value"), ranged.get_attribute("value"))
        number.send_keys(Keys.CONTROL, "a")
        number.send_keys("40000", Keys.ENTER)
        message = control.find_element(By.CSS_SELECTOR, ".message")
        WebDriverWait(self.driver, RENDER_SECONDS).until(
            lambda _: message.is_displayed())
        self.assertIn("40000", message.text)
        # In view beside the control, with the control back at the value
        # the picture shows.
        top, bottom, height = self.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "return [r.top, r.bottom, window.innerHeight];", message)
        self.assertGreaterEqual(top, 0)
        self.assertLessEqual(bottom, height)
        self.assertEqual((number.get_attribute("value"),
                          ranged.get_attribute("value")), before)
        self.assertNotIn("40000", self.status()["command"])


class ViewerCase(PreviewCase):
    """Reads what the viewer shows: the canvas's pixels at a point of the
    viewport, the readout there, and the render's own pixels."""

    def viewport(self):
        return self.driver.find_element(By.ID, "viewport")

    def point(self, fx, fy):
        """A point of the viewport, as fractions of its size, in CSS
        pixels from its corner."""
        w, h = self.driver.execute_script(
            "const r = document.getElementById('viewport')"
            ".getBoundingClientRect(); return [r.width, r.height];")
        return round(w * fx), round(h * fy)

    def hover(self, at):
        """Moves the mouse to a viewport point; returns the readout's
        layer coordinates there."""
        w, h = self.point(0.5, 0.5)
        ActionChains(self.driver).move_to_element_with_offset(
            self.viewport(), at[0] - w, at[1] - h).perform()
        ActionChains(self.driver).move_by_offset(1, 0).move_by_offset(
            -1, 0).perform()
        text = self.driver.find_element(By.ID, "readout").text
        found = re.match(r"x (-?\d+) y (-?\d+)", text)
        self.assertIsNotNone(found, text)
        return int(found.group(1)), int(found.group(2))

    def shown(self, at):
        """The canvas's RGBA at a viewport point."""
        return tuple(self.driver.execute_script(
            "const c = document.getElementById('picture');"
            "const d = window.devicePixelRatio || 1;"
            "return Array.from(c.getContext('2d').getImageData("
            "Math.floor(arguments[0] * d), Math.floor(arguments[1] * d),"
            " 1, 1).data);", at[0] + 0.5, at[1] + 0.5))

    def rendered(self, layer, which="after"):
        """The render's RGBA at a layer pixel of a full render (scale 1)."""
        s = self.status()
        ox, oy = self.driver.execute_script(
            "const s = window.dmapPreview.origin(); return [s.x, s.y];")
        data = base64.b64decode(self.driver.execute_script(
            "return window.dmapPreview.pixels(arguments[0])", which))
        i = ((layer[1] - oy) * s["width"] + (layer[0] - ox)) * 4
        return tuple(data[i:i + 4])

    def view(self):
        return self.driver.execute_script("return window.dmapPreview.view()")

    def show(self, mode):
        Select(self.driver.find_element(By.ID, "view")).select_by_value(mode)


class PreviewViewerTest(ViewerCase):
    def test_wheel_zooms_about_the_cursor_and_drag_pans(self):
        self.open_page()
        self.show("after")
        at = self.point(0.6, 0.4)
        layer = self.hover(at)
        zoom = self.view()["zoom"]
        w, h = self.point(0.5, 0.5)
        ActionChains(self.driver).scroll_from_origin(
            ScrollOrigin.from_element(self.viewport(), at[0] - w, at[1] - h),
            0, -300).perform()
        WebDriverWait(self.driver, RENDER_SECONDS).until(
            lambda _: self.view()["zoom"] > 1.5 * zoom)
        # The layer pixel under the cursor stayed under it, and it is what
        # the canvas shows there.
        self.assertEqual(self.hover(at), layer)
        self.assertEqual(self.shown(at), self.rendered(layer))
        self.assertEqual(self.driver.find_element(By.ID, "zoom").get_attribute(
            "value"), "custom")
        # A drag pans by as much as the mouse moved; the wipe stays.
        wipe = self.driver.find_element(By.ID, "wipe").get_attribute("value")
        before = self.view()
        ActionChains(self.driver).click_and_hold().move_by_offset(-120, -60) \
            .release().perform()
        after = self.view()
        self.assertAlmostEqual(after["panX"] - before["panX"], -120, delta=2)
        self.assertAlmostEqual(after["panY"] - before["panY"], -60, delta=2)
        self.assertEqual(
            self.driver.find_element(By.ID, "wipe").get_attribute("value"),
            wipe)
        moved = self.hover(at)
        self.assertAlmostEqual(moved[0] - layer[0], 120 / after["zoom"],
                               delta=1.5)
        self.assertEqual(self.shown(at), self.rendered(moved))
        # F fits the picture again.
        ActionChains(self.driver).send_keys("f").perform()
        self.assertAlmostEqual(self.view()["zoom"], zoom, places=6)

    def test_wipe_is_labelled_and_moves_on_shift_drag(self):
        self.open_page()
        at = self.point(0.3, 0.5)
        w, h = self.point(0.5, 0.5)
        ActionChains(self.driver).move_to_element_with_offset(
            self.viewport(), at[0] - w, at[1] - h).key_down(Keys.SHIFT) \
            .click_and_hold().move_by_offset(5, 0).release() \
            .key_up(Keys.SHIFT).perform()
        wipe = float(self.driver.find_element(By.ID, "wipe")
                     .get_attribute("value"))
        self.assertLess(wipe, 0.5)
        layer = self.hover((at[0] - 40, at[1]))
        self.assertEqual(self.shown((at[0] - 40, at[1])),
                         self.rendered(layer, "before"))
        layer = self.hover((at[0] + 40, at[1]))
        self.assertEqual(self.shown((at[0] + 40, at[1])),
                         self.rendered(layer, "after"))
        # The labels name each side, on its side of the line.
        rect = lambda e: self.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "const v = document.getElementById('viewport')"
            ".getBoundingClientRect();"
            "return [r.left - v.left, r.right - v.left];", e)
        left = self.driver.find_element(By.ID, "label-before")
        right = self.driver.find_element(By.ID, "label-after")
        self.assertEqual((left.text, right.text), ("Before", "After"))
        self.assertLess(rect(left)[1], at[0] + 5)
        self.assertGreater(rect(right)[0], at[0] + 5)
        # Only the wipe has sides.
        self.show("after")
        self.assertFalse(left.is_displayed())

    def test_channel_view(self):
        self.open_page()
        self.show("after")
        at = self.point(0.5, 0.5)
        layer = self.hover(at)
        r, g, b, a = self.rendered(layer)
        channel = Select(self.driver.find_element(By.ID, "channel"))
        for value, grey in [("r", r), ("g", g), ("b", b), ("a", a),
                            ("luminance",
                             round(0.2126 * r + 0.7152 * g + 0.0722 * b))]:
            with self.subTest(channel=value):
                channel.select_by_value(value)
                got = self.shown(at)
                self.assertEqual(got[3], 255)
                self.assertEqual(got[0], got[1])
                self.assertEqual(got[1], got[2])
                self.assertAlmostEqual(got[0], grey, delta=1)
        channel.select_by_value("rgba")
        self.assertEqual(self.shown(at), (r, g, b, a))

    def test_reset_per_control_and_all(self):
        first = self.open_page()
        start = self.pixels()
        for address, value in [("max-vertical-displacement", "30"),
                               ("max-horizontal-displacement", "-12")]:
            number = self.control(address).find_element(
                By.CSS_SELECTOR, "input[type=number]")
            number.send_keys(Keys.CONTROL, "a")
            number.send_keys(value, Keys.ENTER)
            first = self.wait_for_full_render(first["fullRenders"])
        self.assertIn("max-vertical-displacement=30", first["command"])
        self.control("max-vertical-displacement").find_element(
            By.CSS_SELECTOR, ".reset").click()
        s = self.wait_for_full_render(first["fullRenders"])
        self.assertNotIn("max-vertical-displacement", s["command"])
        self.assertIn("max-horizontal-displacement=-12", s["command"])
        self.assertEqual(float(self.control("max-vertical-displacement")
                               .find_element(By.CSS_SELECTOR,
                                             "input[type=number]")
                               .get_attribute("value")), 5.0)
        self.driver.find_element(By.ID, "reset-all").click()
        s = self.wait_for_full_render(s["fullRenders"])
        self.assertNotIn("--set", s["command"])
        self.assertEqual(self.pixels(), start)

    def test_readout_in_layer_coordinates_at_a_proxy(self):
        first = self.open_page()
        self.show("after")
        at = self.point(0.55, 0.45)
        layer = self.hover(at)
        shown = self.shown(at)
        self.driver.execute_script("window.dmapPreview.proxy()")
        WebDriverWait(self.driver, RENDER_SECONDS).until(
            lambda _: self.status()["renders"] > first["renders"] and
            not self.status()["busy"])
        s = self.status()
        self.assertFalse(s["full"])
        self.assertLess(s["width"], first["width"] / 3)
        # The same layer pixel under the cursor, now from the proxy.
        self.assertEqual(self.hover(at), layer)
        self.assertNotEqual(self.shown(at), (0, 0, 0, 0))
        del shown


class PreviewPixelAspectTest(ViewerCase):
    args = ["--pixel-aspect", "2/1"]

    def test_pixels_shown_as_wide_as_their_aspect(self):
        s = self.open_page()
        self.show("after")
        Select(self.driver.find_element(By.ID, "channel")) \
            .select_by_value("a")  # every pixel of the render opaque
        left, top, right, bottom = self.driver.execute_script(
            "const c = document.getElementById('picture');"
            "const d = c.getContext('2d').getImageData(0, 0, c.width,"
            " c.height).data;"
            "let l = c.width, t = c.height, r = -1, b = -1;"
            "for (let y = 0; y < c.height; ++y)"
            "  for (let x = 0; x < c.width; ++x)"
            "    if (d[(y * c.width + x) * 4 + 3] > 0) {"
            "      l = Math.min(l, x); r = Math.max(r, x);"
            "      t = Math.min(t, y); b = Math.max(b, y); }"
            "return [l, t, r + 1, b + 1];")
        shown = (right - left) / (bottom - top)
        self.assertAlmostEqual(shown / (2 * s["width"] / s["height"]), 1,
                               delta=0.02)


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


def started_preview(case, directory, args=()):
    """A preview that the case's cleanup kills if the case has not stopped
    it."""
    preview = Preview(directory, list(args))

    def kill():
        if preview.process.poll() is None:
            preview.process.kill()
        preview.process.communicate(timeout=STOP_SECONDS)
    case.addCleanup(kill)
    return preview


def ended(pid):
    """Whether a process is gone (or a zombie, ended but not yet reaped)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class PreviewKeyframeTest(PreviewCase):
    """A slider animated over a ten-frame sequence."""
    args = ["--frames", "1-10", "--set",
            "max-horizontal-displacement=0@1,40@10"]

    def files(self):
        for frame in range(1, 11):
            shutil.copy(INPUT, os.path.join(self.dir,
                                            "plate.%04d.png" % frame))
        return [os.path.join(self.dir, "plate.####.png"), MAP]

    def go_to_frame(self, keys, after):
        self.driver.find_element(By.ID, "host-frame").send_keys(*keys)
        return self.wait_for_full_render(after)

    def test_keyframed_control_shows_and_keys_the_frame(self):
        s = self.open_page()
        control = self.control("max-horizontal-displacement")
        number = control.find_element(By.CSS_SELECTOR, "input[type=number]")
        self.assertEqual(control.get_attribute("data-animated"), "true")
        mark = control.find_element(By.CSS_SELECTOR, ".key-mark")
        self.assertTrue(mark.is_displayed())
        # Its value at each frame, as the render uses it.
        for keys, frame, shown, on_key in [
                ((), 1, 0.0, True), ((Keys.END,), 10, 40.0, True),
                ((Keys.HOME,) + (Keys.RIGHT,) * 4, 5, 17.8, False)]:
            with self.subTest(frame=frame):
                if keys:
                    s = self.go_to_frame(keys, s["fullRenders"])
                self.assertIn("--frames %d" % frame, s["command"])
                self.assertAlmostEqual(float(number.get_attribute("value")),
                                       shown, places=3)
                self.assertEqual("on-key" in control.get_attribute("class"),
                                 on_key)
        self.assertIn("adds a key at frame 5",
                      control.find_element(By.CSS_SELECTOR, ".key-note").text)
        # A typed value keys frame 5 and keeps the other keys.
        number.send_keys(Keys.CONTROL, "a")
        number.send_keys("20", Keys.ENTER)
        s = self.wait_for_full_render(s["fullRenders"])
        self.assertIn("--set max-horizontal-displacement=0@1,20@5,40@10",
                      s["command"])
        self.assertIn("on-key", control.get_attribute("class"))
        shown = self.pixels()
        _, (size, written) = self.render_copied_command()
        self.assertEqual(size, (s["width"], s["height"]))
        self.assertTrue(written == shown, s["command"])
        # Elsewhere the new key is interpolated with the others.
        s = self.go_to_frame((Keys.LEFT, Keys.LEFT), s["fullRenders"])
        self.assertAlmostEqual(float(number.get_attribute("value")), 10.0,
                               places=3)

    def frame_shown(self, frame, after):
        s = self.wait_for_full_render(after)
        self.assertEqual(s["frame"], str(frame))
        self.assertIn("--frames %d" % frame, s["command"])
        self.assertEqual(self.driver.find_element(By.ID, "host-frame-number")
                         .get_attribute("value"), str(frame))
        return s

    def test_frame_keys_field_and_play(self):
        s = self.open_page()
        self.driver.find_element(By.ID, "picture").click()
        keys = ActionChains(self.driver)
        keys.send_keys(Keys.ARROW_RIGHT).perform()
        s = self.frame_shown(2, s["fullRenders"])
        keys.send_keys(Keys.END).perform()
        s = self.frame_shown(10, s["fullRenders"])
        keys.send_keys(Keys.ARROW_LEFT).perform()
        s = self.frame_shown(9, s["fullRenders"])
        field = self.driver.find_element(By.ID, "host-frame-number")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("4", Keys.ENTER)
        s = self.frame_shown(4, s["fullRenders"])
        # A frame the preview does not have is refused at the field.
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("99", Keys.ENTER)
        message = self.driver.find_element(
            By.CSS_SELECTOR, "#host-frame-control .message")
        WebDriverWait(self.driver, RENDER_SECONDS).until(
            lambda _: message.is_displayed())
        self.assertIn("99", message.text)
        self.assertEqual(field.get_attribute("value"), "4")
        # Play shows one frame after another, each rendered, until paused.
        play = self.driver.find_element(By.ID, "play")
        play.click()
        seen = set()
        deadline = time.monotonic() + RENDER_SECONDS
        while len(seen) < 3 and time.monotonic() < deadline:
            seen.add(self.status()["frame"])
            time.sleep(0.02)
        self.assertGreaterEqual(len(seen), 3, seen)
        self.assertEqual(play.text, "Pause")
        play.click()
        s = self.wait_for_full_render(s["fullRenders"])
        self.assertFalse(s["playing"])
        frame = s["frame"]
        self.assertIn("--frames " + frame, s["command"])
        self.assertEqual(field.get_attribute("value"), frame)


class PreviewStopTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dmap-preview-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_stops_on_sigint(self):
        preview = started_preview(self, self.dir)
        self.assertEqual(preview.get(
            "/api/describe", {"X-Dmap-Token": preview.token})[0], 200)
        status, out, err = preview.stop(signal.SIGINT)
        self.assertEqual(status, 0, err)
        self.assertIn("Preview stopped (interrupted)", out)

    def test_stops_on_quit(self):
        preview = started_preview(self, self.dir)
        connection = http.client.HTTPConnection(preview.netloc, timeout=30)
        connection.request("POST", "/api/quit", body=b"",
                           headers={"X-Dmap-Token": preview.token})
        self.assertEqual(connection.getresponse().status, 200)
        connection.close()
        preview.process.wait(timeout=STOP_SECONDS)
        status, out, err = preview.stop()
        self.assertEqual(status, 0, err)
        self.assertIn("Preview stopped.", out)


class PreviewHarnessTest(unittest.TestCase):
    """What these tests start ends with them, whether they pass, fail, or
    are killed."""

    def test_failing_cases_stop_what_they_started(self):
        class BodyFails(PreviewCase):
            def runTest(inner):
                inner.open_page()
                inner.fail("failing on purpose")

        class DriverFails(PreviewCase):
            def setUp(inner):
                # A driver that exits at once, as one that cannot start.
                previous = os.environ.get("DMAP_CHROMEDRIVER")
                os.environ["DMAP_CHROMEDRIVER"] = "/bin/false"
                try:
                    super().setUp()
                finally:
                    if previous is None:
                        del os.environ["DMAP_CHROMEDRIVER"]
                    else:
                        os.environ["DMAP_CHROMEDRIVER"] = previous

            def runTest(inner):
                pass

        for case in (BodyFails(), DriverFails()):
            with self.subTest(case=type(case).__name__):
                browsers = len(Browser.started)
                result = unittest.TestResult()
                case.run(result)
                self.assertEqual(len(result.failures) + len(result.errors),
                                 1, result.failures + result.errors)
                self.assertIsNotNone(case.preview.process.poll())
                self.assertFalse(os.path.exists(case.dir))
                self.assertEqual(len(Browser.started), browsers + 1)
                self.assertTrue(Browser.started[-1].stopped())
                self.assertFalse(os.path.exists(Browser.started[-1].profile))

    def test_killed_test_leaves_no_preview(self):
        directory = tempfile.mkdtemp(prefix="dmap-preview-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        script = ("import sys, time, preview_test\n"
                  "p = preview_test.Preview(sys.argv[1], [])\n"
                  "print(p.process.pid, flush=True)\n"
                  "time.sleep(%d)\n" % (2 * START_SECONDS))
        env = dict(os.environ, PYTHONPATH=os.path.dirname(
            os.path.abspath(__file__)))
        test = subprocess.Popen([sys.executable, "-c", script, directory],
                                env=env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(test.wait, STOP_SECONDS)
        self.addCleanup(test.kill)
        line = test.stdout.readline()
        self.assertRegex(line, r"^\d+$")
        pid = int(line)
        test.kill()
        deadline = time.monotonic() + STOP_SECONDS
        while not ended(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        if not ended(pid):
            os.kill(pid, signal.SIGKILL)
            self.fail("the preview outlived the test that started it")


class PreviewWithoutHostsFileTest(unittest.TestCase):
    """The tests reach the browser, its driver and the preview by number:
    a browser test passes where `localhost` does not resolve, in a mount
    namespace whose /etc/hosts is empty."""

    def test_browser_test_without_hosts_file(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root for a mount namespace")
        if subprocess.run(["unshare", "-m", "true"],
                          capture_output=True).returncode != 0:
            self.skipTest("mount namespaces are not available here")
        inner = subprocess.run(
            ["unshare", "-m", "sh", "-c",
             'mount --bind /dev/null /etc/hosts && '
             '! getent hosts localhost >/dev/null && exec "$0" "$1" "$2"',
             sys.executable, os.path.abspath(__file__),
             "PreviewTest.test_slider_changes_picture"],
            capture_output=True, text=True, timeout=4 * RENDER_SECONDS)
        self.assertEqual(inner.returncode, 0, inner.stdout + inner.stderr)


if __name__ == "__main__":
    unittest.main()
