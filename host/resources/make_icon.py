#!/usr/bin/env python3
"""Writes the program's icon group from the application logo: 256 x 256 in 32 bits (PNG), and
48, 32 and 16 pixels each in 4, 8 and 32 bits. Usage: make_icon.py logo.png out.ico"""

import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    pos, chunks = 8, {}
    idat = b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IDAT":
            idat += body
        else:
            chunks[kind] = body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert colour == 6 and interlace == 0 and depth in (8, 16), "needs non-interlaced RGBA"
    step = 4 * depth // 8
    stride = width * step
    raw = zlib.decompress(idat)
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = prev[i]
            c = prev[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    pixels = []
    for line in rows:
        if depth == 16:
            pixels.append([tuple(line[x * 8 + 2 * k] for k in range(4)) for x in range(width)])
        else:
            pixels.append([tuple(line[x * 4:x * 4 + 4]) for x in range(width)])
    return width, height, pixels


def shrink(pixels, size):
    """Box filter with premultiplied alpha."""
    src = len(pixels)
    f = src / size
    out = []
    for y in range(size):
        row = []
        y0, y1 = int(y * f), max(int((y + 1) * f), int(y * f) + 1)
        for x in range(size):
            x0, x1 = int(x * f), max(int((x + 1) * f), int(x * f) + 1)
            r = g = b = a = n = 0
            for yy in range(y0, y1):
                for xx in range(x0, x1):
                    pr, pg, pb, pa = pixels[yy][xx]
                    r += pr * pa
                    g += pg * pa
                    b += pb * pa
                    a += pa
                    n += 1
            row.append((r // a, g // a, b // a, a // n) if a else (0, 0, 0, 0))
        out.append(row)
    return out


def png_bytes(pixels):
    size = len(pixels)
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
       (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255),
       (0, 255, 255), (255, 255, 255)]


def palette_for(pixels, count):
    if count == 16:
        return VGA
    seen = {}
    for row in pixels:
        for r, g, b, a in row:
            if a >= 128:
                key = (r // 8 * 8, g // 8 * 8, b // 8 * 8)
                seen[key] = seen.get(key, 0) + 1
    common = [c for c, _ in sorted(seen.items(), key=lambda kv: -kv[1])][:count]
    return common + [(0, 0, 0)] * (count - len(common))


def nearest(palette, r, g, b):
    return min(range(len(palette)),
               key=lambda i: (palette[i][0] - r) ** 2 + (palette[i][1] - g) ** 2 + (palette[i][2] - b) ** 2)


def bmp_bytes(pixels, bits):
    size = len(pixels)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0, 0, 0)
    body = b""
    colours = b""
    rows = list(reversed(pixels))  # bottom-up
    if bits == 32:
        for row in rows:
            body += b"".join(bytes((b, g, r, a)) for r, g, b, a in row)
    else:
        palette = palette_for(pixels, 1 << bits)
        colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
        stride = ((size * bits + 31) // 32) * 4
        for row in rows:
            indices = [nearest(palette, r, g, b) if a >= 128 else 0 for r, g, b, a in row]
            if bits == 8:
                line = bytes(indices)
            else:
                line = bytes((indices[i] << 4) | (indices[i + 1] if i + 1 < size else 0) for i in range(0, size, 2))
            body += line + b"\x00" * (stride - len(line))
    mask_stride = ((size + 31) // 32) * 4
    mask = b""
    for row in rows:
        bits_row = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a < 128:
                bits_row[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits_row)
    return header + colours + body + mask


def main():
    _, _, pixels = read_png(sys.argv[1])
    images = [(256, 32, png_bytes(shrink(pixels, 256) if len(pixels) != 256 else
                                  [[tuple(p) for p in row] for row in pixels]))]
    for size in (48, 32, 16):
        small = shrink(pixels, size)
        for bits in (4, 8, 32):
            images.append((size, bits, bmp_bytes(small, bits)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, bits, data in images:
        colours = 16 if bits == 4 else 0
        out += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, _, data in images)
    open(sys.argv[2], "wb").write(out)


if __name__ == "__main__":
    main()
