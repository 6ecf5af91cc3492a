// Reused pixel memory never shows the image that held it before: every maker that takes
// a kept mapping either writes every pixel or gets it zeroed. Each case poisons the
// mapping its result will get, lets it go, makes the result and looks for the poison.
#include "imaging/effects.h"
#include "imaging/files.h"
#include "imaging/parallel.h"
#include "imaging/pixelmemory.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

using namespace pictra::imaging;

Q_DECLARE_METATYPE(std::function<QImage(const QString &)>)

namespace {

// No maker writes this: RGB32 results are opaque.
constexpr QRgb kPoison = 0x0013579bu;

using Maker = std::function<QImage(const QString &dir)>;

QImage photo(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb((x * 7 + y) & 0xff, (y * 3) & 0xff, (x + y * 5) & 0xff);
    }
    return image;
}

// A 2000 x 1200 photo (9.6 MB: large enough for its own mapping).
const QImage &source()
{
    static const QImage image = photo(2000, 1200);
    return image;
}

QImage valueOr(Result<QImage> r)
{
    return r ? std::move(r).value() : QImage();
}

qint64 poisoned(const QImage &image)
{
    qint64 count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            count += line[x] == kPoison;
    }
    return count;
}

} // namespace

class TestPixelMemory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { configureImageLimits(); }
    void reusedMemoryHoldsNoOldPixels_data();
    void reusedMemoryHoldsNoOldPixels();
    void releasedRowsLeaveMemory();
    void pagesMoveToAFreshImage();
    void faultInBringsTheAskedPages();
    void keptMappingGivenBack_data();
    void keptMappingGivenBack();
    void turnInPlaceKeepsNoMapping();
    void turnInPlacePeaksNearTheTurnedPhoto();
};

void TestPixelMemory::reusedMemoryHoldsNoOldPixels_data()
{
    QTest::addColumn<Maker>("make");
    QTest::addColumn<bool>("zero"); // every pixel of the result is 0

    QTest::newRow("new image, zeroed") << Maker([](const QString &) { return newRgb32Image(2000, 1200); }) << true;
    QTest::newRow("turn by 7 degrees") << Maker([](const QString &) { return valueOr(rotate(source(), 700)); })
                                       << false;
    QTest::newRow("quarter turn") << Maker([](const QString &) { return valueOr(rotate(source(), -9000)); }) << false;
    QTest::newRow("half turn") << Maker([](const QString &) { return valueOr(rotate(source(), 18000)); }) << false;
    QTest::newRow("cut reaching past the photo") << Maker([](const QString &) {
        return valueOr(cutPolygon(source(), {-300, 1700, 1700, -300}, {-200, -200, 1100, 1100}));
    }) << false;
    QTest::newRow("cut rectangle") << Maker([](const QString &) {
        return valueOr(cutRect(source(), 0, 0, 2000, 1100));
    }) << false;
    QTest::newRow("copy") << Maker([](const QString &) { return valueOr(copy(source())); }) << false;
    QTest::newRow("brightness into a new image")
        << Maker([](const QString &) { return valueOr(brightness(source(), 20)); }) << false;
    QTest::newRow("JPEG in strips") << Maker([](const QString &dir) {
        const QString file = dir + QStringLiteral("/w.jpg");
        return saveImage(source(), file, 100) ? valueOr(loadImage(file)) : QImage();
    }) << false;
    QTest::newRow("JPEG in one piece") << Maker([](const QString &dir) {
        const QString file = dir + QStringLiteral("/s.jpg");
        return saveImage(source(), file, 75) ? valueOr(loadImage(file)) : QImage();
    }) << false;
    QTest::newRow("PNG") << Maker([](const QString &dir) {
        const QString file = dir + QStringLiteral("/p.png");
        return saveImage(source(), file, 100) ? valueOr(loadImage(file)) : QImage();
    }) << false;
    QTest::newRow("BMP") << Maker([](const QString &dir) {
        const QString file = dir + QStringLiteral("/b.bmp");
        return saveImage(source(), file, 100) ? valueOr(loadImage(file)) : QImage();
    }) << false;
}

void TestPixelMemory::reusedMemoryHoldsNoOldPixels()
{
    QFETCH(Maker, make);
    QFETCH(bool, zero);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // Once to learn the result's size (and write its files).
    const QSize size = make(dir.path()).size();
    QVERIFY(!size.isEmpty());

    // Poison a mapping of that size and let it go: it is kept for the next such image.
    const uchar *poisonedAt = nullptr;
    {
        QImage old = newRgb32Image(size.width(), size.height(), Pixels::WrittenWhole);
        QVERIFY(!old.isNull());
        // Written word by word: fill() would make it opaque.
        for (int y = 0; y < old.height(); ++y)
            std::fill_n(reinterpret_cast<QRgb *>(old.scanLine(y)), old.width(), kPoison);
        poisonedAt = old.constBits();
    }
    const QImage made = make(dir.path());
    QCOMPARE(made.size(), size);
#ifdef __linux__
    // The result did land in the poisoned memory, so the check below means something.
    QCOMPARE(made.constBits(), poisonedAt);
#endif
    QCOMPARE(poisoned(made), 0);
    if (zero) {
        for (int y = 0; y < made.height(); ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(made.constScanLine(y));
            for (int x = 0; x < made.width(); ++x)
                if (line[x] != 0u)
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 not zero").arg(x).arg(y)));
        }
    }
}

#ifdef __linux__
namespace {

// Pages of image's pixels that are in memory, and of them those in its first bytes.
std::pair<qint64, qint64> residentPages(const QImage &image, qsizetype firstBytes)
{
    const long page = sysconf(_SC_PAGESIZE);
    const size_t length = size_t(image.sizeInBytes());
    std::vector<unsigned char> in((length + size_t(page) - 1) / size_t(page));
    if (mincore(const_cast<uchar *>(image.constBits()), length, in.data()) != 0)
        return {-1, -1};
    qint64 all = 0, first = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        all += in[i] & 1;
        first += (in[i] & 1) && qsizetype(i + 1) * page <= firstBytes;
    }
    return {all, first};
}

} // namespace
#endif

// Rows given back leave the process's memory; the others keep their pixels; shared
// pixels and pixels outside pixel memory are never given back.
void TestPixelMemory::releasedRowsLeaveMemory()
{
#ifdef __linux__
    QImage image = *copy(photo(2000, 3000)); // 24 MB
    const int rowsPerHugePage = (2 << 20) / image.bytesPerLine();
    const auto [before, firstBefore] = residentPages(image, qsizetype(1000) * image.bytesPerLine());
    QVERIFY(firstBefore > 0);

    {
        const QImage other = image;
        QVERIFY(!releaseRowsBefore(image, 1000));
        QVERIFY(!releaseRowsFrom(image, 2000));
        QCOMPARE(residentPages(image, 0).first, before);
    }
    const QImage foreign = photo(2000, 3000);
    QVERIFY(!releaseRowsBefore(foreign, 3000));

    QVERIFY(releaseRowsBefore(image, 1000));
    QVERIFY(releaseRowsFrom(image, 2000));
    const auto [after, firstAfter] = residentPages(image, qsizetype(1000 - rowsPerHugePage) * image.bytesPerLine());
    QCOMPARE(firstAfter, 0);
    // About a third stays: rows 1000..2000 and the huge pages they share.
    QVERIFY2(after < before / 3 + 2 * (2 << 20) / sysconf(_SC_PAGESIZE), qPrintable(QString::number(after)));
    const QImage expected = photo(2000, 3000);
    for (int y = 1000; y < 2000; ++y)
        QVERIFY(
            std::equal(image.constScanLine(y), image.constScanLine(y) + image.width() * 4, expected.constScanLine(y)));
    for (const int y : {0, 999 - rowsPerHugePage, 2000 + rowsPerHugePage, 2999})
        QVERIFY(std::all_of(image.constScanLine(y), image.constScanLine(y) + image.width() * 4,
                            [](uchar b) { return b == 0; }));
#else
    QSKIP("pixel memory of its own is Linux only");
#endif
}

// A huge page of one image moves to a part of another that holds nothing yet: the
// pixels arrive there and read as zero where they were. Anything else is refused and
// changes nothing.
void TestPixelMemory::pagesMoveToAFreshImage()
{
#ifdef __linux__
    constexpr qsizetype kPage = qsizetype(2) << 20;
    releaseKeptMemory();
    QImage from = newRgb32Image(2048, 1024); // 8 MB: four huge pages
    for (int y = 0; y < from.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(from.scanLine(y));
        for (int x = 0; x < from.width(); ++x)
            line[x] = qRgb(x & 0xff, y & 0xff, (x ^ y) & 0xff);
    }
    const QImage before = from.copy();
    const QImage to = newRgb32Image(2048, 1024, Pixels::WrittenWhole); // fresh: nothing in memory
    QCOMPARE(to.sizeInBytes(), 4 * kPage);

    QVERIFY(!movePages(from, kPage / 2, to, 2 * kPage, kPage)); // not a whole page
    QVERIFY(!movePages(from, kPage, to, 3 * kPage, 2 * kPage)); // past the end of to
    QVERIFY(!movePages(from, kPage, from, 3 * kPage, kPage)); // within one image
    {
        const QImage other = from;
        QVERIFY(!movePages(from, kPage, to, 2 * kPage, kPage)); // shared
    }
    QVERIFY(from == before);

    QVERIFY(movePages(from, kPage, to, 2 * kPage, kPage));
    QVERIFY(std::equal(before.constBits() + kPage, before.constBits() + 2 * kPage, to.constBits() + 2 * kPage));
    QVERIFY(std::all_of(from.constBits() + kPage, from.constBits() + 2 * kPage, [](uchar b) { return b == 0; }));
    QVERIFY(std::equal(before.constBits(), before.constBits() + kPage, from.constBits()));
    QVERIFY(std::equal(before.constBits() + 2 * kPage, before.constBits() + 4 * kPage, from.constBits() + 2 * kPage));
    // That part of to now holds pixels: a second move there is refused.
    QVERIFY(!movePages(from, 3 * kPage, to, 2 * kPage, kPage));
    QVERIFY(std::equal(before.constBits() + 3 * kPage, before.constBits() + 4 * kPage, from.constBits() + 3 * kPage));
#else
    QSKIP("pixel memory of its own is Linux only");
#endif
}

// The huge pages of the bytes asked for come into memory, whole, and no others; pixels
// already there keep their values. Shared pixels and pixels outside pixel memory are
// left alone.
void TestPixelMemory::faultInBringsTheAskedPages()
{
#ifdef __linux__
    constexpr qsizetype kPage = qsizetype(2) << 20;
    const qint64 perPage = kPage / sysconf(_SC_PAGESIZE);
    releaseKeptMemory();
    QImage image = newRgb32Image(2048, 2048, Pixels::WrittenWhole); // 16 MB: eight huge pages, fresh
    QCOMPARE(residentPages(image, 0).first, 0);
    {
        const QImage other = image;
        QVERIFY(!faultIn(image, 0, image.sizeInBytes()));
    }
    QCOMPARE(residentPages(image, 0).first, 0);
    QVERIFY(!faultIn(photo(2048, 2048), 0, kPage));

    // From one byte into the second page to the end of the third: pages 1 and 2.
    QVERIFY(faultIn(image, kPage + 1, 3 * kPage));
    QCOMPARE(residentPages(image, 0).first, 2 * perPage);
    QCOMPARE(residentPages(image, kPage).second, 0);
    QCOMPARE(residentPages(image, 3 * kPage).second, 2 * perPage);
    QVERIFY(std::all_of(image.constBits() + kPage, image.constBits() + 3 * kPage, [](uchar b) { return b == 0; }));
    QVERIFY(faultIn(image, 3 * kPage, kPage)); // nothing asked
    QCOMPARE(residentPages(image, 0).first, 2 * perPage);

    // Written pixels stay; a range past either end is cut to the image.
    for (int y = 0; y < image.height(); y += 3)
        std::fill_n(reinterpret_cast<QRgb *>(image.scanLine(y)), image.width(), qRgb(y & 0xff, 7, 200));
    const QImage before = image.copy();
    QVERIFY(faultIn(image, -kPage, 100 * kPage));
    QCOMPARE(residentPages(image, 0).first, 8 * perPage);
    QVERIFY(image == before);
#else
    QSKIP("pixel memory of its own is Linux only");
#endif
}

Q_DECLARE_METATYPE(std::function<void(const QString &)>)

// The mapping kept after the last image went stays mapped until something gives it back:
// releaseKeptMemory, and the five-size cut, which makes no image of its size.
void TestPixelMemory::keptMappingGivenBack_data()
{
    using Work = std::function<void(const QString &)>;
    QTest::addColumn<Work>("work");
    QTest::addColumn<bool>("givenBack");
    QTest::newRow("nothing") << Work([](const QString &) {}) << false;
    QTest::newRow("releaseKeptMemory") << Work([](const QString &) { releaseKeptMemory(); }) << true;
    QTest::newRow("five sizes cut") << Work([](const QString &dir) {
        std::vector<FileControl::Cut> cuts;
        for (int i = 0; i < 5; ++i)
            cuts.push_back({{100 + i, 900, 900, 100}, {100, 100, 1000, 1000}, dir + QStringLiteral("/%1.jpg").arg(i)});
        QCOMPARE(FileControl().saveCuts(source(), cuts, 75), FileControl::CutsEnd::Saved);
    }) << true;
}

void TestPixelMemory::keptMappingGivenBack()
{
#ifdef __linux__
    QFETCH(std::function<void(const QString &)>, work);
    QFETCH(bool, givenBack);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    releaseKeptMemory();
    const uchar *at = nullptr;
    qsizetype bytes = 0;
    {
        const QImage image = newRgb32Image(2000, 3000); // 24 MB: a mapping of its own
        QVERIFY(!image.isNull());
        at = image.constBits();
        bytes = image.sizeInBytes();
    }
    work(dir.path());
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> in(size_t((bytes + page - 1) / page));
    // mincore fails with ENOMEM on addresses that are not mapped.
    const bool mapped = mincore(const_cast<uchar *>(at), size_t(bytes), in.data()) == 0;
    QCOMPARE(mapped, !givenBack);
#else
    QSKIP("pixel memory of its own is Linux only");
#endif
}

// The photo's mapping is not kept once it is turned in place: it would hold the pages
// the turn could not give back, for a next image of the photo's size, beside the turned
// photo.
void TestPixelMemory::turnInPlaceKeepsNoMapping()
{
#ifdef __linux__
    releaseKeptMemory();
    QImage image = newRgb32Image(2000, 3000); // 24 MB: a mapping of its own
    QVERIFY(!image.isNull());
    image.fill(qRgb(40, 80, 120));
    const uchar *at = image.constBits();
    const qsizetype bytes = image.sizeInBytes();
    QVERIFY(rotateInPlace(image, 700));
    QCOMPARE(image.size(), QSize(2351, 3222));
    QCOMPARE(image.pixel(1175, 1611), qRgb(40, 80, 120));
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> in(size_t((bytes + page - 1) / page));
    // mincore fails with ENOMEM on addresses that are not mapped.
    QVERIFY(mincore(const_cast<uchar *>(at), size_t(bytes), in.data()) != 0);
#else
    QSKIP("pixel memory of its own is Linux only");
#endif
}

namespace {

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:"), or -1.
qint64 statusBytes(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    qint64 kb = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0)
            kb = std::atoll(line + n);
    std::fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

} // namespace

// While a 24 MP photo is turned in place, the photo rows behind the turn go as the
// turned rows grow: the peak stays within the turned photo and the rows of the bands in
// flight, not the photo and the turned photo both.
void TestPixelMemory::turnInPlacePeaksNearTheTurnedPhoto()
{
#ifdef __linux__
    releaseKeptMemory();
    QImage image = newRgb32Image(6000, 4000);
    QVERIFY(!image.isNull());
    image.fill(qRgb(200, 150, 100));
    const qint64 photoBytes = image.sizeInBytes();
    const qint64 before = statusBytes("VmRSS:");
    // The peak is measured from here on.
    if (FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        const bool reset = std::fputs("5", f) >= 0;
        if (std::fclose(f) != 0 || !reset)
            QSKIP("the peak memory of this process cannot be reset here");
    } else {
        QSKIP("the peak memory of this process cannot be reset here");
    }
    QVERIFY(before > 0 && statusBytes("VmHWM:") < before + (qint64(4) << 20));
    QVERIFY(rotateInPlace(image, 700));
    const qint64 peak = statusBytes("VmHWM:");
    QCOMPARE(image.size(), QSize(6443, 4702));
    // Bands of 16 rows, two bands a thread and one more ahead of the frontier; four huge
    // pages for the photo rows the frontier has not passed whole, the worker threads'
    // stacks and the like.
    const qint64 inFlight = qint64(2 * workerThreads() + 1) * 16 * image.bytesPerLine();
    const qint64 bound = before - photoBytes + image.sizeInBytes() + inFlight + (qint64(8) << 20);
    QVERIFY2(peak <= bound, qPrintable(QStringLiteral("the peak grew by %1 MB, at most %2 MB")
                                           .arg((peak - before) >> 20)
                                           .arg((bound - before) >> 20)));
#else
    QSKIP("pixel memory of its own is Linux only");
#endif
}

QTEST_MAIN(TestPixelMemory)
#include "test_pixelmemory.moc"
