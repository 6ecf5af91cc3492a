// The photo checks on pictures whose truth is known: the sample portrait turned, darkened
// on one side, dimmed, blurred, scaled, and with its background painted plain; and on
// its face points moved to just inside and just outside each limit; and with its
// background replaced behind the person's outline.
#include "app/checks.h"
#include "face/landmarks.h"
#include "outline/outline.h"

#include "testenvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>
#include <QTransform>

#include <cmath>

using namespace pictra;
using pictra::test::TestEnvironment;

namespace {

// The sample portrait, as the checks see it (RGB32).
QImage sample()
{
    return QImage(TestEnvironment::data(QStringLiteral("portrait-astronaut.png")))
        .convertToFormat(QImage::Format_RGB32);
}

// The sample's face as the detector finds it, once.
const face::FaceMarks &sampleFace()
{
    static const face::FaceMarks found = [] {
        const auto detector = face::Detector::load(face::Detector::modelPath());
        return detector ? detector->detect(sample()).value_or(face::FaceMarks{}) : face::FaceMarks{};
    }();
    return found;
}

HeadMarks marksOf(const face::FaceMarks &f)
{
    return HeadMarks{double(f.head), double(f.hana), double(f.ago)};
}

Check named(const std::vector<Check> &checks, const QString &name)
{
    for (const Check &c : checks)
        if (c.name == name)
            return c;
    return {};
}

// Every check of photo with the sample's face.
std::vector<Check> checksOf(const QImage &photo, double scale = 1.0)
{
    const face::FaceMarks &f = sampleFace();
    FacePoints points = f.points;
    for (QPointF &p : points)
        p *= scale;
    const HeadMarks m = marksOf(f);
    return runChecks(photo, HeadMarks{m.head * scale, m.nose * scale, m.chin * scale}, points, Document::General);
}

// Turned clockwise on screen by deg about the centre, white in the corners.
QImage turned(const QImage &img, double deg)
{
    QImage out(img.size(), QImage::Format_RGB32);
    out.fill(Qt::white);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.translate(img.width() / 2.0, img.height() / 2.0);
    p.rotate(deg);
    p.translate(-img.width() / 2.0, -img.height() / 2.0);
    p.drawImage(0, 0, img);
    return out;
}
// The columns left of splitX multiplied by factor.
QImage darkened(const QImage &img, int splitX, double factor)
{
    QImage out = img.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < splitX; ++x)
            row[x] = qRgb(int(std::lround(qRed(row[x]) * factor)), int(std::lround(qGreen(row[x]) * factor)),
                          int(std::lround(qBlue(row[x]) * factor)));
    }
    return out;
}
// A Gaussian blur of standard deviation sigma pixels, edges repeated.
QImage blurred(const QImage &img, double sigma)
{
    if (sigma <= 0)
        return img;
    const int r = int(std::ceil(sigma * 3));
    std::vector<double> k(2 * r + 1);
    double sum = 0;
    for (int i = -r; i <= r; ++i)
        sum += k[i + r] = std::exp(-i * i / (2 * sigma * sigma));
    for (double &v : k)
        v /= sum;
    QImage src = img.convertToFormat(QImage::Format_RGB32);
    QImage tmp(src.size(), QImage::Format_RGB32), out(src.size(), QImage::Format_RGB32);
    const int w = src.width(), h = src.height();
    for (int pass = 0; pass < 2; ++pass) {
        const QImage &in = pass == 0 ? src : tmp;
        QImage &o = pass == 0 ? tmp : out;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double c[3] = {0, 0, 0};
                for (int i = -r; i <= r; ++i) {
                    const int xx = pass == 0 ? std::clamp(x + i, 0, w - 1) : x;
                    const int yy = pass == 0 ? y : std::clamp(y + i, 0, h - 1);
                    const QRgb p = reinterpret_cast<const QRgb *>(in.constScanLine(yy))[xx];
                    c[0] += k[i + r] * qRed(p);
                    c[1] += k[i + r] * qGreen(p);
                    c[2] += k[i + r] * qBlue(p);
                }
                reinterpret_cast<QRgb *>(o.scanLine(y))[x] =
                    qRgb(int(std::lround(c[0])), int(std::lround(c[1])), int(std::lround(c[2])));
            }
    }
    return out;
}

// Everything above the chin outside the head painted luma, with Gaussian noise of spread
// noise: a plain background where the band lies.
QImage plainBackground(const QImage &img, int luma, double noise)
{
    const face::FaceMarks &f = sampleFace();
    QImage out = img.convertToFormat(QImage::Format_RGB32);
    const double cx = f.hana, cy = (f.head + f.ago) / 2.0;
    const double rx = 0.8 * (f.points[16].x() - f.points[0].x()), ry = (f.ago - f.head) / 2.0 + 8;
    QRandomGenerator random(7);
    for (int y = 0; y < std::min(out.height(), f.ago + 1); ++y) {
        auto *row = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const double dx = (x - cx) / rx, dy = (y - cy) / ry;
            if (dx * dx + dy * dy <= 1)
                continue;
            const double u1 = std::max(1e-12, random.generateDouble()), u2 = random.generateDouble();
            const double n = noise * std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
            const int v = std::clamp(int(std::lround(luma + n)), 0, 255);
            row[x] = qRgb(v, v, v);
        }
    }
    return out;
}

QPointF eyeCentre(const FacePoints &p, int first)
{
    QPointF sum;
    for (int i = first; i < first + 6; ++i)
        sum += p[std::size_t(i)];
    return sum / 6;
}

double degrees(double radians)
{
    return radians * 180 / M_PI;
}

// The sample's points turned about the eyes' midpoint so that the eye line lies at roll.
FacePoints rolledTo(double roll)
{
    FacePoints p = sampleFace().points;
    const QPointF left = eyeCentre(p, 36), right = eyeCentre(p, 42);
    const double now = degrees(std::atan2(right.y() - left.y(), right.x() - left.x()));
    const QPointF mid = (left + right) / 2;
    const QTransform t = QTransform().translate(mid.x(), mid.y()).rotate(roll - now).translate(-mid.x(), -mid.y());
    for (QPointF &q : p)
        q = t.map(q);
    return p;
}

// The nose tip moved along the outer eye corners' line to where it says yaw.
FacePoints yawedTo(double yaw)
{
    FacePoints p = sampleFace().points;
    const QPointF left = p[36], axis = p[45] - p[36];
    const double length2 = QPointF::dotProduct(axis, axis);
    const double now = QPointF::dotProduct(p[30] - left, axis) / length2;
    const double wanted = (kNoseDepth * std::tan(yaw * M_PI / 180) + 1) / 2;
    p[30] += axis * (wanted - now);
    return p;
}

// Both eyes given lids at ratio: the upper lid points a third and two thirds along the
// corner line, ratio x width / 2 off it on each side.
FacePoints eyesAt(double ratio)
{
    FacePoints p = sampleFace().points;
    for (int first : {36, 42}) {
        const QPointF a = p[std::size_t(first)], b = p[std::size_t(first + 3)];
        const QPointF along = b - a;
        const double width = std::hypot(along.x(), along.y());
        const QPointF up = QPointF(along.y(), -along.x()) / width * (ratio * width / 2);
        p[std::size_t(first + 1)] = a + along / 3 + up;
        p[std::size_t(first + 2)] = a + along * 2 / 3 + up;
        p[std::size_t(first + 4)] = a + along * 2 / 3 - up;
        p[std::size_t(first + 5)] = a + along / 3 - up;
    }
    return p;
}

// The lower inner lip gap / mouth width away from the upper one.
FacePoints mouthAt(double gap)
{
    FacePoints p = sampleFace().points;
    const double width = std::hypot(p[54].x() - p[48].x(), p[54].y() - p[48].y());
    const std::pair<int, int> pairs[] = {{61, 67}, {62, 66}, {63, 65}};
    for (const auto &[upper, lower] : pairs)
        p[std::size_t(lower)] = p[std::size_t(upper)] + QPointF(0, gap * width);
    return p;
}

} // namespace

class TestChecks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void judgeAtTheEdges_data();
    void judgeAtTheEdges();
    void pictures_data();
    void pictures();
    void detectedOnChangedPictures_data();
    void detectedOnChangedPictures();
    void facePointsAtTheLimits_data();
    void facePointsAtTheLimits();
    void sizeChecksFollowTheDocument();
    void withoutPointsOnlyTheSizes();
    void regionsOffThePhoto();
    void otherPixelFormatsMeasureAlike_data();
    void otherPixelFormatsMeasureAlike();
    void jsonShape();
};

void TestChecks::initTestCase()
{
    QVERIFY2(sampleFace().ago > sampleFace().head, "no face in the sample portrait");
}

void TestChecks::judgeAtTheEdges_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("verdict");
    // Fails below 200, near below 300; the limits themselves are inside.
    QTest::newRow("199.9") << 199.9 << int(Verdict::Fail);
    QTest::newRow("200") << 200.0 << int(Verdict::Near);
    QTest::newRow("299.9") << 299.9 << int(Verdict::Near);
    QTest::newRow("300") << 300.0 << int(Verdict::Ok);
    QTest::newRow("not a number") << std::nan("") << int(Verdict::Fail);
}

void TestChecks::judgeAtTheEdges()
{
    QFETCH(double, value);
    QFETCH(int, verdict);
    QCOMPARE(int(judge(value, CheckLimit{kFailPpi, std::nullopt, kNearPpi, std::nullopt})), verdict);
    // The same limit as a maximum, mirrored.
    QCOMPARE(int(judge(-value, CheckLimit{std::nullopt, -kFailPpi, std::nullopt, -kNearPpi})), verdict);
}

// Pixels changed under the sample's own face points.
void TestChecks::pictures_data()
{
    QTest::addColumn<QImage>("photo");
    QTest::addColumn<double>("scale"); // of the points with the photo
    QTest::addColumn<QString>("check");
    QTest::addColumn<QList<int>>("verdicts"); // any of these

    const QImage s = sample();
    const QList<int> near{int(Verdict::Near)};
    const QList<int> fails{int(Verdict::Fail)};
    const QImage x3 = s.scaled(s.size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const int nose = sampleFace().hana;

    QTest::newRow("as it is: background (the flag)") << s << 1.0 << "background" << fails;
    QTest::newRow("as it is: even light") << s << 1.0 << "even_light" << QList<int>{int(Verdict::Ok)};
    QTest::newRow("as it is: exposure") << s << 1.0 << "exposure" << QList<int>{int(Verdict::Ok)};
    QTest::newRow("as it is: sharpness") << s << 1.0 << "sharpness" << QList<int>{int(Verdict::Ok)};
    QTest::newRow("3x: sharpness") << x3 << 3.0 << "sharpness" << QList<int>{int(Verdict::Ok)};

    QTest::newRow("one side 40 % darker") << darkened(s, nose, 0.6) << 1.0 << "even_light" << fails;
    QTest::newRow("one side 25 % darker: inside") << darkened(s, nose, 0.75) << 1.0 << "even_light" << near;
    QTest::newRow("one side 31 % darker: outside") << darkened(s, nose, 0.69) << 1.0 << "even_light" << fails;

    QTest::newRow("3x blurred 6 px") << blurred(x3, 6) << 3.0 << "sharpness" << fails;
    QTest::newRow("3x blurred 1.7 px: inside") << blurred(x3, 1.7) << 3.0 << "sharpness" << near;
    QTest::newRow("3x blurred 2.2 px: outside") << blurred(x3, 2.2) << 3.0 << "sharpness" << fails;

    // The face's mean luminance is about 183: at 0.35 it lies near 64, at 0.31 near 57.
    QTest::newRow("dimmed to 0.35: inside") << darkened(s, s.width(), 0.35) << 1.0 << "exposure" << near;
    QTest::newRow("dimmed to 0.31: outside") << darkened(s, s.width(), 0.31) << 1.0 << "exposure" << fails;

    // The background replaced behind the person's outline: plain and light.
    for (const auto &[name, colour] : {std::pair{"replaced with white", outline::kWhite},
                                       std::pair{"replaced with light blue", outline::kLightBlue}}) {
        const auto replaced =
            outline::replaceBackground(s, outline::Face{sampleFace().points, double(sampleFace().head), {}}, colour);
        QVERIFY2(replaced.ok(), name);
        QTest::newRow(name) << *replaced << 1.0 << "background" << QList<int>{int(Verdict::Ok)};
    }
    // Luma 230 plain is fine; the mean's limit is 150, the spread's 24.
    QTest::newRow("plain light background")
        << plainBackground(s, 230, 0) << 1.0 << "background" << QList<int>{int(Verdict::Ok)};
    QTest::newRow("plain at 155: inside") << plainBackground(s, 155, 0) << 1.0 << "background" << near;
    QTest::newRow("plain at 145: outside") << plainBackground(s, 145, 0) << 1.0 << "background" << fails;
    QTest::newRow("noise 21: inside") << plainBackground(s, 215, 21) << 1.0 << "background" << near;
    QTest::newRow("noise 27: outside") << plainBackground(s, 215, 27) << 1.0 << "background" << fails;
}

void TestChecks::pictures()
{
    QFETCH(QImage, photo);
    QFETCH(double, scale);
    QFETCH(QString, check);
    QFETCH(QList<int>, verdicts);
    const Check c = named(checksOf(photo, scale), check);
    QCOMPARE(c.name, check);
    QVERIFY2(verdicts.contains(int(c.verdict)), qPrintable(QStringLiteral("%1 = %2 (spread %3): %4")
                                                               .arg(check)
                                                               .arg(c.value)
                                                               .arg(c.spread.value_or(-1))
                                                               .arg(verdictKey(c.verdict))));
}

// The whole road: the face found again on the changed picture.
void TestChecks::detectedOnChangedPictures_data()
{
    QTest::addColumn<QImage>("photo");
    QTest::addColumn<QString>("check");
    QTest::addColumn<int>("verdict");
    const QImage s = sample();
    // The sample's eyes lean about 3 degrees already; 4 more to the same side.
    QTest::newRow("turned 4 degrees") << turned(s, 4) << "roll" << int(Verdict::Fail);
    QTest::newRow("reduced to 300 px") << s.scaled(300, 300, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                       << "resolution_ppi_B" << int(Verdict::Fail);
}

void TestChecks::detectedOnChangedPictures()
{
    QFETCH(QImage, photo);
    QFETCH(QString, check);
    QFETCH(int, verdict);
    const auto detector = face::Detector::load(face::Detector::modelPath());
    QVERIFY(detector);
    const auto found = detector->detect(photo);
    QVERIFY(found);
    const Check c = named(runChecks(photo, marksOf(*found), found->points, Document::General), check);
    QCOMPARE(c.name, check);
    QVERIFY2(int(c.verdict) == verdict, qPrintable(QString::number(c.value)));
}

void TestChecks::facePointsAtTheLimits_data()
{
    QTest::addColumn<QString>("check");
    QTest::addColumn<FacePoints>("points");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<double>("value");
    const int ok = int(Verdict::Ok), near = int(Verdict::Near), fail = int(Verdict::Fail);
    QTest::newRow("roll 0") << "roll" << rolledTo(0) << ok << 0.0;
    QTest::newRow("roll 4.7") << "roll" << rolledTo(4.7) << near << 4.7;
    QTest::newRow("roll 5.3") << "roll" << rolledTo(5.3) << fail << 5.3;
    QTest::newRow("roll -5.3") << "roll" << rolledTo(-5.3) << fail << -5.3;
    QTest::newRow("yaw 0") << "yaw" << yawedTo(0) << ok << 0.0;
    QTest::newRow("yaw 7.7") << "yaw" << yawedTo(7.7) << near << 7.7;
    QTest::newRow("yaw -8.3") << "yaw" << yawedTo(-8.3) << fail << -8.3;
    QTest::newRow("eyes 0.3") << "eyes_open" << eyesAt(0.3) << ok << 0.3;
    QTest::newRow("eyes 0.16") << "eyes_open" << eyesAt(0.16) << near << 0.16;
    QTest::newRow("eyes 0.14") << "eyes_open" << eyesAt(0.14) << fail << 0.14;
    QTest::newRow("mouth shut") << "mouth_closed" << mouthAt(0) << ok << 0.0;
    QTest::newRow("mouth 0.11") << "mouth_closed" << mouthAt(0.11) << near << 0.11;
    QTest::newRow("mouth 0.13") << "mouth_closed" << mouthAt(0.13) << fail << 0.13;
}

void TestChecks::facePointsAtTheLimits()
{
    QFETCH(QString, check);
    QFETCH(FacePoints, points);
    QFETCH(int, verdict);
    QFETCH(double, value);
    const Check c = named(runChecks(sample(), marksOf(sampleFace()), points, Document::General), check);
    QCOMPARE(c.name, check);
    QVERIFY2(std::abs(c.value - value) < 1e-6, qPrintable(QString::number(c.value)));
    QCOMPARE(int(c.verdict), verdict);
}

// The size checks of the sample under each document, and its resolution at the limits.
void TestChecks::sizeChecksFollowTheDocument()
{
    const HeadMarks m = marksOf(sampleFace());
    const QImage s = sample();
    const std::vector<Check> general = runChecks(s, m, std::nullopt, Document::General);
    const std::vector<Check> passport = runChecks(s, m, std::nullopt, Document::Passport);
    // General cuts B to a head of about 27 mm and judges no size by a rule.
    QVERIFY(!named(general, QStringLiteral("head_mm_B")).limit);
    QVERIFY(named(general, QStringLiteral("head_mm_B")).value < 30);
    QCOMPARE(named(general, QStringLiteral("head_mm_B")).verdict, Verdict::Ok);
    // The passport cut puts it at 34 mm with 4 mm above, within the rule.
    const Check head = named(passport, QStringLiteral("head_mm_B"));
    QVERIFY2(std::abs(head.value - 34) < 0.5, qPrintable(QString::number(head.value)));
    QCOMPARE(head.verdict, Verdict::Ok);
    QCOMPARE(head.limit->min.value(), 32.0);
    QCOMPARE(head.limit->max.value(), 36.0);
    const Check margin = named(passport, QStringLiteral("margin_mm_B"));
    QVERIFY2(std::abs(margin.value - 4) < 0.5, qPrintable(QString::number(margin.value)));
    // The head top is 15 px from the photo's top edge: white fills the rest, and says so.
    QVERIFY2(margin.note.contains(QStringLiteral("上")), qPrintable(margin.note));
    QCOMPARE(margin.verdict, Verdict::Near);
    // The other sizes are cut as before.
    for (const char *name : {"head_mm_A", "head_mm_C", "margin_mm_E", "resolution_ppi_D"})
        QCOMPARE(named(passport, QLatin1String(name)).value, named(general, QLatin1String(name)).value);

    // Resolution: the sample scaled so that B prints at 200 and 300 ppi, 4 % either way.
    const double ppi = named(general, QStringLiteral("resolution_ppi_B")).value;
    for (const auto &[target, below, above] :
         {std::tuple{kFailPpi, Verdict::Fail, Verdict::Near}, std::tuple{kNearPpi, Verdict::Near, Verdict::Ok}}) {
        for (const double f : {0.96, 1.04}) {
            const double scale = target / ppi * f;
            const QSize size = (QSizeF(s.size()) * scale).toSize();
            const std::vector<Check> c =
                runChecks(QImage(size, QImage::Format_RGB32), HeadMarks{m.head * scale, m.nose * scale, m.chin * scale},
                          std::nullopt, Document::General);
            QCOMPARE(named(c, QStringLiteral("resolution_ppi_B")).verdict, f < 1 ? below : above);
        }
    }
}

void TestChecks::withoutPointsOnlyTheSizes()
{
    const std::vector<Check> sizes = runChecks(sample(), marksOf(sampleFace()), std::nullopt, Document::General);
    QCOMPARE(sizes.size(), std::size_t(15));
    QCOMPARE(sizes.front().name, QStringLiteral("head_mm_A"));
    QCOMPARE(sizes.back().name, QStringLiteral("resolution_ppi_E"));
    // Points without marks: the face's checks but the background, whose band needs the head top.
    const std::vector<Check> face = runChecks(sample(), std::nullopt, sampleFace().points, Document::General);
    QStringList names;
    for (const Check &c : face)
        names << c.name;
    QCOMPARE(names, (QStringList{"roll", "yaw", "eyes_open", "mouth_closed", "even_light", "exposure", "sharpness"}));
    // A chin above the head top: every size check fails.
    for (const Check &c : runChecks(sample(), HeadMarks{100, 200, 50}, std::nullopt, Document::Passport))
        QCOMPARE(c.verdict, Verdict::Fail);
}

// A face whose regions lie off the photo is not measured, and says so; nothing is read
// outside the pixels.
void TestChecks::regionsOffThePhoto()
{
    FacePoints p = sampleFace().points;
    for (QPointF &q : p)
        q += QPointF(5000, 5000);
    const HeadMarks m{5015, 5224, 5179};
    for (const Check &c : runChecks(sample(), m, p, Document::General)) {
        if (c.name == u"even_light" || c.name == u"exposure" || c.name == u"sharpness" || c.name == u"background") {
            QVERIFY2(!c.measured, qPrintable(c.name));
            QCOMPARE(c.verdict, Verdict::Near);
            QVERIFY(!c.note.isEmpty());
        }
    }
}

void TestChecks::otherPixelFormatsMeasureAlike_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("RGB888") << int(QImage::Format_RGB888);
    QTest::newRow("ARGB32 premultiplied") << int(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("RGBA64") << int(QImage::Format_RGBA64);
}

// Photos in other pixel formats are read through converted copies of the regions: the
// same values as from the 32-bit pixels.
void TestChecks::otherPixelFormatsMeasureAlike()
{
    QFETCH(int, format);
    const QImage s = sample();
    const std::vector<Check> expected = checksOf(s);
    const std::vector<Check> got = checksOf(s.convertToFormat(QImage::Format(format)));
    QCOMPARE(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        QCOMPARE(got[i].name, expected[i].name);
        QVERIFY2(std::abs(got[i].value - expected[i].value) < 1e-9, qPrintable(got[i].name));
        QCOMPARE(got[i].spread.value_or(-1), expected[i].spread.value_or(-1));
    }
}

void TestChecks::jsonShape()
{
    const std::vector<Check> checks = checksOf(sample());
    const QByteArray json = checksJson(checks);
    QVERIFY(!json.contains('\n'));
    QJsonParseError error;
    const QJsonArray list = QJsonDocument::fromJson(json, &error).object().value(QStringLiteral("checks")).toArray();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(list.size(), qsizetype(checks.size()));
    QStringList names;
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        names << o.value(QStringLiteral("name")).toString();
        QVERIFY(QStringList({"ok", "near", "fail"}).contains(o.value(QStringLiteral("verdict")).toString()));
        QVERIFY(o.contains(QStringLiteral("value")) && o.contains(QStringLiteral("limit")));
    }
    QStringList expected;
    for (const char *kind : {"head_mm_", "margin_mm_", "resolution_ppi_"})
        for (const char code : {'A', 'B', 'C', 'D', 'E'})
            expected << QLatin1String(kind) + QLatin1Char(code);
    expected << "roll"
             << "yaw"
             << "eyes_open"
             << "mouth_closed"
             << "even_light"
             << "exposure"
             << "sharpness"
             << "background";
    QCOMPARE(names, expected);
    // No rule in General: no limit; the resolution's is [200, null]; the background has its spread.
    const QJsonObject headA = list.at(0).toObject();
    QVERIFY(headA.value(QStringLiteral("limit")).isNull());
    QCOMPARE(list.at(10).toObject().value(QStringLiteral("limit")).toArray(), (QJsonArray{200, QJsonValue()}));
    const QJsonObject background = list.last().toObject();
    QVERIFY(background.value(QStringLiteral("spread")).toDouble() > kBackgroundFailSpread);
    QCOMPARE(background.value(QStringLiteral("verdict")).toString(), QStringLiteral("fail"));
}

QTEST_GUILESS_MAIN(TestChecks)
#include "test_checks.moc"
