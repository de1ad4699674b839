#!/usr/bin/env python3
"""Draws the pages' mark icons (16 and 32 pixels, 32-bit colour) into .ico files:
188 error, 189 invalid value, 190 changed value, 211 information."""
import math
import struct
import sys

def shape_error(x, y):      # red disc, white cross
    r = math.hypot(x, y)
    if r > 0.95: return None
    if abs(abs(x) - abs(y)) < 0.16 and r < 0.55: return (255, 255, 255)
    return (200, 30, 30)

def shape_invalid(x, y):    # red diamond, white bar and dot
    if abs(x) + abs(y) > 0.97: return None
    if abs(x) < 0.11 and -0.55 < y < 0.15: return (255, 255, 255)
    if math.hypot(x, y - 0.38) < 0.12: return (255, 255, 255)
    return (215, 60, 20)

def shape_changed(x, y):    # amber triangle, dark bar and dot
    if y > 0.85 or y < -0.9 or abs(x) > (y + 0.9) * 0.55: return None
    if abs(x) < 0.09 and -0.3 < y < 0.22: return (40, 30, 0)
    if math.hypot(x, y - 0.6) < 0.1: return (40, 30, 0)
    return (245, 180, 20)

def shape_info(x, y):       # blue disc, white "i"
    r = math.hypot(x, y)
    if r > 0.95: return None
    if abs(x) < 0.11 and -0.15 < y < 0.6: return (255, 255, 255)
    if math.hypot(x, y + 0.42) < 0.13: return (255, 255, 255)
    return (30, 90, 200)

def image(shape, size):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            hits, acc = 0, [0, 0, 0]
            for sy in range(4):
                for sx in range(4):
                    x = ((px + (sx + 0.5) / 4) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / 4) / size) * 2 - 1
                    c = shape(x, y)
                    if c:
                        hits += 1
                        acc = [a + b for a, b in zip(acc, c)]
            a = hits * 255 // 16
            row.append((acc[2] // max(hits, 1), acc[1] // max(hits, 1), acc[0] // max(hits, 1), a))
        rows.append(row)
    pixels = b"".join(bytes(p) for row in reversed(rows) for p in row)
    mask_row = ((size + 31) // 32) * 4
    mask = b"".join(bytes(mask_row) for _ in range(size))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask

def write(path, shape):
    images = [image(shape, s) for s in (16, 32)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip((16, 32), images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))

if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    for name, shape in (("mark_error", shape_error), ("mark_invalid", shape_invalid),
                        ("mark_changed", shape_changed), ("mark_info", shape_info)):
        write(f"{folder}/{name}.ico", shape)
