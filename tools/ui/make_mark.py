#!/usr/bin/env python3
"""Draws the product mark (a light arrow on a blue square) as TolvexMark.png.

Usage: make_mark.py OUT.png [SIDE]
Only the standard library: the PNG is written with zlib and struct.
"""
import struct
import sys
import zlib


def blend(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def inside_triangle(px, py, pts):
    (x1, y1), (x2, y2), (x3, y3) = pts
    d1 = (px - x2) * (y1 - y2) - (x1 - x2) * (py - y2)
    d2 = (px - x3) * (y2 - y3) - (x2 - x3) * (py - y3)
    d3 = (px - x1) * (y3 - y1) - (x3 - x1) * (py - y1)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def draw(side):
    top, bottom = (0x24, 0x47, 0x6C), (0x10, 0x1D, 0x34)
    accent = (0x91, 0xC7, 0xFF)
    light = (0xED, 0xF5, 0xFF)
    s = side
    # An arrow pointing up and right, split into a lit and a shaded half.
    tip, left, tail, notch = (0.80 * s, 0.20 * s), (0.18 * s, 0.50 * s), (0.52 * s, 0.84 * s), (0.47 * s, 0.55 * s)
    rows = []
    ss = 3  # samples per axis for smooth edges
    for y in range(s):
        row = bytearray([0])
        for x in range(s):
            acc = [0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    px, py = x + (sx + 0.5) / ss, y + (sy + 0.5) / ss
                    c = blend(top, bottom, py / s)
                    if inside_triangle(px, py, (tip, left, notch)):
                        c = light
                    elif inside_triangle(px, py, (tip, notch, tail)):
                        c = accent
                    for i in range(3):
                        acc[i] += c[i]
            row += bytes(round(v / (ss * ss)) for v in acc) + b"\xff"
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    out = sys.argv[1]
    side = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    ihdr = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(draw(side), 9)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
