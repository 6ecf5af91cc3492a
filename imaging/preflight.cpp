#include "imaging/preflight.h"

#include <QIODevice>
#include <QtEndian>

#include "imaging/files.h"

namespace pictra::imaging::detail {

namespace {

// Deflate cannot expand one byte into more than about 1032.
constexpr qint64 kMaxDeflateRatio = 1032;

bool readAt(QIODevice &file, qint64 offset, uchar *buffer, qint64 size)
{
    return file.seek(offset) && file.read(reinterpret_cast<char *>(buffer), size) == size;
}

} // namespace

QString checkPng(QIODevice &file)
{
    const qint64 size = file.size();
    qint64 offset = 8;
    qint64 imageData = 0;
    qint64 minimumRaw = 0;
    bool first = true;
    for (;;) {
        uchar header[8];
        if (!readAt(file, offset, header, 8))
            return QStringLiteral("PNG: truncated");
        const quint32 length = qFromBigEndian<quint32>(header);
        const QByteArrayView type(reinterpret_cast<const char *>(header + 4), 4);
        if (length > 0x7fffffffu)
            return QStringLiteral("PNG: bad chunk length");
        if (offset + 12 + qint64(length) > size)
            return QStringLiteral("PNG: chunk beyond the end of the file");
        if (first) {
            if (type != "IHDR" || length != 13)
                return QStringLiteral("PNG: no header");
            uchar ihdr[13];
            if (!readAt(file, offset + 8, ihdr, 13))
                return QStringLiteral("PNG: truncated");
            const quint32 width = qFromBigEndian<quint32>(ihdr);
            const quint32 height = qFromBigEndian<quint32>(ihdr + 4);
            const int depth = ihdr[8];
            const int colourType = ihdr[9];
            if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu)
                return QStringLiteral("PNG: bad size");
            if (qint64(width) * qint64(height) > kMaxPixels)
                return QStringLiteral("image too large");
            int channels = 0;
            switch (colourType) {
            case 0: case 3: channels = 1; break;
            case 2: channels = 3; break;
            case 4: channels = 2; break;
            case 6: channels = 4; break;
            default: return QStringLiteral("PNG: bad colour type");
            }
            // Pixel bits without the filter bytes: interlaced data is never shorter.
            minimumRaw = (qint64(width) * qint64(height) * channels * depth + 7) / 8;
            first = false;
        } else if (type == "IDAT") {
            imageData += length;
        } else if (type == "IEND") {
            break;
        }
        offset += 12 + qint64(length);
    }
    if (imageData * kMaxDeflateRatio + 4096 < minimumRaw)
        return QStringLiteral("PNG: image data too short for the image size");
    return {};
}

QString checkBmp(QIODevice &file)
{
    uchar header[54];
    const qint64 size = file.size();
    if (!readAt(file, 0, header, 30))
        return QStringLiteral("BMP: truncated");
    const quint32 dataOffset = qFromLittleEndian<quint32>(header + 10);
    const quint32 infoSize = qFromLittleEndian<quint32>(header + 14);
    qint64 width, height;
    int bits;
    quint32 compression = 0;
    if (infoSize == 12) {
        width = qFromLittleEndian<quint16>(header + 18);
        height = qFromLittleEndian<quint16>(header + 20);
        bits = qFromLittleEndian<quint16>(header + 24);
    } else if (infoSize >= 40) {
        if (!readAt(file, 0, header, 54))
            return QStringLiteral("BMP: truncated");
        width = qFromLittleEndian<qint32>(header + 18);
        height = qFromLittleEndian<qint32>(header + 22);
        bits = qFromLittleEndian<quint16>(header + 28);
        compression = qFromLittleEndian<quint32>(header + 30);
    } else {
        return QStringLiteral("BMP: bad header");
    }
    height = qAbs(height);
    if (width <= 0 || height <= 0)
        return QStringLiteral("BMP: bad size");
    if (width * height > kMaxPixels)
        return QStringLiteral("image too large");
    // 0: plain rows, 3 and 6: plain rows with bit fields.
    if (compression == 0 || compression == 3 || compression == 6) {
        if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return QStringLiteral("BMP: bad bit depth");
        const qint64 stride = (width * bits + 31) / 32 * 4;
        if (qint64(dataOffset) + stride * height > size)
            return QStringLiteral("BMP: truncated");
    }
    return {};
}

} // namespace pictra::imaging::detail
