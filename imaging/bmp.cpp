/*
 * Turns the bytes of a BMP file into an image, row by row. The header is read and checked first,
 * into one struct that a row reader refers to along with the palette and bit-field tables it
 * builds. One of two loops, for plain or run-length data, walks the stored rows and has that
 * reader write the pixels straight into the image. The bit fields must be set up before the first
 * row, and the header must outlive the reader. Alpha and the colour profile are settled last.
 */
#include "imaging/bmp.h"

#include <QColorSpace>
#include <QtEndian>

#include "imaging/files.h"
#include "imaging/pixelmemory.h"

#include <array>
#include <bit>
#include <vector>

namespace pictra::imaging::detail {

namespace {

constexpr qsizetype kFileHeader = 14;
constexpr quint32 kEmbeddedProfile = 0x4d424544; // 'MBED'
constexpr quint32 kMaxProfile = 4 << 20;

enum Compression : quint32 { Rgb = 0, Rle8 = 1, Rle4 = 2, BitFields = 3, AlphaBitFields = 6 };

// round(v * 255 / (2^bits - 1)) for bits 1..32.
uchar scaleTo8(quint64 v, int bits)
{
    // Adding max, half of the divisor 2 * max, turns the cut of integer division into rounding.
    // With 5 bits and v = 16, max is 31 and (8160 + 31) / 62 gives 132, where 16 * 255 / 31 is
    // 131.6. A 32-bit v times 510 needs the 64-bit type.
    const quint64 max = (quint64(1) << bits) - 1;
    return uchar((v * 510 + max) / (2 * max));
}

// One channel's bit field.
class Field
{
public:
    // False when the mask is not one run of bits. A zero mask is a channel that is not
    // stored (it reads as 0).
    bool set(quint32 mask)
    {
        m_mask = mask;
        if (mask == 0)
            return true;
        // The zero mask has to be gone by now: countr_zero would give 32, and shifting a 32-bit
        // value by that is undefined.
        m_shift = std::countr_zero(mask);
        const quint32 run = mask >> m_shift;
        // A single run moved down to bit 0 is one less than a power of two. 0x7c00 becomes 0x1f,
        // and 0x1f & 0x20 is 0; 0x5000 becomes 0x5, and 0x5 & 0x6 is 4, so it is refused.
        if ((quint64(run) & (quint64(run) + 1)) != 0)
            return false;
        m_bits = std::popcount(mask);
        // Up to 16 bits, a table of at most 65536 bytes saves a division per pixel; for 32 bits it
        // would take 4 GiB, so value() computes wider fields each time.
        if (m_bits <= 16) {
            m_table.resize(size_t(1) << m_bits);
            for (size_t v = 0; v < m_table.size(); ++v)
                m_table[v] = scaleTo8(v, m_bits);
        }
        return true;
    }

    quint32 mask() const { return m_mask; }

    uchar value(quint32 pixel) const
    {
        // A channel without a mask has an empty table, so it must not get as far as the lookup.
        if (m_mask == 0)
            return 0;
        const quint32 v = (pixel & m_mask) >> m_shift;
        return m_bits <= 16 ? m_table[v] : scaleTo8(v, m_bits);
    }

private:
    quint32 m_mask = 0;
    int m_shift = 0;
    int m_bits = 0;
    std::vector<uchar> m_table;
};

// Sizes and offsets are 64-bit so that products and sums of 32-bit values from the file can't
// overflow.
struct Header
{
    bool core = false; // OS/2 1.x: 12 bytes, three-byte palette entries
    quint32 infoSize = 0;
    qint64 width = 0;
    qint64 height = 0; // rows
    bool topDown = false;
    int bits = 0;
    quint32 compression = Rgb;
    quint32 coloursUsed = 0;
    qint64 headersEnd = 0; // end of the headers and of bit fields stored after them
    qint64 pixelData = 0;
    std::array<quint32, 4> masks{}; // red, green, blue, alpha
    bool alpha = false;
    QByteArray profile;
};

Failure bmpFailure(const char *why)
{
    return fail(QStringLiteral("BMP: ") + QLatin1String(why));
}

// On success width and height are at least 1, their product is within kMaxPixels, the depth suits
// the compression, and headersEnd <= pixelData <= data.size(). Whether the pixel data is complete
// is left to the row loops.
Result<Header> readHeader(QByteArrayView data)
{
    const auto *p = reinterpret_cast<const uchar *>(data.data());
    const qint64 size = data.size();
    if (size < kFileHeader + 4)
        return bmpFailure("truncated");
    if (p[0] != 'B' || p[1] != 'M')
        return bmpFailure("not a BMP file");
    Header h;
    h.pixelData = qFromLittleEndian<quint32>(p + 10);
    h.infoSize = qFromLittleEndian<quint32>(p + 14);
    const uchar *info = p + kFileHeader;
    switch (h.infoSize) {
    case 12:
    case 16:
    case 40:
    case 52:
    case 56:
    case 64:
    case 108:
    case 124:
        break;
    default:
        return bmpFailure("unsupported header");
    }
    // OS/2 2.x: 16 or 64 bytes, laid out as Windows' 40 as far as they go.
    const bool os2 = h.infoSize == 16 || h.infoSize == 64;
    if (kFileHeader + qint64(h.infoSize) > size)
        return bmpFailure("truncated");
    h.headersEnd = kFileHeader + h.infoSize;

    if (h.infoSize == 12) {
        h.core = true;
        h.width = qFromLittleEndian<quint16>(info + 4);
        h.height = qFromLittleEndian<quint16>(info + 6);
        h.bits = qFromLittleEndian<quint16>(info + 10);
        if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 24)
            return bmpFailure("bad bit depth");
    } else {
        // Signed here, unlike the core header's. The 64-bit height lets even -2147483648 be
        // negated.
        h.width = qFromLittleEndian<qint32>(info + 4);
        const qint64 height = qFromLittleEndian<qint32>(info + 8);
        h.topDown = height < 0;
        h.height = qAbs(height);
        h.bits = qFromLittleEndian<quint16>(info + 14);
        // A 16-byte header ends with the depth at offset 14, so its compression stays Rgb.
        if (h.infoSize >= 40) {
            h.compression = qFromLittleEndian<quint32>(info + 16);
            h.coloursUsed = qFromLittleEndian<quint32>(info + 32);
        }
        // OS/2's 3 and 4 are Huffman and 24-bit run-length coding.
        if (os2 && h.compression > Rle4)
            return bmpFailure("unsupported compression");
        switch (h.compression) {
        case Rgb:
            if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 16 && h.bits != 24 && h.bits != 32)
                return bmpFailure("bad bit depth");
            break;
        case Rle8:
        case Rle4:
            if (h.bits != (h.compression == Rle8 ? 8 : 4))
                return bmpFailure("bad bit depth");
            if (h.topDown)
                return bmpFailure("top-down run-length data");
            break;
        case BitFields:
        case AlphaBitFields:
            if (h.bits != 16 && h.bits != 32)
                return bmpFailure("bad bit depth");
            break;
        default:
            return bmpFailure("unsupported compression");
        }
        if (h.compression == BitFields || h.compression == AlphaBitFields) {
            // Version 2 and later headers hold the masks; a 40-byte one has them after it.
            const qint64 count = h.infoSize >= 56 || (h.infoSize == 40 && h.compression == AlphaBitFields) ? 4 : 3;
            // The masks begin at the same place either way: inside a longer header or right behind
            // a 40-byte one. Only in the second case do they push headersEnd on, for three masks
            // from 54 to 66, so that pixel data can't begin among them.
            const uchar *m = info + 40;
            if (h.infoSize == 40) {
                h.headersEnd += 4 * count;
                if (h.headersEnd > size)
                    return bmpFailure("truncated");
            }
            for (qint64 i = 0; i < count; ++i)
                h.masks[size_t(i)] = qFromLittleEndian<quint32>(m + 4 * i);
            h.alpha = h.masks[3] != 0;
        } else if (h.bits == 16) {
            h.masks = {0x7c00, 0x03e0, 0x001f, 0};
        } else if (h.bits == 32) {
            // row() takes plain 32-bit pixels byte by byte and doesn't use these, but setFields()
            // refuses a header whose colour masks are all 0.
            h.masks = {0xff0000, 0xff00, 0xff, 0};
        }
        if (h.infoSize == 124 && qFromLittleEndian<quint32>(info + 56) == kEmbeddedProfile) {
            // The offset counts from the info header, not from the file's start. A profile that is
            // empty, too long or past the end of the data is left out without failing the image.
            const qint64 offset = kFileHeader + qint64(qFromLittleEndian<quint32>(info + 112));
            const qint64 length = qFromLittleEndian<quint32>(info + 116);
            if (length > 0 && length <= kMaxProfile && offset + length <= size)
                h.profile = data.sliced(offset, length).toByteArray();
        }
    }
    if (h.width <= 0 || h.height <= 0)
        return bmpFailure("bad size");
    if (h.width * h.height > kMaxPixels)
        return fail(QStringLiteral("image too large"));
    // The pixel data is where the file header says; an offset of 0 or one inside the
    // headers would read them as pixels.
    if (h.pixelData < h.headersEnd)
        return bmpFailure("pixel data offset inside the headers");
    if (h.pixelData > size)
        return bmpFailure("truncated");
    return h;
}

// What turns the stored values of one row into pixels.
class RowReader
{
public:
    RowReader(const Header &h, QByteArrayView data)
        : m_header(h)
    {
        m_palette.fill(qRgb(0, 0, 0));
        if (h.bits <= 8) {
            const qint64 entry = h.core ? 3 : 4;
            qint64 claimed = qint64(1) << h.bits;
            if (!h.core && h.coloursUsed != 0)
                claimed = qMin<qint64>(claimed, h.coloursUsed);
            // Entries must end before the pixel data. With a 40-byte header, 8 bits and pixel data
            // at 454, (454 - 54) / 4 gives 100 entries; indices 100 to 255 stay black.
            const qint64 present = (h.pixelData - h.headersEnd) / entry;
            const auto *p = reinterpret_cast<const uchar *>(data.data()) + h.headersEnd;
            for (qint64 i = 0; i < qMin(claimed, present); ++i)
                m_palette[size_t(i)] = qRgb(p[entry * i + 2], p[entry * i + 1], p[entry * i]);
        }
    }

    // False when the masks are not contiguous, overlap or lie outside the pixel.
    bool setFields()
    {
        const auto &m = m_header.masks;
        if (m_header.bits != 16 && m_header.bits != 32)
            return true;
        const quint64 limit = m_header.bits == 16 ? 0xffff : 0xffffffff;
        quint64 seen = 0;
        for (size_t i = 0; i < 4; ++i) {
            // The overlap test compares with the masks before this one, so seen grows only after
            // it. A zero mask passes and overlaps nothing, but the final return still wants at
            // least one colour.
            if (m[i] > limit || (seen & m[i]) != 0 || !m_fields[i].set(m[i]))
                return false;
            seen |= m[i];
        }
        return (m[0] | m[1] | m[2]) != 0;
    }

    // Indices (1, 4 or 8 bits each) of one row as pixels.
    void indexed(const uchar *src, QRgb *out, int bits) const
    {
        const qint64 width = m_header.width;
        switch (bits) {
        case 1:
            // The leftmost pixel sits in the highest bit: x = 10 is in byte 1, shifted right by 7
            // - 2 = 5.
            for (qint64 x = 0; x < width; ++x)
                out[x] = m_palette[(src[x >> 3] >> (7 - (x & 7))) & 1];
            break;
        case 4:
            for (qint64 x = 0; x < width; ++x)
                out[x] = m_palette[(src[x >> 1] >> (x & 1 ? 0 : 4)) & 0xf];
            break;
        default:
            for (qint64 x = 0; x < width; ++x)
                out[x] = m_palette[src[x]];
            break;
        }
    }

    // One row of stored pixels; returns whether any alpha in it was not 0.
    bool row(const uchar *src, QRgb *out) const
    {
        // The result matters only with an alpha mask: depths without fields return false, and
        // fields without alpha count as 255.
        const qint64 width = m_header.width;
        const bool plain = m_header.compression == Rgb;
        if (m_header.bits <= 8) {
            indexed(src, out, m_header.bits);
        } else if (m_header.bits == 24) {
            for (qint64 x = 0; x < width; ++x)
                out[x] = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
        } else if (m_header.bits == 32 && plain) {
            for (qint64 x = 0; x < width; ++x)
                out[x] = qRgb(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
        } else {
            bool anyAlpha = false;
            for (qint64 x = 0; x < width; ++x) {
                const quint32 v = m_header.bits == 16 ? qFromLittleEndian<quint16>(src + 2 * x)
                                                      : qFromLittleEndian<quint32>(src + 4 * x);
                const int a = m_header.alpha ? m_fields[3].value(v) : 255;
                anyAlpha = anyAlpha || a != 0;
                out[x] = qRgba(m_fields[0].value(v), m_fields[1].value(v), m_fields[2].value(v), a);
            }
            return anyAlpha;
        }
        return false;
    }

private:
    const Header &m_header;
    std::array<QRgb, 256> m_palette;
    std::array<Field, 4> m_fields;
};

Result<void> readPlainRows(const Header &h, QByteArrayView data, const RowReader &reader, QImage &image, bool &anyAlpha,
                           Progress &progress)
{
    // Rows are padded to whole 32-bit words: 10 pixels of 24 bits are 240 bits, so stride is 32
    // and rowBytes 30.
    const qint64 stride = (h.width * h.bits + 31) / 32 * 4;
    const qint64 rowBytes = (h.width * h.bits + 7) / 8;
    // The last row may go without its padding.
    if (h.pixelData + stride * (h.height - 1) + rowBytes > data.size())
        return bmpFailure("truncated");
    const auto *p = reinterpret_cast<const uchar *>(data.data()) + h.pixelData;
    for (qint64 r = 0; r < h.height; ++r) {
        const int y = int(h.topDown ? r : h.height - 1 - r);
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        // row() stands first: with the operands swapped, || would stop decoding rows once an alpha
        // had been seen.
        anyAlpha = reader.row(p + r * stride, out) || anyAlpha;
        if (!progress.reportPart(r + 1, h.height, 0, 99))
            return abortedFailure();
    }
    return {};
}

// Run-length rows, bottom row first. Every pixel must be set: a move code, a line
// ended early or data that stops before the last row is refused.
Result<void> readRunLengthRows(const Header &h, QByteArrayView data, const RowReader &reader, QImage &image,
                               Progress &progress)
{
    const auto *p = reinterpret_cast<const uchar *>(data.data());
    const qint64 size = data.size();
    const bool four = h.compression == Rle4;
    const qint64 width = h.width;
    // Reused for each row without clearing; a row is finished only when x has reached width, so no
    // index of an earlier row shows through.
    std::vector<uchar> line(static_cast<size_t>(width));
    qint64 pos = h.pixelData, x = 0, y = 0;
    const auto incomplete = [] { return bmpFailure("run-length data does not cover the image"); };
    const auto finishLine = [&]() -> bool {
        // One index a byte, whatever the stored depth.
        reader.indexed(line.data(), reinterpret_cast<QRgb *>(image.scanLine(int(h.height - 1 - y))), 8);
        return progress.reportPart(y + 1, h.height, 0, 99);
    };
    while (y < h.height) {
        if (pos + 2 > size)
            return bmpFailure("truncated");
        // A count above 0 repeats code; a count of 0 makes code a command or the length of a
        // literal stretch. With 4 bits, count 5 and code 0x12 give 1, 2, 1, 2, 1.
        const int count = p[pos], code = p[pos + 1];
        pos += 2;
        if (count > 0) {
            // A run past the end of its line is cut there.
            for (int i = 0; i < count && x < width; ++i, ++x)
                line[size_t(x)] = four ? uchar(i & 1 ? code & 0xf : code >> 4) : uchar(code);
        } else if (code == 0 || code == 1) { // end of line; end of bitmap
            // End of bitmap may stand in for the last row's end of line, but only once that row is
            // full.
            if (x < width || (code == 1 && y != h.height - 1))
                return incomplete();
            if (!finishLine())
                return abortedFailure();
            x = 0;
            ++y;
            if (code == 1)
                break;
        } else if (code == 2) { // move: leaves pixels unset
            return incomplete();
        } else { // code pixels given literally, padded to 16 bits
            // Five 4-bit pixels take 3 bytes and one of padding. The padding isn't part of the
            // size check; if it is cut off, the check for the next pair fails.
            const qint64 bytes = four ? (code + 1) / 2 : code;
            if (pos + bytes > size)
                return bmpFailure("truncated");
            for (int i = 0; i < code && x < width; ++i, ++x)
                line[size_t(x)] = four ? uchar(i & 1 ? p[pos + i / 2] & 0xf : p[pos + i / 2] >> 4) : p[pos + i];
            // Moves over the whole stretch even when the line was full before its end, so that pos
            // stays on the next pair.
            pos += bytes + (bytes & 1);
        }
    }
    if (y < h.height)
        return incomplete();
    return {};
}

} // namespace

Result<QImage> decodeBmp(QByteArrayView data, Progress &progress)
{
    Result<Header> header = readHeader(data);
    if (!header)
        return header.failure();
    // The reader keeps a reference to h, which lives in header; both last to the end of this
    // function.
    const Header &h = *header;
    RowReader reader(h, data);
    if (!reader.setFields())
        return bmpFailure("bad bit fields");

    QImage image = h.alpha ? QImage(int(h.width), int(h.height), QImage::Format_ARGB32)
                           : newRgb32Image(int(h.width), int(h.height));
    if (image.isNull())
        return outOfMemoryFailure();
    bool anyAlpha = false;
    const Result<void> rows = h.compression == Rle8 || h.compression == Rle4
                                  ? readRunLengthRows(h, data, reader, image, progress)
                                  : readPlainRows(h, data, reader, image, anyAlpha, progress);
    if (!rows)
        return rows.failure();
    if (h.alpha && !anyAlpha) {
        // Alpha all 0: the writer did not fill it in.
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            // The alpha bytes become 255 before the format changes, because reinterpretAsFormat
            // relabels the pixels without touching them and RGB32 expects 0xff there.
            for (int x = 0; x < image.width(); ++x)
                line[x] |= 0xff000000u;
        }
        image.reinterpretAsFormat(QImage::Format_RGB32);
    }
    if (!h.profile.isEmpty()) {
        // A profile Qt can't use leaves the image without a colour space. The pixels stay as
        // decoded either way, since setColorSpace only tags them.
        const QColorSpace space = QColorSpace::fromIccProfile(h.profile);
        if (space.isValid())
            image.setColorSpace(space);
    }
    return image;
}

} // namespace pictra::imaging::detail
