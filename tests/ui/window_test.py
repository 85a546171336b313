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
        return self.best_likeness(shape, ink, paper) > 0.8

    def best_likeness(self, shape, ink, paper):
        """How alike the best match of the ink shape on the screen is, from 0 to 1."""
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
        best = 0.0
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
                best = max(best, shared / (len(shape) + window - shared))
        return best

    def areas(self, colour, tolerance=0):
        """Bounding boxes (left, top, width, height) of the connected areas of `colour`."""
        def matches(x, y):
            return all(abs(a - b) <= tolerance for a, b in zip(self.at(x, y), colour))
        seen, found = set(), []
        for y0 in range(self.height):
            for x0 in range(self.width):
                if (x0, y0) in seen or not matches(x0, y0):
                    continue
                xs, ys, todo = [], [], [(x0, y0)]
                seen.add((x0, y0))
                while todo:
                    x, y = todo.pop()
                    xs.append(x)
                    ys.append(y)
                    for nx, ny in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                        if (0 <= nx < self.width and 0 <= ny < self.height
                                and (nx, ny) not in seen and matches(nx, ny)):
                            seen.add((nx, ny))
                            todo.append((nx, ny))
                found.append((min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1))
        return found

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

    def start(self, *arguments):
        program = self.launch(*arguments)
        # By process: a window of the previous run may linger a moment after that run ended.
        window = self.tool_output("xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                  str(program.pid))
        return program, window.split()[0]

    def launch(self, *arguments, env=None):
        program = subprocess.Popen([PROGRAM, *arguments], cwd=ASSETS, env=env or self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        def stop():
            if program.poll() is None:
                program.kill()
            program.communicate()
        self.addCleanup(stop)
        self.pid = program.pid
        return program

    def visible_windows(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid)],
                               env=self.env, capture_output=True, text=True, timeout=60)
        return found.stdout.split()

    def wait_until(self, check, what, timeout=20):
        """Polls `check` until it gives a true value, which it returns; fails after `timeout`
        seconds. Every test waits on what it needs to see, however slow the machine."""
        deadline = time.monotonic() + timeout
        while True:
            result = check()
            if result:
                return result
            if time.monotonic() > deadline:
                self.fail(f"waited {timeout} s for {what}")
            time.sleep(0.05)

    def other_window(self, *known):
        """The one visible window of the program besides the `known` ones, waited for."""
        others = self.wait_until(lambda: [w for w in self.visible_windows() if w not in known],
                                 "a second window")
        self.assertEqual(len(others), 1, others)
        return others[0]

    def settled_geometry(self, window):
        """The window's geometry once two readings in a row agree."""
        readings = [self.geometry(window)]
        def settled():
            readings.append(self.geometry(window))
            return readings[-2] == readings[-1] and readings[-1][3] > 0 and readings[-1]
        return self.wait_until(settled, "the window's geometry to settle")

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen."""
        values = dict(line.split("=") for line in
                      self.tool_output("xdotool", "getwindowgeometry", "--shell", window).split())
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def config_file(self):
        return Path(self.home.name) / "mivora" / "config.toml"

    def stored(self):
        """The settings file as read by Python's own TOML reader, or None while there is none."""
        try:
            return tomllib.loads(self.config_file().read_text())
        except FileNotFoundError:
            return None

    def tool_output(self, *command):
        return subprocess.run(command, env=self.env, check=True, capture_output=True, text=True,
                              timeout=60).stdout

    def shot(self, window):
        path = Path(self.home.name) / "shot.ppm"
        subprocess.run([X11_TOOL, "shot", window, path], env=self.env, check=True)
        return Shot(path)

    def click(self, window, x, y, times=1):
        """Clicks; the X server hands the program the clicks in order, so callers wait only for
        what the last one must show."""
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click",
                        "--repeat", str(times), "--delay", "60", "1"], env=self.env, check=True)

    def shot_changed(self, window, before):
        """Waits until the window shows something other than the screenshot `before`, and then
        the same twice in a row; returns that screenshot."""
        shots = [before]
        def settled():
            shots.append(self.shot(window))
            return (shots[-1].pixels != before.pixels and shots[-1].pixels == shots[-2].pixels
                    and shots[-1])
        return self.wait_until(settled, "the window to redraw")

    def close(self, program, window):
        subprocess.run([X11_TOOL, "close", window], env=self.env, check=True)
        self.stdout, self.stderr = program.communicate(timeout=10)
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
        shot = self.wait_until(
            lambda: (shot := self.shot(window)) and
            similar(shot.at(corner[0] + 5, corner[1] + 5), failed, 3) and shot,
            "the board in its failed look")
        # Every one of the 25 cells of 55 × 55 px, labels aside.
        self.assertGreater(shot.count(failed), 25 * 55 * 55 * 0.6)
        self.assertEqual(self.close(program, window), 0)

    def test_choosing_a_theme_recolours_and_is_saved(self):
        program, window = self.start()
        self.choose_first(window, self.lists(window)[1])  # Light, first in the theme list
        self.wait_until(lambda: self.shot(window).at(2, 2) == (255, 255, 255), "the light theme")
        self.wait_until(lambda: '"light"' in self.tool_output("xprop", "-id", window,
                                                             "_GTK_THEME_VARIANT"),
                        "the light theme variant")
        self.assertEqual(self.close(program, window), 0)
        stored = tomllib.loads((Path(self.home.name) / "mivora" / "config.toml").read_text())
        self.assertEqual(stored["theme"], "Light")
        self.assertEqual(stored["grid_size"], "Size5x5")

    def lists(self, window):
        """Centres of the two drop-down lists, the size list first, found by their borders."""
        border = blend(rgb("#C5C9C5"), rgb("#181616"), 0.3)
        self.pointer_away(window)

        def edges():
            """(y, first x, last x) of long horizontal runs of the border colour."""
            shot, found = self.shot(window), []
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
                    found.append((y, run[0], run[-1]))
            return found
        # Each list has a top and a bottom edge; a hovered list shows another border.
        found = self.wait_until(lambda: (e := edges()) and len(e) == 4 and e,
                                "both lists with no hovered border")
        tops, bottoms = found[0::2], found[1::2]
        return [((left + right) // 2, (top + bottom[0]) // 2)
                for (top, left, right), bottom in zip(tops, bottoms)]

    def choose_first(self, window, drop_down):
        self.choose(window, drop_down)

    def choose(self, window, drop_down, last=False):
        """Opens a drop-down list with a click and clicks its first (or last) option."""
        shown = self.visible_windows()
        self.click(window, *drop_down)
        menu = self.other_window(window, *shown)
        _, _, width, height = self.settled_geometry(menu)
        self.click(menu, width // 2, height - 10 if last else 10)
        # The choice is handled as the menu closes.
        self.wait_until(lambda: menu not in self.visible_windows(), "the list's menu to close")

    def open_leaderboard(self, window):
        # The leaderboard button is the lower left of the buttons in the standard look.
        shot = self.shot(window)
        standard = rgb("#223249")
        spots = [(x, y) for y in range(shot.height) for x in range(shot.width)
                 if shot.at(x, y) == standard]
        bottom = max(y for _, y in spots)
        x = min(x for x, y in spots if y == bottom)
        self.click(window, x + 5, bottom - 5)
        return self.shot_changed(window, shot)

    def three_by_three(self, window):
        """Switches to the 3 × 3 board; returns the centre of each number's cell."""
        self.choose_first(window, self.lists(window)[0])  # 3 x 3, first in the size list
        open_fill, label = rgb("#223249"), rgb("#C5C9C5")
        shot, cells = self.wait_until(
            lambda: (shot := self.shot(window)) and len(c := shot.squares(open_fill, 65)) == 9
            and (shot, c), "a 3 × 3 board of 65 px cells")
        digits = {n: self.glyphs.ink(str(n), 22) for n in range(1, 10)}
        where = {}
        for x, y in cells:
            shape = shot.ink(x, y, 65, 65, label, open_fill)
            number = max(digits, key=lambda n: likeness(digits[n], shape))
            where[number] = (x + 32, y + 32)
        self.assertEqual(sorted(where), list(range(1, 10)), "each number read once")
        return where

    @property
    def glyphs(self):
        return Glyphs(self.home.name)

    def win_three_by_three(self, window, records=1):
        """Plays a 3 × 3 game to its end, the file then holding `records` 3 × 3 records; returns
        the game's time as the file holds it, as "12.35"."""
        where = self.three_by_three(window)
        for number in range(1, 10):
            self.click(window, *where[number])
        # The file is replaced whole, so every reading is a complete file.
        stored = self.wait_until(
            lambda: (s := self.stored()) and len(s["scores_3x3"]) == records and s,
            f"{records} 3 × 3 records on file")
        self.assertEqual(stored["grid_size"], "Size3x3")
        newest = max(stored["scores_3x3"],
                     key=lambda s: (s["time"]["secs_since_epoch"], s["time"]["nanos_since_epoch"]))
        duration = newest["duration"]
        return f"{duration['secs'] + duration['nanos'] / 1e9:.2f}"

    def test_two_copies_at_once_keep_every_record(self):
        first, first_window = self.start()
        second, second_window = self.start()
        self.pid = first.pid  # whose drop-down menus to look for
        subprocess.run(["xdotool", "windowraise", first_window], env=self.env, check=True)
        first_time = self.win_three_by_three(first_window)
        # The second copy started before that record existed; its own save adds to it.
        self.pid = second.pid
        subprocess.run(["xdotool", "windowraise", second_window], env=self.env, check=True)
        second_time = self.win_three_by_three(second_window, records=2)

        shot = self.open_leaderboard(second_window)
        for shown in (first_time, second_time):
            self.assertTrue(shot.contains_text(self.glyphs.ink(shown + "s", 16),
                                               rgb("#C5C9C5"), rgb("#181616")),
                            f"{shown} on the second copy's leaderboard")
        self.assertEqual(self.close(second, second_window), 0)
        self.assertEqual(self.close(first, first_window), 0)

    def test_a_won_game_is_on_the_leaderboard_and_remembered(self):
        program, window = self.start()
        shown = self.win_three_by_three(window) + "s"
        label = rgb("#C5C9C5")
        time_shape = self.glyphs.ink(shown, 16)

        self.assertTrue(self.open_leaderboard(window).contains_text(time_shape, label,
                                                                    rgb("#181616")),
                        f"{shown} on the leaderboard")
        self.assertEqual(self.close(program, window), 0)

        program, window = self.start()
        self.assertTrue(self.open_leaderboard(window).contains_text(time_shape, label,
                                                                    rgb("#181616")),
                        f"{shown} still on the leaderboard after a restart")
        self.assertEqual(self.close(program, window), 0)

    def comma_locale(self):
        """LC_ALL and LOCPATH for German number formats, built by localedef in the test's folder."""
        folder = Path(self.home.name) / "locales"
        folder.mkdir()
        # localedef's status is 1 for mere warnings: the probe below judges the result.
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                       capture_output=True)
        env = {"LC_ALL": "de_DE.UTF-8", "LOCPATH": str(folder)}
        probe = subprocess.run(["printf", "%.2f", "12.5"], env=self.env | env, capture_output=True,
                               text=True)
        if probe.stdout != "12,50":
            self.skipTest("localedef could not build de_DE.UTF-8 "
                          "(is the locales package installed?)")
        return env

    def test_times_keep_their_decimal_point_under_a_comma_locale(self):
        self.env |= self.comma_locale()
        program, window = self.start()
        shown = self.win_three_by_three(window)
        ink, paper = rgb("#C5C9C5"), rgb("#181616")
        for where, text, size in (("status line", f"{shown} 秒", 20),
                                  ("leaderboard", f"{shown}s", 16)):
            shot = self.open_leaderboard(window) if where == "leaderboard" else self.shot(window)
            point = shot.best_likeness(self.glyphs.ink(text, size), ink, paper)
            comma = shot.best_likeness(self.glyphs.ink(text.replace(".", ","), size), ink, paper)
            if where == "leaderboard":
                self.assertGreater(point, 0.8, f"{text} on the {where}")
            # The status line's time follows an emoji of a fractional width, so no rendering of
            # it alone lines up pixel for pixel; the form that matches better is what it shows.
            self.assertGreater(point, comma, f"{text} with a point, not a comma, on the {where}")
        self.assertEqual(self.close(program, window), 0)

    def pointer_away(self, window, x=250):
        """Moves the pointer to the top of the window, so that no control shows its hovered look
        once the program has seen the move (callers wait for the look they expect)."""
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), "5"], env=self.env,
                       check=True)

    def cell_fills(self, window, where):
        """The fill of each numbered cell, sampled beside its label."""
        shot = self.shot(window)
        return {n: shot.at(x - 26, y) for n, (x, y) in where.items()}

    def wait_for_fills(self, window, where, expected, what):
        """Waits until, with no cell hovered, the cells show the `expected` fills."""
        self.pointer_away(window)
        self.wait_until(lambda: self.cell_fills(window, where) == expected, what)

    def test_keys_and_the_wheel_reach_nothing(self):
        program, window = self.start()
        where = self.three_by_three(window)
        drop_downs = self.lists(window)
        done, open_fill = rgb("#8A9A7B"), rgb("#223249")

        def pressed(numbers, what):
            """Clicks the last of `numbers` and waits until exactly those cells are done. The X
            server delivers events in order, so once this click shows, everything sent before
            it has been handled too."""
            self.click(window, *where[numbers[-1]])
            self.wait_for_fills(window, where,
                                {n: done if n in numbers else open_fill for n in where}, what)
        pressed([1], "cell 1 done")

        # Four of these would fail the game if they pressed the cell last clicked.
        subprocess.run(["xdotool", "mousemove", "--window", window, "250", "5", "key", "space",
                        "Return", "Tab", "space", "KP_Enter", "Tab", "Tab", "space", "Down", "Up",
                        "space"], env=self.env, check=True)
        pressed([1, 2], "the keys pressed nothing: 2 was still the next number")

        self.wait_until(lambda: (s := self.stored()) and s["grid_size"] == "Size3x3",
                        "the size saved")
        stored = self.config_file().read_bytes()
        written = self.config_file().stat().st_mtime_ns
        for x, y in drop_downs:
            subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y)]
                           + [a for button in ("4", "5", "5", "5", "4", "5")
                              for a in ("click", button)], env=self.env, check=True)
        pressed([1, 2, 3], "the same game on the same board after the wheel")
        self.assertEqual(self.shot(window).at(2, 2), rgb("#181616"), "the same theme")
        self.assertEqual(self.lists(window), drop_downs)
        self.assertEqual(self.config_file().read_bytes(), stored)
        self.assertEqual(self.config_file().stat().st_mtime_ns, written, "nothing saved")
        self.assertEqual(self.close(program, window), 0)

    def test_a_failed_save_shows_a_warning_beside_the_game(self):
        program, window = self.start()
        # A folder where the settings file should be, put there while the game runs.
        self.config_file().mkdir(parents=True)
        drop_downs = self.lists(window)
        self.choose(window, drop_downs[1])  # Light
        warning = self.other_window(window)
        props = self.tool_output("xprop", "-id", warning, "WM_TRANSIENT_FOR", "_NET_WM_NAME",
                                 "_NET_WM_WINDOW_TYPE")
        self.assertIn(f"window id # {int(window):#x}", props)
        self.assertIn('"米沃拉   1.0.2   注意力训练工具"', props)
        self.assertIn("_NET_WM_WINDOW_TYPE_DIALOG", props)
        self.assertTrue(self.shot(warning).contains_text(self.glyphs.ink("保存失败", 16),
                                                         (0, 0, 0), (255, 255, 255)))
        _, _, _, height = self.geometry(warning)
        # Out of the way of the board, to play on.
        subprocess.run(["xdotool", "windowmove", "--sync", warning, "505", "0"], env=self.env,
                       check=True)

        # The game goes on underneath: five presses of one cell fail it.
        corner = self.wait_until(lambda: self.shot(window).find_square(rgb("#5865F2"), 45),
                                 "a board cell in the light theme")
        self.click(window, corner[0] + 5, corner[1] + 5, times=5)
        failed = blend(rgb("#969696"), (255, 255, 255))
        self.wait_until(lambda: similar(self.shot(window).at(corner[0] + 5, corner[1] + 5),
                                        failed, 3), "the board in its failed look")

        # A second failure joins the open warning.
        self.choose(window, drop_downs[1], last=True)  # Ferra
        self.wait_until(lambda: self.geometry(warning)[3] > height, "a second line")
        self.assertEqual([w for w in self.visible_windows() if w != window], [warning])
        self.assertEqual(self.close(program, window), 0)
        line = "❌ 保存失败: 保存失败: 配置保存失败：Is a directory"
        self.assertEqual(self.stderr.splitlines(), [line, line], "standard error keeps its lines")

    BROKEN = b'theme = "Ferra"\ngrid_size = [\n\xff\x00 not a settings file\r\n'

    def start_broken(self):
        """Starts the program on a settings file it cannot read; returns it and its dialog."""
        self.config_file().parent.mkdir(parents=True)
        self.config_file().write_bytes(self.BROKEN)
        program = self.launch()
        dialog = self.tool_output("xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                  str(program.pid)).split()[0]
        props = self.tool_output("xprop", "-id", dialog, "_NET_WM_NAME")
        self.assertIn('"米沃拉   1.0.2   注意力训练工具"', props)
        return program, dialog

    def dialog_buttons(self, dialog):
        """The centres of the dialog's two buttons in the standard look, "退出" and then
        "备份并重新开始", told apart by their widths."""
        self.pointer_away(dialog, x=5)  # no button hovered
        boxes = self.wait_until(
            lambda: len(b := [b for b in self.shot(dialog).areas(rgb("#223249"))
                              if b[2] > 30 and b[3] > 15]) == 2 and b,
            "two buttons, neither hovered")
        quit_box, afresh_box = sorted(boxes, key=lambda b: b[2])
        return [(x + w // 2, y + h // 2) for x, y, w, h in (quit_box, afresh_box)]

    def test_a_broken_settings_file_asks_and_quits_by_default(self):
        self.config_file().parent.mkdir(parents=True)
        self.config_file().write_bytes(self.BROKEN)
        # Where no one can answer, the program stops as it always did: one line, status 1.
        unasked = subprocess.run([PROGRAM], cwd=ASSETS,
                                 env=self.env | {"QT_QPA_PLATFORM": "offscreen"},
                                 capture_output=True, text=True, timeout=20)
        self.assertEqual(unasked.returncode, 1)
        self.assertEqual(len(unasked.stderr.splitlines()), 1, unasked.stderr)
        self.config_file().unlink()
        self.config_file().parent.rmdir()

        for how in ("Escape", "Return", "close", "click"):
            with self.subTest(how):
                program, dialog = self.start_broken()
                if how == "close":
                    subprocess.run([X11_TOOL, "close", dialog], env=self.env, check=True)
                elif how == "click":
                    self.click(dialog, *self.dialog_buttons(dialog)[0])
                else:
                    subprocess.run(["xdotool", "mousemove", "--window", dialog, "5", "5", "key",
                                    how], env=self.env, check=True)
                out, err = program.communicate(timeout=10)
                self.assertEqual(program.returncode, 1)
                self.assertEqual(err, unasked.stderr, "the same line on standard error")
                self.assertEqual(self.config_file().read_bytes(), self.BROKEN)
                self.assertEqual(sorted(p.name for p in self.config_file().parent.iterdir()),
                                 ["config.toml"], "no backup")
                self.config_file().unlink()
                self.config_file().parent.rmdir()

    def test_backing_up_a_broken_settings_file_starts_afresh(self):
        program, dialog = self.start_broken()
        self.click(dialog, *self.dialog_buttons(dialog)[1])
        window = self.wait_until(
            lambda: (shown := self.visible_windows()) and dialog not in shown and shown[0],
            "the game's window to open")
        self.assertIn("Geometry: 500x600", self.tool_output("xdotool", "getwindowgeometry", window))
        self.assertEqual(self.shot(window).at(2, 2), rgb("#181616"), "the default theme")
        backups = list(self.config_file().parent.glob("config.toml.bak-*"))
        self.assertEqual(len(backups), 1, backups)
        self.assertRegex(backups[0].name, r"^config\.toml\.bak-\d{8}-\d{6}$")
        self.assertEqual(backups[0].read_bytes(), self.BROKEN, "byte for byte")
        self.assertFalse(self.config_file().exists(), "started as on a first run")
        self.assertEqual(self.close(program, window), 0)
        self.assertIn(f"the config file was moved to {backups[0]}", self.stdout)

    def test_the_toolkit_takes_no_options_from_the_command_line(self):
        program, window = self.start()
        plain = self.lists(window)
        self.assertEqual(self.close(program, window), 0)
        program, window = self.start("-reverse", "-qwindowgeometry", "300x200+40+40", "-platform",
                                     "offscreen", "-style", "Windows")
        self.assertIn("Geometry: 500x600", self.tool_output("xdotool", "getwindowgeometry", window))
        self.assertEqual(self.lists(window), plain, "not mirrored")
        self.assertEqual(self.close(program, window), 0)

        # The toolkit's environment still works: the window goes to the offscreen platform, not
        # the X server. Its painting log tells when the first frame is out.
        program = self.launch(env=self.env | {"QT_QPA_PLATFORM": "offscreen",
                                              "QT_LOGGING_RULES": "qt.widgets.painting=true"})
        for line in program.stderr:
            if line.startswith("qt.widgets.painting: Flushing"):
                break
        else:
            self.fail("the program ended before it drew a frame")
        self.assertIsNone(program.poll())
        self.assertEqual(self.visible_windows(), [])
        program.terminate()
        program.communicate(timeout=10)
        self.assertEqual(program.returncode, 0)

    def test_no_display_is_one_error_line(self):
        for display in ({}, {"DISPLAY": ":4095"}):
            env = {k: v for k, v in self.env.items() if k != "DISPLAY"} | display
            run = subprocess.run([PROGRAM], cwd=ASSETS, env=env, capture_output=True, text=True,
                                 timeout=20)
            assert_one_error_line(self, run)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
