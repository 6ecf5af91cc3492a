#include "face/landmarks.h"
#include "facemask/facemask.h"
#include "imaging/parallel.h"
#include "imaging/pixelmemory.h"
#include "outline/outline.h"

#include "testenvironment.h"

#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mman.h>

#include <cmath>

using namespace pictra;
using pictra::test::TestEnvironment;

namespace {

// A drawn person whose alpha is known: a face, a cap of hair with loose strands of
// partial alpha, neck and shoulders, over a busy background of coloured blocks and stripes.
struct DrawnPhoto
{
    QImage photo; // RGB32
    QImage alpha; // Grayscale8, the truth
    QImage hairBand; // Grayscale8, 255 on the pixels near the hair's outline
    outline::Face face;
};

constexpr int kW = 800, kH = 1000;
constexpr double kFaceCx = 400, kFaceCy = 430, kFaceRx = 118, kFaceRy = 158;

// The 68 points of the drawn face, in the shape model's order.
outline::FacePoints drawnFacePoints()
{
    outline::FacePoints p{};
    const double eyeY = kFaceCy - 0.15 * kFaceRy;
    for (int i = 0; i < 17; ++i) { // jaw: ear level on the left, the chin, ear level on the right
        const double t = M_PI - i * M_PI / 16;
        p[size_t(i)] = QPointF(kFaceCx + 0.97 * kFaceRx * std::cos(t), eyeY + (kFaceCy + kFaceRy - eyeY) * std::sin(t));
    }
    const double browY = kFaceCy - 0.35 * kFaceRy;
    for (int i = 0; i < 10; ++i) { // brows
        const double x = kFaceCx - 0.8 * kFaceRx + i * (1.6 * kFaceRx / 9);
        p[size_t(17 + i)] = QPointF(x, browY - 6 * std::sin(M_PI * (i % 5) / 4));
    }
    for (int i = 0; i < 4; ++i) // nose bridge to tip
        p[size_t(27 + i)] = QPointF(kFaceCx, eyeY + i * 0.12 * kFaceRy);
    for (int i = 0; i < 5; ++i) // nostrils
        p[size_t(31 + i)] = QPointF(kFaceCx - 0.2 * kFaceRx + i * 0.1 * kFaceRx, eyeY + 0.45 * kFaceRy);
    for (int e = 0; e < 2; ++e) // eyes
        for (int i = 0; i < 6; ++i)
            p[size_t(36 + 6 * e + i)] =
                QPointF(kFaceCx + (e ? 0.45 : -0.45) * kFaceRx + 0.2 * kFaceRx * std::cos(i * M_PI / 3),
                        eyeY + 0.04 * kFaceRy * std::sin(i * M_PI / 3));
    for (int i = 0; i < 20; ++i) // mouth
        p[size_t(48 + i)] = QPointF(kFaceCx + 0.35 * kFaceRx * std::cos(i * M_PI / 10),
                                    kFaceCy + 0.5 * kFaceRy + 0.08 * kFaceRy * std::sin(i * M_PI / 10));
    return p;
}

constexpr QRgb kSkin = 0xffe1b9a0, kHair = 0xff462d1e, kJacket = 0xff2d3755;

// Random colours at least 120 levels (summed over the channels) from the person's own: a
// patch of the background in the jacket's very colour touching the shoulder cannot be
// told from it by colour, by this method or any other that looks at colour alone.
QColor unlikePerson(QRandomGenerator &random)
{
    for (;;) {
        const QColor c(random.bounded(256), random.bounded(256), random.bounded(256));
        bool far = true;
        for (const QRgb own : {kSkin, kHair, kJacket})
            far = far
                  && std::abs(c.red() - qRed(own)) + std::abs(c.green() - qGreen(own)) + std::abs(c.blue() - qBlue(own))
                         >= 120;
        if (far)
            return c;
    }
}

QImage busyBackground(quint32 seed)
{
    QImage bg(kW, kH, QImage::Format_RGB32);
    QPainter p(&bg);
    QRandomGenerator random(seed);
    for (int y = 0; y < kH; y += 50)
        for (int x = 0; x < kW; x += 70)
            p.fillRect(x, y, 70, 50, unlikePerson(random));
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 30; ++i) {
        p.setPen(QPen(unlikePerson(random), 3 + random.bounded(8)));
        p.drawLine(QPointF(random.bounded(kW), random.bounded(kH)), QPointF(random.bounded(kW), random.bounded(kH)));
    }
    return bg;
}

// The person's alpha (truth) drawn as coverage: white on black, strands by their pen's
// grey, overlaps taking the larger alpha.
QImage personAlpha(QImage *hairBand)
{
    QImage alpha(kW, kH, QImage::Format_Grayscale8);
    alpha.fill(0);
    QPainter p(&alpha);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // Shoulders and neck.
    QPainterPath body;
    body.moveTo(kFaceCx - 60, kFaceCy + 120);
    body.lineTo(kFaceCx + 60, kFaceCy + 120);
    body.lineTo(kFaceCx + 70, 690);
    body.cubicTo(kFaceCx + 250, 700, kFaceCx + 330, 760, kFaceCx + 360, kH + 10);
    body.lineTo(kFaceCx - 360, kH + 10);
    body.cubicTo(kFaceCx - 330, 760, kFaceCx - 250, 700, kFaceCx - 70, 690);
    body.closeSubpath();
    p.drawPath(body);
    p.drawEllipse(QPointF(kFaceCx, kFaceCy), kFaceRx, kFaceRy);
    // Hair: a cap over the top of the head and the sides.
    const double capRx = kFaceRx + 22, capRy = kFaceRy + 30;
    const QPointF capCentre(kFaceCx, kFaceCy - 10);
    QPainterPath cap;
    cap.addEllipse(capCentre, capRx, capRy);
    QPainterPath lower;
    lower.addRect(0, kFaceCy + 20, kW, kH);
    p.drawPath(cap.subtracted(lower));
    // Loose strands standing out of the cap's upper outline, of alpha 0.35 to 0.7.
    p.setCompositionMode(QPainter::CompositionMode_Lighten);
    QRandomGenerator random(11);
    for (int i = 0; i < 90; ++i) {
        const double t = M_PI * (1.05 + 0.9 * i / 89.0); // across the top half
        const QPointF root = capCentre + QPointF(capRx * std::cos(t), capRy * std::sin(t)) * 0.97;
        const QPointF out(std::cos(t), std::sin(t));
        const QPointF side(-out.y(), out.x());
        const double length = 14 + random.bounded(22);
        const double bend = (random.bounded(20) - 10) * 0.1;
        QPainterPath strand(root);
        strand.quadTo(root + out * length * 0.5 + side * bend * 6, root + out * length + side * bend * 10);
        const int grey = 90 + random.bounded(90);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(grey, grey, grey), 1.2 + random.bounded(10) * 0.1, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(strand);
    }
    p.end();

    // The hair band: pixels above the brows within 6 pixels of a partial alpha or of the
    // cap's outline.
    QImage band(kW, kH, QImage::Format_Grayscale8);
    band.fill(0);
    const int browY = int(kFaceCy - 0.35 * kFaceRy);
    for (int y = 0; y < browY; ++y)
        for (int x = 0; x < kW; ++x) {
            const int a = alpha.constScanLine(y)[x];
            const bool edge = (a > 0 && a < 255) || (x > 0 && (alpha.constScanLine(y)[x - 1] > 127) != (a > 127))
                              || (y > 0 && (alpha.constScanLine(y - 1)[x] > 127) != (a > 127));
            if (!edge)
                continue;
            for (int dy = -6; dy <= 6; ++dy)
                for (int dx = -6; dx <= 6; ++dx)
                    if (y + dy >= 0 && y + dy < browY && x + dx >= 0 && x + dx < kW)
                        band.scanLine(y + dy)[x + dx] = 255;
        }
    *hairBand = band;
    return alpha;
}

// The person's own colours: skin with light falling from the left, dark brown hair, a
// dark jacket.
QImage personColours()
{
    QImage fg(kW, kH, QImage::Format_RGB32);
    for (int y = 0; y < kH; ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(fg.scanLine(y));
        for (int x = 0; x < kW; ++x) {
            const double dx = (x - kFaceCx) / kFaceRx, dy = (y - kFaceCy) / kFaceRy;
            const bool inFace = dx * dx + dy * dy <= 1.02;
            const int shade = int(12 * std::sin(x * 0.05) * std::cos(y * 0.04));
            const int light = int(15 * dx);
            if (y > kFaceCy + 130 && !inFace)
                row[x] = qRgb(qRed(kJacket) + shade, qGreen(kJacket) + shade, qBlue(kJacket) + shade);
            else if (inFace)
                row[x] = qRgb(qRed(kSkin) - light + shade, qGreen(kSkin) - light + shade, qBlue(kSkin) - light);
            else
                row[x] = qRgb(qRed(kHair) + shade, qGreen(kHair) + shade / 2, qBlue(kHair));
        }
    }
    return fg;
}

DrawnPhoto drawnPhoto(const QImage &background)
{
    DrawnPhoto d;
    d.alpha = personAlpha(&d.hairBand);
    const QImage fg = personColours();
    d.photo = QImage(kW, kH, QImage::Format_RGB32);
    for (int y = 0; y < kH; ++y) {
        const uchar *a = d.alpha.constScanLine(y);
        const QRgb *f = reinterpret_cast<const QRgb *>(fg.constScanLine(y));
        const QRgb *b = reinterpret_cast<const QRgb *>(background.constScanLine(y));
        QRgb *out = reinterpret_cast<QRgb *>(d.photo.scanLine(y));
        for (int x = 0; x < kW; ++x) {
            const double t = a[x] / 255.0;
            const auto mix = [&](int fc, int bc) { return int(std::lround(t * fc + (1 - t) * bc)); };
            out[x] = qRgb(mix(qRed(f[x]), qRed(b[x])), mix(qGreen(f[x]), qGreen(b[x])), mix(qBlue(f[x]), qBlue(b[x])));
        }
    }
    d.face.points = drawnFacePoints();
    return d;
}

struct Errors
{
    double whole = 0, hair = 0;
};

Errors alphaErrors(const QImage &found, const DrawnPhoto &truth)
{
    double whole = 0, hair = 0;
    qint64 hairCount = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const double e = std::abs(found.constScanLine(y)[x] - truth.alpha.constScanLine(y)[x]) / 255.0;
            whole += e;
            if (truth.hairBand.constScanLine(y)[x]) {
                hair += e;
                ++hairCount;
            }
        }
    return {whole / (double(kW) * kH), hairCount ? hair / hairCount : 1};
}

// Mean and largest per-channel difference of image from colour over rect.
std::pair<double, int> offColour(const QImage &image, const QRect &rect, QRgb colour)
{
    double sum = 0;
    int worst = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            for (const int d : {qRed(p) - qRed(colour), qGreen(p) - qGreen(colour), qBlue(p) - qBlue(colour)}) {
                sum += std::abs(d);
                worst = std::max(worst, std::abs(d));
            }
        }
    return {sum / (3.0 * rect.width() * rect.height()), worst};
}

double meanDifference(const QImage &a, const QImage &b, const QRect &rect)
{
    double sum = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * rect.width() * rect.height());
}

} // namespace

Q_DECLARE_METATYPE(pictra::outline::Face)

class TestOutline : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void drawnAlpha_data();
    void drawnAlpha();
    void portrait_data();
    void portrait();
    void alreadyPlain();
    void sameOnAnyWorkers();
    void writesEveryPixel();
    void groupNeighbours();
    void tightCropHair();
    void topRow();
    void progressAndStop_data();
    void progressAndStop();
    void refused_data();
    void refused();
    void tooLarge();
    void colourNames_data();
    void colourNames();

private:
    QImage m_portrait;
    outline::Face m_portraitFace;
};

void TestOutline::initTestCase()
{
    m_portrait =
        QImage(TestEnvironment::data(QStringLiteral("portrait-astronaut.png"))).convertToFormat(QImage::Format_RGB32);
    QVERIFY(!m_portrait.isNull());
    const auto detector = face::Detector::load(face::Detector::modelPath());
    QVERIFY2(detector, "the face model is needed");
    const auto marks = detector->detect(m_portrait);
    QVERIFY(marks);
    m_portraitFace.points = marks->points;
    m_portraitFace.headTop = marks->head;
}

// Mean absolute alpha error measured here: whole picture 0.010 to 0.024, hair band 0.058
// to 0.065 over the backgrounds below; the bounds leave room above that spread.
void TestOutline::drawnAlpha_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<bool>("headTopKnown");
    QTest::newRow("blocks 1, head top known") << 1u << true;
    QTest::newRow("blocks 2, head top known") << 2u << true;
    QTest::newRow("blocks 3, head from the proportions") << 3u << false;
}

void TestOutline::drawnAlpha()
{
    QFETCH(quint32, seed);
    QFETCH(bool, headTopKnown);
    DrawnPhoto d = drawnPhoto(busyBackground(seed));
    if (headTopKnown)
        d.face.headTop = kFaceCy - 10 - (kFaceRy + 30);
    const auto mask = outline::personMask(d.photo, d.face);
    QVERIFY2(mask, qPrintable(mask ? QString() : mask.failure().reason));
    QCOMPARE(mask->alpha.size(), d.photo.size());
    QCOMPARE(mask->alpha.format(), QImage::Format_Grayscale8);
    const Errors e = alphaErrors(mask->alpha, d);
    qInfo("alpha mean absolute error: whole %.4f, hair band %.4f", e.whole, e.hair);
    QVERIFY2(e.whole < 0.03, qPrintable(QString::number(e.whole)));
    QVERIFY2(e.hair < 0.12, qPrintable(QString::number(e.hair)));

    // The replace composites on that alpha: the face and the jacket stay, a block of the
    // background far from the person takes the colour.
    const auto replaced = outline::replaceBackground(d.photo, d.face, outline::kLightBlue);
    QVERIFY(replaced);
    QCOMPARE(replaced->format(), QImage::Format_RGB32);
    QCOMPARE(meanDifference(*replaced, d.photo, QRect(340, 400, 120, 120)), 0.0);
    QCOMPARE(meanDifference(*replaced, d.photo, QRect(300, 850, 200, 140)), 0.0);
    QCOMPARE(offColour(*replaced, QRect(0, 0, 150, 300), outline::kLightBlue).second, 0);
    QCOMPARE(offColour(*replaced, QRect(650, 0, 150, 500), outline::kLightBlue).second, 0);

    // In the hair band the result comes near the person's own colours laid on the new
    // colour by the true alpha (measured here: 10.2 to 11.7 levels on average); laying the
    // photo's pixels themselves on it by the found alpha (the old background's colours left
    // in the strands) is farther off (11.4 to 12.7).
    const QImage fg = personColours();
    double unmixed = 0, tinted = 0;
    qint64 count = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            if (!d.hairBand.constScanLine(y)[x])
                continue;
            const double t = d.alpha.constScanLine(y)[x] / 255.0, a = mask->alpha.constScanLine(y)[x] / 255.0;
            const QRgb f = fg.pixel(x, y), p = d.photo.pixel(x, y), r = replaced->pixel(x, y), c = outline::kLightBlue;
            for (const int shift : {16, 8, 0}) {
                const auto channel = [shift](QRgb v) { return int((v >> shift) & 0xff); };
                const double truth = t * channel(f) + (1 - t) * channel(c);
                unmixed += std::abs(channel(r) - truth);
                tinted += std::abs(a * channel(p) + (1 - a) * channel(c) - truth);
            }
            ++count;
        }
    unmixed /= 3.0 * count;
    tinted /= 3.0 * count;
    qInfo("hair band colour error: %.2f levels (the photo's own pixels laid on: %.2f)", unmixed, tinted);
    QVERIFY2(unmixed < tinted, qPrintable(QStringLiteral("%1 %2").arg(unmixed).arg(tinted)));
    QVERIFY2(unmixed < 18, qPrintable(QString::number(unmixed)));
}

// The flag and the shuttle take the colour; the face and the suit stay.
void TestOutline::portrait_data()
{
    QTest::addColumn<QRgb>("colour");
    QTest::newRow("white") << outline::kWhite;
    QTest::newRow("light blue") << outline::kLightBlue;
    QTest::newRow("light grey") << outline::kLightGrey;
    QTest::newRow("#204060") << QRgb(0xff204060);
}

void TestOutline::portrait()
{
    QFETCH(QRgb, colour);
    const auto replaced = outline::replaceBackground(m_portrait, m_portraitFace, colour);
    QVERIFY(replaced);
    QCOMPARE(replaced->size(), m_portrait.size());
    const QRect flag(0, 0, 80, 210), shuttle(372, 0, 90, 235);
    for (const QRect &area : {flag, shuttle}) {
        const auto [mean, worst] = offColour(*replaced, area, colour);
        QVERIFY2(worst <= 8, qPrintable(QStringLiteral("mean %1, worst %2").arg(mean).arg(worst)));
    }
    // The helmet's lower part reaches the photo's bottom edge beside the body.
    const QRect face(190, 80, 70, 90), suit(50, 290, 70, 170), chest(240, 300, 90, 100), helmet(340, 450, 100, 50);
    for (const QRect &area : {face, suit, chest, helmet}) {
        const double diff = meanDifference(*replaced, m_portrait, area);
        QVERIFY2(diff < 2, qPrintable(QString::number(diff)));
    }
}

// A photo already on the colour: where it was the colour it stays within 2 levels.
void TestOutline::alreadyPlain()
{
    QImage white(kW, kH, QImage::Format_RGB32);
    white.fill(Qt::white);
    const DrawnPhoto d = drawnPhoto(white);
    const auto replaced = outline::replaceBackground(d.photo, d.face, outline::kWhite);
    QVERIFY(replaced);
    int worst = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            if (d.photo.pixel(x, y) == 0xffffffff) {
                const QRgb p = replaced->pixel(x, y);
                worst = std::max({worst, 255 - qRed(p), 255 - qGreen(p), 255 - qBlue(p)});
            }
    QVERIFY2(worst <= 2, qPrintable(QString::number(worst)));
    // And the person kept: the whole photo within a level or two on average.
    QVERIFY(meanDifference(*replaced, d.photo, d.photo.rect()) < 0.5);
}

// The outline does not depend on how many workers share the work: the sample portrait's
// mask comes out the same in a child process held to one processor, and again in this
// one (on the portrait a cut split by the workers' count gives another mask).
void TestOutline::sameOnAnyWorkers()
{
    const auto mask = outline::personMask(m_portrait, m_portraitFace);
    QVERIFY(mask);
    const QString out = qEnvironmentVariable("OUTLINE_TEST_MASK_OUT");
    if (!out.isEmpty()) {
        QCOMPARE(imaging::workerThreads(), 1);
        QVERIFY(mask->alpha.save(out));
        return;
    }
    const auto again = outline::personMask(m_portrait, m_portraitFace);
    QVERIFY(again);
    QCOMPARE(again->alpha, mask->alpha);

    if (imaging::workerThreads() < 2)
        QSKIP("one processor: nothing to compare with");
    const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
    if (taskset.isEmpty())
        QSKIP("taskset is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("mask.png"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OUTLINE_TEST_MASK_OUT"), file);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(taskset, {QStringLiteral("-c"), QStringLiteral("0"), QCoreApplication::applicationFilePath(),
                          QStringLiteral("sameOnAnyWorkers")});
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitCode(), 0);
    const QImage single(file);
    QVERIFY(!single.isNull());
    QCOMPARE(single.convertToFormat(QImage::Format_Grayscale8), mask->alpha);
}

// A large result takes pixel memory that another image left behind, holding that image's
// pixels: none of them may show through, so the result is the one made in fresh memory.
void TestOutline::writesEveryPixel()
{
    constexpr int kScale = 4; // 2048 x 2048: 16 MB, large enough for pixel memory of its own
    const QImage big = m_portrait.scaled(m_portrait.size() * kScale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                           .convertToFormat(QImage::Format_RGB32);
    outline::Face face = m_portraitFace;
    for (QPointF &p : face.points)
        p *= kScale;
    face.headTop = *face.headTop * kScale;

    imaging::releaseKeptMemory();
    QImage expected;
    {
        const auto fresh = outline::replaceBackground(big, face, outline::kLightBlue);
        QVERIFY(fresh);
        expected = fresh->copy();
    }
    const uchar *poisoned = nullptr;
    {
        QImage poison = imaging::newRgb32Image(big.width(), big.height(), imaging::Pixels::WrittenWhole);
        QVERIFY(!poison.isNull());
        poison.fill(0xff13579bu);
        poisoned = poison.constBits();
    }
    const auto replaced = outline::replaceBackground(big, face, outline::kLightBlue);
    QVERIFY(replaced);
    QCOMPARE(replaced->constBits(), poisoned); // the memory the poison left
    QCOMPARE(*replaced, expected);
}

// In a group photo the people beside the chosen one go with the background once their
// faces are given: their faces and, below them, their bodies where clear of the chosen
// person's shoulders (the yellow shirt on the right stayed without them); the chosen
// person stays as they were.
void TestOutline::groupNeighbours()
{
    const QImage photo =
        QImage(TestEnvironment::data(QStringLiteral("faces/group.jpg"))).convertToFormat(QImage::Format_RGB32);
    QVERIFY(!photo.isNull());
    const auto detector = face::Detector::load(face::Detector::modelPath());
    QVERIFY(detector);
    const std::vector<face::FaceMarks> all = detector->detectAll(photo);
    QCOMPARE(int(all.size()), 3);
    const auto chosen = face::faceAt(all, QPointF(270, 150));
    QVERIFY(chosen);
    outline::Face face;
    face.points = all[*chosen].points;
    face.headTop = all[*chosen].head;
    const auto alone = outline::replaceBackground(photo, face, outline::kWhite);
    QVERIFY(alone);
    for (size_t i = 0; i < all.size(); ++i)
        if (i != *chosen)
            face.others.push_back(all[i].box);
    const auto replaced = outline::replaceBackground(photo, face, outline::kWhite);
    QVERIFY(replaced);

    const QRect shirt(400, 220, 70, 90); // the right neighbour's, below its face
    const double before = offColour(*alone, shirt, outline::kWhite).first;
    const double after = offColour(*replaced, shirt, outline::kWhite).first;
    qInfo("right neighbour's shirt: %.1f levels off white alone, %.1f with the other faces", before, after);
    QVERIFY2(before > 20, qPrintable(QString::number(before)));
    QVERIFY2(after < 2, qPrintable(QString::number(after)));
    for (size_t i = 0; i < all.size(); ++i) {
        if (i == *chosen)
            continue;
        const QRect box = all[i].box.toAlignedRect() & photo.rect();
        const double off = offColour(*replaced, box, outline::kWhite).first;
        QVERIFY2(off < 4, qPrintable(QString::number(off)));
    }
    // The chosen person's face and shirt, either side of the middle.
    for (const QRect &own : {QRect(240, 120, 60, 50), QRect(200, 220, 60, 100), QRect(290, 220, 50, 100)}) {
        const double diff = meanDifference(*replaced, photo, own);
        QVERIFY2(diff < 2, qPrintable(QString::number(diff)));
    }
}

// A tight crop whose hair runs into the photo's top edge, over a building of the hair's
// own brown: the hair at the upper left stays (all of it went with the background while
// the sure head core reached only three quarters of the way to the head top), and the
// building beside it still takes the colour.
void TestOutline::tightCropHair()
{
    const QImage photo =
        QImage(TestEnvironment::data(QStringLiteral("faces/tight-crop.jpg"))).convertToFormat(QImage::Format_RGB32);
    QVERIFY(!photo.isNull());
    const auto detector = face::Detector::load(face::Detector::modelPath());
    QVERIFY(detector);
    // The faces as the wizard proposes them: head tops settled and refined on the photo.
    const std::vector<face::FaceMarks> faces = facemask::findFaces(*detector, photo);
    QCOMPARE(int(faces.size()), 1);
    outline::Face face;
    face.points = faces.front().points;
    face.headTop = faces.front().head;
    const auto replaced = outline::replaceBackground(photo, face, outline::kLightBlue);
    QVERIFY(replaced);
    const auto mask = outline::personMask(photo, face);
    QVERIFY(mask);

    const QRect hair(120, 70, 80, 60), building(0, 0, 50, 250);
    double share = 0;
    for (int y = hair.top(); y <= hair.bottom(); ++y)
        for (int x = hair.left(); x <= hair.right(); ++x)
            share += mask->alpha.constScanLine(y)[x] / 255.0;
    share /= hair.width() * hair.height();
    const double hairOff = meanDifference(*replaced, photo, hair);
    const double buildingOff = offColour(*replaced, building, outline::kLightBlue).first;
    qInfo("upper left hair: alpha %.2f, %.1f levels off the photo; building %.1f levels off the colour", share, hairOff,
          buildingOff);
    QVERIFY2(share > 0.3, qPrintable(QString::number(share)));
    QVERIFY2(hairOff < 115, qPrintable(QString::number(hairOff)));
    QVERIFY2(buildingOff < 4, qPrintable(QString::number(buildingOff)));
}

void TestOutline::topRow()
{
    QImage alpha(40, 30, QImage::Format_Grayscale8);
    alpha.fill(0);
    for (int x = 10; x < 20; ++x)
        for (int y = 5 + (x - 10) % 3; y < 30; ++y) // tops 5, 6, 7 repeating
            alpha.scanLine(y)[x] = 200;
    alpha.scanLine(2)[12] = 127; // below half: not the person
    const outline::PersonMask mask{alpha};
    QCOMPARE(mask.topRow(10, 20), std::optional<int>(6));
    QCOMPARE(mask.topRow(10, 11), std::optional<int>(5));
    QCOMPARE(mask.topRow(-5, 11), std::optional<int>(5));
    QCOMPARE(mask.topRow(0, 10), std::nullopt);
    QCOMPARE(mask.topRow(25, 100), std::nullopt);
}

// Progress rises to 100 on success; a stop at any point gives no image.
void TestOutline::progressAndStop_data()
{
    QTest::addColumn<int>("stopAt"); // the stop check's call that says stop; 0 never
    QTest::newRow("never") << 0;
    QTest::newRow("first check") << 1;
    QTest::newRow("during GrabCut") << 4;
    QTest::newRow("during the composite") << 14;
}

void TestOutline::progressAndStop()
{
    QFETCH(int, stopAt);
    std::vector<int> reports;
    int checks = 0;
    const auto replaced = outline::replaceBackground(
        m_portrait, m_portraitFace, outline::kWhite, [&](int percent) { reports.push_back(percent); },
        [&] { return ++checks == stopAt || (stopAt && checks > stopAt); });
    QVERIFY(std::is_sorted(reports.begin(), reports.end()));
    if (!stopAt) {
        QVERIFY(replaced);
        QCOMPARE(reports.back(), 100);
        QVERIFY(checks > 14);
        return;
    }
    QVERIFY(!replaced);
    QCOMPARE(outline::refusalOf(replaced.failure()), outline::Refusal::Stopped);
    QVERIFY(reports.empty() || reports.back() < 100);
}

void TestOutline::refused_data()
{
    QTest::addColumn<QImage>("photo");
    QTest::addColumn<outline::Face>("face");
    QTest::addColumn<int>("refusal");

    QImage one(1, 1, QImage::Format_RGB32);
    one.fill(Qt::gray);
    outline::Face tiny;
    for (auto &p : tiny.points)
        p = QPointF(0.5, 0.5);
    QTest::newRow("1x1 photo") << one << tiny << int(outline::Refusal::TooSmall);
    QTest::newRow("null photo") << QImage() << tiny << int(outline::Refusal::TooSmall);

    const DrawnPhoto d = drawnPhoto(busyBackground(1));
    outline::Face left = d.face, top = d.face, small = d.face, nan = d.face;
    for (auto &p : left.points)
        p.rx() -= kFaceCx - kFaceRx + 10; // the jaw's left end 10 pixels beyond the edge
    for (auto &p : top.points)
        p.ry() -= kFaceCy - 0.35 * kFaceRy - 1; // the brows on the first row
    for (auto &p : small.points)
        p = QPointF(kFaceCx, kFaceCy) + (p - QPointF(kFaceCx, kFaceCy)) * 0.01;
    nan.points[8] = QPointF(std::nan(""), 3);
    QTest::newRow("face beyond the left edge") << d.photo << left << int(outline::Refusal::FaceAtEdge);
    QTest::newRow("brows on the top row") << d.photo << top << int(outline::Refusal::FaceAtEdge);
    QTest::newRow("face of two pixels") << d.photo << small << int(outline::Refusal::TooSmall);
    QTest::newRow("point not a number") << d.photo << nan << int(outline::Refusal::TooSmall);
}

void TestOutline::refused()
{
    QFETCH(QImage, photo);
    QFETCH(outline::Face, face);
    QFETCH(int, refusal);
    const QImage before = photo.copy();
    const auto replaced = outline::replaceBackground(photo, face, outline::kWhite);
    QVERIFY(!replaced);
    QCOMPARE(int(outline::refusalOf(replaced.failure())), refusal);
    QVERIFY(!replaced.failure().reason.isEmpty());
    const auto mask = outline::personMask(photo, face);
    QVERIFY(!mask);
    QCOMPARE(int(outline::refusalOf(mask.failure())), refusal);
    QCOMPARE(photo, before);
}

// A photo above the loader's largest is refused before a pixel is read: the pixels lie
// in reserved address space that is never touched.
void TestOutline::tooLarge()
{
    const int w = 20000, h = 12501; // 250 020 000 pixels
    const size_t bytes = size_t(w) * h * 4;
    void *pixels = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    QVERIFY(pixels != MAP_FAILED);
    {
        const QImage huge(static_cast<const uchar *>(pixels), w, h, w * 4, QImage::Format_RGB32);
        const auto replaced = outline::replaceBackground(huge, m_portraitFace, outline::kWhite);
        QVERIFY(!replaced);
        QCOMPARE(outline::refusalOf(replaced.failure()), outline::Refusal::TooLarge);
    }
    munmap(pixels, bytes);
}

void TestOutline::colourNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("colour"); // -1 refused
    QTest::newRow("white") << "white" << 0xffffff;
    QTest::newRow("blue") << "blue" << 0xd6e6f5;
    QTest::newRow("grey") << "grey" << 0xe6e6e6;
    QTest::newRow("gray") << "gray" << 0xe6e6e6;
    QTest::newRow("hex lower") << "#a0b1c2" << 0xa0b1c2;
    QTest::newRow("hex upper") << "#A0B1C2" << 0xa0b1c2;
    QTest::newRow("short hex") << "#abc" << -1;
    QTest::newRow("sign inside") << "#+12345" << -1;
    QTest::newRow("not hex") << "#12345g" << -1;
    QTest::newRow("no hash") << "a0b1c2" << -1;
    QTest::newRow("capital name") << "White" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestOutline::colourNames()
{
    QFETCH(QString, name);
    QFETCH(int, colour);
    const auto found = outline::colourOf(name);
    if (colour < 0) {
        QCOMPARE(found, std::nullopt);
        return;
    }
    QVERIFY(found);
    QCOMPARE(*found, QRgb(0xff000000u | uint(colour)));
}

QTEST_MAIN(TestOutline)
#include "test_outline.moc"
