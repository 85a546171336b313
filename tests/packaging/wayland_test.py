"""The program as a native Wayland client of a headless weston started here, read from the
protocol log that libwayland writes with WAYLAND_DEBUG=1."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from sessions import assert_one_error_line  # noqa: E402

PROGRAM = Path(sys.argv[1]).resolve()
TITLE = f"米沃拉   {sys.argv[2]}   注意力训练工具"
NULL_ALSA = 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n'


class WaylandSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        cls.runtime = Path(cls.temp.name) / "runtime"
        cls.runtime.mkdir(mode=0o700)
        cls.socket = f"mivora-test-{os.getpid()}"
        cls.weston_log = Path(cls.temp.name) / "weston.log"
        with open(cls.weston_log, "w") as log:
            cls.weston = subprocess.Popen(
                ["weston", "--backend=headless-backend.so", f"--socket={cls.socket}",
                 "--idle-time=0", "--no-config"],
                env={"PATH": os.environ["PATH"], "XDG_RUNTIME_DIR": str(cls.runtime)},
                stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while not (cls.runtime / cls.socket).exists():
            if cls.weston.poll() is not None or time.monotonic() > deadline:
                cls.tearDownClass()
                raise RuntimeError("weston did not start:\n" + cls.weston_log.read_text())
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        if cls.weston.poll() is None:
            cls.weston.terminate()
            try:
                cls.weston.wait(timeout=10)
            except subprocess.TimeoutExpired:
                cls.weston.kill()
                cls.weston.wait()
        cls.temp.cleanup()

    def setUp(self):
        home = tempfile.TemporaryDirectory()
        self.addCleanup(home.cleanup)
        self.home = Path(home.name)
        (self.home / "asound.conf").write_text(NULL_ALSA)
        # No DISPLAY and no QT_QPA_PLATFORM: Qt chooses the platform itself.
        self.env = {"PATH": os.environ["PATH"], "XDG_RUNTIME_DIR": str(self.runtime),
                    "WAYLAND_DISPLAY": self.socket, "WAYLAND_DEBUG": "1",
                    "XDG_CONFIG_HOME": str(self.home), "HOME": str(self.home),
                    "ALSA_CONFIG_PATH": str(self.home / "asound.conf"), "LC_ALL": "C.UTF-8"}

    def run_until_drawn(self, env):
        """Starts the program, waits for its first frame, ends it with SIGTERM; returns the
        exit status and the protocol log."""
        log_path = self.home / "wayland.log"
        with open(log_path, "w") as log:
            program = subprocess.Popen([PROGRAM], cwd=self.home, env=env,
                                       stdout=subprocess.DEVNULL, stderr=log)
        self.addCleanup(lambda: program.poll() is None and program.kill())
        drawn = re.compile(r"-> wl_surface@\d+\.attach\(wl_buffer@")
        deadline = time.monotonic() + 20
        while not drawn.search(log_path.read_text(errors="replace")):
            if program.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        program.send_signal(signal.SIGTERM)
        status = program.wait(timeout=10)
        return status, log_path.read_text(errors="replace")

    def check_native_window(self, status, log):
        self.assertRegex(log, r'-> xdg_toplevel@\d+\.set_app_id\("mivora"\)')
        self.assertIn(f'.set_title("{TITLE}")', log)
        self.assertRegex(log, r"-> xdg_toplevel@\d+\.set_title")
        self.assertRegex(log, r"-> wl_surface@\d+\.attach\(wl_buffer@", "a frame was drawn")
        self.assertEqual(status, 0, log[-2000:])

    def test_native_client_without_x11(self):
        self.check_native_window(*self.run_until_drawn(self.env))

    def test_native_in_a_session_that_also_offers_x11(self):
        # As in a desktop's Wayland session, where DISPLAY names Xwayland; here it names no
        # server at all, so the window can only have come through Wayland.
        env = self.env | {"DISPLAY": ":4095", "XDG_SESSION_TYPE": "wayland"}
        self.check_native_window(*self.run_until_drawn(env))

    def test_no_compositor_is_one_error_line(self):
        env = self.env | {"WAYLAND_DISPLAY": "mivora-no-such-socket"}
        del env["WAYLAND_DEBUG"]
        run = subprocess.run([PROGRAM], cwd=self.home, env=env, capture_output=True, text=True,
                             timeout=20)
        assert_one_error_line(self, run)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
