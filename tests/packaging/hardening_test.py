"""The program and its decoder carry the hardening of a Debian package, read from the ELF
files with readelf: position-independent, full RELRO (read-only relocations, bound at start),
stack protector and fortified libc calls. And the program starts without the libraries that only
its sounds need: it loads libasound when the first stream opens, and FFmpeg only ever runs in the
decoder."""
import re
import subprocess
import sys
import unittest
from pathlib import Path

PROGRAM, DECODER = (Path(p) for p in sys.argv[1:3])

# libc calls that _FORTIFY_SOURCE can replace by a checked __<name>_chk (lintian's list, less
# the few it ignores).
FORTIFIABLE = {"asprintf", "confstr", "dprintf", "fgets", "fprintf", "fread", "getcwd",
               "gethostname", "getlogin_r", "gets", "mbstowcs", "mempcpy", "poll", "pread",
               "pread64", "printf", "read", "readlink", "readlinkat", "realpath", "recv",
               "recvfrom", "snprintf", "sprintf", "stpcpy", "stpncpy", "strcat", "strcpy",
               "strncat", "strncpy", "syslog", "vasprintf", "vdprintf", "vfprintf", "vprintf",
               "vsnprintf", "vsprintf", "wcscpy", "wcsncpy", "wctomb"}
# The decoder's one such call reads into a buffer that FFmpeg hands over with its size, so the
# compiler has no object size to check against: it stays plain even when fortified.
UNCHECKABLE = {DECODER: {"read"}}


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def imported_functions(path):
    names = set()
    for line in readelf("--dyn-syms", path).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


class Hardening(unittest.TestCase):
    def each(self):
        for path in (PROGRAM, DECODER):
            with self.subTest(path.name):
                yield path

    def test_position_independent(self):
        for path in self.each():
            self.assertIn("DYN (Position-Independent Executable file)", readelf("-h", path))
            self.assertRegex(readelf("-d", path), r"\(FLAGS_1\)\s+Flags:.*\bPIE\b")

    def test_full_relro(self):
        for path in self.each():
            self.assertRegex(readelf("-l", path), r"(?m)^\s+GNU_RELRO\s")
            dynamic = readelf("-d", path)
            self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags:.*\bNOW\b")
            self.assertRegex(dynamic, r"\(FLAGS\)\s+.*\bBIND_NOW\b")

    def test_stack_protector(self):
        for path in self.each():
            self.assertIn("__stack_chk_fail", imported_functions(path))

    def test_fortified_calls(self):
        for path in self.each():
            names = imported_functions(path)
            checked = {n for n in names if re.fullmatch(r"__\w+_chk", n)} - {"__stack_chk_fail"}
            plain = (names & FORTIFIABLE) - UNCHECKABLE.get(path, set())
            # Fortification leaves a call plain only where the size is unknown when it is
            # compiled, so plain calls are fine beside checked ones, never alone.
            self.assertTrue(checked or not plain, f"only plain calls: {sorted(plain)}")
        self.assertTrue(any(re.fullmatch(r"__\w+printf_chk", n)
                            for n in imported_functions(PROGRAM)))



class StartLoads(unittest.TestCase):
    def test_no_sound_library_before_the_first_frame(self):
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", readelf("-d", PROGRAM))
        self.assertIn("libQt6Widgets.so.6", needed)
        for library in needed:
            self.assertNotRegex(library, r"^lib(asound|avformat|avcodec|avutil|swresample)\.")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
