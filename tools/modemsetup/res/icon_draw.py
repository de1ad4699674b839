# Small raster drawing for the project's icons: shapes in a 16-unit square,
# drawn at any size with 4 x 4 samples a pixel, laid over one another.
import math
import struct

SAMPLES = 4


class Canvas:
    def __init__(self, width, height, unit):
        self.width, self.height, self.unit = width, height, unit
        self.pixels = [[(0, 0, 0, 0)] * width for _ in range(height)]

    # Lays colour rgb over every pixel by the share of its samples inside(x, y)
    # holds for (x, y in 16ths of the unit square).
    def fill(self, inside, rgb, box=None):
        scale = 16.0 / self.unit
        x0, y0, x1, y1 = 0, 0, self.width, self.height
        if box is not None:
            x0 = max(0, int(box[0] / scale) - 1)
            y0 = max(0, int(box[1] / scale) - 1)
            x1 = min(self.width, int(box[2] / scale) + 2)
            y1 = min(self.height, int(box[3] / scale) + 2)
        for py in range(y0, y1):
            row = self.pixels[py]
            for px in range(x0, x1):
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        x = (px + (sx + 0.5) / SAMPLES) * scale
                        y = (py + (sy + 0.5) / SAMPLES) * scale
                        if inside(x, y):
                            hits += 1
                if hits:
                    row[px] = over(row[px], rgb, hits / (SAMPLES * SAMPLES))

    def rect(self, x0, y0, x1, y1, rgb, radius=0.0):
        def inside(x, y):
            if not (x0 <= x < x1 and y0 <= y < y1):
                return False
            if radius <= 0:
                return True
            cx = min(max(x, x0 + radius), x1 - radius)
            cy = min(max(y, y0 + radius), y1 - radius)
            return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius
        self.fill(inside, rgb, (x0, y0, x1, y1))

    # A rectangle with a frame: the frame colour, then the face inside it.
    def box(self, x0, y0, x1, y1, frame, face, radius=0.0, width=1.0):
        self.rect(x0, y0, x1, y1, frame, radius)
        self.rect(x0 + width, y0 + width, x1 - width, y1 - width, face, max(0.0, radius - width))

    def ellipse(self, cx, cy, rx, ry, rgb):
        self.fill(lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0, rgb,
                  (cx - rx, cy - ry, cx + rx, cy + ry))

    # A line through the points, `width` thick, with round ends and joints.
    def line(self, points, width, rgb):
        half = width / 2.0
        segments = list(zip(points, points[1:]))

        def inside(x, y):
            for (ax, ay), (bx, by) in segments:
                dx, dy = bx - ax, by - ay
                length = dx * dx + dy * dy
                t = 0.0 if length == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length))
                if (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= half * half:
                    return True
            return False
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]
        self.fill(inside, rgb, (min(xs) - half, min(ys) - half, max(xs) + half, max(ys) + half))

    # A sine wave from x0 to x1 around y: the HART signal mark.
    def wave(self, x0, x1, y, amplitude, periods, width, rgb):
        steps = 24
        points = [(x0 + (x1 - x0) * i / steps,
                   y - amplitude * math.sin(2 * math.pi * periods * i / steps)) for i in range(steps + 1)]
        self.line(points, width, rgb)

    # Moves the canvas's drawing origin: draw(canvas) runs with x shifted by dx units.
    def shifted(self, dx):
        return Shifted(self, dx)


class Shifted:
    def __init__(self, canvas, dx):
        self.canvas, self.dx = canvas, dx

    def __getattr__(self, name):
        method = getattr(self.canvas, name)
        dx = self.dx

        def call(*args, **kwargs):
            if name in ("rect", "box"):
                args = (args[0] + dx, args[1], args[2] + dx) + tuple(args[3:])
            elif name == "ellipse":
                args = (args[0] + dx,) + tuple(args[1:])
            elif name == "line":
                args = ([(x + dx, y) for x, y in args[0]],) + tuple(args[1:])
            elif name == "fill":
                inside = args[0]
                box = args[2] if len(args) > 2 else None
                args = (lambda x, y: inside(x - dx, y), args[1],
                        None if box is None else (box[0] + dx, box[1], box[2] + dx, box[3]))
            elif name == "wave":
                args = (args[0] + dx, args[1] + dx) + tuple(args[2:])
            return method(*args, **kwargs)
        return call


def over(below, rgb, alpha):
    r, g, b, a = below
    a0 = a / 255.0
    out = alpha + a0 * (1 - alpha)
    if out <= 0:
        return (0, 0, 0, 0)

    def mix(top, bottom):
        return int(round((top * alpha + bottom * a0 * (1 - alpha)) / out))
    return (mix(rgb[0], r), mix(rgb[1], g), mix(rgb[2], b), int(round(out * 255)))


def icon_image(canvas):
    size = canvas.width
    rows = []
    for y in range(size):
        rows.append(b"".join(bytes((b, g, r, a)) for r, g, b, a in canvas.pixels[y]))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    # The AND mask marks the fully transparent pixels.
    mask_rows = []
    stride = ((size + 31) // 32) * 4
    for y in range(size):
        bits = bytearray(stride)
        for x, (_, _, _, a) in enumerate(canvas.pixels[y]):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask_rows.append(bytes(bits))
    return header + b"".join(reversed(rows)) + b"".join(reversed(mask_rows))


# An .ico file of the drawing at the given sizes.
def icon_file(draw, sizes=(16, 32)):
    images = []
    for size in sizes:
        canvas = Canvas(size, size, size)
        draw(canvas)
        images.append(icon_image(canvas))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


# An 8-bit bottom-up .bmp of the canvas: fully transparent pixels take the
# mask colour (the image list's mask is the top-left pixel's colour), the
# others are laid over `behind` (the list's own background).
def bitmap_file(canvas, mask, behind=(0xFF, 0xFF, 0xFF)):
    flat = []
    for row in canvas.pixels:
        out = []
        for r, g, b, a in row:
            k = a / 255.0
            out.append(mask if a == 0 else
                       tuple(int(round(c * k + bg * (1 - k))) for c, bg in zip((r, g, b), behind)))
        flat.append(out)
    step = 1
    while True:
        def q(c):
            return c if c == mask or step == 1 else tuple(min(255, (v + step // 2) // step * step) for v in c)
        colours = sorted({q(c) for row in flat for c in row} | {mask})
        if len(colours) <= 256:
            break
        step *= 2
    index = {c: i for i, c in enumerate(colours)}
    stride = (canvas.width + 3) // 4 * 4
    data = b""
    for row in reversed(flat):
        data += bytes(index[q(c)] for c in row) + b"\0" * (stride - canvas.width)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in colours)
    palette += b"\0" * (4 * (256 - len(colours)))
    info = struct.pack("<IiiHHIIiiII", 40, canvas.width, canvas.height, 1, 8, 0, len(data), 2835, 2835, 256, 0)
    offset = 14 + len(info) + len(palette)
    head = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    return head + info + palette + data
