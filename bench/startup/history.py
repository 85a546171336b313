#!/usr/bin/env python3
"""Start-up of mivora with a long history: spawn to first painted frame with 0, 10 000 and
100 000 stored records, run alternately under one private Xvfb, medians and ratios to none.

    python3 bench/startup/history.py [--runs 15] [--build build/release]
"""

import argparse
import os
import random
import shutil
import statistics
import tempfile

from measure import Screen, run_once, start_xvfb

SIZES = ["3x3", "4x4", "5x5", "6x6"]


def config_text(records):
    """A configuration in the program's own layout with `records` scores over the four lists."""
    rng = random.Random(42)
    lists = {size: [] for size in SIZES}
    when = 1_700_000_000
    for i in range(records):
        when += rng.randint(33, 210)
        lists[SIZES[i % 4]].append((rng.randint(3, 180), rng.randint(0, 999_999_999), when,
                                    rng.randint(0, 999_999_999)))
    lines = [f'{name}_sound_file = "/opt/mivora/sound/{name}_sound.wav"\n'
             for name in ("right", "wrong", "failed", "success")]
    lines += ['grid_size = "Size5x5"\n', 'theme = "KanagawaDragon"\n']
    lines += [f"scores_{size} = []\n" for size in SIZES if not lists[size]]
    for size in SIZES:
        for secs, nanos, when, when_nanos in sorted(lists[size], key=lambda s: (s[0], s[1])):
            key = f"scores_{size}"
            lines.append(f"\n[[{key}]]\n\n[{key}.duration]\nsecs = {secs}\nnanos = {nanos}\n\n"
                         f"[{key}.time]\nsecs_since_epoch = {when}\n"
                         f"nanos_since_epoch = {when_nanos}\n")
    return "".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--build", default=os.path.join(root, "build", "release"))
    parser.add_argument("--settle", type=float, default=0.3)
    args = parser.parse_args()
    program = [os.path.join(args.build, "bin", "mivora")]

    work = tempfile.mkdtemp(prefix="mivora-history-")
    try:
        homes = {}
        for records in (0, 10_000, 100_000):
            home = os.path.join(work, str(records))
            os.makedirs(os.path.join(home, "mivora"))
            with open(os.path.join(home, "mivora", "config.toml"), "w") as file:
                file.write(config_text(records))
            homes[records] = home
        alsa = os.path.join(work, "asound.conf")
        with open(alsa, "w") as conf:
            conf.write("pcm.!default { type null }\n")

        server, display = start_xvfb()
        try:
            screen = Screen(display)
            env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
            env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb", ALSA_CONFIG_PATH=alsa)
            times = {records: [] for records in homes}
            for run in range(-1, args.runs):  # one untimed round fills the file caches
                for records, home in homes.items():
                    result = run_once(screen, program, dict(env, XDG_CONFIG_HOME=home),
                                      os.path.join(root, "assets"), args.settle)
                    if run >= 0:
                        times[records].append(result.first_frame)
            none = statistics.median(times[0])
            for records, rows in times.items():
                median = statistics.median(rows)
                print(f"{records:>7} records: first frame {median * 1e3:7.1f} ms, "
                      f"{median / none:.2f}x of none")
        finally:
            server.terminate()
            server.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
