#!/usr/bin/env python3
"""The console's speed on a fresh virtual board, against a running `boardctl serve`:
the page with its assets and first data, the server's CPU while the page polls
the sensors once a second, and an item set through the API beside the set in-process
(console_bench). Not a test: it prints what it measured.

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
tick = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


with tempfile.TemporaryDirectory(prefix="console-bench-") as tmp:
    server = subprocess.Popen([boardctl, "--board", os.path.join(tmp, "board"), "serve", "--listen", "127.0.0.1:0",
                               "--token-file", os.path.join(tmp, "token")], stdout=subprocess.PIPE, text=True)
    try:
        url = None
        for line in server.stdout:
            m = re.match(r"open http://127\.0\.0\.1:(\d+)/\?token=(\w+)", line)
            if m:
                port, token = int(m.group(1)), m.group(2)
                break
        headers = {"Cookie": f"boardctl_token={token}", "Host": f"127.0.0.1:{port}"}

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

        seconds = 20
        conn = http.client.HTTPConnection("127.0.0.1", port)
        before = cpu_seconds(server.pid)
        start = time.perf_counter()
        for i in range(seconds):
            get(conn, "/api/sensors")
            time.sleep(max(0, start + i + 1 - time.perf_counter()))
        used = cpu_seconds(server.pid) - before
        wall = time.perf_counter() - start
        print(f"sensor stream, one poll per second for {seconds} s: {100 * used / wall:.2f}% of one core (goal < 2%)")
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
    found = dict(re.findall(r"^(SetInProcess|SetThroughApi)\s+([\d.]+) us", out, re.M))
    if len(found) == 2:
        a, b = float(found["SetInProcess"]), float(found["SetThroughApi"])
        print(f"item set: in-process {a:.1f} us, through the API {b:.1f} us, ratio {b / a:.2f} (goal < 2)")
    else:
        print(out)
