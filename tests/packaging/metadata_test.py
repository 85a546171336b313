"""The desktop entry and the AppStream metadata, through the validators the desktops use."""
import configparser
import re
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

SOURCE = Path(sys.argv[1])
DESKTOP = SOURCE / "packaging" / "mivora.desktop"
METAINFO = SOURCE / "packaging" / "mivora.metainfo.xml"


class DesktopEntry(unittest.TestCase):
    def test_validator_finds_no_error_or_warning(self):
        run = subprocess.run(["desktop-file-validate", DESKTOP], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # One hint is expected: Game and Education are both main categories, so some menus
        # list the program twice.
        for line in run.stdout.splitlines():
            self.assertRegex(line, r": hint: value \"Game;Education;\" for key \"Categories\"")

    def test_entry_starts_the_program_and_matches_its_window(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(DESKTOP, encoding="utf-8")
        group = entry["Desktop Entry"]
        self.assertEqual(group["Name"], "Mivora")
        self.assertEqual(group["Name[zh_CN]"], "米沃拉")
        self.assertTrue(group["Comment"] and group["Comment[zh_CN]"])
        self.assertEqual(group["Exec"], "mivora")
        self.assertEqual(group["Icon"], "mivora")
        self.assertEqual(group["Categories"], "Game;Education;")
        # The window's WM_CLASS and Wayland app id, which desktops match to this entry.
        self.assertEqual(group["StartupWMClass"], "mivora")
        self.assertEqual(group["Terminal"], "false")


class AppStream(unittest.TestCase):
    def test_validator_finds_no_error(self):
        run = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", METAINFO],
                             capture_output=True, text=True)
        issues = [line for line in run.stdout.splitlines() if re.match(r"[EWIP]: ", line)]
        # The one warning kept: the id is "mivora", not reverse-DNS, because it must equal the
        # desktop entry's name and the window's app id.
        self.assertEqual(issues, ["W: mivora:3: cid-desktopapp-is-not-rdns mivora"],
                         run.stdout + run.stderr)

    def test_metadata_names_the_desktop_entry_and_existing_screenshots(self):
        root = ET.parse(METAINFO).getroot()
        self.assertEqual(root.findtext("id"), "mivora")
        self.assertEqual(root.findtext("launchable"), DESKTOP.name)
        self.assertEqual(root.findtext("url[@type='homepage']"), "https://example.org/mivora")
        self.assertIsNotNone(root.find("content_rating"))
        shots = [image.text for image in root.iter("image")]
        self.assertTrue(shots)
        for url in shots:
            self.assertTrue(url.startswith("https://example.org/mivora/docs/screenshots/"), url)
            self.assertTrue((SOURCE / "docs" / "screenshots" / url.rsplit("/", 1)[1]).is_file(), url)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
