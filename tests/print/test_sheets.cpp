// Sheet geometry, number texts and the free-size entry checks: pure functions.
#include "print/freesizewindow.h"
#include "print/numbers.h"
#include "print/printrun.h"
#include "print/sheets.h"

#include <QPageLayout>
#include <QTest>

#include <cmath>
#include <limits>

using namespace pictra;
using namespace pictra::print;

// Checks the sheet calculations of the print module without a window or a printer. Positions are
// whole tenths of a millimetre from the paper's top left corner, and the data tables give the
// edges to be met. Layouts go through gridSheet() or allSizesSheet() to a Sheet, whose parts yield
// the copies' rectangles; fitsWithin() and printsNothing() then judge that sheet. The remaining
// tests cover number texts, typed numbers, entry messages and failure messages. Registering
// PageRect as a metatype lets the tables carry rectangles through QFETCH.
Q_DECLARE_METATYPE(pictra::imaging::PageRect)

namespace {

// Rectangles are compared as text so that a failed QCOMPARE prints all four edges of both sides.
QString text(const PageRect &r)
{
    return QStringLiteral("(%1, %2, %3, %4)").arg(r.left).arg(r.top).arg(r.right).arg(r.bottom);
}

// The order is left, top, right, bottom; the last two are edges, not width and height.
PageRect rect(int l, int t, int r, int b)
{
    return {l, t, r, b};
}

// Copies of neighbours must touch, and the grid must be laid row by row, left to right.
QString gridOrderProblem(const std::vector<PageRect> &rects, int columns)
{
    // Starts at the second copy because each one is judged against its predecessor. The position
    // of the first is left to the caller.
    for (std::size_t i = 1; i < rects.size(); ++i) {
        const PageRect &a = rects[i - 1];
        const PageRect &b = rects[i];
        // With 7 columns, copies 1 to 6 continue the first row and copy 7, where the remainder is
        // 0, opens the second.
        const bool sameRow = i % std::size_t(columns) != 0;
        if (sameRow && (b.left != a.right || b.top != a.top || b.bottom != a.bottom))
            return QStringLiteral("copy %1 %2 does not follow %3 in its row").arg(i).arg(text(b), text(a));
        // The first copy of a row must line up with the copy directly above it, which is one row's
        // count back in the list. That index is never negative, since a multiple of columns above
        // zero is at least columns.
        if (!sameRow && (b.left != rects[i - std::size_t(columns)].left || b.top != a.bottom))
            return QStringLiteral("copy %1 %2 does not start the next row").arg(i).arg(text(b));
    }
    return QString();
}

} // namespace

class TestSheets : public QObject
{
    Q_OBJECT

private slots:
    void singleSizes_data();
    void singleSizes();
    void fractionalCellsRoundFromThePreviousEdge_data();
    void fractionalCellsRoundFromThePreviousEdge();
    void negativeLastRowOrColumnGivesNoCopies();
    void positionsOutsideSixteenBitsFail();
    void cellTextThatIsNotANumberFails();
    void allSizesRows();
    void allSizesRowWithoutImageKeepsItsPlace();
    void printableAreaOfThePaper_data();
    void printableAreaOfThePaper();
    void sheetAgainstThePrintableArea_data();
    void sheetAgainstThePrintableArea();
    void blankSheets_data();
    void blankSheets();
    void gridWithoutCopiesIsBlank();
    void freeSizeSheets_data();
    void freeSizeSheets();
    void decimalTexts_data();
    void decimalTexts();
    void typedNumbers_data();
    void typedNumbers();
    void freeSizeEntryChecks_data();
    void freeSizeEntryChecks();
    void failureMessages();
};

void TestSheets::singleSizes_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QChar>("code");
    QTest::addColumn<int>("copies");
    QTest::addColumn<int>("columns");
    QTest::addColumn<PageRect>("first");
    QTest::addColumn<PageRect>("last");

    // Each cell is the nominal size + 0.5 mm; 10 mm margin at the top and left.
    QTest::newRow("３＊２．５") << "Check1" << QChar(u'E') << 56 << 7 << rect(100, 100, 355, 405)
                                << rect(1630, 2235, 1885, 2540);
    // Seven columns of 255 end at 100 + 7 x 255 = 1885 and seven rows of 355 at 100 + 7 x 355 =
    // 2585, giving the last rectangle's right and bottom edge. The names give height before width,
    // in centimetres.
    QTest::newRow("３．５＊２．５") << "Check2" << QChar(u'D') << 49 << 7 << rect(100, 100, 355, 455)
                                    << rect(1630, 2230, 1885, 2585);
    // 42 copies in 6 columns make 7 rows, and 100 + 7 x 405 = 2935 is the lowest bottom edge of
    // the five sizes. The printable-area test builds on this value.
    QTest::newRow("４＊３") << "Check3" << QChar(u'C') << 42 << 6 << rect(100, 100, 405, 505)
                            << rect(1625, 2530, 1930, 2935);
    QTest::newRow("４．５＊３．５") << "Check4" << QChar(u'B') << 30 << 5 << rect(100, 100, 455, 555)
                                    << rect(1520, 2375, 1875, 2830);
    QTest::newRow("５＊５") << "Check5" << QChar(u'A') << 15 << 3 << rect(100, 100, 605, 605)
                            << rect(1110, 2120, 1615, 2625);
}

void TestSheets::singleSizes()
{
    QFETCH(QString, box);
    QFETCH(QChar, code);
    QFETCH(int, copies);
    QFETCH(int, columns);
    QFETCH(PageRect, first);
    QFETCH(PageRect, last);

    // The table is searched by check box name, so the test does not depend on the order of
    // kSingleSizes.
    const auto size = std::find_if(kSingleSizes.begin(), kSingleSizes.end(),
                                   [&](const SingleSize &s) { return box == QLatin1String(s.checkBoxName); });
    QVERIFY(size != kSingleSizes.end());
    QCOMPARE(size->code, code);
    // The display index is the letter's distance from A: size A has 0 and size E has 4.
    QCOMPARE(size->displayIndex, int(code.unicode() - u'A'));

    // Through the layout the window hands to the run.
    auto sheet = gridSheet(gridLayoutOf(*size), QImage(), kGridJobText);
    QVERIFY(sheet.ok());
    QCOMPARE(sheet->jobText, kGridJobText);
    const auto rects = sheet->rects();
    QCOMPARE(qsizetype(rects.size()), qsizetype(copies));
    QCOMPARE(sheet->copies(), qsizetype(copies));
    QCOMPARE(text(rects.front()), text(first));
    QCOMPARE(text(rects.back()), text(last));
    // The corner rectangles alone would not reveal a gap or a wrong order between them, so the
    // copies in the middle are checked through their neighbours.
    const QString order = gridOrderProblem(rects, columns);
    QVERIFY2(order.isEmpty(), qPrintable(order));
    // Every sheet stays on A4 (2100 x 2970).
    QVERIFY(rects.back().right <= 2100 && rects.back().bottom <= 2970);
}

void TestSheets::fractionalCellsRoundFromThePreviousEdge_data()
{
    QTest::addColumn<double>("cell");
    QTest::addColumn<QList<int>>("edges"); // from of each band, then the last band's to

    // 455.5: every sum ends in .5 and goes to the even neighbour.
    QTest::newRow("455.5") << 455.5 << QList<int>{100, 556, 1012, 1468};
    // 100.5 from 100: 200.5 -> 200, 300.5 -> 300 (from the rounded edge, not 100 + k x 100.5).
    QTest::newRow("100.5") << 100.5 << QList<int>{100, 200, 300, 400};
    // 350.25: 450.25 -> 450, 800.25 -> 800.
    QTest::newRow("350.25") << 350.25 << QList<int>{100, 450, 800, 1150};
    // A whole cell size needs no rounding and serves as the plain case.
    QTest::newRow("whole") << 305.0 << QList<int>{100, 405, 710, 1015};
}

void TestSheets::fractionalCellsRoundFromThePreviousEdge()
{
    QFETCH(double, cell);
    QFETCH(QList<int>, edges);
    // The list holds one edge more than there are bands, because the end of each band is also the
    // start of the next.
    const int count = int(edges.size()) - 1;
    auto b = bands(kGridOrigin, cell, count);
    QVERIFY(b.ok());
    QCOMPARE(int(b->size()), count);
    for (int i = 0; i < count; ++i) {
        QCOMPARE((*b)[std::size_t(i)].from, edges[i]);
        QCOMPARE((*b)[std::size_t(i)].to, edges[i + 1]);
    }
}

void TestSheets::negativeLastRowOrColumnGivesNoCopies()
{
    // Rows and columns are given as last indexes, so 0 means one and -1 means none. The pair of -5
    // and -5 guards against two negative counts being multiplied into a positive number of copies.
    for (const auto &[row, column] : {std::pair{-1, 4}, std::pair{4, -1}, std::pair{-5, -5}}) {
        auto sheet = gridSheet({305, 255, row, column}, QImage(), kGridJobText);
        QVERIFY(sheet.ok());
        QCOMPARE(sheet->copies(), qsizetype(0));
        // Still one block: the run starts and finishes its job.
        QCOMPARE(sheet->parts.size(), std::size_t(1));
    }
}

void TestSheets::positionsOutsideSixteenBitsFail()
{
    // 100 + 65 x 505 = 32925 > 32767.
    auto far = bands(kGridOrigin, 505, 65);
    QVERIFY(!far.ok());
    // The same number that failureMessages() sees in the text of overflowFailure().
    QCOMPARE(far.failure().code, 6);
    // One band fewer ends at 100 + 64 x 505 = 32420, which is still within the range.
    QVERIFY(bands(kGridOrigin, 505, 64).ok());
    // The band before the first already leaves the range.
    QVERIFY(!bands(kGridOrigin, 40000, 1).ok());
    // The failure has to come through gridSheet() as well: last row 100 means 101 rows, far past
    // the limit, although the three columns would fit.
    QVERIFY(!gridSheet({505, 505, 100, 2}, QImage(), QString()).ok());
}

// A cell size that is NaN or infinite must be refused with its own code, 13, and not be reported
// as the overflow with code 6.
void TestSheets::cellTextThatIsNotANumberFails()
{
    const double notNumbers[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
    for (const double cell : notNumbers) {
        auto sheet = gridSheet({cell, 255, 0, 0}, QImage(), kGridJobText);
        QVERIFY2(!sheet.ok(), qPrintable(QString::number(cell)));
        QCOMPARE(sheet.failure().code, 13);
        // Same value in the width, so that both directions are covered.
        QVERIFY(!gridSheet({255, cell, 0, 0}, QImage(), kGridJobText).ok());
    }
    auto sheet = gridSheet({455.5, 255, 0, 0}, QImage(), kGridJobText);
    QVERIFY(sheet.ok());
    // 100 + 455.5 = 555.5 goes to the even 556, so the copy is 456 high although the cell is
    // 455.5.
    QCOMPARE(sheet->rects().front().bottom - sheet->rects().front().top, 456);
}

void TestSheets::allSizesRows()
{
    std::array<QImage, 5> images;
    for (int i = 0; i < 5; ++i) {
        // Widths of 4 to 8 pixels mark the images, so that the width found in a part tells which
        // of them it received.
        images[std::size_t(i)] = QImage(4 + i, 4, QImage::Format_RGB32);
        images[std::size_t(i)].fill(i);
    }
    const Sheet sheet = allSizesSheet(images, QString());
    QVERIFY(sheet.jobText.isEmpty());
    // 3 + 5 + 6 + 7 + 7 copies, in one part for each size.
    QCOMPARE(sheet.copies(), qsizetype(28));
    QCOMPARE(sheet.parts.size(), std::size_t(5));

    struct Row
    {
        int top, bottom, width, copies;
    };
    // Exact nominal sizes, largest first; rows and copies touch.
    const Row rows[5] = {
        {100, 600, 500, 3}, {600, 1050, 350, 5}, {1050, 1450, 300, 6}, {1450, 1800, 250, 7}, {1800, 2100, 250, 7}};
    for (int r = 0; r < 5; ++r) {
        const SheetPart &part = sheet.parts[std::size_t(r)];
        // Row r prints the image of size code r.
        QCOMPARE(part.image.width(), 4 + r);
        const auto rects = part.rects();
        QCOMPARE(int(rects.size()), rows[r].copies);
        for (int c = 0; c < rows[r].copies; ++c) {
            const PageRect &got = rects[std::size_t(c)];
            // Worked for r = 2 and c = 5: left is 100 + 5 x 300 = 1600 and right is 100 + 6 x 300
            // = 1900, between the top 1050 and the bottom 1450.
            const PageRect want{100 + c * rows[r].width, rows[r].top, 100 + (c + 1) * rows[r].width, rows[r].bottom};
            QCOMPARE(text(got), text(want));
        }
    }
    QCOMPARE(text(sheet.parts[4].rects().back()), text(rect(1600, 1800, 1850, 2100)));
    // Row 3 is the widest: it ends at 190 mm.
    int widest = 0;
    // The rows end at 1600, 1850, 1900, 1850 and 1850. The printable-area test relies on 1900 as
    // the sheet's right edge.
    for (const PageRect &r : sheet.rects())
        widest = std::max(widest, r.right);
    QCOMPARE(widest, 1900);
    QCOMPARE(sheet.parts[2].rects().back().right, 1900);
}

void TestSheets::allSizesRowWithoutImageKeepsItsPlace()
{
    std::array<QImage, 5> images;
    for (auto &image : images) {
        image = QImage(4, 4, QImage::Format_RGB32);
        image.fill(Qt::gray);
    }
    // Size B has no image. Its row from 600 to 1050 must stay empty rather than let the following
    // rows move up, so C still starts at 1050 and E still ends at 2100.
    images[1] = QImage();
    const Sheet sheet = allSizesSheet(images, QString());
    QVERIFY(sheet.parts[1].image.isNull());
    QCOMPARE(sheet.parts[2].rects().front().top, 1050);
    QCOMPARE(sheet.parts[4].rects().back().bottom, 2100);
}

void TestSheets::printableAreaOfThePaper_data()
{
    QTest::addColumn<int>("paper");
    QTest::addColumn<bool>("landscape");
    QTest::addColumn<QMarginsF>("leastMm");
    QTest::addColumn<PageRect>("area");
    QTest::newRow("A4, no margins") << int(QPageSize::A4) << false << QMarginsF() << rect(0, 0, 2100, 2970);
    // 4.2 mm all round, rounded inwards to whole tenths.
    QTest::newRow("A4, printer margins") << int(QPageSize::A4) << false << QMarginsF(4.23, 4.23, 4.23, 4.23)
                                         << rect(43, 43, 2057, 2927);
    // Landscape swaps the sides of the paper, so the area is 2970 wide and 2100 high.
    QTest::newRow("A4 landscape") << int(QPageSize::A4) << true << QMarginsF() << rect(0, 0, 2970, 2100);
    // Letter is 215.9 x 279.4 mm: wider than A4 but 17.6 mm shorter, which decides several cases
    // of the next test.
    QTest::newRow("Letter") << int(QPageSize::Letter) << false << QMarginsF() << rect(0, 0, 2159, 2794);
}

void TestSheets::printableAreaOfThePaper()
{
    QFETCH(int, paper);
    QFETCH(bool, landscape);
    QFETCH(QMarginsF, leastMm);
    QFETCH(PageRect, area);
    // The same margins are passed as the page's margins and as the smallest ones allowed.
    const QPageLayout layout(QPageSize(QPageSize::PageSizeId(paper)),
                             landscape ? QPageLayout::Landscape : QPageLayout::Portrait, leastMm,
                             QPageLayout::Millimeter, leastMm);
    // Left and top are rounded up, right and bottom down, so the area never reaches into the
    // margins. With 4.23 mm, 42.3 becomes 43 and 2100 - 42.3 = 2057.7 becomes 2057.
    QCOMPARE(text(printableArea(layout)), text(area));
}

void TestSheets::sheetAgainstThePrintableArea_data()
{
    QTest::addColumn<int>("box"); // index into kSingleSizes; -1 the all-sizes sheet
    QTest::addColumn<PageRect>("area");
    QTest::addColumn<bool>("fits");
    const PageRect a4 = rect(0, 0, 2100, 2970);
    const PageRect letter = rect(0, 0, 2159, 2794);
    QTest::newRow("４＊３ on A4 reaches 293.5 mm") << 2 << a4 << true;
    // The area ends at 2970 - 35 = 2935, exactly where the last row does. An edge that touches the
    // limit still fits; one tenth less, in the next row, does not.
    QTest::newRow("４＊３ with a 3.5 mm bottom margin") << 2 << rect(0, 0, 2100, 2935) << true;
    QTest::newRow("４＊３ with a 3.6 mm bottom margin") << 2 << rect(0, 0, 2100, 2934) << false;
    QTest::newRow("４＊３ on Letter") << 2 << letter << false;
    // The last row ends at 2830 and the area at 2794. The following case passes because its rows
    // end at 2585.
    QTest::newRow("４．５＊３．５ on Letter (283 mm)") << 3 << letter << false;
    QTest::newRow("３．５＊２．５ on Letter") << 1 << letter << true;
    // The copies begin at 100, so an area that starts at 101 cuts the first column even though
    // there is ample room on the other sides.
    QTest::newRow("left margin over 10 mm") << 4 << rect(101, 0, 2100, 2970) << false;
    // Both limits are met exactly, 1900 on the right and 2100 at the bottom; taking one tenth off
    // the right turns the result around.
    QTest::newRow("all sizes, right edge 190 mm") << -1 << rect(0, 0, 1900, 2100) << true;
    QTest::newRow("all sizes, 189.9 mm") << -1 << rect(0, 0, 1899, 2970) << false;
}

void TestSheets::sheetAgainstThePrintableArea()
{
    QFETCH(int, box);
    QFETCH(PageRect, area);
    QFETCH(bool, fits);
    // The parts need a real image, because those without one are left out of the check and would
    // fit any area.
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::gray);
    Sheet sheet;
    if (box < 0) {
        std::array<QImage, 5> images;
        images.fill(image);
        sheet = allSizesSheet(images, QString());
    } else {
        const SingleSize &size = kSingleSizes[std::size_t(box)];
        // Takes the nominal cell and last indexes of the size from the table. value() is used
        // directly since these layouts are known to be valid from singleSizes().
        sheet = gridSheet({double(size.cellHeight), double(size.cellWidth), size.lastRow, size.lastColumn}, image,
                          QString())
                    .value();
    }
    QCOMPARE(fitsWithin(sheet, area), fits);
    // Copies without an image print nothing and cannot be cut.
    for (SheetPart &part : sheet.parts)
        part.image = QImage();
    // An area of a tenth of a millimetre would cut any copy that counted.
    QVERIFY(fitsWithin(sheet, rect(0, 0, 1, 1)));
}

void TestSheets::blankSheets_data()
{
    QTest::addColumn<QString>("images"); // size codes with an image on the all-sizes sheet
    QTest::addColumn<bool>("blank");
    QTest::newRow("none") << "" << true;
    QTest::newRow("only E") << "E" << false;
    QTest::newRow("all") << "ABCDE" << false;
}

void TestSheets::blankSheets()
{
    QFETCH(QString, images);
    QFETCH(bool, blank);
    std::array<QImage, 5> byCode;
    for (int i = 0; i < 5; ++i) {
        // The letter at place i of A to E decides whether that size gets an image; the others stay
        // null.
        if (images.contains(QChar(u'A' + i))) {
            byCode[std::size_t(i)] = QImage(4, 4, QImage::Format_RGB32);
            byCode[std::size_t(i)].fill(Qt::gray);
        }
    }
    QCOMPARE(printsNothing(allSizesSheet(byCode, QString())), blank);
}

void TestSheets::gridWithoutCopiesIsBlank()
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::gray);
    // One copy with an image is the counterexample. Each of the lines below takes away one thing
    // it needs: the rows, the image, or the parts altogether.
    QVERIFY(!printsNothing(gridSheet({505, 505, 0, 0}, image, QString()).value()));
    QVERIFY(printsNothing(gridSheet({505, 505, -1, 2}, image, QString()).value()));
    QVERIFY(printsNothing(gridSheet({505, 505, 4, 2}, QImage(), QString()).value()));
    QVERIFY(printsNothing(Sheet{}));
}

void TestSheets::freeSizeSheets_data()
{
    QTest::addColumn<double>("heightMm");
    QTest::addColumn<double>("widthMm");
    QTest::addColumn<QString>("cellHeight");
    QTest::addColumn<QString>("cellWidth");
    QTest::addColumn<int>("copies");
    QTest::addColumn<PageRect>("first");
    QTest::addColumn<PageRect>("last");

    // trunc(250 / 45) = 5 rows, trunc(180 / 35) = 5 columns.
    QTest::newRow("45x35") << 45.0 << 35.0 << "450"
                           << "350" << 25 << rect(100, 100, 450, 550) << rect(1500, 1900, 1850, 2350);
    // The largest size fills the whole band with one copy, from 100 to 1900 across and 100 to 2600
    // down.
    QTest::newRow("250x180") << 250.0 << 180.0 << "2500"
                             << "1800" << 1 << rect(100, 100, 1900, 2600) << rect(100, 100, 1900, 2600);
    // 10 x 45.55 is 455.49999999999994 in binary; the text carries 455.5.
    QTest::newRow("45.55x30") << 45.55 << 30.0 << "455.5"
                              << "300" << 30 << rect(100, 100, 400, 556) << rect(1600, 1924, 1900, 2380);
    // The smallest accepted size: 50 x 36 copies.
    QTest::newRow("5x5") << 5.0 << 5.0 << "50"
                         << "50" << 1800 << rect(100, 100, 150, 150) << rect(1850, 2550, 1900, 2600);
    // A height of zero must not be divided by. The empty texts and rectangles are fillers, since
    // the test returns before it uses them.
    QTest::newRow("not positive") << 0.0 << 35.0 << ""
                                  << "" << 0 << PageRect{} << PageRect{};
}

void TestSheets::freeSizeSheets()
{
    QFETCH(double, heightMm);
    QFETCH(double, widthMm);
    QFETCH(QString, cellHeight);
    QFETCH(QString, cellWidth);
    QFETCH(int, copies);
    QFETCH(PageRect, first);
    QFETCH(PageRect, last);

    const GridLayout layout = freeSizeLayout(heightMm, widthMm);
    // For a size that is not positive the layout only has to carry a negative last index, which
    // gridSheet() turns into a sheet without copies.
    if (copies == 0) {
        QVERIFY(layout.lastRow < 0 || layout.lastColumn < 0);
        return;
    }
    // The cell size is compared as text because the product may miss the decimal value in its last
    // bits. For 45.55 mm the text is 455.5, and the rows then end at 556, 1012, 1468, 1924 and
    // 2380.
    QCOMPARE(decimalText(layout.cellHeight), cellHeight);
    QCOMPARE(decimalText(layout.cellWidth), cellWidth);
    auto sheet = gridSheet(layout, QImage(), kGridJobText);
    QVERIFY(sheet.ok());
    const auto rects = sheet->rects();
    QCOMPARE(int(rects.size()), copies);
    QCOMPARE(text(rects.front()), text(first));
    QCOMPARE(text(rects.back()), text(last));
    // Within the band 10..190 mm by 10..260 mm.
    QVERIFY(rects.back().right <= 1900 && rects.back().bottom <= 2600);
}

void TestSheets::decimalTexts_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("35/25") << 35.0 / 25.0 << "1.4";
    // At most 15 significant digits are kept. Leading zeros do not count, which is why 5/180 below
    // shows 16 decimals, and trailing zeros and a bare point are dropped.
    QTest::newRow("45/35") << 45.0 / 35.0 << "1.28571428571429";
    QTest::newRow("whole") << 2.0 << "2";
    QTest::newRow("300/200") << 300.0 / 200.0 << "1.5";
    // The binary product is 455.49999999999994; cutting it to 15 digits brings back the value that
    // was meant.
    QTest::newRow("10x45.55") << 10 * 45.55 << "455.5";
    QTest::newRow("1/3") << 1.0 / 3.0 << "0.333333333333333";
    QTest::newRow("zero") << 0.0 << "0";
    QTest::newRow("5/180") << 5.0 / 180.0 << "0.0277777777777778";
}

void TestSheets::decimalTexts()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(decimalText(value), text);
}

void TestSheets::typedNumbers_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("isNumber");
    QTest::addColumn<double>("value");
    QTest::newRow("ascii") << "45" << true << 45.0;
    QTest::newRow("fraction") << "45.5" << true << 45.5;
    // Full-width digits, points and signs count like their ASCII forms and may be mixed with them
    // in one entry.
    QTest::newRow("full-width") << "４５" << true << 45.0;
    QTest::newRow("full-width point") << "４５．５" << true << 45.5;
    QTest::newRow("mixed") << "4５.５" << true << 45.5;
    // Spaces around the number are ignored, including the ideographic space U+3000. A space
    // between digits, further down, makes the entry invalid.
    QTest::newRow("spaces") << " \u3000３５ " << true << 35.0;
    QTest::newRow("plus") << "＋３５" << true << 35.0;
    QTest::newRow("leading point") << ".5" << true << 0.5;
    QTest::newRow("trailing point") << "45." << true << 45.0;
    // A negative entry is still a number here; freeSizeProblem() is what turns it down.
    QTest::newRow("minus") << "－５" << true << -5.0;
    QTest::newRow("empty") << "" << false << 0.0;
    QTest::newRow("only spaces") << "\u3000 " << false << 0.0;
    QTest::newRow("letters") << "abc" << false << 0.0;
    QTest::newRow("unit") << "45mm" << false << 0.0;
    QTest::newRow("kanji") << "四十五" << false << 0.0;
    QTest::newRow("two points") << "4.5.5" << false << 0.0;
    // Only plain decimal notation is accepted, although many number parsers would read this as
    // 100.
    QTest::newRow("exponent") << "1e2" << false << 0.0;
    QTest::newRow("inner space") << "4 5" << false << 0.0;
    QTest::newRow("comma") << "45,5" << false << 0.0;
}

void TestSheets::typedNumbers()
{
    QFETCH(QString, typed);
    QFETCH(bool, isNumber);
    QFETCH(double, value);
    const auto n = typedNumber(typed);
    QCOMPARE(n.has_value(), isNumber);
    // The value is read only for entries that should parse. The comparison above has already ended
    // the test if the optional is empty when it should not be, so the dereference is valid.
    if (isNumber)
        QCOMPARE(*n, value);
}

void TestSheets::freeSizeEntryChecks_data()
{
    QTest::addColumn<QString>("height");
    QTest::addColumn<QString>("width");
    QTest::addColumn<QString>("message");

    const QString enterHeight = QStringLiteral("タテの長さを記入してください");
    const QString enterWidth = QStringLiteral("ヨコの長さを記入してください");
    QTest::newRow("nothing typed") << "0"
                                   << "0" << enterHeight;
    // A missing height is reported before anything about the width, even if the width is out of
    // range.
    QTest::newRow("empty height, width too large") << ""
                                                   << "999" << enterHeight;
    QTest::newRow("zero height") << "0"
                                 << "35" << enterHeight;
    // Negative, zero and unreadable entries are all treated as not filled in, so the user is asked
    // for the length and not told that it is too small.
    QTest::newRow("negative height") << "-5"
                                     << "35" << enterHeight;
    QTest::newRow("junk height") << "abc"
                                 << "35" << enterHeight;
    QTest::newRow("empty width") << "45"
                                 << "" << enterWidth;
    QTest::newRow("junk width") << "45"
                                << "３５ミリ" << enterWidth;
    QTest::newRow("height 251") << "251"
                                << "35"
                                << "タテ、大きすぎます";
    // The limit is compared with the fraction included; cutting 250.01 to 250 first would let it
    // through.
    QTest::newRow("height 250.01") << "250.01"
                                   << "35"
                                   << "タテ、大きすぎます";
    QTest::newRow("height too large before width") << "251"
                                                   << "181"
                                                   << "タテ、大きすぎます";
    QTest::newRow("width 181") << "45"
                               << "181"
                               << "ヨコ、大きすぎます";
    // Too small comes after too large.
    QTest::newRow("height 4.9") << "4.9"
                                << "35"
                                << "タテ、小さすぎます";
    // Height 4 is too small and width 181 too large, and the width is named: both upper limits are
    // checked before the lower ones.
    QTest::newRow("small height, large width") << "4"
                                               << "181"
                                               << "ヨコ、大きすぎます";
    // Greater than zero, so it counts as filled in, but below the minimum of 5 mm.
    QTest::newRow("width 0.5") << "45"
                               << "0.5"
                               << "ヨコ、小さすぎます";
    QTest::newRow("45x35") << "45"
                           << "35"
                           << "";
    QTest::newRow("full-width 45x35") << "４５"
                                      << "３５"
                                      << "";
    // The limits themselves are accepted: 250 x 180 here and 5 x 5 below.
    QTest::newRow("largest") << "250"
                             << "180"
                             << "";
    QTest::newRow("smallest") << "5"
                              << "5"
                              << "";
}

void TestSheets::freeSizeEntryChecks()
{
    QFETCH(QString, height);
    QFETCH(QString, width);
    QFETCH(QString, message);
    // An empty message means that the entry is accepted.
    QCOMPARE(freeSizeProblem(height, width), message);
}

void TestSheets::failureMessages()
{
    QCOMPARE(failureMessage({QStringLiteral("プリンタエラー"), 482, false}), QStringLiteral("プリンタエラー(482)"));
    // With the third field set, the memory message replaces everything: neither the text x nor the
    // code 7 appears. Otherwise the code follows the text in brackets.
    QCOMPARE(failureMessage({QStringLiteral("x"), 7, true}), QStringLiteral("メモリが足りません。"));
    QCOMPARE(failureMessage(overflowFailure()), QStringLiteral("オーバーフローしました。(6)"));
}

// No application object is created. The tests here use only values such as QImage and QPageLayout,
// which work without one; a test that needs a widget belongs elsewhere.
QTEST_APPLESS_MAIN(TestSheets)
#include "test_sheets.moc"
