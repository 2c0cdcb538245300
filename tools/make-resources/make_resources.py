#!/usr/bin/env python3
"""Draws the launcher's demo skin, its icon and the three progress-bar images.

Writes 24-bit uncompressed BMP files into the resources folder (or the folder
given as the only argument). Run it again after changing a picture here; the
output is deterministic, so an unchanged script leaves the files unchanged.

  launcher.bmp    demo skin, 232 x 200, magenta (255, 0, 255) outside its shape
  icon16.bmp      window icon, 16 x 16
  icon32.bmp      window icon, 32 x 32
  bar_track.bmp   bar track image, 140 x 10
  bar_upper.bmp   upper bar fill image, 140 x 10
  bar_lower.bmp   lower bar fill image, 140 x 10
"""
import math
import os
import struct
import sys

MAGENTA = (255, 0, 255)

# Every row of a bar image has one colour; rows from top to bottom.
BAR_TRACK_ROWS = [(131, 142, 141), (93, 104, 103), (69, 80, 79), (55, 68, 70), (44, 59, 66),
                  (39, 55, 63), (45, 61, 70), (63, 78, 87), (93, 107, 115), (120, 134, 142)]
BAR_UPPER_ROWS = [(3, 220, 255), (0, 204, 239), (0, 181, 212), (0, 151, 179), (0, 124, 149),
                  (0, 106, 129), (0, 103, 125), (0, 116, 140), (0, 140, 166), (0, 163, 192)]
BAR_LOWER_ROWS = [(106, 212, 46), (97, 196, 42), (85, 173, 38), (72, 147, 32), (58, 121, 27),
                  (50, 105, 24), (49, 102, 23), (56, 114, 26), (66, 136, 30), (76, 156, 34)]

# The skin's layout (left, top, right, bottom; right and bottom exclusive).
CLOSE_AREA = (194, 24, 213, 42)
UPPER_BAR = (47, 119, 187, 129)
LOWER_BAR = (47, 132, 187, 142)
STATUS_LINE = (47, 154, 187, 168)
SECOND_STATUS_LINE = (47, 169, 187, 183)

SKIN_WIDTH, SKIN_HEIGHT = 232, 200


class Picture:
    def __init__(self, width, height, fill):
        self.width, self.height = width, height
        self.pixels = [[fill] * width for _ in range(height)]

    def set(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = colour

    def get(self, x, y):
        return self.pixels[y][x]

    def fill_rect(self, rect, colour):
        left, top, right, bottom = rect
        for y in range(top, bottom):
            for x in range(left, right):
                self.set(x, y, colour)

    def frame_rect(self, rect, colour):
        left, top, right, bottom = rect
        for x in range(left, right):
            self.set(x, top, colour)
            self.set(x, bottom - 1, colour)
        for y in range(top, bottom):
            self.set(left, y, colour)
            self.set(right - 1, y, colour)

    def write_bmp(self, path):
        row_bytes = (self.width * 3 + 3) & ~3
        image = bytearray()
        for y in range(self.height - 1, -1, -1):  # bottom-up
            row = bytearray()
            for (r, g, b) in self.pixels[y]:
                row += bytes((b, g, r))
            row += b"\0" * (row_bytes - len(row))
            image += row
        header_size = 14 + 40
        file_header = struct.pack("<2sIHHI", b"BM", header_size + len(image), 0, 0, header_size)
        info_header = struct.pack("<IiiHHIIiiII", 40, self.width, self.height, 1, 24, 0,
                                  len(image), 2835, 2835, 0, 0)
        with open(path, "wb") as out:
            out.write(file_header + info_header + image)


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def inside_rounded(x, y, left, top, right, bottom, radius):
    """Whether pixel (x, y) lies inside the rounded rectangle (right/bottom exclusive)."""
    if not (left <= x < right and top <= y < bottom):
        return False
    cx = min(max(x + 0.5, left + radius), right - radius)
    cy = min(max(y + 0.5, top + radius), bottom - radius)
    return (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= radius * radius


def bar_image(rows):
    picture = Picture(140, 10, (0, 0, 0))
    for y, colour in enumerate(rows):
        picture.fill_rect((0, y, 140, y + 1), colour)
    return picture


def never_magenta(colour):
    # The shape test is exact; keep every drawn pixel clearly off the key colour.
    return (colour[0], min(colour[1] + 1, 255), colour[2]) if colour == MAGENTA else colour


def draw_skin():
    skin = Picture(SKIN_WIDTH, SKIN_HEIGHT, MAGENTA)
    outer = (2, 2, SKIN_WIDTH - 2, SKIN_HEIGHT - 2)
    gold, gold_dark = (204, 168, 92), (120, 92, 44)
    top_colour, bottom_colour = (66, 46, 34), (22, 16, 14)
    for y in range(SKIN_HEIGHT):
        for x in range(SKIN_WIDTH):
            if not inside_rounded(x, y, *outer, 20):
                continue
            if not inside_rounded(x, y, outer[0] + 1, outer[1] + 1, outer[2] - 1, outer[3] - 1, 19):
                skin.set(x, y, gold)
            elif not inside_rounded(x, y, outer[0] + 3, outer[1] + 3, outer[2] - 3, outer[3] - 3, 17):
                skin.set(x, y, gold_dark)
            else:
                base = mix(top_colour, bottom_colour, (y - 5) / (SKIN_HEIGHT - 10))
                # A soft glow behind the emblem.
                d = math.hypot(x - 116, y - 62) / 70.0
                skin.set(x, y, mix((118, 80, 44), base, d * d))

    # Title band and separator lines.
    for x in range(18, SKIN_WIDTH - 18):
        skin.set(x, 100, gold_dark)
        skin.set(x, 101, (40, 28, 20))
    # Emblem: a gold diamond with a dark centre.
    for y in range(30, 96):
        for x in range(80, 154):
            d = abs(x - 116.5) / 36.0 + abs(y - 62.5) / 32.0
            if d <= 1.0:
                skin.set(x, y, mix(gold, (150, 110, 52), d) if d > 0.55 else mix((60, 36, 22), (90, 60, 34), d / 0.55))
            if 0.96 <= d <= 1.0:
                skin.set(x, y, (240, 214, 150))
    # Close button: a framed square with a cross, filling the close area.
    left, top, right, bottom = CLOSE_AREA
    skin.fill_rect(CLOSE_AREA, (140, 36, 28))
    skin.frame_rect(CLOSE_AREA, (236, 196, 120))
    skin.frame_rect((left + 1, top + 1, right - 1, bottom - 1), (92, 22, 16))
    for i in range(4, right - left - 4):
        for dx in (0, 1):
            skin.set(left + i + dx, top + i, (250, 232, 162))
            skin.set(right - 1 - i - dx, top + i, (250, 232, 162))
    # Bar frames: a dark line around each bar and a light line below it.
    for bar in (UPPER_BAR, LOWER_BAR):
        l, t, r, b = bar
        skin.frame_rect((l - 1, t - 1, r + 1, b + 1), (12, 8, 6))
        skin.fill_rect(bar, (30, 22, 18))
    for x in range(UPPER_BAR[0] - 2, UPPER_BAR[2] + 2):
        skin.set(x, LOWER_BAR[3] + 1, gold_dark)
    # Status lines: a dark panel with a thin gold frame.
    panel = (STATUS_LINE[0] - 2, STATUS_LINE[1] - 2, STATUS_LINE[2] + 2, SECOND_STATUS_LINE[3] + 2)
    skin.fill_rect(panel, (16, 12, 10))
    skin.frame_rect((panel[0] - 1, panel[1] - 1, panel[2] + 1, panel[3] + 1), gold_dark)
    for y in range(SKIN_HEIGHT):
        for x in range(SKIN_WIDTH):
            if inside_rounded(x, y, *outer, 20):
                skin.set(x, y, never_magenta(skin.get(x, y)))
    return skin


def draw_icon(size):
    icon = Picture(size, size, (28, 20, 16))
    half = size / 2.0
    for y in range(size):
        for x in range(size):
            d = abs(x + 0.5 - half) / (half - 1) + abs(y + 0.5 - half) / (half - 1)
            if d <= 1.0:
                icon.set(x, y, mix((240, 214, 150), (150, 110, 52), d))
            if d <= 0.35:
                icon.set(x, y, (70, 44, 26))
    icon.frame_rect((0, 0, size, size), (204, 168, 92))
    return icon


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "resources")
    os.makedirs(out_dir, exist_ok=True)
    draw_skin().write_bmp(os.path.join(out_dir, "launcher.bmp"))
    draw_icon(16).write_bmp(os.path.join(out_dir, "icon16.bmp"))
    draw_icon(32).write_bmp(os.path.join(out_dir, "icon32.bmp"))
    bar_image(BAR_TRACK_ROWS).write_bmp(os.path.join(out_dir, "bar_track.bmp"))
    bar_image(BAR_UPPER_ROWS).write_bmp(os.path.join(out_dir, "bar_upper.bmp"))
    bar_image(BAR_LOWER_ROWS).write_bmp(os.path.join(out_dir, "bar_lower.bmp"))


if __name__ == "__main__":
    main()
