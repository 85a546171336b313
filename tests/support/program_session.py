"""The real program driven from outside as a player would, on a private X server: what the window
tests share. Each test runs in a home folder of its own, with sound going nowhere."""
import os
import subprocess
import tempfile
import time
import tomllib
from pathlib import Path

from sessions import WithXServer

NULL_ALSA = 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n'
DEADLINE = 20  # seconds for anything a test waits to see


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
        return max((alike for alike, _, _ in self.likenesses(shape, ink, paper)), default=0.0)

    def text_rows(self, shape, ink, paper):
        """The tops of the rows in which the ink shape appears, once each however often."""
        tops = sorted({top for alike, _, top in self.likenesses(shape, ink, paper) if alike > 0.8})
        return [top for i, top in enumerate(tops) if i == 0 or top - tops[i - 1] > 2]

    def likenesses(self, shape, ink, paper):
        """(likeness, left, top) of the ink shape placed at each spot where it could start."""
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
                yield shared / (len(shape) + window - shared), left, top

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


def normalised(points):
    if not points:
        return frozenset()
    x0, y0 = min(x for x, _ in points), min(y for _, y in points)
    return frozenset((x - x0, y - y0) for x, y in points)



class Glyphs:
    """Texts drawn as the program draws them, as sets of ink pixels relative to their top-left,
    by the test program `render_text`."""

    def __init__(self, render_text, folder):
        self.render_text = render_text
        self.folder = Path(folder)

    def ink(self, text, size):
        path = self.folder / f"glyph-{size}-{len(list(self.folder.iterdir()))}.pgm"
        subprocess.run([self.render_text, str(size), text, path], check=True, capture_output=True)
        data = path.read_bytes()
        header, _, pixels = data.partition(b"\n255\n")
        width, _ = map(int, header.split()[1:3])
        points = {(i % width, i // width) for i, v in enumerate(pixels) if v < 128}
        return normalised(points)


class ProgramSession(WithXServer):
    """Runs `program` (from the folder `assets`); `x11_tool` takes screenshots and closes windows.
    The test scripts set the three from their command lines."""
    program = assets = x11_tool = None

    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        # Last of the clean-ups, after the programs and services the test started have ended.
        self.addCleanup(self.home.cleanup)
        alsa = Path(self.home.name) / "asound.conf"
        alsa.write_text(NULL_ALSA)
        self.env = {"PATH": os.environ["PATH"], "DISPLAY": self.display,
                    "XDG_CONFIG_HOME": self.home.name, "ALSA_CONFIG_PATH": str(alsa),
                    "HOME": self.home.name, "LC_ALL": "C.UTF-8"}

    def start(self, *arguments, env=None):
        """Starts a copy of the program; returns it and its window, once mapped."""
        program = self.launch(*arguments, env=env)
        # By process: a window of the previous run may linger a moment after that run ended.
        window = self.tool_output("xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                  str(program.pid))
        return program, window.split()[0]

    def launch(self, *arguments, env=None):
        program = subprocess.Popen([self.program, *arguments], cwd=self.assets,
                                   env=env or self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        def stop():
            if program.poll() is None:
                program.kill()
            program.communicate()
        self.addCleanup(stop)
        self.pid = program.pid
        return program

    def visible_windows(self, pid=None):
        """The program's mapped windows: the copy started last, or the one of `pid`."""
        found = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(pid or self.pid)], env=self.env,
            capture_output=True, text=True, timeout=60)
        return found.stdout.split()

    def wait_until(self, check, what, timeout=DEADLINE):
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

    def other_window(self, *known, pid=None):
        """The one visible window of the program besides the `known` ones, waited for."""
        others = self.wait_until(lambda: [w for w in self.visible_windows(pid) if w not in known],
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
        subprocess.run([self.x11_tool, "shot", window, path], env=self.env, check=True)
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
        subprocess.run([self.x11_tool, "close", window], env=self.env, check=True)
        self.stdout, self.stderr = program.communicate(timeout=DEADLINE)
        return program.returncode

    def pointer_away(self, window, x=250):
        """Moves the pointer to the top of the window, so that no control shows its hovered look
        once the program has seen the move (callers wait for the look they expect)."""
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), "5"], env=self.env,
                       check=True)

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

    def choose(self, window, drop_down, last=False, pid=None):
        """Opens a drop-down list with a click and clicks its first (or last) option."""
        shown = self.visible_windows(pid)
        self.click(window, *drop_down)
        menu = self.other_window(window, *shown, pid=pid)
        _, _, width, height = self.settled_geometry(menu)
        x, y = width // 2, height - 10 if last else 10
        # A list takes a click on the entry already chosen only once the pointer has moved over
        # the open menu.
        subprocess.run(["xdotool", "mousemove", "--window", menu, str(x - 5), str(y)],
                       env=self.env, check=True)
        self.click(menu, x, y)
        # The choice is handled as the menu closes.
        self.wait_until(lambda: menu not in self.visible_windows(pid),
                        "the list's menu to close")

