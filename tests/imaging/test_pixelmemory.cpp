// Reused pixel memory never shows the image that held it before: every maker that takes
// a kept mapping either writes every pixel or gets it zeroed. Each case poisons the
// mapping its result will get, lets it go, makes the result and looks for the poison.
#include "imaging/effects.h"
#include "imaging/files.h"
#include "imaging/pixelmemory.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <optional>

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

QTEST_MAIN(TestPixelMemory)
#include "test_pixelmemory.moc"
