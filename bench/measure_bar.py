#!/usr/bin/env python3
"""Start-up time, resident memory and CPU of the bar under a private Xvfb.

    measure_bar.py startup [--runs 7]
    measure_bar.py cost [--seconds 10] [--fps 60]
    measure_bar.py latency [--warnings 30] [--bin DIR]
    measure_bar.py live [--seconds 60]
    measure_bar.py alerts [--warnings 8]
    measure_bar.py memory [--runs 3] [--settle 6] [--top 25]
    measure_bar.py polling [--runs 3] [--seconds 60]
Prints figures; asserts nothing. `latency`, `live`, `alerts` and `polling` run the bar
against lumaris-feedsim; `alerts` runs itself inside tests/support/with_audio_bus.sh (a private
sound server whose null sink is recorded, a session bus with lumaris-test-notifyd and
speech-dispatcher).
"""
import argparse
import json
import math
import re
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "bin")  # --bin compares another build (say, before a change)
FIRST_FRAME = "字幕首帧已绘制".encode()


def app_version():
    with open(os.path.join(ROOT, "src", "config", "app_constants.h"), encoding="utf-8") as f:
        return re.search(r'APP_VERSION = QStringLiteral\("([^"]+)"\)', f.read()).group(1)


# The changelog of this version counts as seen: a bar runs all day without that dialog open.
SEEN = {"last_seen_changelog_version": app_version()}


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


def settings_for(backend, fps, changelog_seen=True):
    return {"config_version": "2.8.6",
            "GUI_CONFIG": {"performance_mode": "custom", "render_backend": backend, "target_fps": fps,
                           "vsync_enabled": False, "text_speed": 4.0, **(SEEN if changelog_seen else {})},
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

    def __init__(self, workdir, ports=None):
        self.endpoints = os.path.join(workdir, "endpoints.json")
        self.log_path = os.path.join(workdir, "feedsim.log")
        fixed = []
        for service, port in (ports or {}).items():
            fixed += ["--port", f"{service}={port}"]
        self.proc = subprocess.Popen([os.path.join(BIN, "lumaris-feedsim"), "--write-endpoints", self.endpoints,
                                      "--p2pquake-liveness", "0", "--wolfx-heartbeat", "0"] + fixed,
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

    def restart(self):
        self.close()
        self.__init__(os.path.dirname(self.endpoints), {k: self.ports[k] for k in ("p2pquake", "wolfx")})

    def url(self, service, path):
        return f"ws://127.0.0.1:{self.ports[service]}{path}"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


def live_settings(sim, **gui):
    gui_config = {"performance_mode": "custom", "render_backend": "cpu", "target_fps": 60,
                  "window_width": 1200, "text_speed": 8.0, **SEEN}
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


# ---------------------------------------------------------------- alert outputs

RATE = 44100


def now_ms_of_day():
    t = time.time()
    lt = time.localtime(t)
    return ((lt.tm_hour * 60 + lt.tm_min) * 60 + lt.tm_sec) * 1000 + (t % 1.0) * 1000.0


class Capture:
    """parec on the private null sink; sample times on the local clock (ms of the day)."""

    def __init__(self):
        self.proc = subprocess.Popen(["parec", "-d", "nullsink.monitor", "--format=s16le", f"--rate={RATE}",
                                      "--channels=1", "--raw", "--latency-msec=10"], stdout=subprocess.PIPE)
        self.data = bytearray()
        self.t0 = None
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        while self.t0 is None:
            time.sleep(0.01)

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            with self.lock:
                if self.t0 is None:
                    self.t0 = now_ms_of_day() - (len(chunk) / 2) / RATE * 1000.0
                self.data += chunk

    def first_loud_after(self, t_ms, threshold=600):
        """Local time (ms of day) of the first loud sample at or after t_ms, or None."""
        with self.lock:
            data = bytes(self.data)
        start = max(0, int((t_ms - self.t0) / 1000.0 * RATE))
        samples = memoryview(data).cast("h")
        for i in range(start, len(samples)):
            if abs(samples[i]) >= threshold:
                return self.t0 + i * 1000.0 / RATE
        return None

    def close(self):
        self.proc.kill()
        self.proc.wait()


class NotifyServer:
    """lumaris-test-notifyd on the private session bus; Notify times in ms of the day."""

    def __init__(self):
        self.proc = subprocess.Popen([os.path.join(BIN, "lumaris-test-notifyd")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        assert self.proc.stdout.readline().strip() == "ready"
        self.times = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("notify "):
                epoch_ms = int(line.split()[1])
                lt = time.localtime(epoch_ms / 1000.0)
                self.times.append(((lt.tm_hour * 60 + lt.tm_min) * 60 + lt.tm_sec) * 1000 + epoch_ms % 1000)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


def p2p_warning(event, lat, magnitude=5.6):
    return ('{"_id":"${uid}","code":556,"id":"${uid}","time":"${jst_ms}","test":false,"cancelled":false,'
            '"earthquake":{"originTime":"${jst-2}","arrivalTime":"${jst}","condition":"",'
            f'"hypocenter":{{"name":"試験震源","reduceName":"試験","latitude":{lat},"longitude":140.0,'
            f'"depth":10,"magnitude":{magnitude}}}}},'
            f'"issue":{{"time":"${{jst}}","eventId":"{event}","serial":"1"}},"areas":[]}}')


def wolfx_keiho(event, lat):
    return ('{"type":"jma_eew","Title":"緊急地震速報（警報）","Issue":{"Source":"東京","Status":"通常"},'
            f'"EventID":"{event}","Serial":1,"AnnouncedTime":"${{jst}}","OriginTime":"${{jst-3}}",'
            f'"Hypocenter":"試験震源","Latitude":{lat},"Longitude":141.9,"Magunitude":4.0,"Depth":50,'
            '"MaxIntensity":"5弱","WarnArea":[{"Chiiki":"宮城県北部","Shindo1":"5弱","Shindo2":"4",'
            '"Time":"${jst_hms+4}","Type":"警報","Arrive":false}],"isSea":true,"isTraining":false,'
            '"isAssumption":false,"isWarn":true,"isFinal":false,"isCancel":false}')


def sent_times(sim, needle):
    out = []
    with open(sim.log_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if "sent to 1 client" in line and needle in line:
                out.append(ms_of_day(line.split()[0]))
    return out


def alert_settings(sim, alert, toast=False, sounds_dir=None):
    settings = live_settings(sim, toast_notifications_enabled=toast)
    base = {"felt_sound_enabled": False, "critical_sound_enabled": False, "nhk_news_bell_enabled": False,
            "jma_eew_alert_sound_enabled": False, "alert_feedback_mode": "sound", "min_magnitude": 3.0,
            "jma_eew_alert_sound_repeat": 1, "tts_rate": 300}
    base.update(alert)
    settings["ALERT_CONFIG"] = base
    return settings


def run_bar(sim, display, settings, warm=True):
    # A fresh simulator on the same ports: nothing a previous bar was sent comes back in the
    # answers to this bar's start-up queries.
    sim.restart()
    home = make_home(settings)
    env = env_for(home, display)
    env["LUMARIS_ENDPOINTS_FILE"] = sim.endpoints
    env["LUMARIS_LATENCY_TRACE"] = "1"
    if not warm:
        env["LUMARIS_ALERT_WARMUP"] = "0"
    for key in ("PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "SPEECHD_ADDRESS"):
        env[key] = os.environ[key]
    log = os.path.join(home, "bar.log")
    proc = subprocess.Popen([os.path.join(BIN, "lumaris")], env=env, stdout=open(log, "w"),
                            stderr=subprocess.STDOUT)
    for what in ("p2pquake:/v2/ws", "wolfx:/all_eew"):
        sim.command(f"wait-client {what} 1 30000")
    time.sleep(3.0)  # the Wolfx start-up queries, and any warming
    return proc, log


def stop_bar(proc):
    proc.kill()
    proc.wait()


def latencies(starts, times_after):
    out = []
    for t in starts:
        t1 = times_after(t)
        if t1 is not None:
            out.append(t1 - t)
    return out


def describe(values):
    if not values:
        return "no samples"
    return f"median {statistics.median(values):.0f} ms, worst {max(values):.0f} ms ({len(values)} samples)"


def send_series(sim, frames, gap):
    for endpoint, frame in frames:
        sim.command(f"send {endpoint} {frame}")
        time.sleep(gap)


def idle_rss(proc, settle=4.0):
    time.sleep(settle)
    return rss_mb(proc.pid)


def alerts(args):
    if "LUMARIS_TEST_PULSE_PID_FILE" not in os.environ:
        wrapper = os.path.join(ROOT, "tests", "support", "with_audio_bus.sh")
        return subprocess.call([wrapper, sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    xvfb, display = start_xvfb()
    work = tempfile.mkdtemp(prefix="lumaris-alerts-")
    sim = FeedSim(work)
    notifyd = NotifyServer()
    cap = Capture()
    n = args.warnings
    lat = [31.0]

    def next_lat():
        lat[0] += 1.0  # every warning is its own earthquake, far from the others
        return round(lat[0], 1)

    def eew_series(count, gap, tag):
        frames = [("p2pquake:/v2/ws", p2p_warning(f"{tag}{i:04d}", next_lat())) for i in range(count)]
        mark = len(sent_times(sim, '"code":556'))
        send_series(sim, frames, gap)
        return sent_times(sim, '"code":556')[mark:]

    try:
        rows = []
        # Tier sound and notification, after a first sound has loaded the sound output.
        bar, _ = run_bar(sim, display, alert_settings(sim, {"felt_sound_enabled": True,
                                                            "critical_sound_enabled": True}, toast=True))
        eew_series(1, 4.0, "2099010099")
        starts = eew_series(n, 4.0, "2099010100")
        time.sleep(2.0)
        rows.append(("frame -> first sample of the tier sound (warm)", describe(latencies(starts, cap.first_loud_after))))
        rows.append(("frame -> recorded Notify", describe(latencies(starts, lambda t: next((x for x in notifyd.times if x >= t), None)))))
        stop_bar(bar)
        # Cold: nothing loaded until the first warning.
        cold = []
        for run in range(3):
            bar, _ = run_bar(sim, display, alert_settings(sim, {"critical_sound_enabled": True}), warm=False)
            cold += latencies(eew_series(1, 3.0, f"20990102{run:02d}"), cap.first_loud_after)
            stop_bar(bar)
        rows.append(("frame -> first sample of the tier sound (cold)", describe(cold)))
        # JMA tone on each upgrade to 警報 (tier sounds off).
        bar, _ = run_bar(sim, display, alert_settings(sim, {"jma_eew_alert_sound_enabled": True}))
        mark = len(sent_times(sim, '"jma_eew"'))
        send_series(sim, [("wolfx:/all_eew", wolfx_keiho(f"2099010300{i:04d}", next_lat())) for i in range(n)], 4.0)
        time.sleep(2.0)
        rows.append(("frame -> first sample of the JMA tone", describe(latencies(sent_times(sim, '"jma_eew"')[mark:], cap.first_loud_after))))
        stop_bar(bar)
        # Speech: engine made at start (warm) or on the first warning (cold).
        tts = {"alert_feedback_mode": "tts", "critical_tts_enabled": True, "felt_tts_enabled": True}
        bar, _ = run_bar(sim, display, alert_settings(sim, tts))
        time.sleep(5.0)  # the engine's constructor takes seconds
        starts = eew_series(max(3, n // 2), 9.0, "2099010400")
        rows.append(("frame -> first speech sample (engine warm)", describe(latencies(starts, cap.first_loud_after))))
        stop_bar(bar)
        bar, _ = run_bar(sim, display, alert_settings(sim, tts), warm=False)
        starts = eew_series(1, 12.0, "2099010500")
        rows.append(("frame -> first speech sample (engine cold)", describe(latencies(starts, cap.first_loud_after))))
        stop_bar(bar)

        # Resident memory of the idle bar.
        mem = []
        sounds = {"felt_sound_enabled": True, "critical_sound_enabled": True, "nhk_news_bell_enabled": True,
                  "jma_eew_alert_sound_enabled": True}
        # Medians of three bars each: a single bar's figure varies by a megabyte or two.
        bases, unused, after_sound = [], [], []
        for run in range(3):
            bar, _ = run_bar(sim, display, alert_settings(sim, {}), warm=False)
            bases.append(idle_rss(bar))
            stop_bar(bar)
            bar, _ = run_bar(sim, display, alert_settings(sim, sounds, toast=True), warm=False)
            unused.append(idle_rss(bar))
            eew_series(1, 4.0, f"20990106{run:02d}")
            after_sound.append(idle_rss(bar))
            stop_bar(bar)
        base = statistics.median(bases)
        mem.append(("all outputs off (baseline)", base, None))
        mem.append(("outputs on, unused", statistics.median(unused), statistics.median(unused) - base))
        mem.append(("after the first tier sound", statistics.median(after_sound),
                    statistics.median(after_sound) - base))
        ogg = os.path.join(work, "felt.ogg")
        if shutil.which("sox"):
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", ogg, "synth", "1.0", "sine", "700"], check=True)
            bar, _ = run_bar(sim, display, alert_settings(sim, {"critical_sound_enabled": True,
                                                                 "critical_sound_path": ogg}), warm=False)
            eew_series(1, 4.0, "2099010700")
            media = idle_rss(bar)
            stop_bar(bar)
            mem.append(("after a custom OGG through the media player", media, media - base))
        bar, _ = run_bar(sim, display, alert_settings(sim, tts), warm=False)
        eew_series(1, 12.0, "2099010800")
        spoken = idle_rss(bar)
        stop_bar(bar)
        mem.append(("after the first speech (engine made)", spoken, spoken - base))

        print("Alert outputs: the bar under Xvfb against the simulator, a PulseAudio null sink recorded")
        print("with parec, lumaris-test-notifyd on a private session bus, speech-dispatcher with espeak-ng:")
        for name, value in rows:
            print(f"  {name:50s} {value}")
        print("Idle resident memory (VmRSS):")
        for name, rss, delta in mem:
            extra = "" if delta is None else f"  ({delta:+.1f} MB against the baseline)"
            print(f"  {name:50s} {rss:6.1f} MB{extra}")
    finally:
        cap.close()
        notifyd.close()
        sim.close()
        xvfb.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 0


# ---------------------------------------------------------------- resident memory by mapping

def smaps_rss(pid):
    """Resident kB per mapping name from /proc/PID/smaps (anonymous regions grouped by kind)."""
    out = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                parts = line.split(None, 5)
                name = parts[5].strip() if len(parts) > 5 else "[anon]"
                if name.startswith("/memfd:"):
                    name = "memfd:" + name[len("/memfd:"):].split(" ")[0]
                elif name.startswith("[stack:") or name.startswith("[anon:"):
                    name = name.split(":")[0] + "]"
                out.setdefault(name, 0)
            elif first == "Rss:" and name is not None:
                out[name] += int(line.split()[1])
    return out


def mapping_group(name):
    """Library path -> a short family name, so that figures from several builds line up."""
    base = os.path.basename(name)
    if name.startswith(("[", "memfd:")):
        return name
    m = re.match(r"(lib[^.]+?)(-[0-9.]+)?\.so", base)
    if m:
        return m.group(1)
    if base.endswith((".ttf", ".ttc", ".otf")):
        return "font " + base
    return base


def rss_breakdown(pid):
    groups = {}
    for name, kb in smaps_rss(pid).items():
        key = mapping_group(name)
        groups[key] = groups.get(key, 0) + kb
    return groups


def wait_settled(pid, settle):
    """The resident set after start-up has settled: stable to 0.1 MB over a second, at least `settle` s in."""
    deadline = time.monotonic() + settle
    last = -1.0
    while True:
        time.sleep(1.0)
        now = rss_mb(pid)
        if time.monotonic() >= deadline and abs(now - last) < 0.1:
            return now
        last = now
        if time.monotonic() > deadline + 20.0:
            return now


def memory(args):
    """Bare window vs idle bar vs connected bar: VmRSS medians and where the difference lies."""
    xvfb, display = start_xvfb()
    work = tempfile.mkdtemp(prefix="lumaris-memory-")
    sim = FeedSim(work)
    try:
        samples = {"bare": [], "idle": [], "changelog": [], "connected": []}
        maps = {}

        def keep(kind, proc):
            rss = wait_settled(proc.pid, args.settle)
            samples[kind].append((rss, rss_breakdown(proc.pid)))
            proc.kill()
            proc.wait()

        for _ in range(args.runs):
            home = make_home(None)
            keep("bare", subprocess.Popen([os.path.join(BIN, "lumaris-bare-scroller"), "60"],
                                          env=env_for(home, display), stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
            home = make_home(settings_for("cpu", 60))
            keep("idle", subprocess.Popen([os.path.join(BIN, "lumaris")], env=env_for(home, display),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            home = make_home(settings_for("cpu", 60, changelog_seen=False))
            keep("changelog", subprocess.Popen([os.path.join(BIN, "lumaris")], env=env_for(home, display),
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            sim.restart()
            bar, _ = start_live_bar(sim, display, live_settings(sim), trace=False)
            keep("connected", bar)
        for kind, rows in samples.items():
            # Medians over the runs, of the total and of each mapping on its own: which glyph
            # pages or code pages a run happens to touch varies by a few hundred kB.
            names = set().union(*(row[1] for row in rows))
            maps[kind] = (statistics.median(row[0] for row in rows),
                          {name: statistics.median(row[1].get(name, 0) for row in rows) for name in names})
        bare = maps["bare"][0]
        print(f"Resident memory (VmRSS, median of {args.runs} runs, settled; Xvfb, CPU renderer, 60 fps):")
        for kind, label in (("bare", "bare Qt window scrolling text"), ("idle", "lumaris idle (no service)"),
                            ("changelog", "idle, first start of a version"),
                            ("connected", "lumaris, P2PQuake + Wolfx connected")):
            rss = maps[kind][0]
            spread = ", ".join(f"{r:.1f}" for r, _ in samples[kind])
            extra = "" if kind == "bare" else f"  {100.0 * (rss - bare) / bare:+5.1f} % against the bare window"
            print(f"  {label:40s} {rss:6.1f} MB  (runs {spread}){extra}")
        keys = set()
        for kind in maps:
            keys |= set(maps[kind][1])
        table = []
        for key in keys:
            b, i, c = (maps[k][1].get(key, 0) / 1024.0 for k in ("bare", "idle", "connected"))
            table.append((key, b, i, c))
        table.sort(key=lambda row: -max(abs(row[2] - row[1]), abs(row[3] - row[1])))
        print(f"Resident MB per mapping (medians), largest differences from the bare window first (top {args.top}):")
        print(f"  {'mapping':44s} {'bare':>7s} {'idle':>7s} {'conn':>7s} {'idle-bare':>10s} {'conn-bare':>10s}")
        for key, b, i, c in table[:args.top]:
            print(f"  {key[:44]:44s} {b:7.2f} {i:7.2f} {c:7.2f} {i - b:+10.2f} {c - b:+10.2f}")
        rest = table[args.top:]
        if rest:
            print(f"  {'(' + str(len(rest)) + ' more mappings)':44s} {sum(r[1] for r in rest):7.2f} "
                  f"{sum(r[2] for r in rest):7.2f} {sum(r[3] for r in rest):7.2f}")
    finally:
        sim.close()
        xvfb.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 0

# ---------------------------------------------------------------- HTTP polling cost

def polling_settings(sim, on):
    """Every polled source at its default interval (the custom feed at 1 s), or none."""
    with open(sim.endpoints, encoding="utf-8") as f:
        hosts = json.load(f).get("services", {})

    def host(service):
        entry = hosts.get(service, {})
        if not isinstance(entry, dict):
            return str(entry)
        return f"{entry.get('host', '')}:{entry['port']}" if "port" in entry else entry.get("host", "")

    typhoon = f"http://{host('talvo')}/get/typhoon.php"
    eqsc = f"http://{host('eqsc')}"
    eqsc_kinds = ["/jma_eew.json", "/jma_report.json", "/jma_tsunami.json", "/eqlistCENC.json?limit=2",
                  "/listIntensityReportCENC.json?limit=2", "/eqlistCWA.json?limit=2", "/eqlistHKO.json?limit=2",
                  "/eqlistUSGS4.json?limit=2", "/eqlistEMSC4.json?limit=2", "/typhoonNMC.json",
                  "/volcanoJMA.json"]
    sources = {"aux://master": True, "talvo://master": on, typhoon: on, eqsc + "/": on}
    for kind in eqsc_kinds:
        sources[eqsc + kind] = on
    settings = {"config_version": "2.8.6", "DATA_PROVIDER": "talvo",
                "GUI_CONFIG": {"performance_mode": "custom", "render_backend": "cpu", "target_fps": 60,
                               "window_width": 1200, "text_speed": 8.0, **SEEN},
                "MESSAGE_CONFIG": {"custom_text": "系统运行中，等待最新地震信息..."},
                "ENABLED_SOURCES": sources,
                "HTTP_POLL_INTERVALS": {"__custom_http__": 1},
                "WS_CONFIG": {"eqsc_login_token": "lk_feedsim_login_key" if on else ""}}
    if on:
        settings["CUSTOM_DATA_SOURCE_URL"] = f"http://127.0.0.1:{sim.ports['custom']}/feed.json"
    return settings


def polling(args):
    """The bar with every polled source on against the simulator, and with none: CPU and VmRSS."""
    xvfb, display = start_xvfb()
    work = tempfile.mkdtemp(prefix="lumaris-polling-")
    sim = FeedSim(work)
    # One body for the whole run: an unchanged body is fingerprinted and dropped.
    sim.command('store custom:/feed.json {"placeName":"四川甘孜州泸定县","shockTime":"2026-01-01 10:00:00",'
                '"magnitude":5.2,"latitude":29.59,"longitude":102.08,"depth":15}')
    results = {"off": [], "on": []}
    requests = {}
    try:
        for run in range(args.runs):
            for kind in ("off", "on"):
                home = make_home(polling_settings(sim, kind == "on"))
                env = env_for(home, display)
                env["LUMARIS_ENDPOINTS_FILE"] = sim.endpoints
                log_path = os.path.join(home, "bar.log")
                out = open(log_path, "w")
                bar = subprocess.Popen([os.path.join(BIN, "lumaris")], env=env, stdout=out,
                                       stderr=subprocess.STDOUT)
                # The delayed start-up has made the poller, and the stagger has run its course.
                deadline = time.monotonic() + 60.0
                started = False
                while time.monotonic() < deadline and not started:
                    time.sleep(0.5)
                    with open(log_path, encoding="utf-8", errors="replace") as f:
                        started = "HTTP轮询管理器" in f.read()
                time.sleep(15.0)
                before = sim.command("stats custom:/feed.json")
                c0, t0 = cpu_seconds(bar.pid), time.monotonic()
                peak = 0.0
                while time.monotonic() - t0 < args.seconds:
                    time.sleep(1.0)
                    peak = max(peak, rss_mb(bar.pid))
                c1, t1 = cpu_seconds(bar.pid), time.monotonic()
                rss = rss_mb(bar.pid)
                after = sim.command("stats custom:/feed.json")
                bar.kill()
                bar.wait()
                out.close()
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    polled = re.findall(r"已启动HTTP轮询: ([^（\s]+)", f.read())
                results[kind].append((100.0 * (c1 - c0) / (t1 - t0), rss, peak))
                if kind == "on":
                    def count(stats):
                        m = re.search(r"requests=(\d+)", stats)
                        return int(m.group(1)) if m else 0
                    requests[run] = (count(after) - count(before), polled)
                print(f"  run {run + 1} polling {kind:3s}: CPU {results[kind][-1][0]:5.2f} % of one core, "
                      f"VmRSS {rss:6.1f} MB (peak {peak:6.1f} MB)"
                      + (f", {len(requests[run][1])} URLs polled ({', '.join(requests[run][1])}), "
                         f"{requests[run][0]} custom polls in {args.seconds:.0f} s" if kind == "on" else ""),
                      flush=True)
        def med(kind, i):
            return statistics.median(r[i] for r in results[kind])

        def spread(kind, i):
            values = [r[i] for r in results[kind]]
            return max(values) - min(values)
        print(f"HTTP polling, {args.runs} runs of {args.seconds:.0f} s each (Xvfb, CPU renderer, 60 fps), medians:")
        print(f"  {'':28s} {'CPU % of a core':>16s} {'VmRSS MB':>10s}")
        print(f"  {'polling off (idle bar)':28s} {med('off', 0):16.2f} {med('off', 1):10.1f}")
        print(f"  {'every polled source on':28s} {med('on', 0):16.2f} {med('on', 1):10.1f}")
        print(f"  {'difference':28s} {med('on', 0) - med('off', 0):+16.2f} {med('on', 1) - med('off', 1):+10.1f}")
        print(f"  {'idle run-to-run spread':28s} {spread('off', 0):16.2f} {spread('off', 1):10.1f}")
    finally:
        sim.close()
        xvfb.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 0

# ---------------------------------------------------------------- Talvo main provider

def talvo_settings(sim, login_key):
    """The Talvo main provider in the high mode; without a login key the connection only waits."""
    return {"config_version": "2.8.6", "DATA_PROVIDER": "talvo",
            "GUI_CONFIG": {"performance_mode": "high", "render_backend": "cpu", "window_width": 1200,
                           "text_speed": 8.0, **SEEN},
            "MESSAGE_CONFIG": {"custom_text": "系统运行中，等待最新地震信息..."},
            "ENABLED_SOURCES": {"aux://master": False, "wolfx://master": False, "talvo://master": True,
                                f"ws://127.0.0.1:{sim.ports['talvo']}/all": True},
            "WS_CONFIG": {"talvo_login_token": login_key}}


def talvo(args):
    """The bar on Talvo in the high mode after the snapshot and the history lists, beside the same
    bar waiting for a token: CPU and VmRSS."""
    xvfb, display = start_xvfb()
    work = tempfile.mkdtemp(prefix="lumaris-talvo-")
    sim = FeedSim(work)
    # Deeper history lists: every sub-source's bulletin stored again (lists keep 50).
    data = os.path.join(ROOT, "tools", "feedsim", "data", "talvo_bulletins.jsonl")
    with open(data, encoding="utf-8") as f:
        lines = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    stored = 0
    for _ in range(max(0, args.depth - 1)):
        for line in lines:
            stored += sim.command("store talvo:/all " + line).startswith("ok")
    results = {"waiting": [], "talvo": []}
    try:
        for run in range(args.runs):
            for kind in ("waiting", "talvo"):
                key = ""
                if kind == "talvo":
                    answer = sim.command("talvo_auth issue-key")
                    key = answer.split()[3]
                home = make_home(talvo_settings(sim, key))
                env = env_for(home, display)
                env["LUMARIS_ENDPOINTS_FILE"] = sim.endpoints
                log_path = os.path.join(home, "bar.log")
                out = open(log_path, "w")
                t_start = time.monotonic()
                bar = subprocess.Popen([os.path.join(BIN, "lumaris")], env=env, stdout=out,
                                       stderr=subprocess.STDOUT)
                marker = "已附带 Talvo 访问令牌握手" if kind == "talvo" else "未配置 Talvo 长期 Token"
                deadline = time.monotonic() + 90.0
                seen = False
                while time.monotonic() < deadline and not seen:
                    time.sleep(0.25)
                    with open(log_path, encoding="utf-8", errors="replace") as f:
                        seen = marker in f.read()
                connected = time.monotonic() - t_start
                peak = 0.0
                settle_end = time.monotonic() + args.settle
                while time.monotonic() < settle_end:
                    time.sleep(0.5)
                    peak = max(peak, rss_mb(bar.pid))
                c0, t0 = cpu_seconds(bar.pid), time.monotonic()
                while time.monotonic() - t0 < args.seconds:
                    time.sleep(1.0)
                    peak = max(peak, rss_mb(bar.pid))
                c1, t1 = cpu_seconds(bar.pid), time.monotonic()
                rss = rss_mb(bar.pid)
                bar.kill()
                bar.wait()
                out.close()
                results[kind].append((100.0 * (c1 - c0) / (t1 - t0), rss, peak))
                print(f"  run {run + 1} {kind:8s}: {'connected' if seen else 'NO MARKER'} after {connected:4.1f} s, "
                      f"CPU {results[kind][-1][0]:5.2f} % of one core, VmRSS {rss:6.1f} MB (peak {peak:6.1f} MB)",
                      flush=True)
                shutil.rmtree(home, ignore_errors=True)

        def med(kind, i):
            return statistics.median(r[i] for r in results[kind])
        print(f"Talvo main provider, high mode, snapshot of {len(lines)} sub-sources and history lists of "
              f"{1 + stored // max(1, len(lines))} bulletins each ({len(lines) + stored} in all); "
              f"{args.runs} runs, {args.settle:.0f} s settle then {args.seconds:.0f} s measured, medians:")
        print(f"  {'':30s} {'CPU % of a core':>16s} {'VmRSS MB':>10s} {'peak MB':>9s}")
        for kind, label in (("waiting", "waiting for a token (idle)"), ("talvo", "connected, after history")):
            print(f"  {label:30s} {med(kind, 0):16.2f} {med(kind, 1):10.1f} {med(kind, 2):9.1f}")
        print(f"  {'difference':30s} {med('talvo', 0) - med('waiting', 0):+16.2f} "
              f"{med('talvo', 1) - med('waiting', 1):+10.1f} {med('talvo', 2) - med('waiting', 2):+9.1f}")
    finally:
        sim.close()
        xvfb.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 0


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
    p = sub.add_parser("alerts")
    p.add_argument("--warnings", type=int, default=8)
    p = sub.add_parser("memory")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--settle", type=float, default=6.0, help="seconds before the resident set is read")
    p.add_argument("--top", type=int, default=25, help="mappings listed")
    p.add_argument("--bin", default=None, help="folder of the binaries to measure")
    p = sub.add_parser("polling")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--seconds", type=float, default=60.0)
    p = sub.add_parser("talvo")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--settle", type=float, default=10.0, help="seconds after the handshake before measuring")
    p.add_argument("--depth", type=int, default=50, help="bulletins per history list")
    args = parser.parse_args()
    if getattr(args, "bin", None):
        global BIN
        BIN = os.path.abspath(args.bin)
    return {"startup": startup, "cost": cost, "latency": latency, "live": live,
            "alerts": alerts, "memory": memory, "polling": polling, "talvo": talvo}[args.what](args)


if __name__ == "__main__":
    sys.exit(main())
