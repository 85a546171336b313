#!/usr/bin/env bash
# Makes the four default sound effects in assets/sound with sox (apt-get install sox).
# The WAV files are committed; run this only to change them.
set -euo pipefail

out="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/sound"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# 48 kHz, 16-bit, mono for every piece, so that pieces can be joined.
tone() { # file seconds wave frequency fade-out
  sox -n -r 48000 -b 16 -c 1 "$work/$1" synth "$2" "$3" "$4" fade q 0.004 "$2" "$5" vol 0.5
}

# right: a short bright blip with a soft octave above it.
sox -n -r 48000 -b 16 -c 1 "$out/right_sound.wav" \
  synth 0.11 sine 1568 synth 0.11 sine mix 3136 fade q 0.003 0.11 0.08 vol 0.45

# wrong: a low, short buzz, its edge taken off.
sox -n -r 48000 -b 16 -c 1 "$out/wrong_sound.wav" \
  synth 0.22 square 110 vol 0.3 lowpass 900 fade q 0.005 0.22 0.06

# failed: two falling tones.
tone f1.wav 0.18 triangle 440 0.03
tone f2.wav 0.36 triangle 311 0.2
sox "$work/f1.wav" "$work/f2.wav" "$out/failed_sound.wav"

# success: a rising arpeggio, C E G and the C above, the last one held.
tone s1.wav 0.09 sine 523.25 0.02
tone s2.wav 0.09 sine 659.25 0.02
tone s3.wav 0.09 sine 783.99 0.02
tone s4.wav 0.34 sine 1046.5 0.24
sox "$work/s1.wav" "$work/s2.wav" "$work/s3.wav" "$work/s4.wav" "$out/success_sound.wav"

for f in "$out"/*.wav; do soxi -D "$f" | sed "s|^|$(basename "$f") |"; done
