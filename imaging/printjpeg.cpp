#include "imaging/printjpeg.h"

#include <QColorSpace>
#include <QtEndian>

#include "imaging/atomicfile.h"
#include "imaging/jpegcodec.h"
#include "imaging/progress.h"

#include <jpeglib.h>

namespace pictra::imaging {

namespace {

void put16(QByteArray &b, quint16 v)
{
    b.append(char(v >> 8)).append(char(v & 0xff));
}

void put32(QByteArray &b, quint32 v)
{
    put16(b, quint16(v >> 16));
    put16(b, quint16(v & 0xffff));
}

// One IFD entry: tag, type, count, value or offset (a SHORT sits in the first two bytes).
void entry(QByteArray &b, quint16 tag, quint16 type, quint32 count, quint32 value)
{
    put16(b, tag);
    put16(b, type);
    put32(b, count);
    if (type == 3 && count == 1) {
        put16(b, quint16(value));
        put16(b, 0);
    } else {
        put32(b, value);
    }
}

constexpr quint16 kShort = 3;
constexpr quint16 kLong = 4;
constexpr quint16 kRational = 5;

} // namespace

QByteArray printExif(int dpi)
{
    // Offsets from the start of the TIFF header: IFD0 at 8 with four entries (54 bytes),
    // the two resolutions at 62 and 70, the Exif IFD at 78 with one entry.
    constexpr quint32 kIfd0 = 8;
    constexpr quint32 kXRes = kIfd0 + 2 + 4 * 12 + 4;
    constexpr quint32 kYRes = kXRes + 8;
    constexpr quint32 kExifIfd = kYRes + 8;
    QByteArray tiff;
    tiff.append("MM", 2);
    put16(tiff, 42);
    put32(tiff, kIfd0);
    put16(tiff, 4);
    entry(tiff, 0x011a, kRational, 1, kXRes); // XResolution
    entry(tiff, 0x011b, kRational, 1, kYRes); // YResolution
    entry(tiff, 0x0128, kShort, 1, 2); // ResolutionUnit: inches
    entry(tiff, 0x8769, kLong, 1, kExifIfd); // Exif IFD
    put32(tiff, 0);
    for (int i = 0; i < 2; ++i) {
        put32(tiff, quint32(dpi));
        put32(tiff, 1);
    }
    put16(tiff, 1);
    entry(tiff, 0xa001, kShort, 1, 1); // ColorSpace: sRGB
    put32(tiff, 0);
    return QByteArray("Exif\0\0", 6) + tiff;
}

Result<void> savePrintJpeg(const QImage &image, const QString &path, int quality, int dpi)
{
    if (image.isNull())
        return fail(QStringLiteral("no image"));
    if (dpi <= 0 || dpi > 65535)
        return fail(QStringLiteral("no resolution"));
    QImage pixels = image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
    if (pixels.isNull())
        return Failure{QStringLiteral("メモリが足りません"), 0, true};
    const int dotsPerMetre = qRound(dpi / 0.0254);
    pixels.setDotsPerMeterX(dotsPerMetre);
    pixels.setDotsPerMeterY(dotsPerMetre);

    QList<detail::JpegSegment> segments;
    segments.append({JPEG_APP0 + 1, printExif(dpi)});
    const QByteArray icc = QColorSpace(QColorSpace::SRgb).iccProfile();
    if (!icc.isEmpty()) {
        // One chunk: "ICC_PROFILE\0", its number 1 of 1.
        QByteArray app2("ICC_PROFILE\0", 12);
        app2.append(char(1)).append(char(1)).append(icc);
        segments.append({JPEG_APP0 + 2, app2});
    }

    detail::AtomicFile out(path);
    if (!out.open())
        return fail(out.errorString());
    const std::atomic<bool> abort = false;
    detail::Progress progress(nullptr, &abort);
    if (auto written = detail::encodeJpeg(pixels, quality, out, progress, 0, 100, segments); !written) {
        out.cancel();
        return written;
    }
    if (!out.commit())
        return fail(out.errorString());
    return {};
}

} // namespace pictra::imaging
