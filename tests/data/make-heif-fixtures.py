#!/usr/bin/env python3
"""Writes the hostile HEIF files the file tests read: small files that declare 64 x 64
pixels but whose HEVC sequence parameter set makes the decoder build a far larger
picture. Encodes the 64 x 64 starting image with the installed libheif (and its x265
encoder) through ctypes, then rewrites the parameter set.

Run from anywhere: python3 tests/data/make-heif-fixtures.py
"""
import ctypes
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
HUGE = (16432, 11264)


class HeifError(ctypes.Structure):
    _fields_ = [('code', ctypes.c_int), ('subcode', ctypes.c_int), ('message', ctypes.c_char_p)]


def encode_64x64():
    lib = ctypes.CDLL('libheif.so.1')
    lib.heif_context_alloc.restype = ctypes.c_void_p
    for name in ('heif_context_get_encoder_for_format', 'heif_image_create', 'heif_image_add_plane',
                 'heif_context_encode_image', 'heif_context_write_to_file', 'heif_encoder_set_lossy_quality'):
        getattr(lib, name).restype = HeifError
    lib.heif_image_get_plane.restype = ctypes.POINTER(ctypes.c_uint8)
    lib.heif_init(None)
    ctx = ctypes.c_void_p(lib.heif_context_alloc())
    encoder = ctypes.c_void_p()
    check(lib.heif_context_get_encoder_for_format(ctx, 1, ctypes.byref(encoder)))  # HEVC
    check(lib.heif_encoder_set_lossy_quality(encoder, 50))
    image = ctypes.c_void_p()
    check(lib.heif_image_create(64, 64, 1, 10, ctypes.byref(image)))  # RGB, interleaved
    check(lib.heif_image_add_plane(image, 10, 64, 64, 8))  # interleaved channel
    stride = ctypes.c_int()
    plane = lib.heif_image_get_plane(image, 10, ctypes.byref(stride))
    for y in range(64):
        for x in range(64):
            p = y * stride.value + 3 * x
            plane[p], plane[p + 1], plane[p + 2] = (x * 4) % 256, (y * 4) % 256, 128
    check(lib.heif_context_encode_image(ctx, image, encoder, None, None))
    path = os.path.join(HERE, '.heif-start.heic')
    check(lib.heif_context_write_to_file(ctx, path.encode()))
    with open(path, 'rb') as f:
        data = f.read()
    os.remove(path)
    return data


def check(error):
    if error.code != 0:
        raise RuntimeError(error.message.decode())


class Bits:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def bit(self):
        b = (self.data[self.pos // 8] >> (7 - self.pos % 8)) & 1
        self.pos += 1
        return b

    def bits(self, n):
        v = 0
        for _ in range(n):
            v = v << 1 | self.bit()
        return v

    def ue(self):
        zeros = 0
        while self.bit() == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.bits(zeros)


class Writer:
    def __init__(self):
        self.out = []

    def bits(self, v, n):
        self.out.extend((v >> (n - 1 - i)) & 1 for i in range(n))

    def ue(self, v):
        n = (v + 1).bit_length()
        self.bits(0, n - 1)
        self.bits(v + 1, n)

    def bytes(self):
        bits = self.out + [0] * (-len(self.out) % 8)
        return bytes(int(''.join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def unescape(nal):
    out, zeros = bytearray(), 0
    for b in nal:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def escape(rbsp):
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def resized_sps(nal, width, height):
    """The SPS NAL unit with its picture size replaced and its cropping window dropped."""
    rbsp = unescape(nal)
    r = Bits(rbsp)
    w = Writer()
    w.bits(r.bits(16), 16)  # NAL header
    w.bits(r.bits(4), 4)  # vps id
    sub_layers = r.bits(3)
    w.bits(sub_layers, 3)
    w.bits(r.bit(), 1)
    w.bits(r.bits(88), 88)  # general profile
    w.bits(r.bits(8), 8)  # general level
    flags = [(r.bit(), r.bit()) for _ in range(sub_layers)]
    for p, l in flags:
        w.bits(p, 1)
        w.bits(l, 1)
    if sub_layers:
        for _ in range(sub_layers, 8):
            w.bits(r.bits(2), 2)
    for p, l in flags:
        if p:
            w.bits(r.bits(88), 88)
        if l:
            w.bits(r.bits(8), 8)
    w.ue(r.ue())  # sps id
    chroma = r.ue()
    w.ue(chroma)
    if chroma == 3:
        w.bits(r.bit(), 1)
    r.ue()
    r.ue()
    w.ue(width)
    w.ue(height)
    if r.bit():
        for _ in range(4):
            r.ue()
    w.bits(0, 1)  # no cropping window
    # The rest, up to and including the stop bit, as it was.
    last = len(rbsp) * 8 - 1
    while (rbsp[last // 8] >> (7 - last % 8)) & 1 == 0:
        last -= 1
    while r.pos < last:
        w.bits(r.bit(), 1)
    w.bits(1, 1)
    return escape(w.bytes())


def boxes(data, start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        yield kind, pos, size
        pos += size


def find(data, path, start=0, end=None):
    """Offset and size of the box at path (full boxes' 4 header bytes skipped by the caller)."""
    end = len(data) if end is None else end
    kind = path[0]
    for k, pos, size in boxes(data, start, end):
        if k == kind:
            if len(path) == 1:
                return pos, size
            skip = 12 if k in (b'meta', b'iinf', b'iloc', b'ipma') else 8
            return find(data, path[1:], pos + skip, pos + size)
    raise KeyError(path)


def grow(data, offsets, delta):
    """Adds delta to the size field of every box at the given offsets."""
    data = bytearray(data)
    for pos in offsets:
        size = struct.unpack('>I', data[pos:pos + 4])[0]
        data[pos:pos + 4] = struct.pack('>I', size + delta)
    return bytes(data)


def replace_config_sps(heic, width, height):
    meta, _ = find(heic, [b'meta'])
    iprp, _ = find(heic, [b'meta', b'iprp'])
    ipco, _ = find(heic, [b'meta', b'iprp', b'ipco'])
    hvcc, hsize = find(heic, [b'meta', b'iprp', b'ipco', b'hvcC'])
    pos = hvcc + 8 + 22
    count = heic[pos]
    pos += 1
    for _ in range(count):
        kind = heic[pos] & 0x3f
        n = struct.unpack('>H', heic[pos + 1:pos + 3])[0]
        pos += 3
        for _ in range(n):
            length = struct.unpack('>H', heic[pos:pos + 2])[0]
            nal = heic[pos + 2:pos + 2 + length]
            if kind == 33:
                new = resized_sps(nal, width, height)
                delta = len(new) - length
                heic = heic[:pos] + struct.pack('>H', len(new)) + new + heic[pos + 2 + length:]
                heic = grow(heic, [meta, iprp, ipco, hvcc], delta)
                return fix_iloc(heic, hvcc, delta)
            pos += 2 + length
    raise KeyError('sps')


def fix_iloc(heic, after, delta):
    """Moves every extent that starts behind offset after by delta (iloc version 0 or 1)."""
    iloc, _ = find(heic, [b'meta', b'iloc'])
    data = bytearray(heic)
    version = data[iloc + 8]
    sizes = data[iloc + 12]
    offset_size, length_size = sizes >> 4, sizes & 15
    base_size = data[iloc + 13] >> 4
    index_size = data[iloc + 13] & 15 if version >= 1 else 0
    pos = iloc + 14
    count = struct.unpack('>H', data[pos:pos + 2])[0]
    pos += 2

    def read(n):
        nonlocal pos
        v = int.from_bytes(data[pos:pos + n], 'big') if n else 0
        pos += n
        return v

    for _ in range(count):
        read(2)
        if version >= 1:
            read(2)
        read(2)
        base_pos, base = pos, read(base_size)
        if base_size and base > after:
            data[base_pos:base_pos + base_size] = (base + delta).to_bytes(base_size, 'big')
        for _ in range(read(2)):
            read(index_size)
            off_pos, off = pos, read(offset_size)
            if off > after:
                data[off_pos:off_pos + offset_size] = (off + delta).to_bytes(offset_size, 'big')
            read(length_size)
    return bytes(data)


def config_nal(heic, wanted):
    hvcc, _ = find(heic, [b'meta', b'iprp', b'ipco', b'hvcC'])
    pos = hvcc + 8 + 22
    count = heic[pos]
    pos += 1
    for _ in range(count):
        kind = heic[pos] & 0x3f
        n = struct.unpack('>H', heic[pos + 1:pos + 3])[0]
        pos += 3
        for _ in range(n):
            length = struct.unpack('>H', heic[pos:pos + 2])[0]
            if kind == wanted:
                return heic[pos + 2:pos + 2 + length]
            pos += 2 + length
    raise KeyError(wanted)


def add_data_sps(heic, width, height):
    """Puts a resized copy of the SPS, and the PPS again, in front of the image's coded data."""
    sps = resized_sps(config_nal(heic, 33), width, height)
    pps = config_nal(heic, 34)
    unit = struct.pack('>I', len(sps)) + sps + struct.pack('>I', len(pps)) + pps
    mdat, _ = find(heic, [b'mdat'])
    iloc, _ = find(heic, [b'meta', b'iloc'])
    data = bytearray(heic)
    version = data[iloc + 8]
    sizes = data[iloc + 12]
    offset_size, length_size = sizes >> 4, sizes & 15
    base_size = data[iloc + 13] >> 4
    index_size = data[iloc + 13] & 15 if version >= 1 else 0
    assert version == 0 and index_size == 0
    count = struct.unpack('>H', data[iloc + 14:iloc + 16])[0]
    assert count == 1
    pos = iloc + 16 + 2 + 2  # item id, data reference
    base = int.from_bytes(data[pos:pos + base_size], 'big')
    pos += base_size
    assert struct.unpack('>H', data[pos:pos + 2])[0] == 1
    pos += 2
    offset = base + int.from_bytes(data[pos:pos + offset_size], 'big')
    length = int.from_bytes(data[pos + offset_size:pos + offset_size + length_size], 'big')
    data[pos + offset_size:pos + offset_size + length_size] = (length + len(unit)).to_bytes(length_size, 'big')
    data[offset:offset] = unit
    return grow(bytes(data), [mdat], len(unit))


def main():
    start = encode_64x64()
    fixtures = {
        'heif-config-claims-16432x11264.heic': replace_config_sps(start, *HUGE),
        'heif-data-claims-16432x11264.heic': add_data_sps(start, *HUGE),
    }
    for name, data in fixtures.items():
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
