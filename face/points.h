#pragma once

#include <QPointF>

#include <algorithm>
#include <array>
#include <cstddef>

namespace pictra::face {

// Indices of the 68-point shape model ("left" is the image's left).
namespace point {
constexpr int kChinFirst = 7, kChinLast = 9; // the chin's lowest points
constexpr int kBrowFirst = 17, kBrowLast = 26;
constexpr int kNoseBridgeFirst = 27, kNoseTip = 30;
constexpr int kLeftEyeFirst = 36, kRightEyeFirst = 42, kEyePoints = 6;
constexpr int kLeftEyeInner = 39, kRightEyeInner = 42; // the inner eye corners
constexpr int kNoseBase = 33; // the middle of the nose's lower edge
constexpr int kUpperLipTop = 51, kLowerLipBottom = 57; // the lips' middles
constexpr int kJawLeft = 0, kJawRight = 16; // the jaw line's ends, beside the eyes
} // namespace point

// The mean of count points from first.
inline QPointF mean(const std::array<QPointF, 68> &points, int first, int count)
{
    QPointF sum;
    for (int i = first; i < first + count; ++i)
        sum += points[std::size_t(i)];
    return sum / count;
}

// The highest brow point's row.
inline double browTop(const std::array<QPointF, 68> &points)
{
    double brow = points[std::size_t(point::kBrowFirst)].y();
    for (int i = point::kBrowFirst; i <= point::kBrowLast; ++i)
        brow = std::min(brow, points[std::size_t(i)].y());
    return brow;
}

// The X of the face's vertical centre line: the mean of the middle of the inner eye
// corners, of the nose's lower edge and of the mouth, the features a person marking the
// nose line looks at. On 46 hand-marked rows of the landmark test (nose lines as parts
// of the face height, faces 41 to 760 pixels high) it erred by 0.65 % in the mean and
// 4.5 % at most, the nose bridge alone (points 27-30) by 1.37 % and 6.0 %; the eye
// corners alone did worse on a group photo's faces (3.2 %), and the shape model
// averaged over boxes moved by 5 % or scaled by 10 % gained nothing. Taken at the inner
// eye corners' height (FaceMarks::hana), on 47 rows: 0.43 % in the mean, 1.6 % at most.
inline double centreLineX(const std::array<QPointF, 68> &points)
{
    const auto x = [&](int i) { return points[std::size_t(i)].x(); };
    const double eyes = (x(point::kLeftEyeInner) + x(point::kRightEyeInner)) / 2;
    const double mouth = (x(point::kUpperLipTop) + x(point::kLowerLipBottom)) / 2;
    return (eyes + x(point::kNoseBase) + mouth) / 3;
}

} // namespace pictra::face
