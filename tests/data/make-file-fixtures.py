#!/usr/bin/env python3
"""Writes the small image files the file tests read. Needs cjpeg (libjpeg-turbo-progs).

Run from anywhere: python3 tests/data/make-file-fixtures.py
"""
import os
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

RED, GREEN, BLUE, WHITE = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)


def out(name, data):
    with open(os.path.join(HERE, name), 'wb') as f:
        f.write(data)


def quadrants(w, h, tl=RED, tr=GREEN, bl=BLUE, br=WHITE):
    """Rows of RGB tuples: four flat quadrants."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            if y < h // 2:
                row.append(tl if x < w // 2 else tr)
            else:
                row.append(bl if x < w // 2 else br)
        rows.append(row)
    return rows


def gradient(w, h):
    return [[((x * 7) % 256, (y * 5) % 256, ((x + y) * 3) % 256) for x in range(w)] for y in range(h)]


def ppm(rows):
    h, w = len(rows), len(rows[0])
    return b'P6 %d %d 255\n' % (w, h) + bytes(c for row in rows for px in row for c in px)


def cjpeg(rows, *args):
    return subprocess.run(['cjpeg', *args], input=ppm(rows), stdout=subprocess.PIPE, check=True).stdout


def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)


def png(rows, alpha=None):
    h, w = len(rows), len(rows[0])
    colour_type = 6 if alpha else 2
    raw = b''
    for y, row in enumerate(rows):
        raw += b'\0'
        for x, px in enumerate(row):
            raw += bytes(px) + (bytes([alpha[y][x]]) if alpha else b'')
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, colour_type, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


def bmp(rows):
    h, w = len(rows), len(rows[0])
    stride = (w * 3 + 3) // 4 * 4
    data = b''
    for row in reversed(rows):
        line = b''.join(bytes((b, g, r)) for r, g, b in row)
        data += line + b'\0' * (stride - len(line))
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return b'BM' + struct.pack('<IHHI', 54 + len(data), 0, 0, 54) + info + data


def bmp_rle8_claim(w, h):
    """A run-length bitmap whose only code ends it at once."""
    palette = b''.join(struct.pack('<BBBB', i, i, i, 0) for i in range(256))
    data = b'\x00\x01'
    off = 14 + 40 + len(palette)
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 8, 1, len(data), 2835, 2835, 0, 0)
    return b'BM' + struct.pack('<IHHI', off + len(data), 0, 0, off) + info + palette + data


def bmp_rle(w, h, bits, data):
    """A run-length bitmap (8 or 4 bits) with the quadrant colours as its palette."""
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in (RED, GREEN, BLUE, WHITE))
    palette += b'\0' * (4 * (2 ** bits) - len(palette))
    off = 14 + 40 + len(palette)
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, bits, 1 if bits == 8 else 2, len(data), 2835, 2835, 0, 0)
    return b'BM' + struct.pack('<IHHI', off + len(data), 0, 0, off) + info + palette + data


def quadrant_runs(w, h, bits):
    """Run-length lines of the quadrants, bottom line first, one run per half line."""
    lines = []
    for y in reversed(range(h)):
        left, right = (0, 1) if y < h // 2 else (2, 3)
        if bits == 8:
            lines.append(bytes((w // 2, left, w // 2, right)) + b'\0\0')
        else:
            lines.append(bytes((w // 2, left << 4 | left, w // 2, right << 4 | right)) + b'\0\0')
    return lines


def tiff(w, h, compression, data, strip_bytes=None):
    """A one-strip RGB TIFF."""
    entries = []
    count = 10
    bits_at = 8 + 2 + count * 12 + 4
    data_at = bits_at + 6

    def entry(tag, kind, n, value):
        entries.append(struct.pack('<HHII', tag, kind, n, value))
    entry(256, 4, 1, w)
    entry(257, 4, 1, h)
    entry(258, 3, 3, bits_at)
    entry(259, 3, 1, compression)
    entry(262, 3, 1, 2)
    entry(273, 4, 1, data_at)
    entry(277, 3, 1, 3)
    entry(278, 4, 1, h)
    entry(279, 4, 1, len(data) if strip_bytes is None else strip_bytes)
    entry(284, 3, 1, 1)
    return (b'II*\0' + struct.pack('<IH', 8, count) + b''.join(entries) + b'\0\0\0\0'
            + struct.pack('<HHH', 8, 8, 8) + data)


def tiff_grey(w, h, compression, data):
    """A one-strip 8-bit grey TIFF."""
    count = 9
    data_at = 8 + 2 + count * 12 + 4
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 8), (259, 3, 1, compression), (262, 3, 1, 1),
               (273, 4, 1, data_at), (277, 3, 1, 1), (278, 4, 1, h), (279, 4, 1, len(data))]
    return (b'II*\0' + struct.pack('<IH', 8, count) + b''.join(struct.pack('<HHII', *e) for e in entries)
            + b'\0\0\0\0' + data)


def exif_orientation(value):
    """An APP1 Exif segment holding only the orientation tag (big-endian TIFF)."""
    tiff_data = b'MM\0\x2a' + struct.pack('>I', 8) + struct.pack('>H', 1)
    tiff_data += struct.pack('>HHIHH', 0x0112, 3, 1, value, 0) + struct.pack('>I', 0)
    body = b'Exif\0\0' + tiff_data
    return b'\xff\xe1' + struct.pack('>H', len(body) + 2) + body


def with_app1(jpeg, segment):
    return jpeg[:2] + segment + jpeg[2:]


def sof_claim(jpeg, w, h):
    """The same JPEG with its frame header claiming w x h."""
    d = bytearray(jpeg)
    i = 2
    while i < len(d):
        marker, length = d[i + 1], struct.unpack('>H', d[i + 2:i + 4])[0]
        if marker in (0xc0, 0xc1, 0xc2):
            d[i + 5:i + 9] = struct.pack('>HH', h, w)
            return bytes(d)
        i += 2 + length
    raise ValueError('no frame header')


def rle_line(data):
    """PCX run-length coding of one line; runs never cross the line."""
    result, i = b'', 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 63 and data[i + run] == data[i]:
            run += 1
        if run > 1 or data[i] >= 0xc0:
            result += bytes((0xc0 | run, data[i]))
        else:
            result += bytes((data[i],))
        i += run
    return result


def pcx(w, h, bits, planes, lines, bytes_per_line, palette16=b'', tail=b'', version=5):
    header = struct.pack('<BBBBHHHHHH', 0x0a, version, 1, bits, 0, 0, w - 1, h - 1, 72, 72)
    header += palette16.ljust(48, b'\0') + b'\0' + bytes((planes,)) + struct.pack('<HH', bytes_per_line, 1)
    header = header.ljust(128, b'\0')
    return header + b''.join(rle_line(line) for line in lines) + tail


def main():
    base = cjpeg(quadrants(48, 32), '-quality', '95', '-sample', '1x1')
    out('orient6.jpg', with_app1(base, exif_orientation(6)))
    out('png-with-jpeg-extension.jpg', png(quadrants(16, 8)))
    out('jpeg-with-png-extension.png', cjpeg(quadrants(16, 16), '-quality', '95', '-sample', '1x1'))
    out('grey.jpg', cjpeg(quadrants(16, 16, (40, 40, 40), (90, 90, 90), (160, 160, 160), (220, 220, 220)),
                          '-quality', '95', '-grayscale'))
    out('photo.bmp', bmp(quadrants(16, 8)))
    out('bmp-rle8.bmp', bmp_rle(16, 8, 8, b''.join(quadrant_runs(16, 8, 8)) + b'\0\1'))
    out('bmp-rle4.bmp', bmp_rle(16, 8, 4, b''.join(quadrant_runs(16, 8, 4)) + b'\0\1'))
    out('bmp-rle8-cut-short.bmp', bmp_rle(16, 8, 8, b''.join(quadrant_runs(16, 8, 8)[:5])))
    out('bmp-rle8-early-end.bmp', bmp_rle(16, 8, 8, b''.join(quadrant_runs(16, 8, 8)[:5]) + b'\0\1'))
    out('bmp-rle8-move-code.bmp', bmp_rle(16, 8, 8, b''.join(quadrant_runs(16, 8, 8)[:4]) + b'\0\2\0\3'
                                          + b''.join(quadrant_runs(16, 8, 8)[7:]) + b'\0\1'))
    out('photo.tif', tiff(16, 8, 1, bytes(c for row in quadrants(16, 8) for px in row for c in px)))

    alpha = [[0 if x < 8 else 255 for x in range(16)] for _ in range(8)]
    out('png-transparent-left-half.png', png(quadrants(16, 8, BLUE, BLUE, BLUE, BLUE), alpha))

    whole = cjpeg(gradient(64, 64), '-quality', '90')
    out('truncated-baseline.jpg', whole[:len(whole) * 2 // 3])
    out('progressive.jpg', cjpeg(quadrants(32, 32), '-quality', '95', '-progressive', '-sample', '1x1'))
    prog = cjpeg(gradient(64, 64), '-quality', '90', '-progressive')
    out('truncated-progressive.jpg', prog[:len(prog) * 2 // 3])
    start = whole.index(b'\xff\xda')
    start += 2 + struct.unpack('>H', whole[start + 2:start + 4])[0]
    damaged = bytearray(whole)
    damaged[start + 60:start + 64] = b'\xff\xd3\xff\xd5'
    out('stray-restart-markers.jpg', bytes(damaged))
    out('jpeg-header-only.jpg', whole[:start])

    good_png = png(gradient(16, 16))
    out('truncated.png', good_png[:len(good_png) - 30])
    good_bmp = bmp(gradient(16, 16))
    out('truncated.bmp', good_bmp[:len(good_bmp) - 100])
    good_tif = tiff(16, 16, 1, bytes(c for row in gradient(16, 16) for px in row for c in px))
    out('truncated.tif', good_tif[:len(good_tif) - 100])

    # Small files that claim huge images.
    ihdr = chunk(b'IHDR', struct.pack('>IIBBBBB', 16, 16, 8, 2, 0, 0, 0))
    text = struct.pack('>I', 0x69696969) + b'tEXt' + b'Comment\0'
    bomb = b'\x89PNG\r\n\x1a\n' + ihdr + text
    out('png-text-chunk-bomb.png', bomb + b'x' * (276 - len(bomb)))
    out('png-claims-15000x15000.png', b'\x89PNG\r\n\x1a\n'
        + chunk(b'IHDR', struct.pack('>IIBBBBB', 15000, 15000, 8, 6, 0, 0, 0))
        + chunk(b'IDAT', zlib.compress(b'\0' * 60001 * 4)) + chunk(b'IEND', b''))
    out('jpeg-claims-15000x15000.jpg', sof_claim(whole, 15000, 15000))
    out('jpeg-progressive-claims-15000x15000.jpg', sof_claim(prog, 15000, 15000))
    out('jpeg-claims-20000x20000.jpg', sof_claim(whole, 20000, 20000))
    out('bmp-rle-claims-15000x15000.bmp', bmp_rle8_claim(15000, 15000))
    out('tiff-deflate-claims-15000x15000.tif', tiff(15000, 15000, 8, zlib.compress(b'\0' * 45000 * 10)))
    # 12.6 million grey pixels (12 MB decoded) from a strip of 400 bytes.
    out('tiff-grey-claims-16x786440.tif', tiff_grey(16, 786440, 8, zlib.compress(bytes(range(256)) * 64, 9)[:400]))

    # PCX.
    q = quadrants(16, 8)
    planes = lambda row: bytes(px[0] for px in row) + bytes(px[1] for px in row) + bytes(px[2] for px in row)
    out('pcx-24bit.pcx', pcx(16, 8, 8, 3, [planes(row) for row in q], 16))
    out('pcx-odd-width-24bit.pcx', pcx(15, 8, 8, 3, [planes(row[:15]) + b'' for row in q], 15))
    colours = [RED, GREEN, BLUE, WHITE]
    palette = bytes(c for colour in colours for c in colour) + b'\0' * (768 - 12)
    index_rows = [bytes(colours.index(px) for px in row) for row in q]
    out('pcx-8bit-palette.pcx', pcx(16, 8, 8, 1, index_rows, 16, tail=b'\x0c' + palette))
    grey_rows = [bytes((x * 16) for x in range(16)) for _ in range(8)]
    out('pcx-8bit-grey-no-palette.pcx', pcx(16, 8, 8, 1, grey_rows, 16))
    out('pcx-bytes-per-line-smaller-than-width.pcx', pcx(16, 8, 8, 3, [planes(row)[:8] * 3 for row in q], 8))
    whole_pcx = pcx(16, 8, 8, 3, [planes(row) for row in q], 16)
    out('pcx-truncated.pcx', whole_pcx[:len(whole_pcx) - 20])
    # 16 colours in 4 bit planes: index = x (0..15) on every line.
    ega = bytes(c for i in range(16) for c in (i * 16, 255 - i * 16, i * 8))
    plane_rows = []
    for _ in range(4):
        line = b''
        for plane in range(4):
            bits = [(x >> plane) & 1 for x in range(16)]
            line += bytes(sum(bits[b * 8 + k] << (7 - k) for k in range(8)) for b in range(2))
        plane_rows.append(line)
    out('pcx-16colour-4planes.pcx', pcx(16, 4, 1, 4, plane_rows, 2, palette16=ega))
    # 8-bit grey, 32 wide, two lines: a run of 63 white bytes is cut at the end of the
    # first line, so the second line's run of 32 black bytes starts it anew.
    lines = bytes((0xc0 | 63, 0xff)) + bytes((0xc0 | 32, 0x00))
    header = struct.pack('<BBBBHHHHHH', 0x0a, 5, 1, 8, 0, 0, 31, 1, 72, 72).ljust(65, b'\0')
    header = (header + bytes((1,)) + struct.pack('<HH', 32, 2)).ljust(128, b'\0')
    out('pcx-run-across-line-end.pcx', header + lines)

    # OLE compound file header, the container FlashPix uses.
    ole = b'\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1' + b'\0' * 16 + struct.pack('<HHH', 0x3e, 3, 0xfffe)
    out('flashpix.fpx', ole.ljust(1536, b'\0'))


if __name__ == '__main__':
    main()
