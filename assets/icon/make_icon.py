#!/usr/bin/env python3
"""Draws the window icon, mivora.png: a green rounded square holding four white rounded squares,
200 × 200 RGBA with antialiased edges. Standard library only; run it to remake the committed PNG."""
import struct
import sys
import zlib
from pathlib import Path

SIZE = 200
GREEN = (0x7E, 0xA5, 0x6A)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # per axis, for the antialiased edges


def inside_rounded(x, y, left, top, width, radius):
    """Whether the point lies in a square of `width` at (left, top) with rounded corners."""
    right, bottom = left + width, top + width
    if not (left <= x < right and top <= y < bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def coverage(px, py, left, top, width, radius):
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            hits += inside_rounded(x, y, left, top, width, radius)
    return hits / SAMPLES ** 2


def pixel(px, py):
    green = coverage(px, py, 18, 18, 164, 20)
    white = max(coverage(px, py, left, top, 46, 6) for left in (48, 107) for top in (48, 107))
    # White squares lie wholly inside the green one, so they blend over an opaque green.
    colour = [round(g + (w - g) * white) for g, w in zip(GREEN, WHITE)]
    return bytes(colour + [round(255 * green)])


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).with_name("mivora.png"))
    rows = [b"".join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE)]
    out.write_bytes(png(rows))
    print(f"wrote {out} ({out.stat().st_size} bytes)")
