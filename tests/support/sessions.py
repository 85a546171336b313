"""What the tests that run the real program share: a private X server and the check that a
program that cannot show its window says so in one line."""
import os
import subprocess
import unittest


def start_xvfb(screen="800x700x24"):
    """Starts Xvfb on a free display; returns the process and the display's name."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", screen,
                             "-nolisten", "tcp"], pass_fds=[write], stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as pipe:
        return xvfb, ":" + pipe.readline().strip()


def settings_text(sound_dir, theme="KanagawaDragon", grid_size="Size5x5"):
    """A settings file as the program writes it, with no records: the given sound folder, board
    size and theme."""
    return ("".join(f'{kind}_sound_file = "{sound_dir}/{kind}_sound.wav"\n'
                    for kind in ("right", "wrong", "failed", "success"))
            + f'grid_size = "{grid_size}"\ntheme = "{theme}"\n'
            + "".join(f"scores_{n}x{n} = []\n" for n in range(3, 7)))


def stop(process):
    process.terminate()
    process.wait()


def assert_one_error_line(test, run):
    """The run ended with status 1 and one line "Error: …" on standard error."""
    test.assertEqual(run.returncode, 1, run.stderr)
    lines = run.stderr.splitlines()
    test.assertEqual(len(lines), 1, run.stderr)
    test.assertTrue(lines[0].startswith("Error: "), run.stderr)


class WithXServer(unittest.TestCase):
    """Tests that share one private X server, its name in `display`."""

    screen = "800x700x24"

    @classmethod
    def setUpClass(cls):
        cls.xvfb, cls.display = start_xvfb(cls.screen)

    @classmethod
    def tearDownClass(cls):
        stop(cls.xvfb)
