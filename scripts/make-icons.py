#!/usr/bin/env python3
"""Draws the PNG icons of the client into resources/.

    usb.png        application icon: white USB trident on a blue tile
    usb_vert1.png  menu-bar status icon, idle (grey)
    usb_vert2.png  menu-bar status icon, devices in use (green)
    usb_vert3.png  menu-bar status icon, busy / needs attention (orange)

All four are 128 x 128 RGBA.  Only the Python standard library is used: the
shapes are described by signed distance functions, rendered with one pixel of
anti-aliasing, and written with zlib and struct.  The output is deterministic,
so running the script again gives the same bytes.

Usage: scripts/make-icons.py [output-directory]   (default: resources/)
"""

import math
import os
import struct
import sys
import zlib

SIZE = 128


# --------------------------------------------------------------------------
# Signed distance functions (negative inside, positive outside, in pixels)
# --------------------------------------------------------------------------

def sd_circle(cx, cy, r):
    def f(x, y):
        return math.hypot(x - cx, y - cy) - r
    return f


def sd_capsule(x1, y1, x2, y2, half_width):
    dx, dy = x2 - x1, y2 - y1
    length2 = dx * dx + dy * dy

    def f(x, y):
        px, py = x - x1, y - y1
        t = 0.0 if length2 == 0 else max(0.0, min(1.0, (px * dx + py * dy) / length2))
        return math.hypot(px - t * dx, py - t * dy) - half_width
    return f


def sd_round_box(cx, cy, half_w, half_h, radius):
    def f(x, y):
        qx = abs(x - cx) - half_w + radius
        qy = abs(y - cy) - half_h + radius
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        inside = min(max(qx, qy), 0.0)
        return outside + inside - radius
    return f


def sd_convex_polygon(points):
    """Distance to a convex polygon given clockwise in screen coordinates
    (y down).  Exact inside and along the edges, which is all the
    anti-aliasing needs."""
    edges = []
    n = len(points)
    for i in range(n):
        (ax, ay), (bx, by) = points[i], points[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        length = math.hypot(ex, ey)
        # outward normal of a clockwise polygon in a y-down system
        edges.append((ax, ay, ey / length, -ex / length))

    def f(x, y):
        return max((x - ax) * nx + (y - ay) * ny for ax, ay, nx, ny in edges)
    return f


def union(*shapes):
    def f(x, y):
        return min(s(x, y) for s in shapes)
    return f


def grow(shape, amount):
    def f(x, y):
        return shape(x, y) - amount
    return f


def transformed(shape, scale, ox, oy):
    """Draw `shape` (given in 128-unit design space) scaled by `scale` and
    moved so that design point (0, 0) lands on (ox, oy)."""
    def f(x, y):
        return shape((x - ox) / scale, (y - oy) / scale) * scale
    return f


# --------------------------------------------------------------------------
# Canvas
# --------------------------------------------------------------------------

class Canvas:
    def __init__(self, size):
        self.size = size
        # straight (not premultiplied) RGBA, floats in 0..1
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]

    def fill(self, shape, color, shade=None):
        """Composite `shape` in `color` (r, g, b, a with 0..255) over the
        canvas.  `shade(x, y)` may return a colour per pixel instead."""
        size = self.size
        for y in range(size):
            for x in range(size):
                d = shape(x + 0.5, y + 0.5)
                coverage = 0.5 - d
                if coverage <= 0.0:
                    continue
                if coverage > 1.0:
                    coverage = 1.0
                r, g, b, a = shade(x + 0.5, y + 0.5) if shade else color
                sa = (a / 255.0) * coverage
                p = self.px[y * size + x]
                da = p[3]
                oa = sa + da * (1.0 - sa)
                if oa <= 0.0:
                    continue
                for i, c in enumerate((r, g, b)):
                    p[i] = (c / 255.0 * sa + p[i] * da * (1.0 - sa)) / oa
                p[3] = oa

    def png_bytes(self):
        size = self.size
        raw = bytearray()
        for y in range(size):
            raw.append(0)  # filter type: none
            for x in range(size):
                for c in self.px[y * size + x]:
                    raw.append(int(round(max(0.0, min(1.0, c)) * 255)))
        return encode_png(size, size, bytes(raw))


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(width, height, filtered_rows):
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n"
            + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(filtered_rows, 9))
            + png_chunk(b"IEND", b""))


# --------------------------------------------------------------------------
# The USB trident, pointing up, in a 128 x 128 design space
# --------------------------------------------------------------------------

def trident():
    arrow = sd_convex_polygon([(64, 5), (79, 31), (49, 31)])
    shaft = sd_capsule(64, 26, 64, 104, 4.5)
    base = sd_circle(64, 108, 12)
    left = union(sd_capsule(64, 88, 38, 68, 4.0),
                 sd_capsule(38, 68, 38, 50, 4.0),
                 sd_circle(38, 45, 8.5))
    right = union(sd_capsule(64, 76, 89, 58, 4.0),
                  sd_capsule(89, 58, 89, 44, 4.0),
                  sd_round_box(89, 38, 8, 8, 1.5))
    return union(arrow, shaft, base, left, right)


def hex_rgba(text, alpha=255):
    text = text.lstrip("#")
    return (int(text[0:2], 16), int(text[2:4], 16), int(text[4:6], 16), alpha)


def mix(c1, c2, t):
    return tuple(a + (b - a) * t for a, b in zip(c1, c2))


def app_icon():
    canvas = Canvas(SIZE)
    tile = sd_round_box(64, 64, 60, 60, 26)
    top, bottom = hex_rgba("#4a9af0"), hex_rgba("#1a56ad")

    def tile_shade(x, y):
        return mix(top, bottom, max(0.0, min(1.0, (y - 4) / 120.0)))

    canvas.fill(tile, None, tile_shade)
    canvas.fill(sd_round_box(64, 64, 57, 57, 23), None,
                lambda x, y: (255, 255, 255, 40 if y < 64 else 0))
    # thin dark rim
    rim = lambda x, y: abs(tile(x, y) + 1.0) - 1.0
    canvas.fill(rim, hex_rgba("#123f80", 200))
    symbol = transformed(trident(), 0.8, 64 - 64 * 0.8 + 1, 64 - 64 * 0.8)
    canvas.fill(grow(symbol, 1.5), hex_rgba("#0c2f66", 90))
    canvas.fill(symbol, hex_rgba("#ffffff"))
    return canvas


def status_icon(fill, edge):
    canvas = Canvas(SIZE)
    symbol = trident()
    canvas.fill(grow(symbol, 2.5), hex_rgba(edge))
    canvas.fill(symbol, hex_rgba(fill))
    return canvas


ICONS = {
    "usb.png": app_icon,
    "usb_vert1.png": lambda: status_icon("#8a9099", "#4b5058"),   # idle
    "usb_vert2.png": lambda: status_icon("#34b254", "#1c6b30"),   # in use
    "usb_vert3.png": lambda: status_icon("#f5961f", "#a85a05"),   # busy
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources")
    os.makedirs(out_dir, exist_ok=True)
    for name, draw in ICONS.items():
        data = draw().png_bytes()
        path = os.path.join(out_dir, name)
        with open(path, "wb") as f:
            f.write(data)
        print("%s: %d bytes" % (os.path.normpath(path), len(data)))


if __name__ == "__main__":
    main()
