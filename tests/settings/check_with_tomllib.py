"""Reads the program's configuration text with Python's own TOML reader."""
import subprocess
import sys
import tomllib

text = subprocess.run([sys.argv[1]], check=True, capture_output=True).stdout.decode("utf-8")
doc = tomllib.loads(text)

expected = {
    "right_sound_file": "C:\\quote\" tab\t newline\n bell\x07 del\x7f 米沃拉 🎉",
    "wrong_sound_file": "'single' and \"\"\"triple\"\"\"",
    "failed_sound_file": "/opt/mivora/sound/failed_sound.wav",
    "success_sound_file": "/opt/mivora/sound/success_sound.wav",
    "grid_size": "Size3x3",
    "theme": "CatppuccinMocha",
    "scores_3x3": [
        {"duration": {"secs": i, "nanos": i * 100_000_000},
         "time": {"secs_since_epoch": 1_700_000_000 + i, "nanos_since_epoch": 999_999_999}}
        for i in range(5)
    ],
    "scores_4x4": [],
    "scores_5x5": [],
    "scores_6x6": [
        {"duration": {"secs": 2**63 - 1, "nanos": 0},
         "time": {"secs_since_epoch": 0, "nanos_since_epoch": 0}}
    ],
}
if doc != expected:
    print("tomllib read:", doc, file=sys.stderr)
    sys.exit(1)
print("tomllib agrees with the written file")
