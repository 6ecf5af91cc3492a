#pragma once

#include "imaging/printjob.h"
#include "imaging/result.h"
#include "imaging/sizes.h"

#include <QChar>
#include <QImage>
#include <QString>

#include <array>
#include <vector>

class QPageLayout;
class QPaintDevice;
class QPrinter;

namespace pictra::print {

using imaging::PageRect;

// Sheets are laid out in tenths of a millimetre from the page's physical top-left corner.
// Every position is a 16-bit whole number.

// One stretch across the page: a row (top..bottom) or a column (left..right).
struct Band
{
    int from = 0;
    int to = 0;
    bool operator==(const Band &) const = default;
};

// The grid starts 10 mm from the top and the left edge of the page.
inline constexpr int kGridOrigin = 100;

// count bands of size cell, the first starting at start. Each edge is the previous
// (already rounded) edge plus cell, rounded to the nearest whole tenth, halves to even;
// so 455.5 from 100 gives 100-556, 556-1012, 1012-1468. Fails with the overflow failure
// when an edge leaves the 16-bit range. count <= 0 gives no bands.
imaging::Result<std::vector<Band>> bands(int start, double cell, int count);

// A block of copies of one image: every row band crossed with every column band, printed
// row by row from the top, left to right within a row.
struct SheetPart
{
    QImage image; // null: the block prints nothing
    std::vector<Band> rows;
    std::vector<Band> columns;

    qsizetype copies() const { return qsizetype(rows.size()) * qsizetype(columns.size()); }
    std::vector<PageRect> rects() const;
};

// One sheet: one print job on one page.
struct Sheet
{
    QString jobText;
    std::vector<SheetPart> parts;

    qsizetype copies() const;
    // Every copy in print order.
    std::vector<PageRect> rects() const;
};

// The layout of a grid print run: cell height and width in tenths of a millimetre (a
// fraction allowed), rows 0..lastRow and columns 0..lastColumn (below 0: none).
struct GridLayout
{
    double cellHeight = 0;
    double cellWidth = 0;
    int lastRow = -1;
    int lastColumn = -1;
};

// The layout of a free-size sheet of heightMm x widthMm: each cell 10 x the millimetres
// rounded to 15 significant digits (so 45.55 gives 455.5, not 455.49999999999994),
// trunc(250 / height) rows and trunc(180 / width) columns from the grid origin. Sizes
// that are not positive give a layout without copies.
GridLayout freeSizeLayout(double heightMm, double widthMm);

// The grid sheet of layout: copies of image from the grid origin. A cell that is not a
// finite number fails with the type-mismatch failure.
imaging::Result<Sheet> gridSheet(const GridLayout &layout, const QImage &image, const QString &jobText);

// A sheet of one standard size. Each cell is the nominal size plus 0.5 mm, so that
// neighbouring copies share their frame lines.
struct SingleSize
{
    const char *checkBoxName; // the print-by-size window's box that chooses it
    QChar code;
    int displayIndex;
    int cellHeight; // 0.1 mm
    int cellWidth; // 0.1 mm
    qint16 lastRow;
    qint16 lastColumn;
    const char16_t *caption;
};

GridLayout gridLayoutOf(const SingleSize &size);

namespace detail {
// The size whose box is "Check" followed by digit.
constexpr std::size_t sizeOfBox(char digit)
{
    for (std::size_t i = 0; i < imaging::kSizeTable.size(); ++i) {
        const char *name = imaging::kSizeTable[i].checkBoxName;
        if (name[0] == 'C' && name[1] == 'h' && name[2] == 'e' && name[3] == 'c' && name[4] == 'k' && name[5] == digit
            && name[6] == '\0')
            return i;
    }
    return imaging::kSizeTable.size();
}
} // namespace detail

// In the order the boxes are tested: Check1 (3 x 2.5 cm, 56 copies) to Check5 (5 x 5 cm,
// 15 copies), from the size table.
inline constexpr std::array<SingleSize, 5> kSingleSizes = [] {
    std::array<SingleSize, 5> out{};
    for (std::size_t j = 0; j < out.size(); ++j) {
        const std::size_t i = detail::sizeOfBox(char('1' + j));
        const imaging::SizeFacts &s = imaging::kSizeTable[i];
        out[j] = {s.checkBoxName,
                  s.code,
                  int(i),
                  s.heightMm * 10 + 5,
                  s.widthMm * 10 + 5,
                  qint16(s.sheetLastRow),
                  qint16(s.sheetLastColumn),
                  s.caption};
    }
    return out;
}();
static_assert(detail::sizeOfBox('1') < 5 && detail::sizeOfBox('2') < 5 && detail::sizeOfBox('3') < 5
                  && detail::sizeOfBox('4') < 5 && detail::sizeOfBox('5') < 5,
              "one size for each of Check1..Check5");

// One row of the all-sizes sheet, at the exact nominal size.
struct AllSizesRow
{
    int displayIndex; // size code A..E by index
    int height; // 0.1 mm
    int copyWidth; // 0.1 mm
    int copies;
};

// Largest at the top; rows and copies touch. The sheet spans x 10-190 mm, y 10-210 mm.
inline constexpr std::array<AllSizesRow, 5> kAllSizesRows = [] {
    std::array<AllSizesRow, 5> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const imaging::SizeFacts &s = imaging::kSizeTable[i];
        out[i] = {int(i), s.heightMm * 10, s.widthMm * 10, s.allSizesCopies};
    }
    return out;
}();

// The all-sizes sheet; images[k] is the image of size code k (null: that row is blank).
Sheet allSizesSheet(const std::array<QImage, 5> &images, const QString &jobText);

// True when sheet would put no photo on the page: no part has both an image and a copy.
bool printsNothing(const Sheet &sheet);

// Where the paper of layout takes print, in tenths of a millimetre from its top-left
// corner in the layout's orientation: the paper less the device's minimum margins,
// rounded inwards.
PageRect printableArea(const QPageLayout &layout);
// True when every copy that carries an image lies within area.
bool fitsWithin(const Sheet &sheet, const PageRect &area);

// Prints sheet on printer as one job on one page: a start request before every part (a
// start while the job is open keeps the job and its page; a sheet without parts is still
// started), every copy scaled to fill its rectangle with its outline frame, and one
// finish. The first failure ends it.
imaging::Result<void> renderSheet(QPrinter &printer, const Sheet &sheet);
// The same drawing on any other device whose top-left corner is the page's, at
// dotsPerInch device pixels per inch: the preview and the sheet images.
imaging::Result<void> renderSheet(QPaintDevice &device, double dotsPerInch, const Sheet &sheet);

// The failures a layout can meet, as the runtime reports them.
imaging::Failure overflowFailure();
imaging::Failure typeMismatchFailure();

} // namespace pictra::print
