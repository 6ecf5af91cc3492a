#include "face/headtop.h"
#include "face/landmarks.h"
#include "imaging/effects.h"
#include "wizard/angleinput.h"
#include "wizard/facefinder.h"

#include "testenvironment.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <cmath>

using namespace pictra;
using pictra::test::TestEnvironment;

namespace {

// Marked by hand on portrait-astronaut.png (512 x 512), each from an 8x to 16x enlargement
// of the part with a 2 to 5 pixel grid over it:
// - head: the topmost row of hair at the crown, y 15 (x 229 to 234; above it the
//   background);
// - hana: the middle of the inner eye corners, x 212 and 236, which is also where the
//   nose tip's highlight (x 223) and the nostrils (x 216, 231) centre;
// - ago: the last row of chin skin above the shadow under the jaw, y 179 at x 220.
constexpr int kHandHead = 15;
constexpr int kHandHana = 224;
constexpr int kHandAgo = 179;

// Largest error allowed, as a part of the face height (head to chin).
constexpr double kHanaTolerance = 0.02;
constexpr double kAgoTolerance = 0.03;
constexpr double kHeadTolerance = 0.05;

enum class Change { None, Turn, Scale, Shift, Mirror, Light };

struct Expected
{
    double head, hana, ago;
};

// The photo after the change and where the hand marks lie on it.
QImage changed(const QImage &photo, Change change, double amount, Expected &marks)
{
    marks = {double(kHandHead), double(kHandHana), double(kHandAgo)};
    switch (change) {
    case Change::None:
        return photo;
    case Change::Turn: {
        // Turned by amount degrees and back, both by the angle box's turn. Each turn
        // keeps the photo's centre on the centre of a larger box, so the marks move by
        // half the growth.
        const auto there = wizard::AngleInput::parse(QString::number(amount));
        const auto back = wizard::AngleInput::parse(QString::number(-amount));
        auto turned = imaging::rotate(photo, there.hundredths);
        if (!turned)
            return {};
        auto returned = imaging::rotate(*turned, back.hundredths);
        if (!returned)
            return {};
        marks.hana += (returned->width() - photo.width()) / 2.0;
        marks.head += (returned->height() - photo.height()) / 2.0;
        marks.ago += (returned->height() - photo.height()) / 2.0;
        return *returned;
    }
    case Change::Scale: {
        const QSize size(int(std::lround(photo.width() * amount)), int(std::lround(photo.height() * amount)));
        const QImage scaled = photo.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const double kx = double(size.width()) / photo.width(), ky = double(size.height()) / photo.height();
        marks = {(marks.head + 0.5) * ky - 0.5, (marks.hana + 0.5) * kx - 0.5, (marks.ago + 0.5) * ky - 0.5};
        return scaled;
    }
    case Change::Shift: {
        // Inside a grey canvas amount times as large, off centre.
        const QSize size(int(photo.width() * amount), int(photo.height() * amount * 0.8));
        QImage canvas(size, QImage::Format_RGB32);
        canvas.fill(QColor(128, 132, 140));
        const QPoint at(size.width() - photo.width() - 37, size.height() - photo.height() - 11);
        QPainter(&canvas).drawImage(at, photo);
        marks = {marks.head + at.y(), marks.hana + at.x(), marks.ago + at.y()};
        return canvas;
    }
    case Change::Mirror:
        marks.hana = photo.width() - 1 - marks.hana;
        return photo.mirrored(true, false);
    case Change::Light: {
        QImage lit = photo.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < lit.height(); ++y) {
            auto *row = reinterpret_cast<QRgb *>(lit.scanLine(y));
            for (int x = 0; x < lit.width(); ++x) {
                const auto level = [&](int v) { return std::clamp(int(std::lround(v * amount)), 0, 255); };
                row[x] = qRgb(level(qRed(row[x])), level(qGreen(row[x])), level(qBlue(row[x])));
            }
        }
        return lit;
    }
    }
    return {};
}

// A landscape of sky, a sun, hills and a noisy meadow.
QImage landscape()
{
    QImage image(900, 600, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, 380);
    sky.setColorAt(0, QColor(70, 120, 200));
    sky.setColorAt(1, QColor(200, 220, 240));
    p.fillRect(image.rect(), sky);
    p.setBrush(QColor(255, 230, 120));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(690, 110), 45, 45);
    QPainterPath hills;
    hills.moveTo(0, 600);
    for (int x = 0; x <= 900; x += 10)
        hills.lineTo(x, 360 + 40 * std::sin(x / 90.0) + 15 * std::sin(x / 23.0));
    hills.lineTo(900, 600);
    p.setBrush(QColor(60, 120, 50));
    p.drawPath(hills);
    p.end();
    QRandomGenerator random(7);
    for (int y = 380; y < 600; ++y)
        for (int x = 0; x < 900; ++x) {
            const QRgb c = image.pixel(x, y);
            if (qGreen(c) > 100)
                continue;
            const int n = int(random.bounded(40)) - 20;
            image.setPixel(x, y, qRgb(std::clamp(qRed(c) + n, 0, 255), std::clamp(qGreen(c) + n, 0, 255), qBlue(c)));
        }
    return image;
}

} // namespace

class TestLandmarks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void accuracy_data();
    void accuracy();
    void noFace_data();
    void noFace();
    void levelling_data();
    void levelling();
    void largestOfSeveral();
    void workingCopySide_data();
    void workingCopySide();
    void headTopEdge_data();
    void headTopEdge();
    void missingModel();
    void ownReaderMatchesDlib();
    void searchLetsGoOfThePhoto();
    void dropLetsGoOfThePhoto();

private:
    std::shared_ptr<face::Detector> m_detector;
    QImage m_portrait;
};

void TestLandmarks::initTestCase()
{
    QString error;
    m_detector = face::Detector::load(face::Detector::modelPath(), &error);
    QVERIFY2(m_detector, qPrintable(error));
    m_portrait =
        QImage(TestEnvironment::data(QStringLiteral("portrait-astronaut.png"))).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(m_portrait.size(), QSize(512, 512));
}

void TestLandmarks::accuracy_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<double>("amount");

    QTest::newRow("as marked") << Change::None << 0.0;
    QTest::newRow("turned 10 and back") << Change::Turn << 10.0;
    QTest::newRow("turned -10 and back") << Change::Turn << -10.0;
    QTest::newRow("turned 3.5 and back") << Change::Turn << 3.5;
    QTest::newRow("scaled 0.25") << Change::Scale << 0.25;
    QTest::newRow("scaled 0.5") << Change::Scale << 0.5;
    QTest::newRow("scaled 1.7") << Change::Scale << 1.7;
    QTest::newRow("scaled 4") << Change::Scale << 4.0;
    QTest::newRow("shifted in a canvas 1.6x") << Change::Shift << 1.6;
    QTest::newRow("mirrored") << Change::Mirror << 0.0;
    QTest::newRow("darkened 30%") << Change::Light << 0.7;
    QTest::newRow("brightened 30%") << Change::Light << 1.3;
}

void TestLandmarks::accuracy()
{
    QFETCH(Change, change);
    QFETCH(double, amount);
    Expected expected{};
    const QImage photo = changed(m_portrait, change, amount, expected);
    QVERIFY(!photo.isNull());

    const auto marks = m_detector->detect(photo);
    QVERIFY(marks);
    QCOMPARE(marks->faces, 1);
    const double faceHeight = expected.ago - expected.head;
    const double hana = std::abs(marks->hana - expected.hana) / faceHeight;
    const double ago = std::abs(marks->ago - expected.ago) / faceHeight;
    const double head = std::abs(marks->head - expected.head) / faceHeight;
    qInfo("%s: head %d (hand %.1f, %.2f%%%s), hana %d (hand %.1f, %.2f%%), ago %d (hand %.1f, %.2f%%)",
          QTest::currentDataTag(), marks->head, expected.head, 100 * head,
          marks->headFromEdge ? "" : ", from proportions", marks->hana, expected.hana, 100 * hana, marks->ago,
          expected.ago, 100 * ago);
    QVERIFY2(hana <= kHanaTolerance, qPrintable(QString::number(100 * hana) + QStringLiteral("% off")));
    QVERIFY2(ago <= kAgoTolerance, qPrintable(QString::number(100 * ago) + QStringLiteral("% off")));
    QVERIFY2(head <= kHeadTolerance, qPrintable(QString::number(100 * head) + QStringLiteral("% off")));
    QVERIFY(marks->headFromEdge);
}

void TestLandmarks::noFace_data()
{
    QTest::addColumn<QImage>("photo");
    QTest::newRow("landscape") << landscape();
    // The shuttle model and the flag of the portrait, without the person.
    QTest::newRow("shuttle")
        << m_portrait.copy(350, 0, 162, 300).scaled(486, 900, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QTest::newRow("flag")
        << m_portrait.copy(0, 0, 110, 400).scaled(330, 1200, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage grey(700, 900, QImage::Format_RGB32);
    grey.fill(QColor(200, 200, 200));
    QTest::newRow("plain") << grey;
}

void TestLandmarks::noFace()
{
    QFETCH(QImage, photo);
    QVERIFY(!m_detector->detect(photo));
}

void TestLandmarks::levelling_data()
{
    QTest::addColumn<double>("typed");
    QTest::newRow("8 degrees") << 8.0;
    QTest::newRow("-6 degrees") << -6.0;
    QTest::newRow("2.5 degrees") << 2.5;
}

// A photo turned by a typed angle gets the opposite one back, so that typing the proposal
// undoes the turn; the upright photo gets none.
void TestLandmarks::levelling()
{
    QFETCH(double, typed);
    const auto upright = m_detector->detect(m_portrait);
    QVERIFY(upright);
    const double ownTilt = upright->eyeTilt;

    auto turned = imaging::rotate(m_portrait, wizard::AngleInput::parse(QString::number(typed)).hundredths);
    QVERIFY(turned);
    const auto marks = m_detector->detect(*turned);
    QVERIFY(marks);
    const auto proposal = face::levellingAngle(*marks);
    QVERIFY(proposal);
    // The portrait's own tilt comes back too.
    QVERIFY2(std::abs(*proposal - (-typed - ownTilt)) < 1.0, qPrintable(QString::number(*proposal)));

    face::FaceMarks level = *marks;
    level.eyeTilt = 0.4;
    QVERIFY(!face::levellingAngle(level));
    level.eyeTilt = -0.6;
    QCOMPARE(face::levellingAngle(level).value_or(0), 0.6);
}

void TestLandmarks::largestOfSeveral()
{
    // The portrait beside a copy 1.3 times as large that covers its right part: the
    // larger one's marks.
    const QImage large = m_portrait.scaled(666, 666, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage pair(1000, 700, QImage::Format_RGB32);
    pair.fill(Qt::white);
    {
        QPainter p(&pair);
        p.drawImage(0, 188, m_portrait);
        p.drawImage(334, 0, large);
    }
    const auto marks = m_detector->detect(pair);
    QVERIFY(marks);
    QCOMPARE(marks->faces, 2);
    const double scale = 666.0 / 512;
    QVERIFY2(std::abs(marks->hana - (334 + (kHandHana + 0.5) * scale - 0.5)) < 5,
             qPrintable(QString::number(marks->hana)));
    QVERIFY2(std::abs(marks->ago - ((kHandAgo + 0.5) * scale - 0.5)) < 7, qPrintable(QString::number(marks->ago)));
}

void TestLandmarks::workingCopySide_data()
{
    QTest::addColumn<QSize>("photo");
    QTest::addColumn<QSize>("work");
    QTest::newRow("24 MP") << QSize(6000, 4000) << QSize(640, 427);
    QTest::newRow("portrait phone") << QSize(3024, 4032) << QSize(480, 640);
    QTest::newRow("within") << QSize(1000, 640) << QSize(1000, 640);
    QTest::newRow("small") << QSize(320, 480) << QSize(427, 640);
    QTest::newRow("one column") << QSize(1, 5000) << QSize(1, 640);
}

void TestLandmarks::workingCopySide()
{
    QFETCH(QSize, photo);
    QFETCH(QSize, work);
    QImage image(photo, QImage::Format_RGB32);
    image.fill(Qt::gray);
    const QImage copy = face::workingCopy(image);
    QCOMPARE(copy.size(), work);
    QCOMPARE(copy.format(), QImage::Format_RGB32);
}

void TestLandmarks::headTopEdge_data()
{
    QTest::addColumn<int>("hairTop"); // -1: no hair drawn
    QTest::addColumn<QColor>("background");
    QTest::addColumn<int>("whiteRows"); // white fill at the top, as a turn leaves it
    QTest::addColumn<int>("expected"); // -1: no edge

    QTest::newRow("dark hair on light") << 120 << QColor(230, 230, 225) << 0 << 120;
    QTest::newRow("light hair on dark") << 150 << QColor(30, 40, 60) << 0 << 150;
    QTest::newRow("below a turn's white corner") << 140 << QColor(150, 160, 170) << 110 << 140;
    QTest::newRow("hair close to the background") << 130 << QColor(110, 85, 60) << 0 << -1;
    QTest::newRow("hair to the photo's top") << 0 << QColor(230, 230, 225) << 0 << -1;
}

// A drawn head: background, a hair cap from hairTop down to the brows, skin below.
void TestLandmarks::headTopEdge()
{
    QFETCH(int, hairTop);
    QFETCH(QColor, background);
    QFETCH(int, whiteRows);
    QFETCH(int, expected);

    QImage image(600, 700, QImage::Format_RGB32);
    image.fill(background);
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.fillRect(0, 0, 600, whiteRows, Qt::white);
    p.setBrush(QColor(100, 80, 60));
    p.drawRect(180, hairTop, 240, 330 - hairTop);
    p.setBrush(QColor(225, 185, 160));
    p.drawRect(200, 250, 200, 300);
    p.end();

    face::FaceGeometry geometry;
    geometry.centreX = 300;
    geometry.browY = 300;
    geometry.chinY = 500;
    geometry.eyeDistance = 90;
    const auto top = face::scanHeadTop(image, geometry);
    if (expected < 0) {
        QVERIFY(!top);
        QVERIFY(face::proportionalHeadTop(geometry) < geometry.browY - 0.5 * 200);
    } else {
        QVERIFY(top);
        QCOMPARE(*top, double(expected));
    }
}

void TestLandmarks::missingModel()
{
    QString error;
    QVERIFY(!face::Detector::load(QStringLiteral("/nonexistent/model.dat"), &error));
    QVERIFY(error.contains(QStringLiteral("model.dat")));

    // A file that is not a shape model.
    QVERIFY(!face::Detector::load(TestEnvironment::data(QStringLiteral("portrait-astronaut.png")), &error));
    QVERIFY(!error.isEmpty());
}

// The model read by our parser and by dlib's reader puts every point in the same place.
void TestLandmarks::ownReaderMatchesDlib()
{
    QString error;
    const auto reference = face::Detector::load(face::Detector::modelPath(), &error, face::Detector::Reader::Dlib);
    QVERIFY2(reference, qPrintable(error));
    const QImage photos[] = {m_portrait, m_portrait.mirrored(true, false),
                             m_portrait.scaled(1300, 1300, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)};
    for (const QImage &photo : photos) {
        const auto own = m_detector->detect(photo);
        const auto theirs = reference->detect(photo);
        QVERIFY(own && theirs);
        for (size_t i = 0; i < own->points.size(); ++i)
            QCOMPARE(own->points[i], theirs->points[i]);
        QCOMPARE(own->head, theirs->head);
    }
}

// The wizard's finder holds a photo only until it has the reduced copy it searches, so
// that a turn started meanwhile has the photo to itself; the marks are the same as a
// search of the photo.
void TestLandmarks::searchLetsGoOfThePhoto()
{
    QImage photo = m_portrait.scaled(3000, 3000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto direct = m_detector->detect(photo);
    QVERIFY(direct);

    wizard::FaceFinder finder;
    finder.start();
    QTRY_VERIFY_WITH_TIMEOUT(finder.ready(), 60000);
    finder.find(photo);
    QVERIFY(!photo.isDetached());
    // No event is handled meanwhile, so the search's end is not taken in yet.
    QElapsedTimer waited;
    waited.start();
    while (!photo.isDetached() && waited.elapsed() < 20000)
        QThread::msleep(1);
    QVERIFY2(photo.isDetached(), "the search still holds the photo");

    QTRY_VERIFY_WITH_TIMEOUT(finder.hasResult(), 20000);
    QCOMPARE(finder.resultFor(), photo.cacheKey());
    const auto &found = finder.result();
    QVERIFY(found);
    QCOMPARE(found->head, direct->head);
    QCOMPARE(found->hana, direct->hana);
    QCOMPARE(found->ago, direct->ago);
    for (size_t i = 0; i < found->points.size(); ++i)
        QCOMPARE(found->points[i], direct->points[i]);
}

// A turn drops the photo from the finder and waits for the call drop() returns before it
// turns the photo in place: by then nothing else holds the photo, whether the search was
// reducing it or had not started (that one ends without a result).
void TestLandmarks::dropLetsGoOfThePhoto()
{
    QImage photo = m_portrait.scaled(3000, 3000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QThreadPool *pool = QThreadPool::globalInstance(); // where the searches run
    {
        // Running: the search is reducing the photo or about to.
        wizard::FaceFinder finder;
        finder.start();
        QTRY_VERIFY_WITH_TIMEOUT(finder.ready(), 60000);
        finder.find(photo);
        finder.drop()();
        QVERIFY2(photo.isDetached(), "the search still holds the photo");
        QVERIFY(pool->waitForDone(20000));
    }

    // Not started: every worker of the pool is held.
    wizard::FaceFinder finder;
    int found = 0;
    connect(&finder, &wizard::FaceFinder::found, this, [&] { ++found; });
    finder.start();
    QTRY_VERIFY_WITH_TIMEOUT(finder.ready(), 60000);
    QSemaphore go;
    const int workers = pool->maxThreadCount();
    for (int i = 0; i < workers; ++i)
        pool->start([&go] { go.acquire(); });
    const QImage other = photo.mirrored(true, false);
    finder.find(other);
    finder.drop()();
    QVERIFY(other.isDetached());
    go.release(workers);
    QVERIFY(pool->waitForDone(20000));
    QTest::qWait(50);
    QCOMPARE(found, 0);
    QVERIFY(!finder.hasResult());

    // The finder searches the next photo as before.
    finder.find(photo);
    QTRY_VERIFY_WITH_TIMEOUT(found == 1, 20000);
    QCOMPARE(finder.resultFor(), photo.cacheKey());
    QVERIFY(finder.result());
}

QTEST_GUILESS_MAIN(TestLandmarks)
#include "test_landmarks.moc"
