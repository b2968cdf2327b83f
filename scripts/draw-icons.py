#!/usr/bin/python3
"""Draws the application icons (resources/icons/<n>x<n>.png): a receipt coming out of a till on
the start-up page's dark blue, in the page's accent and success colours. Run it again after a
change to the artwork and commit the PNGs; the build embeds them."""
import math
import os
import sys

import cairo

SIZES = (16, 24, 32, 48, 64, 256)
BG_TOP = (0x1A / 255, 0x27 / 255, 0x40 / 255)
BG_BOTTOM = (0x0F / 255, 0x14 / 255, 0x19 / 255)
ACCENT = (0x3D / 255, 0x8B / 255, 0xFD / 255)
PAPER = (0xE7 / 255, 0xEC / 255, 0xF1 / 255)
SUCCESS = (0x7F / 255, 0xD9 / 255, 0x62 / 255)


def rounded(ctx, x, y, w, h, r):
    ctx.new_sub_path()
    ctx.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    ctx.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    ctx.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    ctx.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    ctx.close_path()


def draw(size, path):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, size, size)
    ctx = cairo.Context(surface)
    ctx.scale(size / 256.0, size / 256.0)

    # Tile.
    rounded(ctx, 8, 8, 240, 240, 52)
    gradient = cairo.LinearGradient(0, 8, 0, 248)
    gradient.add_color_stop_rgb(0, *BG_TOP)
    gradient.add_color_stop_rgb(1, *BG_BOTTOM)
    ctx.set_source(gradient)
    ctx.fill()

    # Receipt: a paper strip with a torn lower edge.
    ctx.move_to(84, 40)
    ctx.line_to(172, 40)
    ctx.line_to(172, 150)
    teeth = 5
    step = 88 / teeth
    for i in range(teeth):
        x = 172 - step * (i + 0.5)
        ctx.line_to(x, 162)
        ctx.line_to(172 - step * (i + 1), 150)
    ctx.close_path()
    ctx.set_source_rgb(*PAPER)
    ctx.fill()
    if size >= 32:
        ctx.set_source_rgb(*BG_BOTTOM)
        for i, width in enumerate((56, 40, 48)):
            rounded(ctx, 100, 62 + i * 22, width, 9, 4.5)
            ctx.fill()

    # Till body with its slot.
    rounded(ctx, 44, 128, 168, 88, 20)
    ctx.set_source_rgb(*ACCENT)
    ctx.fill()
    rounded(ctx, 72, 122, 112, 14, 7)
    ctx.set_source_rgb(*BG_BOTTOM)
    ctx.fill()

    # A tick: the sale went through.
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.set_line_join(cairo.LINE_JOIN_ROUND)
    ctx.set_line_width(18 if size >= 32 else 24)
    ctx.move_to(96, 174)
    ctx.line_to(120, 196)
    ctx.line_to(162, 154)
    ctx.set_source_rgb(*SUCCESS)
    ctx.stroke()

    surface.write_to_png(path)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources", "icons")
    os.makedirs(out, exist_ok=True)
    for size in SIZES:
        draw(size, os.path.join(out, f"{size}x{size}.png"))


if __name__ == "__main__":
    main()
