#include "imaging/effects.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

#include "imaging/display.h"
#include "imaging/files.h"
#include "imaging/pixelmemory.h"

#include <algorithm>
#include <cmath>
#include <functional>

using namespace pictra::imaging;

namespace {

// Every channel level appears; neighbouring pixels differ.
QImage patterned(int w, int h, quint32 seed = 7)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb((x * 7 + y) & 0xff, (y * 5 + x * 3) & 0xff, int(rng.bounded(256))));
    return image;
}

QImage filled(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// One row holding the levels 0..255 in all three channels.
QImage levels()
{
    QImage image(256, 1, QImage::Format_RGB32);
    for (int x = 0; x < 256; ++x)
        image.setPixel(x, 0, qRgb(x, x, x));
    return image;
}

bool samePixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if ((a.pixel(x, y) | 0xff000000u) != (b.pixel(x, y) | 0xff000000u))
                return false;
    return true;
}

int channelDistance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

using Effect = std::function<Result<QImage>(const QImage &)>;
using Five = std::array<int, 5>;
using Four = std::array<int, 4>;
// Where the source's pixel (x, y) of a w x h image lands.
using Lands = std::function<QPoint(int x, int y, int w, int h)>;

const Five kCurveX{0, 64, 128, 192, 255};

} // namespace

Q_DECLARE_METATYPE(Effect)

class TestEffects : public QObject
{
    Q_OBJECT

private slots:
    void identityAtZero_data();
    void identityAtZero();
    void knownLevels_data();
    void knownLevels();
    void shiftsClampEveryLevel_data();
    void shiftsClampEveryLevel();
    void toneCurveStaysBetweenPoints_data();
    void toneCurveStaysBetweenPoints();
    void toneCurvePointOrder();
    void reuseBuffer_data();
    void reuseBuffer();
    void adjustInPlace_data();
    void adjustInPlace();
    void adjustFailureLeavesImage();
    void largeResultsBehaveAsImages();
    void movedIntoPixelMemory();
    void reusedMemoryShowsNothingBefore_data();
    void reusedMemoryShowsNothingBefore();
    void sourceNeverChanged_data();
    void sourceNeverChanged();
    void nullImageFails_data();
    void nullImageFails();
    void quarterTurns_data();
    void quarterTurns();
    void quarterTurnLargeImage();
    void sevenDegrees();
    void turnDirection_data();
    void turnDirection();
    void turnMatchesReference();
    void turnInPlace_data();
    void turnInPlace();
    void turnInPlaceFailureLeavesImage();
    void stoppedTurn_data();
    void stoppedTurn();
    void cutSpansRectangle_data();
    void cutSpansRectangle();
    void cutPolygonZeroAreaFails_data();
    void cutPolygonZeroAreaFails();
    void cutPolygonAbsurdSizeFails();
    void cutRectClipped_data();
    void cutRectClipped();
    void cutRowsInPhoto_data();
    void cutRowsInPhoto();
    void copyIsIndependent();
};

void TestEffects::identityAtZero_data()
{
    QTest::addColumn<Effect>("effect");
    QTest::newRow("brightness 0") << Effect([](const QImage &s) { return brightness(s, 0); });
    QTest::newRow("colour balance 0, 0, 0") << Effect([](const QImage &s) { return colourBalance(s, 0, 0, 0); });
    QTest::newRow("tone curve through identity points")
        << Effect([](const QImage &s) { return toneCurve(s, kCurveX, kCurveX); });
    QTest::newRow("contrast change 0 from the colour window") << Effect([](const QImage &s) {
        return toneCurve(s, {0, 64, 128, 192, 255}, {0, 64 - 0, 128, 192 + 0, 255});
    });
    QTest::newRow("rotate 0") << Effect([](const QImage &s) { return rotate(s, 0); });
    QTest::newRow("rotate 36000") << Effect([](const QImage &s) { return rotate(s, 36000); });
}

void TestEffects::identityAtZero()
{
    QFETCH(Effect, effect);
    // Large enough to be split over threads: a missed band would show.
    const QImage source = patterned(701, 503);
    const Result<QImage> out = effect(source);
    QVERIFY(out.ok());
    QCOMPARE(out->format(), QImage::Format_RGB32);
    QVERIFY(samePixels(*out, source));
    QVERIFY(out->constBits() != source.constBits());
}

void TestEffects::knownLevels_data()
{
    QTest::addColumn<Effect>("effect");
    QTest::addColumn<QRgb>("input");
    QTest::addColumn<QRgb>("expected");
    // One unit is 255/200 of a level; halves go to the even level.
    QTest::newRow("brightness +40 adds 51")
        << Effect([](const QImage &s) { return brightness(s, 40); }) << qRgb(100, 150, 200) << qRgb(151, 201, 251);
    QTest::newRow("brightness +20 adds 25.5 -> 26")
        << Effect([](const QImage &s) { return brightness(s, 20); }) << qRgb(0, 100, 240) << qRgb(26, 126, 255);
    QTest::newRow("brightness +60 adds 76.5 -> 76")
        << Effect([](const QImage &s) { return brightness(s, 60); }) << qRgb(0, 100, 200) << qRgb(76, 176, 255);
    QTest::newRow("brightness -15 removes 19")
        << Effect([](const QImage &s) { return brightness(s, -15); }) << qRgb(10, 19, 200) << qRgb(0, 0, 181);
    QTest::newRow("brightness +100 adds 128")
        << Effect([](const QImage &s) { return brightness(s, 100); }) << qRgb(0, 127, 128) << qRgb(128, 255, 255);
    QTest::newRow("brightness beyond 100 is 100")
        << Effect([](const QImage &s) { return brightness(s, 250); }) << qRgb(0, 10, 20) << qRgb(128, 138, 148);
    QTest::newRow("brightness -100 removes 128")
        << Effect([](const QImage &s) { return brightness(s, -100); }) << qRgb(255, 128, 100) << qRgb(127, 0, 0);
    QTest::newRow("red -30 only red") << Effect([](const QImage &s) { return colourBalance(s, -30, 0, 0); })
                                      << qRgb(100, 100, 100) << qRgb(62, 100, 100);
    QTest::newRow("blue +50 only blue") << Effect([](const QImage &s) { return colourBalance(s, 0, 0, 50); })
                                        << qRgb(100, 100, 100) << qRgb(100, 100, 164);
    QTest::newRow("green +100, red -100") << Effect([](const QImage &s) { return colourBalance(s, -100, 100, 0); })
                                          << qRgb(200, 200, 200) << qRgb(72, 255, 200);
    QTest::newRow("contrast +50 passes (64, 14)") << Effect([](const QImage &s) {
        return toneCurve(s, kCurveX, {0, 14, 128, 242, 255});
    }) << qRgb(64, 128, 192) << qRgb(14, 128, 242);
}

void TestEffects::knownLevels()
{
    QFETCH(Effect, effect);
    QFETCH(QRgb, input);
    QFETCH(QRgb, expected);
    const Result<QImage> out = effect(filled(3, 2, input));
    QVERIFY(out.ok());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            QCOMPARE(QColor(out->pixel(x, y)), QColor(expected));
}

void TestEffects::shiftsClampEveryLevel_data()
{
    QTest::addColumn<int>("red");
    QTest::addColumn<int>("green");
    QTest::addColumn<int>("blue");
    QTest::newRow("brightness +100") << 100 << 100 << 100;
    QTest::newRow("brightness -100") << -100 << -100 << -100;
    QTest::newRow("brightness +37") << 37 << 37 << 37;
    QTest::newRow("red -100, green +100, blue 0") << -100 << 100 << 0;
    QTest::newRow("red +1, green -1, blue +63") << 1 << -1 << 63;
}

// Every level of every channel, in the sixteen-byte steps and in the tail of a row.
void TestEffects::shiftsClampEveryLevel()
{
    QFETCH(int, red);
    QFETCH(int, green);
    QFETCH(int, blue);
    QImage source(259, 3, QImage::Format_RGB32);
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            source.setPixel(x, y, qRgb((x + y) % 256, (x * 7 + y) % 256, 255 - x % 256));
    const bool same = red == green && green == blue;
    const Result<QImage> out = same ? brightness(source, red) : colourBalance(source, red, green, blue);
    QVERIFY(out.ok());
    const auto levels = [](int change) { return int(std::nearbyint(change * 255 / 200.0)); };
    const auto shifted = [](int v, int by) { return std::clamp(v + by, 0, 255); };
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x) {
            const QRgb in = source.pixel(x, y), got = out->pixel(x, y);
            const QRgb want = qRgb(shifted(qRed(in), levels(red)), shifted(qGreen(in), levels(green)),
                                   shifted(qBlue(in), levels(blue)));
            if (got != want)
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2): %3 for %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(got, 8, 16, QLatin1Char('0'))
                                     .arg(want, 8, 16, QLatin1Char('0'))));
        }
}

void TestEffects::toneCurveStaysBetweenPoints_data()
{
    QTest::addColumn<Five>("ys");
    QTest::addColumn<bool>("rising");
    QTest::newRow("contrast +50") << Five{0, 14, 128, 242, 255} << true;
    QTest::newRow("contrast -50") << Five{0, 114, 128, 142, 255} << true;
    QTest::newRow("change 100 leaves 0..255") << Five{0, -36, 128, 292, 255} << false;
    QTest::newRow("change -100 turns the middle down") << Five{0, 164, 128, 92, 255} << false;
    QTest::newRow("steep then flat") << Five{0, 250, 255, 255, 255} << true;
    QTest::newRow("up and down") << Five{0, 200, 50, 220, 0} << false;
}

void TestEffects::toneCurveStaysBetweenPoints()
{
    QFETCH(Five, ys);
    QFETCH(bool, rising);
    const Result<QImage> out = toneCurve(levels(), kCurveX, ys);
    QVERIFY(out.ok());
    const auto at = [&](int x) { return qRed(out->pixel(x, 0)); };
    for (int k = 0; k < 4; ++k) {
        const int lo = std::clamp(std::min(ys[k], ys[k + 1]), 0, 255);
        const int hi = std::clamp(std::max(ys[k], ys[k + 1]), 0, 255);
        QCOMPARE(at(kCurveX[k]), std::clamp(ys[k], 0, 255));
        for (int x = kCurveX[k]; x <= kCurveX[k + 1]; ++x) {
            QVERIFY2(at(x) >= lo && at(x) <= hi,
                     qPrintable(QStringLiteral("level %1 gives %2 outside %3..%4").arg(x).arg(at(x)).arg(lo).arg(hi)));
            QCOMPARE(qGreen(out->pixel(x, 0)), at(x));
            QCOMPARE(qBlue(out->pixel(x, 0)), at(x));
        }
    }
    if (rising)
        for (int x = 1; x < 256; ++x)
            QVERIFY(at(x) >= at(x - 1));
    // Smooth, not a broken line: between 0 and 64 a curve through (64, 14) with the
    // steep middle starts flatter than the straight line.
    if (ys[1] == 14)
        QVERIFY(at(32) < 7);
}

void TestEffects::toneCurvePointOrder()
{
    const QImage source = levels();
    const Result<QImage> sorted = toneCurve(source, kCurveX, {0, 14, 128, 242, 255});
    const Result<QImage> shuffled = toneCurve(source, {192, 0, 255, 128, 64}, {242, 0, 255, 128, 14});
    QVERIFY(sorted.ok() && shuffled.ok());
    QVERIFY(samePixels(*sorted, *shuffled));

    // Of two points at one x the first given counts; the second is dropped.
    const Result<QImage> twice = toneCurve(source, {0, 128, 128, 255, 255}, {0, 60, 200, 255, 10});
    const Result<QImage> once = toneCurve(source, {0, 128, 255, 255, 255}, {0, 60, 255, 255, 255});
    QVERIFY(twice.ok() && once.ok());
    QVERIFY(samePixels(*twice, *once));
    QCOMPARE(qRed(twice->pixel(128, 0)), 60);

    // Beyond the outermost points the curve keeps their values.
    const Result<QImage> narrow = toneCurve(source, {50, 100, 150, 200, 200}, {20, 100, 150, 230, 0});
    QVERIFY(narrow.ok());
    QCOMPARE(qRed(narrow->pixel(0, 0)), 20);
    QCOMPARE(qRed(narrow->pixel(255, 0)), 230);

    const Result<QImage> onePoint = toneCurve(source, {7, 7, 7, 7, 7}, {0, 50, 100, 150, 200});
    QVERIFY(!onePoint.ok());
    QVERIFY(!onePoint.failure().reason.isEmpty());
}

void TestEffects::reuseBuffer_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("shared");
    QTest::addColumn<QSize>("bufferSize");
    QTest::addColumn<bool>("reused");
    for (int kind = 0; kind < 3; ++kind) {
        const char *name[] = {"brightness", "colour balance", "tone curve"};
        QTest::addRow("%s, unshared, same size", name[kind]) << kind << false << QSize(640, 480) << true;
        QTest::addRow("%s, shared", name[kind]) << kind << true << QSize(640, 480) << false;
        QTest::addRow("%s, other size", name[kind]) << kind << false << QSize(100, 100) << false;
    }
}

void TestEffects::reuseBuffer()
{
    QFETCH(int, kind);
    QFETCH(bool, shared);
    QFETCH(QSize, bufferSize);
    QFETCH(bool, reused);
    const QImage source = patterned(640, 480);
    const QImage expected = kind == 0   ? *brightness(source, 30)
                            : kind == 1 ? *colourBalance(source, 30, -20, 10)
                                        : *toneCurve(source, kCurveX, {0, 40, 128, 220, 255});
    QImage buffer = filled(bufferSize.width(), bufferSize.height(), qRgb(1, 2, 3));
    const QImage other = shared ? buffer : QImage();
    const uchar *bits = buffer.constBits();
    const Result<QImage> out = kind == 0   ? brightness(source, 30, std::move(buffer))
                               : kind == 1 ? colourBalance(source, 30, -20, 10, std::move(buffer))
                                           : toneCurve(source, kCurveX, {0, 40, 128, 220, 255}, std::move(buffer));
    QVERIFY(out.ok());
    QCOMPARE(out->constBits() == bits, reused);
    QVERIFY(samePixels(*out, expected));
    if (shared) // the other holder of the buffer keeps its pixels
        QVERIFY(samePixels(other, filled(bufferSize.width(), bufferSize.height(), qRgb(1, 2, 3))));
}

void TestEffects::adjustInPlace_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<bool>("shared");
    QTest::addColumn<bool>("large");
    const char *name[] = {"brightness", "colour balance", "tone curve"};
    for (int kind = 0; kind < 3; ++kind) {
        QTest::addRow("%s, held alone", name[kind]) << kind << QImage::Format_RGB32 << false << false;
        QTest::addRow("%s, shared", name[kind]) << kind << QImage::Format_RGB32 << true << false;
        QTest::addRow("%s, RGB888", name[kind]) << kind << QImage::Format_RGB888 << false << false;
    }
    // 12 MB: in the memory of its own that large effect results get.
    QTest::newRow("large result, held alone") << 0 << QImage::Format_RGB32 << false << true;
    QTest::newRow("large result, shared") << 1 << QImage::Format_RGB32 << true << true;
}

// Pixels held alone change where they lie; shared ones are copied first and the other
// holder keeps them; other formats become RGB32.
void TestEffects::adjustInPlace()
{
    QFETCH(int, kind);
    QFETCH(QImage::Format, format);
    QFETCH(bool, shared);
    QFETCH(bool, large);
    const QImage source = large ? patterned(2000, 1500) : patterned(301, 203);
    QImage image = large ? *brightness(source, 0) : source.convertToFormat(format);
    image.detach();
    const QImage other = shared ? image : QImage();
    const uchar *bits = image.constBits();
    const Five curve{0, 40, 128, 220, 255};
    const Result<void> done = kind == 0   ? adjustBrightness(image, 30)
                              : kind == 1 ? adjustColourBalance(image, 30, -20, 10)
                                          : adjustToneCurve(image, kCurveX, curve);
    QVERIFY(done.ok());
    const QImage expected = kind == 0   ? *brightness(source, 30)
                            : kind == 1 ? *colourBalance(source, 30, -20, 10)
                                        : *toneCurve(source, kCurveX, curve);
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QVERIFY(samePixels(image, expected));
    QCOMPARE(image.constBits() == bits, !shared && format == QImage::Format_RGB32);
    if (shared)
        QVERIFY(samePixels(other, source));
}

void TestEffects::adjustFailureLeavesImage()
{
    QImage none;
    QCOMPARE(adjustBrightness(none, 10).failure().code, 1);
    QVERIFY(none.isNull());

    QImage image = patterned(50, 40);
    const QImage before = image.copy();
    const uchar *bits = image.constBits();
    const Result<void> done = adjustToneCurve(image, {7, 7, 7, 7, 7}, {0, 50, 100, 150, 200});
    QVERIFY(!done.ok());
    QCOMPARE(done.failure().code, 5);
    QCOMPARE(image.constBits(), bits);
    QVERIFY(samePixels(image, before));
}

void TestEffects::movedIntoPixelMemory()
{
    // A large RGB32 image from elsewhere (as Qt's readers give) is copied, row by row
    // past its stride, keeping pixels and resolution; one already there, a small one and
    // another format are returned as they are.
    QImage foreign(2000, 1500, QImage::Format_RGB32);
    for (int y = 0; y < foreign.height(); ++y)
        for (int x = 0; x < foreign.width(); x += 7)
            foreign.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
    foreign.setDotsPerMeterX(11811);
    foreign.setDotsPerMeterY(5906);
    const QImage moved = inPixelMemory(foreign);
    QVERIFY(moved.constBits() != foreign.constBits());
    QVERIFY(samePixels(moved, foreign));
    QCOMPARE(moved.dotsPerMeterX(), 11811);
    QCOMPARE(moved.dotsPerMeterY(), 5906);
    QCOMPARE(inPixelMemory(moved).constBits(), moved.constBits());

    const QImage view(foreign.constBits(), 1000, 1500, foreign.bytesPerLine(), QImage::Format_RGB32);
    const QImage movedView = inPixelMemory(view);
    QVERIFY(movedView.constBits() != view.constBits());
    QVERIFY(samePixels(movedView, foreign.copy(0, 0, 1000, 1500)));

    const QImage small = patterned(64, 48);
    QCOMPARE(inPixelMemory(small).constBits(), small.constBits());
    const QImage other = foreign.convertToFormat(QImage::Format_RGB888);
    QCOMPARE(inPixelMemory(other).constBits(), other.constBits());
}

void TestEffects::largeResultsBehaveAsImages()
{
    // Results of 12 MB and more get their own memory: reuse, copies and writes behave
    // as with any QImage, and the pixels outlive the source.
    QImage out;
    {
        const QImage source = filled(2000, 1500, qRgb(10, 20, 30));
        out = *brightness(source, 40);
        const uchar *bits = out.constBits();
        out = *brightness(source, 80, std::move(out));
        QCOMPARE(out.constBits(), bits);
    }
    QCOMPARE(QColor(out.pixel(1999, 1499)), QColor(qRgb(112, 122, 132)));
    QImage copy = out;
    copy.setPixel(0, 0, qRgb(1, 1, 1));
    QVERIFY(copy.constBits() != out.constBits());
    QCOMPARE(QColor(out.pixel(0, 0)), QColor(qRgb(112, 122, 132)));
    const Result<QImage> turned = rotate(out, 9000);
    QVERIFY(turned.ok());
    QCOMPARE(turned->size(), QSize(1500, 2000));
    QCOMPARE(QColor(turned->pixel(0, 1999)), QColor(qRgb(112, 122, 132)));
}

void TestEffects::reusedMemoryShowsNothingBefore_data()
{
    QTest::addColumn<QString>("producer");
    for (const char *name : {"turn 7 degrees", "cut over the edges", "brightness", "copy", "load a JPEG"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestEffects::reusedMemoryShowsNothingBefore()
{
    // The memory of a large image released just before serves the next one of its size:
    // every pixel of the new image must be written, none may show the image before (or
    // stay black). Every pixel here is the photo's grey, white fill, or a blend of the two.
    QFETCH(QString, producer);
    const QImage source = filled(1800, 1700, qRgb(90, 100, 110)); // 12 MB
    QTemporaryDir dir;
    const QString jpeg = dir.filePath(QStringLiteral("photo.jpg"));
    QVERIFY(saveImage(source, jpeg, 90).ok());
    const auto produce = [&]() -> Result<QImage> {
        if (producer == u"turn 7 degrees")
            return rotate(source, 700);
        if (producer == u"cut over the edges")
            return cutPolygon(source, {-40, 1830, 1830, -40}, {-30, -30, 1690, 1690});
        if (producer == u"brightness")
            return brightness(source, 10);
        if (producer == u"copy")
            return copy(source);
        return loadImage(jpeg);
    };
    QSize size;
    {
        const Result<QImage> first = produce();
        QVERIFY(first.ok());
        size = first->size();
    }
    const QRgb marker = qRgb(255, 0, 255);
    {
        const Result<QImage> before = copy(filled(size.width(), size.height(), marker));
        QVERIFY(before.ok());
    }
    const Result<QImage> out = produce();
    QVERIFY(out.ok());
    QCOMPARE(out->size(), size);
    for (int y = 0; y < size.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(out->constScanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const QRgb p = line[x];
            if (qRed(p) < 82 || qGreen(p) < 92 || qBlue(p) < 102)
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 is %3").arg(x).arg(y).arg(p, 8, 16)));
        }
    }
}

void TestEffects::sourceNeverChanged_data()
{
    QTest::addColumn<Effect>("effect");
    QTest::newRow("rotate 7 degrees") << Effect([](const QImage &s) { return rotate(s, 700); });
    QTest::newRow("rotate -9000") << Effect([](const QImage &s) { return rotate(s, -9000); });
    QTest::newRow("rotate 18000") << Effect([](const QImage &s) { return rotate(s, 18000); });
    QTest::newRow("brightness") << Effect([](const QImage &s) { return brightness(s, 50); });
    QTest::newRow("colour balance") << Effect([](const QImage &s) { return colourBalance(s, 10, 20, 30); });
    QTest::newRow("tone curve") << Effect([](const QImage &s) { return toneCurve(s, kCurveX, {0, 0, 128, 255, 255}); });
    QTest::newRow("brightness into a copy of the source as buffer")
        << Effect([](const QImage &s) { return brightness(s, 50, s); });
    QTest::newRow("cut polygon") << Effect([](const QImage &s) {
        return cutPolygon(s, {-5, 20, 20, -5}, {3, 3, 40, 40});
    });
    QTest::newRow("cut rectangle") << Effect([](const QImage &s) { return cutRect(s, 2, 2, 30, 30); });
    QTest::newRow("copy") << Effect([](const QImage &s) { return copy(s); });
}

void TestEffects::sourceNeverChanged()
{
    QFETCH(Effect, effect);
    const QImage pristine = patterned(120, 90);
    QImage source = pristine.copy();
    const Result<QImage> out = effect(source);
    QVERIFY(out.ok());
    QVERIFY(samePixels(source, pristine));
    QVERIFY(out->constBits() != source.constBits());
}

void TestEffects::nullImageFails_data()
{
    sourceNeverChanged_data();
}

void TestEffects::nullImageFails()
{
    QFETCH(Effect, effect);
    const Result<QImage> out = effect(QImage());
    QVERIFY(!out.ok());
    QVERIFY(!out.failure().reason.isEmpty());
    QVERIFY(!out.failure().outOfMemory);
}

void TestEffects::quarterTurns_data()
{
    QTest::addColumn<int>("hundredths");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<Lands>("lands");
    using Map = Lands;
    const Map clockwise = [](int x, int y, int, int h) { return QPoint(h - 1 - y, x); };
    const Map counter = [](int x, int y, int w, int) { return QPoint(y, w - 1 - x); };
    const Map half = [](int x, int y, int w, int h) { return QPoint(w - 1 - x, h - 1 - y); };
    QTest::newRow("-9000: a typed 90, clockwise") << -9000 << QSize(3, 4) << clockwise;
    QTest::newRow("9000: counter-clockwise") << 9000 << QSize(3, 4) << counter;
    QTest::newRow("18000") << 18000 << QSize(4, 3) << half;
    QTest::newRow("-18000") << -18000 << QSize(4, 3) << half;
    QTest::newRow("27000 is a quarter clockwise") << 27000 << QSize(3, 4) << clockwise;
    QTest::newRow("-27000 is a quarter counter-clockwise") << -27000 << QSize(3, 4) << counter;
    QTest::newRow("45000 is 9000") << 45000 << QSize(3, 4) << counter;
}

void TestEffects::quarterTurns()
{
    QFETCH(int, hundredths);
    QFETCH(QSize, size);
    QFETCH(Lands, lands);
    const QImage source = patterned(4, 3);
    const Result<QImage> out = rotate(source, hundredths);
    QVERIFY(out.ok());
    QCOMPARE(out->size(), size);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            QCOMPARE(QColor(out->pixel(lands(x, y, 4, 3))), QColor(source.pixel(x, y)));
    if (hundredths == -9000) // the top-left corner goes to the top right
        QCOMPARE(QColor(out->pixel(2, 0)), QColor(source.pixel(0, 0)));
}

void TestEffects::quarterTurnLargeImage()
{
    // Many tiles and bands, sides not multiples of the tile.
    const QImage source = patterned(1031, 777, 3);
    const Result<QImage> out = rotate(source, -9000);
    QVERIFY(out.ok());
    QCOMPARE(out->size(), QSize(777, 1031));
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            if (out->pixel(source.height() - 1 - y, x) != source.pixel(x, y))
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 misplaced").arg(x).arg(y)));
}

void TestEffects::sevenDegrees()
{
    const QRgb red = qRgb(200, 30, 40);
    const Result<QImage> out = rotate(filled(100, 60, red), 700);
    QVERIFY(out.ok());
    // 100 cos 7 + 60 sin 7 = 106.57 and 100 sin 7 + 60 cos 7 = 71.74, rounded up.
    QCOMPARE(out->size(), QSize(107, 72));
    const QList<QPoint> corners{{0, 0}, {106, 0}, {0, 71}, {106, 71}};
    for (const QPoint &c : corners)
        QCOMPARE(QColor(out->pixel(c)), QColor(Qt::white));
    // The middle is the photo, untouched by the blending at its edges.
    for (int y = 25; y < 47; ++y)
        for (int x = 30; x < 77; ++x)
            QCOMPARE(QColor(out->pixel(x, y)), QColor(red));
    // Every pixel is photo, fill, or a blend of the two along the edge.
    for (int y = 0; y < out->height(); ++y)
        for (int x = 0; x < out->width(); ++x) {
            const QRgb p = out->pixel(x, y);
            const double white = (qGreen(p) - 30) / 225.0;
            QVERIFY(white >= 0 && white <= 1);
            QVERIFY(std::abs(qRed(p) - (200 + 55 * white)) <= 2);
            QVERIFY(std::abs(qBlue(p) - (40 + 215 * white)) <= 2);
        }
}

void TestEffects::turnDirection_data()
{
    QTest::addColumn<int>("hundredths");
    QTest::addColumn<bool>("rightCornerRises");
    QTest::newRow("+7 degrees: counter-clockwise") << 700 << true;
    QTest::newRow("-7 degrees: clockwise") << -700 << false;
    QTest::newRow("+30 degrees") << 3000 << true;
    QTest::newRow("-30 degrees") << -3000 << false;
}

void TestEffects::turnDirection()
{
    QFETCH(int, hundredths);
    QFETCH(bool, rightCornerRises);
    // Red photo, its top-left corner blue and its top-right corner green.
    QImage source = filled(120, 80, qRgb(255, 0, 0));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            source.setPixel(x, y, qRgb(0, 0, 255));
            source.setPixel(119 - x, y, qRgb(0, 255, 0));
        }
    const Result<QImage> out = rotate(source, hundredths);
    QVERIFY(out.ok());
    // The topmost row with pixels mostly of the photo shows the corner that went up.
    for (int y = 0; y < out->height(); ++y) {
        int greens = 0, blues = 0, any = 0;
        for (int x = 0; x < out->width(); ++x) {
            const QRgb p = out->pixel(x, y);
            if (std::min({qRed(p), qGreen(p), qBlue(p)}) >= 128)
                continue; // fill, or mostly fill
            ++any;
            greens += qGreen(p) > 128 && qRed(p) < 128 && qBlue(p) < 128;
            blues += qBlue(p) > 128 && qRed(p) < 128 && qGreen(p) < 128;
        }
        if (any == 0)
            continue;
        if (rightCornerRises)
            QVERIFY2(greens > 0 && blues == 0, qPrintable(QStringLiteral("row %1").arg(y)));
        else
            QVERIFY2(blues > 0 && greens == 0, qPrintable(QStringLiteral("row %1").arg(y)));
        return;
    }
    QFAIL("no photo pixels");
}

void TestEffects::turnMatchesReference()
{
    // A plain floating-point bilinear turn, away from the edges, on long rows split over
    // threads: the fixed-point steps must not drift along a row.
    const int w = 2400, h = 700;
    QImage source(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            source.setPixel(x, y, qRgb((x / 3 + y) & 0xff, (x * y / 97) & 0xff, (x ^ y) & 0xff));
    const int hundredths = 1234;
    const Result<QImage> out = rotate(source, hundredths);
    QVERIFY(out.ok());
    const double a = hundredths / 100.0 * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
    QCOMPARE(out->width(), int(std::ceil(w * c + h * s)));
    QCOMPARE(out->height(), int(std::ceil(w * s + h * c)));
    QRandomGenerator rng(11);
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
        const int u = int(rng.bounded(out->width())), v = int(rng.bounded(out->height()));
        const double du = u + 0.5 - out->width() / 2.0, dv = v + 0.5 - out->height() / 2.0;
        const double sx = w / 2.0 + du * c - dv * s - 0.5, sy = h / 2.0 + du * s + dv * c - 0.5;
        if (sx < 1 || sy < 1 || sx > w - 2 || sy > h - 2)
            continue;
        const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
        const double fx = sx - x0, fy = sy - y0;
        const auto mix = [&](auto channel) {
            return (1 - fy) * ((1 - fx) * channel(source.pixel(x0, y0)) + fx * channel(source.pixel(x0 + 1, y0)))
                   + fy * ((1 - fx) * channel(source.pixel(x0, y0 + 1)) + fx * channel(source.pixel(x0 + 1, y0 + 1)));
        };
        const QRgb expected = qRgb(int(std::lround(mix([](QRgb p) { return qRed(p); }))),
                                   int(std::lround(mix([](QRgb p) { return qGreen(p); }))),
                                   int(std::lround(mix([](QRgb p) { return qBlue(p); }))));
        const int d = channelDistance(out->pixel(u, v), expected);
        QVERIFY2(d <= 2, qPrintable(QStringLiteral("pixel %1,%2 off by %3").arg(u).arg(v).arg(d)));
        ++checked;
    }
    QVERIFY(checked > 10000);
}

void TestEffects::turnInPlace_data()
{
    QTest::addColumn<int>("angle");
    QTest::addColumn<bool>("shared");
    QTest::addColumn<QSize>("size");
    const QSize large(2000, 1500), small(301, 203);
    // Angles whose result rows run down the photo (7, -7), across it (near a quarter
    // turn) and up it (past a half turn: the photo's last rows go first).
    for (const int angle : {700, -700, 4500, 9050, 13500, 18100, 26950, -33000}) {
        QTest::addRow("%d, held alone", angle) << angle << false << large;
        QTest::addRow("%d, shared", angle) << angle << true << large;
    }
    // 48 MB: the photo's passed pages move into the result as it grows.
    for (const int angle : {700, -700})
        QTest::addRow("%d, held alone, 48 MB", angle) << angle << false << QSize(4000, 3000);
    QTest::newRow("700, small") << 700 << false << small;
    QTest::newRow("quarter turn") << 9000 << false << large;
    QTest::newRow("half turn, shared") << 18000 << true << large;
}

// The turn in place gives rotate()'s pixels: rows the turn gives back on the way are
// never read again. Shared pixels stay with their other holder.
void TestEffects::turnInPlace()
{
    QFETCH(int, angle);
    QFETCH(bool, shared);
    QFETCH(QSize, size);
    // 12 MB and more: in the memory of its own that large results get, where rows can go.
    const QImage pattern = patterned(size.width(), size.height());
    const QImage source = size.width() > 1000 ? *brightness(pattern, 0) : pattern;
    const QImage expected = *rotate(source, angle);
    QImage image = *copy(source);
    const QImage other = shared ? image : QImage();
    // The result in fresh memory, as at a photo's first turn.
    releaseKeptMemory();
    QVERIFY(rotateInPlace(image, angle).ok());
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QCOMPARE(image.size(), expected.size());
    QVERIFY(image == expected);
    if (shared)
        QVERIFY(other == source);
}

void TestEffects::stoppedTurn_data()
{
    QTest::addColumn<int>("angle");
    QTest::addColumn<int>("stopAfter"); // asks answered no; -1 never stops
    for (const int angle : {700, -4500, 18100, 9000, 27000}) {
        QTest::addRow("%d, never", angle) << angle << -1;
        QTest::addRow("%d, at once", angle) << angle << 0;
        QTest::addRow("%d, after 5 asks", angle) << angle << 5;
    }
}

void TestEffects::stoppedTurn()
{
    QFETCH(int, angle);
    QFETCH(int, stopAfter);
    // 12 MB: in pixel memory, where a turn in place gives passed rows back.
    const QImage source = *brightness(patterned(2000, 1500), 0);
    const QImage expected = *rotate(source, angle);
    const auto stopper = [stopAfter](std::atomic<int> &asked) {
        return [stopAfter, &asked] { return asked++ >= stopAfter && stopAfter >= 0; };
    };

    std::atomic<int> asked = 0;
    const Result<QImage> turned = rotate(source, angle, kWhite, stopper(asked));
    QVERIFY(asked > 0);
    if (stopAfter < 0) {
        QVERIFY(turned.ok());
        QVERIFY(*turned == expected);
    } else {
        QVERIFY(!turned.ok());
        QCOMPARE(turned.failure().reason, QStringLiteral("aborted"));
    }

    asked = 0;
    QImage image = *copy(source);
    const Result<void> done = rotateInPlace(image, angle, kWhite, stopper(asked));
    if (stopAfter < 0) {
        QVERIFY(done.ok());
        QVERIFY(image == expected);
    } else {
        QVERIFY(!done.ok());
        QCOMPARE(done.failure().reason, QStringLiteral("aborted"));
        // Never a part-turned photo: the photo whole, or none once its rows went.
        QVERIFY(image.isNull() || image == source);
        if (stopAfter == 0)
            QVERIFY(image == source);
    }
}

void TestEffects::turnInPlaceFailureLeavesImage()
{
    QImage none;
    QCOMPARE(rotateInPlace(none, 700).failure().code, 1);
    QVERIFY(none.isNull());

    // 30000 x 2 turned by 45 degrees needs about 21000 x 21000 pixels: too large.
    QImage thin = patterned(30000, 2);
    const QImage before = thin.copy();
    const uchar *bits = thin.constBits();
    const Result<void> done = rotateInPlace(thin, 4500);
    QVERIFY(!done.ok());
    QCOMPARE(done.failure().code, 2);
    QCOMPARE(thin.constBits(), bits);
    QVERIFY(thin == before);

    // No turn: the pixels stay where they are.
    QImage image = patterned(50, 40);
    bits = image.constBits();
    QVERIFY(rotateInPlace(image, 36000).ok());
    QCOMPARE(image.constBits(), bits);
}

void TestEffects::cutSpansRectangle_data()
{
    QTest::addColumn<Four>("xs");
    QTest::addColumn<Four>("ys");
    QTest::addColumn<QRect>("rect"); // the spanned rectangle in photo pixels
    // Corners as the wizard passes them: (left, top), (right, top), (right, bottom), (left, bottom).
    QTest::newRow("inside") << Four{2, 9, 9, 2} << Four{1, 1, 6, 6} << QRect(2, 1, 7, 5);
    QTest::newRow("over the top-left corner") << Four{-3, 5, 5, -3} << Four{-2, -2, 4, 4} << QRect(-3, -2, 8, 6);
    QTest::newRow("over the bottom-right corner") << Four{6, 14, 14, 6} << Four{5, 5, 11, 11} << QRect(6, 5, 8, 6);
    QTest::newRow("larger than the photo on every side")
        << Four{-4, 16, 16, -4} << Four{-1, -1, 12, 12} << QRect(-4, -1, 20, 13);
    QTest::newRow("wholly outside") << Four{20, 25, 25, 20} << Four{0, 0, 3, 3} << QRect(20, 0, 5, 3);
    // A chin above the head: right-to-left and bottom-to-top.
    QTest::newRow("negative face height") << Four{9, 2, 2, 9} << Four{6, 6, 1, 1} << QRect(2, 1, 7, 5);
}

void TestEffects::cutSpansRectangle()
{
    QFETCH(Four, xs);
    QFETCH(Four, ys);
    QFETCH(QRect, rect);
    const QImage source = patterned(12, 8);
    const Result<QImage> out = pictra::imaging::cutPolygon(source, xs, ys);
    QVERIFY(out.ok());
    QCOMPARE(out->size(), rect.size());
    for (int v = 0; v < rect.height(); ++v)
        for (int u = 0; u < rect.width(); ++u) {
            const QPoint p = rect.topLeft() + QPoint(u, v);
            const QRgb expected = source.rect().contains(p) ? source.pixel(p) : qRgb(255, 255, 255);
            QCOMPARE(QColor(out->pixel(u, v)), QColor(expected));
        }
}

void TestEffects::cutPolygonZeroAreaFails_data()
{
    QTest::addColumn<Four>("xs");
    QTest::addColumn<Four>("ys");
    QTest::newRow("face height 0: all corners at (N, H)") << Four{5, 5, 5, 5} << Four{3, 3, 3, 3};
    QTest::newRow("no width") << Four{4, 4, 4, 4} << Four{1, 1, 6, 6};
    QTest::newRow("no height") << Four{1, 7, 7, 1} << Four{2, 2, 2, 2};
}

void TestEffects::cutPolygonZeroAreaFails()
{
    QFETCH(Four, xs);
    QFETCH(Four, ys);
    const Result<QImage> out = pictra::imaging::cutPolygon(patterned(12, 8), xs, ys);
    QVERIFY(!out.ok());
    QVERIFY(!out.failure().reason.isEmpty());
}

void TestEffects::cutPolygonAbsurdSizeFails()
{
    // 4e10 pixels (160 GB): refused, not attempted.
    const Result<QImage> out = pictra::imaging::cutPolygon(patterned(12, 8), {-100000, 100000, 100000, -100000},
                                                           {-100000, -100000, 100000, 100000});
    QVERIFY(!out.ok());
    const Result<QImage> extreme =
        pictra::imaging::cutPolygon(patterned(12, 8), {INT_MIN, INT_MAX, INT_MAX, INT_MIN}, {0, 0, 1, 1});
    QVERIFY(!extreme.ok());
}

void TestEffects::cutRectClipped_data()
{
    QTest::addColumn<QRect>("asked"); // left, top and right, bottom as passed (exclusive)
    QTest::addColumn<QRect>("kept"); // the part on the photo; empty = the cut fails
    QTest::newRow("inside") << QRect(QPoint(2, 1), QPoint(9, 6)) << QRect(2, 1, 7, 5);
    QTest::newRow("over the top-left, clipped") << QRect(QPoint(-5, -5), QPoint(4, 3)) << QRect(0, 0, 4, 3);
    QTest::newRow("over the bottom-right, clipped") << QRect(QPoint(8, 5), QPoint(40, 30)) << QRect(8, 5, 4, 3);
    QTest::newRow("corners given the other way round") << QRect(QPoint(9, 6), QPoint(2, 1)) << QRect(2, 1, 7, 5);
    QTest::newRow("the stored selection on a small photo") << QRect(QPoint(100, 100), QPoint(800, 1100)) << QRect();
    QTest::newRow("no width") << QRect(QPoint(3, 1), QPoint(3, 6)) << QRect();
    QTest::newRow("left of the photo") << QRect(QPoint(-9, 1), QPoint(0, 6)) << QRect();
}

void TestEffects::cutRectClipped()
{
    QFETCH(QRect, asked);
    QFETCH(QRect, kept);
    const QImage source = patterned(12, 8);
    // QRect(QPoint, QPoint) is inclusive; its corners are used here as plain numbers.
    const Result<QImage> out = pictra::imaging::cutRect(source, asked.topLeft().x(), asked.topLeft().y(),
                                                        asked.bottomRight().x(), asked.bottomRight().y());
    if (kept.isEmpty()) {
        QVERIFY(!out.ok());
        return;
    }
    QVERIFY(out.ok());
    QVERIFY(samePixels(*out, source.copy(kept)));
}

// The rows of a cut read in place are the cut's own rows, on the photo's pixels, and
// only rows wholly on the photo are offered.
void TestEffects::cutRowsInPhoto_data()
{
    QTest::addColumn<QRect>("cut"); // on a 12 x 8 photo
    QTest::addColumn<int>("begin");
    QTest::addColumn<int>("end");
    QTest::addColumn<bool>("inPhoto");
    QTest::newRow("inside, all rows") << QRect(2, 1, 7, 5) << 0 << 5 << true;
    QTest::newRow("inside, middle rows") << QRect(2, 1, 7, 5) << 1 << 3 << true;
    QTest::newRow("the whole photo") << QRect(0, 0, 12, 8) << 0 << 8 << true;
    QTest::newRow("over the left edge") << QRect(-1, 1, 7, 5) << 0 << 5 << false;
    QTest::newRow("over the right edge") << QRect(6, 1, 7, 5) << 0 << 5 << false;
    QTest::newRow("rows above the photo") << QRect(2, -2, 7, 6) << 0 << 3 << false;
    QTest::newRow("rows on the photo below those above") << QRect(2, -2, 7, 6) << 2 << 6 << true;
    QTest::newRow("rows below the photo") << QRect(2, 5, 7, 5) << 2 << 4 << false;
    QTest::newRow("no rows") << QRect(2, 1, 7, 5) << 3 << 3 << false;
    QTest::newRow("rows past the cut") << QRect(2, 1, 7, 5) << 3 << 6 << false;
}

void TestEffects::cutRowsInPhoto()
{
    QFETCH(QRect, cut);
    QFETCH(int, begin);
    QFETCH(int, end);
    QFETCH(bool, inPhoto);
    const QImage source = patterned(12, 8);
    const std::array<int, 4> xs{cut.left(), cut.left() + cut.width(), cut.left() + cut.width(), cut.left()};
    const std::array<int, 4> ys{cut.top(), cut.top(), cut.top() + cut.height(), cut.top() + cut.height()};
    const Result<PolygonCut> plan = PolygonCut::plan(source, xs, ys);
    QVERIFY(plan.ok());
    const QImage rows = plan->inPhoto(begin, end);
    QCOMPARE(!rows.isNull(), inPhoto);
    if (!inPhoto)
        return;
    QCOMPARE(rows.size(), QSize(cut.width(), end - begin));
    QVERIFY(samePixels(rows, source.copy(cut.left(), cut.top() + begin, cut.width(), end - begin)));
    QCOMPARE(rows.constBits(), source.constScanLine(cut.top() + begin) + cut.left() * 4);
}

void TestEffects::copyIsIndependent()
{
    QImage source = patterned(30, 20);
    const Result<QImage> out = copy(source);
    QVERIFY(out.ok());
    QVERIFY(samePixels(*out, source));
    QVERIFY(out->constBits() != source.constBits());
    source.setPixel(0, 0, qRgb(1, 2, 3));
    QVERIFY(out->pixel(0, 0) != source.pixel(0, 0));

    // Other formats come back as RGB32 with the same colours.
    const QImage argb = patterned(5, 4).convertToFormat(QImage::Format_ARGB32);
    const Result<QImage> fromArgb = copy(argb);
    QVERIFY(fromArgb.ok());
    QCOMPARE(fromArgb->format(), QImage::Format_RGB32);
    QVERIFY(samePixels(*fromArgb, argb));
}

QTEST_GUILESS_MAIN(TestEffects)
#include "test_effects.moc"
