"""The real program on a real GNOME Shell 43, headless on a virtual monitor, with a private
runtime folder, a private session bus and a private system bus. Screenshots come through
org.gnome.Shell.Screenshot, the pointer and keys through org.gnome.Mutter.RemoteDesktop, and the
notification from the shell's own service, read off the session bus."""
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from program_session import DEADLINE, NULL_ALSA, Shot  # noqa: E402
from sessions import settings_text  # noqa: E402
from title_bar import BACKGROUND, ENTRY_HEIGHT, THEMES, Window, oklab_lightness  # noqa: E402

PROGRAM, ASSETS = (Path(p) for p in sys.argv[1:3])
HERE = Path(__file__).resolve().parent
SCREEN = (1280, 1024)
ESCAPE = 0xFF1B
WALLPAPER = (2, 60, 136)  # where the shell finds no picture for its default background

SYSTEM_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def bus(config_args, env):
    """A dbus-daemon of the test's own; returns it and its address."""
    daemon = subprocess.Popen(["dbus-daemon", *config_args, "--nofork", "--print-address=1"],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return daemon, daemon.stdout.readline().strip()


class GnomeShell(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        root = Path(cls.temp.name)
        runtime, home, system = root / "runtime", root / "home", root / "system-bus"
        for folder in (runtime, home, system):
            folder.mkdir(mode=0o700)
        (system / "bus.conf").write_text(SYSTEM_BUS.format(dir=system))
        base = {"PATH": os.environ["PATH"], "XDG_RUNTIME_DIR": str(runtime), "HOME": str(home),
                "LC_ALL": "C.UTF-8"}
        cls.started = []
        system_bus, system_address = bus([f"--config-file={system / 'bus.conf'}"], base)
        session_bus, session_address = bus(["--session"], base)
        cls.started += [system_bus, session_bus]
        cls.base_env = base | {"DBUS_SESSION_BUS_ADDRESS": session_address,
                               "DBUS_SYSTEM_BUS_ADDRESS": system_address}
        cls.socket = f"mivora-gnome-{os.getpid()}"
        cls.shell_log = root / "shell.log"
        with open(cls.shell_log, "w") as log:
            cls.started.append(subprocess.Popen(
                ["gnome-shell", "--headless", "--wayland", "--no-x11",
                 f"--wayland-display={cls.socket}", "--virtual-monitor",
                 "{}x{}".format(*SCREEN)],
                env=cls.base_env, stdout=log, stderr=subprocess.STDOUT))
        cls.shot_path = root / "shot.ppm"
        deadline = time.monotonic() + 60  # the shell's first start compiles its caches
        while not cls.take_shot():
            if cls.started[-1].poll() is not None or time.monotonic() > deadline:
                log = cls.shell_log.read_text()
                cls.tearDownClass()
                raise RuntimeError("gnome-shell did not start:\n" + log[-3000:])
            time.sleep(0.1)
        # The shell opens on its overview; Escape leaves it for the desktop: a black top bar
        # over the wallpaper, with no dash below.
        leave = subprocess.Popen(["gjs", HERE / "remote_input.js"], env=cls.base_env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while not cls.on_the_desktop(cls.take_shot()):
            if time.monotonic() > deadline:
                leave.communicate("")
                cls.tearDownClass()
                raise RuntimeError("the shell stayed in its overview")
            leave.stdin.write(f"key {ESCAPE}\n")
            leave.stdin.flush()
            leave.stdout.readline()
            time.sleep(0.2)
        leave.communicate("")

    @staticmethod
    def on_the_desktop(shot):
        return shot and shot.at(400, 3) == (0, 0, 0) and shot.at(640, 1000) == WALLPAPER

    @classmethod
    def tearDownClass(cls):
        for process in reversed(cls.started):
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=DEADLINE)
        cls.temp.cleanup()

    @classmethod
    def take_shot(cls):
        """A screenshot of the whole screen, or None while the shell takes none."""
        taken = subprocess.run(["gjs", HERE / "shell_screenshot.js", cls.shot_path],
                               env=cls.base_env, capture_output=True, timeout=60)
        return Shot(cls.shot_path) if taken.returncode == 0 else None

    def do(self, *commands):
        for command in commands:
            self.input.stdin.write(command + "\n")
            self.input.stdin.flush()
            self.assertEqual(self.input.stdout.readline().strip(), "ok", command)

    def setUp(self):
        # A remote desktop session of each test's own: one made as the shell starts may get
        # no pointer.
        self.input = subprocess.Popen(["gjs", HERE / "remote_input.js"], env=self.base_env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (self.input.stdin.close(), self.input.wait(timeout=DEADLINE)))
        home = tempfile.TemporaryDirectory()
        self.addCleanup(home.cleanup)
        self.home = Path(home.name)
        (self.home / "asound.conf").write_text(NULL_ALSA)
        self.env = self.base_env | {"WAYLAND_DISPLAY": self.socket, "HOME": str(self.home),
                                    "XDG_CONFIG_HOME": str(self.home),
                                    "ALSA_CONFIG_PATH": str(self.home / "asound.conf")}

    def wait_for(self, check, what):
        deadline = time.monotonic() + DEADLINE
        while True:
            shot = self.take_shot()
            if shot and (result := check(shot)):
                return result, shot
            if time.monotonic() > deadline:
                self.fail(f"waited {DEADLINE} s for {what}")
            time.sleep(0.05)

    def start(self, theme="KanagawaDragon", stored=False):
        """Starts the program on `theme`; checks the title bar in the first screenshot that shows
        the board; returns the program and where its window stands."""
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
        # The shell may still be placing the window: on once two screenshots agree.
        shots = [shot]
        self.wait_for(lambda shot: shots.append(shot) or shots[-2].pixels == shot.pixels,
                      "the screen to settle")
        return program, window

    def assert_bar_of(self, theme, colour, when):
        lightness = oklab_lightness(colour)
        self.assertEqual(lightness >= 0.6, theme == "Light",
                         f"{theme} {when}: title bar {colour}, Oklab L {lightness:.3f}")

    def choose(self, window, current, theme):
        """Chooses `theme` from the theme list as a player may: pressed on the list, dragged to
        the entry in its menu once the menu shows, released there."""
        x, y = window.theme_list()
        entry = (x - 60, y + 3 + (THEMES.index(theme) - THEMES.index(current)) * ENTRY_HEIGHT)
        # The menu spans the list's width, over whatever stood there.
        def across(shot):
            return [shot.at(x + dx, entry[1]) for dx in range(-110, 110, 4)]
        before = across(self.take_shot())
        self.do("corner", f"by {x - SCREEN[0]} {y - SCREEN[1]}")
        # The shell hands the pointer to the window under it as it next paints its screen, which
        # a screenshot makes it do: only then does the press reach the list.
        self.take_shot()
        self.do("down")
        self.wait_for(lambda shot: across(shot) != before, "the list's menu")
        dy = entry[1] - y
        self.do(f"by -30 {dy // 2}", f"by -30 {dy - dy // 2}", "up")

    def switch(self, window, current, theme):
        self.choose(window, current, theme)
        _, shot = self.wait_for(lambda shot: window.background(shot) == BACKGROUND[theme],
                                f"the window in {theme}")
        self.assert_bar_of(theme, window.bar_colour(shot), "in the first frame after the switch")

    def test_the_title_bar_follows_the_theme_both_ways(self):
        _, window = self.start()
        self.switch(window, "KanagawaDragon", "Light")
        self.switch(window, "Light", "Ferra")

    def test_a_light_start_and_a_switch_to_dark(self):
        _, window = self.start("Light", stored=True)
        self.switch(window, "Light", "CatppuccinMocha")

    def test_a_failed_save_is_told_by_the_shell_in_a_players_words(self):
        monitor = subprocess.Popen(
            ["dbus-monitor", "--session",
             "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
             "type='method_return',sender='org.freedesktop.Notifications'"],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (monitor.terminate(), monitor.communicate()))
        program, window = self.start()
        (self.home / "mivora" / "config.toml").mkdir(parents=True)
        self.choose(window, "KanagawaDragon", "Light")
        # The call, and the shell's answer: the id of the notification it shows.
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in monitor.stdout],
                         daemon=True).start()
        call = ""
        while not re.search(r"member=Notify.*method return[^\n]*\n\s+uint32 [1-9]", call, re.S):
            try:
                call += lines.get(timeout=DEADLINE)
            except queue.Empty:
                self.fail("no notification shown:\n" + call)
        self.assertIn('string "米沃拉"\n   uint32 0\n   string "mivora"\n'
                      '   string "米沃拉：保存失败"\n'
                      '   string "配置保存失败：Is a directory\n'
                      '更改已保留，会在下次保存成功时一并写入，关闭窗口时也会再试一次。"', call)
        self.assertRegex(call, r'string "desktop-entry"\s+variant\s+string "mivora"')

if __name__ == "__main__":
    if not shutil.which("gnome-shell"):
        print("gnome-shell is not installed")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
