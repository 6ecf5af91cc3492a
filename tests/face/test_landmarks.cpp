#include "face/headtop.h"
#include "face/landmarks.h"
#include "facemask/facemask.h"
#include "imaging/effects.h"
#include "wizard/angleinput.h"
#include "wizard/facefinder.h"

#include "testenvironment.h"

#include <QBuffer>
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

// Marks set by hand on each photo, from 6x to 16x enlargements with a pixel grid over
// them (tests/data/faces/README says where the photos come from):
// - head: the topmost row of hair (or skin, for a bald head) at the crown;
// - hana: the middle of the inner eye corners, checked against the nose tip and the
//   middle of the mouth;
// - ago: the last row of chin skin above the shadow under the jaw;
// - eyes: the row of that middle, where the nose line is taken on a rolled face (-1: not
//   marked).
struct Marked
{
    const char *file;
    double head, hana, ago;
    double eyes = -1;
};
// eyes: the inner corners on rows 103 and 105.
constexpr Marked kAstronaut{"portrait-astronaut.png", 15, 224, 179, 104};
constexpr Marked kBald{"faces/bald.jpg", 7, 138, 302};
// hana: the eyes' dark rows run over columns 38-45 and 54-61, the lips over 44-56.
constexpr Marked kDarkOnDark{"faces/dark-on-dark.jpg", 27, 50, 80};
// hana: the eyes' dark pixels run over columns 27-31 (rows 47-48) and 40-45 (rows
// 45-46), inner corners 31 and 40. The face is rolled by 10 degrees, so the mouth's middle
// (38.5, rows 61-62) lies 2.5 pixels to the right of the corners'; an earlier mark, 38,
// lay nearer the mouth's.
constexpr Marked kTiedHair{"faces/tied-hair.jpg", 21, 35.5, 71};
constexpr Marked kFaceAbove{"faces/face-above.jpg", 140, 106, 264};
constexpr Marked kTightCrop{"faces/tight-crop.jpg", 13, 270, 737};
// The middle one of three.
constexpr Marked kGroupMiddle{"faces/group.jpg", 66, 270, 192};

constexpr double kHandHana = kAstronaut.hana;
constexpr double kHandAgo = kAstronaut.ago;

// Largest error allowed, as a part of the face height (head to chin).
constexpr double kHanaTolerance = 0.03;
constexpr double kAgoTolerance = 0.03;
constexpr double kHeadTolerance = 0.05;

// Checks a row is known to miss, each shown as an expected failure with the error the
// test prints, so that a change that mends one shows as an unexpected pass.
enum Miss { Fine = 0, Head = 1, Hana = 2, Ago = 4 };

enum class Change { None, Turn, Roll, Scale, Shift, Mirror, Light, Jpeg, CutTop, Small };

struct Expected
{
    double head, hana, ago;
};

// Where a point of photo lies after a turn by degrees (clockwise) with the angle box's
// turn, which centres the photo on a box grown to hold it.
QPointF turnedPoint(QPointF p, QSize from, QSize to, double degrees)
{
    const double a = degrees * M_PI / 180;
    const double dx = p.x() + 0.5 - from.width() / 2.0, dy = p.y() + 0.5 - from.height() / 2.0;
    return {to.width() / 2.0 + dx * std::cos(a) - dy * std::sin(a) - 0.5,
            to.height() / 2.0 + dx * std::sin(a) + dy * std::cos(a) - 0.5};
}

// The photo after the change and where the hand marks lie on it.
QImage changed(const QImage &photo, const Marked &hand, Change change, double amount, Expected &marks)
{
    marks = {hand.head, hand.hana, hand.ago};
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
    case Change::Roll: {
        // Turned once: the marks are the Y of the head top and chin and the X of the nose
        // mark (between the inner eye corners) on the face's own axis, turned with it.
        if (hand.eyes < 0)
            return {};
        auto turned = imaging::rotate(photo, wizard::AngleInput::parse(QString::number(amount)).hundredths);
        if (!turned)
            return {};
        const auto at = [&](double x, double y) { return turnedPoint({x, y}, photo.size(), turned->size(), amount); };
        marks = {at(hand.hana, hand.head).y(), at(hand.hana, hand.eyes).x(), at(hand.hana, hand.ago).y()};
        return *turned;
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
    case Change::Small: {
        // On a 1600 x 1200 grey photo, scaled so that the face is about 55 pixels of the
        // working copy: below the detector's smallest size there.
        const QImage scaled = photo.scaled(QSize(int(photo.width() * amount), int(photo.height() * amount)),
                                           Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const double kx = double(scaled.width()) / photo.width(), ky = double(scaled.height()) / photo.height();
        QImage canvas(1600, 1200, QImage::Format_RGB32);
        canvas.fill(QColor(150, 150, 145));
        const QPoint at(420, 300);
        QPainter(&canvas).drawImage(at, scaled);
        marks = {(marks.head + 0.5) * ky - 0.5 + at.y(), (marks.hana + 0.5) * kx - 0.5 + at.x(),
                 (marks.ago + 0.5) * ky - 0.5 + at.y()};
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
    case Change::Jpeg: {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!photo.save(&buffer, "JPEG", int(amount)))
            return {};
        return QImage::fromData(bytes, "JPEG");
    }
    case Change::CutTop: {
        // The top amount rows cut away: the head top lies above the photo.
        const int cut = int(amount);
        marks = {marks.head - cut, marks.hana, marks.ago - cut};
        return photo.copy(0, cut, photo.width(), photo.height() - cut);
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
    void defaultChoice_data();
    void defaultChoice();
    void choiceByPoints();
    void chinAbove_data();
    void chinAbove();
    void clickedFace_data();
    void clickedFace();
    void workingCopySide_data();
    void workingCopySide();
    void headTopEdge_data();
    void headTopEdge();
    void refinedHeadTop_data();
    void refinedHeadTop();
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
    QTest::addColumn<QString>("file");
    QTest::addColumn<double>("head");
    QTest::addColumn<double>("hana");
    QTest::addColumn<double>("ago");
    QTest::addColumn<double>("eyes");
    QTest::addColumn<Change>("change");
    QTest::addColumn<double>("amount");
    QTest::addColumn<QPointF>("click"); // where the user chose the face; null: the default
    QTest::addColumn<int>("faces"); // faces to be found, 0: any
    QTest::addColumn<int>("misses");

    struct Variant
    {
        const char *name;
        Change change;
        double amount;
    };
    const Variant variants[] = {
        {"as marked", Change::None, 0},       {"mirrored", Change::Mirror, 0},
        {"darkened 40%", Change::Light, 0.6}, {"JPEG quality 30", Change::Jpeg, 30},
        {"upscaled 2x", Change::Scale, 2.0},
    };
    // misses: one for each variant, in their order.
    const auto rows = [&](const char *name, const Marked &m, QPointF click, int faces, std::array<int, 5> misses) {
        for (size_t i = 0; i < std::size(variants); ++i) {
            const Variant &v = variants[i];
            QPointF at = click;
            if (!click.isNull() && v.change == Change::Mirror)
                at.setX(QImage(TestEnvironment::data(QString::fromLatin1(m.file))).width() - 1 - click.x());
            if (!click.isNull() && v.change == Change::Scale)
                at *= v.amount;
            QTest::addRow("%s, %s", name, v.name) << QString::fromLatin1(m.file) << m.head << m.hana << m.ago << m.eyes
                                                  << v.change << v.amount << at << faces << misses[i];
        }
    };
    rows("sample portrait", kAstronaut, {}, 1, {});
    rows("bald head", kBald, {}, 1, {});
    // The hair is not to be told from the background: the head top comes from the
    // person's outline, 2 to 4 pixels off (mirrored and upscaled 4 and 3 pixels high on
    // a face 53 pixels high).
    rows("dark hair on a dark background", kDarkOnDark, QPointF(53, 60), 0, {Fine, Head, Fine, Fine, Head});
    rows("tied-up hair", kTiedHair, {}, 1, {});
    // Little background shows between the head and the girl's chin above it: mirrored
    // and darkened the scan finds no edge under her chin, and the proportional head top
    // is 6.5 % high.
    rows("second face above the head", kFaceAbove, {}, 2, {Fine, Head, Head, Fine, Fine});
    // Light strands of hair stop some of the scan's lines deep in the hair: the lines
    // under the outline's top are left out.
    rows("tight crop", kTightCrop, {}, 1, {});
    // Dark hair on a dark blue wall: mirrored and darkened some of the scan's lines stop
    // at the forehead, under the outline's top, and are left out.
    rows("group photo, the middle face clicked", kGroupMiddle, QPointF(270, 150), 3, {});

    const auto one = [&](const char *name, const Marked &m, Change change, double amount, int misses) {
        QTest::newRow(name) << QString::fromLatin1(m.file) << m.head << m.hana << m.ago << m.eyes << change << amount
                            << QPointF() << 1 << misses;
    };
    one("sample portrait, turned 10 and back", kAstronaut, Change::Turn, 10, Fine);
    one("sample portrait, turned -8 and back", kAstronaut, Change::Turn, -8, Fine);
    one("sample portrait, turned 3.5 and back", kAstronaut, Change::Turn, 3.5, Fine);
    // The face 41 pixels high: the edge scan's head top 2.6 pixels low, the outline's
    // higher one taken.
    one("sample portrait, scaled 0.25", kAstronaut, Change::Scale, 0.25, Fine);
    one("sample portrait, scaled 4", kAstronaut, Change::Scale, 4, Fine);
    one("sample portrait, shifted in a canvas 1.6x", kAstronaut, Change::Shift, 1.6, Fine);
    one("sample portrait, brightened 30%", kAstronaut, Change::Light, 1.3, Fine);
    one("sample portrait, a small face on a large photo", kAstronaut, Change::Small, 1.375, Fine);
    one("sample portrait, rolled 35", kAstronaut, Change::Roll, 35, Fine);
    one("sample portrait, rolled -35", kAstronaut, Change::Roll, -35, Fine);
    // Found on the copy turned by 40 degrees; the chin lies 4 % low.
    one("sample portrait, rolled -55", kAstronaut, Change::Roll, -55, Ago);
    one("tight crop, the head cut by the photo's top", kTightCrop, Change::CutTop, 40, Fine);
}

void TestLandmarks::accuracy()
{
    QFETCH(QString, file);
    QFETCH(double, head);
    QFETCH(double, hana);
    QFETCH(double, ago);
    QFETCH(double, eyes);
    QFETCH(Change, change);
    QFETCH(double, amount);
    QFETCH(QPointF, click);
    QFETCH(int, faces);
    QFETCH(int, misses);
    const QImage original = QImage(TestEnvironment::data(file)).convertToFormat(QImage::Format_RGB32);
    QVERIFY(!original.isNull());
    Expected expected{};
    const QImage photo = changed(original, Marked{nullptr, head, hana, ago, eyes}, change, amount, expected);
    QVERIFY(!photo.isNull());

    // As the wizard and --detect find them: the head tops settled between the hair's
    // edge and the person's outline, and refined on the photo.
    std::vector<face::FaceMarks> all = facemask::findFaces(*m_detector, photo);
    QVERIFY(!all.empty());
    for (const face::FaceMarks &f : all)
        qInfo("face at %.0f,%.0f %.0fx%.0f scoring %.2f, area %.0f", f.box.x(), f.box.y(), f.box.width(),
              f.box.height(), f.score, face::faceArea(f));
    if (faces > 0)
        QCOMPARE(int(all.size()), faces);
    size_t chosen = 0;
    if (!click.isNull()) {
        const auto at = face::faceAt(all, click);
        QVERIFY2(at, "no face's box holds the click");
        chosen = *at;
    }
    const face::FaceMarks &marks = all[chosen];
    QCOMPARE(marks.faces, int(all.size()));
    // Inside the photo, always.
    QVERIFY(marks.head >= 0 && marks.head < photo.height());

    // A head above the photo is marked on its top row.
    const double faceHeight = expected.ago - expected.head;
    const double headError = std::abs(marks.head - std::max(0.0, expected.head)) / faceHeight;
    const double hanaError = std::abs(marks.hana - expected.hana) / faceHeight;
    const double agoError = std::abs(marks.ago - expected.ago) / faceHeight;
    qInfo("%s: tilt %.1f, head %d (hand %.1f, %.1f%%, %s), hana %d (hand %.1f, %.1f%%), ago %d (hand %.1f, %.1f%%)",
          QTest::currentDataTag(), marks.eyeTilt, marks.head, expected.head, 100 * headError,
          qPrintable(face::headFromName(marks.headFrom)), marks.hana, expected.hana, 100 * hanaError, marks.ago,
          expected.ago, 100 * agoError);
    if (misses & Hana)
        QEXPECT_FAIL("", "a known miss of the nose line", Continue);
    QVERIFY2(hanaError <= kHanaTolerance, qPrintable(QString::number(100 * hanaError) + QStringLiteral("% off")));
    if (misses & Ago)
        QEXPECT_FAIL("", "a known miss of the chin", Continue);
    QVERIFY2(agoError <= kAgoTolerance, qPrintable(QString::number(100 * agoError) + QStringLiteral("% off")));
    if (misses & Head)
        QEXPECT_FAIL("", "a known miss of the head top", Continue);
    QVERIFY2(headError <= kHeadTolerance, qPrintable(QString::number(100 * headError) + QStringLiteral("% off")));
    if (change == Change::Roll) {
        // The eye line shows the roll, the portrait's own tilt (3 degrees) added; a roll
        // beyond the upright search's reach is found on a turned copy.
        if (std::abs(amount) > 40)
            QVERIFY(marks.roll != 0);
        QVERIFY2(std::abs(marks.eyeTilt - (amount + 3.2)) < 3, qPrintable(QString::number(marks.eyeTilt)));
    }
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

namespace {

// A face filling box: the jaw line's ends at its sides, the brows on its top edge, the
// chin on its bottom edge.
face::FaceMarks boxed(QRectF box)
{
    face::FaceMarks marks;
    marks.box = box;
    marks.hana = int(box.center().x());
    marks.ago = int(box.bottom());
    marks.points.fill(box.center());
    marks.points[0] = QPointF(box.left(), box.center().y());
    marks.points[16] = QPointF(box.right(), box.center().y());
    for (int i = 17; i <= 26; ++i)
        marks.points[size_t(i)] = QPointF(box.center().x(), box.top());
    marks.points[8] = QPointF(box.center().x(), box.bottom());
    return marks;
}

} // namespace

void TestLandmarks::defaultChoice_data()
{
    QTest::addColumn<QList<QRectF>>("boxes"); // on a 1000 x 800 photo
    QTest::addColumn<QList<int>>("order"); // indices of boxes, the default first

    const QRectF central(450, 350, 100, 100), side(50, 50, 100, 100);
    QTest::newRow("one") << QList<QRectF>{side} << QList<int>{0};
    QTest::newRow("largest first") << QList<QRectF>{central, QRectF(0, 0, 200, 200)} << QList<int>{1, 0};
    // Boxes of the detector's smallest sizes differ by its scale steps: a tie.
    QTest::newRow("same size, the central one")
        << QList<QRectF>{side, QRectF(480, 330, 95, 95), QRectF(800, 600, 100, 100)} << QList<int>{1, 2, 0};
    QTest::newRow("a box 0.8 of the largest still ties")
        << QList<QRectF>{QRectF(0, 0, 100, 100), QRectF(455, 355, 90, 90)} << QList<int>{1, 0};
    QTest::newRow("a box under 0.8 of the largest does not")
        << QList<QRectF>{QRectF(0, 0, 100, 100), QRectF(460, 360, 80, 80)} << QList<int>{0, 1};
    QTest::newRow("none") << QList<QRectF>{} << QList<int>{};
}

// The largest face, then the most central among those of about its size.
void TestLandmarks::defaultChoice()
{
    QFETCH(QList<QRectF>, boxes);
    QFETCH(QList<int>, order);
    std::vector<face::FaceMarks> faces;
    for (const QRectF &box : boxes)
        faces.push_back(boxed(box));
    face::orderByChoice(faces, QSize(1000, 800));
    QCOMPARE(int(faces.size()), order.size());
    for (int i = 0; i < order.size(); ++i)
        QCOMPARE(faces[size_t(i)].box, boxes.at(order.at(i)));
}

// Faces on the detector's box steps: the one whose points are larger comes first
// though its box is no larger and it lies off centre.
void TestLandmarks::choiceByPoints()
{
    face::FaceMarks central = boxed(QRectF(450, 350, 100, 100));
    face::FaceMarks side = boxed(QRectF(50, 50, 100, 100));
    // central's points fill 80 % of its box each way: 0.64 of the other's area.
    for (QPointF &point : central.points)
        point = central.box.center() + 0.8 * (point - central.box.center());
    QVERIFY(face::faceArea(central) < face::kSameSize * face::faceArea(side));
    std::vector<face::FaceMarks> faces{central, side};
    face::orderByChoice(faces, QSize(1000, 800));
    QCOMPARE(faces.front().box, side.box);
}

void TestLandmarks::chinAbove_data()
{
    QTest::addColumn<QList<QRectF>>("others"); // boxes of the other faces, filled as boxed() does
    QTest::addColumn<double>("expected"); // -1: none

    // The face: box 400..600 x 400..600, brows on row 400, chin on row 600.
    QTest::newRow("alone") << QList<QRectF>{} << -1.0;
    QTest::newRow("right above") << QList<QRectF>{QRectF(420, 150, 160, 160)} << 310.0;
    QTest::newRow("above, its nose line over the box's edge") << QList<QRectF>{QRectF(520, 100, 160, 160)} << 260.0;
    QTest::newRow("above, beside the box") << QList<QRectF>{QRectF(650, 100, 160, 160)} << -1.0;
    QTest::newRow("its chin below the brows") << QList<QRectF>{QRectF(420, 250, 160, 160)} << -1.0;
    // Less than 0.3 of brows to chin (60 rows) above the brows: a face behind the head.
    QTest::newRow("its chin just above the brows") << QList<QRectF>{QRectF(420, 180, 160, 160)} << -1.0;
    QTest::newRow("below") << QList<QRectF>{QRectF(420, 700, 160, 160)} << -1.0;
    QTest::newRow("two above, the lower one")
        << QList<QRectF>{QRectF(440, 0, 120, 120), QRectF(430, 180, 140, 140)} << 320.0;
}

// The chin of the lowest face standing right above a face.
void TestLandmarks::chinAbove()
{
    QFETCH(QList<QRectF>, others);
    QFETCH(double, expected);
    std::vector<face::FaceMarks> faces;
    for (const QRectF &box : others)
        faces.push_back(boxed(box));
    faces.push_back(boxed(QRectF(400, 400, 200, 200)));
    const auto chin = face::chinAbove(faces, faces.size() - 1);
    QCOMPARE(chin.value_or(-1), expected);
    QVERIFY(!face::chinAbove(faces, faces.size()));
}

void TestLandmarks::clickedFace_data()
{
    QTest::addColumn<QPointF>("click");
    QTest::addColumn<int>("face"); // -1: none

    // 0 and 1 overlap in 160..200; 2 stands apart.
    QTest::newRow("inside one") << QPointF(50, 50) << 0;
    QTest::newRow("inside the other") << QPointF(250, 90) << 1;
    QTest::newRow("where two overlap, the nearer centre") << QPointF(190, 100) << 1;
    QTest::newRow("on a box's edge") << QPointF(600, 400) << 2;
    QTest::newRow("outside every box") << QPointF(400, 500) << -1;
}

void TestLandmarks::clickedFace()
{
    QFETCH(QPointF, click);
    QFETCH(int, face);
    const std::vector<face::FaceMarks> faces{boxed(QRectF(0, 0, 200, 200)), boxed(QRectF(160, 0, 200, 200)),
                                             boxed(QRectF(600, 400, 50, 50))};
    const auto at = face::faceAt(faces, click);
    QCOMPARE(at ? int(*at) : -1, face);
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
    QTest::addColumn<int>("otherChin"); // the lowest row of a second face above, -1: none
    QTest::addColumn<bool>("ceiling"); // the second face's chin given to the scan
    QTest::addColumn<int>("expected"); // -1: no edge

    QTest::newRow("dark hair on light") << 120 << QColor(230, 230, 225) << 0 << -1 << false << 120;
    QTest::newRow("light hair on dark") << 150 << QColor(30, 40, 60) << 0 << -1 << false << 150;
    QTest::newRow("below a turn's white corner") << 140 << QColor(150, 160, 170) << 110 << -1 << false << 140;
    QTest::newRow("hair close to the background") << 130 << QColor(110, 85, 60) << 0 << -1 << false << -1;
    QTest::newRow("hair to the photo's top") << 0 << QColor(230, 230, 225) << 0 << -1 << false << -1;
    // Nine rows of background between the hair and a second face's chin, fewer than the
    // scan's clear run (16 rows): without that face's chin the scan climbs on through
    // the second face and takes its top.
    QTest::newRow("under another face") << 120 << QColor(230, 230, 225) << 0 << 110 << true << 120;
    QTest::newRow("under another face, not told of it") << 120 << QColor(230, 230, 225) << 0 << 110 << false << 40;
    // The hair touches the other face's chin: no edge below it.
    QTest::newRow("hair up to another face's chin") << 111 << QColor(230, 230, 225) << 0 << 110 << true << -1;
}

// A drawn head: background, a hair cap from hairTop down to the brows, skin below; a
// second face's skin from row 40 to otherChin right above it.
void TestLandmarks::headTopEdge()
{
    QFETCH(int, hairTop);
    QFETCH(QColor, background);
    QFETCH(int, whiteRows);
    QFETCH(int, otherChin);
    QFETCH(bool, ceiling);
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
    if (otherChin >= 0)
        p.drawRect(150, 40, 300, otherChin - 40 + 1);
    p.end();

    face::FaceGeometry geometry;
    geometry.centreX = 300;
    geometry.browY = 300;
    geometry.chinY = 500;
    geometry.eyeDistance = 90;
    if (ceiling)
        geometry.ceiling = otherChin;
    const auto top = face::scanHeadTop(image, geometry);
    if (expected < 0) {
        QVERIFY(!top);
        QVERIFY(face::proportionalHeadTop(geometry) < geometry.browY - 0.5 * 200);
    } else {
        QVERIFY(top);
        QCOMPARE(*top, double(expected));
    }
}

void TestLandmarks::refinedHeadTop_data()
{
    QTest::addColumn<int>("offset"); // the copy's head top below the hair's top, photo rows
    QTest::addColumn<face::HeadFrom>("from");
    QTest::addColumn<QSize>("work"); // the copy's size; the photo is 2000 x 3000
    QTest::addColumn<double>("tilt"); // the face's, degrees
    QTest::addColumn<int>("blur"); // rows of the edge's ramp
    QTest::addColumn<bool>("moved"); // to the hair's top; false: left as it was

    const QSize copy(427, 640); // 4.7 photo rows a copy row
    QTest::newRow("a copy row low") << 5 << face::HeadFrom::Edge << copy << 0.0 << 0 << true;
    QTest::newRow("a copy row high") << -5 << face::HeadFrom::Outline << copy << 0.0 << 0 << true;
    // The ramp's upper end: where the hair begins to show.
    QTest::newRow("a soft edge") << 5 << face::HeadFrom::Edge << copy << 0.0 << 4 << true;
    QTest::newRow("a tilted face") << 5 << face::HeadFrom::Edge << copy << 12.0 << 0 << true;
    // No step within one and a half copy rows: all hair.
    QTest::newRow("the edge out of reach") << 17 << face::HeadFrom::Edge << copy << 0.0 << 0 << false;
    QTest::newRow("an estimate") << 5 << face::HeadFrom::Estimate << copy << 0.0 << 0 << false;
    QTest::newRow("a copy no smaller than the photo")
        << 5 << face::HeadFrom::Edge << QSize(2000, 3000) << 0.0 << 0 << false;
}

// A drawn head on a large photo: light background above, a dark hair cap from row 1003 of
// the face's own axis down (its edge ramping over blur rows), tilted with the face about
// the eyes.
void TestLandmarks::refinedHeadTop()
{
    QFETCH(int, offset);
    QFETCH(face::HeadFrom, from);
    QFETCH(QSize, work);
    QFETCH(double, tilt);
    QFETCH(int, blur);
    QFETCH(bool, moved);

    const int hairTop = 1003;
    const QPointF eyes(1000, 1700); // the middle of the inner eye corners
    QImage photo(2000, 3000, QImage::Format_RGB32);
    photo.fill(QColor(225, 228, 230));
    for (int y = 0; y < photo.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(photo.scanLine(y));
        for (int x = 600; x < 1400; ++x) {
            // The row on the face's own axis, turned back by the tilt.
            const double a = tilt * M_PI / 180;
            const double along = eyes.y() + (x - eyes.x()) * std::sin(-a) + (y - eyes.y()) * std::cos(-a);
            const double hair = blur > 0 ? std::clamp((along - hairTop + 1) / (blur + 1), 0.0, 1.0)
                                         : (along >= hairTop - 0.5 ? 1.0 : 0.0);
            const auto mix = [&](int light, int dark) { return int(std::lround(light + (dark - light) * hair)); };
            row[x] = qRgb(mix(225, 60), mix(228, 45), mix(230, 35));
        }
    }
    // The hair's top on the face's axis, in photo rows.
    const int top = int(std::lround(eyes.y() - (eyes.y() - hairTop) * std::cos(tilt * M_PI / 180)));
    face::FaceMarks marks;
    marks.head = top + offset;
    marks.headFrom = from;
    marks.eyeTilt = tilt;
    marks.hana = int(eyes.x());
    marks.points.fill(eyes);
    // Eyes 400 pixels apart.
    for (int i = 36; i < 42; ++i)
        marks.points[size_t(i)] = eyes - QPointF(200, 0);
    for (int i = 42; i < 48; ++i)
        marks.points[size_t(i)] = eyes + QPointF(200, 0);
    marks.points[39] = marks.points[42] = eyes;
    std::vector<face::FaceMarks> faces{marks};
    face::refineHeadTops(photo, work, faces);
    if (moved)
        QVERIFY2(std::abs(faces.front().head - top) <= 1, qPrintable(QString::number(faces.front().head)));
    else
        QCOMPARE(faces.front().head, marks.head);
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
// search of the photo with the head top settled.
void TestLandmarks::searchLetsGoOfThePhoto()
{
    QImage photo = m_portrait.scaled(3000, 3000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The head top settled with the outline, as the finder settles it.
    const std::vector<face::FaceMarks> all = facemask::findFaces(*m_detector, photo);
    QVERIFY(!all.empty());
    const face::FaceMarks *direct = &all.front();
    const QImage work = face::workingCopy(photo);
    std::vector<face::FaceMarks> unrefined = m_detector->detectAllOnCopy(work, photo.size());
    facemask::settleHeadTops(work, photo.size(), unrefined);
    QVERIFY(!unrefined.empty());
    qInfo("head top %d on the copy, %d refined", unrefined.front().head, direct->head);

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
    // The search saw the reduced copy only: its head top is refined on its own photo,
    // not on another.
    QCOMPARE(finder.result()->head, unrefined.front().head);
    finder.refine(photo.mirrored(true, false));
    QCOMPARE(finder.result()->head, unrefined.front().head);
    finder.refine(photo);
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
