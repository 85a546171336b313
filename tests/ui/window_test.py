"""The real program in a real X server, driven from outside as a player would."""
import os
import signal
import subprocess
import sys
import time
import tomllib
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from program_session import DEADLINE, Glyphs, ProgramSession, blend, rgb, similar  # noqa: E402
from sessions import assert_one_error_line, settings_text  # noqa: E402

PROGRAM, X11_TOOL, ASSETS, RENDER_TEXT = (Path(p) for p in sys.argv[1:5])
VERSION = sys.argv[5]
FILE_SYSTEM_FAULTS = Path(sys.argv[6])


def likeness(a, b):
    """How alike two ink shapes are: shared pixels over all pixels, each anchored at its corner."""
    return len(a & b) / max(1, len(a | b))


class X11Session(ProgramSession):
    program, x11_tool, assets = PROGRAM, X11_TOOL, ASSETS

    def test_window_identity(self):
        program, window = self.start()
        props = self.tool_output("xprop", "-id", window, "_NET_WM_NAME", "WM_CLASS",
                                 "_GTK_THEME_VARIANT", "_NET_WM_ICON", "_KDE_NET_WM_DESKTOP_FILE",
                                 "_GTK_APPLICATION_ID")
        self.assertIn(f'_NET_WM_NAME(UTF8_STRING) = "米沃拉   {VERSION}   注意力训练工具"', props)
        # The desktop entry, named as KWin and mutter look for it, as well as by the class.
        self.assertIn('WM_CLASS(STRING) = "mivora", "mivora"', props)
        self.assertIn('_KDE_NET_WM_DESKTOP_FILE(UTF8_STRING) = "mivora"', props)
        self.assertIn('_GTK_APPLICATION_ID(UTF8_STRING) = "mivora"', props)
        self.assertIn('_GTK_THEME_VARIANT(UTF8_STRING) = "dark"', props)
        # The icon follows the first frame.
        self.wait_until(
            lambda: "Icon (200 x 200)" in self.tool_output("xprop", "-id", window, "_NET_WM_ICON"),
            "the window's icon")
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

    def choose_first(self, window, drop_down):
        self.choose(window, drop_down)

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
        return Glyphs(RENDER_TEXT, self.home.name)

    def play_three_by_three(self, window):
        """Plays a 3 × 3 game to its end."""
        where = self.three_by_three(window)
        for number in range(1, 10):
            self.click(window, *where[number])

    def win_three_by_three(self, window, records=1):
        """Plays a 3 × 3 game to its end, the file then holding `records` 3 × 3 records; returns
        the game's time as the file holds it, as "12.35"."""
        self.play_three_by_three(window)
        return self.newest_time(self.records_on_file(records))

    def records_on_file(self, records, timeout=DEADLINE):
        """Waits until the file holds `records` 3 × 3 records; returns what it holds."""
        # The file is replaced whole, so every reading is a complete file.
        return self.wait_until(
            lambda: (s := self.stored()) and len(s["scores_3x3"]) == records and s,
            f"{records} 3 × 3 records on file", timeout)

    def newest_time(self, stored):
        """The time of the newest record, as "12.35"."""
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

    def with_faults(self, **faults):
        """The environment of a copy whose home folder misbehaves as `faults` say."""
        return self.env | {"LD_PRELOAD": str(FILE_SYSTEM_FAULTS)} | faults

    def in_front(self, program, window):
        """Brings a copy's window to the front; its drop-down menus are looked for from now on."""
        self.pid = program.pid
        subprocess.run(["xdotool", "windowraise", window], env=self.env, check=True)

    def syncs(self, marks):
        return marks.stat().st_size if marks.exists() else 0

    def test_a_copy_on_a_slow_disk_and_a_quick_one_keep_both_records(self):
        # Every sync of the first copy takes three seconds: its save holds the lock that long, and
        # the second copy, taking it for stuck, saves meanwhile.
        marks = Path(self.home.name) / "syncs"
        slow, slow_window = self.start(env=self.with_faults(SLOW_SYNC_MS="3000",
                                                            SYNC_MARKS=str(marks)))
        quick, quick_window = self.start()
        self.in_front(slow, slow_window)
        self.play_three_by_three(slow_window)
        # The size's save, then the record's.
        self.wait_until(lambda: self.syncs(marks) >= 2, "the record's save in its slow sync")
        self.in_front(quick, quick_window)
        self.play_three_by_three(quick_window)
        # Each time the quick copy saves while the slow one syncs, the slow one starts again.
        self.records_on_file(2, timeout=90)
        self.assertEqual(self.close(quick, quick_window), 0)
        self.assertEqual(self.stderr, "")
        self.assertEqual(self.close(slow, slow_window), 0)
        self.assertEqual(self.stderr, "")
        self.assertEqual(len(self.stored()["scores_3x3"]), 2)

    def test_a_copy_stopped_in_the_middle_of_a_save_keeps_its_record(self):
        # The first copy stops at its second sync, that of its record's save (the first is its
        # size's), as Ctrl-Z or a debugger stops it, holding the lock.
        stopped, stopped_window = self.start(env=self.with_faults(STOP_AT_SYNC="2"))
        self.in_front(stopped, stopped_window)
        self.play_three_by_three(stopped_window)
        state = Path(f"/proc/{stopped.pid}/stat")
        self.wait_until(lambda: state.read_text().rsplit(")", 1)[1].split()[0] == "T",
                        "the first copy stopped")
        # A copy started meanwhile opens its window, plays and saves, past the stuck lock.
        quick, quick_window = self.start()
        self.in_front(quick, quick_window)
        self.win_three_by_three(quick_window)
        os.kill(stopped.pid, signal.SIGCONT)
        self.records_on_file(2, timeout=60)
        self.assertEqual(self.close(quick, quick_window), 0)
        self.assertEqual(self.close(stopped, stopped_window), 0)
        self.assertEqual(len(self.stored()["scores_3x3"]), 2)

    def test_a_copy_stopped_at_its_commit_keeps_both_records(self):
        # The first copy stops at its second commit, its record's (the first is its size's), after
        # every check it makes: right before its swap or, where the folder takes no new file, its
        # write in place. The other copy plays and saves meanwhile; then the first is continued.
        for in_place in (False, True):
            with self.subTest(in_place=in_place):
                self.stopped_at_commit_keeps_both_records(in_place)

    def stopped_at_commit_keeps_both_records(self, in_place):
        folder = self.config_file().parent
        folder.mkdir(parents=True, exist_ok=True)
        for leftover in folder.iterdir():
            leftover.unlink()
        faults = {}
        if in_place:
            # An earlier run left the file and the writers' lock; the folder takes no new file now.
            self.config_file().write_text(settings_text(self.assets / "sound"))
            (folder / "config.toml.lock").touch()
            faults["REFUSED_NEW_FILES"] = str(folder)
        stopped, stopped_window = self.start(env=self.with_faults(STOP_AT_COMMIT="2", **faults))
        self.in_front(stopped, stopped_window)
        self.play_three_by_three(stopped_window)
        state = Path(f"/proc/{stopped.pid}/stat")
        self.wait_until(lambda: state.read_text().rsplit(")", 1)[1].split()[0] == "T",
                        "the first copy stopped at its commit")
        marks = Path(self.home.name) / "busy"
        marks.unlink(missing_ok=True)
        begun = time.monotonic()
        quick, quick_window = self.start(env=self.with_faults(BUSY_MARKS=str(marks), **faults))
        print(f"the second copy's window opened {time.monotonic() - begun:.2f} s after its start",
              file=sys.stderr)
        self.in_front(quick, quick_window)
        self.play_three_by_three(quick_window)
        if in_place:
            # The second copy waits for the file's own lock rather than write over the stopped
            # copy's file.
            self.wait_until(lambda: marks.exists() and "config.toml\n" in marks.read_text(),
                            "the second copy waiting for the file's own lock")
            self.assertEqual(self.stored()["scores_3x3"], [], "not written over meanwhile")
        else:
            self.records_on_file(1)
        continued = time.monotonic()
        os.kill(stopped.pid, signal.SIGCONT)
        stored = self.records_on_file(2, timeout=60)
        print(f"both records on file {time.monotonic() - continued:.2f} s after the continue",
              file=sys.stderr)
        self.assertEqual(len({(s["time"]["secs_since_epoch"], s["time"]["nanos_since_epoch"])
                              for s in stored["scores_3x3"]}), 2)
        self.assertEqual(self.close(quick, quick_window), 0)
        self.assertEqual(self.close(stopped, stopped_window), 0)
        self.assertEqual(len(self.stored()["scores_3x3"]), 2)
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         ["config.toml", "config.toml.lock"], "nothing left beside the file")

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
        # The cause, and below it that the change is kept.
        for words in ("保存失败", "更改已保留"):
            self.assertTrue(self.shot(warning).contains_text(self.glyphs.ink(words, 16),
                                                             (0, 0, 0), (255, 255, 255)), words)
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
        # The third is the changes' last try as the window closes, the folder still there.
        self.assertEqual(self.stderr.splitlines(), [line, line, line],
                         "standard error keeps its lines")

    def test_games_whose_saves_failed_are_saved_later(self):
        program, window = self.start()
        self.win_three_by_three(window)
        aside = self.config_file().with_suffix(".aside")

        def win_while_saves_fail():
            """Plays a 3 × 3 game to its end while a folder stands where the settings file
            should be; mends the file once the failure is told."""
            where = self.three_by_three(window)
            self.config_file().rename(aside)
            self.config_file().mkdir()
            for number in range(1, 10):
                self.click(window, *where[number])

        def mend():
            self.config_file().rmdir()
            aside.rename(self.config_file())

        # The warning tells the failure; the next game's save brings both games to the file, and
        # the warning goes.
        win_while_saves_fail()
        warning = self.other_window(window)
        mend()
        subprocess.run(["xdotool", "windowmove", "--sync", warning, "505", "0"], env=self.env,
                       check=True)
        self.win_three_by_three(window, records=3)
        self.wait_until(lambda: warning not in self.visible_windows(), "the warning to close")

        # A game whose save failed just before the window closes is saved as it closes.
        win_while_saves_fail()
        self.other_window(window)
        mend()
        self.assertEqual(self.close(program, window), 0)
        line = "❌ 保存失败: 保存失败: 配置保存失败：Is a directory"
        self.assertEqual(self.stderr.splitlines(), [line, line])
        self.assertEqual(len(self.stored()["scores_3x3"]), 4)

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
