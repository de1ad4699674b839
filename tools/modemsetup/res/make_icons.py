# Writes the program's icons (16 x 16 and 32 x 32, 32 bits a pixel): a
# coloured square with a darker frame per resource.
import struct
import sys

COLOURS = {
    128: (0x20, 0x60, 0xC0), 129: (0x30, 0x80, 0x30), 130: (0xA0, 0xA0, 0xA0), 131: (0x90, 0x90, 0x90),
    132: (0x20, 0x60, 0xC0), 133: (0xC0, 0x80, 0x20), 134: (0x60, 0x60, 0x60), 135: (0x70, 0x70, 0x70),
    136: (0x80, 0x80, 0x80), 137: (0x50, 0x50, 0x50), 138: (0x40, 0x40, 0x40), 139: (0x20, 0xA0, 0xA0),
    140: (0x80, 0x40, 0xC0), 141: (0x20, 0x40, 0xE0),
}


def image(size, rgb):
    rows = []
    for y in range(size):
        row = b""
        for x in range(size):
            edge = x in (0, size - 1) or y in (0, size - 1)
            r, g, b = (c // 2 for c in rgb) if edge else rgb
            row += bytes((b, g, r, 0xFF))
        rows.append(row)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    return header + b"".join(reversed(rows)) + mask


def icon(rgb):
    images = [image(s, rgb) for s in (16, 32)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip((16, 32), images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


for ident, rgb in COLOURS.items():
    with open(f"{sys.argv[1]}/icon{ident}.ico", "wb") as f:
        f.write(icon(rgb))
