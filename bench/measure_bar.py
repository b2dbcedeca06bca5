#!/usr/bin/env python3
"""Start-up time, resident memory and CPU of the bar under a private Xvfb.

    measure_bar.py startup [--runs 7]
    measure_bar.py cost [--seconds 10] [--fps 60]
    measure_bar.py latency [--warnings 30] [--bin DIR]
    measure_bar.py live [--seconds 60]
Prints figures; asserts nothing. `latency` and `live` run the bar against lumaris-feedsim.
"""
import argparse
import json
import math
import re
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "bin")  # --bin compares another build (say, before a change)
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


class FeedSim:
    """lumaris-feedsim on loopback, driven through its standard input."""

    def __init__(self, workdir):
        self.endpoints = os.path.join(workdir, "endpoints.json")
        self.log_path = os.path.join(workdir, "feedsim.log")
        self.proc = subprocess.Popen([os.path.join(BIN, "lumaris-feedsim"), "--write-endpoints", self.endpoints,
                                      "--p2pquake-liveness", "0", "--wolfx-heartbeat", "0"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.log_path, "w"), text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        self.ports = dict(part.split("=", 1) for part in ready[1:] if "=" in part)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        while True:
            answer = self.proc.stdout.readline()
            if answer.startswith(("ok ", "error ")) or not answer:
                return answer.strip()

    def url(self, service, path):
        return f"ws://127.0.0.1:{self.ports[service]}{path}"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


def live_settings(sim, **gui):
    gui_config = {"performance_mode": "custom", "render_backend": "cpu", "target_fps": 60,
                  "window_width": 1200, "text_speed": 8.0}
    gui_config.update(gui)
    return {"config_version": "2.8.6", "GUI_CONFIG": gui_config,
            "ENABLED_SOURCES": {"aux://master": True, "wolfx://master": True, "talvo://master": False,
                                sim.url("wolfx", "/all_eew"): True, sim.url("wolfx", "/cenc_eqlist"): True,
                                sim.url("wolfx", "/jma_eqlist"): True, sim.url("p2pquake", "/v2/ws"): True}}


def start_live_bar(sim, display, settings, trace):
    home = make_home(settings)
    env = env_for(home, display)
    env["LUMARIS_ENDPOINTS_FILE"] = sim.endpoints
    if trace:
        env["LUMARIS_LATENCY_TRACE"] = "1"
    out = open(os.path.join(home, "bar.log"), "w")
    proc = subprocess.Popen([os.path.join(BIN, "lumaris")], env=env, stdout=out, stderr=subprocess.STDOUT)
    for what in ("p2pquake:/v2/ws", "wolfx:/all_eew"):
        sim.command(f"wait-client {what} 1 30000")
    time.sleep(3.0)  # the Wolfx start-up queries
    return proc, os.path.join(home, "bar.log")


def ms_of_day(stamp):
    h, m, rest = stamp.split(":")
    s, ms = rest.split(".")
    return ((int(h) * 60 + int(m)) * 60 + int(s)) * 1000 + int(ms)


def eew_frame(event, serial=1, cancelled=False):
    if cancelled:
        return ('{"_id":"${uid}","code":556,"id":"${uid}","time":"${jst_ms}","test":false,"cancelled":true,'
                f'"issue":{{"time":"${{jst}}","eventId":"{event}","serial":"{serial}"}}}}')
    return ('{"_id":"${uid}","code":556,"id":"${uid}","time":"${jst_ms}","test":false,"cancelled":false,'
            '"earthquake":{"originTime":"${jst-2}","arrivalTime":"${jst}","condition":"",'
            '"hypocenter":{"name":"石川県能登地方","reduceName":"石川県","latitude":37.5,"longitude":137.2,'
            '"depth":10,"magnitude":6.1}},'
            f'"issue":{{"time":"${{jst}}","eventId":"{event}","serial":"{serial}"}},"areas":[]}}')


def latency(args):
    xvfb, display = start_xvfb()
    work = tempfile.mkdtemp(prefix="lumaris-latency-")
    sim = FeedSim(work)
    bar = None
    try:
        # Fast scrolling, so that each withdrawal notice has passed before the next warning.
        bar, bar_log = start_live_bar(sim, display, live_settings(sim, text_speed=25.0), trace=True)
        for i in range(args.warnings):
            event = f"2099123100{i:04d}"
            sim.command("send p2pquake:/v2/ws " + eew_frame(event))
            time.sleep(1.2)
            sim.command("send p2pquake:/v2/ws " + eew_frame(event, 9, cancelled=True))
            time.sleep(2.5)
        time.sleep(1.0)
        sent, cancels = [], []
        with open(sim.log_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if "sent to 1 client" in line and '"code":556' in line:
                    (cancels if '"cancelled":true' in line else sent).append(ms_of_day(line.split()[0]))
        stamp = re.compile(r"^(\d\d:\d\d:\d\d\.\d{3}) ")
        with open(bar_log, encoding="utf-8", errors="replace") as f:
            lines = [(ms_of_day(m.group(1)), line) for line in f if (m := stamp.match(line))]

        def delays(frames, marker):
            """Frame sent -> the caption line `marker`, and -> the first frame painted after it."""
            up_delays, paint_delays = [], []
            for t_sent in frames:
                up = next((t for t, line in lines if t >= t_sent and marker in line), None)
                if up is None:
                    continue
                paint = next((t for t, line in lines if t >= up and "[latency] 新内容首帧已绘制" in line), None)
                up_delays.append(up - t_sent)
                if paint is not None:
                    paint_delays.append(paint - t_sent)
            return up_delays, paint_delays

        shown, painted = delays(sent, "[速报-打断] 收到预警立即切换")
        _, notice_painted = delays(cancels, "展示取消报通知")

        def percentile(values, p):
            ordered = sorted(values)
            return ordered[min(len(ordered) - 1, max(0, math.ceil(p / 100.0 * len(ordered)) - 1))]

        def summary(values):
            return (f"p50 {percentile(values, 50):.0f} ms, p99 {percentile(values, 99):.0f} ms, "
                    f"worst {max(values):.0f} ms, best {min(values):.0f} ms"
                    if values else "no samples")
        print(f"{len(sent)} early warnings from the simulator (each withdrawn before the next):")
        print(f"  frame sent -> caption update_text : {summary(shown)}  ({len(shown)} samples)")
        print(f"  frame sent -> next painted frame  : {summary(painted)}  ({len(painted)} samples)")
        print(f"  cancellation sent -> notice painted: {summary(notice_painted)}  ({len(notice_painted)} samples)")
        print(f"  (binaries: {BIN})")
    finally:
        if bar:
            bar.kill()
            bar.wait()
        sim.close()
        xvfb.kill()


def live(args):
    xvfb, display = start_xvfb()
    work = tempfile.mkdtemp(prefix="lumaris-live-")
    sim = FeedSim(work)
    bar = None
    try:
        bar, bar_log = start_live_bar(sim, display, live_settings(sim), trace=False)
        fixtures = os.path.join(ROOT, "tests", "data")
        for service, path, fixture in (("p2pquake", "/v2/ws", "p2pquake/552_noto.json"),
                                       ("wolfx", "/all_eew", "wolfx/cenc_eqlist.json"),
                                       ("wolfx", "/all_eew", "wolfx/jma_eqlist.json")):
            with open(os.path.join(fixtures, fixture), encoding="utf-8") as f:
                frame = json.dumps(json.load(f), ensure_ascii=False, separators=(",", ":"))
            sim.command(f"send {service}:{path} {frame}")
        time.sleep(5.0)
        c0, t0 = cpu_seconds(bar.pid), time.monotonic()
        peak = 0.0
        while time.monotonic() - t0 < args.seconds:
            time.sleep(1.0)
            peak = max(peak, rss_mb(bar.pid))
        c1, t1 = cpu_seconds(bar.pid), time.monotonic()
        with open(bar_log, encoding="utf-8", errors="replace") as f:
            rounds = sum(1 for line in f if "【当前轮播】" in line)
        print(f"{args.seconds:.0f} s of report rotation with P2PQuake and Wolfx connected to the simulator "
              f"(CPU renderer, 60 fps):")
        print(f"  VmRSS {rss_mb(bar.pid):.1f} MB (peak {peak:.1f} MB), CPU {100.0 * (c1 - c0) / (t1 - t0):.1f} % "
              f"of one core, {rounds} captions shown")
    finally:
        if bar:
            bar.kill()
            bar.wait()
        sim.close()
        xvfb.kill()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("startup")
    p.add_argument("--runs", type=int, default=7)
    p = sub.add_parser("cost")
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--fps", type=int, default=60)
    p = sub.add_parser("latency")
    p.add_argument("--warnings", type=int, default=30)
    p.add_argument("--bin", default=None, help="folder of the lumaris and lumaris-feedsim to measure")
    p = sub.add_parser("live")
    p.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()
    if getattr(args, "bin", None):
        global BIN
        BIN = os.path.abspath(args.bin)
    {"startup": startup, "cost": cost, "latency": latency, "live": live}[args.what](args)


if __name__ == "__main__":
    sys.exit(main())
