#!/usr/bin/env python3
"""Renders assets/icons/fernhollow.svg to the PNGs and the ICO the programs carry.

Needs rsvg-convert (Debian package librsvg2-bin). Run from anywhere; writes into assets/icons:
fernhollow-16.png, fernhollow-32.png, fernhollow-48.png and fernhollow.ico. The ICO holds the
three sizes as 32-bit images in the classic bitmap form (BGRA rows bottom-up plus an AND mask),
which every Windows version and Wine read.
"""
import os
import struct
import subprocess
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets", "icons")
SIZES = (16, 32, 48)


def render(size):
    out = os.path.join(HERE, f"fernhollow-{size}.png")
    subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-f", "png", "-o", out,
                    os.path.join(HERE, "fernhollow.svg")], check=True)
    return out


def read_png_rgba(path):
    """Decodes the 8-bit RGBA, non-interlaced PNGs that rsvg-convert writes."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour == 6 and interlace == 0, "expected 8-bit RGBA"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        f, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if f == 1:
                line[x] = (line[x] + a) & 0xFF
            elif f == 2:
                line[x] = (line[x] + b) & 0xFF
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def dib(width, height, rows):
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b""
    for row in reversed(rows):
        for x in range(width):
            r, g, b, a = row[4 * x:4 * x + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((width + 31) // 32) * 4
    mask = b"\x00" * (mask_stride * height)  # the alpha channel decides; the mask shows all
    return header + pixels + mask


def main():
    images = []
    for size in SIZES:
        w, h, rows = read_png_rgba(render(size))
        images.append((w, h, dib(w, h, rows)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for w, h, blob in images:
        out += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    for _, _, blob in images:
        out += blob
    with open(os.path.join(HERE, "fernhollow.ico"), "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
