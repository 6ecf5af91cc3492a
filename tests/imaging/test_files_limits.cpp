#include "imaging/files.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "pngbytes.h"
#include "test_files_child.h"
#include "testenvironment.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

using namespace pictra::imaging;
using pictra::test::TestEnvironment;

using pictra::test::be32;
using pictra::test::crc32;
using pictra::test::pngChunk;

namespace {

// Red, green above; blue, white below.
QImage quadrants(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        // With an odd height or width the spare row or column goes to the lower or right part. At
        // 12500 x 8000, rows 0 to 3999 are the upper half and columns 0 to 6249 the left one. The
        // two fills cover the whole row, which a new QImage leaves uninitialised.
        const bool top = y < h / 2;
        std::fill(line, line + w / 2, top ? 0xffff0000u : 0xff0000ffu);
        std::fill(line + w / 2, line + w, top ? 0xff00ff00u : 0xffffffffu);
    }
    return image;
}

QByteArray le16(quint16 v)
{
    QByteArray b(2, '\0');
    // Writes the low byte first whatever the host's byte order, so the built headers are the same
    // on each machine.
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// A well-formed PNG header claiming w x h, with a few bytes of image data.
QByteArray pngClaiming(quint32 w, quint32 h)
{
    // The length is given because the literal holds zero bytes; without it QByteArray would stop
    // at the first one and the header would come out short.
    const QByteArray ihdr = be32(w) + be32(h) + QByteArray("\x08\x02\0\0\0", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr)
           + pngChunk("IDAT", QByteArray("\x78\x9c\x03\0\0\0\0\x01", 8)) + pngChunk("IEND", {});
}

QByteArray bmpClaiming(qint32 w, qint32 h)
{
    // A negative height goes in as its two's complement: -20000 becomes 0xffffb1e0. In BMP the
    // sign only says that rows are stored from the top down.
    QByteArray info = le32(40) + le32(quint32(w)) + le32(quint32(h)) + le16(1) + le16(24) + le32(0) + le32(0)
                      + le32(2835) + le32(2835) + le32(0) + le32(0);
    // The pixel data starts at 54, after a 14-byte file header and the 40 bytes of info. Only 64
    // bytes of it follow, whatever size is claimed.
    return "BM" + le32(54 + 64) + le32(0) + le32(54) + info + QByteArray(64, '\0');
}

// PCX stores the last column and row, not the size, so 14999 claims 15000 pixels. That also lets
// 16-bit fields claim 65536.
QByteArray pcxClaiming(quint16 xMax, quint16 yMax)
{
    QByteArray header = QByteArray("\x0a\x05\x01\x08", 4) + le16(0) + le16(0) + le16(xMax) + le16(yMax);
    header += le16(72) + le16(72) + QByteArray(48, '\0') + QByteArray(1, '\0') + QByteArray(1, '\x03');
    // The sum is an int and is cut back to 16 bits: 14999 gives 15000, but 65535 wraps to 0.
    header += le16(quint16(xMax + 1)) + le16(1);
    header.resize(128, '\0');
    return header + QByteArray("\xc1\x00", 2).repeated(32);
}

QByteArray tiffClaiming(quint32 w, quint32 h)
{
    // Four directory entries of 12 bytes each, in ascending tag order as TIFF demands. Each holds
    // one 32-bit value, which fits in the entry itself, so no offsets to outside values are
    // needed.
    QByteArray ifd = le16(4);
    ifd += le16(256) + le16(4) + le32(1) + le32(w);
    ifd += le16(257) + le16(4) + le32(1) + le32(h);
    ifd += le16(273) + le16(4) + le32(1) + le32(64);
    ifd += le16(279) + le16(4) + le32(1) + le32(16);
    ifd += le32(0);
    QByteArray file = QByteArray("II*\0", 4) + le32(8) + ifd;
    // The directory takes 2 + 4 * 12 + 4 = 54 bytes from offset 8 and ends at 62. Padding to 80
    // makes room for the strip the entries declare: 16 bytes at offset 64.
    file.resize(80, '\0');
    return file;
}

// A grey progressive JPEG whose every AC coefficient comes in its own scan and then in
// ten refinements: 694 scans, each one more pass over the coefficient buffer.
QByteArray progressiveWithManyScans(int size)
{
    std::vector<jpeg_scan_info> scans;
    scans.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) {
        scans.push_back({1, {0, 0, 0, 0}, k, k, 0, 10});
        // Each refinement adds one bit and must name the precision the scan before it reached:
        // (10, 9), then (9, 8), down to (1, 0). That makes 1 + 63 * 11 = 694 scans.
        for (int al = 9; al >= 0; --al)
            scans.push_back({1, {0, 0, 0, 0}, k, k, al + 1, al});
    }
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *buffer = nullptr;
    unsigned long length = 0;
    jpeg_mem_dest(&c, &buffer, &length);
    c.image_width = JDIMENSION(size);
    c.image_height = JDIMENSION(size);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    // Needs the input colour space set above, and clears any scan script, so the script has to be
    // assigned after this call.
    jpeg_set_defaults(&c);
    c.scan_info = scans.data();
    c.num_scans = int(scans.size());
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(size));
    while (c.next_scanline < c.image_height) {
        // A slanted ramp that wraps at 256; column 10 of row 5 gets 70 + 15 = 85.
        for (int x = 0; x < size; ++x)
            row[size_t(x)] = JSAMPLE((x * 7 + int(c.next_scanline) * 3) & 0xff);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The bytes are copied before the buffer is freed. The buffer was allocated by the memory
    // destination, and destroying the compressor does not release it, so that falls to this
    // function.
    QByteArray bytes(reinterpret_cast<const char *>(buffer), qsizetype(length));
    std::free(buffer);
    return bytes;
}

using pictra::test::writeAll;

// Whether a library whose file name starts with name is mapped in this process.
bool libraryMapped(const char *name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    return maps.readAll().contains(QByteArray("/").append(name));
}

} // namespace

class TestFileLimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        configureImageLimits();
        QVERIFY(m_dir.isValid());
    }

    void loadsHundredMegapixels_data();
    void loadsHundredMegapixels();
    void refusesOverLimitFromHeader_data();
    void refusesOverLimitFromHeader();
    void progressiveJpegWithTooManyScansRefused();
    void smallFileClaimingHugeImageStaysSmall_data();
    void smallFileClaimingHugeImageStaysSmall();
    void hostileFileRefusedWithinMemoryBound_data();
    void hostileFileRefusedWithinMemoryBound();
    void smallFileMakesSmallWorkingImage_data();
    void smallFileMakesSmallWorkingImage();
    void heifLibraryOpensAtTheFirstHeifFile();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }

    TestEnvironment m_env;
    QTemporaryDir m_dir;
};

void TestFileLimits::loadsHundredMegapixels_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("jpeg") << "big.jpg";
    QTest::newRow("png") << "big.png";
}

// Saves and reloads 12500 x 8000 = 100 million pixels, about 400 MB at four bytes each. The inner
// scope frees the source before loading, so the two pictures are not held together.
void TestFileLimits::loadsHundredMegapixels()
{
    QFETCH(QString, name);
    const QString file = path(name);
    {
        const QImage source = quadrants(12500, 8000);
        QVERIFY(saveImage(source, file, 75).ok());
    }
    const Result<QImage> loaded = loadImage(file);
    QVERIFY2(loaded.ok(), qPrintable(loaded.ok() ? QString() : loaded.failure().reason));
    QCOMPARE(loaded->size(), QSize(12500, 8000));
    QCOMPARE(loaded->format(), QImage::Format_RGB32);
    // JPEG at quality 75 shifts colours a little, hence the margin of 8 per channel. The four
    // samples lie well inside their quadrants, away from the edges at column 6250 and row 4000.
    const auto near = [](QRgb a, QRgb b) {
        return qAbs(qRed(a) - qRed(b)) <= 8 && qAbs(qGreen(a) - qGreen(b)) <= 8 && qAbs(qBlue(a) - qBlue(b)) <= 8;
    };
    QVERIFY(near(loaded->pixel(3000, 2000), qRgb(255, 0, 0)));
    QVERIFY(near(loaded->pixel(9000, 2000), qRgb(0, 255, 0)));
    QVERIFY(near(loaded->pixel(3000, 6000), qRgb(0, 0, 255)));
    QVERIFY(near(loaded->pixel(9000, 6000), qRgb(255, 255, 255)));
    // Frees the disk space before the next row. If a check above fails, the function returns early
    // and the file stays until the temporary directory is removed.
    QFile::remove(file);
}

// The rows straddle the limit: 20000 x 12500 = 250,000,000 pixels still pass the size check, while
// one more row of pixels is too large. The extreme sizes would slip past a check whose arithmetic
// overflows or ignores the sign.
void TestFileLimits::refusesOverLimitFromHeader_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes"); // empty: a fixture
    QTest::addColumn<bool>("tooLarge"); // else it fails for its missing data

    QTest::newRow("jpeg 20000 x 20000") << "jpeg-claims-20000x20000.jpg" << QByteArray() << true;
    QTest::newRow("png 20000 x 12501") << "a.png" << pngClaiming(20000, 12501) << true;
    QTest::newRow("png exactly the limit") << "b.png" << pngClaiming(20000, 12500) << false;
    QTest::newRow("png 2^31-1 wide") << "c.png" << pngClaiming(0x7fffffff, 0x7fffffff) << true;
    QTest::newRow("bmp 20000 x 20000") << "a.bmp" << bmpClaiming(20000, 20000) << true;
    QTest::newRow("bmp top-down 20000 x -20000") << "b.bmp" << bmpClaiming(20000, -20000) << true;
    // 65536 x 65536 is 2^32, which would wrap to 0 in 32-bit arithmetic and look small.
    QTest::newRow("pcx 65536 x 65536") << "a.pcx" << pcxClaiming(65535, 65535) << true;
    QTest::newRow("tiff 20000 x 20000") << "a.tif" << tiffClaiming(20000, 20000) << true;
    // The product of the two sides does not fit in 64 bits.
    QTest::newRow("tiff 2^32-1 x 2^32-1") << "b.tif" << tiffClaiming(0xffffffffu, 0xffffffffu) << true;
    QTest::newRow("tiff 2^32-1 x 1") << "c.tif" << tiffClaiming(0xffffffffu, 1) << true;
}

void TestFileLimits::refusesOverLimitFromHeader()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, tooLarge);
    QString file = TestEnvironment::data(name);
    if (!bytes.isEmpty()) {
        file = path(name);
        QVERIFY(writeAll(file, bytes));
    }
    const Result<QImage> loaded = loadImage(file);
    QVERIFY(!loaded.ok());
    // The reason tells the two cases apart. The file exactly at the limit must fail as well, since
    // it has hardly any data, but not for its size.
    if (tooLarge)
        QCOMPARE(loaded.failure().reason, QStringLiteral("image too large"));
    else
        QVERIFY(loaded.failure().reason != QStringLiteral("image too large"));
}

void TestFileLimits::progressiveJpegWithTooManyScansRefused()
{
    // On a big photo every scan is another pass over hundreds of megabytes; real files
    // have about ten scans.
    const QString file = path(QStringLiteral("scans.jpg"));
    // At 64 x 64 neither the picture nor the file is large, so only the number of scans can be the
    // ground for refusal.
    QVERIFY(writeAll(file, progressiveWithManyScans(64)));
    const Result<QImage> loaded = loadImage(file);
    QVERIFY(!loaded.ok());
    QVERIFY2(loaded.failure().reason.contains(QStringLiteral("scans")), qPrintable(loaded.failure().reason));
}

// 15000 x 15000 is 225 million pixels, under the size limit, so the header check lets these
// through. Decoded at four bytes a pixel they would take 900 million bytes.
void TestFileLimits::smallFileClaimingHugeImageStaysSmall_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("png text chunk claiming 1.7 GB") << "png-text-chunk-bomb.png" << QByteArray();
    QTest::newRow("png 15000 x 15000, one row of data") << "png-claims-15000x15000.png" << QByteArray();
    QTest::newRow("jpeg 15000 x 15000") << "jpeg-claims-15000x15000.jpg" << QByteArray();
    QTest::newRow("progressive jpeg 15000 x 15000") << "jpeg-progressive-claims-15000x15000.jpg" << QByteArray();
    QTest::newRow("bmp run-length 15000 x 15000") << "bmp-rle-claims-15000x15000.bmp" << QByteArray();
    QTest::newRow("tiff deflate strip 15000 x 15000") << "tiff-deflate-claims-15000x15000.tif" << QByteArray();
    QTest::newRow("pcx 15000 x 15000") << "a.pcx" << pcxClaiming(14999, 14999);
    QTest::newRow("tiff without data 15000 x 15000") << "a.tif" << tiffClaiming(15000, 15000);
    // Both declare 64 x 64; their HEVC parameter set asks for 16432 x 11264.
    QTest::newRow("heif parameter set in the configuration") << "heif-config-claims-16432x11264.heic" << QByteArray();
    QTest::newRow("heif parameter set in the data") << "heif-data-claims-16432x11264.heic" << QByteArray();
}

void TestFileLimits::smallFileClaimingHugeImageStaysSmall()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QString file = TestEnvironment::data(name);
    if (!bytes.isEmpty()) {
        file = path(name);
        QVERIFY(writeAll(file, bytes));
    }
    // Keeps the input itself from accounting for the memory measured below.
    QVERIFY(QFileInfo(file).size() < 4096);

    // In a child process, so that its peak memory is its own.
    const pictra::test::ChildResult child = pictra::test::runInChild([&] { return loadImage(file).ok() ? 1 : 0; });
    // 0 means refused and 1 means loaded; -1 means that the child could not be run or was ended by
    // a signal.
    QCOMPARE(child.exitCode, 0);
    // A forked child begins with its parent's pages, so what the parent held at the fork is taken
    // off the peak.
    const long grownMb = (child.peakRssKb - child.startRssKb) / 1024;
    QVERIFY2(grownMb < 300, qPrintable(QStringLiteral("grew by %1 MB").arg(grownMb)));
}

void TestFileLimits::hostileFileRefusedWithinMemoryBound_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason"); // part of the refusal's text

    // Without strip byte counts; Qt allocated 900 MB for them before libtiff failed.
    QTest::newRow("tiff without byte counts") << "tiff-no-byte-counts-claims-15000x15000.tif"
                                              << "too short";
    QTest::newRow("tiff without byte counts, 25443-bit samples") << "tiff-no-byte-counts-wide-samples.tif"
                                                                 << "too short";
    // A narrow image of 12 MB, below the size at which single strips are checked.
    QTest::newRow("tiff grey 16 x 786440 from 400 bytes") << "tiff-grey-claims-16x786440.tif"
                                                          << "too short";
    QTest::newRow("heif parameter set in the configuration") << "heif-config-claims-16432x11264.heic"
                                                             << "coded picture larger";
    QTest::newRow("heif parameter set in the data") << "heif-data-claims-16432x11264.heic"
                                                    << "coded picture larger";
    // Its sequence parameter set sits in an array the configuration labels type 30 (found
    // by fuzzing); the decoder takes it all the same.
    QTest::newRow("heif parameter set in an array of another type")
        << "heif-parameter-set-in-array-of-another-type.heic"
        << "coded picture larger";
    // Its configuration gives 1-byte NAL unit lengths; libheif reads 4 anyway.
    QTest::newRow("heif with a false NAL length size") << "heif-nal-length-size-1-claims-16432x11264.heic"
                                                       << "coded picture larger";
}

// The exit code names the outcome: 0 for the expected refusal, 1 for a picture that loaded, 2 for
// another reason, 3 when the limit could not be set.
void TestFileLimits::hostileFileRefusedWithinMemoryBound()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    const QString file = TestEnvironment::data(name);
    QVERIFY(QFile::exists(file));
    // The child may map 600 MB more than it holds now, and must end with the reader's
    // own refusal, not with a failed allocation (or not at all).
    const pictra::test::ChildResult child = pictra::test::runInChild([&] {
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's shadow memory takes terabytes of address space
        // The first field is the total mapped size, not the resident part. RLIMIT_AS counts mapped
        // address space, so the allowance has to be added to this figure.
        long pages = 0;
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        // Both operands are widened before the multiplication and the shift, so the sum is not
        // computed in a narrower type.
        const rlim_t bytes = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(600) << 20);
        rlimit limit{bytes, bytes};
        if (pages <= 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            return 3;
#endif
        const Result<QImage> loaded = loadImage(file);
        if (loaded.ok())
            return 1;
        // Standard error is unbuffered, so the text gets out although the child ends with _exit,
        // which flushes no streams.
        std::fprintf(stderr, "%s\n", qPrintable(loaded.failure().reason));
        return loaded.failure().reason.contains(reason) ? 0 : 2;
    });
    QCOMPARE(child.exitCode, 0);
}

void TestFileLimits::smallFileMakesSmallWorkingImage_data()
{
    QTest::addColumn<QString>("working"); // the working image's name
    QTest::addColumn<qint64>("largestMb"); // the most it may take on disk
    // TIFF is written compressed; BMP has no compression for it and is written whole.
    QTest::newRow("tiff") << "work.tif" << qint64(16);
    QTest::newRow("bmp") << "work.bmp" << qint64(10000 * 10000 * 4 / (1 << 20) + 1);
}

void TestFileLimits::smallFileMakesSmallWorkingImage()
{
    QFETCH(QString, working);
    QFETCH(qint64, largestMb);
    // 100 million grey pixels from a few hundred kilobytes of deflate data.
    constexpr quint32 side = 10000;
    QByteArray rows;
    for (quint32 y = 0; y < side; ++y)
        rows += QByteArray(side, char(y * 7 % 251));
    const QByteArray packed = qCompress(rows, 9).mid(4); // without Qt's length prefix
    QByteArray ifd = le16(9);
    ifd += le16(256) + le16(4) + le32(1) + le32(side);
    ifd += le16(257) + le16(4) + le32(1) + le32(side);
    ifd += le16(258) + le16(3) + le32(1) + le32(8);
    ifd += le16(259) + le16(3) + le32(1) + le32(8);
    ifd += le16(262) + le16(3) + le32(1) + le32(1);
    ifd += le16(273) + le16(4) + le32(1) + le32(8 + 2 + 9 * 12 + 4);
    ifd += le16(277) + le16(3) + le32(1) + le32(1);
    ifd += le16(278) + le16(4) + le32(1) + le32(side);
    ifd += le16(279) + le16(4) + le32(1) + le32(quint32(packed.size()));
    ifd += le32(0);
    const QString source = path(QStringLiteral("grey.tif"));
    QVERIFY(writeAll(source, QByteArray("II*\0", 4) + le32(8) + ifd + packed));
    QVERIFY(QFileInfo(source).size() < 1 << 20);

    const QString target = path(working);
    const pictra::test::ChildResult child = pictra::test::runInChild([&] {
        Result<QImage> photo = loadImage(source);
        if (!photo.ok())
            return 1;
        if (!saveImage(*photo, target, 100).ok())
            return 2;
        return 0;
    });
    QCOMPARE(child.exitCode, 0);
    const qint64 bytes = QFileInfo(target).size();
    QVERIFY2(bytes < largestMb << 20, qPrintable(QStringLiteral("%1 bytes").arg(bytes)));
    // The decoded photo is 400 MB (four bytes a pixel); load and save stay within 3 times it.
    const long grownMb = (child.peakRssKb - child.startRssKb) / 1024;
    QVERIFY2(grownMb < 3 * 400, qPrintable(QStringLiteral("grew by %1 MB").arg(grownMb)));
    qInfo("%s: %lld bytes, peak %ld MB above the start", qPrintable(working), bytes, grownMb);
    Result<QImage> back = loadImage(target);
    QVERIFY(back.ok());
    QCOMPARE(back->size(), QSize(side, side));
    QCOMPARE(qGray(back->pixel(5, 300)), 300 * 7 % 251);
}

// libheif and its codecs come into the process with the first HEIF file, not with the
// program or another format's file.
void TestFileLimits::heifLibraryOpensAtTheFirstHeifFile()
{
    if (!QFile::exists(QStringLiteral("/proc/self/maps")))
        QSKIP("no mappings to read here");
    const QString jpeg = TestEnvironment::data(QStringLiteral("grey.jpg"));
    const QString heif = TestEnvironment::data(QStringLiteral("heif-config-claims-16432x11264.heic"));
    // In a child process, which has read no file yet.
    const pictra::test::ChildResult child = pictra::test::runInChild([&] {
        if (libraryMapped("libheif.so"))
            return 1;
        if (!loadImage(jpeg).ok())
            return 2;
        if (libraryMapped("libheif.so"))
            return 3;
        const Result<QImage> refused = loadImage(heif);
        // Refused by libheif's decoder, which ran.
        if (refused.ok() || !refused.failure().reason.contains(QStringLiteral("coded picture larger")))
            return 4;
        return libraryMapped("libheif.so") ? 0 : 5;
    });
    QCOMPARE(child.exitCode, 0);
}

// Runs with a QCoreApplication only, so no display is needed. The include after it supplies the
// meta-object code of the class defined here.
QTEST_GUILESS_MAIN(TestFileLimits)
#include "test_files_limits.moc"
