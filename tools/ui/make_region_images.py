#!/usr/bin/env python3
"""Draws the three region images the line badges show (icon_china, icon_hk,
icon_us): small flag-like pictures, 60 x 44 pixels (30 x 22 at twice the
density), four samples a pixel for smooth edges.

Usage: make_region_images.py OUT_DIR
Only the standard library: the PNGs are written with zlib and struct.
"""
import math
import os
import struct
import sys
import zlib

W, H = 60, 44
RED = (222, 41, 16)
YELLOW = (255, 222, 0)
WHITE = (255, 255, 255)
US_RED = (178, 34, 52)
US_BLUE = (60, 59, 110)


def star(cx, cy, r, turn=0.0):
    pts = []
    for i in range(10):
        a = math.pi / 2 + turn + i * math.pi / 5
        rr = r if i % 2 == 0 else r * 0.382
        pts.append((cx + rr * math.cos(a), cy - rr * math.sin(a)))
    return pts


def inside(px, py, poly):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        (xi, yi), (xj, yj) = poly[i], poly[j]
        if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def china(x, y):
    stars = [star(10, 11, 7)] + [star(cx, cy, 2.4, math.atan2(cy - 11, cx - 10)) for cx, cy in
                                 ((20, 4.5), (24, 9), (24, 15), (20, 19.5))]
    return YELLOW if any(inside(x, y, s) for s in stars) else RED


def hong_kong(x, y):
    cx, cy = W / 2, H / 2
    for k in range(5):
        a = math.pi / 2 + k * 2 * math.pi / 5
        px, py = cx + 8 * math.cos(a), cy - 8 * math.sin(a)
        if (x - px) ** 2 + ((y - py) * 1.1) ** 2 < 7.2 ** 2 and (x - cx) ** 2 + (y - cy) ** 2 > 2.0 ** 2:
            return WHITE
    return RED


def united_states(x, y):
    if x < 26 and y < 23.7:
        for row in range(4):
            for col in range(5):
                sx, sy = 3 + col * 5 + (2.5 if row % 2 else 0), 3.5 + row * 5.5
                if sx < 25 and (x - sx) ** 2 + (y - sy) ** 2 < 1.3 ** 2:
                    return WHITE
        return US_BLUE
    return US_RED if int(y / (H / 13)) % 2 == 0 else WHITE


def draw(shade):
    rows = bytearray()
    for y in range(H):
        rows.append(0)
        for x in range(W):
            acc = [0, 0, 0]
            for sx, sy in ((0.25, 0.25), (0.75, 0.25), (0.25, 0.75), (0.75, 0.75)):
                c = shade(x + sx, y + sy)
                for i in range(3):
                    acc[i] += c[i]
            rows.extend(bytes(round(v / 4) for v in acc))
    return bytes(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    out = sys.argv[1]
    for name, shade in (("icon_china", china), ("icon_hk", hong_kong), ("icon_us", united_states)):
        ihdr = struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(draw(shade), 9)) +
               chunk(b"IEND", b""))
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(png)


if __name__ == "__main__":
    main()
