#include "imaging/display.h"
#include "imaging/effects.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

using namespace pictra::imaging;

namespace {

QImage filled(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QImage noisy(int w, int h, quint32 seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(int(rng.bounded(256)), int(rng.bounded(256)), int(rng.bounded(256))));
    return image;
}

// Sends a mouse event the way the window system does, with the buttons held.
void mouse(QWidget *w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent event(type, QPointF(at), w->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

} // namespace

class TestDisplay : public QObject
{
    Q_OBJECT

private slots:
    void heldToRatio_data();
    void heldToRatio();
    void fittedToRatio_data();
    void fittedToRatio();
    void fitRect_data();
    void fitRect();
    void widgetToImage_data();
    void widgetToImage();
    void lowestRowOfTallPhoto_data();
    void lowestRowOfTallPhoto();
    void pixelRoundTrip_data();
    void pixelRoundTrip();
    void areaAveraging_data();
    void areaAveraging();
    void fineDetailDoesNotAlias();
    void largeReductionMatchesBlockMeans();
    void areaAverageMatchesDirectSum_data();
    void areaAverageMatchesDirectSum();
    void pictureOfCutMatchesCutImage_data();
    void pictureOfCutMatchesCutImage();
    void clicksReportImagePixels();
    void dragSelects_data();
    void dragSelects();
    void selectionBandDrawn();
    void pixmapKeptAcrossPaints();
    void pictureOfAnImageHeldElsewhere();
    void backColourAndEmpty();
};

void TestDisplay::fitRect_data()
{
    QTest::addColumn<QSizeF>("image");
    QTest::addColumn<QSizeF>("box");
    QTest::addColumn<QRectF>("drawn");
    // The wizard's photo display is 300 x 350 logical pixels (4500 x 5250 twips).
    QTest::newRow("square photo, limited by width") << QSizeF(512, 512) << QSizeF(300, 350) << QRectF(0, 25, 300, 300);
    QTest::newRow("landscape 6000x4000") << QSizeF(6000, 4000) << QSizeF(300, 350) << QRectF(0, 75, 300, 200);
    QTest::newRow("tall 2000x3000, limited by height")
        << QSizeF(2000, 3000) << QSizeF(300, 350) << QRectF(33, 0, 233, 350);
    QTest::newRow("tiny photo enlarged") << QSizeF(4, 3) << QSizeF(300, 350) << QRectF(0, 62, 300, 225);
    QTest::newRow("same shape as the box") << QSizeF(600, 700) << QSizeF(300, 350) << QRectF(0, 0, 300, 350);
    QTest::newRow("one-pixel line stays visible") << QSizeF(10000, 1) << QSizeF(300, 350) << QRectF(0, 174, 300, 1);
    QTest::newRow("no image") << QSizeF(0, 0) << QSizeF(300, 350) << QRectF();
    QTest::newRow("no box") << QSizeF(100, 100) << QSizeF(0, 350) << QRectF();
}

void TestDisplay::fitRect()
{
    QFETCH(QSizeF, image);
    QFETCH(QSizeF, box);
    QFETCH(QRectF, drawn);
    QCOMPARE(pictra::imaging::fitRect(image, box), drawn);
}

void TestDisplay::widgetToImage_data()
{
    QTest::addColumn<QSizeF>("image");
    QTest::addColumn<QSizeF>("box");
    QTest::addColumn<QPointF>("widget");
    QTest::addColumn<QPoint>("pixel");
    // 512 x 512 in 300 x 350: drawn at (0, 25), 300 x 300, 512/300 image pixels per widget pixel.
    QTest::newRow("top-left corner") << QSizeF(512, 512) << QSizeF(300, 350) << QPointF(0, 25) << QPoint(0, 0);
    QTest::newRow("middle") << QSizeF(512, 512) << QSizeF(300, 350) << QPointF(150, 175) << QPoint(256, 256);
    QTest::newRow("just inside bottom-right")
        << QSizeF(512, 512) << QSizeF(300, 350) << QPointF(299.9, 324.9) << QPoint(511, 511);
    QTest::newRow("bottom-right edge is outside")
        << QSizeF(512, 512) << QSizeF(300, 350) << QPointF(300, 325) << QPoint(512, 512);
    QTest::newRow("upper margin maps above the photo")
        << QSizeF(512, 512) << QSizeF(300, 350) << QPointF(10, 5) << QPoint(17, -35);
    QTest::newRow("lower margin maps below the photo")
        << QSizeF(512, 512) << QSizeF(300, 350) << QPointF(10, 340) << QPoint(17, 537);
    // Enlarged 4x: each image pixel covers 4 widget pixels.
    QTest::newRow("enlarged") << QSizeF(75, 50) << QSizeF(300, 350) << QPointF(7.5, 175) << QPoint(1, 25);
    QTest::newRow("enlarged, left margin none") << QSizeF(75, 50) << QSizeF(300, 350) << QPointF(0, 75) << QPoint(0, 0);
    // Tall photo: drawn at (33, 0), 233 x 350.
    QTest::newRow("tall, left margin") << QSizeF(2000, 3000) << QSizeF(300, 350) << QPointF(0, 0) << QPoint(-284, 0);
    QTest::newRow("tall, first drawn column")
        << QSizeF(2000, 3000) << QSizeF(300, 350) << QPointF(33, 100) << QPoint(0, 857);
}

void TestDisplay::widgetToImage()
{
    QFETCH(QSizeF, image);
    QFETCH(QSizeF, box);
    QFETCH(QPointF, widget);
    QFETCH(QPoint, pixel);
    QCOMPARE(pictra::imaging::widgetToImage(widget, image, box), pixel);
    // imageToWidget is the inverse: the pixel's own corner maps back onto it.
    const QPointF back = imageToWidget(QPointF(pixel), image, box);
    QCOMPARE(pictra::imaging::widgetToImage(back + QPointF(1e-6, 1e-6), image, box), pixel);
}

void TestDisplay::lowestRowOfTallPhoto_data()
{
    QTest::addColumn<QSizeF>("image");
    QTest::addColumn<QSizeF>("box");
    QTest::newRow("3000 high in 350") << QSizeF(2000, 3000) << QSizeF(300, 350);
    QTest::newRow("3000 high in 150 (20x smaller)") << QSizeF(2000, 3000) << QSizeF(300, 150);
    QTest::newRow("3000 high, landscape, in 350") << QSizeF(4500, 3000) << QSizeF(300, 350);
    QTest::newRow("3000 high in 2999") << QSizeF(2000, 3000) << QSizeF(3000, 2999);
    QTest::newRow("3000 high shown at its size") << QSizeF(2000, 3000) << QSizeF(2000, 3000);
    QTest::newRow("3000 high enlarged") << QSizeF(20, 3000) << QSizeF(300, 7000);
}

void TestDisplay::lowestRowOfTallPhoto()
{
    QFETCH(QSizeF, image);
    QFETCH(QSizeF, box);
    const QRectF drawn = pictra::imaging::fitRect(image, box);
    // The centre of the last widget row that shows the photo.
    const QPointF point(drawn.center().x(), drawn.bottom() - 0.5);
    const int y = pictra::imaging::widgetToImage(point, image, box).y();
    const double perWidgetPixel = image.height() / drawn.height();
    QVERIFY2(y <= 2999 && y >= 2999 - perWidgetPixel, qPrintable(QString::number(y)));
}

void TestDisplay::pixelRoundTrip_data()
{
    QTest::addColumn<QSizeF>("image");
    QTest::addColumn<QSizeF>("box");
    QTest::newRow("enlarged 4x") << QSizeF(75, 50) << QSizeF(300, 350);
    QTest::newRow("enlarged 1.17x") << QSizeF(256, 300) << QSizeF(300, 350);
    QTest::newRow("same size") << QSizeF(300, 200) << QSizeF(300, 350);
    QTest::newRow("reduced 1.7x") << QSizeF(512, 512) << QSizeF(300, 350);
    QTest::newRow("reduced 20x") << QSizeF(6000, 4000) << QSizeF(300, 350);
}

void TestDisplay::pixelRoundTrip()
{
    QFETCH(QSizeF, image);
    QFETCH(QSizeF, box);
    const QRectF drawn = pictra::imaging::fitRect(image, box);
    const double perWidgetPixel = image.width() / drawn.width();
    QRandomGenerator rng(3);
    for (int i = 0; i < 500; ++i) {
        const QPoint p(int(rng.bounded(int(image.width()))), int(rng.bounded(int(image.height()))));
        const QPoint w = widgetPixelFor(p, image, box);
        // The display reports the pixel under the centre of the widget pixel clicked.
        const QPoint back = pictra::imaging::widgetToImage(QPointF(w) + QPointF(0.5, 0.5), image, box);
        if (perWidgetPixel <= 1) {
            QCOMPARE(back, p);
        } else {
            QVERIFY2(std::abs(back.x() - p.x()) <= perWidgetPixel && std::abs(back.y() - p.y()) <= perWidgetPixel,
                     qPrintable(QStringLiteral("%1,%2 -> %3,%4").arg(p.x()).arg(p.y()).arg(back.x()).arg(back.y())));
        }
    }
}

void TestDisplay::areaAveraging_data()
{
    QTest::addColumn<QImage>("source");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QImage>("expected");
    QImage four(4, 2, QImage::Format_RGB32);
    const QRgb px[2][4] = {{qRgb(0, 0, 0), qRgb(100, 40, 8), qRgb(255, 255, 255), qRgb(1, 3, 5)},
                           {qRgb(20, 0, 0), qRgb(0, 40, 0), qRgb(255, 0, 255), qRgb(3, 5, 7)}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            four.setPixel(x, y, px[y][x]);
    QImage half(2, 1, QImage::Format_RGB32);
    half.setPixel(0, 0, qRgb(30, 20, 2)); // (0+100+20+0)/4, (0+40+0+40)/4, (0+8+0+0)/4
    half.setPixel(1, 0, qRgb(129, 66, 131)); // (255+1+255+3)/4 = 128.5, (255+3+0+5)/4 = 65.75, (255+5+255+7)/4
    QTest::newRow("2x2 blocks") << four << QSize(2, 1) << half;

    // Three columns into two: weights 2/3, 1/3 and 1/3, 2/3.
    QImage three(3, 1, QImage::Format_RGB32);
    three.setPixel(0, 0, qRgb(90, 0, 30));
    three.setPixel(1, 0, qRgb(0, 90, 60));
    three.setPixel(2, 0, qRgb(255, 0, 90));
    QImage two(2, 1, QImage::Format_RGB32);
    two.setPixel(0, 0, qRgb(60, 30, 40));
    two.setPixel(1, 0, qRgb(170, 30, 80));
    QTest::newRow("3 to 2 columns") << three << QSize(2, 1) << two;

    QImage column(1, 5, QImage::Format_RGB32);
    for (int y = 0; y < 5; ++y)
        column.setPixel(0, y, qRgb(y * 50, 250 - y * 50, 7));
    QImage one(1, 1, QImage::Format_RGB32);
    one.setPixel(0, 0, qRgb(100, 150, 7));
    QTest::newRow("5 rows to 1") << column << QSize(1, 1) << one;

    // Wider but lower: the middle column takes half of each source column.
    QImage square(2, 2, QImage::Format_RGB32);
    square.setPixel(0, 0, qRgb(30, 0, 0));
    square.setPixel(1, 0, qRgb(90, 0, 0));
    square.setPixel(0, 1, qRgb(10, 0, 0));
    square.setPixel(1, 1, qRgb(70, 0, 0));
    QImage wide(3, 1, QImage::Format_RGB32);
    wide.setPixel(0, 0, qRgb(20, 0, 0));
    wide.setPixel(1, 0, qRgb(50, 0, 0));
    wide.setPixel(2, 0, qRgb(80, 0, 0));
    QTest::newRow("2x2 to 3x1") << square << QSize(3, 1) << wide;

    QTest::newRow("same size is the image") << four << QSize(4, 2) << four;
}

void TestDisplay::areaAveraging()
{
    QFETCH(QImage, source);
    QFETCH(QSize, size);
    QFETCH(QImage, expected);
    const QImage out = scaleForDisplay(source, size);
    QCOMPARE(out.size(), size);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            QCOMPARE(QColor(out.pixel(x, y)), QColor(expected.pixel(x, y)));
}

void TestDisplay::fineDetailDoesNotAlias()
{
    // One-pixel stripes and a checkerboard reduced 20x: grey, not black or white.
    QImage stripes(400, 400, QImage::Format_RGB32);
    QImage checks(400, 400, QImage::Format_RGB32);
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 400; ++x) {
            stripes.setPixel(x, y, x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
            checks.setPixel(x, y, (x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
        }
    for (const QImage &source : {stripes, checks}) {
        const QImage out = scaleForDisplay(source, QSize(20, 20));
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x)
                QVERIFY(std::abs(qGray(out.pixel(x, y)) - 128) <= 1);
    }
}

void TestDisplay::largeReductionMatchesBlockMeans()
{
    // Split over threads; every result pixel is the mean of its 10 x 10 block.
    const QImage source = noisy(3000, 2000, 9);
    const QImage out = scaleForDisplay(source, QSize(300, 200));
    QCOMPARE(out.size(), QSize(300, 200));
    for (int v = 0; v < 200; ++v)
        for (int u = 0; u < 300; ++u) {
            int r = 0, g = 0, b = 0;
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 10; ++x) {
                    const QRgb p = source.pixel(u * 10 + x, v * 10 + y);
                    r += qRed(p);
                    g += qGreen(p);
                    b += qBlue(p);
                }
            const QRgb expected = qRgb((r + 50) / 100, (g + 50) / 100, (b + 50) / 100);
            if (out.pixel(u, v) != expected)
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2").arg(u).arg(v)));
        }
}

void TestDisplay::areaAverageMatchesDirectSum_data()
{
    QTest::addColumn<QSize>("from");
    QTest::addColumn<QSize>("to");
    QTest::newRow("1001x777 to 97x61") << QSize(1001, 777) << QSize(97, 61);
    QTest::newRow("7x5 to 3x2") << QSize(7, 5) << QSize(3, 2);
    QTest::newRow("lower but wider: 5x9 to 8x2") << QSize(5, 9) << QSize(8, 2);
    // Over 257 whole rows in one result row: sums beyond 16 bits.
    QTest::newRow("3x700 to 2x2") << QSize(3, 700) << QSize(2, 2);
    // Rows at least 32 pixels wide, so that the vector loops run. 256.9 rows a result
    // row: 16-bit sums, but some result rows reach into 258 source rows, which are then
    // added one at a time (whole and weighted rows both).
    QTest::newRow("64x2569 to 40x10") << QSize(64, 2569) << QSize(40, 10);
    // 300.1 rows a result row: 32-bit sums of whole rows, weighted partial rows.
    QTest::newRow("40x3001 to 20x10") << QSize(40, 3001) << QSize(20, 10);
    // Row weights in 1/40000 of a row: beyond 15 bits.
    QTest::newRow("8x50000 to 4x40000") << QSize(8, 50000) << QSize(4, 40000);
    // Row weights in 1/100000 of a row: beyond 16 bits.
    QTest::newRow("8x120000 to 4x100000") << QSize(8, 120000) << QSize(4, 100000);
}

void TestDisplay::areaAverageMatchesDirectSum()
{
    // Each result pixel straight from its definition: the source pixels it overlaps,
    // weighted by the overlap (in 1/dw by 1/dh of a source pixel), rounded to nearest.
    QFETCH(QSize, from);
    QFETCH(QSize, to);
    const QImage source = noisy(from.width(), from.height(), 21);
    const QImage out = scaleForDisplay(source, to);
    QCOMPARE(out.size(), to);
    const qint64 sw = from.width(), sh = from.height(), dw = to.width(), dh = to.height();
    const auto overlap = [](qint64 j, qint64 i, qint64 s, qint64 d) {
        return std::max<qint64>(0, std::min((j + 1) * s, (i + 1) * d) - std::max(j * s, i * d));
    };
    for (qint64 r = 0; r < dh; ++r) {
        const qint64 y0 = r * sh / dh, y1 = std::min(sh, ((r + 1) * sh + dh - 1) / dh);
        for (qint64 c = 0; c < dw; ++c) {
            const qint64 x0 = c * sw / dw, x1 = std::min(sw, ((c + 1) * sw + dw - 1) / dw);
            quint64 sum[3] = {0, 0, 0};
            for (qint64 y = y0; y < y1; ++y)
                for (qint64 x = x0; x < x1; ++x) {
                    const quint64 w = quint64(overlap(c, x, sw, dw) * overlap(r, y, sh, dh));
                    const QRgb p = source.pixel(int(x), int(y));
                    sum[0] += qRed(p) * w;
                    sum[1] += qGreen(p) * w;
                    sum[2] += qBlue(p) * w;
                }
            const quint64 all = quint64(sw * sh);
            const QRgb expected =
                qRgb(int((sum[0] + all / 2) / all), int((sum[1] + all / 2) / all), int((sum[2] + all / 2) / all));
            if (out.pixel(int(c), int(r)) != expected)
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2").arg(c).arg(r)));
        }
    }
}

void TestDisplay::pictureOfCutMatchesCutImage_data()
{
    QTest::addColumn<QRect>("cut"); // in the pixels of a 900x700 photo
    QTest::addColumn<QSize>("size");
    QTest::newRow("inside, reduced") << QRect(100, 50, 640, 610) << QSize(97, 61);
    // The white outside the photo on every side goes into the averages.
    QTest::newRow("over every edge") << QRect(-40, -30, 990, 780) << QSize(120, 95);
    // Result rows of several hundred source rows each, bands the height of the cut.
    QTest::newRow("tall and thin") << QRect(10, -5, 3, 700) << QSize(2, 2);
    QTest::newRow("one to one") << QRect(300, 200, 150, 120) << QSize(150, 120);
    QTest::newRow("enlarged") << QRect(880, 690, 40, 30) << QSize(100, 75);
    QTest::newRow("wider, fewer rows") << QRect(0, 0, 50, 600) << QSize(80, 20);
}

void TestDisplay::pictureOfCutMatchesCutImage()
{
    // The picture made from the cut's rows as the reduction asks for them is that of
    // the cut made whole.
    QFETCH(QRect, cut);
    QFETCH(QSize, size);
    const QImage photo = noisy(900, 700, 5);
    const std::array<int, 4> xs{cut.left(), cut.left() + cut.width(), cut.left() + cut.width(), cut.left()};
    const std::array<int, 4> ys{cut.top(), cut.top(), cut.top() + cut.height(), cut.top() + cut.height()};
    const Result<PolygonCut> plan = PolygonCut::plan(photo, xs, ys, kWhite);
    QVERIFY(plan);
    const Result<QImage> whole = cutPolygon(photo, xs, ys, kWhite);
    QVERIFY(whole);
    const QImage expected = scaleForDisplay(*whole, size);
    const QImage picture = scaleCutForDisplay(*plan, size);
    QCOMPARE(picture.size(), size);
    QCOMPARE(picture, expected);
    QVERIFY(scaleCutForDisplay(*plan, QSize()).isNull());
}

void TestDisplay::clicksReportImagePixels()
{
    ImageDisplay display;
    display.resize(300, 350);
    QVERIFY(display.setImage(filled(2000, 3000, qRgb(90, 90, 90))));
    display.show();
    QVERIFY(QTest::qWaitForWindowExposed(&display));
    QSignalSpy clicks(&display, &ImageDisplay::clicked);
    QSignalSpy moves(&display, &ImageDisplay::mouseMoved);

    const QSizeF image(2000, 3000), box(display.size());
    const QPoint nose = widgetPixelFor(QPoint(1000, 1200), image, box);
    QTest::mouseClick(&display, Qt::LeftButton, Qt::NoModifier, nose);
    QCOMPARE(clicks.count(), 1);
    const QPoint got = clicks.takeFirst().at(0).toPoint();
    QVERIFY(std::abs(got.x() - 1000) <= 9 && std::abs(got.y() - 1200) <= 9);

    // The lowest widget row of the photo: near 2999 whatever the scale.
    const QRectF drawn = pictra::imaging::fitRect(image, box);
    QTest::mouseClick(&display, Qt::LeftButton, Qt::NoModifier, QPoint(150, int(drawn.bottom()) - 1));
    QCOMPARE(clicks.count(), 1);
    const int lowest = clicks.takeFirst().at(0).toPoint().y();
    QVERIFY2(lowest <= 2999 && lowest >= 2999 - 3000 / 350, qPrintable(QString::number(lowest)));

    // A click in the margin beside the photo is reported as mapped: left of it.
    QTest::mouseClick(&display, Qt::LeftButton, Qt::NoModifier, QPoint(5, 100));
    QCOMPARE(clicks.count(), 1);
    QVERIFY(clicks.takeFirst().at(0).toPoint().x() < 0);

    // Other buttons take no landmark.
    QTest::mouseClick(&display, Qt::RightButton, Qt::NoModifier, nose);
    QCOMPARE(clicks.count(), 0);

    // A double-click (press, release, double-click, release) is one click.
    QTest::mouseClick(&display, Qt::LeftButton, Qt::NoModifier, nose);
    QTest::mouseDClick(&display, Qt::LeftButton, Qt::NoModifier, nose);
    QTest::mouseRelease(&display, Qt::LeftButton, Qt::NoModifier, nose);
    QCOMPARE(clicks.count(), 1);
    clicks.clear();

    // Moves are reported on every move, no button held.
    mouse(&display, QEvent::MouseMove, QPoint(40, 40), Qt::NoButton, Qt::NoButton);
    mouse(&display, QEvent::MouseMove, QPoint(41, 40), Qt::NoButton, Qt::NoButton);
    QCOMPARE(moves.count(), 2);
    QCOMPARE(moves.at(1).at(0).toPoint(), pictra::imaging::widgetToImage(QPointF(41.5, 40.5), image, box));
}

void TestDisplay::dragSelects_data()
{
    QTest::addColumn<QPoint>("from");
    QTest::addColumn<QPoint>("to");
    QTest::addColumn<QRect>("during"); // left, top, right, bottom as reported while dragging
    QTest::addColumn<QRect>("after"); // the same after release
    // 600 x 600 in 300 x 350: drawn at (0, 25), 2 image pixels per widget pixel.
    const auto lrtb = [](int l, int t, int r, int b) { return QRect(QPoint(l, t), QPoint(r, b)); };
    QTest::newRow("down and right") << QPoint(50, 75) << QPoint(200, 225) << lrtb(100, 100, 400, 400)
                                    << lrtb(100, 100, 400, 400);
    QTest::newRow("up and left") << QPoint(200, 225) << QPoint(50, 75) << lrtb(400, 400, 100, 100)
                                 << lrtb(100, 100, 400, 400);
    QTest::newRow("up and right") << QPoint(50, 225) << QPoint(150, 175) << lrtb(100, 400, 300, 300)
                                  << lrtb(100, 300, 300, 400);
    QTest::newRow("into the margin: kept on the photo")
        << QPoint(100, 100) << QPoint(310, 340) << lrtb(200, 150, 600, 600) << lrtb(200, 150, 600, 600);
    QTest::newRow("300 high, 200 wide") << QPoint(20, 30) << QPoint(120, 180) << lrtb(40, 10, 240, 310)
                                        << lrtb(40, 10, 240, 310);
}

void TestDisplay::dragSelects()
{
    QFETCH(QPoint, from);
    QFETCH(QPoint, to);
    QFETCH(QRect, during);
    QFETCH(QRect, after);
    ImageDisplay display;
    display.resize(300, 350);
    display.setRectSelection(true);
    QVERIFY(display.setImage(filled(600, 600, qRgb(60, 60, 60))));
    display.show();
    QVERIFY(QTest::qWaitForWindowExposed(&display));
    const auto reported = [&] {
        return QRect(QPoint(display.rectLeft(), display.rectTop()), QPoint(display.rectRight(), display.rectBottom()));
    };
    QSignalSpy moves(&display, &ImageDisplay::mouseMoved);
    // What a mouse-move handler sees: the selection as it stands at that move.
    QList<QRect> seen;
    connect(&display, &ImageDisplay::mouseMoved, this, [&] { seen << reported(); });

    mouse(&display, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    const QPoint half = (from + to) / 2;
    mouse(&display, QEvent::MouseMove, half, Qt::NoButton, Qt::LeftButton);
    mouse(&display, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    QCOMPARE(reported(), during);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.last(), during);
    QVERIFY(seen.first() != seen.last()); // it followed the drag
    mouse(&display, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    QCOMPARE(reported(), after);
    QVERIFY(display.rectLeft() <= display.rectRight() && display.rectTop() <= display.rectBottom());

    // Moving on afterwards leaves the selection alone.
    mouse(&display, QEvent::MouseMove, QPoint(10, 300), Qt::NoButton, Qt::NoButton);
    QCOMPARE(reported(), after);
    QCOMPARE(moves.count(), 3);
}

void TestDisplay::selectionBandDrawn()
{
    ImageDisplay display;
    display.resize(300, 350);
    display.setRectSelection(true);
    QVERIFY(display.setImage(filled(600, 600, qRgb(60, 60, 60))));
    display.show();
    QVERIFY(QTest::qWaitForWindowExposed(&display));
    const auto onBand = [&](const QImage &shot) {
        // The band's left edge runs down widget column 50 from y 75 to 225.
        int white = 0;
        for (int y = 80; y < 220; ++y)
            white += shot.pixel(50, y) == qRgb(255, 255, 255);
        return white;
    };
    QCOMPARE(onBand(display.grab().toImage().convertToFormat(QImage::Format_RGB32)), 0);

    mouse(&display, QEvent::MouseButtonPress, QPoint(50, 75), Qt::LeftButton, Qt::LeftButton);
    mouse(&display, QEvent::MouseMove, QPoint(200, 225), Qt::NoButton, Qt::LeftButton);
    QVERIFY(onBand(display.grab().toImage().convertToFormat(QImage::Format_RGB32)) > 130);
    mouse(&display, QEvent::MouseButtonRelease, QPoint(200, 225), Qt::LeftButton, Qt::NoButton);
    const QImage kept = display.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QVERIFY(onBand(kept) > 130);
    // Inside the band the photo shows unchanged.
    QCOMPARE(QColor(kept.pixel(120, 150)), QColor(qRgb(60, 60, 60)));

    display.setRectSelection(false);
    QCOMPARE(onBand(display.grab().toImage().convertToFormat(QImage::Format_RGB32)), 0);
}

void TestDisplay::pixmapKeptAcrossPaints()
{
    ImageDisplay display;
    display.resize(300, 350);
    QVERIFY(display.setImage(noisy(1200, 1600, 2)));
    display.show();
    QVERIFY(QTest::qWaitForWindowExposed(&display));
    QTRY_VERIFY(!display.scaledPixmap().isNull());
    const qint64 first = display.scaledPixmap().cacheKey();
    QCOMPARE(display.scaledPixmap().size(), QSize(262, 350) * display.devicePixelRatioF());
    display.repaint();
    display.repaint();
    QCOMPARE(display.scaledPixmap().cacheKey(), first);

    display.resize(200, 200);
    display.repaint();
    QCOMPARE(display.scaledPixmap().size(), QSize(150, 200) * display.devicePixelRatioF());
    QVERIFY(display.scaledPixmap().cacheKey() != first);

    // A new image of the same size is drawn anew, not from the old pixmap.
    const qint64 second = display.scaledPixmap().cacheKey();
    QVERIFY(display.setImage(filled(1200, 1600, qRgb(10, 200, 30))));
    display.repaint();
    QVERIFY(display.scaledPixmap().cacheKey() != second);
    const QImage shot = display.grab().toImage();
    QCOMPARE(QColor(shot.pixel(100, 100)), QColor(qRgb(10, 200, 30)));
}

void TestDisplay::pictureOfAnImageHeldElsewhere()
{
    ImageDisplay display;
    display.resize(300, 350);
    display.show();
    QVERIFY(QTest::qWaitForWindowExposed(&display));
    const QImage photo = filled(1200, 1600, qRgb(10, 200, 30));
    const QSize size = display.pixmapSizeFor(photo.size());
    QCOMPARE(size, QSize(262, 350) * display.devicePixelRatioF());
    QVERIFY(display.pixmapSizeFor(QSize()).isEmpty());
    QCOMPARE(display.pictureFor(photo), scaleForDisplay(photo, size));

    // A picture at the drawn size is drawn as it is (a marker colour shows that it was
    // taken, not made from a photo), also after further paints; clicks are in the
    // pixels of the image it stands for.
    QSignalSpy asked(&display, &ImageDisplay::pictureSizeChanged);
    QVERIFY(display.setPicture(photo.size(), filled(size.width(), size.height(), qRgb(250, 0, 0))));
    QVERIFY(display.hasImage());
    QVERIFY(display.image().isNull());
    QCOMPARE(display.imageSize(), photo.size());
    display.repaint();
    display.repaint();
    QCOMPARE(QColor(display.grab().toImage().pixel(100, 100)), QColor(qRgb(250, 0, 0)));
    QSignalSpy clicks(&display, &ImageDisplay::clicked);
    const QPoint at = widgetPixelFor(QPoint(600, 800), photo.size(), display.size());
    QTest::mouseClick(&display, Qt::LeftButton, {}, at);
    QCOMPARE(clicks.size(), 1);
    QVERIFY((clicks.at(0).at(0).toPoint() - QPoint(600, 800)).manhattanLength() <= 8);
    QCoreApplication::processEvents();
    QCOMPARE(asked.size(), 0);

    // At another size it is scaled to the drawn size, and a new picture is asked for.
    display.resize(200, 200);
    display.repaint();
    QCOMPARE(display.scaledPixmap().size(), display.pixmapSizeFor(photo.size()));
    QCOMPARE(QColor(display.grab().toImage().pixel(100, 100)), QColor(qRgb(250, 0, 0)));
    QTRY_COMPARE(asked.size(), 1);

    // An image set again is drawn from its own pixels.
    QVERIFY(display.setImage(photo));
    display.repaint();
    QCOMPARE(QColor(display.grab().toImage().pixel(100, 100)), QColor(qRgb(10, 200, 30)));

    QVERIFY(!display.setPicture(QSize(), filled(10, 10, qRgb(250, 0, 0))));
    QVERIFY(!display.hasImage());
    QVERIFY(!display.setPicture(photo.size(), QImage()));
    QVERIFY(!display.hasImage());
}

void TestDisplay::backColourAndEmpty()
{
    ImageDisplay display;
    display.resize(300, 350);
    display.setBackColour(QColor(0xe0, 0xe0, 0xe0));
    QVERIFY(display.setImage(filled(600, 600, qRgb(60, 60, 60))));
    display.show();
    QVERIFY(QTest::qWaitForWindowExposed(&display));
    QImage shot = display.grab().toImage();
    QCOMPARE(QColor(shot.pixel(150, 5)), QColor(0xe0, 0xe0, 0xe0)); // margin above
    QCOMPARE(QColor(shot.pixel(150, 175)), QColor(60, 60, 60));

    QVERIFY(!display.setImage(QImage()));
    QVERIFY(!display.hasImage());
    QVERIFY(display.setImage(filled(6, 6, qRgb(1, 2, 3))));
    display.clear();
    QVERIFY(!display.hasImage());
    shot = display.grab().toImage();
    QCOMPARE(QColor(shot.pixel(150, 175)), QColor(0xe0, 0xe0, 0xe0));
}

void TestDisplay::heldToRatio_data()
{
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QPoint>("press");
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<QPoint>("corner");
    // The leading side ends at the pointer; the other is the nearest whole pixel.
    QTest::newRow("9:7, height leads") << 45.0 / 35.0 << QPoint(100, 100) << QPoint(300, 400) << QPoint(333, 400);
    QTest::newRow("9:7, up and left") << 45.0 / 35.0 << QPoint(500, 500) << QPoint(300, 200) << QPoint(267, 200);
    QTest::newRow("25:18, dragged along the ratio")
        << 250.0 / 180.0 << QPoint(0, 0) << QPoint(190, 264) << QPoint(190, 264);
    QTest::newRow("25:18, width leads") << 250.0 / 180.0 << QPoint(10, 10) << QPoint(200, 20) << QPoint(200, 274);
    QTest::newRow("45.55:35, width leads") << 45.55 / 35.0 << QPoint(0, 0) << QPoint(500, 10) << QPoint(500, 651);
    // Held within the 1000 x 800 image on the pointer's side.
    QTest::newRow("1:1 past the right edge") << 1.0 << QPoint(900, 100) << QPoint(1200, 150) << QPoint(1000, 200);
    QTest::newRow("45.55:35 past the bottom") << 45.55 / 35.0 << QPoint(0, 100) << QPoint(900, 900) << QPoint(538, 800);
    QTest::newRow("no drag") << 1.4 << QPoint(50, 50) << QPoint(50, 50) << QPoint(50, 50);
}

void TestDisplay::heldToRatio()
{
    QFETCH(double, ratio);
    QFETCH(QPoint, press);
    QFETCH(QPoint, pointer);
    QFETCH(QPoint, corner);
    const QPoint got = pictra::imaging::heldToRatio(press, pointer, ratio, QSize(1000, 800));
    QCOMPARE(got, corner);
    const int w = std::abs(got.x() - press.x());
    const int h = std::abs(got.y() - press.y());
    if (w > 0)
        QVERIFY2(std::abs(double(h) / w - ratio) <= 1.0 / w, qPrintable(QStringLiteral("%1 x %2").arg(w).arg(h)));
    // A free selection follows the pointer.
    QCOMPARE(pictra::imaging::heldToRatio(press, pointer, 0, QSize(1000, 800)), pointer);
}

void TestDisplay::fittedToRatio_data()
{
    QTest::addColumn<QRect>("within");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QRect>("fitted");
    // The free size's stored selection, 700 x 1000 pixels.
    const QRect stored(100, 100, 700, 1000);
    QTest::newRow("250 x 180 mm: narrower than the stored 1.43")
        << stored << 250.0 / 180.0 << QRect(100, 114, 700, 972);
    QTest::newRow("square") << stored << 1.0 << QRect(100, 250, 700, 700);
    QTest::newRow("taller than the stored") << stored << 2.0 << QRect(200, 100, 500, 1000);
    QTest::newRow("already at the ratio") << stored << 1000.0 / 700.0 << stored;
    QTest::newRow("no ratio") << stored << 0.0 << stored;
    QTest::newRow("empty") << QRect() << 1.4 << QRect();
}

void TestDisplay::fittedToRatio()
{
    QFETCH(QRect, within);
    QFETCH(double, ratio);
    QFETCH(QRect, fitted);
    const QRect got = pictra::imaging::fittedToRatio(within, ratio);
    QCOMPARE(got, fitted);
    QVERIFY(within.isEmpty() || within.contains(got));
}

QTEST_MAIN(TestDisplay)
#include "test_display.moc"
