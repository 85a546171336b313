"""The real program in a real X server, driven from outside as a player would."""
import os
import subprocess
import sys
import tempfile
import time
import tomllib
import unittest
from pathlib import Path

PROGRAM, X11_TOOL, ASSETS = (Path(p) for p in sys.argv[1:4])

NULL_ALSA = 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n'


def blend(top, bottom, alpha=0.5):
    return tuple(round(b + (t - b) * alpha) for t, b in zip(top, bottom))


def rgb(hex_text):
    return tuple(int(hex_text[i:i + 2], 16) for i in (1, 3, 5))


class Shot:
    """A screenshot of the window as rows of (r, g, b)."""

    def __init__(self, path):
        data = Path(path).read_bytes()
        header, _, rest = data.partition(b"\n255\n")
        self.width, self.height = map(int, header.split()[1:3])
        self.pixels = rest

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def count(self, colour, tolerance=3):
        return sum(1 for y in range(self.height) for x in range(self.width)
                   if all(abs(a - b) <= tolerance for a, b in zip(self.at(x, y), colour)))

    def find_square(self, colour, side):
        """Top-left of a square of `side` px whose edges all have `colour` (a label may sit inside)."""
        for y in range(self.height - side):
            for x in range(self.width - side):
                if all(self.at(x + d, y + e) == colour and self.at(x + e, y + d) == colour
                       for d in range(0, side + 1, 3) for e in (0, side)):
                    return x, y
        return None


class X11Session(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        read, write = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "800x700x24",
                                     "-nolisten", "tcp"], pass_fds=[write],
                                    stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            cls.display = ":" + pipe.readline().strip()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.terminate()
        cls.xvfb.wait()

    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        alsa = Path(self.home.name) / "asound.conf"
        alsa.write_text(NULL_ALSA)
        self.env = {"PATH": os.environ["PATH"], "DISPLAY": self.display,
                    "XDG_CONFIG_HOME": self.home.name, "ALSA_CONFIG_PATH": str(alsa),
                    "HOME": self.home.name, "LC_ALL": "C.UTF-8"}

    def tearDown(self):
        self.home.cleanup()

    def start(self):
        program = subprocess.Popen([PROGRAM], cwd=ASSETS, env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        def stop():
            if program.poll() is None:
                program.kill()
            program.communicate()
        self.addCleanup(stop)
        # By process: a window of the previous run may linger a moment after that run ended.
        window = self.tool_output("xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                  str(program.pid))
        return program, window.split()[0]

    def tool_output(self, *command):
        return subprocess.run(command, env=self.env, check=True, capture_output=True, text=True,
                              timeout=20).stdout

    def shot(self, window):
        path = Path(self.home.name) / "shot.ppm"
        subprocess.run([X11_TOOL, "shot", window, path], env=self.env, check=True)
        return Shot(path)

    def click(self, window, x, y, times=1):
        for _ in range(times):
            subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"],
                           env=self.env, check=True)
            time.sleep(0.15)

    def close(self, program, window):
        subprocess.run([X11_TOOL, "close", window], env=self.env, check=True)
        program.communicate(timeout=10)
        return program.returncode

    def test_window_identity(self):
        program, window = self.start()
        props = self.tool_output("xprop", "-id", window, "_NET_WM_NAME", "WM_CLASS",
                                 "_GTK_THEME_VARIANT", "_NET_WM_ICON")
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "米沃拉   1.0.2   注意力训练工具"', props)
        self.assertIn('WM_CLASS(STRING) = "mivora", "mivora"', props)
        self.assertIn('_GTK_THEME_VARIANT(UTF8_STRING) = "dark"', props)
        self.assertIn("Icon (200 x 200)", props)
        geometry = self.tool_output("xdotool", "getwindowgeometry", window)
        self.assertIn("Geometry: 500x600", geometry)
        self.assertEqual(self.close(program, window), 0)

    def test_five_presses_of_one_cell_fail_the_game(self):
        program, window = self.start()
        open_fill = rgb("#223249")  # the dark default theme
        corner = self.shot(window).find_square(open_fill, 45)
        self.assertIsNotNone(corner, "no board cell found")
        self.click(window, corner[0] + 5, corner[1] + 5, times=5)
        failed = blend(rgb("#737170"), rgb("#181616"))
        shot = self.shot(window)
        self.assertLessEqual(max(abs(a - b) for a, b in zip(shot.at(corner[0] + 5, corner[1] + 5), failed)), 3)
        # Every one of the 25 cells of 55 × 55 px, labels aside.
        self.assertGreater(shot.count(failed), 25 * 55 * 55 * 0.6)
        self.assertEqual(self.close(program, window), 0)

    def test_choosing_a_theme_recolours_and_is_saved(self):
        program, window = self.start()
        field = blend(rgb("#C5C9C5"), rgb("#181616"), 0.08)
        shot = self.shot(window)
        rows = [y for y in range(shot.height) if shot.at(shot.width // 2, y) == field]
        self.assertTrue(rows, "no drop-down list found")
        self.click(window, shot.width // 2, rows[-1])  # the lower list chooses the theme
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "Home", "Return"], env=self.env, check=True)
        time.sleep(0.5)
        self.assertEqual(self.shot(window).at(2, 2), (255, 255, 255))
        props = self.tool_output("xprop", "-id", window, "_GTK_THEME_VARIANT")
        self.assertIn('"light"', props)
        self.assertEqual(self.close(program, window), 0)
        stored = tomllib.loads((Path(self.home.name) / "mivora" / "config.toml").read_text())
        self.assertEqual(stored["theme"], "Light")
        self.assertEqual(stored["grid_size"], "Size5x5")

    def test_no_display_is_one_error_line(self):
        for display in ({}, {"DISPLAY": ":4095"}):
            env = {k: v for k, v in self.env.items() if k != "DISPLAY"} | display
            run = subprocess.run([PROGRAM], cwd=ASSETS, env=env, capture_output=True, text=True,
                                 timeout=20)
            self.assertEqual(run.returncode, 1, run.stderr)
            lines = run.stderr.splitlines()
            self.assertEqual(len(lines), 1, run.stderr)
            self.assertTrue(lines[0].startswith("Error: "), run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
