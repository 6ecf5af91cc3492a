#!/usr/bin/env python3
"""Writes the BMP fixtures in bmp/ and bmp-expected.txt: what each valid one must load
as, worked out here from the values written (standard library only).

bmp-expected.txt has the layout of png-expected.txt: file, tolerance in levels, width,
height, expected RGB bytes (4-byte big-endian length and zlib data, in base64).
A bit field of n bits scales to 8 bits as round(v * 255 / (2^n - 1)); alpha composites
onto white after that scaling; palette entries that the file does not hold are black.
The files named bad-*.bmp must be refused.

Run from anywhere: python3 tests/data/make-bmp-fixtures.py
"""
import base64
import importlib.util
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, 'bmp')

_spec = importlib.util.spec_from_file_location('png_expected', os.path.join(HERE, 'make-png-expected.py'))
colour = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(colour)


def scale(v, bits):
    if bits == 0:
        return 0
    top = (1 << bits) - 1
    return (2 * v * 255 + top) // (2 * top)


def over_white(rgb, a):
    return tuple((c * a + 255 * (255 - a) + 127) // 255 for c in rgb)


def field(mask):
    if mask == 0:
        return 0, 0
    shift = (mask & -mask).bit_length() - 1
    return shift, bin(mask).count('1')


def pack_fields(values, masks):
    """One pixel from channel values (r, g, b, a) and their masks."""
    v = 0
    for value, mask in zip(values, masks):
        shift, _ = field(mask)
        v |= (value << shift) & mask
    return v


def expect_fields(values, masks, alpha):
    out = []
    for value, mask in zip(values[:3], masks[:3]):
        out.append(scale(value, field(mask)[1]))
    if alpha:
        return over_white(out, scale(values[3], field(masks[3])[1]))
    return tuple(out)


# --- file layout -------------------------------------------------------------------------

def file_header(total, offset):
    return b'BM' + struct.pack('<IHHI', total, 0, 0, offset)


def info40(w, h, bits, compression, colours_used=0, size=40):
    return struct.pack('<IiiHHIIiiII', size, w, h, 1, bits, compression, 0, 2835, 2835, colours_used, 0)


def info_v4v5(w, h, bits, compression, masks, version, profile=None, profile_at=0):
    body = info40(w, h, bits, compression, size=108 if version == 4 else 124)[4:]
    body = struct.pack('<I', 108 if version == 4 else 124) + body
    body += struct.pack('<IIII', *masks)
    body += (b'DEBM' if profile else b'BGRs')  # 'MBED' or 'sRGB', little-endian
    body += b'\0' * 36 + b'\0' * 12
    if version == 5:
        body += struct.pack('<IIII', 4, profile_at, len(profile) if profile else 0, 0)
    return body


def rows_bytes(rows, bits, top_down=False):
    """rows: top row first; each a list of stored values (indices or packed pixels or BGR tuples)."""
    out = b''
    for row in (rows if top_down else reversed(rows)):
        if bits == 24:
            line = b''.join(bytes(px) for px in row)
        elif bits in (16, 32):
            line = b''.join(struct.pack('<H' if bits == 16 else '<I', v) for v in row)
        else:
            acc, n, line = 0, 0, b''
            for v in row:
                acc = acc << bits | v
                n += bits
                if n == 8:
                    line += bytes((acc,))
                    acc, n = 0, 0
            if n:
                line += bytes((acc << (8 - n),))
        out += line + b'\0' * (-len(line) % 4)
    return out


def assemble(info, pixels, before_pixels=b'', after=b'', offset=None):
    off = 14 + len(info) + len(before_pixels) if offset is None else offset
    body = info + before_pixels + pixels + after
    return file_header(14 + len(body), off) + body


def palette_bytes(colours, entry=4):
    return b''.join(bytes((b, g, r)) + (b'\0' if entry == 4 else b'') for r, g, b in colours)


# --- fixtures --------------------------------------------------------------------------

def ramp(w, h, widths):
    """Channel values of w x h pixels, each channel over 0 .. 2^width - 1; row 2 white."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            t = x / (w - 1)
            f = [(t, t, t), (t, 1 - t, (x * 7 % w) / (w - 1)), (1, 1, 1), ((x * 5 + y) % w / (w - 1), 0.5, 1 - t)][y % 4]
            row.append(tuple(int(round(v * ((1 << n) - 1))) if n else 0 for v, n in zip(f, widths)))
        rows.append(row)
    return rows


def bitfield_fixture(name, w, h, bits, masks, version, alpha_values=None, compression=3):
    widths = [field(m)[1] for m in masks]
    has_alpha = masks[3] != 0
    values = [[px + ((alpha_values(x, y) if alpha_values else (1 << widths[3]) - 1),) for x, px in enumerate(row)]
              for y, row in enumerate(ramp(w, h, widths[:3]))]
    # Alpha that is 0 everywhere was not filled in: the picture is opaque.
    flatten = has_alpha and any(px[3] for row in values for px in row)
    stored = [[pack_fields(px, masks) for px in row] for row in values]
    expected = [[expect_fields(px, masks, flatten) for px in row] for row in values]
    pixels = rows_bytes(stored, bits)
    if version == 3:
        count = 4 if compression == 6 else 3
        data = assemble(info40(w, h, bits, compression), pixels, struct.pack('<%dI' % count, *masks[:count]))
    else:
        data = assemble(info_v4v5(w, h, bits, compression, masks, version), pixels)
    return name, data, expected


def plain16(name, masks_default=True, with_palette=False):
    w, h = 32, 4
    rows = ramp(w, h, (5, 5, 5))
    masks = (0x7c00, 0x03e0, 0x001f, 0)
    stored = [[pack_fields(px + (0,), masks) for px in row] for row in rows]
    expected = [[expect_fields(px + (0,), masks, False) for px in row] for row in rows]
    palette = palette_bytes([(i * 16, 255 - i * 16, 77) for i in range(16)]) if with_palette else b''
    data = assemble(info40(w, h, 16, 0, colours_used=16 if with_palette else 0), rows_bytes(stored, 16), palette)
    return name, data, expected


def indexed(name, w, h, bits, colours, indices, top_down=False, colours_used=0, core=False, palette_entries=None):
    entries = colours if palette_entries is None else colours[:palette_entries]
    palette = palette_bytes(entries, 3 if core else 4)
    if core:
        info = struct.pack('<IHHHH', 12, w, h, 1, bits)
    else:
        info = info40(w, -h if top_down else h, bits, 0, colours_used=colours_used)
    data = assemble(info, rows_bytes(indices, bits, top_down), palette)
    held = len(entries) if not colours_used else min(colours_used, len(entries))
    expected = [[colours[i] if i < held else (0, 0, 0) for i in row] for row in indices]
    return name, data, expected


def rgb24(name, w, h, top_down=False, core=False):
    rows = [[((x * 40 + y) % 256, (y * 60) % 256, (x * y * 9) % 256) for x in range(w)] for y in range(h)]
    stored = [[(b, g, r) for r, g, b in row] for row in rows]
    info = struct.pack('<IHHHH', 12, w, h, 1, 24) if core else info40(w, -h if top_down else h, 24, 0)
    return name, assemble(info, rows_bytes(stored, 24, top_down)), rows


def os2_v2(name, size):
    """An OS/2 2.x bitmap: 4-bit indices, four-byte palette entries."""
    w, h = 7, 3
    colours = [((i * 50) % 256, 255 - i * 16, i * 8) for i in range(16)]
    indices = [[(x + 5 * y) % 16 for x in range(w)] for y in range(h)]
    info = struct.pack('<IiiHH', size, w, h, 1, 4)
    info += b'\0' * (size - len(info))
    data = assemble(info, rows_bytes(indices, 4), palette_bytes(colours))
    return name, data, [[colours[i] for i in row] for row in indices]


def rgb32_unused_byte(name):
    w, h = 8, 4
    rows = [[((x * 30) % 256, (y * 70) % 256, 200 - x * 10) for x in range(w)] for y in range(h)]
    stored = [[(0x5a + x * 17 + y) % 256 << 24 | r << 16 | g << 8 | b for x, (r, g, b) in enumerate(row)]
              for y, row in enumerate(rows)]
    return name, assemble(info40(w, h, 32, 0), rows_bytes(stored, 32)), rows


def rle(name, bits, w, h, lines, colours, expected_indices):
    """lines: bottom line first, each its codes without the end of line."""
    data = b''.join(line + b'\0\0' for line in lines) + b'\0\1'
    palette = palette_bytes(colours + [(0, 0, 0)] * ((1 << bits) - len(colours)))
    info = info40(w, h, bits, 1 if bits == 8 else 2)
    expected = [[colours[i] for i in row] for row in expected_indices]
    return name, assemble(info, data, palette), expected


def rle_fixtures():
    colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (10, 20, 30), (200, 100, 50)]
    # 7 wide, bottom line first: runs, literal pixels (padded to an even count of bytes)
    # and runs cut at the end of the line.
    lines8 = [bytes((2, 0, 0, 3, 4, 5, 3, 0, 5, 1)), bytes((9, 2)), bytes((0, 7, 5, 4, 3, 2, 1, 0, 5, 0))]
    rows8 = [[5, 4, 3, 2, 1, 0, 5], [2] * 7, [0, 0, 4, 5, 3, 1, 1]]
    lines4 = [bytes((4, 0x01, 0, 3, 0x54, 0x50)), bytes((7, 0x33)), bytes((0, 5, 0x12, 0x34, 0x50, 0, 4, 0x01))]
    rows4 = [[1, 2, 3, 4, 5, 0, 1], [3] * 7, [0, 1, 0, 1, 5, 4, 5]]
    return [rle('rle8-literal-odd-width.bmp', 8, 7, 3, lines8, colours, rows8),
            rle('rle4-literal-odd-width.bmp', 4, 7, 3, lines4, colours, rows4)]


def icc_fixture(name):
    w, h = 16, 4
    profile = colour.icc_profile(colour.DISPLAY_P3, 2.2)
    rows = [[((x * 16) % 256, (y * 80) % 256, 255 - x * 16) for x in range(w)] for y in range(h)]
    stored = [[(b, g, r) for r, g, b in row] for row in rows]
    pixels = rows_bytes(stored, 24)
    info_len = 124
    profile_at = info_len + len(pixels)  # from the start of the info header
    info = info_v4v5(w, h, 24, 0, (0, 0, 0, 0), 5, profile, profile_at)
    data = assemble(info, pixels, after=profile)
    linear, matrix = colour.icc_plan(profile)
    expected = []
    for row in rows:
        erow = []
        for px in row:
            enc = [colour.srgb_encode(v) for v in colour.mulv(matrix, [linear(c / 255) for c in px])]
            erow.append(tuple(int(math.floor(c * 255 + 0.5)) for c in enc))
        expected.append(erow)
    return name, data, expected, 1  # the ICC transform works from tables of its own


def valid_fixtures():
    grey4 = [(i * 17, i * 17, i * 17) for i in range(16)]
    many = [((i * 37) % 256, (i * 91) % 256, (255 - i) % 256) for i in range(256)]
    out = [
        plain16('rgb16-555.bmp'),
        plain16('rgb16-555-with-palette.bmp', with_palette=True),
        bitfield_fixture('rgb16-565-bitfields.bmp', 32, 4, 16, (0xf800, 0x07e0, 0x001f, 0), 3),
        bitfield_fixture('rgb16-565-v5.bmp', 32, 4, 16, (0xf800, 0x07e0, 0x001f, 0), 5),
        bitfield_fixture('rgba32-10-10-10-2.bmp', 32, 4, 32, (0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000), 5,
                         alpha_values=lambda x, y: 3 if y < 3 else x % 4),
        bitfield_fixture('rgb32-11-11-10.bmp', 32, 4, 32, (0xffe00000, 0x001ffc00, 0x000003ff, 0), 4),
        bitfield_fixture('rgba32-8-12-8-4.bmp', 32, 4, 32, (0x000000ff, 0x000fff00, 0x0ff00000, 0xf0000000), 5,
                         alpha_values=lambda x, y: 15 if y < 3 else x % 16),
        bitfield_fixture('rgba16-1-9-2-4.bmp', 16, 4, 16, (0x0001, 0x03fe, 0x0c00, 0xf000), 5,
                         alpha_values=lambda x, y: 15 if y != 1 else x),
        bitfield_fixture('rgba16-5-5-5-1.bmp', 32, 4, 16, (0x7c00, 0x03e0, 0x001f, 0x8000), 5,
                         alpha_values=lambda x, y: 0 if (x + y) % 3 == 0 else 1),
        bitfield_fixture('rgba16-4-4-4-4-alphabitfields.bmp', 16, 4, 16, (0x0f00, 0x00f0, 0x000f, 0xf000), 3,
                         alpha_values=lambda x, y: x, compression=6),
        bitfield_fixture('rgba32-alpha-all-zero.bmp', 16, 4, 32, (0xff0000, 0xff00, 0xff, 0xff000000), 5,
                         alpha_values=lambda x, y: 0),
        rgb32_unused_byte('rgb32-unused-fourth-byte.bmp'),
        rgb24('rgb24-odd-width.bmp', 5, 3),
        rgb24('rgb24-top-down.bmp', 5, 3, top_down=True),
        rgb24('os2-rgb24.bmp', 5, 3, core=True),
        os2_v2('os2-v2-pal4.bmp', 64),
        os2_v2('os2-v2-short-header-pal4.bmp', 16),
        indexed('pal1.bmp', 13, 3, 1, [(250, 10, 10), (10, 10, 250)], [[(x + y) % 2 for x in range(13)] for y in range(3)]),
        indexed('pal4-odd-width.bmp', 7, 3, 4, grey4, [[(x * 3 + y) % 16 for x in range(7)] for y in range(3)]),
        indexed('pal8-top-down.bmp', 9, 3, 8, many, [[(x * 29 + y * 7) % 256 for x in range(9)] for y in range(3)],
                top_down=True),
        indexed('pal8-fewer-colours-used.bmp', 8, 2, 8, many[:10], [[x + 8 * y for x in range(8)] for y in range(2)],
                colours_used=10),
        indexed('os2-pal8.bmp', 32, 8, 8, many, [[y * 32 + x for x in range(32)] for y in range(8)], core=True),
        # The header says 256 colours, the pixel data starts after 245.
        indexed('os2-pal8-short-palette.bmp', 32, 8, 8, many, [[y * 32 + x for x in range(32)] for y in range(8)],
                core=True, palette_entries=245),
    ]
    out += rle_fixtures()
    return [(n, d, e, 0) for n, d, e in out] + [icc_fixture('rgb24-v5-icc-profile.bmp')]


def bad_fixtures():
    w, h = 16, 16
    rows = [[(x * 9, y * 9, 100) for x in range(w)] for y in range(h)]
    pixels = rows_bytes(rows, 24)
    good = assemble(info40(w, h, 24, 0), pixels)

    def with_offset(data, offset):
        return data[:10] + struct.pack('<I', offset) + data[14:]

    def masks16(masks):
        stored = [[0] * 8 for _ in range(2)]
        return assemble(info40(8, 2, 16, 3), rows_bytes(stored, 16), struct.pack('<3I', *masks))

    return {
        # Cut by less than the headers: a reader taking the data from the headers' end would run short.
        'bad-offset-zero-cut-short.bmp': with_offset(good, 0)[:-40],
        'bad-offset-zero.bmp': with_offset(good, 0),
        'bad-offset-inside-headers.bmp': with_offset(good, 30),
        'bad-offset-past-the-end.bmp': with_offset(good, len(good) + 10),
        'bad-pixel-data-cut-short.bmp': good[:-100],
        'bad-mask-not-contiguous.bmp': masks16((0xf00f, 0x00f0, 0x0f00)),
        'bad-masks-overlap.bmp': masks16((0xfc00, 0x07e0, 0x001f)),
        'bad-mask-outside-16-bits.bmp': masks16((0x1f0000, 0x07e0, 0x001f)),
        'bad-masks-all-zero.bmp': masks16((0, 0, 0)),
        'bad-bit-depth-2.bmp': assemble(info40(8, 2, 2, 0), b'\0' * 8, palette_bytes([(0, 0, 0)] * 4)),
        'bad-bit-fields-on-24-bits.bmp': assemble(info40(w, h, 24, 3), pixels, struct.pack('<3I', 0xff0000, 0xff00, 0xff)),
        'bad-jpeg-compression.bmp': assemble(info40(w, h, 24, 4), pixels),
        'bad-header-size-20.bmp': assemble(struct.pack('<I', 20) + info40(w, h, 24, 0)[4:20], pixels),
        'bad-os2-huffman-compression.bmp': assemble(struct.pack('<I', 64) + info40(w, h, 1, 3)[4:] + b'\0' * 24,
                                                    pixels, palette_bytes([(0, 0, 0)] * 2)),
        'bad-top-down-run-length.bmp': assemble(info40(4, -2, 8, 1), b'\x04\x00\0\0\x04\x00\0\1',
                                                palette_bytes([(0, 0, 0)] * 256)),
    }


def main():
    os.makedirs(OUT, exist_ok=True)
    lines = []
    for name, data, expected, tolerance in valid_fixtures():
        with open(os.path.join(OUT, name), 'wb') as f:
            f.write(data)
        rgb = bytes(c for row in expected for px in row for c in px)
        packed = struct.pack('>I', len(rgb)) + zlib.compress(rgb, 9)
        lines.append('bmp/%s %d %d %d %s' % (name, tolerance, len(expected[0]), len(expected),
                                            base64.b64encode(packed).decode()))
    for name, data in bad_fixtures().items():
        with open(os.path.join(OUT, name), 'wb') as f:
            f.write(data)
    with open(os.path.join(HERE, 'bmp-expected.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
