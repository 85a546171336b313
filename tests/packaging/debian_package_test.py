"""The Debian package: built by CPack from the build tree, checked by lintian, and the program
it installs started from a folder that has no pictures or sounds of its own."""
import gzip
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from sessions import WithXServer, settings_text  # noqa: E402

CPACK_CONFIG, CPACK = (Path(p) for p in sys.argv[1:3])
VERSION = sys.argv[3]
NULL_ALSA = 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n'
TITLE = f"米沃拉   {VERSION}   注意力训练工具"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128)


def setUpModule():
    global WORK, DEB, ROOT
    WORK = tempfile.TemporaryDirectory()
    out = Path(WORK.name) / "package"
    subprocess.run([CPACK, "--config", CPACK_CONFIG, "-G", "DEB", "-B", out], check=True,
                   capture_output=True, timeout=240)
    debs = list(out.glob("mivora_*.deb"))
    assert len(debs) == 1, debs
    DEB = debs[0]
    ROOT = Path(WORK.name) / "root"
    subprocess.run(["dpkg-deb", "-x", DEB, ROOT], check=True)


def tearDownModule():
    WORK.cleanup()


def png_size(path):
    data = Path(path).read_bytes()[:24]
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", data[16:24])


class Package(unittest.TestCase):
    def test_lintian_finds_no_error(self):
        # Every level, down to pedantic, so that no hardening tag slips by as a mere hint.
        run = subprocess.run(["lintian", "--fail-on", "error", "--display-info", "--pedantic",
                              DEB], capture_output=True, text=True, timeout=240)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        tags = [line for line in run.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
        self.assertFalse([t for t in tags if t.startswith("E: ")], run.stdout)
        self.assertFalse([t for t in tags if re.match(r"\w: mivora: hardening-", t)], run.stdout)
        self.assertEqual([t for t in tags if t.startswith("W: ")], [], run.stdout)

    def test_contents(self):
        listing = subprocess.run(["dpkg-deb", "-c", DEB], check=True, capture_output=True,
                                 text=True).stdout
        paths = {line.split()[-1].removeprefix(".") for line in listing.splitlines()}
        wanted = {"/usr/bin/mivora", "/usr/lib/mivora/mivora-decoder",
                  "/opt/mivora/image/z.png", "/opt/mivora/image/f.png",
                  "/usr/share/applications/mivora.desktop",
                  "/usr/share/metainfo/mivora.metainfo.xml",
                  "/usr/share/icons/hicolor/scalable/apps/mivora.svg",
                  "/usr/share/doc/mivora/copyright", "/usr/share/doc/mivora/changelog.gz",
                  "/usr/share/man/man6/mivora.6.gz"}
        wanted |= {f"/opt/mivora/sound/{name}_sound.wav"
                   for name in ("right", "wrong", "failed", "success")}
        wanted |= {f"/usr/share/icons/hicolor/{s}x{s}/apps/mivora.png" for s in ICON_SIZES}
        self.assertLessEqual(wanted, paths)
        for size in ICON_SIZES:
            icon = ROOT / f"usr/share/icons/hicolor/{size}x{size}/apps/mivora.png"
            self.assertEqual(png_size(icon), (size, size))

    def test_dependencies_come_from_the_libraries(self):
        depends = subprocess.run(["dpkg-deb", "-f", DEB, "Depends"], check=True,
                                 capture_output=True, text=True).stdout
        for package in ("libqt6widgets6", "libasound2", "libavcodec59", "libseccomp2",
                        "qt6-wayland"):
            self.assertIn(package, depends)
        self.assertEqual(subprocess.run(["dpkg-deb", "-f", DEB, "Section"], check=True,
                                        capture_output=True, text=True).stdout.strip(), "games")


    def test_version_and_licence(self):
        field = subprocess.run(["dpkg-deb", "-f", DEB, "Version"], check=True,
                               capture_output=True, text=True).stdout.strip()
        self.assertEqual(field, VERSION)
        manual = gzip.decompress((ROOT / "usr/share/man/man6/mivora.6.gz").read_bytes()).decode()
        self.assertIn(f'"mivora {VERSION}"', manual.splitlines()[0])
        metainfo = (ROOT / "usr/share/metainfo/mivora.metainfo.xml").read_text()
        self.assertIn(f'<release version="{VERSION}"', metainfo)
        copyright_file = (ROOT / "usr/share/doc/mivora/copyright").read_text()
        self.assertIn("\nFiles: *\nCopyright: 2025 The Mivora developers\nLicense: GPL-3+\n",
                      copyright_file)


class InstalledProgram(WithXServer):
    """The extracted program, run from an empty folder under an X server started here."""

    def setUp(self):
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.home = Path(temp.name)
        (self.home / "empty").mkdir()
        (self.home / "asound.conf").write_text(NULL_ALSA)
        self.env = {"PATH": os.environ["PATH"], "DISPLAY": self.display,
                    "XDG_CONFIG_HOME": str(self.home / "config"), "HOME": str(self.home),
                    "ALSA_CONFIG_PATH": str(self.home / "asound.conf"), "LC_ALL": "C.UTF-8"}

    def start(self):
        program = subprocess.Popen([ROOT / "usr/bin/mivora"], cwd=self.home / "empty",
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        self.addCleanup(lambda: program.poll() is None and program.kill())
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                 str(program.pid)], env=self.env, check=True, capture_output=True,
                                text=True, timeout=60).stdout.split()[0]
        return program, window

    def test_falls_back_to_opt_and_ends_on_sigterm(self):
        program, window = self.start()
        props = subprocess.run(["xprop", "-id", window, "WM_CLASS", "_NET_WM_NAME"],
                               env=self.env, check=True, capture_output=True, text=True).stdout
        self.assertIn('WM_CLASS(STRING) = "mivora", "mivora"', props)
        self.assertIn(f'_NET_WM_NAME(UTF8_STRING) = "{TITLE}"', props)

        program.send_signal(signal.SIGTERM)
        out, err = program.communicate(timeout=10)
        self.assertEqual(program.returncode, 0, err)
        lines = out.splitlines()
        self.assertIn("the image dir change into /opt/mivora/image complete!", lines)
        self.assertIn("the sound dir change into /opt/mivora/sound complete!", lines)

    def test_a_press_is_heard_through_the_installed_decoder(self):
        # The packaged sounds, which an installed game finds in /opt/mivora/sound/.
        sounds = ROOT / "opt/mivora/sound"
        capture = self.home / "capture.raw"
        (self.home / "asound.conf").write_text(
            'pcm.!default { type plug slave { pcm { type file slave.pcm { type null } '
            f'file "{capture}" format "raw" }} format S16_LE rate 48000 channels 2 }} }}\n')
        config = self.home / "config" / "mivora"
        config.mkdir(parents=True)
        (config / "config.toml").write_text(settings_text(sounds))
        program, window = self.start()
        subprocess.run(["xdotool", "mousemove", "--window", window, "250", "300", "click", "1"],
                       env=self.env, check=True)
        deadline = time.monotonic() + 30
        while not (capture.exists() and capture.read_bytes().strip(b"\0")):
            if time.monotonic() > deadline or program.poll() is not None:
                break
            time.sleep(0.05)
        heard = capture.exists() and capture.read_bytes().strip(b"\0")
        # The effect was decoded before it was heard, by the decoder process: FFmpeg never
        # enters the game's own memory.
        maps = Path(f"/proc/{program.pid}/maps").read_text() if heard else ""
        program.send_signal(signal.SIGTERM)
        _, err = program.communicate(timeout=10)
        self.assertTrue(heard, f"the press was not heard: {err}")
        self.assertNotIn("decoder", err)
        self.assertNotIn("libavcodec", maps)
        self.assertNotIn("libavformat", maps)

    def test_sigint_ends_it_as_a_window_close(self):
        program, _ = self.start()
        program.send_signal(signal.SIGINT)
        _, err = program.communicate(timeout=10)
        # Killed by the signal, the status would be -2.
        self.assertEqual(program.returncode, 0, err)
        self.assertNotIn("Error", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
