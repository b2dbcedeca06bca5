#!/usr/bin/env python3
"""Start-up time, resident memory and CPU of the bar under a private Xvfb.

    measure_bar.py startup [--runs 7]
    measure_bar.py cost [--seconds 10] [--fps 60]
Prints figures; asserts nothing.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "bin")
FIRST_FRAME = "字幕首帧已绘制".encode()


def start_xvfb():
    proc = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x200x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    number = proc.stdout.readline().decode().strip()
    return proc, ":" + number


def make_home(settings):
    home = tempfile.mkdtemp(prefix="lumaris-bench-")
    for sub in (".config/brevane", "run", "tmp"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    os.chmod(os.path.join(home, "run"), 0o700)
    if settings is not None:
        with open(os.path.join(home, ".config/brevane/settings.json"), "w", encoding="utf-8") as f:
            json.dump(settings, f, ensure_ascii=False)
    return home


def env_for(home, display):
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
               TMPDIR=os.path.join(home, "tmp"), DISPLAY=display, QT_QPA_PLATFORM="xcb")
    return env


def settings_for(backend, fps):
    return {"config_version": "2.8.6",
            "GUI_CONFIG": {"performance_mode": "custom", "render_backend": backend, "target_fps": fps,
                           "vsync_enabled": False, "text_speed": 4.0},
            "MESSAGE_CONFIG": {"custom_text": "系统运行中，等待最新地震信息..."}}


def startup(args):
    xvfb, display = start_xvfb()
    try:
        home = make_home(settings_for("cpu", 30))
        times = []
        for _ in range(args.runs):
            t0 = time.monotonic()
            proc = subprocess.Popen([os.path.join(BIN, "lumaris")], env=env_for(home, display),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            for line in proc.stdout:
                if FIRST_FRAME in line:
                    times.append((time.monotonic() - t0) * 1000.0)
                    break
            proc.kill()
            proc.wait()
        print(f"start-up to first painted frame: median {statistics.median(times):.0f} ms, "
              f"min {min(times):.0f} ms, max {max(times):.0f} ms over {len(times)} runs")
    finally:
        xvfb.kill()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def measure(cmd, env, seconds, warmup=2.0):
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(warmup)
    c0, t0 = cpu_seconds(proc.pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(proc.pid), time.monotonic()
    rss = rss_mb(proc.pid)
    proc.kill()
    proc.wait()
    return rss, 100.0 * (c1 - c0) / (t1 - t0)


def cost(args):
    xvfb, display = start_xvfb()
    try:
        rows = []
        bare = os.path.join(BIN, "lumaris-bare-scroller")
        if os.path.exists(bare):
            home = make_home(None)
            rows.append(("bare Qt window (QPainter)",) + measure([bare, str(args.fps)], env_for(home, display), args.seconds))
        for backend in ("cpu", "opengl"):
            home = make_home(settings_for(backend, args.fps))
            rows.append((f"lumaris, {backend} renderer",) + measure([os.path.join(BIN, "lumaris")], env_for(home, display), args.seconds))
        print(f"{args.seconds} s of scrolling at {args.fps} fps under Xvfb:")
        for name, rss, cpu in rows:
            print(f"  {name:32s} VmRSS {rss:6.1f} MB   CPU {cpu:5.1f} % of one core")
    finally:
        xvfb.kill()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("startup")
    p.add_argument("--runs", type=int, default=7)
    p = sub.add_parser("cost")
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--fps", type=int, default=60)
    args = parser.parse_args()
    {"startup": startup, "cost": cost}[args.what](args)


if __name__ == "__main__":
    sys.exit(main())
