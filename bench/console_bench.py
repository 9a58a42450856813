#!/usr/bin/env python3
"""The console's speed on a fresh virtual board, against a running `boardctl serve`:
the page with its assets and first data, the server's CPU while the page polls
the sensors once a second (both also in headless Chromium when the browser test
has installed playwright-core in the build tree), and an item set through the API
beside the set in-process (console_bench). Not a test: it prints what it measured.

    bench/console_bench.py BUILD_DIR   (e.g. build/linux)
"""
import http.client
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build/linux"
boardctl = os.path.join(build, "tools/boardctl/boardctl")
vboard = os.path.join(build, "tools/vboard/vboard")


def cpu_seconds(pid):
    """Processor time of the process's threads, in nanoseconds from the scheduler
    (the clock ticks of /proc/PID/stat are too coarse for a poll a second)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total / 1e9


with tempfile.TemporaryDirectory(prefix="console-bench-") as tmp:
    subprocess.run([vboard, "create", "--board", os.path.join(tmp, "board")], check=True, capture_output=True)
    server = subprocess.Popen([boardctl, "--board", os.path.join(tmp, "board"), "serve", "--listen", "127.0.0.1:0",
                               "--token-file", os.path.join(tmp, "token")], stdout=subprocess.PIPE, text=True)
    try:
        url = None
        for line in server.stdout:
            m = re.match(r"open http://127\.0\.0\.1:(\d+)/\?token=(\w+)", line)
            if m:
                port, token = int(m.group(1)), m.group(2)
                break
        # What a browser sends: it accepts compressed answers.
        headers = {"Cookie": f"boardctl_token={token}", "Host": f"127.0.0.1:{port}",
                   "Accept-Encoding": "gzip, deflate, br, zstd"}

        def get(conn, path):
            conn.request("GET", path, headers=headers)
            r = conn.getresponse()
            body = r.read()
            assert r.status == 200, (path, r.status)
            return body

        # The page, its three assets and its first data, as a browser with six connections loads them.
        page = ["/", "/app.css", "/chart.js", "/app.js", "/api/session", "/api/sensors"]
        times = []
        for _ in range(20):
            start = time.perf_counter()
            conn = http.client.HTTPConnection("127.0.0.1", port)
            for path in page:
                get(conn, path)
            conn.close()
            times.append((time.perf_counter() - start) * 1000)
        print(f"page + first data (6 requests, one connection): median {statistics.median(times):.1f} ms, "
              f"max {max(times):.1f} ms (goal < 200 ms)")

        # The server closes a connection left idle, so each poll comes on a new
        # one, as the browser's does after its idle socket was closed.
        seconds = 20
        before = cpu_seconds(server.pid)
        start = time.perf_counter()
        for i in range(seconds):
            conn = http.client.HTTPConnection("127.0.0.1", port)
            get(conn, "/api/sensors")
            conn.close()
            time.sleep(max(0, start + i + 1 - time.perf_counter()))
        used = cpu_seconds(server.pid) - before
        wall = time.perf_counter() - start
        print(f"sensor stream, one poll per second for {seconds} s: {100 * used / wall:.2f}% of one core (goal < 2%)")

        # The same in a real browser, which sends what the page's code sends
        # (its own headers, connections and timing), when the browser test has
        # installed playwright-core in the build tree.
        modules = os.path.join(build, "tests/tools/boardctl/console/browser/node_modules")
        if os.path.isdir(os.path.join(modules, "playwright-core")) and os.path.exists("/usr/bin/chromium"):
            subprocess.run(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "console_page_bench.js"),
                            f"http://127.0.0.1:{port}/?token={token}", str(server.pid), str(seconds)],
                           env={**os.environ, "NODE_PATH": modules}, check=False)
    finally:
        server.terminate()
        server.wait()

    # `boardctl set` as a user runs it: a process that loads the plug-in, sets and reads back.
    board = os.path.join(tmp, "board")
    runs = []
    for i in range(10):
        start = time.perf_counter()
        subprocess.run([boardctl, "--board", board, "set", "CPU Load-line Calibration", f"Level {2 + i % 2}", "--save",
                        "--apply"], check=True, capture_output=True)
        runs.append((time.perf_counter() - start) * 1000)
    print(f"boardctl set as a command: median {statistics.median(runs):.1f} ms")

bench = os.path.join(build, "bench/console_bench")
if os.path.exists(bench):
    out = subprocess.run([bench, "--benchmark_min_time=0.5"], capture_output=True, text=True).stdout
    found = {(name, arg or ""): float(us) for name, arg, us in
             re.findall(r"^(\w+)(?:/(\d))?\s+([\d.]+) us", out, re.M)}
    try:
        for arg, what in (("1", "saved and applied"), ("0", "applied only")):
            a, b = found[("SetInProcess", arg)], found[("SetThroughApi", arg)]
            print(f"item set, {what}: in-process {a:.1f} us, through the API {b:.1f} us, ratio {b / a:.2f} (goal < 2)")
        a, b = found[("SetInProcess", "0")], found[("SetThroughHttplibClient", "0")]
        print(f"item set, applied only, through cpp-httplib's client: {b:.1f} us, ratio {b / a:.2f}")
        print(f"a request that does not reach the board: {found[('ApiRoundTrip', '')]:.1f} us")
    except KeyError:
        print(out)
