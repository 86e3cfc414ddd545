# SPDX-License-Identifier: Apache-2.0
"""How long `dmap preview` takes to answer a change on a 4K plate.

  /usr/bin/python3 bench/preview_latency.py build-bench/bin/dmap [RUNS]

Scales the bundled example up to 3840 x 2160 (plate and map), starts
`dmap preview` on them on a free loopback port, and sends the render
requests the page sends while a slider moves (each at a new value) at
each proxy scale and in full. Prints the median and the slowest of the
render alone (as the server measures it) and of the whole round trip: the
request, the render, the picture's conversion and its bytes received. The
input shown beside the render is fetched, as the page fetches it, once
for each scale (its first render, not counted) and then kept.

Then 64 connections open without the token and trickle one header line
every 2 s, as a slow or hostile client would, and the page's own request
(the token, the parameters' description) is timed while they trickle:
the server must answer it at once, not when the others time out.
"""
import http.client
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZE = (3840, 2160)


def main():
    dmap = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    directory = tempfile.mkdtemp(prefix="dmap-preview-latency-")
    try:
        for name in ("input", "map"):
            with Image.open(os.path.join(ROOT, "examples",
                                         name + ".png")) as image:
                image.resize(SIZE, Image.BILINEAR).save(
                    os.path.join(directory, name + ".png"))
        process = subprocess.Popen(
            [dmap, "preview", "input.png", "map.png", "--port", "0"],
            cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            text=True)
        try:
            url = None
            deadline = time.monotonic() + 60
            while url is None and time.monotonic() < deadline:
                found = re.search(r"http://\S+", process.stdout.readline())
                url = found.group(0) if found else None
            if url is None:
                raise SystemExit("dmap preview printed no address")
            measure(url, runs)
            measure_trickling(url, runs)
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=30)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def measure(url, runs):
    parts = urllib.parse.urlsplit(url)
    token = urllib.parse.parse_qs(parts.query)["token"][0]
    connection = http.client.HTTPConnection(parts.netloc, timeout=120)
    print("%dx%d plate, %d renders each; milliseconds, median / slowest"
          % (SIZE + (runs,)))
    print("%-8s %-12s %-18s %s" % ("proxy", "output", "render alone",
                                   "round trip"))
    befores = set()
    for proxy in ("1/8", "1/4", "1/2", None):
        render_ms, trip_ms = [], []
        size = ""
        # The first request reads the files; it is not counted.
        for i in range(runs + 1):
            query = {"set": "max-horizontal-displacement=%.1f" % (i * 0.5)}
            if proxy:
                query["proxy"] = proxy
            start = time.perf_counter()
            connection.request("GET", "/api/render?" +
                               urllib.parse.urlencode(query),
                               headers={"X-Dmap-Token": token})
            response = connection.getresponse()
            response.read()
            trip = (time.perf_counter() - start) * 1000
            if response.status != 200:
                raise SystemExit("render failed: %d" % response.status)
            before = response.getheader("X-Before")
            if before not in befores:
                connection.request("GET", "/api/before?id=" + before,
                                   headers={"X-Dmap-Token": token})
                fetched = connection.getresponse()
                fetched.read()
                if fetched.status != 200:
                    raise SystemExit("no input picture: %d" % fetched.status)
                befores.add(before)
            size = "%sx%s" % (response.getheader("X-Width"),
                              response.getheader("X-Height"))
            if i > 0:
                render_ms.append(float(response.getheader("X-Render-Ms")))
                trip_ms.append(trip)
        print("%-8s %-12s %-18s %s" % (
            proxy or "full", size,
            "%.1f / %.1f" % (statistics.median(render_ms), max(render_ms)),
            "%.1f / %.1f" % (statistics.median(trip_ms), max(trip_ms))))


def measure_trickling(url, runs, connections=64, every=2.0):
    parts = urllib.parse.urlsplit(url)
    token = urllib.parse.parse_qs(parts.query)["token"][0]
    host, port = parts.hostname, parts.port
    slow = []
    for _ in range(connections):
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(b"GET /api/describe HTTP/1.1\r\nX-A: 1\r\n")
        slow.append(s)
    stop = threading.Event()

    def trickle():
        line = 0
        while not stop.wait(every):
            line += 1
            for s in slow:
                try:
                    s.sendall(b"X-%d: 1\r\n" % line)
                except OSError:
                    pass  # the server closed it, as it may

    thread = threading.Thread(target=trickle, daemon=True)
    thread.start()
    answer_ms = []
    try:
        for _ in range(runs):
            start = time.perf_counter()
            connection = http.client.HTTPConnection(parts.netloc, timeout=30)
            connection.request("GET", "/api/describe",
                               headers={"X-Dmap-Token": token})
            response = connection.getresponse()
            response.read()
            connection.close()
            answer_ms.append((time.perf_counter() - start) * 1000)
            if response.status != 200:
                raise SystemExit("the page's request failed: %d"
                                 % response.status)
            time.sleep(0.25)
    finally:
        stop.set()
        thread.join()
        for s in slow:
            s.close()
    print()
    print("the page's request while %d connections trickle a header line "
          "every %.0f s (%d requests, goal under 1000 ms): "
          "median %.1f ms, slowest %.1f ms"
          % (connections, every, runs, statistics.median(answer_ms),
             max(answer_ms)))


if __name__ == "__main__":
    main()
