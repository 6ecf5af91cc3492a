#pragma once

#include "imaging/sizes.h"

#include <QChar>

#include <array>

namespace pictra::imaging {

// Proportions of one crop: margin above the head and below the chin as fractions of the
// face height, and the finished photo's width / height. Used exactly as written.
struct TrimConstants
{
    QChar code; // size code, or 'P' for the preview
    double top; // t
    double bottom; // b
    double ratio; // r = width / height
};

// The five sizes in the order they are written, A to E, from the size table.
inline constexpr std::array<TrimConstants, 5> kSizeTrims = [] {
    std::array<TrimConstants, 5> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = {kSizeTable[i].code, kSizeTable[i].trimTop, kSizeTable[i].trimBottom, kSizeTable[i].ratio};
    return out;
}();
// The confirm step's preview (shape of B, its own factors).
inline constexpr TrimConstants kPreviewTrim = {u'P', 0.26, 0.41, 0.77778};

// A crop in image pixels; corners may lie outside the photo.
struct CropRect
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    // The closed polygon passed to the cut: (left, top), (right, top), (right, bottom),
    // (left, bottom).
    std::array<int, 4> xs() const { return {left, right, right, left}; }
    std::array<int, 4> ys() const { return {top, top, bottom, bottom}; }
};

// The crop for head top H (y), nose N (x) and chin C (y), in double precision, each
// edge rounded to the nearest integer, halves to even.
CropRect cropRectangle(const TrimConstants &k, double head, double nose, double chin);

} // namespace pictra::imaging
