#include "print/storesheet.h"

#include <QDir>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>

#include "app/layout.h"
#include "app/paths.h"
#include "imaging/printjpeg.h"

#include <algorithm>
#include <cmath>

namespace pictra::print {

namespace {

constexpr double kTenthsPerInch = 254.0;

QString millimetres(int tenths)
{
    return QString::number(tenths / 10.0, 'f', 1);
}

// Whether a touches a copy, its frame lines included.
bool touches(const QRect &a, const std::vector<PageRect> &copies)
{
    return std::any_of(copies.begin(), copies.end(), [&](const PageRect &c) {
        return a.left() <= c.right && c.left <= a.right() && a.top() <= c.bottom && c.top <= a.bottom();
    });
}

// Marks continuing every frame line of copies outward, where they touch no copy.
std::vector<QLine> cutMarksFor(const std::vector<PageRect> &copies)
{
    std::vector<QLine> marks;
    QSet<QString> seen;
    const auto add = [&](QLine line) {
        const QRect box = QRect(line.p1(), line.p2()).normalized();
        if (touches(box, copies))
            return;
        const QString key =
            QStringLiteral("%1,%2,%3,%4").arg(box.left()).arg(box.top()).arg(box.right()).arg(box.bottom());
        if (seen.contains(key))
            return;
        seen.insert(key);
        marks.push_back(line);
    };
    const int near = kCutMarkOffset;
    const int far = kCutMarkOffset + kCutMarkLength;
    for (const PageRect &c : copies) {
        for (int x : {c.left, c.right}) {
            add(QLine(x, c.top - far, x, c.top - near));
            add(QLine(x, c.bottom + near, x, c.bottom + far));
        }
        for (int y : {c.top, c.bottom}) {
            add(QLine(c.left - far, y, c.left - near, y));
            add(QLine(c.right + near, y, c.right + far, y));
        }
    }
    return marks;
}

} // namespace

const StorePaper *storePaper(const QString &key)
{
    for (const StorePaper &p : kStorePapers)
        if (key.compare(QLatin1String(p.key), Qt::CaseInsensitive) == 0)
            return &p;
    return nullptr;
}

std::optional<StoreCopies> parseCopies(const QString &text, QString *error)
{
    static const QRegularExpression item(QStringLiteral("^([A-Ea-e])=([0-9]{1,2})$"));
    StoreCopies copies{};
    std::array<bool, 5> given{};
    const QStringList items = text.split(u',');
    for (const QString &raw : items) {
        const auto m = item.match(raw.trimmed());
        if (!m.hasMatch()) {
            *error = QStringLiteral("枚数の指定が読めません: \"%1\"（例: A=2,E=4）").arg(raw.trimmed());
            return std::nullopt;
        }
        const int index = m.captured(1).toUpper().at(0).unicode() - u'A';
        if (given[std::size_t(index)]) {
            *error = QStringLiteral("サイズ %1 が二度指定されています").arg(m.captured(1).toUpper());
            return std::nullopt;
        }
        given[std::size_t(index)] = true;
        copies[std::size_t(index)] = m.captured(2).toInt();
    }
    int total = 0;
    for (int n : copies)
        total += n;
    if (total == 0) {
        *error = QStringLiteral("枚数が指定されていません");
        return std::nullopt;
    }
    return copies;
}

imaging::Result<StoreSheet> storeSheet(const StorePaper &paper, const StoreCopies &copies,
                                       const std::array<QImage, 5> &images)
{
    StoreSheet out;
    out.paper = &paper;
    const int safeWidth = paper.width - 2 * kSafeBorder;
    const int safeBottom = paper.height - kSafeBorder;
    const int photoBottom = safeBottom - kScaleStrip;

    // One block of rows per size: as many copies a row as the safe width holds.
    struct Block
    {
        std::size_t index;
        int w, h, perRow, fullRows, rest;
        int width() const { return perRow * w; }
        int height() const { return (fullRows + (rest > 0 ? 1 : 0)) * h; }
    };
    // Blocks go left to right on shelves, top-aligned, kBlockGap apart; a block that does
    // not fit beside the others starts the next shelf.
    std::vector<std::vector<Block>> shelves;
    int shelfWidth = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const int n = copies[i];
        if (n <= 0)
            continue;
        const SizeInfo &size = kSizes[i];
        Block b{i, size.widthMm * 10, size.heightMm * 10, 0, 0, 0};
        b.perRow = std::min(n, safeWidth / b.w);
        if (b.perRow <= 0)
            return imaging::fail(QStringLiteral("%1 は %2 の幅に入りません")
                                     .arg(QString::fromUtf16(size.caption), QString::fromUtf16(paper.name)));
        b.fullRows = n / b.perRow;
        b.rest = n % b.perRow;
        if (!shelves.empty() && shelfWidth + kBlockGap + b.width() <= safeWidth) {
            shelves.back().push_back(b);
            shelfWidth += kBlockGap + b.width();
        } else {
            shelves.push_back({b});
            shelfWidth = b.width();
        }
    }

    int top = kSafeBorder;
    for (std::size_t s = 0; s < shelves.size(); ++s) {
        const std::vector<Block> &shelf = shelves[s];
        int width = -kBlockGap;
        int height = 0;
        for (const Block &b : shelf) {
            width += kBlockGap + b.width();
            height = std::max(height, b.height());
        }
        if (s > 0)
            top += kBlockGap;
        int left = kSafeBorder + (safeWidth - width) / 2;
        for (const Block &b : shelf) {
            const auto part = [&](int rowTop, int rows, int columns) -> imaging::Result<void> {
                auto r = bands(rowTop, b.h, rows);
                if (!r)
                    return r.failure();
                auto c = bands(left, b.w, columns);
                if (!c)
                    return c.failure();
                out.sheet.parts.push_back({images[b.index], std::move(r).value(), std::move(c).value()});
                return {};
            };
            if (auto made = part(top, b.fullRows, b.perRow); !made)
                return made.failure();
            if (b.rest > 0) {
                if (auto made = part(top + b.fullRows * b.h, 1, b.rest); !made)
                    return made.failure();
            }
            left += b.width() + kBlockGap;
        }
        top += height;
    }
    if (top > photoBottom)
        return imaging::fail(QStringLiteral("選んだ枚数は %1 に収まりません（高さ %2 mm が要り、入るのは %3 mm まで）")
                                 .arg(QString::fromUtf16(paper.name), millimetres(top - kSafeBorder),
                                      millimetres(photoBottom - kSafeBorder)));

    out.cutMarks = cutMarksFor(out.sheet.rects());
    // The bar lies on the bottom of the safe area; its label follows it on the right.
    out.scaleBar = QRect(kSafeBorder, safeBottom - 10 - kScaleBarThickness, kScaleBarLength, kScaleBarThickness);
    out.labelAt = QPoint(kSafeBorder + kScaleBarLength + 20, safeBottom - 10);
    return out;
}

QSize storeSheetPixels(const StorePaper &paper, int dpi)
{
    return QSize(int(std::lround(paper.width * dpi / kTenthsPerInch)),
                 int(std::lround(paper.height * dpi / kTenthsPerInch)));
}

imaging::Result<QImage> renderStoreSheet(const StoreSheet &sheet, int dpi)
{
    if (!sheet.paper || dpi <= 0)
        return imaging::fail(QStringLiteral("no sheet"));
    QImage page(storeSheetPixels(*sheet.paper, dpi), QImage::Format_RGB32);
    if (page.isNull())
        return imaging::Failure{QStringLiteral("メモリが足りません"), 0, true};
    const int dotsPerMetre = int(std::lround(dpi / 0.0254));
    page.setDotsPerMeterX(dotsPerMetre);
    page.setDotsPerMeterY(dotsPerMetre);
    page.fill(Qt::white);
    if (auto drawn = renderSheet(page, dpi, sheet.sheet); !drawn)
        return drawn.failure();

    QPainter p(&page);
    const double perTenth = dpi / kTenthsPerInch;
    p.scale(perTenth, perTenth);
    p.setPen(QPen(Qt::black, 1.0, Qt::SolidLine, Qt::FlatCap));
    for (const QLine &mark : sheet.cutMarks)
        p.drawLine(mark);
    p.fillRect(sheet.scaleBar, Qt::black);
    // The label about 2.5 mm high.
    QFont font = layout::font(7);
    font.setPixelSize(25);
    p.setFont(font);
    p.drawText(sheet.labelAt, QStringLiteral("50 mm"));
    p.end();
    return page;
}

QString defaultSheetFolder()
{
    return QDir(photoFolder()).filePath(QStringLiteral("sheets"));
}

imaging::Result<void> exportStoreSheet(const StorePaper &paper, int dpi, const StoreCopies &copies,
                                       const std::array<QImage, 5> &images, const QString &path)
{
    auto sheet = storeSheet(paper, copies, images);
    if (!sheet)
        return sheet.failure();
    auto page = renderStoreSheet(sheet.value(), dpi);
    if (!page)
        return page.failure();
    return imaging::savePrintJpeg(page.value(), path, kStoreQuality, dpi);
}

} // namespace pictra::print
