#!/usr/bin/env python3
"""Draws the two donation pictures, z.png and f.png: 200 × 200 cards, one green with a heart and
one blue with a coin, antialiased. Standard library only; run it to remake the committed PNGs."""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 200
SAMPLES = 3


def png(pixel):
    rows = []
    for y in range(SIZE):
        row = bytearray(b"\x00")
        for x in range(SIZE):
            row += bytes(pixel(x, y))
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def card(inside_card, inside_sign, card_colour, sign_colour):
    def pixel(px, py):
        card_hits = sign_hits = 0
        for sy in range(SAMPLES):
            for sx in range(SAMPLES):
                x, y = px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES
                card_hits += inside_card(x, y)
                sign_hits += inside_sign(x, y)
        n = SAMPLES ** 2
        sign = sign_hits / n
        colour = [round(c + (s - c) * sign) for c, s in zip(card_colour, sign_colour)]
        return colour + [round(255 * card_hits / n)]
    return pixel


def rounded_square(x, y, margin=8, radius=24):
    lo, hi = margin, SIZE - margin
    cx, cy = min(max(x, lo + radius), hi - radius), min(max(y, lo + radius), hi - radius)
    return lo <= x < hi and lo <= y < hi and (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def heart(x, y):
    # The classic heart curve, scaled to the card.
    u, v = (x - 100) / 62, (100 - y) / 62 + 0.25
    return (u * u + v * v - 1) ** 3 - u * u * v ** 3 <= 0


def coin(x, y):
    r = math.hypot(x - 100, y - 100)
    ring = 52 <= r <= 60
    # A yuan sign: two bars and a V over a stem.
    bar = abs(x - 100) <= 26 and (abs(y - 104) <= 3 or abs(y - 118) <= 3)
    stem = abs(x - 100) <= 4 and 98 <= y <= 136
    arm = 64 <= y <= 100 and abs(abs(x - 100) - (100 - y) * 0.75) <= 5
    return ring or bar or stem or arm


if __name__ == "__main__":
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent
    pictures = {
        "z.png": card(rounded_square, heart, (0x2A, 0xAE, 0x67), (0xFF, 0xFF, 0xFF)),
        "f.png": card(rounded_square, coin, (0x16, 0x77, 0xFF), (0xFF, 0xFF, 0xFF)),
    }
    for name, pixel in pictures.items():
        (folder / name).write_bytes(png(pixel))
        print(f"wrote {folder / name}")
