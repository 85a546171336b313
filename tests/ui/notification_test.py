"""The real program under Xvfb: failed saves told through a desktop notification service of the
test's own on a private session bus, or, without one or when it never answers, in a warning beside
the window; and saves on a file system that refuses locks as NFS does (flock() replaced by a
preloaded library)."""
import json
import queue
import subprocess
import sys
import threading
import tomllib
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from program_session import DEADLINE, Glyphs, ProgramSession  # noqa: E402
from sessions import stop  # noqa: E402

PROGRAM, SERVICE, FILE_SYSTEM_FAULTS, X11_TOOL, ASSETS, RENDER_TEXT = (
    Path(p) for p in sys.argv[1:7])

FAILURE = "❌ 保存失败: 保存失败: 配置保存失败：Is a directory"
# What becomes of a change whose save failed, told to the player below the cause.
KEPT = "更改已保留，会在下次保存成功时一并写入，关闭窗口时也会再试一次。"
NOTICE = "配置保存失败：Is a directory\n" + KEPT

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


class Session(ProgramSession):
    program, x11_tool, assets = PROGRAM, X11_TOOL, ASSETS
    screen = "1280x800x24"  # room beside the 500 × 600 window for a warning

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

    def close_cleanly(self, program, window):
        """Closes the window; returns the program's standard error lines."""
        self.assertEqual(self.close(program, window), 0)
        return self.stderr.splitlines()

    def fail_a_save(self, window):
        """A folder where the settings file should be, then a theme chosen: that save fails.
        Returns where the two lists stand."""
        self.config_file().mkdir(parents=True)
        drop_downs = self.lists(window)
        self.choose(window, drop_downs[1])
        return drop_downs


class FailedSaves(Session):
    def assert_a_dialog_without_focus(self, warning, window):
        """The warning is a dialog of the game's window that takes no keys."""
        props = self.tool_output("xprop", "-id", warning, "WM_TRANSIENT_FOR",
                                 "_NET_WM_WINDOW_TYPE", "WM_HINTS")
        self.assertIn(f"window id # {int(window):#x}", props)
        self.assertIn("_NET_WM_WINDOW_TYPE_DIALOG", props)
        self.assertIn("Client accepts input or input focus: False", props)

    def test_a_failed_save_reaches_the_notification_service(self):
        self.start_bus()
        calls = self.start_service("body", "actions")
        program, window = self.start()
        # The program reaches the bus for its first failure, however soon after the start that
        # comes, and the failure waits for it: it goes to the service, never to the warning.
        drop_downs = self.fail_a_save(window)
        call = json.loads(calls.get(timeout=DEADLINE))
        # Headed by the game's name as a player reads it, with the cause said once.
        self.assertEqual(call["app_name"], "米沃拉")
        self.assertEqual(call["app_icon"], "mivora")
        self.assertEqual(call["summary"], "米沃拉：保存失败")
        self.assertEqual(call["body"], NOTICE)
        self.assertEqual(call["replaces_id"], 0)
        self.assertEqual(call["hints"]["desktop-entry"], "mivora")

        # The next failure replaces that notification (it is sent only once the service's answer
        # to the one before is in, however soon it comes). The lists stand where they stood.
        self.choose(window, drop_downs[0])
        call = json.loads(calls.get(timeout=DEADLINE))
        self.assertEqual(call["body"], NOTICE)
        self.assertEqual(call["replaces_id"], 1)
        # A third, sent with the id the service gave the second: by then the program has taken
        # that answer as the notification shown, and has opened no warning for it.
        self.choose(window, drop_downs[0], last=True)
        call = json.loads(calls.get(timeout=DEADLINE))
        self.assertEqual(call["replaces_id"], 2)
        self.assertEqual(self.visible_windows(), [window], "no warning window")
        # The fourth is the changes' last try as the window closes, the folder still there.
        self.assertEqual(self.close_cleanly(program, window), [FAILURE] * 4,
                         "standard error keeps its lines")

    def warning_lines(self, warning):
        """How many failure lines the warning shows."""
        shape = Glyphs(RENDER_TEXT, self.glyph_folder()).ink("保存失败", 16)
        return len(self.shot(warning).text_rows(shape, (0, 0, 0), (255, 255, 255)))

    def glyph_folder(self):
        folder = Path(self.home.name) / "glyphs"
        folder.mkdir(exist_ok=True)
        return folder

    def test_a_service_that_never_answers_leaves_the_failures_to_the_warning(self):
        self.start_bus()
        calls = self.start_service("--never-answer")
        program, window = self.start()
        drop_downs = self.fail_a_save(window)
        self.assertEqual(json.loads(calls.get(timeout=DEADLINE)),
                         {"unanswered": "GetCapabilities"})
        # While the service holds the call the game goes on: a list opens and takes a choice,
        # and that failure too is told, whether it comes before the warning or after.
        self.choose(window, drop_downs[0])
        # The warning opens once the program stops waiting for the answer, and shows both.
        warning = self.other_window(window)
        self.assert_a_dialog_without_focus(warning, window)
        self.wait_until(lambda: self.warning_lines(warning) == 2, "both failures in the warning")
        # Quitting waits for nothing on the bus: the window closes and the program ends.
        self.assertEqual(self.close_cleanly(program, window), [FAILURE] * 3)

    def test_quitting_while_the_service_holds_the_call(self):
        self.start_bus()
        calls = self.start_service("--never-answer")
        program, window = self.start()
        self.fail_a_save(window)
        self.assertEqual(json.loads(calls.get(timeout=DEADLINE)),
                         {"unanswered": "GetCapabilities"})
        # Closed while the program still waits for the answer: it ends without it, status 0, the
        # failure and the changes' last try on standard error.
        self.assertEqual(self.close_cleanly(program, window), [FAILURE] * 2)

    def test_a_service_that_reads_markup_gets_the_line_escaped(self):
        # A settings folder whose path reads as markup, and a stored file that stops parsing
        # while the game runs: the failure line names that path.
        self.env["XDG_CONFIG_HOME"] = str(Path(self.home.name) / "R&D <x>")
        self.start_bus()
        for capabilities in (["body"], ["body", "body-markup"]):
            with self.subTest(capabilities):
                calls = self.start_service(*capabilities)
                program, window = self.start()
                drop_downs = self.lists(window)
                config = Path(self.env["XDG_CONFIG_HOME"]) / "mivora" / "config.toml"
                config.write_text("theme = [\n")
                self.choose(window, drop_downs[1])
                call = json.loads(calls.get(timeout=DEADLINE))
                errors = self.close_cleanly(program, window)
                # The theme's save, and its last try as the window closes.
                self.assertEqual(len(errors), 2, errors)
                self.assertEqual(errors[0], errors[1])
                self.assertIn("R&D <x>", errors[0])
                cause = errors[0].removeprefix("❌ 保存失败: 保存失败: ")
                self.assertNotIn("保存失败", cause)
                body = cause + "\n" + KEPT
                escaped = (body.replace("&", "&amp;").replace("<", "&lt;")
                           .replace(">", "&gt;").replace('"', "&quot;"))
                self.assertEqual(call["body"],
                                 escaped if "body-markup" in capabilities else body)
                config.unlink()
                self.stop_service()

    def test_without_a_service_the_warning_stands_beside_the_window(self):
        self.start_bus()  # a bus, but nothing on it takes notifications
        program, window = self.start()
        drop_downs = self.fail_a_save(window)
        warning = self.other_window(window)
        self.assert_a_dialog_without_focus(warning, window)
        # It covers no cell of the board: not even the window holding it.
        board, placed = self.geometry(window), self.geometry(warning)
        self.assertFalse(overlap(board, placed), f"window {board}, warning {placed}")
        self.assertNotEqual(self.tool_output("xdotool", "getwindowfocus").strip(), warning)
        # Once the failed change is saved with the next one, the warning goes.
        self.config_file().rmdir()
        self.choose(window, drop_downs[0])
        self.wait_until(lambda: warning not in self.visible_windows(), "the warning to close")
        saved = self.stored()
        self.assertEqual((saved["theme"], saved["grid_size"]), ("Light", "Size3x3"))
        self.assertEqual(self.close_cleanly(program, window), [FAILURE])

    def test_the_notification_is_withdrawn_once_the_change_is_saved(self):
        self.start_bus()
        calls = self.start_service("body")
        program, window = self.start()
        drop_downs = self.fail_a_save(window)
        self.assertEqual(json.loads(calls.get(timeout=DEADLINE))["body"], NOTICE)
        # The next save succeeds, carrying the failed one's change: the notification is closed.
        self.config_file().rmdir()
        self.choose(window, drop_downs[0])
        self.assertEqual(json.loads(calls.get(timeout=DEADLINE)), {"closed": 1})
        saved = self.stored()
        self.assertEqual((saved["theme"], saved["grid_size"]), ("Light", "Size3x3"))
        self.assertEqual(self.close_cleanly(program, window), [FAILURE])


class LocksRefused(Session):
    def test_two_copies_save_where_the_file_system_refuses_locks(self):
        for how in ("nfs", "ENOLCK"):
            with self.subTest(how):
                self.env["LD_PRELOAD"] = str(FILE_SYSTEM_FAULTS)
                self.env["REFUSED_LOCKS"] = how
                first, first_window = self.start()
                second, second_window = self.start()
                subprocess.run(["xdotool", "windowmove", second_window, "700", "0"],
                               env=self.env, check=True)
                self.wait_until(lambda: self.geometry(second_window)[0] == 700,
                                "the second window moved")
                self.choose(first_window, self.lists(first_window)[0], pid=first.pid)  # 3 × 3
                self.wait_until(lambda: self.config_file().exists(), "the size saved")
                self.choose(second_window, self.lists(second_window)[1])  # Light

                def stored():
                    text = self.config_file().read_text()
                    return text if 'theme = "Light"' in text else None
                saved = tomllib.loads(self.wait_until(stored, "the theme saved"))
                self.assertEqual(saved["grid_size"], "Size3x3", "the first copy's choice kept")
                self.assertEqual(self.close_cleanly(first, first_window), [])
                self.assertEqual(self.close_cleanly(second, second_window), [])
                self.config_file().unlink()
                self.config_file().with_name("config.toml.lock").unlink(missing_ok=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
