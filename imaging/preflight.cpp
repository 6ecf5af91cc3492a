#include "imaging/preflight.h"

#include <QIODevice>
#include <QList>
#include <QtEndian>

#include "imaging/files.h"

#include <cstring>
#include <limits>

namespace pictra::imaging::detail {

namespace {

// Deflate cannot expand one byte into more than about 1032.
constexpr qint64 kMaxDeflateRatio = 1032;

// Run-length data is read whole for its walk; nothing real comes near this.
constexpr qint64 kMaxRunLengthData = qint64(1) << 30;

// TIFF strips or tiles decoding to more than this are checked against their bytes.
constexpr qint64 kTiffFreeStrip = 16 << 20;
// TIFF images decoding to more than this are checked against the bytes of all strips:
// Qt's reader costs time and memory by the declared pixel, whatever the strips hold.
constexpr qint64 kTiffFreeImage = 1 << 20;

// a * b for non-negative a and b, saturated at the largest qint64.
qint64 product(qint64 a, qint64 b)
{
    qint64 result;
    return __builtin_mul_overflow(a, b, &result) ? std::numeric_limits<qint64>::max() : result;
}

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
            case 0:
            case 3:
                channels = 1;
                break;
            case 2:
                channels = 3;
                break;
            case 4:
                channels = 2;
                break;
            case 6:
                channels = 4;
                break;
            default:
                return QStringLiteral("PNG: bad colour type");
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
    } else if (infoSize >= 16) {
        if (!readAt(file, 0, header, 54))
            return QStringLiteral("BMP: truncated");
        width = qFromLittleEndian<qint32>(header + 18);
        height = qFromLittleEndian<qint32>(header + 22);
        bits = qFromLittleEndian<quint16>(header + 28);
        // OS/2 2.x headers may end before the compression.
        if (infoSize >= 20)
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
    } else if (compression == 1 || compression == 2) {
        if ((compression == 1 && bits != 8) || (compression == 2 && bits != 4))
            return QStringLiteral("BMP: bad bit depth");
        const qint64 length = size - qint64(dataOffset);
        if (length <= 0 || length > kMaxRunLengthData)
            return QStringLiteral("BMP: truncated");
        QByteArray data(length, Qt::Uninitialized);
        if (!readAt(file, dataOffset, reinterpret_cast<uchar *>(data.data()), length))
            return QStringLiteral("BMP: truncated");
        return checkRunLengths(data, compression == 2, width, height);
    }
    return {};
}

QString checkRunLengths(QByteArrayView data, bool fourBits, qint64 width, qint64 height)
{
    const auto *p = reinterpret_cast<const uchar *>(data.data());
    const qint64 size = data.size();
    qint64 pos = 0, x = 0, y = 0;
    const QString incomplete = QStringLiteral("BMP: run-length data does not cover the image");
    while (y < height) {
        if (pos + 2 > size)
            return QStringLiteral("BMP: truncated");
        const int count = p[pos], code = p[pos + 1];
        pos += 2;
        if (count > 0) {
            x += count;
        } else if (code == 0) { // end of line
            if (x < width)
                return incomplete;
            x = 0;
            ++y;
        } else if (code == 1) { // end of bitmap
            break;
        } else if (code == 2) { // move: leaves pixels unset
            return incomplete;
        } else { // code pixels given literally, padded to 16 bits
            const qint64 bytes = fourBits ? (code + 1) / 2 : code;
            pos += bytes + (bytes & 1);
            if (pos > size)
                return QStringLiteral("BMP: truncated");
            x += code;
        }
        x = qMin(x, width); // a run past the end of its line is cut there
    }
    // The last line may end with the end-of-bitmap code instead of its end of line.
    if (y < height - 1 || (y == height - 1 && x < width))
        return incomplete;
    return {};
}

namespace {

// The first image file directory of a classic TIFF file.
class TiffDirectory
{
public:
    explicit TiffDirectory(QIODevice &file)
        : m_file(file)
    {}

    bool read()
    {
        uchar header[8];
        if (!readAt(m_file, 0, header, 8))
            return false;
        m_little = header[0] == 'I';
        const qint64 offset = u32(header + 4);
        uchar countBytes[2];
        if (!readAt(m_file, offset, countBytes, 2))
            return false;
        const int count = u16(countBytes);
        m_entries.resize(qsizetype(count) * 12);
        return readAt(m_file, offset + 2, m_entries.data(), m_entries.size());
    }

    // The values of a SHORT or LONG tag; empty when it is missing or unreadable.
    QList<qint64> values(int tag, qint64 limit = 1 << 20) const
    {
        for (qsizetype e = 0; e + 12 <= m_entries.size(); e += 12) {
            const uchar *entry = m_entries.constData() + e;
            if (u16(entry) != tag)
                continue;
            const int type = u16(entry + 2);
            const qint64 count = u32(entry + 4);
            const int width = type == 3 ? 2 : type == 4 ? 4 : 0;
            if (width == 0 || count <= 0 || count > limit || (count * width > 4 && count * width > m_file.size()))
                return {};
            QByteArray bytes(count * width, Qt::Uninitialized);
            auto *data = reinterpret_cast<uchar *>(bytes.data());
            if (count * width <= 4)
                std::memcpy(data, entry + 8, size_t(count * width));
            else if (!readAt(m_file, u32(entry + 8), data, count * width))
                return {};
            QList<qint64> result;
            result.reserve(count);
            for (qint64 i = 0; i < count; ++i)
                result.append(width == 2 ? u16(data + 2 * i) : u32(data + 4 * i));
            return result;
        }
        return {};
    }

    qint64 value(int tag, qint64 fallback) const
    {
        const QList<qint64> v = values(tag, 1);
        return v.isEmpty() ? fallback : v.first();
    }

private:
    qint64 u16(const uchar *p) const { return m_little ? qFromLittleEndian<quint16>(p) : qFromBigEndian<quint16>(p); }
    qint64 u32(const uchar *p) const { return m_little ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p); }

    QIODevice &m_file;
    bool m_little = true;
    QList<uchar> m_entries;
};

// The most one byte of data can decode to, for each compression.
qint64 tiffExpansion(qint64 compression)
{
    switch (compression) {
    case 1:
        return 1; // none
    case 32773:
        return 64; // PackBits: 128 bytes from 2
    case 8:
    case 32946:
        return kMaxDeflateRatio;
    case 5:
        return 4096; // LZW: one 12-bit code gives at most 4096 bytes
    default:
        return 8192; // JPEG, fax and the rest: beyond any photo
    }
}

} // namespace

namespace {

// The size and the strips' bytes of checkTiff.
QString checkTiffData(QIODevice &file, const TiffDirectory &ifd)
{
    const qint64 width = ifd.value(256, 0);
    const qint64 height = ifd.value(257, 0);
    if (width <= 0 || height <= 0)
        return QStringLiteral("TIFF: bad size");
    // Each side is below 2^32, so the product cannot overflow once both are bounded.
    if (width > kMaxPixels || height > kMaxPixels || width * height > kMaxPixels)
        return QStringLiteral("image too large");

    const qint64 samples = qMax<qint64>(1, ifd.value(277, 1));
    const qint64 bits = qMax<qint64>(1, ifd.value(258, 1));

    const bool planar = ifd.value(284, 1) == 2;
    const qint64 expansion = tiffExpansion(ifd.value(259, 1));
    const qint64 size = file.size();
    const qint64 pixelSamples = planar ? 1 : samples;

    QList<qint64> offsets, counts;
    qint64 blockWidth, blockHeight;
    const bool tiled = !ifd.values(322).isEmpty();
    if (tiled) {
        blockWidth = ifd.value(322, 0);
        blockHeight = ifd.value(323, 0);
        offsets = ifd.values(324, 1 << 24);
        counts = ifd.values(325, 1 << 24);
    } else {
        blockWidth = width;
        blockHeight = qBound<qint64>(1, ifd.value(278, height), height);
        offsets = ifd.values(273, 1 << 24);
        counts = ifd.values(279, 1 << 24);
    }
    if (blockWidth <= 0 || blockHeight <= 0)
        return QStringLiteral("TIFF: bad strip or tile size");
    // The whole image must fit in what the file holds, by the most its compression can
    // expand: Qt allocates the image before libtiff finds the strips short. Without
    // byte counts (libtiff then works them out) the whole file is what it holds.
    const qint64 imageRowBits = product(product(width, pixelSamples), bits);
    const qint64 imageBytes =
        product(product(height, imageRowBits / 8 + (imageRowBits % 8 != 0)), planar ? samples : 1);
    const bool countsUsable = !counts.isEmpty() && counts.size() == offsets.size();
    if (imageBytes > kTiffFreeImage) {
        qint64 held = 0;
        if (countsUsable) {
            for (qsizetype i = 0; i < counts.size(); ++i)
                held += qBound<qint64>(0, qMin(counts[i], size - offsets[i]), counts[i]);
        }
        if (!countsUsable || held > size)
            held = size;
        if (product(held, expansion) < imageBytes)
            return QStringLiteral("TIFF: strip data too short for the image size");
    }
    if (!countsUsable)
        return {};
    const qint64 rowBits = product(product(blockWidth, pixelSamples), bits);
    const qint64 blockBytes = product(blockHeight, rowBits / 8 + (rowBits % 8 != 0));
    if (blockBytes <= kTiffFreeStrip)
        return {};
    for (qsizetype i = 0; i < counts.size(); ++i) {
        const qint64 present = qBound<qint64>(0, qMin(counts[i], size - offsets[i]), counts[i]);
        if (present * expansion < blockBytes)
            return QStringLiteral("TIFF: strip data too short for the image size");
    }
    return {};
}

} // namespace

QString checkTiff(QIODevice &file)
{
    TiffDirectory ifd(file);
    if (!ifd.read())
        return QStringLiteral("TIFF: truncated");
    if (const QString problem = checkTiffData(file, ifd); !problem.isEmpty())
        return problem;
    // Colour models short of their samples: Qt's reader leaves such images' pixels as
    // whatever the memory held.
    const qint64 samples = qMax<qint64>(1, ifd.value(277, 1));
    const qint64 photometric = ifd.value(262, 1);
    const qint64 samplesNeeded = photometric == 2 || photometric == 6 ? 3 : photometric == 5 ? 4 : 1;
    if (samples < samplesNeeded || (photometric == 3 && samples != 1))
        return QStringLiteral("TIFF: too few samples for the colour model");
    return {};
}

} // namespace pictra::imaging::detail
