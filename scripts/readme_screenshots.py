#!/usr/bin/env python3
"""Renders the README's pictures of the bar: the real program under a private Xvfb, fed by
lumaris-feedsim, photographed with lumaris-screenshot.

    python3 scripts/readme_screenshots.py

Builds the three programs if needed (in build/, as scripts/run.sh configures it), then writes
docs/bar-reports.png (the report rotation) and docs/bar-warning.png (an early warning with
its flashing badge). Nothing of your own settings is read or written: the bar runs in a
throw-away home.
"""
import json
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
BIN = os.path.join(BUILD, "bin")
DOCS = os.path.join(ROOT, "docs")
WIDTH, HEIGHT = 1000, 100
FLASH = (0xFF, 0x00, 0x00)  # the badge's lit phase (its default colour)


def build():
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True)
    subprocess.run(["cmake", "--build", BUILD, "--target", "lumaris", "lumaris-feedsim",
                    "lumaris-screenshot"], check=True)


def demo_frames():
    """The CENC early warning of the demo scenario at its strongest, and its reviewed list."""
    eew = eqlist = None
    with open(os.path.join(ROOT, "tools", "feedsim", "scenarios", "demo.jsonl"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            frame = json.loads(line).get("frame", {})
            if frame.get("type") == "cenc_eew":
                eew = frame
            elif frame.get("type") == "cenc_eqlist":
                eqlist = frame
    return eew, eqlist


class Lines:
    """Every line a process writes, kept and offered to waits."""

    def __init__(self, stream):
        self.lines = []
        self.q = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.q.put(line.rstrip("\n"))
        self.q.put(None)

    def wait(self, text, timeout=60):
        for line in self.lines:
            if text in line:
                return line
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.q.get(timeout=0.2)
            except queue.Empty:
                continue
            if line is None:
                break
            self.lines.append(line)
            if text in line:
                return line
        sys.exit(f"gave up waiting for: {text}")

    def drain(self):
        while True:
            try:
                line = self.q.get_nowait()
            except queue.Empty:
                return
            if line is not None:
                self.lines.append(line)


def start_xvfb():
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
                             "-nolisten", "tcp"], stdout=subprocess.PIPE, text=True)
    number = xvfb.stdout.readline().strip()
    if not number:
        sys.exit("Xvfb did not start")
    return xvfb, ":" + number


def shot(display, path):
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
    subprocess.run([os.path.join(BIN, "lumaris-screenshot"), "--out", path], env=env,
                   capture_output=True, check=True)


def read_png(path):
    """Rows of (r, g, b) pixels of an 8-bit RGB or RGBA PNG, as the screenshot tool writes."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height, channels = 8, b"", 0, 0, 3
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour_type = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour_type not in (2, 6):
                sys.exit(f"unexpected PNG format in {path}")
            channels = 3 if colour_type == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * channels, [], bytearray(width * channels)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return rows


def near(pixel, colour, tolerance=40):
    return all(abs(p - c) <= tolerance for p, c in zip(pixel, colour))


def layout(rows):
    """(badge width, first column of text): the lit badge is a solid block at the left edge;
    text is any bright pixel right of it. None for a column when there is none."""
    badge = 0
    while badge < len(rows[5]) and near(rows[5][badge], FLASH):
        badge += 1
    first = None
    for x in range(badge, len(rows[0])):
        if any(max(row[x]) > 96 for row in rows):
            first = x
            break
    return badge, first


def best_shot(display, bar, work, name, with_badge=False):
    """Photographs the caption as its text enters and keeps the picture whose text begins
    closest to the left (past the lit badge when one is asked for): the head of the line."""
    best, best_first = None, None
    for i in range(120):
        path = os.path.join(work, f"{name}-{i}.png")
        shot(display, path)
        badge, first = layout(read_png(path))
        lead = badge + 12 if with_badge else 12
        if (with_badge and badge <= 40) or first is None:
            pass  # the badge in its dark phase, or nothing on screen yet
        elif first >= lead:
            if best_first is None or first < best_first:
                best, best_first = path, first
        elif best is not None:
            break  # the head has left: the last picture kept was the closest
        bar.drain()
        time.sleep(0.1)
    if best is None:
        sys.exit(f"no picture for {name}")
    os.makedirs(DOCS, exist_ok=True)
    shutil.copyfile(best, os.path.join(DOCS, name + ".png"))
    print("wrote", os.path.relpath(os.path.join(DOCS, name + ".png"), ROOT))


def main():
    build()
    eew, eqlist = demo_frames()
    work = tempfile.mkdtemp(prefix="lumaris-shots-")
    xvfb, display = start_xvfb()
    endpoints = os.path.join(work, "endpoints.json")
    sim = subprocess.Popen([os.path.join(BIN, "lumaris-feedsim"), "--write-endpoints", endpoints,
                            "--p2pquake-liveness", "0", "--wolfx-heartbeat", "0"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    bar_proc = None
    try:
        ready = sim.stdout.readline().split()
        ports = dict(part.split("=", 1) for part in ready[1:] if "=" in part)
        sim_out = Lines(sim.stdout)

        def command(line):
            sim.stdin.write(line + "\n")
            sim.stdin.flush()
            return sim_out.wait("ok " + line.split()[0], 30)

        # The reports the Wolfx start-up queries are answered with.
        command("store wolfx:/all_eew " + json.dumps(eqlist, ensure_ascii=False))

        wolfx = f"ws://127.0.0.1:{ports['wolfx']}"
        settings = {
            "GUI_CONFIG": {"performance_mode": "custom", "last_seen_changelog_version": "2.8.6",
                           "borderless": True, "always_on_top": False, "window_x": 0, "window_y": 0,
                           "window_width": WIDTH, "window_height": HEIGHT, "font_size": 30,
                           "text_speed": 3, "target_fps": 30},
            "ALERT_CONFIG": {"enabled": True, "min_magnitude": 3.0, "flash_interval_ms": 250,
                             "sound_enabled": False,
                             "felt_sound_enabled": False, "critical_sound_enabled": False},
            "DATA_PROVIDER": "talvo",
            "ENABLED_SOURCES": {"aux://master": True, "wolfx://master": True,
                                "talvo://master": False, f"{wolfx}/all_eew": True,
                                f"{wolfx}/cenc_eqlist": True,
                                f"ws://127.0.0.1:{ports['p2pquake']}/v2/ws": True},
        }
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".config", "brevane"))
        with open(os.path.join(home, ".config", "brevane", "settings.json"), "w", encoding="utf-8") as f:
            json.dump(settings, f, ensure_ascii=False, indent=2)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"), DISPLAY=display,
                   QT_QPA_PLATFORM="xcb", LUMARIS_ENDPOINTS_FILE=endpoints)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        bar_proc = subprocess.Popen([os.path.join(BIN, "lumaris")], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        bar = Lines(bar_proc.stdout)
        bar.wait("字幕首帧已绘制")
        bar.wait("all_eew 首轮错峰查询已完成")
        bar.wait("【当前轮播】")
        best_shot(display, bar, work, "bar-reports")

        command("send wolfx:/all_eew " + json.dumps(eew, ensure_ascii=False)
                .replace('"ReportTime": "${cst+6}"', '"ReportTime": "${cst}"'))
        bar.wait("AlertController: 进入提示期")
        best_shot(display, bar, work, "bar-warning", with_badge=True)
    finally:
        if bar_proc:
            bar_proc.terminate()
            try:
                bar_proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                bar_proc.kill()
        try:
            sim.stdin.write("quit\n")
            sim.stdin.flush()
            sim.wait(timeout=5)
        except (BrokenPipeError, ValueError, subprocess.TimeoutExpired):
            sim.kill()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
