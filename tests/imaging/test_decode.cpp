/*
 * Runs the image loader over fixture files and over files made on the spot, and checks both the
 * pixels it yields and the reasons it gives when it refuses. Expected pixels come from text lists
 * next to the fixtures, so the loader is not compared with itself there. Damaged PNG and JPEG
 * files are built or altered in memory, written to a temporary directory that lasts for one test
 * row, and loaded back through the same entry point. The image limits are set once before the
 * first load. The heap test needs child processes, because each load must start from its own
 * prepared memory.
 */
#include "imaging/files.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "pngbytes.h"
#include "test_files_child.h"
#include "testenvironment.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

using namespace pictra::imaging;
using pictra::test::TestEnvironment;

using pictra::test::be32;
using pictra::test::crc32;
using pictra::test::pngChunk;

namespace {

// zlib data of bytes (qCompress puts the length in front).
QByteArray zlibData(const QByteArray &bytes)
{
    // That length is four bytes and no part of the zlib stream an IDAT chunk has to hold, so it
    // must go.
    return qCompress(bytes).mid(4);
}

// An 8-bit RGB PNG, w x h, its image data given as zlib data.
QByteArray rgbPng(int w, int h, const QByteArray &idat)
{
    // After width and height come bit depth 8, colour type 2 (RGB), then zero for compression,
    // filter method and interlacing. The explicit length 5 is needed because the literal holds NUL
    // bytes, at which a plain C string would end.
    const QByteArray ihdr = be32(quint32(w)) + be32(quint32(h)) + QByteArray("\x08\x02\0\0\0", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) + pngChunk("IEND", {});
}

// Unfiltered rows of colours that hardly compress.
QByteArray rgbRows(int w, int h)
{
    // Each row starts with filter type 0, so the result is h * (1 + 3 * w) bytes: 16 x 16 gives 16
    // * 49 = 784. The term i * i * y makes the pattern change from row to row instead of
    // repeating.
    QByteArray raw;
    for (int y = 0; y < h; ++y) {
        raw += '\0';
        for (int i = 0; i < w * 3; ++i)
            raw += char((i * 97 + y * 31 + i * i * y) & 0xff);
    }
    return raw;
}

using pictra::test::writeAll;

int channelDistance(QRgb a, QRgb b)
{
    // The largest difference in any one channel, not a sum: (10, 20, 30) against (12, 20, 25) is
    // 5. Alpha is left out.
    return qMax(qAbs(qRed(a) - qRed(b)), qMax(qAbs(qGreen(a) - qGreen(b)), qAbs(qBlue(a) - qBlue(b))));
}

// Compares an image with expected RGB bytes; empty when every pixel is within tolerance,
// else how many are off, by how much, and the first.
QString compareRgb(const QImage &image, const QByteArray &rgb, int tolerance)
{
    // rgb must hold width * height * 3 bytes, top row first and without padding between rows.
    // Nothing here checks that, so the caller compares the sizes before calling.
    int off = 0, worst = 0;
    QString first;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // In an image 4 pixels wide, pixel (1, 2) starts at byte (2 * 4 + 1) * 3 = 27. The
            // product is widened first, so that it is not worked out in int.
            const qsizetype i = (qsizetype(y) * image.width() + x) * 3;
            const QRgb want = qRgb(uchar(rgb[i]), uchar(rgb[i + 1]), uchar(rgb[i + 2]));
            const QRgb got = image.pixel(x, y);
            const int d = channelDistance(got, want);
            if (d <= tolerance)
                continue;
            // The post-increment counts every pixel that is off, while the text is made for the
            // first one only.
            if (off++ == 0)
                first = QStringLiteral("(%1, %2) is %3, expected %4")
                            .arg(x)
                            .arg(y)
                            .arg(got & 0xffffff, 6, 16, QChar(u'0'))
                            .arg(want & 0xffffff, 6, 16, QChar(u'0'));
            worst = qMax(worst, d);
        }
    }
    if (off == 0)
        return {};
    return QStringLiteral("%1 pixels off, by up to %2; first %3").arg(off).arg(worst).arg(first);
}

} // namespace

// Qt Test calls init and cleanup around every test function, and for a data-driven one around
// every row, so no row sees files left by another.
class TestDecode : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the other tests, so that each load in this process works under the same
    // limits.
    void initTestCase() { configureImageLimits(); }
    void init()
    {
        // QTemporaryDir creates its directory when constructed and removes it with its contents
        // when destroyed. The optional ties both to init and cleanup instead of to the life of the
        // test object.
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
    }
    void cleanup() { m_dir.reset(); }

    void matchesIndependentDecoding_data();
    void matchesIndependentDecoding();
    void pngDamagedImageDataRefused_data();
    void pngDamagedImageDataRefused();
    void pngReportsProgressByRows();
    void twelveBitJpegRefusedWithReason();
    void bitFieldsScaleToTheFullRange();
    void brokenBmpRefused_data();
    void brokenBmpRefused();
    void shortPaletteLoadsTheSameWhateverTheHeapHolds();

private:
    // Valid only between init and cleanup, since it dereferences m_dir.
    QString path(const QString &name) const { return m_dir->filePath(name); }

    TestEnvironment m_env;
    std::optional<QTemporaryDir> m_dir;
};

void TestDecode::matchesIndependentDecoding_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("tolerance");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QByteArray>("rgb");

    // Written by make-png-expected.py, which decodes every PNG on its own, and by
    // make-bmp-fixtures.py from the values it writes.
    for (const char *name : {"png-expected.txt", "bmp-expected.txt"}) {
        QFile list(TestEnvironment::data(QString::fromLatin1(name)));
        QVERIFY(list.open(QIODevice::ReadOnly | QIODevice::Text));
        while (!list.atEnd()) {
            // A row is five fields parted by single spaces: file, tolerance, width, height and the
            // pixels. Lines of another shape, such as blank ones, are passed over without a
            // failure.
            const QList<QByteArray> f = list.readLine().trimmed().split(' ');
            if (f.size() != 5)
                continue;
            // qUncompress expects the four-byte length in front of the zlib data, so the lists
            // must keep it, unlike the data for a PNG chunk.
            const QByteArray rgb = qUncompress(QByteArray::fromBase64(f[4]));
            QTest::newRow(f[0].constData())
                << QString::fromUtf8(f[0]) << f[1].toInt() << QSize(f[2].toInt(), f[3].toInt()) << rgb;
        }
    }
}

void TestDecode::matchesIndependentDecoding()
{
    QFETCH(QString, file);
    QFETCH(int, tolerance);
    QFETCH(QSize, size);
    QFETCH(QByteArray, rgb);
    // Checked first, since compareRgb indexes these bytes by the image's size. Together with the
    // size check on the loaded image it keeps every index in range.
    QCOMPARE(rgb.size(), qsizetype(size.width()) * size.height() * 3);

    const Result<QImage> loaded = loadImage(TestEnvironment::data(file));
    // The message may be evaluated on success too, so failure() is asked for only when there is
    // one.
    QVERIFY2(loaded.ok(), qPrintable(loaded.ok() ? QString() : loaded.failure().reason));
    QCOMPARE(loaded->format(), QImage::Format_RGB32);
    QCOMPARE(loaded->size(), size);
    const QString difference = compareRgb(*loaded, rgb, tolerance);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestDecode::pngDamagedImageDataRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The 784 bytes are 16 rows of 49, so half of them is exactly 8 whole rows. In the first case
    // the zlib stream is therefore complete in itself, and only the number of rows is short.
    const QByteArray rows = rgbRows(16, 16);
    QTest::newRow("image data for half the rows") << rgbPng(16, 16, zlibData(rows.left(rows.size() / 2)));
    QTest::newRow("image data stream cut off") << rgbPng(16, 16, zlibData(rows).left(20));
    QByteArray badCrc = rgbPng(16, 16, zlibData(rows));
    // The chunk name takes four bytes, so offset 10 is the seventh byte of the image data. XOR
    // with a non-zero value is sure to change it, while the bytes that follow the data stay as
    // they were.
    const qsizetype idat = badCrc.indexOf("IDAT");
    badCrc[idat + 10] = char(badCrc[idat + 10] ^ 0x55);
    QTest::newRow("image data with a wrong checksum") << badCrc;
}

void TestDecode::pngDamagedImageDataRefused()
{
    // A loaded image must be the file's picture: no row may be left to chance.
    QFETCH(QByteArray, bytes);
    const QString file = path(QStringLiteral("d.png"));
    QVERIFY(writeAll(file, bytes));
    const Result<QImage> loaded = loadImage(file);
    QVERIFY(!loaded.ok());
    QVERIFY2(loaded.failure().reason.startsWith(QStringLiteral("PNG")), qPrintable(loaded.failure().reason));
}

void TestDecode::pngReportsProgressByRows()
{
    const QString file = path(QStringLiteral("tall.png"));
    // Many rows and few columns leave room for many reports. The colours change along both axes,
    // with x * 4 reaching 252 at most, so swapped neighbouring rows would fail the comparison.
    QImage tall(64, 2000, QImage::Format_RGB32);
    for (int y = 0; y < tall.height(); ++y)
        for (int x = 0; x < tall.width(); ++x)
            tall.setPixel(x, y, qRgb(x * 4, y % 256, (x * y) % 256));
    // PNG is lossless, so the loaded image can be required to equal this one whatever the quality
    // argument.
    QVERIFY(saveImage(tall, file, 75).ok());

    FileControl control;
    QList<int> reports;
    control.onProgress = [&](int p) { reports << p; };
    const Result<QImage> loaded = control.load(file);
    QVERIFY(loaded.ok());
    QCOMPARE(*loaded, tall);
    QVERIFY2(reports.size() > 50, qPrintable(QString::number(reports.size())));

    // An abort halfway through stops it there.
    reports.clear();
    // The abort is requested from inside the callback, while the load is running. The later bound
    // of 50 leaves room for a few reports between the request and the stop, but not for reading on
    // to the end.
    control.onProgress = [&](int p) {
        reports << p;
        if (p >= 40)
            control.requestAbort();
    };
    const Result<QImage> aborted = control.load(file);
    QVERIFY(!aborted.ok());
    QCOMPARE(aborted.failure().reason, QStringLiteral("aborted"));
    QVERIFY(reports.last() < 50);
}

void TestDecode::twelveBitJpegRefusedWithReason()
{
    // A grey 8-bit JPEG whose frame header says 12 bits: refused at the header, where a
    // real 12-bit file is.
    QImage grey(16, 16, QImage::Format_Grayscale8);
    grey.fill(100);
    const QString source = path(QStringLiteral("grey.jpg"));
    QVERIFY(saveImage(grey.convertToFormat(QImage::Format_RGB32), source, 90).ok());
    QFile f(source);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QByteArray bytes = f.readAll();
    // FF C0 marks a baseline frame header. Two bytes of marker and two of length put the sample
    // precision at offset 4, and the check for 8 there makes sure the right byte is about to be
    // changed.
    const qsizetype sof = bytes.indexOf("\xff\xc0");
    QVERIFY(sof > 0);
    QCOMPARE(int(bytes[sof + 4]), 8);
    bytes[sof + 4] = 12;
    const QString file = path(QStringLiteral("twelve.jpg"));
    QVERIFY(writeAll(file, bytes));

    const Result<QImage> loaded = loadImage(file);
    QVERIFY(!loaded.ok());
    QVERIFY2(loaded.failure().reason.contains(QStringLiteral("12-bit")), qPrintable(loaded.failure().reason));
}

void TestDecode::bitFieldsScaleToTheFullRange()
{
    // White stays white however few bits a channel has.
    for (const QString &name : {QStringLiteral("bmp/rgb16-555.bmp"), QStringLiteral("bmp/rgb16-565-bitfields.bmp")}) {
        const Result<QImage> loaded = loadImage(TestEnvironment::data(name));
        QVERIFY2(loaded.ok(), qPrintable(name));
        // The top value must become 255: shifting alone would turn a 5-bit 31 into 248 and a 6-bit
        // 63 into 252.
        QCOMPARE(loaded->pixel(5, 2), qRgb(255, 255, 255));
    }
    // A grey ramp in 10-bit channels rises along the row, from black to white.
    const Result<QImage> ramp = loadImage(TestEnvironment::data(QStringLiteral("bmp/rgba32-10-10-10-2.bmp")));
    QVERIFY(ramp.ok());
    QCOMPARE(ramp->pixel(0, 0), qRgb(0, 0, 0));
    QCOMPARE(ramp->pixel(ramp->width() - 1, 0), qRgb(255, 255, 255));
    // All three channels must rise at every step, so two neighbouring columns may not fall on the
    // same 8-bit value. That can hold for at most 256 columns.
    for (int x = 1; x < ramp->width(); ++x) {
        const QRgb a = ramp->pixel(x - 1, 0), b = ramp->pixel(x, 0);
        QVERIFY2(qRed(b) > qRed(a) && qGreen(b) > qGreen(a) && qBlue(b) > qBlue(a), qPrintable(QString::number(x)));
    }
}

void TestDecode::brokenBmpRefused_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("reason"); // part of the reason given
    // Every reason must start with BMP anyway, so the rows that give just that word ask only for a
    // refusal, not for a certain cause.
    QTest::newRow("pixel offset 0, data cut short") << "bad-offset-zero-cut-short.bmp"
                                                    << "BMP";
    QTest::newRow("pixel offset 0") << "bad-offset-zero.bmp"
                                    << "offset";
    QTest::newRow("pixel offset inside the headers") << "bad-offset-inside-headers.bmp"
                                                     << "offset";
    QTest::newRow("pixel offset past the end") << "bad-offset-past-the-end.bmp"
                                               << "BMP";
    QTest::newRow("pixel data cut short") << "bad-pixel-data-cut-short.bmp"
                                          << "truncated";
    QTest::newRow("mask not contiguous") << "bad-mask-not-contiguous.bmp"
                                         << "bit fields";
    QTest::newRow("masks overlapping") << "bad-masks-overlap.bmp"
                                       << "bit fields";
    QTest::newRow("mask outside 16 bits") << "bad-mask-outside-16-bits.bmp"
                                          << "bit fields";
    QTest::newRow("masks all zero") << "bad-masks-all-zero.bmp"
                                    << "bit fields";
    QTest::newRow("2 bits a pixel") << "bad-bit-depth-2.bmp"
                                    << "bit depth";
    QTest::newRow("bit fields on 24 bits") << "bad-bit-fields-on-24-bits.bmp"
                                           << "bit depth";
    QTest::newRow("embedded JPEG") << "bad-jpeg-compression.bmp"
                                   << "compression";
    QTest::newRow("header of 20 bytes") << "bad-header-size-20.bmp"
                                        << "header";
    QTest::newRow("OS/2 Huffman coding") << "bad-os2-huffman-compression.bmp"
                                         << "compression";
    QTest::newRow("top-down run-length data") << "bad-top-down-run-length.bmp"
                                              << "top-down";
}

void TestDecode::brokenBmpRefused()
{
    QFETCH(QString, file);
    QFETCH(QString, reason);
    const Result<QImage> loaded = loadImage(TestEnvironment::data(QStringLiteral("bmp/") + file));
    QVERIFY(!loaded.ok());
    QVERIFY2(loaded.failure().reason.startsWith(QStringLiteral("BMP")) && loaded.failure().reason.contains(reason),
             qPrintable(loaded.failure().reason));
}

void TestDecode::shortPaletteLoadsTheSameWhateverTheHeapHolds()
{
    // The header claims 256 colours, the file holds 245: the pixels must not depend on
    // what memory held before. Each child fills its heap with its own byte first.
    const QString file = TestEnvironment::data(QStringLiteral("bmp/os2-pal8-short-palette.bmp"));
    QStringList digests;
    // Two different fills are needed: with one alone, pixels taken from leftover memory could not
    // be told from pixels the loader set.
    for (const int fill : {0x00, 0xa5}) {
        const QString out = path(QStringLiteral("digest-%1").arg(fill));
        // The exit code tells the cases apart: 0 for success, 1 for a failed load, 2 when the
        // digest could not be written. The digest itself comes back through a file.
        const pictra::test::ChildResult child = pictra::test::runInChild([&] {
            mallopt(M_MMAP_THRESHOLD, 1 << 30);
            // glibc otherwise returns freed memory at the top of the heap to the system, and pages
            // obtained anew would be zero instead of the fill byte.
            mallopt(M_TRIM_THRESHOLD, 1 << 30);
            std::vector<void *> blocks;
            // Sizes grow by half plus 16, as 16, 40, 76, 130 and so on up to 4 MiB, so that small
            // and large allocations of the loader can both meet filled memory.
            for (size_t size = 16; size <= (size_t(4) << 20); size = size * 3 / 2 + 16) {
                void *block = std::malloc(size);
                if (block)
                    std::memset(block, fill, size);
                blocks.push_back(block);
            }
            // Freed only after the last block is filled. Freeing inside the loop would let one
            // allocation reuse the memory of the one before, and less of the heap would be filled.
            for (void *block : blocks)
                std::free(block);
            const Result<QImage> loaded = loadImage(file);
            if (!loaded.ok())
                return 1;
            QCryptographicHash hash(QCryptographicHash::Sha256);
            // Takes four bytes a pixel, so the byte beside the three colours counts as well and
            // must not depend on old memory either.
            for (int y = 0; y < loaded->height(); ++y)
                hash.addData(
                    QByteArrayView(reinterpret_cast<const char *>(loaded->constScanLine(y)), loaded->width() * 4));
            return writeAll(out, hash.result().toHex()) ? 0 : 2;
        });
        QCOMPARE(child.exitCode, 0);
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        digests << QString::fromLatin1(f.readAll());
    }
    QCOMPARE(digests[0], digests[1]);
}

// Makes a QCoreApplication only: images are loaded here, but no window is opened.
QTEST_GUILESS_MAIN(TestDecode)
#include "test_decode.moc"
