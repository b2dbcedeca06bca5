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
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
BIN = os.path.join(BUILD, "bin")
DOCS = os.path.join(ROOT, "docs")
WIDTH, HEIGHT = 1000, 100
FLASH = "#FF2020"  # the badge's lit phase, looked for in the pictures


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


def shot(display, path, colour=None):
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
    args = [os.path.join(BIN, "lumaris-screenshot"), "--out", path]
    if colour:
        args += ["--color", colour]
    out = subprocess.run(args, env=env, capture_output=True, text=True, check=True).stdout.strip()
    return int(out) if colour else 0


def best_shot(display, bar, work, name, colour=None, min_colour=1):
    """Photographs one pass of the caption and keeps the fullest picture (the one that
    compresses least), among those showing the colour when one is asked for."""
    best, best_size = None, -1
    start = len(bar.lines)
    for i in range(80):
        path = os.path.join(work, f"{name}-{i}.png")
        count = shot(display, path, colour)
        size = os.path.getsize(path)
        if (colour is None or count >= min_colour) and size > best_size:
            best, best_size = path, size
        bar.drain()
        if any("字幕滚动完成一轮" in line for line in bar.lines[start:]) and best:
            break
        time.sleep(0.15)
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
                           "text_speed": 6, "target_fps": 30},
            "ALERT_CONFIG": {"enabled": True, "min_magnitude": 3.0, "flash_interval_ms": 300,
                             "flash_color": FLASH, "sound_enabled": False,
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
        best_shot(display, bar, work, "bar-warning", colour=FLASH, min_colour=200)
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
