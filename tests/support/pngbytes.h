#pragma once

#include <QByteArray>
#include <QtEndian>

// Bytes of hand-made PNG files for the loader tests.
namespace pictra::test {

// A 32-bit number as PNG stores it (big-endian).
inline QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

// The CRC-32 PNG puts after a chunk's type and data.
inline quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= uchar(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// One chunk: length, type (4 bytes), data, CRC.
inline QByteArray pngChunk(const QByteArray &type, const QByteArray &data)
{
    const QByteArray body = type.left(4) + data;
    return be32(quint32(data.size())) + body + be32(crc32(body));
}

} // namespace pictra::test
