#!/usr/bin/env python3
"""Photographs the real program for the README: the main screen in each theme and the
leaderboard. Run after a build: python3 docs/make_screenshots.py [BUILD_BIN_DIR]"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
from sessions import start_xvfb, stop  # noqa: E402
BIN = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "release" / "bin"
OUT = ROOT / "docs" / "screenshots"

THEMES = ["Light", "KanagawaDragon", "CatppuccinMocha", "Ferra"]
SCORES = {"3x3": [(4, 120_000_000), (5, 870_000_000), (7, 10_000_000)],
          "4x4": [(11, 480_000_000), (14, 250_000_000)],
          "5x5": [(23, 960_000_000)], "6x6": []}


def config_text(theme):
    text = "".join(f'{key}_sound_file = "{key}_sound.wav"\n'
                   for key in ("right", "wrong", "failed", "success"))
    text += f'grid_size = "Size5x5"\ntheme = "{theme}"\n'
    for size, scores in SCORES.items():
        if not scores:
            text += f"scores_{size} = []\n"
    for size, scores in SCORES.items():
        for secs, nanos in scores:
            text += (f"\n[[scores_{size}]]\n\n[scores_{size}.duration]\nsecs = {secs}\n"
                     f"nanos = {nanos}\n\n[scores_{size}.time]\nsecs_since_epoch = 1765000000\n"
                     "nanos_since_epoch = 0\n")
    return text


def ppm_to_png(ppm, png):
    header, _, pixels = ppm.read_bytes().partition(b"\n255\n")
    width, height = map(int, header.split()[1:3])
    rows = b"".join(b"\x00" + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png.write_bytes(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    xvfb, display = start_xvfb()
    try:
        with tempfile.TemporaryDirectory() as home:
            (Path(home) / "asound.conf").write_text("pcm.!default { type null }\n")
            env = {"PATH": os.environ["PATH"], "DISPLAY": display, "XDG_CONFIG_HOME": home,
                   "HOME": home, "ALSA_CONFIG_PATH": str(Path(home) / "asound.conf")}
            (Path(home) / "mivora").mkdir()
            for theme in THEMES:
                (Path(home) / "mivora" / "config.toml").write_text(config_text(theme))
                program = subprocess.Popen([BIN / "mivora"], cwd=ROOT / "assets", env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                         str(program.pid)], env=env, capture_output=True,
                                        text=True, check=True).stdout.split()[0]
                time.sleep(0.5)
                shots = [("main", None)]
                if theme == "KanagawaDragon":
                    shots.append(("leaderboard", "排行榜"))
                for name, _ in shots:
                    if name == "leaderboard":
                        # The leaderboard button sits at the left of the bottom row.
                        subprocess.run(["xdotool", "mousemove", "--window", window, "205", "550",
                                        "click", "1"], env=env, check=True)
                        time.sleep(0.5)
                    ppm = Path(home) / "shot.ppm"
                    subprocess.run([BIN / "x11_tool", "shot", window, ppm], env=env, check=True)
                    target = OUT / (f"{name}-{theme}.png" if name == "main" else f"{name}.png")
                    ppm_to_png(ppm, target)
                    print(f"wrote {target.relative_to(ROOT)}")
                program.kill()
                program.wait()
    finally:
        stop(xvfb)


if __name__ == "__main__":
    main()
