# Writes device_list.bmp, the device list's state images: four cells of
# 32 x 16 pixels (none; a field device; a field device with its DTM; a DTM),
# the device on the left half of a cell and the DTM on the right half.
#   make_device_list_bitmap.py <file>
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tools", "modemsetup", "res"))
from icon_draw import Canvas, bitmap_file  # noqa: E402

INK = (0x26, 0x2E, 0x3A)
MASK = (0xFF, 0x00, 0xFF)


# A field device: the transmitter's round housing with its display, the neck
# and the process flange.
def device(c):
    c.rect(2.0, 12.6, 14.0, 15.5, INK, radius=0.6)
    c.rect(3.0, 13.4, 13.0, 14.7, (0x9C, 0xA6, 0xB2))
    c.rect(6.2, 9.8, 9.8, 13.0, INK)
    c.rect(7.0, 10.0, 9.0, 12.8, (0x8C, 0x96, 0xA2))
    c.ellipse(8.0, 5.8, 5.6, 5.4, INK)
    c.ellipse(8.0, 5.8, 4.8, 4.6, (0x3C, 0x6C, 0xB8))
    c.ellipse(8.0, 5.8, 3.0, 2.8, (0xE8, 0xF0, 0xE0))
    c.line([(6.4, 6.6), (9.2, 4.6)], 0.8, (0xD8, 0x3A, 0x2E))


# A DTM: a sheet with a folded corner, its lines and a blue badge.
def dtm(c):
    c.line([(2.5, 0.8), (10.5, 0.8), (13.8, 4.1), (13.8, 15.2), (2.5, 15.2), (2.5, 0.8)], 1.0, INK)
    c.fill(lambda x, y: 3.0 <= x <= 13.3 and 1.3 <= y <= 14.7 and not (x - 10.3 > y - 1.3 + 0.0 and y < 4.6),
           (0xFF, 0xFF, 0xF4), (3.0, 1.3, 13.3, 14.7))
    c.line([(10.5, 0.8), (10.5, 4.1), (13.8, 4.1)], 0.9, INK)
    for y in (4.0, 6.2):
        c.line([(4.6, y), (8.6, y)], 0.8, (0x80, 0x88, 0x90))
    c.rect(4.2, 8.2, 12.2, 13.6, (0x20, 0x62, 0xD0), radius=1.0)
    c.line([(5.8, 10.9), (7.4, 10.9)], 0.9, (0xFF, 0xFF, 0xFF))
    c.line([(9.0, 9.6), (10.6, 10.9), (9.0, 12.2)], 0.9, (0xFF, 0xFF, 0xFF))


canvas = Canvas(128, 16, 16)
device(canvas.shifted(32))
device(canvas.shifted(64))
dtm(canvas.shifted(80))
dtm(canvas.shifted(112))

if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(bitmap_file(canvas, MASK))
