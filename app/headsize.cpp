#include "app/headsize.h"

#include "app/settings.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace pictra {

namespace {

constexpr double kMmPerInch = 25.4;

QString mm(double v)
{
    return QString::number(v, 'f', 1);
}

QString number(double v)
{
    return QString::number(v, 'g', 6);
}

} // namespace

QString sideName(Side side)
{
    switch (side) {
    case Side::Top:
        return QStringLiteral("上");
    case Side::Bottom:
        return QStringLiteral("下");
    case Side::Left:
        return QStringLiteral("左");
    case Side::Right:
        return QStringLiteral("右");
    }
    return {};
}

const DocumentInfo &documentInfo(Document document)
{
    for (const DocumentInfo &info : kDocuments)
        if (info.document == document)
            return info;
    return kDocuments.front();
}

std::optional<Document> documentOfKey(const QString &key)
{
    for (const DocumentInfo &info : kDocuments)
        if (key == QLatin1String(info.key))
            return info.document;
    return std::nullopt;
}

Document storedDocument(const SettingsSnapshot &settings)
{
    return documentOfKey(settings.value(kSectionOptions, kDocumentKey)).value_or(Document::General);
}

Document storedDocument()
{
    return documentOfKey(read_setting(kSectionOptions, kDocumentKey)).value_or(Document::General);
}

bool storeDocument(Document document)
{
    return write_setting(kSectionOptions, kDocumentKey, QLatin1String(documentInfo(document).key));
}

const HeadRule *headRuleFor(Document document, QChar code)
{
    for (const HeadRule &rule : kHeadRules)
        if (rule.document == document && rule.code == code)
            return &rule;
    return nullptr;
}

imaging::TrimConstants sizeTrim(std::size_t index, Document document)
{
    imaging::TrimConstants k = imaging::kSizeTrims.at(index);
    if (const HeadRule *rule = headRuleFor(document, k.code)) {
        // Face height F prints at headMm: the crop is F x height / headMm tall, marginMm
        // of it above the head top and the rest below the chin.
        const double heightMm = kSizes[index].heightMm;
        k.top = rule->marginMm / rule->headMm;
        k.bottom = (heightMm - rule->headMm - rule->marginMm) / rule->headMm;
    }
    return k;
}

std::array<imaging::TrimConstants, 5> sizeTrims(Document document)
{
    std::array<imaging::TrimConstants, 5> out;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = sizeTrim(i, document);
    return out;
}

std::optional<HeadMarks> headMarksOf(const Landmarks &landmarks)
{
    if (!landmarks.complete())
        return std::nullopt;
    return HeadMarks{double(*landmarks.head), double(*landmarks.hana), double(*landmarks.ago)};
}

namespace {

// The four corners of an image of size, clockwise from the top left.
QPolygonF corners(QSizeF size)
{
    return QPolygonF{QPointF(0, 0), QPointF(size.width(), 0), QPointF(size.width(), size.height()),
                     QPointF(0, size.height())};
}

// Where the line x = at (vertical) or y = at (horizontal) enters and leaves the convex
// outline, as y (or x) from and to; a line that misses it enters at +inf and leaves at
// -inf, all of it white.
std::pair<double, double> along(const QPolygonF &outline, double at, bool vertical)
{
    double from = std::numeric_limits<double>::infinity();
    double to = -from;
    const qsizetype n = outline.size();
    for (qsizetype i = 0; i < n; ++i) {
        QPointF p = outline[i], q = outline[(i + 1) % n];
        if (!vertical) {
            p = p.transposed();
            q = q.transposed();
        }
        if ((at < std::min(p.x(), q.x())) || (at > std::max(p.x(), q.x())))
            continue;
        if (p.x() == q.x()) {
            from = std::min({from, p.y(), q.y()});
            to = std::max({to, p.y(), q.y()});
            continue;
        }
        const double y = p.y() + (q.y() - p.y()) * (at - p.x()) / (q.x() - p.x());
        from = std::min(from, y);
        to = std::max(to, y);
    }
    return {from, to};
}

} // namespace

PhotoArea PhotoArea::turned(int hundredths, QSize turnedSize) const
{
    PhotoArea out(turnedSize);
    if (!isValid() || !turnedSize.isValid())
        return out;
    const QPolygonF before = outline.isEmpty() ? corners(QSizeF(size)) : outline;
    // Counter-clockwise on screen, with y downward.
    const double a = hundredths / 100.0 * M_PI / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const QPointF from(size.width() / 2.0, size.height() / 2.0);
    const QPointF to(turnedSize.width() / 2.0, turnedSize.height() / 2.0);
    for (const QPointF &p : before) {
        const QPointF d = p - from;
        out.outline << to + QPointF(d.x() * c + d.y() * s, -d.x() * s + d.y() * c);
    }
    // Quarter turns fill the image: no outline of its own.
    if (hundredths % 9000 == 0 && outline.isEmpty())
        out.outline.clear();
    return out;
}

QString PhotoArea::text() const
{
    QStringList parts{QString::number(size.width()), QString::number(size.height())};
    for (const QPointF &p : outline)
        parts << QString::number(p.x(), 'f', 3) << QString::number(p.y(), 'f', 3);
    return parts.join(u' ');
}

PhotoArea PhotoArea::parse(const QString &text, QSize imageSize)
{
    PhotoArea area(imageSize);
    const QStringList parts = text.split(u' ', Qt::SkipEmptyParts);
    // Only for the image it was stored with, and only whole.
    if (parts.size() < 2 + 6 || parts.size() % 2 != 0 || parts[0].toInt() != imageSize.width()
        || parts[1].toInt() != imageSize.height())
        return area;
    QPolygonF outline;
    for (qsizetype i = 2; i + 1 < parts.size(); i += 2) {
        bool xOk = false, yOk = false;
        const double x = parts[i].toDouble(&xOk), y = parts[i + 1].toDouble(&yOk);
        if (!xOk || !yOk || !std::isfinite(x) || !std::isfinite(y))
            return area;
        outline << QPointF(x, y);
    }
    area.outline = outline;
    return area;
}

PhotoArea storedPhotoArea(const SettingsSnapshot &settings, const QString &workingPath, QSize imageSize)
{
    return PhotoArea::parse(settings.value(QStringLiteral("album_area"), workingPath), imageSize);
}

PhotoArea storedPhotoArea(const QString &workingPath, QSize imageSize)
{
    return PhotoArea::parse(read_setting(QStringLiteral("album_area"), workingPath), imageSize);
}

bool storePhotoArea(const QString &workingPath, const PhotoArea &area)
{
    return write_setting(QStringLiteral("album_area"), workingPath, area.text());
}

HeadReadout headReadout(const SizeInfo &size, const imaging::TrimConstants &k, const HeadMarks &marks,
                        const PhotoArea &photo, Document document)
{
    HeadReadout r;
    r.code = size.code;
    const imaging::CropRect crop = imaging::cropRectangle(k, marks.head, marks.nose, marks.chin);
    const double cropHeight = double(crop.bottom) - double(crop.top);
    const double cropWidth = double(crop.right) - double(crop.left);
    if (!(cropHeight > 0) || !(cropWidth > 0))
        return r;
    r.valid = true;
    const double heightMm = size.heightMm;
    const double widthMm = size.widthMm;
    const double mmPerPixelY = heightMm / cropHeight;
    const double mmPerPixelX = widthMm / cropWidth;
    r.headMm = (marks.chin - marks.head) * mmPerPixelY;
    r.marginMm = (marks.head - crop.top) * mmPerPixelY;
    r.ppi = cropHeight / (heightMm / kMmPerInch);

    if (photo.isValid()) {
        const QPolygonF outline = photo.outline.isEmpty() ? corners(QSizeF(photo.size)) : photo.outline;
        // Along each side, the deepest white at either end of it: the photo's edge is
        // straight between its corners and bulges outward, so the ends are the deepest.
        // Columns and rows within the photo's reach: beyond it, the white is the other
        // side's.
        const QRectF reach = outline.boundingRect();
        const double l = std::max(crop.left + 0.5, reach.left() + 0.5);
        const double r2 = std::min(crop.right - 0.5, reach.right() - 0.5);
        const double t = std::max(crop.top + 0.5, reach.top() + 0.5);
        const double b = std::min(crop.bottom - 0.5, reach.bottom() - 0.5);
        const double top = std::max(along(outline, l, true).first, along(outline, r2, true).first) - crop.top;
        const double bottom = crop.bottom - std::min(along(outline, l, true).second, along(outline, r2, true).second);
        const double left = std::max(along(outline, t, false).first, along(outline, b, false).first) - crop.left;
        const double right = crop.right - std::min(along(outline, t, false).second, along(outline, b, false).second);
        // Less than a pixel is the turned photo's blended edge.
        const double pixel = photo.outline.isEmpty() ? 0 : 1;
        const auto add = [&](Side side, double white, double mmPerPixel, double extent) {
            if (white > pixel)
                r.overruns.push_back({side, std::min(white, extent) * mmPerPixel});
        };
        add(Side::Top, top, mmPerPixelY, cropHeight);
        add(Side::Bottom, bottom, mmPerPixelY, cropHeight);
        add(Side::Left, left, mmPerPixelX, cropWidth);
        add(Side::Right, right, mmPerPixelX, cropWidth);
    }

    if (const HeadRule *rule = headRuleFor(document, size.code)) {
        r.rule = rule;
        r.headWithin = withinRule(r.headMm, rule->headMm, rule->headToleranceMm);
        r.marginWithin = withinRule(r.marginMm, rule->marginMm, rule->marginToleranceMm);
    }
    return r;
}

bool withinRule(double value, double target, double tolerance)
{
    return std::abs(std::round(value * 10) / 10 - target) <= tolerance + 1e-9;
}

std::array<HeadReadout, 5> headReadouts(const HeadMarks &marks, const PhotoArea &photo, Document document)
{
    std::array<HeadReadout, 5> out;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = headReadout(kSizes[i], sizeTrim(i, document), marks, photo, document);
    return out;
}

QString readoutLine(const HeadReadout &r)
{
    const SizeInfo *size = nullptr;
    for (const SizeInfo &s : kSizes)
        if (s.code == r.code)
            size = &s;
    QString line = size ? QString::fromUtf16(size->caption) : QString(r.code);
    if (!r.valid)
        return line + QStringLiteral("  目印の位置が正しくありません");
    line +=
        QStringLiteral("  頭 ") + mm(r.headMm) + QStringLiteral(" mm  頭上 ") + mm(r.marginMm) + QStringLiteral(" mm");
    if (r.rule) {
        const bool within = r.headWithin && r.marginWithin;
        line += QStringLiteral("  ") + QString::fromUtf16(r.rule->name) + u' ' + number(r.rule->headMm) + u'±'
                + number(r.rule->headToleranceMm) + u'/' + number(r.rule->marginMm) + u'±'
                + number(r.rule->marginToleranceMm) + QStringLiteral(" mm: ")
                + (within ? QStringLiteral("範囲内") : QStringLiteral("範囲外"));
    }
    if (r.lowResolution())
        line += QStringLiteral("  ⚠ ") + QString::number(std::floor(r.ppi), 'f', 0) + QStringLiteral(" ppi (")
                + number(kMinimumPpi) + QStringLiteral(" ppi 未満)");
    for (const Overrun &o : r.overruns)
        line += QStringLiteral("  ⚠ ") + sideName(o.side) + QStringLiteral(" ") + mm(o.mm) + QStringLiteral(" mm 白");
    return line;
}

QString readoutText(const std::optional<HeadMarks> &marks, QSize photo, Document document)
{
    if (!marks)
        return QStringLiteral("顔の目印が保存されていません");
    QStringList lines;
    for (const HeadReadout &r : headReadouts(*marks, photo, document))
        lines << readoutLine(r);
    return lines.join(u'\n');
}

} // namespace pictra
