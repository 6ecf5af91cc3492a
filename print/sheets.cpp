/*
 * Works out where copies of photos go on a page, as whole tenths of a millimetre, and sends them
 * to a print job. A layout from freeSizeLayout or gridLayoutOf goes to gridSheet, which turns it
 * into rows and columns through bands; allSizesSheet builds its sheet from a fixed table instead.
 * printsNothing and fitsWithin inspect a sheet without changing it. Both renderSheet overloads
 * share drawSheet, so a printer and any other device get the same rectangles in the same order.
 */
#include "print/sheets.h"

#include <QPageLayout>
#include <QPrinter>

#include <algorithm>
#include <cmath>
#include <limits>

#include "print/numbers.h"

namespace pictra::print {

namespace {

// Stores a computed position in a 16-bit whole number: nearest, halves to even.
bool toPosition(double value, int &out)
{
    // NaN must be caught here: both range comparisons below are false for it, and the cast to int
    // would then be undefined.
    if (!std::isfinite(value))
        return false;
    const double r = std::nearbyint(value);
    if (r < std::numeric_limits<qint16>::min() || r > std::numeric_limits<qint16>::max())
        return false;
    out = int(r);
    return true;
}

} // namespace

imaging::Failure overflowFailure()
{
    return imaging::fail(QStringLiteral("オーバーフローしました。"), 6);
}

imaging::Failure typeMismatchFailure()
{
    return imaging::fail(QStringLiteral("型が一致しません。"), 13);
}

imaging::Result<std::vector<Band>> bands(int start, double cell, int count)
{
    std::vector<Band> out;
    if (count <= 0)
        return out;
    // The band before the first: its near edge start - cell, its far edge start.
    int from = 0;
    int to = 0;
    // The band before the first is range-checked as well, although it is never returned.
    if (!toPosition(start - cell, from) || !toPosition(start, to))
        return overflowFailure();
    out.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        // Each edge steps from its own rounded value, so rounding carries along. With cell 455.5
        // from 100, from begins at -355.5, stored as -356; the first step gives 99.5, stored as
        // 100, and the next 555.5, stored as 556.
        if (!toPosition(from + cell, from) || !toPosition(to + cell, to))
            return overflowFailure();
        out.push_back({from, to});
    }
    return out;
}

// The nesting must stay the same as in drawSheet, or the list no longer follows the print order.
std::vector<PageRect> SheetPart::rects() const
{
    std::vector<PageRect> out;
    out.reserve(std::size_t(copies()));
    for (const Band &row : rows) {
        for (const Band &column : columns)
            out.push_back({column.from, row.from, column.to, row.to});
    }
    return out;
}

// Counts places on the page, including those of parts whose image is null.
qsizetype Sheet::copies() const
{
    qsizetype n = 0;
    for (const SheetPart &part : parts)
        n += part.copies();
    return n;
}

std::vector<PageRect> Sheet::rects() const
{
    std::vector<PageRect> out;
    for (const SheetPart &part : parts) {
        const auto r = part.rects();
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

GridLayout freeSizeLayout(double heightMm, double widthMm)
{
    // The printable band below and right of the grid origin, in millimetres.
    constexpr double kBandHeightMm = 250.0;
    constexpr double kBandWidthMm = 180.0;
    GridLayout layout;
    // Written as negated comparisons so that NaN also ends in the empty layout.
    if (!(heightMm > 0) || !(widthMm > 0))
        return layout;
    // 15 digits hide the binary error of products such as 10 x 45.55.
    layout.cellHeight = decimalText(10 * heightMm).toDouble();
    layout.cellWidth = decimalText(10 * widthMm).toDouble();
    // Takes the cell in millimetres and returns the last index, not the count: 250 / 45 truncates
    // to 5, giving 4, and a cell larger than the band gives -1. The clamp comes before the cast
    // because a tiny cell would give a quotient beyond 16 bits.
    const auto count = [](double band, double cell) {
        return qint16(std::clamp(std::trunc(band / cell), 0.0, double(std::numeric_limits<qint16>::max())) - 1);
    };
    layout.lastRow = count(kBandHeightMm, heightMm);
    layout.lastColumn = count(kBandWidthMm, widthMm);
    return layout;
}

GridLayout gridLayoutOf(const SingleSize &size)
{
    return {double(size.cellHeight), double(size.cellWidth), size.lastRow, size.lastColumn};
}

imaging::Result<Sheet> gridSheet(const GridLayout &layout, const QImage &image, const QString &jobText)
{
    // Tested before bands, which would report a non-finite cell as an overflow, or not notice it
    // at all when the count is zero.
    if (!std::isfinite(layout.cellHeight) || !std::isfinite(layout.cellWidth))
        return typeMismatchFailure();
    // A last index of -1 becomes a count of 0: the sheet is still made, with a part that has no
    // copies.
    auto rows = bands(kGridOrigin, layout.cellHeight, layout.lastRow + 1);
    if (!rows)
        return rows.failure();
    auto columns = bands(kGridOrigin, layout.cellWidth, layout.lastColumn + 1);
    if (!columns)
        return columns.failure();
    Sheet sheet;
    sheet.jobText = jobText;
    sheet.parts.push_back({image, std::move(rows).value(), std::move(columns).value()});
    return sheet;
}

Sheet allSizesSheet(const std::array<QImage, 5> &images, const QString &jobText)
{
    Sheet sheet;
    sheet.jobText = jobText;
    int top = kGridOrigin;
    for (const AllSizesRow &row : kAllSizesRows) {
        SheetPart part;
        // The image is looked up by displayIndex, not by the row's place in the table. A null
        // image still takes up its row's height, so the rows below keep their positions.
        part.image = images[std::size_t(row.displayIndex)];
        part.rows.push_back({top, top + row.height});
        for (int i = 0; i < row.copies; ++i) {
            const int left = kGridOrigin + i * row.copyWidth;
            part.columns.push_back({left, left + row.copyWidth});
        }
        sheet.parts.push_back(std::move(part));
        top += row.height;
    }
    return sheet;
}

bool printsNothing(const Sheet &sheet)
{
    return std::none_of(sheet.parts.begin(), sheet.parts.end(),
                        [](const SheetPart &part) { return !part.image.isNull() && part.copies() > 0; });
}

PageRect printableArea(const QPageLayout &layout)
{
    QPageLayout mm = layout;
    // Converts the copy, so the caller's layout keeps its units while the paper and margins are
    // both read in millimetres.
    mm.setUnits(QPageLayout::Millimeter);
    const QRectF paper = mm.fullRect();
    const QMarginsF least = mm.minimumMargins();
    // A hair of slack, so that a margin given in points does not lose a tenth.
    constexpr double kSlack = 1e-6;
    // Near edges round up and far edges down: a 4.23 mm margin on 210 mm wide paper gives 43 on
    // the left and 2057 on the right.
    return {int(std::ceil(least.left() * 10 - kSlack)), int(std::ceil(least.top() * 10 - kSlack)),
            int(std::floor((paper.width() - least.right()) * 10 + kSlack)),
            int(std::floor((paper.height() - least.bottom()) * 10 + kSlack))};
}

bool fitsWithin(const Sheet &sheet, const PageRect &area)
{
    for (const SheetPart &part : sheet.parts) {
        if (part.image.isNull())
            continue;
        for (const PageRect &r : part.rects()) {
            // A negative cell gives bands whose from exceeds their to, hence the min and max. An
            // edge lying exactly on the area's edge still fits.
            if (std::min(r.left, r.right) < area.left || std::min(r.top, r.bottom) < area.top
                || std::max(r.left, r.right) > area.right || std::max(r.top, r.bottom) > area.bottom)
                return false;
        }
    }
    return true;
}

namespace {

// The copies of sheet through job, which start opens (before every part, and once for a
// sheet without parts), then one finish.
template <typename Start>
imaging::Result<void> drawSheet(imaging::PrintJob &job, const Sheet &sheet, Start start)
{
    if (sheet.parts.empty()) {
        if (auto started = start(); !started)
            return started;
    }
    for (const SheetPart &part : sheet.parts) {
        if (auto started = start(); !started)
            return started;
        for (const Band &row : part.rows) {
            for (const Band &column : part.columns) {
                // A failure returns at once, without calling finish.
                if (auto printed = job.printImage(part.image, {column.from, row.from, column.to, row.to}); !printed)
                    return printed;
            }
        }
    }
    return job.finish();
}

} // namespace

imaging::Result<void> renderSheet(QPrinter &printer, const Sheet &sheet)
{
    imaging::PrintJob job;
    return drawSheet(job, sheet, [&] { return job.start(printer, sheet.jobText); });
}

imaging::Result<void> renderSheet(QPaintDevice &device, double dotsPerInch, const Sheet &sheet)
{
    imaging::PrintJob job;
    return drawSheet(job, sheet, [&] { return job.start(device, dotsPerInch); });
}

} // namespace pictra::print
