"""The real program as a native Wayland client of weston, which, as GNOME does, leaves the title
bar to the client: Qt draws it. Weston runs in a private Xvfb through its X11 backend, which takes
the test's pointer and keys and shows the composited screen, title bars included, to screenshots.
The title bar must be in the theme's light or dark character in the first frame that shows the
theme, at the start and after every switch, both ways."""
import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from program_session import DEADLINE, NULL_ALSA, Shot  # noqa: E402
from sessions import settings_text, start_xvfb, stop  # noqa: E402
from title_bar import BACKGROUND, ENTRY_HEIGHT, THEMES, Window, oklab_lightness  # noqa: E402

PROGRAM, X11_TOOL, ASSETS = (Path(p) for p in sys.argv[1:4])

SCREEN = (800, 700)


class TitleBar(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        cls.xvfb, cls.display = start_xvfb("{}x{}x24".format(*SCREEN))
        runtime = Path(cls.temp.name) / "runtime"
        runtime.mkdir(mode=0o700)
        cls.socket = f"mivora-weston-{os.getpid()}"
        cls.base_env = {"PATH": os.environ["PATH"], "XDG_RUNTIME_DIR": str(runtime),
                        "LC_ALL": "C.UTF-8"}
        cls.weston_log = Path(cls.temp.name) / "weston.log"
        with open(cls.weston_log, "w") as log:
            cls.weston = subprocess.Popen(
                ["weston", "--backend=x11-backend.so", "--use-pixman", f"--socket={cls.socket}",
                 "--width={}".format(SCREEN[0]), "--height={}".format(SCREEN[1]),
                 "--idle-time=0", "--no-config"],
                env=cls.base_env | {"DISPLAY": cls.display}, stdout=log, stderr=subprocess.STDOUT)
        cls.x_env = {"PATH": os.environ["PATH"], "DISPLAY": cls.display}
        deadline = time.monotonic() + DEADLINE
        while not (runtime / cls.socket).exists() or not cls.output_window():
            if cls.weston.poll() is not None or time.monotonic() > deadline:
                log = cls.weston_log.read_text()
                cls.tearDownClass()
                raise RuntimeError("weston did not start:\n" + log)
            time.sleep(0.05)
        cls.output = cls.output_window()

    @classmethod
    def output_window(cls):
        """Weston's window on the X server, which shows its whole screen."""
        found = subprocess.run(["xdotool", "search", "--class", "^weston"],
                               env=cls.x_env, capture_output=True, text=True)
        return found.stdout.split()[0] if found.stdout.split() else None

    @classmethod
    def tearDownClass(cls):
        for process in (cls.weston, cls.xvfb):
            if process.poll() is None:
                stop(process)
        cls.temp.cleanup()

    def setUp(self):
        home = tempfile.TemporaryDirectory()
        self.addCleanup(home.cleanup)
        self.home = Path(home.name)
        (self.home / "asound.conf").write_text(NULL_ALSA)
        # No DISPLAY: Qt takes its Wayland platform, as on a GNOME session.
        self.env = self.base_env | {"WAYLAND_DISPLAY": self.socket, "HOME": str(self.home),
                                    "XDG_CONFIG_HOME": str(self.home),
                                    "ALSA_CONFIG_PATH": str(self.home / "asound.conf")}
        # Weston moves its pointer by how far the X pointer moved: from a corner, where both
        # stop, the two agree.
        subprocess.run(["xdotool", "mousemove", "0", "0", "mousemove", "0", "0"], env=self.x_env,
                       check=True)

    def shot(self):
        path = self.home / "shot.ppm"
        subprocess.run([X11_TOOL, "shot", self.output, path], env=self.x_env, check=True)
        return Shot(path)

    def wait_for(self, check, what):
        """Screenshots until `check(shot)` gives a true value, which it returns with the shot."""
        deadline = time.monotonic() + DEADLINE
        while True:
            shot = self.shot()
            if result := check(shot):
                return result, shot
            if time.monotonic() > deadline:
                self.fail(f"waited {DEADLINE} s for {what}")
            time.sleep(0.02)

    def start(self, theme="KanagawaDragon", stored=False):
        """Starts the program on `theme` (stored in its settings, or its default); checks the
        title bar in the first frame that shows the board; returns where the window stands."""
        if stored:
            folder = self.home / "mivora"
            folder.mkdir()
            (folder / "config.toml").write_text(settings_text(ASSETS / "sound", theme))
        program = subprocess.Popen([PROGRAM], cwd=ASSETS, env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

        def end():
            if program.poll() is None:
                program.terminate()
            program.communicate(timeout=DEADLINE)
        self.addCleanup(end)

        def board(shot):
            try:
                return Window(shot, theme)
            except LookupError:
                return None
        window, shot = self.wait_for(board, "the window's board")
        self.assert_bar_of(theme, window.bar_colour(shot), "in the first frame")
        return window

    def assert_bar_of(self, theme, colour, when):
        lightness = oklab_lightness(colour)
        self.assertEqual(lightness >= 0.6, theme == "Light",
                         f"{theme} {when}: title bar {colour}, Oklab L {lightness:.3f}")

    def move_pointer(self, x, y):
        # Two moves: the program takes a click on a list's entry once the pointer moved over it.
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "mousemove", str(x + 1), str(y)],
                       env=self.x_env, check=True)

    def switch(self, window, current, theme):
        """Chooses `theme` from the theme list, whose open menu shows the entry of `current` over
        the list; checks the title bar in the first frame that shows the new theme."""
        x, y = window.theme_list()
        entry = (x - 60, y + 3 + (THEMES.index(theme) - THEMES.index(current)) * ENTRY_HEIGHT)
        # The menu spans the list's width, over whatever stood there.
        def across(shot):
            return [shot.at(x + dx, entry[1]) for dx in range(-110, 110, 4)]
        before = across(self.shot())
        self.move_pointer(x, y)
        subprocess.run(["xdotool", "click", "1"], env=self.x_env, check=True)
        self.wait_for(lambda shot: across(shot) != before, "the list's menu")
        self.move_pointer(*entry)
        subprocess.run(["xdotool", "click", "1"], env=self.x_env, check=True)
        _, shot = self.wait_for(lambda shot: window.background(shot) == BACKGROUND[theme],
                                f"the window in {theme}")
        self.assert_bar_of(theme, window.bar_colour(shot), "in the first frame after the switch")

    def test_switches_both_ways_from_a_dark_start(self):
        window = self.start()
        current = "KanagawaDragon"
        # Dark to light, to dark, between the dark ones, and from the last back to light.
        for theme in ["Light", "KanagawaDragon", "CatppuccinMocha", "Ferra", "Light"]:
            self.switch(window, current, theme)
            current = theme

    def test_a_light_start_and_a_switch_to_dark(self):
        window = self.start("Light", stored=True)
        self.switch(window, "Light", "Ferra")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
