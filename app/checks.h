#pragma once

#include "app/headsize.h"

#include <QImage>
#include <QPointF>
#include <QRect>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace pictra {

// How a photo measures up to what the offices accept: each check is a small function of
// the 68 face points (in the photo's pixels, in the order of the common 68-point model)
// and the photo's pixels; nothing here draws or finds a face.
using FacePoints = std::array<QPointF, 68>;

enum class Verdict { Ok, Near, Fail };
// "ok", "near", "fail"
QString verdictKey(Verdict verdict);

// A check fails outside [min, max] and is near its edge outside [nearMin, nearMax]
// (inside the limit); a missing bound is open.
struct CheckLimit
{
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> nearMin;
    std::optional<double> nearMax;
};
Verdict judge(double value, const CheckLimit &limit);

struct Check
{
    QString name; // "head_mm_B", "roll"
    QString caption; // what is measured, shown: "顔の傾き"
    QString unit; // "mm", "ppi", "°" or empty
    int decimals = 1; // shown with this many digits
    bool measured = true; // false when the photo gives nothing to measure (verdict Near)
    double value = 0;
    std::optional<CheckLimit> limit; // none: nothing to judge against (verdict Ok)
    Verdict verdict = Verdict::Ok;
    // The background's second quantity, its spread, judged by its own limit.
    std::optional<double> spread;
    CheckLimit spreadLimit;
    QString note; // a warning beside the value ("上 2.0 mm 白")
    QString advice; // what to do about it
};

// --- Constants of the checks; each function below says its method. ---

// Sizes: the head rule's range, near its edge within kNearRuleMm of either end.
inline constexpr double kNearRuleMm = 0.5;
// Resolution at print size: source pixels per inch of the crop's height.
inline constexpr double kFailPpi = 200.0;
inline constexpr double kNearPpi = 300.0;
// Roll: the eye line's angle, degrees either way. A face that upright photos show
// leaning by more than 5 degrees looks tilted; the wizard levels anything over 0.5.
inline constexpr double kRollNear = 3.0;
inline constexpr double kRollFail = 5.0;
// Yaw: the nose tip's place between the outer eye corners, as an angle: a nose tip this
// far in front of the corners, in half the corner distance, moves by depth x tan(yaw).
inline constexpr double kNoseDepth = 0.6;
inline constexpr double kYawNear = 5.0;
inline constexpr double kYawFail = 8.0;
// Eyes open: the eye aspect ratio (the two lid gaps over twice the eye's width), the
// mean of both eyes; about 0.3 open, below 0.1 shut.
inline constexpr double kEyesNear = 0.2;
inline constexpr double kEyesFail = 0.15;
// Mouth closed: the mean gap of the three inner-lip pairs over the mouth's width.
inline constexpr double kMouthNear = 0.06;
inline constexpr double kMouthFail = 0.12;
// Even light: the darker cheek's mean luminance over the brighter one's.
inline constexpr double kLightNear = 0.85;
inline constexpr double kLightFail = 0.75;
// Exposure: the mean luminance (0..255) of the skin between the eyes and the mouth.
inline constexpr double kExposureFailLow = 60, kExposureNearLow = 85;
inline constexpr double kExposureNearHigh = 220, kExposureFailHigh = 235;
// Sharpness: the variance of the 4-neighbour Laplacian of the face's luminance, the
// face first reduced by whole-pixel blocks to about kSharpnessWidth pixels across, so
// that the figure does not depend on how many pixels the face has.
inline constexpr int kSharpnessWidth = 128;
inline constexpr double kSharpnessNear = 60.0;
inline constexpr double kSharpnessFail = 30.0;
// Background: luminance of the band beside and above the head, kept clear of the face
// and hair; its mean must be light and its spread (standard deviation) small.
inline constexpr double kBackgroundFailMean = 150, kBackgroundNearMean = 180;
inline constexpr double kBackgroundNearSpread = 16, kBackgroundFailSpread = 24;

// Luminance statistics of a region: Rec. 601 luma of the 8-bit values.
struct LumaStats
{
    double mean = 0;
    double spread = 0; // standard deviation
    qint64 count = 0;
};
// Of the pixels of rects that lie on photo, every step-th pixel across and down (a step
// that keeps the count near kLumaSamples when step is 0).
inline constexpr qint64 kLumaSamples = 40000;
LumaStats lumaStats(const QImage &photo, const std::vector<QRect> &rects, int step = 0);

// Head height and margin above the head in mm of each size as document cuts it (the
// readout), against the document's rule; then the resolution of each size.
std::vector<Check> sizeChecks(const HeadMarks &marks, const PhotoArea &photo, Document document);

Check rollCheck(const FacePoints &p);
Check yawCheck(const FacePoints &p);
Check eyesOpenCheck(const FacePoints &p);
Check mouthClosedCheck(const FacePoints &p);
Check evenLightCheck(const FacePoints &p, const QImage &photo);
Check exposureCheck(const FacePoints &p, const QImage &photo);
Check sharpnessCheck(const FacePoints &p, const QImage &photo);
// The band's place comes from the head marks (head top, nose line, chin) and the face's
// width from the points.
Check backgroundCheck(const FacePoints &p, const HeadMarks &marks, const QImage &photo);

// All checks, in the order head_mm_A..E, margin_mm_A..E, resolution_ppi_A..E, roll, yaw,
// eyes_open, mouth_closed, even_light, exposure, sharpness, background. Without marks
// the size checks are left out; without points, those of the face. area: where the
// photo's own pixels lie in photo (all of it when not given).
std::vector<Check> runChecks(const QImage &photo, const std::optional<HeadMarks> &marks,
                             const std::optional<FacePoints> &points, Document document,
                             const PhotoArea &area = PhotoArea());

// The worst verdict of checks; Ok for none.
Verdict worstVerdict(const std::vector<Check> &checks);

// The check's value as shown ("34.0 mm"), its limit ("32–36 mm", "≥ 200 ppi"), and the
// mark of its verdict: ○ within, △ near the edge, × outside.
QString valueText(const Check &check);
QString limitText(const Check &check);
QString verdictMark(Verdict verdict);

// The checks as one JSON object {"checks": [{"name", "value", "limit", "verdict"}, ...]}:
// a limit is [min, max] with null for an open end, or null when there is none; a value
// that could not be measured is null. The background adds "spread" and "spread_limit".
QByteArray checksJson(const std::vector<Check> &checks);

} // namespace pictra
