#!/usr/bin/env python3
"""Rehearse an alert: the bar against lumaris-feedsim, in a throw-away profile.

    python3 tools/feedsim/rehearse.py [--provider kovra|whews|talvo] [--scenario demo]
                                      [--style-from SETTINGS] [--repeat]

Starts the simulator, starts the bar with a temporary home whose settings switch P2PQuake
and Wolfx (with its lists and P2PQuake's earthquake reports) on and point them at the
simulator, and plays the scenario once the bar has connected. The rehearsal profile sounds
both warning tiers and the news bell and raises desktop notifications, so you hear and see
what your viewers would; --tts reads the bulletins aloud instead. Your own settings are
never written; --style-from copies the look and the alert outputs (GUI, message and alert
sections) from a settings file into the temporary profile, and then those are used as they
are. --provider makes Kovra (with the simulator's key; --no-key for the public stream) or
WeJet (with the simulator's token) or Talvo (with a login key the simulator's talvo_auth
issues, which the bar exchanges for its tokens at connect) the main provider, and plays its
own scenario unless
--scenario says otherwise. The scenarios of the other simulated sources switch their source
on as well: openquake_globalquake_revisions (PancakesAPI, its weather switch on),
talvo_typhoon_track (the Talvo typhoon, polled every 2 s) and custom_feed_shapes (the
custom source on the simulator's HTTP feed, polled every second); a polled scenario starts
once the bar has polled. Close the bar to end the rehearsal.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.join(ROOT, "build", "bin")


def main():
    parser = argparse.ArgumentParser(description="Rehearse an alert on the bar with the feed simulator.")
    parser.add_argument("--provider", choices=("kovra", "whews", "talvo"),
                        help="main provider served by the simulator (default: none, P2PQuake and Wolfx only)")
    parser.add_argument("--no-key", action="store_true", help="Kovra without an API key (public stream)")
    parser.add_argument("--scenario", help="shipped scenario name or file (default: demo, or the provider's)")
    parser.add_argument("--style-from", help="settings.json whose GUI, message and alert sections to use")
    parser.add_argument("--repeat", action="store_true", help="play the scenario again each time it ends")
    parser.add_argument("--tts", action="store_true", help="read bulletins aloud instead of the tier sounds")
    args = parser.parse_args()
    if args.scenario is None:
        args.scenario = {"kovra": "kovra_cea_warning", "whews": "whews_sequence",
                         "talvo": "talvo_feed"}.get(args.provider, "demo")

    for name in ("lumaris", "lumaris-feedsim"):
        if not os.path.exists(os.path.join(BIN, name)):
            sys.exit(f"{name} is not built yet: run bash scripts/run.sh (or cmake --build build) first")

    work = tempfile.mkdtemp(prefix="lumaris-rehearsal-")
    endpoints = os.path.join(work, "endpoints.json")
    sim = subprocess.Popen([os.path.join(BIN, "lumaris-feedsim"), "--write-endpoints", endpoints],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    ready = sim.stdout.readline().split()
    ports = dict(part.split("=", 1) for part in ready[1:] if "=" in part)
    if "p2pquake" not in ports or "wolfx" not in ports:
        sim.kill()
        sys.exit("the simulator did not start")

    wolfx = f"ws://127.0.0.1:{ports['wolfx']}"
    settings = {
        "ENABLED_SOURCES": {"aux://master": True, "wolfx://master": True, "talvo://master": False,
                            f"{wolfx}/all_eew": True, f"{wolfx}/cenc_eqlist": True,
                            f"{wolfx}/jma_eqlist": True,
                            f"ws://127.0.0.1:{ports['p2pquake']}/v2/ws": True},
        "DATA_PROVIDER": "talvo",
    }
    if "nowquake" in ports:  # CENC intensity reports (nowquake_report_stations)
        settings["ENABLED_SOURCES"][f"ws://127.0.0.1:{ports['nowquake']}/websocket"] = True
    if args.provider == "kovra":
        settings["DATA_PROVIDER"] = "kovra"
        settings["ENABLED_SOURCES"][f"ws://127.0.0.1:{ports['kovra']}/all"] = True
        settings["WS_CONFIG"] = {"kovra_api_key": "" if args.no_key else "feedsim-kovra-key"}
    elif args.provider == "whews":
        settings["DATA_PROVIDER"] = "whews"
        settings["ENABLED_SOURCES"]["whews://all"] = True
        settings["WS_CONFIG"] = {"whews_token": "wj-feedsim-token",
                                 "whews_host": f"127.0.0.1:{ports['whews_primary']}"}
    elif args.provider == "talvo":
        # A fresh login key in the throw-away profile, as if pasted from the e-mail.
        sim.stdin.write("talvo_auth issue-key\n")
        sim.stdin.flush()
        answer = ""
        for answer in sim.stdout:
            if answer.startswith(("ok ", "error ")):
                break
        if not answer.startswith("ok talvo_auth issue-key "):
            sim.kill()
            sys.exit(f"the simulator issued no Talvo login key: {answer.strip()}")
        settings["ENABLED_SOURCES"].update({"talvo://master": True,
                                            f"ws://127.0.0.1:{ports['talvo']}/all": True})
        settings["WS_CONFIG"] = {"talvo_login_token": answer.split()[3]}
    if args.style_from:
        with open(args.style_from, encoding="utf-8-sig") as f:
            own = json.load(f)
        for section in ("GUI_CONFIG", "MESSAGE_CONFIG", "ALERT_CONFIG", "config_version"):
            if section in own:
                settings[section] = own[section]
    else:
        # Outputs on, so the rehearsal is heard and seen.
        settings["ALERT_CONFIG"] = {
            "felt_sound_enabled": True, "critical_sound_enabled": True,
            "nhk_news_bell_enabled": True, "jma_eew_alert_sound_enabled": True,
            "alert_feedback_mode": "tts" if args.tts else "sound",
            "felt_tts_enabled": True, "critical_tts_enabled": True,
        }
        settings["GUI_CONFIG"] = {"toast_notifications_enabled": True}
        # P2PQuake's JMA reports instead of the main provider's (one of the two at a time).
        settings["MESSAGE_CONFIG"] = {"p2pquake_parse_551": True, "talvo_parse_jma": False,
                                      "whews_parse_jma": False}
    # A first start would tune the profile to the machine and switch these sources off again.
    settings.setdefault("GUI_CONFIG", {})["performance_mode"] = "custom"
    scenario_name = os.path.splitext(os.path.basename(args.scenario))[0]
    polled = None  # the endpoint whose first poll starts a polled scenario
    if scenario_name == "openquake_globalquake_revisions":
        settings["ENABLED_SOURCES"][f"ws://127.0.0.1:{ports['openquake']}/api/v1/alert/ws/all"] = True
        settings.setdefault("MESSAGE_CONFIG", {}).update(
            {"openquake_parse_gq": True, "openquake_parse_nmefc": True, "openquake_parse_cma": True,
             "openquake_gq_min_magnitude": 0})
    elif scenario_name == "talvo_typhoon_track":
        typhoon = f"http://127.0.0.1:{ports['talvo']}/get/typhoon.php"
        settings["ENABLED_SOURCES"].update({"talvo://master": True, typhoon: True})
        settings["HTTP_POLL_INTERVALS"] = {typhoon: 2}
        polled = "talvo:/get/typhoon.php"
    elif scenario_name == "custom_feed_shapes":
        settings["CUSTOM_DATA_SOURCE_URL"] = f"http://127.0.0.1:{ports['custom']}/feed.json"
        settings["HTTP_POLL_INTERVALS"] = {"__custom_http__": 1}
        polled = "custom:/feed.json"
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".config", "brevane"))
    with open(os.path.join(home, ".config", "brevane", "settings.json"), "w", encoding="utf-8") as f:
        json.dump(settings, f, ensure_ascii=False, indent=2)

    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               LUMARIS_ENDPOINTS_FILE=endpoints)
    bar = subprocess.Popen([os.path.join(BIN, "lumaris")], env=env)

    def command(line):
        sim.stdin.write(line + "\n")
        sim.stdin.flush()
        for answer in sim.stdout:
            if answer.startswith(("ok ", "error ")):
                return answer

    def play():
        # A polled source has no client to wait for: start once the bar has polled it.
        while polled and bar.poll() is None:
            found = re.search(r"requests=(\d+)", command(f"stats {polled}") or "")
            if found and int(found.group(1)) > 0:
                break
            threading.Event().wait(0.5)
        while bar.poll() is None:
            sim.stdin.write(f"play {args.scenario}{'' if polled else ' wait'}\n")
            sim.stdin.flush()
            for line in sim.stdout:
                if line.startswith("error"):
                    print("simulator:", line.strip(), file=sys.stderr)
                    return
                if line.startswith("event play-done"):
                    break
            if not args.repeat:
                return

    threading.Thread(target=play, daemon=True).start()
    print(f"rehearsing '{args.scenario}' (simulator ports p2pquake={ports['p2pquake']} wolfx={ports['wolfx']}); "
          "close the bar to stop")
    try:
        bar.wait()
    except KeyboardInterrupt:
        bar.terminate()
        bar.wait()
    finally:
        try:
            sim.stdin.write("quit\n")
            sim.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass
        try:
            sim.wait(timeout=5)
        except subprocess.TimeoutExpired:
            sim.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
