# Writes the programs' icons at 16 x 16 and 32 x 32 pixels (32 bits a pixel):
# the modem, the device kinds of the tree and the empty slot.
#   make_icons.py <folder>
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from icon_draw import icon_file  # noqa: E402

INK = (0x26, 0x2E, 0x3A)
STEEL = (0xB8, 0xC0, 0xCA)
SILVER = (0xE4, 0xE8, 0xEC)
WHITE = (0xFF, 0xFF, 0xFF)
GREEN = (0x2E, 0xB8, 0x4A)
AMBER = (0xF0, 0xB0, 0x20)
RED = (0xD8, 0x3A, 0x2E)


# A modem: a box with its signal lights and the HART wave above it.
def modem(face, wave):
    def draw(c):
        if wave is not None:
            c.wave(2.0, 14.0, 3.6, 1.6, 1.5, 1.3, wave)
        c.box(0.5, 7.0, 15.5, 14.5, INK, face, radius=1.6)
        c.rect(1.6, 8.2, 14.4, 9.4, tuple(min(255, v + 0x30) for v in face), radius=0.5)
        for x, colour in ((4.0, GREEN), (7.0, AMBER), (10.0, RED)):
            c.ellipse(x, 11.8, 1.15, 1.15, INK)
            c.ellipse(x, 11.8, 0.8, 0.8, colour)
        c.rect(12.2, 11.2, 14.0, 12.6, INK)
    return draw


# The modem list: a modem with a second one behind it.
def modems(c):
    c.box(3.0, 1.0, 15.5, 8.5, INK, (0x7C, 0x9C, 0xC8), radius=1.4)
    for x in (6.0, 8.6):
        c.ellipse(x, 4.2, 0.9, 0.9, GREEN)
    modem((0x3C, 0x6C, 0xB8), None)(c)


# A PCI card: green board, gold contacts, a chip and the slot bracket.
def pci_card(c):
    c.rect(0.5, 1.5, 2.5, 15.0, (0x8A, 0x92, 0x9C))
    c.rect(1.0, 2.0, 2.0, 14.5, SILVER)
    c.box(2.0, 3.0, 15.5, 11.5, (0x1C, 0x5A, 0x2A), (0x2E, 0x8C, 0x40), radius=0.6)
    for x in range(0, 6):
        c.rect(4.6 + 1.8 * x, 11.5, 5.8 + 1.8 * x, 13.8, (0xD8, 0xA8, 0x30))
    c.box(6.5, 4.5, 12.0, 9.5, (0x10, 0x10, 0x10), (0x30, 0x34, 0x3A), radius=0.4)
    c.line([(3.6, 5.0), (5.6, 5.0)], 0.7, (0xD8, 0xA8, 0x30))
    c.line([(3.6, 7.5), (5.6, 7.5)], 0.7, (0xD8, 0xA8, 0x30))
    c.ellipse(13.7, 5.0, 0.7, 0.7, AMBER)


# An empty slot: a dashed frame with nothing in it.
def empty_slot(c):
    grey = (0x80, 0x88, 0x90)
    for a, b in ((1.5, 5.0), (6.5, 9.5), (11.0, 14.5)):
        c.line([(a, 1.5), (b, 1.5)], 1.0, grey)
        c.line([(a, 14.5), (b, 14.5)], 1.0, grey)
        c.line([(1.5, a), (1.5, b)], 1.0, grey)
        c.line([(14.5, a), (14.5, b)], 1.0, grey)


# A USB plug: the metal shell with its two windows, the grip and the cable.
def usb_plug(c):
    c.box(4.5, 0.5, 11.5, 6.0, (0x60, 0x68, 0x70), SILVER, radius=0.3)
    c.rect(6.0, 2.0, 7.4, 3.4, INK)
    c.rect(8.6, 2.0, 10.0, 3.4, INK)
    c.box(3.5, 5.5, 12.5, 12.0, INK, (0x3A, 0x4A, 0x5E), radius=1.4)
    c.line([(8.0, 7.2), (8.0, 10.6)], 0.9, WHITE)
    c.line([(8.0, 7.2), (6.5, 8.4)], 0.7, WHITE)
    c.line([(8.0, 8.6), (9.5, 7.8)], 0.7, WHITE)
    c.line([(8.0, 12.0), (8.0, 15.5)], 2.0, INK)


# A stick modem: a slim body with its plug and a light.
def stick(c):
    c.box(0.5, 5.8, 5.0, 10.2, (0x60, 0x68, 0x70), SILVER, radius=0.3)
    c.rect(1.6, 6.9, 2.8, 7.7, INK)
    c.rect(1.6, 8.3, 2.8, 9.1, INK)
    c.box(4.5, 4.2, 15.5, 11.8, INK, (0xE0, 0x70, 0x20), radius=2.0)
    c.rect(6.0, 5.6, 13.0, 6.6, (0xF4, 0xA8, 0x60), radius=0.4)
    c.ellipse(13.2, 9.4, 1.0, 1.0, GREEN)
    c.wave(6.2, 11.4, 9.2, 0.9, 1.0, 0.8, WHITE)


# The Bluetooth mark: the bound runes in white on a blue oval.
def bluetooth(c):
    c.ellipse(8.0, 8.0, 6.4, 7.7, (0x10, 0x3C, 0x90))
    c.ellipse(8.0, 8.0, 5.6, 6.9, (0x20, 0x62, 0xD0))
    points = [(5.0, 5.2), (10.8, 10.6), (8.0, 13.2), (8.0, 2.8), (10.8, 5.4), (5.0, 10.8)]
    c.line(points, 1.3, WHITE)


# A network gateway: a box with its ports, linked to a small network.
def gateway(c):
    node = (0x1C, 0x8C, 0x8C)
    c.line([(3.0, 3.0), (8.0, 3.0), (13.0, 3.0)], 0.9, INK)
    c.line([(8.0, 3.0), (8.0, 8.0)], 0.9, INK)
    for x in (3.0, 8.0, 13.0):
        c.ellipse(x, 3.0, 2.0, 2.0, INK)
        c.ellipse(x, 3.0, 1.35, 1.35, node)
    c.box(0.5, 8.0, 15.5, 14.8, INK, (0x5A, 0x6A, 0x7C), radius=1.2)
    for x in (2.2, 5.2, 8.2):
        c.box(x, 10.0, x + 2.4, 12.8, (0x10, 0x10, 0x10), (0x9C, 0xA8, 0xB4), width=0.5)
    c.ellipse(12.0, 11.4, 0.85, 0.85, GREEN)
    c.ellipse(14.0, 11.4, 0.85, 0.85, AMBER)


BLUE = (0x3C, 0x6C, 0xB8)
ICONS = {
    128: modem(BLUE, (0xD8, 0x3A, 0x2E)),        # the programs
    129: modems,                                 # the tree's root
    130: modem((0x8C, 0x96, 0xA2), (0x60, 0x6A, 0x76)),
    131: pci_card,
    132: empty_slot,
    133: usb_plug,
    134: modem((0x5E, 0x6E, 0x80), BLUE),
    135: modem((0x70, 0x80, 0x90), BLUE),
    136: modem((0x7E, 0x8A, 0x98), BLUE),
    137: modem((0x4A, 0x58, 0x68), BLUE),
    138: modem((0x40, 0x4C, 0x5A), BLUE),
    139: gateway,
    140: stick,
    141: bluetooth,
}

if __name__ == "__main__":
    for ident, draw in ICONS.items():
        with open(f"{sys.argv[1]}/icon{ident}.ico", "wb") as f:
            f.write(icon_file(draw))
