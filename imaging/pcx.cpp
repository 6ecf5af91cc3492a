/*
 * Unpacks a PCX file one scan line at a time into a reused buffer and turns each line into pixels
 * before reading the next. Header checks come first because the later buffer sizes, palette
 * indices and row offsets rely on them without checking again. The read position carries over from
 * line to line, so lines are decoded strictly from top to bottom. Any failure returns at once and
 * drops the rows already written.
 */
#include "imaging/pcx.h"

#include <QtEndian>

#include "imaging/files.h"
#include "imaging/pixelmemory.h"

#include <array>
#include <cstring>
#include <vector>

namespace pictra::imaging::detail {

namespace {

constexpr qsizetype kHeaderSize = 128;
constexpr qsizetype kPaletteSize = 769; // 0x0c and 256 RGB triples

// The standard 16 EGA colours, for files whose header palette is left empty.
constexpr std::array<QRgb, 16> kEgaPalette = {
    0xff000000, 0xff0000aa, 0xff00aa00, 0xff00aaaa, 0xffaa0000, 0xffaa00aa, 0xffaa5500, 0xffaaaaaa,
    0xff555555, 0xff5555ff, 0xff55ff55, 0xff55ffff, 0xffff5555, 0xffff55ff, 0xffffff55, 0xffffffff,
};

// Sizes are held as signed 64-bit values so that products stay exact: two sides of 65536 already
// give 2^32, too much for 32 bits.
struct Header
{
    int version;
    int encoding;
    int bits;
    int planes;
    qint64 width;
    qint64 height;
    // Bytes of one plane in one line, padding included; a whole line takes this times planes.
    qint64 bytesPerLine;
};

// The row loops depend on this list: 1 bit with 4 planes or 4 bits with 1 plane gives indices up
// to 15, which fits the 16 colours filled in for them.
bool layoutAllowed(int bits, int planes)
{
    switch (bits) {
    case 1:
        return planes >= 1 && planes <= 4;
    case 2:
    case 4:
        return planes == 1;
    case 8:
        return planes == 1 || planes == 3 || planes == 4;
    default:
        return false;
    }
}

} // namespace

Result<QImage> decodePcx(QByteArrayView data, Progress &progress)
{
    if (data.size() < kHeaderSize)
        return fail(QStringLiteral("PCX: truncated header"));
    const auto *p = reinterpret_cast<const uchar *>(data.data());
    Header h;
    h.version = p[1];
    h.encoding = p[2];
    h.bits = p[3];
    // The corners are inclusive, hence the + 1 further down: 0 to 639 is a width of 640.
    const qint64 xMin = qFromLittleEndian<quint16>(p + 4);
    const qint64 yMin = qFromLittleEndian<quint16>(p + 6);
    const qint64 xMax = qFromLittleEndian<quint16>(p + 8);
    const qint64 yMax = qFromLittleEndian<quint16>(p + 10);
    h.planes = p[65];
    h.bytesPerLine = qFromLittleEndian<quint16>(p + 66);
    if (p[0] != 0x0a || (h.version != 0 && (h.version < 2 || h.version > 5)))
        return fail(QStringLiteral("PCX: not a PCX file"));
    if (h.encoding != 0 && h.encoding != 1)
        return fail(QStringLiteral("PCX: unknown encoding"));
    if (!layoutAllowed(h.bits, h.planes))
        return fail(QStringLiteral("PCX: unsupported bits and planes"));
    if (xMax < xMin || yMax < yMin)
        return fail(QStringLiteral("PCX: bad size"));
    h.width = xMax - xMin + 1;
    h.height = yMax - yMin + 1;
    if (h.width * h.height > kMaxPixels)
        return fail(QStringLiteral("image too large"));
    // Keeps each row read inside its own plane. Ten pixels at 1 bit need (10 + 7) / 8 = 2 bytes.
    // As the width is at least 1, it also rules out a line of zero bytes.
    if (h.bytesPerLine < (h.width * h.bits + 7) / 8)
        return fail(QStringLiteral("PCX: bytes per line smaller than the width needs"));

    // The 256-colour palette follows the pixel data when the file holds one.
    qsizetype end = data.size();
    bool tailPalette = false;
    // The marker byte has to sit exactly 769 bytes before the end. Without it those bytes count as
    // pixel data and the grey ramp is used.
    if (h.bits == 8 && h.planes == 1 && data.size() >= kHeaderSize + kPaletteSize
        && p[data.size() - kPaletteSize] == 0x0c) {
        tailPalette = true;
        end = data.size() - kPaletteSize;
    }

    const qint64 lineBytes = h.bytesPerLine * h.planes;
    // A run gives at most 63 bytes for 2 and never crosses a line: refuse a file too
    // short for its size before allocating the image.
    const qint64 minimumPerLine = h.encoding == 1 ? lineBytes * 2 / 63 : lineBytes;
    if (minimumPerLine * h.height > qint64(end - kHeaderSize))
        return fail(QStringLiteral("PCX: truncated"));

    std::array<QRgb, 256> palette{};
    if (h.bits == 8 && h.planes == 1) {
        for (int i = 0; i < 256; ++i) {
            if (tailPalette) {
                const uchar *c = p + data.size() - kPaletteSize + 1 + 3 * i;
                palette[size_t(i)] = qRgb(c[0], c[1], c[2]);
            } else {
                palette[size_t(i)] = qRgb(i, i, i);
            }
        }
    } else if (h.bits == 1 && h.planes == 1) {
        palette[0] = qRgb(0, 0, 0);
        palette[1] = qRgb(255, 255, 255);
    } else if (h.bits < 8) {
        // One nonzero byte among the 48 makes the header palette count as filled. At 2 bits just
        // the first four of the 16 entries can be reached.
        bool empty = true;
        for (int i = 0; i < 48; ++i)
            empty = empty && p[16 + i] == 0;
        for (int i = 0; i < 16; ++i) {
            const uchar *c = p + 16 + 3 * i;
            palette[size_t(i)] = empty ? kEgaPalette[size_t(i)] : qRgb(c[0], c[1], c[2]);
        }
    }

    const bool alpha = h.bits == 8 && h.planes == 4;
    QImage image =
        alpha ? QImage(int(h.width), int(h.height), QImage::Format_ARGB32) : newRgb32Image(int(h.width), int(h.height));
    if (image.isNull())
        return outOfMemoryFailure();

    // Allocated once and refilled for each line, which works because the loop below fills all
    // lineBytes before any pixel is read from it.
    std::vector<uchar> line(static_cast<size_t>(lineBytes));
    qsizetype pos = kHeaderSize;
    const int width = int(h.width);
    const qint64 bpl = h.bytesPerLine;
    for (int y = 0; y < image.height(); ++y) {
        // One line: all planes one after the other, runs cut off at its end.
        qint64 filled = 0;
        while (filled < lineBytes) {
            if (pos >= end)
                return fail(QStringLiteral("PCX: truncated"));
            const uchar b = p[pos++];
            // Two set top bits mark a run whose length is in the low six: 0xc5 0x20 stands for
            // five bytes of 0x20. A plain value of 0xc0 or more therefore has to be written as a
            // run of one. A run of length 0 adds nothing but still uses up its two bytes.
            if (h.encoding == 1 && (b & 0xc0) == 0xc0) {
                if (pos >= end)
                    return fail(QStringLiteral("PCX: truncated"));
                const uchar value = p[pos++];
                // The clamp keeps memset inside the buffer; what a run has left over is dropped,
                // not carried into the next line.
                const qint64 count = qMin<qint64>(b & 0x3f, lineBytes - filled);
                std::memset(line.data() + filled, value, size_t(count));
                filled += count;
            } else {
                line[size_t(filled++)] = b;
            }
        }

        auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        const uchar *l = line.data();
        if (h.bits == 8 && h.planes == 1) {
            for (int x = 0; x < width; ++x)
                out[x] = palette[l[x]];
        } else if (h.bits == 8) {
            for (int x = 0; x < width; ++x)
                out[x] = qRgba(l[x], l[bpl + x], l[2 * bpl + x], alpha ? l[3 * bpl + x] : 255);
        } else if (h.planes == 1) {
            const int mask = (1 << h.bits) - 1;
            for (int x = 0; x < width; ++x) {
                const qint64 bit = qint64(x) * h.bits;
                // The leftmost pixel is in the highest bits. At 2 bits, x = 5 starts at bit 10:
                // byte 1, shifted right by 8 - 2 - 2 = 4, then masked with 3.
                const int value = (l[bit >> 3] >> (8 - h.bits - int(bit & 7))) & mask;
                out[x] = palette[size_t(value)];
            }
        } else {
            for (int x = 0; x < width; ++x) {
                int value = 0;
                // Each plane gives one bit of the index, plane 0 the lowest. For x = 9 that is bit
                // 6 of byte 1 in each plane; set in planes 0 and 2, it makes index 5.
                for (int plane = 0; plane < h.planes; ++plane)
                    value |= ((l[plane * bpl + (x >> 3)] >> (7 - (x & 7))) & 1) << plane;
                out[x] = palette[size_t(value)];
            }
        }
        if (!progress.reportPart(y + 1, image.height(), 0, 99))
            return abortedFailure();
    }
    return image;
}

} // namespace pictra::imaging::detail
