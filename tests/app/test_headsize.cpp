// Head size and margin in millimetres from the stored landmarks, the rule verdict and
// the warnings, against values worked out by hand.
#include "app/headsize.h"
#include "app/settings.h"
#include "imaging/effects.h"

#include "testenvironment.h"

#include <QColor>
#include <QImage>
#include <QTest>

#include <cmath>

using namespace pictra;

class TestHeadSize : public QObject
{
    Q_OBJECT

private slots:
    void samplePortrait_data();
    void samplePortrait();
    void passportTrim_data();
    void passportTrim();
    void documentChoiceIsStored();
    void ruleVerdictAtTheTolerance_data();
    void ruleVerdictAtTheTolerance();
    void overrunSides_data();
    void overrunSides();
    void turnedAreaIsWhereThePhotoLies_data();
    void turnedAreaIsWhereThePhotoLies();
    void whiteCanvasOfATurnCounts();
    void photoAreaStoredForItsImage();
    void chinAtOrAboveHeadHasNoReadout();
    void landmarksFromTheStore();
    void lineNamesTheRuleAndTheWarnings();
};

void TestHeadSize::samplePortrait_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<double>("headMm");
    QTest::addColumn<double>("marginMm");
    QTest::addColumn<double>("ppi");
    QTest::addColumn<double>("topWhiteMm");

    // The sample portrait (512 x 512) marked at head 15, nose 225, chin 178: face 163 px.
    // A: top margin 17.93 -> top -3, bottom 223.64 -> 224, crop 227 px for 50 mm:
    //    head 163 x 50 / 227 = 35.90, margin 18 x 50 / 227 = 3.96, 227 / (50 / 25.4) = 115.3 ppi,
    //    3 px white above = 0.66 mm.
    QTest::newRow("A") << 0 << 35.903 << 3.965 << 115.32 << 0.661;
    // B: top -27.217 -> -27, bottom 244.341 -> 244, crop 271 px for 45 mm:
    //    head 163 x 45 / 271 = 27.07, margin 42 x 45 / 271 = 6.97, 152.96 ppi, 27 px = 4.48 mm.
    QTest::newRow("B") << 1 << 27.066 << 6.974 << 152.96 << 4.483;
    // E: top 15 - 15.485 = -0.485 -> 0, bottom 178 + 53.79 = 231.79 -> 232, crop 232 px for
    //    30 mm: head 21.08, margin 15 x 30 / 232 = 1.94, 196.43 ppi, nothing white.
    QTest::newRow("E") << 4 << 21.078 << 1.940 << 196.43 << 0.0;
}

void TestHeadSize::samplePortrait()
{
    QFETCH(int, index);
    QFETCH(double, headMm);
    QFETCH(double, marginMm);
    QFETCH(double, ppi);
    QFETCH(double, topWhiteMm);
    const auto all = headReadouts({15, 225, 178}, QSize(512, 512), Document::General);
    const HeadReadout &r = all[std::size_t(index)];
    QVERIFY(r.valid);
    QCOMPARE(r.code, kSizes[index].code);
    QVERIFY2(std::abs(r.headMm - headMm) < 0.001, qPrintable(QString::number(r.headMm)));
    QVERIFY2(std::abs(r.marginMm - marginMm) < 0.001, qPrintable(QString::number(r.marginMm)));
    QVERIFY2(std::abs(r.ppi - ppi) < 0.01, qPrintable(QString::number(r.ppi)));
    QVERIFY(r.lowResolution()); // all three below 200 ppi
    if (topWhiteMm == 0) {
        QVERIFY(r.overruns.empty());
    } else {
        QCOMPARE(r.overruns.size(), std::size_t(1));
        QCOMPARE(r.overruns[0].side, Side::Top);
        QVERIFY2(std::abs(r.overruns[0].mm - topWhiteMm) < 0.001, qPrintable(QString::number(r.overruns[0].mm)));
    }
    // No size has a rule for the general document.
    QVERIFY(!r.rule);
    // Judged by the passport rule, the fixed proportions give a 27 mm head, outside 34 +-2.
    if (index == 1) {
        const HeadReadout p =
            headReadout(kSizes[1], imaging::kSizeTrims[1], {15, 225, 178}, QSize(512, 512), Document::Passport);
        QVERIFY(p.rule);
        QVERIFY(!p.headWithin && !p.marginWithin);
    }
}

void TestHeadSize::passportTrim_data()
{
    QTest::addColumn<double>("head");
    QTest::addColumn<double>("nose");
    QTest::addColumn<double>("chin");
    // Faces small and large, near the top edge, off centre; odd heights round the crop.
    QTest::newRow("sample marks") << 15.0 << 225.0 << 178.0;
    QTest::newRow("large face") << 400.0 << 1500.0 << 2911.0;
    QTest::newRow("small face") << 51.0 << 77.0 << 120.0;
    QTest::newRow("head at the top") << 0.0 << 300.0 << 333.0;
}

// The passport cut of 4.5 x 3.5 puts the head at 34 mm and 4 mm below the top, centred on
// the nose line, so the readout reads within the rule; the other sizes keep their cut.
void TestHeadSize::passportTrim()
{
    QFETCH(double, head);
    QFETCH(double, nose);
    QFETCH(double, chin);
    const HeadMarks marks{head, nose, chin};
    const auto passport = headReadouts(marks, QSize(), Document::Passport);
    const auto general = headReadouts(marks, QSize(), Document::General);
    const HeadReadout &b = passport[1];
    QVERIFY(b.valid);
    QVERIFY(b.rule);
    QVERIFY2(std::abs(b.headMm - 34) < 0.5, qPrintable(QString::number(b.headMm)));
    QVERIFY2(std::abs(b.marginMm - 4) < 0.5, qPrintable(QString::number(b.marginMm)));
    QVERIFY(b.headWithin && b.marginWithin);
    QVERIFY(readoutLine(b).contains(QStringLiteral("範囲内")));
    const imaging::CropRect crop = imaging::cropRectangle(sizeTrim(1, Document::Passport), head, nose, chin);
    QVERIFY(std::abs((crop.left + crop.right) / 2.0 - nose) <= 0.5);
    // Its shape stays 35 : 45 to the rounding of the corners.
    QVERIFY(std::abs(double(crop.right - crop.left) / (crop.bottom - crop.top) - 0.77778)
            < 2.0 / (crop.bottom - crop.top));
    for (std::size_t i : {0u, 2u, 3u, 4u}) {
        QCOMPARE(passport[i].headMm, general[i].headMm);
        QCOMPARE(passport[i].marginMm, general[i].marginMm);
        QVERIFY(!passport[i].rule);
    }
}

// The choice is kept under a key of its own; the photo's keys do not change.
void TestHeadSize::documentChoiceIsStored()
{
    test::TestEnvironment env;
    QCOMPARE(storedDocument(), Document::General);
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("head"), QStringLiteral("15")));
    QVERIFY(storeDocument(Document::Passport));
    QCOMPARE(storedDocument(), Document::Passport);
    QCOMPARE(read_setting(kSectionOptions, kDocumentKey), QStringLiteral("passport"));
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("head")), QStringLiteral("15"));
    QCOMPARE(read_setting(kSectionAlbum, kDocumentKey), kNotSet);
    // A text that names no document reads as the general one.
    QVERIFY(write_setting(kSectionOptions, kDocumentKey, QStringLiteral("Passport")));
    QCOMPARE(storedDocument(), Document::General);
    QCOMPARE(documentOfKey(QStringLiteral("general")), std::optional<Document>(Document::General));
    QVERIFY(!documentOfKey(QString()));
}

void TestHeadSize::ruleVerdictAtTheTolerance_data()
{
    QTest::addColumn<double>("chin");
    QTest::addColumn<double>("marginPx");
    QTest::addColumn<bool>("headWithin");
    QTest::addColumn<bool>("marginWithin");
    // Constants that make the crop 450 px high for the 45 mm photo, 10 px a mm, with the
    // head top at y 100: the head is chin - 100 px, the margin marginPx.
    QTest::newRow("34 mm, 4 mm") << 440.0 << 40.0 << true << true;
    QTest::newRow("36 mm, 2 mm") << 460.0 << 20.0 << true << true;
    QTest::newRow("32 mm, 6 mm") << 420.0 << 60.0 << true << true;
    QTest::newRow("36.1 mm") << 461.0 << 40.0 << false << true;
    QTest::newRow("31.9 mm") << 419.0 << 40.0 << false << true;
    QTest::newRow("margin 1.9 mm") << 440.0 << 19.0 << true << false;
    QTest::newRow("margin 6.1 mm") << 440.0 << 61.0 << true << false;
}

void TestHeadSize::ruleVerdictAtTheTolerance()
{
    QFETCH(double, chin);
    QFETCH(double, marginPx);
    QFETCH(bool, headWithin);
    QFETCH(bool, marginWithin);
    const double face = chin - 100;
    const double top = marginPx / face;
    const imaging::TrimConstants k{u'B', top, 450.0 / face - 1 - top, 0.77778};
    const HeadReadout r = headReadout(kSizes[1], k, {100, 300, chin}, QSize(), Document::Passport);
    QVERIFY(r.rule);
    QCOMPARE(QString::fromUtf16(r.rule->name), QStringLiteral("パスポート"));
    QVERIFY2(std::abs(r.headMm - face / 10) < 1e-9, qPrintable(QString::number(r.headMm)));
    QVERIFY2(std::abs(r.marginMm - marginPx / 10) < 1e-9, qPrintable(QString::number(r.marginMm)));
    QCOMPARE(r.headWithin, headWithin);
    QCOMPARE(r.marginWithin, marginWithin);
    QVERIFY(r.overruns.empty()); // no photo size: no check
}

void TestHeadSize::overrunSides_data()
{
    QTest::addColumn<QSize>("photo");
    QTest::addColumn<double>("nose");
    QTest::addColumn<QList<int>>("sides");
    // Size A at head 100, chin 400: crop x 42..458 (nose 250), y 67..484.
    QTest::newRow("inside") << QSize(500, 500) << 250.0 << QList<int>{};
    QTest::newRow("bottom and right") << QSize(450, 480) << 250.0 << QList<int>{int(Side::Bottom), int(Side::Right)};
    QTest::newRow("left") << QSize(1000, 1000) << 100.0 << QList<int>{int(Side::Left)};
}

void TestHeadSize::overrunSides()
{
    QFETCH(QSize, photo);
    QFETCH(double, nose);
    QFETCH(QList<int>, sides);
    const HeadReadout r = headReadout(kSizes[0], imaging::kSizeTrims[0], {100, nose, 400}, photo, Document::General);
    QList<int> got;
    for (const Overrun &o : r.overruns)
        got << int(o.side);
    QCOMPARE(got, sides);
    if (sides == QList<int>{int(Side::Bottom), int(Side::Right)}) {
        // 4 px of 417 below at 50 mm; 8 px of 416 to the right at 50 mm.
        QVERIFY(std::abs(r.overruns[0].mm - 4 * 50.0 / 417) < 1e-9);
        QVERIFY(std::abs(r.overruns[1].mm - 8 * 50.0 / 416) < 1e-9);
    }
}

void TestHeadSize::turnedAreaIsWhereThePhotoLies_data()
{
    QTest::addColumn<QSize>("photo");
    QTest::addColumn<int>("hundredths");
    QTest::newRow("10 degrees") << QSize(200, 120) << 1000;
    QTest::newRow("-33.5 degrees") << QSize(120, 200) << -3350;
    QTest::newRow("170 degrees") << QSize(150, 90) << 17000;
}

// The outline follows the turn exactly as the turn moves the pixels: photo inside it,
// white canvas outside.
void TestHeadSize::turnedAreaIsWhereThePhotoLies()
{
    QFETCH(QSize, photo);
    QFETCH(int, hundredths);
    QImage black(photo, QImage::Format_RGB32);
    black.fill(Qt::black);
    const auto turned = imaging::rotate(black, hundredths, imaging::kWhite);
    QVERIFY(turned);
    const PhotoArea area = PhotoArea(photo).turned(hundredths, turned->size());
    QCOMPARE(area.outline.size(), 4);
    const QPointF centre = area.outline.boundingRect().center();
    for (const QPointF &corner : area.outline) {
        const QPointF towards = (centre - corner) / std::hypot(centre.x() - corner.x(), centre.y() - corner.y());
        const QPoint inside = (corner + towards * 4).toPoint();
        QCOMPARE(QColor(turned->pixel(inside)).lightness(), 0);
        // Beside the corner, outside the photo: the canvas's white.
        for (const QPointF &side : {QPointF(-towards.y(), towards.x()), QPointF(towards.y(), -towards.x())}) {
            const QPoint beside = (corner + side * 3 - towards * 3).toPoint();
            if (turned->rect().contains(beside) && !area.outline.containsPoint(beside, Qt::OddEvenFill))
                QCOMPARE(QColor(turned->pixel(beside)).lightness(), 255);
        }
    }
}

// A crop inside the turned image that reaches its white corners is warned of, as a crop
// off the photo is; the same crop on the photo unturned is not.
void TestHeadSize::whiteCanvasOfATurnCounts()
{
    // Size A at head 100, chin 400, nose 250: crop x 42..458, y 67..484.
    const HeadMarks marks{100, 250, 400};
    const QSize photo(1000, 1000);
    const QImage grey(photo, QImage::Format_RGB32);
    const auto turned = imaging::rotate(grey, 1000, imaging::kWhite);
    QVERIFY(turned);
    const PhotoArea area = PhotoArea(photo).turned(1000, turned->size());
    QVERIFY(turned->width() > 1100);
    const HeadReadout plain = headReadout(kSizes[0], imaging::kSizeTrims[0], marks, photo, Document::General);
    QVERIFY(plain.overruns.empty());
    // The canvas alone counts nothing: the crop lies on it.
    const HeadReadout canvas =
        headReadout(kSizes[0], imaging::kSizeTrims[0], marks, PhotoArea(turned->size()), Document::General);
    QVERIFY(canvas.overruns.empty());
    const HeadReadout white = headReadout(kSizes[0], imaging::kSizeTrims[0], marks, area, Document::General);
    QVERIFY(!white.overruns.empty());
    for (const Overrun &o : white.overruns)
        QVERIFY(o.mm > 0 && o.mm <= 50);
    // Moved to the middle of the turned photo, it is clear of the white.
    const double shift = turned->width() / 2.0 - 250;
    const HeadReadout middle = headReadout(kSizes[0], imaging::kSizeTrims[0], {100 + shift, 250 + shift, 400 + shift},
                                           area, Document::General);
    QVERIFY(middle.overruns.empty());
}

void TestHeadSize::photoAreaStoredForItsImage()
{
    test::TestEnvironment env;
    const PhotoArea area = PhotoArea(QSize(300, 200)).turned(450, QSize(313, 223));
    QVERIFY(storePhotoArea(QStringLiteral("/w/p.jpg"), area));
    const PhotoArea back = storedPhotoArea(QStringLiteral("/w/p.jpg"), QSize(313, 223));
    QCOMPARE(back.outline.size(), 4);
    for (int i = 0; i < 4; ++i)
        QVERIFY((back.outline[i] - area.outline[i]).manhattanLength() < 0.01);
    // For another image (it was written since), or none stored: the whole image.
    QVERIFY(storedPhotoArea(QStringLiteral("/w/p.jpg"), QSize(300, 200)).outline.isEmpty());
    QVERIFY(storedPhotoArea(QStringLiteral("/w/other.jpg"), QSize(313, 223)).outline.isEmpty());
    QVERIFY(write_setting(QStringLiteral("album_area"), QStringLiteral("/w/p.jpg"), QStringLiteral("313 223 1 x")));
    QVERIFY(storedPhotoArea(QStringLiteral("/w/p.jpg"), QSize(313, 223)).outline.isEmpty());
}

void TestHeadSize::chinAtOrAboveHeadHasNoReadout()
{
    for (double chin : {100.0, 50.0}) {
        const HeadReadout r =
            headReadout(kSizes[1], imaging::kSizeTrims[1], {100, 250, chin}, QSize(500, 500), Document::General);
        QVERIFY(!r.valid);
        QVERIFY(!r.lowResolution());
        QVERIFY(readoutLine(r).contains(QStringLiteral("目印の位置が正しくありません")));
    }
}

void TestHeadSize::landmarksFromTheStore()
{
    test::TestEnvironment env;
    QVERIFY(!headMarksOf(PhotoSession::read().landmarks));
    QCOMPARE(readoutText(headMarksOf(PhotoSession::read().landmarks), QSize(), Document::General),
             QStringLiteral("顔の目印が保存されていません"));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("head"), QStringLiteral("15")));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("hana"), QStringLiteral("225")));
    QVERIFY(!headMarksOf(PhotoSession::read().landmarks)); // the chin is still missing
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("ago"), QStringLiteral("x")));
    QVERIFY(!headMarksOf(PhotoSession::read().landmarks));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("ago"), QStringLiteral("-178")));
    const auto marks = headMarksOf(PhotoSession::read().landmarks);
    QVERIFY(marks);
    QCOMPARE(marks->head, 15.0);
    QCOMPARE(marks->nose, 225.0);
    QCOMPARE(marks->chin, -178.0);
}

void TestHeadSize::lineNamesTheRuleAndTheWarnings()
{
    // Today's trimming judged by the passport rule.
    auto all = headReadouts({15, 225, 178}, QSize(512, 512), Document::General);
    all[1] = headReadout(kSizes[1], imaging::kSizeTrims[1], {15, 225, 178}, QSize(512, 512), Document::Passport);
    QCOMPARE(readoutLine(all[1]),
             QStringLiteral("４．５＊３．５  頭 27.1 mm  頭上 7.0 mm  パスポート 34±2/4±2 mm: 範囲外"
                            "  ⚠ 152 ppi (200 ppi 未満)  ⚠ 上 4.5 mm 白"));
    // Sizes without a rule say nothing about one.
    QVERIFY(!readoutLine(all[2]).contains(QStringLiteral("パスポート")));
    QCOMPARE(readoutText(std::optional<HeadMarks>(HeadMarks{15, 225, 178}), QSize(512, 512), Document::General)
                 .split(u'\n')
                 .size(),
             5);
    // Without a chosen document no size has a rule.
    QVERIFY(!readoutText(HeadMarks{15, 225, 178}, QSize(512, 512), Document::General).contains(u"パスポート"));
}

QTEST_MAIN(TestHeadSize)
#include "test_headsize.moc"
