// Convenience-store sheets: layout, the JPEG as written (size, resolution fields, colour
// space, quality) and every frame measured on the decoded image.
#include "pdfsheet.h"

#include "app/paths.h"
#include "print/storesheet.h"

#include "testenvironment.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cmath>

using namespace pictra;
using namespace pictra::print;

// QTest keeps column values in QVariant form, so the element type of the rects column must be a
// known metatype.
Q_DECLARE_METATYPE(QList<pictra::imaging::PageRect>)

namespace {

// One flat colour per size code, A..E.
const std::array<QRgb, 5> kColours = {qRgb(200, 60, 60), qRgb(60, 160, 60), qRgb(60, 90, 200), qRgb(200, 170, 40),
                                      qRgb(150, 60, 170)};

std::array<QImage, 5> flatImages()
{
    // Image i is filled with colour i, so a copy's colour on the finished sheet tells which size
    // code it came from.
    std::array<QImage, 5> images;
    for (std::size_t i = 0; i < images.size(); ++i)
        images[i] = test::flatPhoto(kColours[i], 120, 150);
    return images;
}

// What the JPEG says about itself, read straight from its segments.
struct JpegFacts
{
    int jfifUnit = -1;
    int jfifX = 0;
    int jfifY = 0;
    double exifX = 0;
    double exifY = 0;
    int exifUnit = 0;
    int exifColourSpace = 0;
    QByteArray icc;
    int firstQuant[2] = {0, 0}; // the first two entries of table 0, in zigzag order
};

quint16 be16(const uchar *p)
{
    return qFromBigEndian<quint16>(p);
}

// A TIFF entry's value: SHORT in place, RATIONAL at its offset, LONG as given.
struct TiffReader
{
    // Start of the TIFF block. Offsets stored inside the block count from here, not from the start
    // of the file or segment.
    const uchar *tiff;
    qsizetype size;
    bool little;
    quint16 u16(qsizetype at) const
    {
        return little ? qFromLittleEndian<quint16>(tiff + at) : qFromBigEndian<quint16>(tiff + at);
    }
    quint32 u32(qsizetype at) const
    {
        return little ? qFromLittleEndian<quint32>(tiff + at) : qFromBigEndian<quint32>(tiff + at);
    }
    // Calls found(tag, type, entry offset) for each entry of the IFD at offset.
    template <typename F>
    void entries(quint32 offset, F found) const
    {
        if (offset + 2 > quint64(size))
            return;
        const int count = u16(offset);
        // Entries are 12 bytes each and follow the 2-byte count, so entry 1 starts at offset + 14.
        // The loop stops early when the next entry would run past the block, whatever the count
        // says.
        for (int i = 0; i < count && offset + 2 + (i + 1) * 12 <= quint64(size); ++i) {
            const qsizetype e = offset + 2 + i * 12;
            found(u16(e), u16(e + 2), e);
        }
    }
};

JpegFacts readJpeg(const QByteArray &file)
{
    JpegFacts f;
    const auto *p = reinterpret_cast<const uchar *>(file.constData());
    // Start after the two-byte start-of-image marker. From there each segment is 0xff, a marker
    // byte and a big-endian length.
    qsizetype at = 2;
    while (at + 4 <= file.size() && p[at] == 0xff) {
        const int marker = p[at + 1];
        const int length = be16(p + at + 2);
        const uchar *body = p + at + 4;
        // The stored length counts its own two bytes but not the marker, so a length of 16 leaves
        // 14 body bytes.
        const qsizetype bodySize = length - 2;
        if (marker == 0xe0 && bodySize >= 12 && std::memcmp(body, "JFIF\0", 5) == 0) {
            // The identifier takes five bytes and the version two, which puts the unit at 7 and
            // the two densities at 8 and 10.
            f.jfifUnit = body[7];
            f.jfifX = be16(body + 8);
            f.jfifY = be16(body + 10);
        } else if (marker == 0xe1 && bodySize > 14 && std::memcmp(body, "Exif\0\0", 6) == 0) {
            const TiffReader t{body + 6, bodySize - 6, body[6] == 'I'};
            const auto rational = [&](qsizetype e) {
                // A rational is too long for the entry's four-byte value field, so that field
                // holds the offset of a numerator and denominator pair. An offset outside the
                // block gives 0, which then fails the comparison with the dpi.
                const quint32 o = t.u32(e + 8);
                return o + 8 <= quint64(t.size) ? double(t.u32(o)) / double(t.u32(o + 4)) : 0.0;
            };
            t.entries(t.u32(4), [&](int tag, int, qsizetype e) {
                if (tag == 0x011a)
                    f.exifX = rational(e);
                else if (tag == 0x011b)
                    f.exifY = rational(e);
                else if (tag == 0x0128)
                    f.exifUnit = t.u16(e + 8);
                else if (tag == 0x8769)
                    t.entries(t.u32(e + 8), [&](int sub, int, qsizetype se) {
                        // The colour space is not in the first directory but in the Exif directory
                        // that tag 0x8769 points to, hence the nested walk.
                        if (sub == 0xa001)
                            f.exifColourSpace = t.u16(se + 8);
                    });
            });
        } else if (marker == 0xe2 && bodySize > 14 && std::memcmp(body, "ICC_PROFILE\0", 12) == 0) {
            // Twelve signature bytes are followed by a chunk number and a chunk count, so profile
            // data begins at 14. Chunks are joined in file order.
            f.icc.append(reinterpret_cast<const char *>(body + 14), bodySize - 14);
        } else if (marker == 0xdb && bodySize >= 65 && (body[0] & 0x0f) == 0) {
            // The low half of body[0] is the table number, and 65 bytes are that byte plus 64
            // one-byte entries.
            f.firstQuant[0] = body[1];
            f.firstQuant[1] = body[2];
        } else if (marker == 0xda) {
            // Compressed image data follows the scan header and has no length to step over, so the
            // walk ends here.
            break;
        }
        at += 2 + length;
    }
    return f;
}

using pictra::test::readAll;

PageRect r(int l, int t, int rr, int b)
{
    return {l, t, rr, b};
}

} // namespace

// QTest calls the slots in the order declared and runs a test once for each row that its _data
// slot adds.
class TestStoreSheet : public QObject
{
    Q_OBJECT

private slots:
    void exportedSheet_data();
    void exportedSheet();
    void scaleBarAndCutMarks_data();
    void scaleBarAndCutMarks();
    void mixThatDoesNotFitFails_data();
    void mixThatDoesNotFitFails();
    void copiesText_data();
    void copiesText();
    void missingFolderWritesNothing();
};

void TestStoreSheet::exportedSheet_data()
{
    QTest::addColumn<QString>("paper");
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QString>("copies");
    // Sizes are whole pixels nearest to the paper's size: 89 mm at 300 dpi is 1051.2, giving 1051,
    // and 178 mm at 350 dpi is 2452.8, giving 2453.
    QTest::addColumn<QSize>("pixels");
    // Expected copies in print order (0.1 mm from the paper's corner) and their sizes A..E.
    QTest::addColumn<QList<PageRect>>("rects");
    // Each entry is an index into kColours and belongs to the rectangle at the same position in
    // rects.
    QTest::addColumn<QList<int>>("sizes");

    // L, safe width 79 mm: two 3.5 cm wide side by side (centred: 9.5 mm from the left),
    // then a line of three 2.5 cm wide (7 mm) and a fourth left-aligned below.
    const QList<PageRect> mixL = {r(95, 50, 445, 500),   r(445, 50, 795, 500),  r(70, 560, 320, 860),
                                  r(320, 560, 570, 860), r(570, 560, 820, 860), r(70, 860, 320, 1160)};
    // Copies of one size share their edges, while a change of size leaves 6 mm, as from 500 to 560
    // here and from 680 to 740 within a line on 2L.
    const QList<int> mixLSizes = {1, 1, 4, 4, 4, 4};
    QTest::newRow("L 300 dpi, 2 x B + 4 x E") << "L" << 300 << "B=2,E=4" << QSize(1051, 1500) << mixL << mixLSizes;
    // The text names E first, yet the rectangles are the same as in the row above: the order of
    // the request must not change the layout.
    QTest::newRow("L 350 dpi, 2 x B + 4 x E") << "L" << 350 << "E=4,B=2" << QSize(1226, 1750) << mixL << mixLSizes;
    // 2L, safe width 117 mm: A and B on one line (91 mm, centred), C, D and E on the next.
    QTest::newRow("2L 300 dpi, one of each")
        << "2L" << 300 << "A=1,B=1,C=1,D=1,E=1" << QSize(1500, 2102)
        << QList<PageRect>{r(180, 50, 680, 550), r(740, 50, 1090, 500), r(175, 610, 475, 1010), r(535, 610, 785, 960),
                           r(845, 610, 1095, 910)}
        << QList<int>{0, 1, 2, 3, 4};
    // Three copies of 35 mm make 105 mm, which centred on 127 mm starts at 11 mm. The second line
    // begins at 500, right on the first line's lower edge.
    QTest::newRow("2L 350 dpi, 6 x B") << "2L" << 350 << "B=6" << QSize(1750, 2453)
                                       << QList<PageRect>{r(110, 50, 460, 500),  r(460, 50, 810, 500),
                                                          r(810, 50, 1160, 500), r(110, 500, 460, 950),
                                                          r(460, 500, 810, 950), r(810, 500, 1160, 950)}
                                       << QList<int>{1, 1, 1, 1, 1, 1};
}

void TestStoreSheet::exportedSheet()
{
    QFETCH(QString, paper);
    QFETCH(int, dpi);
    QFETCH(QString, copies);
    QFETCH(QSize, pixels);
    QFETCH(QList<PageRect>, rects);
    QFETCH(QList<int>, sizes);

    QString error;
    const auto counts = parseCopies(copies, &error);
    QVERIFY2(counts, qPrintable(error));
    const StorePaper *p = storePaper(paper);
    QVERIFY(p);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sheet.jpg"));
    const auto images = flatImages();
    auto written = exportStoreSheet(*p, dpi, *counts, images, path);
    // The message may be evaluated even when the check passes, so failure() is asked for only when
    // there is one.
    QVERIFY2(written, qPrintable(written ? QString() : written.failure().reason));

    const QByteArray bytes = readAll(path);
    const JpegFacts facts = readJpeg(bytes);
    QCOMPARE(facts.jfifUnit, 1); // dots per inch
    QCOMPARE(facts.jfifX, dpi);
    QCOMPARE(facts.jfifY, dpi);
    QCOMPARE(facts.exifX, double(dpi));
    QCOMPARE(facts.exifY, double(dpi));
    QCOMPARE(facts.exifUnit, 2); // inches
    QCOMPARE(facts.exifColourSpace, 1); // sRGB
    QCOMPARE(QColorSpace::fromIccProfile(facts.icc), QColorSpace(QColorSpace::SRgb));
    // Quality 95 scales the standard luminance table (16, 11, ...) to 2, 1.
    QCOMPARE(facts.firstQuant[0], 2);
    // With libjpeg's formula quality 95 gives a scale of 10: (16 * 10 + 50) / 100 is 2 and (11 *
    // 10 + 50) / 100 is 1 in whole numbers.
    QCOMPARE(facts.firstQuant[1], 1);

    QImage decoded = QImage::fromData(bytes, "JPEG").convertToFormat(QImage::Format_RGB32);
    QCOMPARE(decoded.size(), pixels);

    // The layout is computed again from the same input just to learn where the cut marks are. The
    // expected copies come from the test row, so a wrong layout cannot confirm itself.
    auto laidOut = storeSheet(*p, *counts, images);
    QVERIFY(laidOut);
    QList<test::ExpectedCopy> expected;
    for (qsizetype i = 0; i < rects.size(); ++i)
        expected.append({rects[i], kColours[std::size_t(sizes[i])]});
    // Marks and the scale bar lie outside the copies; there they may be dark.
    QList<QRect> marks;
    for (const QLine &m : laidOut->cutMarks)
        marks.append(QRect(m.p1(), m.p2()).normalized());
    // The bar and its label, in the lower part of the strip below the copies.
    marks.append(QRect(kSafeBorder, p->height - kSafeBorder - 45, p->width - 2 * kSafeBorder, 45));
    // Rectangles are in tenths of a millimetre, so the scale is dots per 0.1 mm: at 300 dpi it is
    // 1.181, and a left edge of 95 lands near pixel 112. An empty answer means no problem.
    const QString problem = test::sheetProblem(decoded, expected, dpi / 254.0, marks);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestStoreSheet::scaleBarAndCutMarks_data()
{
    QTest::addColumn<QString>("paper");
    QTest::addColumn<int>("dpi");
    QTest::newRow("L 300") << "L" << 300;
    QTest::newRow("2L 350") << "2L" << 350;
}

void TestStoreSheet::scaleBarAndCutMarks()
{
    QFETCH(QString, paper);
    QFETCH(int, dpi);
    const StorePaper *p = storePaper(paper);
    QString error;
    auto sheet = storeSheet(*p, *parseCopies(QStringLiteral("B=2"), &error), flatImages());
    QVERIFY(sheet);
    auto page = renderStoreSheet(*sheet, dpi);
    QVERIFY(page);
    const double pxPerMm = dpi / 25.4;
    // The limit of 100 depends on the size used: B's colour has a gray value of 110 and does not
    // count as dark, whereas C's, at 96, would.
    const auto dark = [&](int x, int y) { return qGray(page->pixel(x, y)) < 100; };

    // The bar: 50 mm long from the safe border, measured along its middle.
    const int barY = int((p->height - kSafeBorder - 10 - kScaleBarThickness / 2.0) / 10 * pxPerMm);
    // If nothing dark is found, first ends at the page width. The width test must come before
    // dark() so that no pixel outside the image is read, and the second loop then stops at once.
    int first = 0;
    while (first < page->width() && !dark(first, barY))
        ++first;
    int last = first;
    while (last + 1 < page->width() && dark(last + 1, barY))
        ++last;
    QVERIFY(first < page->width());
    // Both end pixels belong to the bar, hence the + 1. At 300 dpi 50 mm is 590.6 pixels; 591 of
    // them measure 50.04 mm, well within the tolerance.
    const double lengthMm = (last - first + 1) / pxPerMm;
    const double startMm = first / pxPerMm;
    QVERIFY2(std::abs(lengthMm - 50.0) <= 0.1, qPrintable(QString::number(lengthMm)));
    QVERIFY2(std::abs(startMm - 5.0) <= 0.1, qPrintable(QString::number(startMm)));
    // Its label lies to its right, inside the safe area.
    bool label = false;
    // The search starts two pixels past the bar's last dark one, so the bar itself is not taken
    // for the label, and covers the 3 mm above the bar's middle.
    for (int x = last + 2; x < int((p->width - kSafeBorder) / 10.0 * pxPerMm) && !label; ++x)
        for (int y = barY - int(3 * pxPerMm); y <= barY + 1 && !label; ++y)
            label = dark(x, y);
    QVERIFY(label);

    // Cut marks continue the outer frame lines: above the first copy's left edge, 0.5 to
    // 2.5 mm off the copy, and nowhere over the copy's own colour.
    const PageRect copy = sheet->sheet.rects().front();
    const int markX = int(copy.left / 10.0 * pxPerMm);
    bool above = false;
    // 15 units are 1.5 mm, the middle of the 0.5 to 2.5 mm range of the mark. One pixel either
    // side allows for rounding of a thin line.
    for (int dx = -1; dx <= 1; ++dx)
        above = above || dark(markX + dx, int((copy.top - 15) / 10.0 * pxPerMm));
    QVERIFY(above);
    const int leftY = int(copy.bottom / 10.0 * pxPerMm);
    bool beside = false;
    for (int dy = -1; dy <= 1; ++dy)
        beside = beside || dark(int((copy.left - 15) / 10.0 * pxPerMm), leftY + dy);
    QVERIFY(beside);
    // Not closer than 0.5 mm: the pixel 0.2 mm off the copy's top, between two frame lines, is paper.
    QVERIFY(!dark(int((copy.left + 100) / 10.0 * pxPerMm), int((copy.top - 2) / 10.0 * pxPerMm)));
}

void TestStoreSheet::mixThatDoesNotFitFails_data()
{
    QTest::addColumn<QString>("paper");
    QTest::addColumn<QString>("copies");
    // Two 50 mm copies exceed the 79 mm safe width, so three need three lines, 150 mm in all on
    // paper 127 mm high.
    QTest::newRow("three 5 x 5 on L") << "L"
                                      << "A=3";
    QTest::newRow("all sizes on L") << "L"
                                    << "A=1,B=1,C=1,D=1,E=1";
    // Three fit in a line, so thirty need ten lines of 45 mm, far more than the 178 mm height.
    QTest::newRow("thirty 4.5 x 3.5 on 2L") << "2L"
                                            << "B=30";
}

void TestStoreSheet::mixThatDoesNotFitFails()
{
    QFETCH(QString, paper);
    QFETCH(QString, copies);
    QString error;
    // Both lookups are dereferenced unchecked, so rows must use a known paper and valid copies
    // text; the failure then comes from the layout.
    auto sheet = storeSheet(*storePaper(paper), *parseCopies(copies, &error), flatImages());
    QVERIFY(!sheet);
    QVERIFY2(sheet.failure().reason.contains(QStringLiteral("収まりません")), qPrintable(sheet.failure().reason));
}

void TestStoreSheet::copiesText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QList<int>>("counts");
    QTest::newRow("two sizes") << "A=2,E=4" << true << QList<int>{2, 0, 0, 0, 4};
    QTest::newRow("spaces and lower case") << " b=1 , c=12" << true << QList<int>{0, 1, 12, 0, 0};
    // Well-formed text is still refused when it asks for nothing.
    QTest::newRow("no copies at all") << "A=0" << false << QList<int>{};
    QTest::newRow("empty") << "" << false << QList<int>{};
    QTest::newRow("unknown size") << "F=1" << false << QList<int>{};
    QTest::newRow("size given twice") << "A=1,A=2" << false << QList<int>{};
    QTest::newRow("count not a number") << "A=x" << false << QList<int>{};
    QTest::newRow("count too large") << "A=100" << false << QList<int>{};
    QTest::newRow("negative") << "A=-1" << false << QList<int>{};
}

void TestStoreSheet::copiesText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QList<int>, counts);
    QString error;
    const auto copies = parseCopies(text, &error);
    QCOMPARE(bool(copies), valid);
    // A refused text must come with an error message. Returning here also keeps the empty result
    // from being dereferenced below.
    if (!valid) {
        QVERIFY(!error.isEmpty());
        return;
    }
    QCOMPARE(QList<int>(copies->begin(), copies->end()), counts);
}

// The export must fail without creating the missing folder or leaving a file behind.
void TestStoreSheet::missingFolderWritesNothing()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("no such folder/sheet.jpg"));
    QString error;
    auto written =
        exportStoreSheet(kStorePapers[0], 300, *parseCopies(QStringLiteral("B=1"), &error), flatImages(), path);
    QVERIFY(!written);
    QVERIFY(!QFile::exists(path));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("no such folder"))));
}

QTEST_MAIN(TestStoreSheet)
#include "test_storesheet.moc"
