#include "app/checks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace pictra {

namespace {

constexpr double kMmPerInch = 25.4;
constexpr double kDegreesPerRadian = 180.0 / M_PI;

// Indices of the 68-point model; "left" is the image's left.
constexpr int kJawLeft = 0, kJawRight = 16, kChin = 8;
constexpr int kBrowFirst = 17, kBrowLast = 26;
constexpr int kNoseTip = 30, kNostrilLeft = 31, kNoseBottom = 33, kNostrilRight = 35;
constexpr int kLeftEye = 36, kRightEye = 42; // six points each, from the outer corner (left eye)
constexpr int kMouthLeft = 48, kMouthRight = 54;
constexpr int kInnerUpper[3] = {61, 62, 63};
constexpr int kInnerLower[3] = {67, 66, 65};

// Fewer samples than this leave a region unmeasured.
constexpr qint64 kMinSamples = 64;

QPointF pt(const FacePoints &p, int i)
{
    return p[std::size_t(i)];
}

double distance(QPointF a, QPointF b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

QPointF eyeCentre(const FacePoints &p, int first)
{
    QPointF sum;
    for (int i = first; i < first + 6; ++i)
        sum += pt(p, i);
    return sum / 6;
}

double faceWidth(const FacePoints &p)
{
    return distance(pt(p, kJawLeft), pt(p, kJawRight));
}

QRect rectOf(double left, double top, double right, double bottom)
{
    const int l = int(std::floor(std::min(left, right)));
    const int t = int(std::floor(std::min(top, bottom)));
    const int r = int(std::ceil(std::max(left, right)));
    const int b = int(std::ceil(std::max(top, bottom)));
    return QRect(QPoint(l, t), QPoint(r - 1, b - 1));
}

QRect squareAround(QPointF centre, double side)
{
    return rectOf(centre.x() - side / 2, centre.y() - side / 2, centre.x() + side / 2, centre.y() + side / 2);
}

inline double luma(QRgb c)
{
    return 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c);
}

// The rows of photo as 32-bit pixels: the photo itself when it has them, else the part
// of it that area covers, converted.
struct Pixels
{
    QImage image;
    QPoint origin; // of image in the photo

    Pixels(const QImage &photo, QRect area)
    {
        const QRect on = area.intersected(photo.rect());
        if (photo.format() == QImage::Format_RGB32 || photo.format() == QImage::Format_ARGB32) {
            image = photo;
        } else if (!on.isEmpty()) {
            image = photo.copy(on).convertToFormat(QImage::Format_RGB32);
            origin = on.topLeft();
        }
    }
    const QRgb *row(int y) const { return reinterpret_cast<const QRgb *>(image.constScanLine(y - origin.y())); }
    int x(int photoX) const { return photoX - origin.x(); }
};

Check base(const char *name, const char16_t *caption, const char16_t *unit, int decimals, const char16_t *advice)
{
    Check c;
    c.name = QLatin1String(name);
    c.caption = QString::fromUtf16(caption);
    c.unit = QString::fromUtf16(unit);
    c.decimals = decimals;
    c.advice = QString::fromUtf16(advice);
    return c;
}

void setValue(Check &c, double value, const CheckLimit &limit)
{
    c.value = value;
    c.limit = limit;
    c.verdict = judge(value, limit);
}

void unmeasured(Check &c, const CheckLimit &limit, const char16_t *note)
{
    c.measured = false;
    c.limit = limit;
    c.verdict = Verdict::Near;
    c.note = QString::fromUtf16(note);
}

CheckLimit symmetric(double near, double fail)
{
    return {-fail, fail, -near, near};
}

QString number(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

QString numberShort(double v)
{
    return QString::number(v, 'g', 6);
}

QJsonValue jsonNumber(double v)
{
    // Three decimals say all a script needs and keep the line readable.
    return std::round(v * 1000) / 1000;
}

QJsonValue jsonLimit(const std::optional<double> &min, const std::optional<double> &max)
{
    return QJsonArray{min ? jsonNumber(*min) : QJsonValue(), max ? jsonNumber(*max) : QJsonValue()};
}

} // namespace

QString verdictKey(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Ok:
        return QStringLiteral("ok");
    case Verdict::Near:
        return QStringLiteral("near");
    case Verdict::Fail:
        return QStringLiteral("fail");
    }
    return {};
}

Verdict judge(double value, const CheckLimit &limit)
{
    if (!std::isfinite(value))
        return Verdict::Fail;
    if ((limit.min && value < *limit.min) || (limit.max && value > *limit.max))
        return Verdict::Fail;
    if ((limit.nearMin && value < *limit.nearMin) || (limit.nearMax && value > *limit.nearMax))
        return Verdict::Near;
    return Verdict::Ok;
}

LumaStats lumaStats(const QImage &photo, const std::vector<QRect> &rects, int step)
{
    LumaStats s;
    std::vector<QRect> on;
    qint64 area = 0;
    for (const QRect &r : rects) {
        const QRect clipped = r.intersected(photo.rect());
        if (!clipped.isEmpty()) {
            on.push_back(clipped);
            area += qint64(clipped.width()) * clipped.height();
        }
    }
    if (area == 0)
        return s;
    if (step <= 0)
        step = std::max(1, int(std::floor(std::sqrt(double(area) / kLumaSamples))));
    double sum = 0, squares = 0;
    for (const QRect &r : on) {
        const Pixels px(photo, r);
        for (int y = r.top(); y <= r.bottom(); y += step) {
            const QRgb *row = px.row(y);
            for (int x = r.left(); x <= r.right(); x += step) {
                const double l = luma(row[px.x(x)]);
                sum += l;
                squares += l * l;
                ++s.count;
            }
        }
    }
    s.mean = sum / double(s.count);
    s.spread = std::sqrt(std::max(0.0, squares / double(s.count) - s.mean * s.mean));
    return s;
}

std::vector<Check> sizeChecks(const HeadMarks &marks, const PhotoArea &photo, Document document)
{
    const std::array<HeadReadout, 5> readouts = headReadouts(marks, photo, document);
    std::vector<Check> heads, margins, resolutions;
    for (std::size_t i = 0; i < readouts.size(); ++i) {
        const HeadReadout &r = readouts[i];
        const QString code(kSizes[i].code);
        Check head = base("head_mm_", u"頭の高さ", u"mm", 1, u"頭頂からあごまでの高さです。目印を確かめてください。");
        Check margin = base("margin_mm_", u"頭上の余白", u"mm", 1, u"写真の上端から頭頂までの余白です。");
        Check ppi =
            base("resolution_ppi_", u"解像度", u"ppi", 0,
                 u"印刷の大きさでの画素の細かさです。もっと画素の多い写真か、顔を大きく写した写真を使ってください。");
        head.name += code;
        margin.name += code;
        ppi.name += code;
        if (!r.valid) {
            for (Check *c : {&head, &margin, &ppi}) {
                c->measured = false;
                c->verdict = Verdict::Fail;
                c->note = QStringLiteral("目印の位置が正しくありません");
                c->advice = QStringLiteral("あごを頭頂より下に付け直してください。");
            }
        } else {
            head.value = r.headMm;
            margin.value = r.marginMm;
            if (r.rule) {
                // Judged on the value as shown, to 0.1 mm, as the readout judges it.
                const auto judgeByRule = [](Check &c, double value, double target, double tolerance) {
                    c.limit = CheckLimit{target - tolerance, target + tolerance, target - tolerance + kNearRuleMm,
                                         target + tolerance - kNearRuleMm};
                    c.verdict = judge(std::round(value * 10) / 10, *c.limit);
                };
                judgeByRule(head, r.headMm, r.rule->headMm, r.rule->headToleranceMm);
                judgeByRule(margin, r.marginMm, r.rule->marginMm, r.rule->marginToleranceMm);
                head.advice += QStringLiteral("「%1」の規格は %2 mm です。")
                                   .arg(QString::fromUtf16(r.rule->name))
                                   .arg(numberShort(r.rule->headMm));
            }
            // White fills what the crop takes beyond the photo.
            QStringList white;
            for (const Overrun &o : r.overruns)
                white << sideName(o.side) + u' ' + number(o.mm, 1) + QStringLiteral(" mm 白");
            if (!white.isEmpty()) {
                margin.note = white.join(QStringLiteral("、"));
                margin.advice += QStringLiteral(
                    "写真に余地が足りず、足りない所は白で埋めます。顔の周りを広く写した写真を使ってください。");
                if (margin.verdict == Verdict::Ok)
                    margin.verdict = Verdict::Near;
            }
            setValue(ppi, r.ppi, CheckLimit{kFailPpi, std::nullopt, kNearPpi, std::nullopt});
        }
        heads.push_back(head);
        margins.push_back(margin);
        resolutions.push_back(ppi);
    }
    std::vector<Check> out = heads;
    out.insert(out.end(), margins.begin(), margins.end());
    out.insert(out.end(), resolutions.begin(), resolutions.end());
    return out;
}

// The angle of the line from the left eye's centre to the right one's, in degrees,
// positive when the right eye lies lower.
Check rollCheck(const FacePoints &p)
{
    Check c = base("roll", u"顔の傾き", u"°", 1, u"目の高さをそろえてください（「回転」で写真を回せます）。");
    const QPointF d = eyeCentre(p, kRightEye) - eyeCentre(p, kLeftEye);
    setValue(c, std::atan2(d.y(), d.x()) * kDegreesPerRadian, symmetric(kRollNear, kRollFail));
    return c;
}

// The nose tip's place s (0..1) from the left outer eye corner to the right one along
// the line through them; yaw = atan((2s - 1) / kNoseDepth), positive when the nose
// points to the image's right.
Check yawCheck(const FacePoints &p)
{
    Check c = base("yaw", u"顔の向き", u"°", 1, u"顔をまっすぐカメラに向けてください。");
    const QPointF left = pt(p, kLeftEye), right = pt(p, kRightEye + 3);
    const QPointF axis = right - left;
    const double length2 = QPointF::dotProduct(axis, axis);
    if (!(length2 > 0)) {
        unmeasured(c, symmetric(kYawNear, kYawFail), u"目の位置が分かりません");
        return c;
    }
    const double s = QPointF::dotProduct(pt(p, kNoseTip) - left, axis) / length2;
    setValue(c, std::atan((2 * s - 1) / kNoseDepth) * kDegreesPerRadian, symmetric(kYawNear, kYawFail));
    return c;
}

// The eye aspect ratio of each eye, (|p2 - p6| + |p3 - p5|) / (2 |p1 - p4|) over its six
// points p1..p6, and their mean.
Check eyesOpenCheck(const FacePoints &p)
{
    Check c = base("eyes_open", u"目の開き", u"", 2, u"目をしっかり開けてください。");
    const auto ratio = [&](int first) {
        const double width = distance(pt(p, first), pt(p, first + 3));
        if (!(width > 0))
            return 0.0;
        return (distance(pt(p, first + 1), pt(p, first + 5)) + distance(pt(p, first + 2), pt(p, first + 4)))
               / (2 * width);
    };
    setValue(c, (ratio(kLeftEye) + ratio(kRightEye)) / 2, CheckLimit{kEyesFail, std::nullopt, kEyesNear, std::nullopt});
    return c;
}

// The mean distance of the inner lips' three upper points from the three lower ones,
// over the distance of the mouth's corners.
Check mouthClosedCheck(const FacePoints &p)
{
    Check c = base("mouth_closed", u"口の閉じ", u"", 2, u"口を閉じてください。");
    const double width = distance(pt(p, kMouthLeft), pt(p, kMouthRight));
    double gap = 0;
    for (int i = 0; i < 3; ++i)
        gap += distance(pt(p, kInnerUpper[i]), pt(p, kInnerLower[i]));
    if (!(width > 0)) {
        unmeasured(c, CheckLimit{std::nullopt, kMouthFail, std::nullopt, kMouthNear}, u"口の位置が分かりません");
        return c;
    }
    setValue(c, gap / 3 / width, CheckLimit{std::nullopt, kMouthFail, std::nullopt, kMouthNear});
    return c;
}

// Each cheek a square of 0.15 face widths centred between the jaw line (point 2 or 14)
// and the nostril beside it (31 or 35); the darker mean luminance over the brighter.
Check evenLightCheck(const FacePoints &p, const QImage &photo)
{
    Check c = base("even_light", u"光のむら", u"", 2,
                   u"顔の左右の明るさが違います。正面から光を当て、影ができないようにしてください。");
    const CheckLimit limit{kLightFail, std::nullopt, kLightNear, std::nullopt};
    const double side = 0.15 * faceWidth(p);
    const LumaStats left = lumaStats(photo, {squareAround((pt(p, 2) + pt(p, kNostrilLeft)) / 2, side)});
    const LumaStats right = lumaStats(photo, {squareAround((pt(p, 14) + pt(p, kNostrilRight)) / 2, side)});
    if (left.count < kMinSamples / 4 || right.count < kMinSamples / 4) {
        unmeasured(c, limit, u"頬が写っていません");
        return c;
    }
    const double brighter = std::max(left.mean, right.mean);
    setValue(c, brighter > 0 ? std::min(left.mean, right.mean) / brighter : 1.0, limit);
    return c;
}

// The skin from the lower eyelids to the nose's bottom, between the outer eye corners.
Check exposureCheck(const FacePoints &p, const QImage &photo)
{
    Check c = base("exposure", u"顔の明るさ", u"", 0,
                   u"顔が暗すぎるか明るすぎます。「色・明るさ」で直すか、光を調えて撮り直してください。");
    const CheckLimit limit{kExposureFailLow, kExposureFailHigh, kExposureNearLow, kExposureNearHigh};
    double lids = pt(p, kLeftEye + 4).y();
    for (int i : {kLeftEye + 5, kRightEye + 4, kRightEye + 5})
        lids = std::max(lids, pt(p, i).y());
    const LumaStats s =
        lumaStats(photo, {rectOf(pt(p, kLeftEye).x(), lids, pt(p, kRightEye + 3).x(), pt(p, kNoseBottom).y())});
    if (s.count < kMinSamples / 4) {
        unmeasured(c, limit, u"顔が写っていません");
        return c;
    }
    setValue(c, s.mean, limit);
    return c;
}

// The face from the jaw's sides and the brows' top to the chin, reduced by k x k blocks
// (k the whole number that brings its width nearest kSharpnessWidth, at least 1), then
// the variance of 4 c - n - s - e - w over the reduced luminance.
Check sharpnessCheck(const FacePoints &p, const QImage &photo)
{
    Check c = base("sharpness", u"鮮明さ", u"", 0, u"ピントが合っていないか、ぶれています。撮り直してください。");
    const CheckLimit limit{kSharpnessFail, std::nullopt, kSharpnessNear, std::nullopt};
    double left = pt(p, kJawLeft).x(), right = left, top = pt(p, kBrowFirst).y();
    for (int i = kJawLeft; i <= kJawRight; ++i) {
        left = std::min(left, pt(p, i).x());
        right = std::max(right, pt(p, i).x());
    }
    for (int i = kBrowFirst; i <= kBrowLast; ++i)
        top = std::min(top, pt(p, i).y());
    const QRect face = rectOf(left, top, right, pt(p, kChin).y()).intersected(photo.rect());
    const int k = std::max(1, int(std::lround(double(face.width()) / kSharpnessWidth)));
    const int w = face.width() / k, h = face.height() / k;
    if (w < 8 || h < 8) {
        unmeasured(c, limit, u"顔が小さすぎます");
        return c;
    }
    std::vector<double> reduced(std::size_t(w) * std::size_t(h), 0.0);
    const Pixels px(photo, face);
    for (int y = 0; y < h * k; ++y) {
        const QRgb *row = px.row(face.top() + y);
        double *out = reduced.data() + std::size_t(y / k) * std::size_t(w);
        const int x0 = px.x(face.left());
        for (int x = 0; x < w * k; ++x)
            out[x / k] += luma(row[x0 + x]);
    }
    const double blockArea = double(k) * k;
    for (double &v : reduced)
        v /= blockArea;
    double sum = 0, squares = 0;
    qint64 n = 0;
    for (int y = 1; y + 1 < h; ++y) {
        const double *row = reduced.data() + std::size_t(y) * std::size_t(w);
        for (int x = 1; x + 1 < w; ++x) {
            const double l = 4 * row[x] - row[x - 1] - row[x + 1] - row[x - w] - row[x + w];
            sum += l;
            squares += l * l;
            ++n;
        }
    }
    const double mean = sum / double(n);
    setValue(c, squares / double(n) - mean * mean, limit);
    return c;
}

// With face height F (chin - head top), nose line N and face width W: a band on each
// side from 1.0 W to 2.0 W off the nose line, from 0.2 F above the head top down to the
// chin (above the shoulders), and one over the head from 0.25 F to 0.06 F above its top,
// 1.0 W either side; the parts on the photo. The mean must be light and the spread small.
Check backgroundCheck(const FacePoints &p, const HeadMarks &marks, const QImage &photo)
{
    Check c =
        base("background", u"背景", u"", 0,
             u"頭の周りの背景の明るさ（0〜255）と、かっこ内はそのばらつきです。無地で明るい背景の前で撮ってください。");
    const CheckLimit meanLimit{kBackgroundFailMean, std::nullopt, kBackgroundNearMean, std::nullopt};
    c.spreadLimit = CheckLimit{std::nullopt, kBackgroundFailSpread, std::nullopt, kBackgroundNearSpread};
    const double f = marks.chin - marks.head;
    const double w = faceWidth(p);
    const double n = marks.nose, h = marks.head;
    const LumaStats s = lumaStats(photo, {
                                             rectOf(n - 2.0 * w, h - 0.2 * f, n - 1.0 * w, marks.chin),
                                             rectOf(n + 1.0 * w, h - 0.2 * f, n + 2.0 * w, marks.chin),
                                             rectOf(n - 1.0 * w, h - 0.25 * f, n + 1.0 * w, h - 0.06 * f),
                                         });
    if (!(f > 0) || s.count < kMinSamples) {
        unmeasured(c, meanLimit, u"頭の周りが写っていません");
        return c;
    }
    setValue(c, s.mean, meanLimit);
    c.spread = s.spread;
    c.verdict = std::max(c.verdict, judge(s.spread, c.spreadLimit));
    return c;
}

std::vector<Check> runChecks(const QImage &photo, const std::optional<HeadMarks> &marks,
                             const std::optional<FacePoints> &points, Document document, const PhotoArea &area)
{
    std::vector<Check> out;
    if (marks)
        out = sizeChecks(*marks, area.size == photo.size() ? area : PhotoArea(photo.size()), document);
    if (points) {
        const FacePoints &p = *points;
        out.push_back(rollCheck(p));
        out.push_back(yawCheck(p));
        out.push_back(eyesOpenCheck(p));
        out.push_back(mouthClosedCheck(p));
        out.push_back(evenLightCheck(p, photo));
        out.push_back(exposureCheck(p, photo));
        out.push_back(sharpnessCheck(p, photo));
        if (marks)
            out.push_back(backgroundCheck(p, *marks, photo));
    }
    return out;
}

Verdict worstVerdict(const std::vector<Check> &checks)
{
    Verdict worst = Verdict::Ok;
    for (const Check &c : checks)
        worst = std::max(worst, c.verdict);
    return worst;
}

QString valueText(const Check &c)
{
    QString text;
    if (!c.measured)
        text = QStringLiteral("—");
    else if (c.spread)
        text = QStringLiteral("%1（ばらつき %2）").arg(number(c.value, 0), number(*c.spread, 0));
    else
        text = number(c.value, c.decimals) + (c.unit.isEmpty() || c.unit == u"°" ? c.unit : u' ' + c.unit);
    if (!c.note.isEmpty())
        text += QStringLiteral(" ⚠ ") + c.note;
    return text;
}

QString limitText(const Check &c)
{
    const auto one = [&](const std::optional<CheckLimit> &limit, int decimals, const QString &unit) -> QString {
        if (!limit || (!limit->min && !limit->max))
            return QStringLiteral("規格なし");
        const QString u = unit.isEmpty() || unit == u"°" ? unit : u' ' + unit;
        if (limit->min && limit->max) {
            if (std::abs(*limit->min + *limit->max) < 1e-9)
                return u'±' + number(*limit->max, decimals) + u;
            return number(*limit->min, decimals) + u'–' + number(*limit->max, decimals) + u;
        }
        if (limit->min)
            return QStringLiteral("≧ ") + number(*limit->min, decimals) + u;
        return QStringLiteral("≦ ") + number(*limit->max, decimals) + u;
    };
    const int decimals = c.unit == u"mm" ? 1 : c.decimals;
    if (c.name == u"background")
        return one(c.limit, 0, {}) + QStringLiteral("（") + one(c.spreadLimit, 0, {}) + QStringLiteral("）");
    return one(c.limit, decimals, c.unit);
}

QString verdictMark(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Ok:
        return QStringLiteral("○");
    case Verdict::Near:
        return QStringLiteral("△");
    case Verdict::Fail:
        return QStringLiteral("×");
    }
    return {};
}

QByteArray checksJson(const std::vector<Check> &checks)
{
    QJsonArray list;
    for (const Check &c : checks) {
        QJsonObject o;
        o.insert(QStringLiteral("name"), c.name);
        o.insert(QStringLiteral("value"), c.measured ? jsonNumber(c.value) : QJsonValue());
        o.insert(QStringLiteral("limit"),
                 c.limit && (c.limit->min || c.limit->max) ? jsonLimit(c.limit->min, c.limit->max) : QJsonValue());
        o.insert(QStringLiteral("verdict"), verdictKey(c.verdict));
        if (c.name == u"background") {
            o.insert(QStringLiteral("spread"), c.spread ? jsonNumber(*c.spread) : QJsonValue());
            o.insert(QStringLiteral("spread_limit"), jsonLimit(c.spreadLimit.min, c.spreadLimit.max));
        }
        list.append(o);
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("checks"), list}}).toJson(QJsonDocument::Compact);
}

} // namespace pictra
