#include "app/headsize.h"

#include "app/settings.h"

#include <QStringList>

#include <cmath>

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

} // namespace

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

HeadReadout headReadout(const SizeInfo &size, const imaging::TrimConstants &k, const HeadMarks &marks, QSize photo,
                        Document document)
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
        if (crop.top < 0)
            r.overruns.push_back({Side::Top, -double(crop.top) * mmPerPixelY});
        if (crop.bottom > photo.height())
            r.overruns.push_back({Side::Bottom, (double(crop.bottom) - photo.height()) * mmPerPixelY});
        if (crop.left < 0)
            r.overruns.push_back({Side::Left, -double(crop.left) * mmPerPixelX});
        if (crop.right > photo.width())
            r.overruns.push_back({Side::Right, (double(crop.right) - photo.width()) * mmPerPixelX});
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

std::array<HeadReadout, 5> headReadouts(const HeadMarks &marks, QSize photo, Document document)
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
