"""The desktop entry and the AppStream metadata, through the validators the desktops use."""
import configparser
import re
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

SOURCE, BUILT = (Path(p) for p in sys.argv[1:3])
VERSION = sys.argv[3]
DESKTOP = SOURCE / "packaging" / "mivora.desktop"
METAINFO = BUILT / "mivora.metainfo.xml"
COPYRIGHT = SOURCE / "packaging" / "copyright"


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
        self.assertEqual(root.findtext("project_license"), "GPL-3.0-or-later")
        self.assertEqual(root.findtext("metadata_license"), "CC0-1.0")
        self.assertEqual([r.get("version") for r in root.iter("release")][:1], [VERSION])
        shots = [image.text for image in root.iter("image")]
        self.assertTrue(shots)
        for url in shots:
            self.assertTrue(url.startswith("https://example.org/mivora/docs/screenshots/"), url)
            self.assertTrue((SOURCE / "docs" / "screenshots" / url.rsplit("/", 1)[1]).is_file(), url)


def paragraphs(text):
    """The paragraphs of a Debian control-style file, each a dict of its fields."""
    found = []
    for block in text.strip().split("\n\n"):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith(" ") and name:
                fields[name] += "\n" + line[1:]
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        found.append(fields)
    return found


class Licence(unittest.TestCase):
    def test_licence_file_is_the_full_gpl_3(self):
        text = (SOURCE / "LICENSE").read_text()
        self.assertTrue(text.lstrip().startswith("GNU GENERAL PUBLIC LICENSE\n"
                                                 "                       Version 3, 29 June 2007"))
        self.assertIn("END OF TERMS AND CONDITIONS", text)
        self.assertIn("How to Apply These Terms to Your New Programs", text)

    def test_readme_names_the_licence(self):
        self.assertIn("GPL-3.0-or-later", (SOURCE / "README.md").read_text())

    def test_copyright_file_is_machine_readable_and_covers_everything(self):
        header, *rest = paragraphs(COPYRIGHT.read_text())
        self.assertEqual(header["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(header["Upstream-Name"], "mivora")
        files = [p for p in rest if "Files" in p]
        # Stand-alone licence paragraphs: the short name, then the text.
        licences = {p["License"].split("\n")[0]: p["License"] for p in rest if "Files" not in p}
        self.assertEqual(files[0]["Files"], "*")
        self.assertEqual(files[0]["License"], "GPL-3+")
        for paragraph in files:
            self.assertIn(paragraph["License"], licences, paragraph)
            self.assertTrue(paragraph["Copyright"], paragraph)
        self.assertIn("/usr/share/common-licenses/GPL-3", licences["GPL-3+"])
        self.assertIn("/usr/share/common-licenses/CC0-1.0", licences["CC0-1.0"])
        # Every pattern names files that exist, and the generated pictures and sounds are listed
        # as the project's own, under its licence.
        patterns = [pattern for paragraph in files[1:] for pattern in paragraph["Files"].split()]
        for pattern in patterns:
            self.assertTrue(list(SOURCE.glob(pattern)), pattern)
        own = {path for paragraph in files[1:] if paragraph["License"] == "GPL-3+"
               for pattern in paragraph["Files"].split() for path in SOURCE.glob(pattern)}
        generated = [SOURCE / "assets/icon/mivora.png", SOURCE / "packaging/mivora.svg",
                     *SOURCE.glob("assets/image/*.png"), *SOURCE.glob("assets/sound/*.wav"),
                     *SOURCE.glob("docs/screenshots/*.png")]
        for path in generated:
            self.assertIn(path, own)
        metadata = next(p for p in files if "mivora.metainfo.xml" in p["Files"])
        self.assertEqual(metadata["License"], "CC0-1.0")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
