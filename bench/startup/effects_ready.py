#!/usr/bin/env python3
"""When mivora's four effects are ready, and the CPU its first 3 s cost, decoders included,
beside a bare Qt window, under a private Xvfb; with --against, another build's mivora takes its
turn in every round too, for figures before and after a change.

Each round starts every program in turn (each round beginning with the next), with a
configuration folder of its own, and watches its decoder processes every millisecond: an effect
is ready when the last decoder has ended (the time is from the spawn). At 3 s the program is
killed and its CPU read from wait4, which counts the decoders it waited for.

    tests/sound/pipewire_session.sh python3 bench/startup/effects_ready.py [--runs 10] \
        [--build build/release] [--against OTHER_BUILD]
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import Screen, start_xvfb  # noqa: E402


def decoders_of(pid):
    """The process ids of `pid`'s children that run mivora-decoder."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as children:
                found += children.read().split()
    except OSError:
        return []
    decoders = []
    for child in found:
        try:
            with open(f"/proc/{child}/comm") as comm:
                if comm.read().strip() == "mivora-decoder":
                    decoders.append(child)
        except OSError:
            pass
    return decoders


def run_once(screen, argv, env, cwd, length=3.0):
    """Seconds from the spawn to the end of the last decoder (None if none ran), the decoder
    processes seen, and the CPU seconds of the first `length` s, decoders included."""
    screen.wait_blank()
    spawned = time.monotonic()
    child = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    seen, last_alive = set(), None
    while time.monotonic() < spawned + length:
        alive = decoders_of(child.pid)
        if alive:
            seen.update(alive)
            last_alive = time.monotonic()
        time.sleep(0.001)
    child.send_signal(signal.SIGKILL)
    _, _, usage = os.wait4(child.pid, 0)
    child.returncode = 0
    ready = None if last_alive is None else last_alive - spawned
    return ready, len(seen), usage.ru_utime + usage.ru_stime


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--build", default=os.path.join(root, "build", "release"))
    parser.add_argument("--against", metavar="BUILD")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="mivora-ready-")
    try:
        builds = {"mivora": args.build}
        if args.against:
            builds["mivora (against)"] = args.against
        programs = {}
        for name, build in builds.items():
            folder = os.path.join(work, f"bin-{len(programs)}")
            shutil.copytree(os.path.join(build, "bin"), folder)
            programs[name] = [os.path.join(folder, "mivora")]
        programs["bare"] = [os.path.join(work, "bin-0", "bare_window")]
        os.sync()
        server, display = start_xvfb()
        try:
            screen = Screen(display)
            env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
            env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb")
            assets = os.path.join(root, "assets")
            names = list(programs)
            results = {name: [] for name in names}
            for run in range(-1, args.runs):  # one untimed round fills the file caches
                turn = max(run, 0) % len(names)
                for name in names[turn:] + names[:turn]:
                    home = tempfile.mkdtemp(dir=work)
                    result = run_once(screen, programs[name], dict(env, XDG_CONFIG_HOME=home),
                                      assets)
                    if run >= 0:
                        results[name].append(result)
            print(f"{'program':18} {'effects ready':>14} {'decoders':>9} {'CPU of 3 s':>11}")
            for name, rows in results.items():
                ready = [r[0] for r in rows if r[0] is not None]
                ready_text = f"{statistics.median(ready) * 1e3:9.0f} ms" if ready else "         -   "
                print(f"{name:18} {ready_text:>14} {statistics.median(r[1] for r in rows):9.0f} "
                      f"{statistics.median(r[2] for r in rows) * 1e3:8.0f} ms")
            print(f"medians of {args.runs} rounds")
        finally:
            server.terminate()
            server.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
