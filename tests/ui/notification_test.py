"""The real program under Xvfb: failed saves told through a desktop notification service of the
test's own on a private session bus, or, without one, in a warning beside the window; and saves
on a file system that refuses locks as NFS does (flock() replaced by a preloaded library)."""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from sessions import start_xvfb, stop  # noqa: E402

PROGRAM, SERVICE, REFUSED_LOCKS, X11_TOOL, ASSETS = (Path(p) for p in sys.argv[1:6])

NULL_ALSA = 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n'
FAILURE = "❌ 保存失败: 保存失败: 配置保存失败：Is a directory"
DEADLINE = 20  # seconds for anything the tests wait on

# A session bus of the test's own: no activatable services, so only what the test starts answers.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def blend(top, bottom, alpha):
    return tuple(round(b + (t - b) * alpha) for t, b in zip(top, bottom))


def similar(a, b, tolerance=2):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def lines_of(stream):
    """A queue that receives the lines of `stream` as they come."""
    lines = queue.Queue()

    def pump():
        for line in stream:
            lines.put(line.rstrip("\n"))
    threading.Thread(target=pump, daemon=True).start()
    return lines


def end(process):
    """Stops a helper the test started and closes its pipe."""
    stop(process)
    if process.stdout:
        process.stdout.close()


def overlap(a, b):
    """Whether two (x, y, width, height) rectangles share a pixel."""
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


class Session(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Room beside the 500 × 600 window for a warning.
        cls.xvfb, cls.display = start_xvfb("1280x800x24")

    @classmethod
    def tearDownClass(cls):
        stop(cls.xvfb)

    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        self.addCleanup(self.home.cleanup)
        alsa = Path(self.home.name) / "asound.conf"
        alsa.write_text(NULL_ALSA)
        self.env = {"PATH": os.environ["PATH"], "DISPLAY": self.display,
                    "XDG_CONFIG_HOME": self.home.name, "ALSA_CONFIG_PATH": str(alsa),
                    "HOME": self.home.name, "LC_ALL": "C.UTF-8"}

    def config_file(self):
        return Path(self.home.name) / "mivora" / "config.toml"

    def start_bus(self):
        """A private session bus; its address goes into the programs' environment."""
        folder = Path(self.home.name) / "bus"
        folder.mkdir()
        config = folder / "bus.conf"
        config.write_text(BUS_CONFIG.format(dir=folder))
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork",
                                "--print-address=1"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(end, bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()

    def start_service(self, *capabilities):
        """The test's notification service; returns the queue of its output lines."""
        service = subprocess.Popen([SERVICE, *capabilities], env=self.env,
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(end, service)
        self.stop_service = lambda: end(service)
        calls = lines_of(service.stdout)
        self.assertEqual(calls.get(timeout=DEADLINE), "ready")
        return calls

    def launch(self, env=None):
        """Starts a copy of the program; returns it and its window, once mapped."""
        program = subprocess.Popen([PROGRAM], cwd=ASSETS, env=env or self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def end():
            if program.poll() is None:
                program.kill()
            program.communicate()
        self.addCleanup(end)
        window = self.tool_output("xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                  str(program.pid)).split()[0]
        return program, window

    def close(self, program, window):
        """Closes the window; returns the program's standard error lines."""
        subprocess.run([X11_TOOL, "close", window], env=self.env, check=True)
        _, err = program.communicate(timeout=DEADLINE)
        self.assertEqual(program.returncode, 0)
        return err.splitlines()

    def tool_output(self, *command):
        return subprocess.run(command, env=self.env, check=True, capture_output=True, text=True,
                              timeout=DEADLINE).stdout

    def wait_for(self, what, check):
        """Polls `check` until it gives something true; fails after the deadline."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            found = check()
            if found:
                return found
            time.sleep(0.05)
        self.fail(f"waited {DEADLINE} s for {what}")

    def visible_windows(self, program):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(program.pid)],
                               env=self.env, capture_output=True, text=True, timeout=DEADLINE)
        return found.stdout.split()

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen."""
        values = dict(line.split("=") for line in
                      self.tool_output("xdotool", "getwindowgeometry", "--shell", window).split())
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def shot(self, window):
        """The window's pixels as a function of (x, y) and its size."""
        path = Path(self.home.name) / "shot.ppm"
        subprocess.run([X11_TOOL, "shot", window, path], env=self.env, check=True)
        data = path.read_bytes()
        header, _, pixels = data.partition(b"\n255\n")
        width, height = map(int, header.split()[1:3])
        return (lambda x, y: tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3])), width, height

    def lists(self, window):
        """Centres of the two drop-down lists, the size list first, found by their borders in the
        default theme, with the pointer away from them."""
        subprocess.run(["xdotool", "mousemove", "1279", "799"], env=self.env, check=True)
        border = blend((0xC5, 0xC9, 0xC5), (0x18, 0x16, 0x16), 0.3)

        def found():
            at, width, height = self.shot(window)
            edges = []  # (y, first x, last x) of long horizontal runs of the border colour
            for y in range(height):
                run = []
                for x in range(width):
                    if similar(at(x, y), border):
                        run.append(x)
                    elif len(run) >= 80:
                        break
                    else:
                        run = []
                if len(run) >= 80:
                    edges.append((y, run[0], run[-1]))
            if len(edges) != 4:  # each list has a top and a bottom edge
                return None
            tops, bottoms = edges[0::2], edges[1::2]
            return [((left + right) // 2, (top + bottom[0]) // 2)
                    for (top, left, right), bottom in zip(tops, bottoms)]
        self.known_lists = self.wait_for("the two lists", found)
        return self.known_lists

    def choose_first(self, program, window, drop_down):
        """Opens a drop-down list with a click and clicks its first option."""
        shown = set(self.visible_windows(program))
        subprocess.run(["xdotool", "mousemove", "--window", window, *map(str, drop_down),
                        "click", "1"], env=self.env, check=True)
        menu = self.wait_for("the list's menu",
                             lambda: [w for w in self.visible_windows(program) if w not in shown])[0]
        subprocess.run(["xdotool", "mousemove", "--window", menu, "20", "10", "click", "1"],
                       env=self.env, check=True)
        self.wait_for("the menu to close", lambda: menu not in self.visible_windows(program))

    def fail_a_save(self, program, window):
        """A folder where the settings file should be, then a theme chosen: that save fails."""
        self.config_file().mkdir(parents=True)
        self.choose_first(program, window, self.lists(window)[1])


class FailedSaves(Session):
    def test_a_failed_save_reaches_the_notification_service(self):
        self.start_bus()
        calls = self.start_service("body", "actions")
        program, window = self.launch()
        self.fail_a_save(program, window)
        call = json.loads(calls.get(timeout=DEADLINE))
        self.assertEqual(call["app_name"], "mivora")
        self.assertEqual(call["app_icon"], "mivora")
        self.assertEqual(call["summary"], "米沃拉：保存失败")
        self.assertEqual(call["body"], FAILURE)
        self.assertEqual(call["replaces_id"], 0)
        self.assertIn("desktop-entry", call["hints"])

        # The next failure replaces that notification. The lists stand where they stood.
        self.choose_first(program, window, self.known_lists[0])
        call = json.loads(calls.get(timeout=DEADLINE))
        self.assertEqual(call["body"], FAILURE)
        self.assertEqual(call["replaces_id"], 1)
        self.assertEqual(self.visible_windows(program), [window], "no warning window")
        self.assertEqual(self.close(program, window), [FAILURE, FAILURE],
                         "standard error keeps its lines")

    def test_a_service_that_reads_markup_gets_the_line_escaped(self):
        # A settings folder whose path reads as markup, and a stored file that stops parsing
        # while the game runs: the failure line names that path.
        self.env["XDG_CONFIG_HOME"] = str(Path(self.home.name) / "R&D <x>")
        self.start_bus()
        for capabilities in (["body"], ["body", "body-markup"]):
            with self.subTest(capabilities):
                calls = self.start_service(*capabilities)
                program, window = self.launch()
                drop_downs = self.lists(window)
                config = Path(self.env["XDG_CONFIG_HOME"]) / "mivora" / "config.toml"
                config.write_text("theme = [\n")
                self.choose_first(program, window, drop_downs[1])
                call = json.loads(calls.get(timeout=DEADLINE))
                errors = self.close(program, window)
                self.assertEqual(len(errors), 1, errors)
                self.assertIn("R&D <x>", errors[0])
                escaped = (errors[0].replace("&", "&amp;").replace("<", "&lt;")
                           .replace(">", "&gt;").replace('"', "&quot;"))
                self.assertEqual(call["body"],
                                 escaped if "body-markup" in capabilities else errors[0])
                config.unlink()
                self.stop_service()

    def test_without_a_service_the_warning_stands_beside_the_window(self):
        self.start_bus()  # a bus, but nothing on it takes notifications
        program, window = self.launch()
        self.fail_a_save(program, window)
        warning = self.wait_for("the warning", lambda: [
            w for w in self.visible_windows(program) if w != window])[0]
        props = self.tool_output("xprop", "-id", warning, "WM_TRANSIENT_FOR",
                                 "_NET_WM_WINDOW_TYPE", "WM_HINTS")
        self.assertIn(f"window id # {int(window):#x}", props)
        self.assertIn("_NET_WM_WINDOW_TYPE_DIALOG", props)
        self.assertIn("Client accepts input or input focus: False", props)
        # It covers no cell of the board: not even the window holding it.
        board, placed = self.geometry(window), self.geometry(warning)
        self.assertFalse(overlap(board, placed), f"window {board}, warning {placed}")
        self.assertNotEqual(self.tool_output("xdotool", "getwindowfocus").strip(), warning)
        self.assertEqual(self.close(program, window), [FAILURE])


class LocksRefused(Session):
    def test_two_copies_save_where_the_file_system_refuses_locks(self):
        for how in ("nfs", "ENOLCK"):
            with self.subTest(how):
                self.env["LD_PRELOAD"] = str(REFUSED_LOCKS)
                self.env["REFUSED_LOCKS"] = how
                first, first_window = self.launch()
                second, second_window = self.launch()
                subprocess.run(["xdotool", "windowmove", second_window, "700", "0"],
                               env=self.env, check=True)
                self.wait_for("the second window moved",
                              lambda: self.geometry(second_window)[0] == 700)
                self.choose_first(first, first_window, self.lists(first_window)[0])  # 3 × 3
                self.wait_for("the size saved", lambda: self.config_file().exists())
                self.choose_first(second, second_window, self.lists(second_window)[1])  # Light

                def stored():
                    text = self.config_file().read_text()
                    return text if 'theme = "Light"' in text else None
                saved = tomllib.loads(self.wait_for("the theme saved", stored))
                self.assertEqual(saved["grid_size"], "Size3x3", "the first copy's choice kept")
                self.assertEqual(self.close(first, first_window), [])
                self.assertEqual(self.close(second, second_window), [])
                self.config_file().unlink()
                self.config_file().with_name("config.toml.lock").unlink(missing_ok=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
