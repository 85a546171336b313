"""The real program in a real X server, driven from outside as a player would."""
import os
import subprocess
import sys
import tempfile
import time
import tomllib
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from sessions import WithXServer, assert_one_error_line  # noqa: E402

PROGRAM, X11_TOOL, ASSETS, RENDER_TEXT = (Path(p) for p in sys.argv[1:5])
VERSION = sys.argv[5]

NULL_ALSA = 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n'


def blend(top, bottom, alpha=0.5):
    return tuple(round(b + (t - b) * alpha) for t, b in zip(top, bottom))


def similar(a, b, tolerance=2):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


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

    def ink(self, left, top, width, height, ink, paper):
        return normalised({(x, y) for y in range(top, top + height) for x in range(left, left + width)
                           if nearer(self.at(x, y), ink, paper)})

    def squares(self, colour, side):
        """Top-left corners of the areas of `colour` that are `side` px squares (labels inside
        them allowed), found as connected areas of that colour."""
        seen, found = set(), []
        for y0 in range(self.height):
            for x0 in range(self.width):
                if (x0, y0) in seen or self.at(x0, y0) != colour:
                    continue
                area, todo = [], [(x0, y0)]
                seen.add((x0, y0))
                while todo:
                    x, y = todo.pop()
                    area.append((x, y))
                    for nx, ny in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                        if (0 <= nx < self.width and 0 <= ny < self.height
                                and (nx, ny) not in seen and self.at(nx, ny) == colour):
                            seen.add((nx, ny))
                            todo.append((nx, ny))
                left, top = min(x for x, _ in area), min(y for _, y in area)
                width = max(x for x, _ in area) - left + 1
                height = max(y for _, y in area) - top + 1
                if abs(width - side) <= 1 and abs(height - side) <= 1:
                    found.append((left, top))
        return found

    def contains_text(self, shape, ink, paper):
        """Whether the ink shape appears somewhere, drawn in `ink` on `paper`."""
        w, h = self.width, self.height
        mask = [[nearer(self.at(x, y), ink, paper) for x in range(w)] for y in range(h)]
        # Ink counts of every rectangle from the origin, to count a window's ink at once.
        sums = [[0] * (w + 1) for _ in range(h + 1)]
        for y in range(h):
            row = 0
            for x in range(w):
                row += mask[y][x]
                sums[y + 1][x + 1] = sums[y][x + 1] + row
        first = min(shape, key=lambda p: (p[1], p[0]))
        sw, sh = max(x for x, _ in shape) + 1, max(y for _, y in shape) + 1
        for ay in range(h):
            for ax in range(w):
                if not mask[ay][ax]:
                    continue
                left, top = ax - first[0], ay - first[1]
                if left < 0 or top < 0 or left + sw > w or top + sh > h:
                    continue
                shared = sum(mask[top + y][left + x] for x, y in shape)
                window = (sums[top + sh][left + sw] - sums[top][left + sw]
                          - sums[top + sh][left] + sums[top][left])
                if shared / (len(shape) + window - shared) > 0.8:
                    return True
        return False

    def find_square(self, colour, side):
        """Top-left of a square of `side` px whose edges all have `colour` (a label may sit inside)."""
        for y in range(self.height - side):
            for x in range(self.width - side):
                if all(self.at(x + d, y + e) == colour and self.at(x + e, y + d) == colour
                       for d in range(0, side + 1, 3) for e in (0, side)):
                    return x, y
        return None


def nearer(pixel, ink, paper):
    return sum((a - b) ** 2 for a, b in zip(pixel, ink)) < sum((a - b) ** 2 for a, b in zip(pixel, paper))


class Glyphs:
    """Texts drawn as the program draws them, as sets of ink pixels relative to their top-left."""

    def __init__(self, folder):
        self.folder = Path(folder)

    def ink(self, text, size):
        path = self.folder / f"glyph-{size}-{len(list(self.folder.iterdir()))}.pgm"
        subprocess.run([RENDER_TEXT, str(size), text, path], check=True, capture_output=True)
        data = path.read_bytes()
        header, _, pixels = data.partition(b"\n255\n")
        width, _ = map(int, header.split()[1:3])
        points = {(i % width, i // width) for i, v in enumerate(pixels) if v < 128}
        return normalised(points)


def normalised(points):
    if not points:
        return frozenset()
    x0, y0 = min(x for x, _ in points), min(y for _, y in points)
    return frozenset((x - x0, y - y0) for x, y in points)


def likeness(a, b):
    """How alike two ink shapes are: shared pixels over all pixels, each anchored at its corner."""
    return len(a & b) / max(1, len(a | b))


class X11Session(WithXServer):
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
        self.assertIn(f'_NET_WM_NAME(UTF8_STRING) = "米沃拉   {VERSION}   注意力训练工具"', props)
        self.assertIn('WM_CLASS(STRING) = "mivora", "mivora"', props)
        self.assertIn('_GTK_THEME_VARIANT(UTF8_STRING) = "dark"', props)
        self.assertIn("Icon (200 x 200)", props)
        geometry = self.tool_output("xdotool", "getwindowgeometry", window)
        self.assertIn("Geometry: 500x600", geometry)
        hints = self.tool_output("xprop", "-id", window, "WM_NORMAL_HINTS")
        self.assertNotIn("minimum size", hints)
        self.assertNotIn("maximum size", hints)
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
        self.choose_first(window, self.lists(window)[1])  # Light, first in the theme list
        self.assertEqual(self.shot(window).at(2, 2), (255, 255, 255))
        props = self.tool_output("xprop", "-id", window, "_GTK_THEME_VARIANT")
        self.assertIn('"light"', props)
        self.assertEqual(self.close(program, window), 0)
        stored = tomllib.loads((Path(self.home.name) / "mivora" / "config.toml").read_text())
        self.assertEqual(stored["theme"], "Light")
        self.assertEqual(stored["grid_size"], "Size5x5")

    def lists(self, window):
        """Centres of the two drop-down lists, the size list first, found by their borders."""
        border = blend(rgb("#C5C9C5"), rgb("#181616"), 0.3)
        shot = self.shot(window)
        edges = []  # (y, first x, last x) of long horizontal runs of the border colour
        for y in range(shot.height):
            run = []
            for x in range(shot.width):
                if similar(shot.at(x, y), border):
                    run.append(x)
                elif len(run) >= 80:
                    break
                else:
                    run = []
            if len(run) >= 80:
                edges.append((y, run[0], run[-1]))
        # Each list has a top and a bottom edge.
        tops, bottoms = edges[0::2], edges[1::2]
        return [((left + right) // 2, (top + bottom[0]) // 2)
                for (top, left, right), bottom in zip(tops, bottoms)]

    def choose_first(self, window, drop_down):
        self.click(window, *drop_down)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "Home", "Return"], env=self.env, check=True)
        time.sleep(0.5)

    def open_leaderboard(self, window):
        # The leaderboard button is the lower left of the buttons in the standard look.
        shot = self.shot(window)
        standard = rgb("#223249")
        spots = [(x, y) for y in range(shot.height) for x in range(shot.width)
                 if shot.at(x, y) == standard]
        bottom = max(y for _, y in spots)
        x = min(x for x, y in spots if y == bottom)
        self.click(window, x + 5, bottom - 5)
        time.sleep(0.4)

    def test_a_won_game_is_on_the_leaderboard_and_remembered(self):
        program, window = self.start()
        self.choose_first(window, self.lists(window)[0])  # 3 x 3, first in the size list

        shot = self.shot(window)
        open_fill, label = rgb("#223249"), rgb("#C5C9C5")
        cells = shot.squares(open_fill, 65)
        self.assertEqual(len(cells), 9, "a 3 × 3 board of 65 px cells")
        glyphs = Glyphs(self.home.name)
        digits = {n: glyphs.ink(str(n), 22) for n in range(1, 10)}
        where = {}
        for x, y in cells:
            shape = shot.ink(x, y, 65, 65, label, open_fill)
            number = max(digits, key=lambda n: likeness(digits[n], shape))
            where[number] = (x + 32, y + 32)
        self.assertEqual(sorted(where), list(range(1, 10)), "each number read once")
        for number in range(1, 10):
            self.click(window, *where[number])
        time.sleep(0.5)

        stored = tomllib.loads((Path(self.home.name) / "mivora" / "config.toml").read_text())
        self.assertEqual(stored["grid_size"], "Size3x3")
        self.assertEqual(len(stored["scores_3x3"]), 1)
        duration = stored["scores_3x3"][0]["duration"]
        shown = f"{duration['secs'] + duration['nanos'] / 1e9:.2f}s"
        time_shape = glyphs.ink(shown, 16)

        self.open_leaderboard(window)
        self.assertTrue(self.shot(window).contains_text(time_shape, label, rgb("#181616")),
                        f"{shown} on the leaderboard")
        self.assertEqual(self.close(program, window), 0)

        program, window = self.start()
        self.open_leaderboard(window)
        self.assertTrue(self.shot(window).contains_text(time_shape, label, rgb("#181616")),
                        f"{shown} still on the leaderboard after a restart")
        self.assertEqual(self.close(program, window), 0)

    def test_no_display_is_one_error_line(self):
        for display in ({}, {"DISPLAY": ":4095"}):
            env = {k: v for k, v in self.env.items() if k != "DISPLAY"} | display
            run = subprocess.run([PROGRAM], cwd=ASSETS, env=env, capture_output=True, text=True,
                                 timeout=20)
            assert_one_error_line(self, run)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
