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

} // namespace pictra::face
