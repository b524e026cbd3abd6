#!/usr/bin/env python3
"""Draws Brindlecast's icon: a rounded square in a violet-to-rose gradient with five white
level bars. Writes the raw 32 x 32 RGBA that the program compiles in and the package PNGs.

    tools/make_icon.py resources/icons
"""
import struct
import sys
import zlib
from pathlib import Path

BARS = [0.30, 0.52, 0.74, 0.52, 0.30]  # heights, as a share of the side
TOP_LEFT = (124, 77, 255)
BOTTOM_RIGHT = (255, 92, 138)


def rounded_box(x, y, cx, cy, hw, hh, r):
    dx = max(abs(x - cx) - (hw - r), 0.0)
    dy = max(abs(y - cy) - (hh - r), 0.0)
    return abs(x - cx) <= hw and abs(y - cy) <= hh and dx * dx + dy * dy <= r * r


def sample(x, y):
    """Colour of one point of the unit square, or None outside the shape."""
    if not rounded_box(x, y, 0.5, 0.5, 0.47, 0.47, 0.2):
        return None
    for i, h in enumerate(BARS):
        cx = 0.5 + (i - 2) * 0.15
        if rounded_box(x, y, cx, 0.5, 0.045, h / 2, 0.045):
            return (255, 255, 255)
    t = (x + y) / 2
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP_LEFT, BOTTOM_RIGHT))


def render(size, grid=6):
    out = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(grid):
                for sx in range(grid):
                    c = sample((px + (sx + 0.5) / grid) / size, (py + (sy + 0.5) / grid) / size)
                    if c:
                        hits += 1
                        for k in range(3):
                            acc[k] += c[k]
            if hits:
                out += bytes(round(a / hits) for a in acc) + bytes([round(255 * hits / grid**2)])
            else:
                out += bytes(4)
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    small = render(32)
    assert len(small) == 4096
    (folder / "icon-32.rgba").write_bytes(small)
    (folder / "32x32.png").write_bytes(png(32, small))
    (folder / "128x128.png").write_bytes(png(128, render(128)))
    (folder / "128x128@2x.png").write_bytes(png(256, render(256)))


if __name__ == "__main__":
    main()
