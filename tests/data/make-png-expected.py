#!/usr/bin/env python3
"""Writes the colour PNG fixtures and png-expected.txt: what every PNG in pngsuite/ and
those fixtures must load as, decoded here independently (standard library only).

Each line of png-expected.txt: file (relative to tests/data), tolerance in levels, width,
height, then the expected RGB bytes, row by row, as a 4-byte big-endian length and zlib
data in base64. The loader composites transparency onto white in the stored colour
encoding and converts to sRGB by the colour chunks (cICP, then iCCP, then sRGB, then
gAMA and cHRM; a gAMA of 1/2.2 with sRGB's or no primaries counts as sRGB).

Run from anywhere: python3 tests/data/make-png-expected.py
"""
import base64
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

SRGB = ((0.3127, 0.3290), (0.64, 0.33), (0.30, 0.60), (0.15, 0.06))
DISPLAY_P3 = ((0.3127, 0.3290), (0.680, 0.320), (0.265, 0.690), (0.150, 0.060))
D50 = (0.3457, 0.3585)


# --- PNG reading ---------------------------------------------------------------------

def chunks(data):
    assert data[:8] == b'\x89PNG\r\n\x1a\n'
    i = 8
    while i < len(data):
        n, = struct.unpack('>I', data[i:i + 4])
        yield data[i + 4:i + 8], data[i + 8:i + 8 + n]
        i += 12 + n


def unfilter(raw, width, height, bits_per_pixel, pos):
    stride = (width * bits_per_pixel + 7) // 8
    bpp = max(1, bits_per_pixel // 8)
    rows, prev = [], bytearray(stride)
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return rows, pos


def samples(line, width, channels, depth):
    n = width * channels
    if depth == 16:
        return [line[2 * i] << 8 | line[2 * i + 1] for i in range(n)]
    if depth == 8:
        return list(line[:n])
    per_byte = 8 // depth
    mask = (1 << depth) - 1
    return [(line[i // per_byte] >> (8 - depth * (i % per_byte + 1))) & mask for i in range(n)]


ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))


def decode(data):
    """(width, height, maxval, pixels as rows of (r, g, b, a), chunk dictionary)."""
    info, idat = {}, b''
    for kind, body in chunks(data):
        if kind == b'IDAT':
            idat += body
        else:
            info.setdefault(kind, body)
    width, height, depth, colour_type, _, _, interlace = struct.unpack('>IIBBBBB', info[b'IHDR'])
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    raw = zlib.decompress(idat)
    grid = [[None] * width for _ in range(height)]
    passes = ADAM7 if interlace else ((0, 0, 1, 1),)
    pos = 0
    for x0, y0, dx, dy in passes:
        w = (width - x0 + dx - 1) // dx
        h = (height - y0 + dy - 1) // dy
        if w == 0 or h == 0:
            continue
        rows, pos = unfilter(raw, w, h, channels * depth, pos)
        for j, line in enumerate(rows):
            s = samples(line, w, channels, depth)
            for i in range(w):
                grid[y0 + j * dy][x0 + i * dx] = s[i * channels:(i + 1) * channels]

    trns = info.get(b'tRNS')
    pixels = []
    for row in grid:
        out = []
        for s in row:
            if colour_type == 3:
                palette = info[b'PLTE']
                alpha = trns[s[0]] if trns and s[0] < len(trns) else 255
                out.append((palette[3 * s[0]], palette[3 * s[0] + 1], palette[3 * s[0] + 2], alpha))
                continue
            maxval = (1 << depth) - 1
            if colour_type in (0, 4):
                rgb = (s[0],) * 3
            else:
                rgb = tuple(s[:3])
            if colour_type in (4, 6):
                alpha = s[-1]
            elif trns is not None:
                key = struct.unpack('>H', trns)[0] if colour_type == 0 else struct.unpack('>HHH', trns)
                alpha = 0 if (s[0] == key if colour_type == 0 else tuple(s) == key) else maxval
            else:
                alpha = maxval
            if depth < 8:  # widened to 8 bits by repeating the bits
                rgb = tuple(v * 255 // maxval for v in rgb)
                alpha = alpha * 255 // maxval
            out.append(rgb + (alpha,))
        pixels.append(out)
    maxval = 255 if colour_type == 3 or depth < 8 else (1 << depth) - 1
    return width, height, maxval, pixels, info


# --- colour --------------------------------------------------------------------------

def srgb_to_linear(v):
    return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4


def srgb_encode(v):
    if v <= 0.0:
        return 0.0
    if v >= 1.0:
        return 1.0
    return 12.92 * v if v <= 0.0031308 else 1.055 * math.pow(v, 1 / 2.4) - 0.055


def mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def mulv(m, v):
    return [sum(m[i][k] * v[k] for k in range(3)) for i in range(3)]


def inv(m):
    (a, b, c), (d, e, f), (g, h, i) = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return [[(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det],
            [(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det],
            [(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det]]


def xyz(x, y):
    return [x / y, 1.0, (1 - x - y) / y]


def rgb_to_xyz(space):
    white, *prims = space
    p = [[x / y for x, y in prims], [1.0] * 3, [(1 - x - y) / y for x, y in prims]]
    s = mulv(inv(p), xyz(*white))
    return [[p[i][j] * s[j] for j in range(3)] for i in range(3)]


def bradford(src, dst):
    b = [[0.8951, 0.2664, -0.1614], [-0.7502, 1.7135, 0.0367], [0.0389, -0.0685, 1.0296]]
    s, d = mulv(b, xyz(*src)), mulv(b, xyz(*dst))
    return mul(inv(b), mul([[d[i] / s[i] if i == j else 0 for j in range(3)] for i in range(3)], b))


def to_srgb(space):
    return mul(inv(rgb_to_xyz(SRGB)), mul(bradford(space[0], SRGB[0]), rgb_to_xyz(space)))


def same_space(a, b):
    return all(abs(p - q) <= 0.001 for u, v in zip(a, b) for p, q in zip(u, v))


def icc_plan(profile):
    """(to-linear function, matrix to linear sRGB) of a matrix/TRC RGB profile."""
    count, = struct.unpack('>I', profile[128:132])
    tags = {}
    for k in range(count):
        sig, off, size = struct.unpack('>4sII', profile[132 + 12 * k:144 + 12 * k])
        tags[sig] = profile[off:off + size]
    def s15(b):
        return struct.unpack('>i', b)[0] / 65536.0
    cols = [[s15(tags[t][8 + 4 * i:12 + 4 * i]) for i in range(3)] for t in (b'rXYZ', b'gXYZ', b'bXYZ')]
    m = [[cols[j][i] for j in range(3)] for i in range(3)]  # linear RGB to XYZ (D50)
    curve = tags[b'rTRC']
    assert curve[:4] == b'curv' and struct.unpack('>I', curve[8:12])[0] == 1
    gamma = struct.unpack('>H', curve[12:14])[0] / 256.0
    white = [s15(tags[b'wtpt'][8 + 4 * i:12 + 4 * i]) for i in range(3)]
    white_xy = (white[0] / sum(white), white[1] / sum(white))
    return (lambda v: v ** gamma), mul(inv(rgb_to_xyz(SRGB)), mul(bradford(white_xy, SRGB[0]), m))


def plan(info):
    """None for no conversion, else (to-linear function, matrix or None)."""
    cicp = info.get(b'cICP')
    if cicp and cicp[2] == 0 and cicp[3] == 1 and cicp[0] in (1, 12) and cicp[1] in (8, 13):
        space = SRGB if cicp[0] == 1 else DISPLAY_P3
        linear = (lambda v: v) if cicp[1] == 8 else srgb_to_linear
        if space == SRGB and cicp[1] == 13:
            return None
        return linear, None if space == SRGB else to_srgb(space)
    if b'iCCP' in info:
        body = info[b'iCCP']
        profile = zlib.decompress(body[body.index(b'\0') + 2:])
        return icc_plan(profile)
    if b'sRGB' in info:
        return None
    space = SRGB
    if b'cHRM' in info:
        v = [n / 100000 for n in struct.unpack('>8I', info[b'cHRM'])]
        space = ((v[0], v[1]), (v[2], v[3]), (v[4], v[5]), (v[6], v[7]))
    if b'gAMA' in info:
        g = struct.unpack('>I', info[b'gAMA'])[0] / 100000
        if abs(g - 0.45455) < 0.00005 and same_space(space, SRGB):
            return None
        linear = lambda v: v ** (1 / g)
    elif b'cHRM' in info:
        linear = srgb_to_linear
    else:
        return None
    return linear, None if same_space(space, SRGB) else to_srgb(space)


def expected(data):
    """(width, height, RGB bytes, tolerance)."""
    width, height, maxval, pixels, info = decode(data)
    how = plan(info)
    out = bytearray()
    square = maxval * maxval
    for row in pixels:
        for r, g, b, a in row:
            if how is None:
                # Exact: round(255 (c a + max (max - a)) / max²).
                out += bytes((2 * 255 * (c * a + maxval * (maxval - a)) + square) // (2 * square) for c in (r, g, b))
                continue
            linear, matrix = how
            alpha = a / maxval
            if matrix is None:
                enc = [srgb_encode(linear(c / maxval)) for c in (r, g, b)]
            else:
                enc = [srgb_encode(v) for v in mulv(matrix, [linear(c / maxval) for c in (r, g, b)])]
            out += bytes(int(math.floor((c * alpha + (1.0 - alpha)) * 255.0 + 0.5)) for c in enc)
    # Converted through a matrix: one level for rounding inside the decoder's tables.
    tolerance = 0 if how is None or how[1] is None else 1
    if b'iCCP' in info and b'cICP' not in info:
        tolerance = 1  # the ICC transform works from tables of its own
    return width, height, bytes(out), tolerance


# --- the colour fixtures -------------------------------------------------------------

def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)


def png(width, height, depth, colour_type, rows, extra=b''):
    """rows: lists of sample tuples."""
    raw = b''
    for row in rows:
        raw += b'\0'
        for px in row:
            raw += b''.join(struct.pack('>H', v) if depth == 16 else bytes((v,)) for v in px)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, depth, colour_type, 0, 0, 0))
            + extra + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


def s15(v):
    return struct.pack('>i', int(round(v * 65536)))


def icc_profile(space, gamma):
    """A version 2 display profile: primaries adapted to D50, one gamma curve."""
    m = mul(bradford(space[0], D50), rgb_to_xyz(space))
    d50 = xyz(*D50)
    desc_text = b'test RGB\0'
    tags = [
        (b'desc', b'desc\0\0\0\0' + struct.pack('>I', len(desc_text)) + desc_text + b'\0' * 79),
        (b'wtpt', b'XYZ \0\0\0\0' + b''.join(s15(v) for v in d50)),
        (b'rXYZ', b'XYZ \0\0\0\0' + b''.join(s15(m[i][0]) for i in range(3))),
        (b'gXYZ', b'XYZ \0\0\0\0' + b''.join(s15(m[i][1]) for i in range(3))),
        (b'bXYZ', b'XYZ \0\0\0\0' + b''.join(s15(m[i][2]) for i in range(3))),
        (b'rTRC', b'curv\0\0\0\0' + struct.pack('>IH', 1, int(round(gamma * 256))) + b'\0\0'),
        (b'cprt', b'text\0\0\0\0' + b'none\0\0\0\0'),
    ]
    tags.append((b'gTRC', tags[5][1]))
    tags.append((b'bTRC', tags[5][1]))
    offset = 128 + 4 + 12 * len(tags)
    table, body = b'', b''
    for sig, data in tags:
        data += b'\0' * (-len(data) % 4)
        table += struct.pack('>4sII', sig, offset + len(body), len(data))
        body += data
    size = offset + len(body)
    header = struct.pack('>I4sI4s4s4s', size, b'\0' * 4, 0x02100000, b'mntr', b'RGB ', b'XYZ ')
    header += b'\0' * 12 + b'acsp' + b'\0' * 4 + struct.pack('>I', 0) + b'\0' * 8 + b'\0' * 8 + struct.pack('>I', 0)
    header += struct.pack('>III', 0xf6d6, 0x10000, 0xd32d)  # D50, as the format fixes it
    header = header.ljust(128, b'\0')
    return header + struct.pack('>I', len(tags)) + table + body


def ramp16(width, height, alpha=False):
    """16-bit RGB(A): darks in the first row (70/65535 among them), then a full ramp."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            if y == 0:
                v = (x * 70, x * 70 + 13, x * 35)
            else:
                t = (y * width + x) * 65535 // (width * height - 1)
                v = (t, 65535 - t, (t * 7) % 65536)
            row.append(v + (((x * 4099) % 65536),) if alpha else v)
        rows.append(row)
    return rows


def colours8(width, height):
    base = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (128, 128, 128), (200, 120, 60), (10, 20, 30),
            (0, 0, 0)]
    return [[base[(x + y) % len(base)] if y % 2 else ((x * 16) % 256, (y * 16) % 256, 255 - x * 16)
             for x in range(width)] for y in range(height)]


def gamma_chunk(g):
    return chunk(b'gAMA', struct.pack('>I', int(round(g * 100000))))


def fixtures():
    p3 = struct.pack('>8I', *(int(round(v * 100000)) for xy in DISPLAY_P3 for v in xy))
    profile = icc_profile(DISPLAY_P3, 2.2)
    iccp = chunk(b'iCCP', b'test RGB\0\0' + zlib.compress(profile))
    return {
        'png-16bit-gamma-1.0.png': png(16, 8, 16, 2, ramp16(16, 8), gamma_chunk(1.0)),
        'png-16bit-gamma-1.8.png': png(16, 8, 16, 2, ramp16(16, 8), gamma_chunk(1 / 1.8)),
        'png-16bit-alpha-primaries-gamma.png': png(16, 8, 16, 6, ramp16(16, 8, alpha=True),
                                                   gamma_chunk(1 / 2.2) + chunk(b'cHRM', p3)),
        'png-gamma-2.2-as-srgb.png': png(16, 16, 8, 2, colours8(16, 16), gamma_chunk(1 / 2.2)),
        'png-cicp-display-p3.png': png(16, 16, 8, 2, colours8(16, 16), chunk(b'cICP', bytes((12, 13, 0, 1)))),
        'png-cicp-over-gamma.png': png(16, 16, 8, 2, colours8(16, 16),
                                       chunk(b'cICP', bytes((1, 13, 0, 1))) + gamma_chunk(1.0)),
        'png-iccp-p3.png': png(16, 16, 8, 2, colours8(16, 16), iccp),
        'png-srgb-over-gamma.png': png(16, 16, 8, 2, colours8(16, 16), chunk(b'sRGB', b'\0') + gamma_chunk(1 / 2.2)
                                       + chunk(b'cHRM', p3)),
    }


def main():
    made = fixtures()
    for name, data in made.items():
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)
    names = ['pngsuite/' + n for n in sorted(os.listdir(os.path.join(HERE, 'pngsuite'))) if n.endswith('.png')]
    names += sorted(made)
    lines = []
    for name in names:
        with open(os.path.join(HERE, name), 'rb') as f:
            width, height, rgb, tolerance = expected(f.read())
        packed = struct.pack('>I', len(rgb)) + zlib.compress(rgb, 9)
        lines.append('%s %d %d %d %s' % (name, tolerance, width, height, base64.b64encode(packed).decode()))
    with open(os.path.join(HERE, 'png-expected.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
